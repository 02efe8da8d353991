// The address selection policy table: entries added and deleted through the
// policy requests, looked up by source selection.
//
// Lookups run under addrsel_lock; changes hold addrsel_sxlock exclusively and
// then addrsel_lock.

#include <cstdlib>
#include <cstring>

#include "ovtcpip/netinet6/in6_src.h"
#include "ovtcpip/netinet6/in6_var.h"

namespace ovtcpip {

// Keeps a list of address prefixes with labels and answers which entry fits a given address best.
// addrsel_policy_init has to run first, since it sets up both locks and the list that the other
// functions use. in6_src_ioctl then edits the list, and both lookup functions go through
// match_policy_locked, falling back to defaultaddrpolicy on a miss.
addrsel_policyhead addrsel_policytab;
addrsel_policy defaultaddrpolicy;
mtx addrsel_lock;
sx addrsel_sxlock;

namespace {

// Leading one bits of a mask byte.
int leading_ones(uint8_t b) {
  // Counting stops at the first zero bit, so 0xe0 gives 3 and 0xff gives 8.
  int n = 0;
  for (unsigned m = 0x80; m != 0 && (b & m) != 0; m >>= 1) n++;
  return n;
}

// Best matching entry under addrsel_lock, or null.
addrsel_policyent* match_policy_locked(const sockaddr_in6* key) {
  addrsel_policyent* best = nullptr;
  // Starting below zero lets an entry with an all-zero mask, whose length is 0, still match as the
  // last resort.
  int bestlen = -1;
  addrsel_policyent* pol;
  TAILQ_FOREACH(pol, &addrsel_policytab, ape_entry) {
    const uint8_t* mask = pol->ape_policy.addrmask.sin6_addr.s6_addr;
    const uint8_t* prefix = pol->ape_policy.addr.sin6_addr.s6_addr;
    const uint8_t* addr = key->sin6_addr.s6_addr;
    int len = 0;
    bool matches = true;
    for (int i = 0; i < 16 && mask[i] != 0; i++) {
      // Only the address is masked here; the stored prefix was already masked by in6_src_ioctl.
      if ((addr[i] & mask[i]) != prefix[i]) {
        matches = false;
        break;
      }
      len += leading_ones(mask[i]);
    }
    // The longest prefix wins; on equal lengths the strict comparison keeps the entry nearer the
    // head.
    if (matches && len > bestlen) {
      best = pol;
      bestlen = len;
    }
  }
  return best;
}

}  // namespace

int addrsel_policy_label(const sockaddr_in6* key) {
  mtx_lock(&addrsel_lock);
  addrsel_policyent* pol = match_policy_locked(key);
  int label;
  if (pol != nullptr) {
    pol->ape_policy.use++;
    // The label is copied under the lock, so the result does not depend on the entry staying in
    // the table.
    label = pol->ape_policy.label;
  } else {
    label = defaultaddrpolicy.label;
  }
  mtx_unlock(&addrsel_lock);
  return label;
}


// ---- policy table ----

void addrsel_policy_init() {
  // The locks and list head are set up once per process, while the code below empties the table on
  // every call.
  static const bool ready = [] {
    mtx_init(&addrsel_lock, "addrsel_lock", nullptr, MTX_DEF);
    sx_init(&addrsel_sxlock, "addrsel_sxlock");
    TAILQ_INIT(&addrsel_policytab);
    return true;
  }();
  (void)ready;
  mtx_lock(&addrsel_lock);
  while (addrsel_policyent* pol = TAILQ_FIRST(&addrsel_policytab)) {
    TAILQ_REMOVE(&addrsel_policytab, pol, ape_entry);
    std::free(pol);
  }
  std::memset(&defaultaddrpolicy, 0, sizeof(defaultaddrpolicy));
  defaultaddrpolicy.label = -1;
  mtx_unlock(&addrsel_lock);
}

addrsel_policy* lookup_addrsel_policy(const sockaddr_in6* key) {
  mtx_lock(&addrsel_lock);
  addrsel_policyent* pol = match_policy_locked(key);
  // A miss yields the shared default, so the result is never null.
  addrsel_policy* result = &defaultaddrpolicy;
  if (pol != nullptr) {
    pol->ape_policy.use++;
    result = &pol->ape_policy;
  }
  mtx_unlock(&addrsel_lock);
  return result;
}

int in6_src_ioctl(unsigned long cmd, void* data) {
  if (cmd != SIOCAADDRCTL_POLICY && cmd != SIOCDADDRCTL_POLICY) return EOPNOTSUPP;
  addrsel_policy ent;
  std::memcpy(&ent, data, sizeof(ent));
  // -1 is the label defaultaddrpolicy reports for no match, so no entry may carry it.
  if (ent.label == -1) return EINVAL;
  if (in6_mask2len(&ent.addrmask.sin6_addr, nullptr) < 0) return EINVAL;
  // Clearing the host bits makes 2001:db8::1 with a 32-bit mask equal to 2001:db8::, for adding
  // and deleting alike.
  for (int i = 0; i < 16; i++) ent.addr.sin6_addr.s6_addr[i] &= ent.addrmask.sin6_addr.s6_addr[i];
  ent.use = 0;

  int error = 0;
  sx_xlock(&addrsel_sxlock);
  mtx_lock(&addrsel_lock);
  addrsel_policyent* pol;
  // pol ends up null when no entry has both the same prefix and the same mask.
  TAILQ_FOREACH(pol, &addrsel_policytab, ape_entry) {
    if (IN6_ARE_ADDR_EQUAL(&pol->ape_policy.addr.sin6_addr, &ent.addr.sin6_addr) &&
        IN6_ARE_ADDR_EQUAL(&pol->ape_policy.addrmask.sin6_addr, &ent.addrmask.sin6_addr))
      break;
  }
  if (cmd == SIOCAADDRCTL_POLICY) {
    if (pol != nullptr) {
      error = EEXIST;
    } else {
      auto* n = static_cast<addrsel_policyent*>(std::calloc(1, sizeof(addrsel_policyent)));
      if (n == nullptr) {
        error = ENOBUFS;
      } else {
        n->ape_policy = ent;
        TAILQ_INSERT_TAIL(&addrsel_policytab, n, ape_entry);
      }
    }
  } else if (pol == nullptr) {
    error = ESRCH;
  } else {
    TAILQ_REMOVE(&addrsel_policytab, pol, ape_entry);
    std::free(pol);
  }
  mtx_unlock(&addrsel_lock);
  sx_xunlock(&addrsel_sxlock);
  return error;
}

}  // namespace ovtcpip
