// IPv6 interface addresses: the address control, the per-interface IPv6
// data and the questions the IPv6 protocols ask about our addresses.
//
// An address request runs on the tunnel's thread. It embeds the request's
// scope zone first (that takes the interface's per-family lock and
// scope6_lock), then holds the interface's if_addr_mtx and in6_ifaddr_mtx
// while it changes a record or a list, so a reader holding either lock sees a
// record before or after a change, never half-way.

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "ovtcpip/netinet6/in6_src.h"
#include "ovtcpip/netinet6/in6_var.h"
#include "ovtcpip/netinet6/scope6_var.h"
#include "ovtcpip/netinet/in_var.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/time.h"

namespace ovtcpip {

// Keeps IPv6 address records and answers lookups and control requests about them. A live record
// sits on two lists at once, its interface's if_addrhead and the global chain starting here, and
// the two are changed together. in6_control is the way in for requests: it embeds the zone, finds
// any existing record and hands additions to in6_update_ifa, while requests by prefix length are
// first rewritten as alias requests and sent back through it. Stored addresses carry their zone
// embedded, so lookups expect the same form and answers are converted back on the way out. The
// mask, text and IPv4-mapped helpers keep no address state.
in6_ifaddr* in6_ifaddr_head = nullptr;
mtx in6_ifaddr_mtx;
// Nonzero lets in6_ifawithifp fall back to a deprecated address when no better one exists; zero
// makes it return null instead.
int ip6_use_deprecated = 1;

namespace {

// Addresses taken off the lists when the tunnel got a new one. They stay
// allocated (a thread may still hold a pointer from a lookup) and reachable.
in6_ifaddr* in6_ifaddr_retired = nullptr;

// Scoped holder of both address locks, so every early return in a change releases them. Code
// inside its scope must not call helpers that take if_addr_mtx themselves, such as
// in6ifa_ifpwithaddr; use find_locked there.
struct addr_locks {
  // Order: if_addr_mtx, then in6_ifaddr_mtx.
  explicit addr_locks(ifnet* ifp) : ifp_(ifp) {
    in6_ifaddr_lock_init();
    IF_ADDR_LOCK(ifp_);
    mtx_lock(&in6_ifaddr_mtx);
  }
  ~addr_locks() {
    mtx_unlock(&in6_ifaddr_mtx);
    IF_ADDR_UNLOCK(ifp_);
  }
  addr_locks(const addr_locks&) = delete;
  addr_locks& operator=(const addr_locks&) = delete;

 private:
  ifnet* ifp_;
};

long wall_seconds() {
  timeval tv;
  getmicrotime(&tv);
  return tv.tv_sec;
}

bool is_in6(const ifaddr* ifa) { return ifa->ifa_addr->sa_family == AF_INET6; }

// Compares only the bits set in the mask: the XOR leaves ones where the addresses differ and the
// AND drops those outside the mask. An all-zero mask therefore matches any pair.
bool masked_equal(const in6_addr* a, const in6_addr* b, const in6_addr* m) {
  for (int i = 0; i < 16; i++)
    if (((a->s6_addr[i] ^ b->s6_addr[i]) & m->s6_addr[i]) != 0) return false;
  return true;
}

// if_addr_mtx held.
in6_ifaddr* find_locked(ifnet* ifp, const in6_addr* addr) {
  ifaddr* ifa;
  TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
    if (!is_in6(ifa)) continue;
    if (IN6_ARE_ADDR_EQUAL(addr, IA6_IN6(ifatoia6(ifa)))) return ifatoia6(ifa);
  }
  return nullptr;
}

int count_in6_locked(ifnet* ifp) {
  int n = 0;
  ifaddr* ifa;
  TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
    if (is_in6(ifa)) n++;
  }
  return n;
}

// Both address locks held.
void remove_from_global(in6_ifaddr* ia) {
  // Walks the links rather than the records, so removing the head needs no special case: pp then
  // points at in6_ifaddr_head itself.
  for (in6_ifaddr** pp = &in6_ifaddr_head; *pp != nullptr; pp = &(*pp)->ia_next) {
    if (*pp == ia) {
      *pp = ia->ia_next;
      break;
    }
  }
  ia->ia_next = nullptr;
}

// Both address locks held: off both lists, the lists' reference dropped.
void unlink_locked(in6_ifaddr* ia, ifnet* ifp) {
  // The record must be on this interface's list, since TAILQ_REMOVE does not check. The reference
  // goes last because the record may be freed with it.
  TAILQ_REMOVE(&ifp->if_addrhead, &ia->ia_ifa, ifa_link);
  remove_from_global(ia);
  IFAFREE(&ia->ia_ifa);
}

int in6_lifaddr_ioctl(socket* so, unsigned long cmd, void* data, ifnet* ifp, call_context* td);

}  // namespace

void in6_ifaddr_lock_init() {
  // The static's initializer runs once even when several threads arrive together, so callers may
  // invoke this before every use of the mutex.
  static const bool done = [] {
    mtx_init(&in6_ifaddr_mtx, "in6_ifaddr", nullptr, MTX_DEF);
    return true;
  }();
  (void)done;
}

void in6_stat_bump_(ifnet* ifp, uint64_t in6_ifstat::*field) {
  in6_if_data* ext = in6_ifdata(ifp);
  // The counters are optional: in6_domifattach tolerates a failed allocation, and counting is then
  // silently skipped.
  if (ext == nullptr || ext->in6_ifstat == nullptr) return;
  // Relaxed order is enough because a counter is a lone number and orders no other data.
  std::atomic_ref<uint64_t>(ext->in6_ifstat->*field).fetch_add(1, std::memory_order_relaxed);
}

void icmp6_stat_bump_(ifnet* ifp, uint64_t icmp6_ifstat::*field) {
  in6_if_data* ext = in6_ifdata(ifp);
  if (ext == nullptr || ext->icmp6_ifstat == nullptr) return;
  std::atomic_ref<uint64_t>(ext->icmp6_ifstat->*field).fetch_add(1, std::memory_order_relaxed);
}

// ---- masks and text ----

int in6_matchlen(const in6_addr* src, const in6_addr* dst) {
  int match = 0;
  for (int i = 0; i < 16; i++) {
    const int x = src->s6_addr[i] ^ dst->s6_addr[i];
    if (x == 0) {
      match += 8;
      continue;
    }
    // Counts equal leading bits in the first differing byte. If x is 0x10, bits 7, 6 and 5 are
    // clear, so 3 is added to the 8 for each equal byte before it; the remaining bytes cannot
    // count.
    for (int bit = 7; bit >= 0 && ((x >> bit) & 1) == 0; bit--) match++;
    break;
  }
  return match;
}

// Returns the prefix length, or -1 if the ones are not contiguous. lim0 marks the end of the bytes
// the caller supplied; null or a limit past the address means all 16 bytes. A limit at or before
// the start of the address gives 0.
int in6_mask2len(const in6_addr* mask, const uint8_t* lim0) {
  const uint8_t* p = mask->s6_addr;
  const uint8_t* end = mask->s6_addr + 16;
  const uint8_t* lim = (lim0 == nullptr || lim0 > end) ? end : lim0;
  int len = 0;
  for (; p < lim && *p == 0xff; p++) len += 8;
  if (p < lim) {
    uint8_t b = *p;
    // Shifts leading ones out at the top. For 0xfe seven ones leave and b ends at zero; for 0xfd
    // six leave and 0x40 remains, which exposes the gap.
    while ((b & 0x80) != 0) {
      len++;
      b = static_cast<uint8_t>(b << 1);
    }
    if (b != 0) return -1;  // a one after a zero
    for (p++; p < lim; p++)
      if (*p != 0) return -1;
  }
  return len;
}

void in6_prefixlen2mask(in6_addr* maskp, int len) {
  // An out-of-range length leaves the caller's mask untouched, so callers check the range or start
  // from a zeroed mask.
  if (len < 0 || len > 128) return;
  std::memset(maskp, 0, sizeof(*maskp));
  const int bytes = len / 8;
  for (int i = 0; i < bytes; i++) maskp->s6_addr[i] = 0xff;
  // Fills the partial byte. For length 60, bytes is 7 and 0xff00 >> 4 is 0x0ff0, whose low byte is
  // 0xf0. At 128 the remainder is 0, so nothing is written past the last byte.
  if (len % 8 != 0) maskp->s6_addr[bytes] = static_cast<uint8_t>((0xff00 >> (len % 8)) & 0xff);
}

const char* ip6_sprintf(const in6_addr* addr) {
  // Eight buffers are used in turn, so several results can appear in one message. A returned
  // string is overwritten by the eighth call after it, across all threads. The longest text is 39
  // characters plus the terminator.
  static char bufs[8][48];
  static std::atomic<unsigned> next{0};
  char* out = bufs[next.fetch_add(1, std::memory_order_relaxed) % 8];
  uint16_t g[8];
  for (int i = 0; i < 8; i++)
    g[i] = static_cast<uint16_t>((addr->s6_addr[2 * i] << 8) | addr->s6_addr[2 * i + 1]);
  // The first run of two or more zero groups becomes "::".
  int run_start = -1;
  int run_end = -1;
  for (int i = 0; i < 8; i++) {
    if (g[i] != 0) continue;
    int j = i;
    while (j < 8 && g[j] == 0) j++;
    // A single zero group is not shortened. The groups 2001 db8 0 0 1 0 0 0 give run_start 2 and
    // run_end 4, and print as 2001:0db8::0001:0:0:0, although the later run is longer.
    if (j - i >= 2) {
      run_start = i;
      run_end = j;
      break;
    }
    // Group j is known to be nonzero or past the end, so the loop's own increment may skip it.
    i = j;
  }
  static const char hex[] = "0123456789abcdef";
  char* cp = out;
  auto put_group = [&](uint16_t v) {
    if (v == 0) {
      *cp++ = '0';
      return;
    }
    // Nonzero groups are printed with all four digits, leading zeros included.
    for (int shift = 12; shift >= 0; shift -= 4) *cp++ = hex[(v >> shift) & 0xf];
  };
  for (int i = 0; i < 8; i++) {
    if (i == run_start) {
      *cp++ = ':';
      *cp++ = ':';
      i = run_end - 1;
      continue;
    }
    // No colon goes before the group that follows the shortened run, because "::" already
    // separates it.
    if (i > 0 && i != run_end) *cp++ = ':';
    put_group(g[i]);
  }
  *cp = '\0';
  return out;
}

// ---- IPv4-mapped conversions ----

void in6_sin6_2_sin(sockaddr_in* sin, const sockaddr_in6* sin6) {
  std::memset(sin, 0, sizeof(*sin));
  sin->sin_len = sizeof(sockaddr_in);
  sin->sin_family = AF_INET;
  sin->sin_port = sin6->sin6_port;
  // Takes the last 32 bits without looking at the prefix, so the caller must already know that the
  // address is IPv4-mapped.
  sin->sin_addr.s_addr = sin6->sin6_addr.s6_addr32[3];
}

void in6_sin_2_v4mapsin6(const sockaddr_in* sin, sockaddr_in6* sin6) {
  std::memset(sin6, 0, sizeof(*sin6));
  sin6->sin6_len = sizeof(sockaddr_in6);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = sin->sin_port;
  // Words 0 and 1 stay zero from the memset; with this one they form ::ffff:0:0/96, and the IPv4
  // address, already in network order, fills the last word.
  sin6->sin6_addr.s6_addr32[2] = htonl(0x0000ffffu);
  sin6->sin6_addr.s6_addr32[3] = sin->sin_addr.s_addr;
}

void in6_sin6_2_sin_in_sock(sockaddr* nam) {
  sockaddr_in6 sin6;
  std::memcpy(&sin6, nam, sizeof(sin6));
  // Converts through local copies because source and destination share the same block.
  sockaddr_in sin;
  in6_sin6_2_sin(&sin, &sin6);
  std::memcpy(nam, &sin, sizeof(sin));  // the heap block is a sockaddr_in6: room enough
}

// The larger record cannot fit in a sockaddr_in block, so the block is replaced. *nam must come
// from malloc; the old block is freed here, and the caller owns the new one.
void in6_sin_2_v4mapsin6_in_sock(sockaddr** nam) {
  auto* sin6 = static_cast<sockaddr_in6*>(std::malloc(sizeof(sockaddr_in6)));
  if (sin6 == nullptr) return;  // the address stays as it was
  sockaddr_in sin;
  std::memcpy(&sin, *nam, sizeof(sin));
  in6_sin_2_v4mapsin6(&sin, sin6);
  std::free(*nam);
  *nam = reinterpret_cast<sockaddr*>(sin6);
}

// ---- interface attachment ----

void in6_if_up(ifnet*) {}

void* in6_domifattach(ifnet* ifp) {
  auto* ext = static_cast<in6_if_data*>(std::calloc(1, sizeof(in6_if_data)));
  if (ext == nullptr) return nullptr;
  // A failed allocation of either counter block does not fail the attach; users of the counters
  // test for null.
  ext->in6_ifstat = static_cast<in6_ifstat*>(std::calloc(1, sizeof(in6_ifstat)));
  ext->icmp6_ifstat = static_cast<icmp6_ifstat*>(std::calloc(1, sizeof(icmp6_ifstat)));
  ext->nd_ifinfo = nullptr;
  ext->scope6_id = scope6_ifattach(ifp);
  return ext;
}

void in6_domifdetach(ifnet*, void* aux) {
  auto* ext = static_cast<in6_if_data*>(aux);
  if (ext == nullptr) return;
  scope6_ifdetach(ext->scope6_id);
  std::free(ext->in6_ifstat);
  std::free(ext->icmp6_ifstat);
  std::free(ext);
}

// ---- lookups ----

in6_ifaddr* in6ifa_ifpwithaddr(ifnet* ifp, const in6_addr* addr) {
  if (ifp == nullptr) return nullptr;
  IF_ADDR_LOCK(ifp);
  // Compares all 128 bits, so addr must already have its zone embedded, as in6_control arranges.
  // No reference is taken for the caller.
  in6_ifaddr* ia = find_locked(ifp, addr);
  IF_ADDR_UNLOCK(ifp);
  return ia;
}

in6_ifaddr* in6ifa_ifpforlinklocal(ifnet* ifp, int ignoreflags) {
  if (ifp == nullptr) return nullptr;
  in6_ifaddr* found = nullptr;
  IF_ADDR_LOCK(ifp);
  ifaddr* ifa;
  TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
    if (!is_in6(ifa)) continue;
    in6_ifaddr* ia = ifatoia6(ifa);
    // The first link-local address in list order wins, unless it has one of the flags in
    // ignoreflags; passing 0 accepts it whatever its flags.
    if (IN6_IS_ADDR_LINKLOCAL(IA6_IN6(ia)) && (ia->ia6_flags & ignoreflags) == 0) {
      found = ia;
      break;
    }
  }
  IF_ADDR_UNLOCK(ifp);
  return found;
}

// Chooses our source address for dst. The first pass wants the same scope and the longest common
// prefix, the second accepts any scope, and a deprecated address comes last. The result is null if
// nothing is usable.
in6_ifaddr* in6_ifawithifp(ifnet* ifp, const in6_addr* dst) {
  if (ifp == nullptr) return nullptr;
  constexpr int unusable = IA6_ANYCAST | IA6_TENTATIVE | IA6_DUPLICATED | IA6_DETACHED;
  const int dst_scope = in6_addrscope(dst);
  in6_ifaddr* best = nullptr;
  int best_len = -1;
  in6_ifaddr* dep[2] = {nullptr, nullptr};
  IF_ADDR_LOCK(ifp);
  ifaddr* ifa;
  TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
    if (!is_in6(ifa)) continue;
    in6_ifaddr* ia = ifatoia6(ifa);
    if ((ia->ia6_flags & unusable) != 0) continue;
    if ((ia->ia6_flags & IA6_DEPRECATED) != 0) {
      if (ip6_use_deprecated && dep[0] == nullptr) dep[0] = ia;
      continue;
    }
    if (in6_addrscope(IA6_IN6(ia)) != dst_scope) continue;
    const int len = in6_matchlen(IA6_IN6(ia), dst);
    // The strict comparison keeps the earlier address on a tie. For dst 2001:db8:1::9,
    // 2001:db8:1::5 shares 124 bits and beats 2001:db8:2::5, which shares 46.
    if (best == nullptr || len > best_len) {
      best = ia;
      best_len = len;
    }
  }
  if (best == nullptr) {
    // Nothing current has the destination's scope, so the first usable address of any scope
    // serves, for example a link-local one for a global destination.
    TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
      if (!is_in6(ifa)) continue;
      in6_ifaddr* ia = ifatoia6(ifa);
      if ((ia->ia6_flags & unusable) != 0) continue;
      if ((ia->ia6_flags & IA6_DEPRECATED) != 0) {
        if (ip6_use_deprecated && dep[1] == nullptr) dep[1] = ia;
        continue;
      }
      best = ia;
      break;
    }
  }
  IF_ADDR_UNLOCK(ifp);
  if (best != nullptr) return best;
  return dep[0] != nullptr ? dep[0] : dep[1];
}

int in6_localaddr(const in6_addr* in6) {
  // Loopback and link-local destinations are local by definition and are answered without the
  // lock.
  if (IN6_IS_ADDR_LOOPBACK(in6) || IN6_IS_ADDR_LINKLOCAL(in6)) return 1;
  in6_ifaddr_lock_init();
  int local = 0;
  mtx_lock(&in6_ifaddr_mtx);
  for (in6_ifaddr* ia = in6_ifaddr_head; ia != nullptr; ia = ia->ia_next) {
    // Local means inside the prefix of one of our addresses: a /64 covers its whole subnet, a /128
    // only the address itself.
    if (masked_equal(in6, IA6_IN6(ia), IA6_MASKIN6(ia))) {
      local = 1;
      break;
    }
  }
  mtx_unlock(&in6_ifaddr_mtx);
  return local;
}

// ---- changes ----

void in6_unlink_ifa(in6_ifaddr* ia, ifnet* ifp) {
  addr_locks locks(ifp);
  unlink_locked(ia, ifp);
}

// Takes every IPv6 address except keep and the link-local ones out of use. Unlike in6_unlink_ifa
// it does not drop the lists' reference, and that is what keeps the retired records allocated.
void in6_retire_other_addrs(ifnet* ifp, const in6_addr* keep) {
  addr_locks locks(ifp);
  ifaddr* ifa = TAILQ_FIRST(&ifp->if_addrhead);
  while (ifa != nullptr) {
    // Read before the removal, because afterwards the record's links no longer lead through this
    // list.
    ifaddr* next = TAILQ_NEXT(ifa, ifa_link);
    if (is_in6(ifa)) {
      in6_ifaddr* ia = ifatoia6(ifa);
      if (!IN6_ARE_ADDR_EQUAL(IA6_IN6(ia), keep) && !IN6_IS_ADDR_LINKLOCAL(IA6_IN6(ia))) {
        TAILQ_REMOVE(&ifp->if_addrhead, ifa, ifa_link);
        remove_from_global(ia);
        ia->ia6_flags |= IA6_DETACHED;
        // ia_next is reused for the retired chain, so this must come after remove_from_global,
        // which follows and then clears it.
        ia->ia_next = in6_ifaddr_retired;
        in6_ifaddr_retired = ia;
      }
    }
    ifa = next;
  }
}

// Adds an address, or updates the record ia if the caller found one. The request's address must
// already have its zone embedded, since it is stored as given. Mask and peer are checked before
// the locks are taken and before anything changes.
int in6_update_ifa(ifnet* ifp, in6_aliasreq* ifra, in6_ifaddr* ia) {
  if (ifp == nullptr || ifra == nullptr) return EINVAL;
  const bool p2p = (ifp->if_flags & IFF_POINTOPOINT) != 0;
  const bool ptp_or_loop = (ifp->if_flags & (IFF_POINTOPOINT | IFF_LOOPBACK)) != 0;
  if (p2p && ifra->ifra_dstaddr.sin6_family != AF_INET6 && ifra->ifra_dstaddr.sin6_family != 0)
    return EAFNOSUPPORT;

  int plen;
  if (ifra->ifra_prefixmask.sin6_len > sizeof(sockaddr_in6)) return EINVAL;
  if (ia == nullptr && ifra->ifra_prefixmask.sin6_len == 0) return EINVAL;
  if (ifra->ifra_prefixmask.sin6_len != 0) {
    // The limit follows the caller's sin6_len, so a mask may be cut short: with length 16 only the
    // first 8 address bytes are read, enough for a /64. Length 28 reaches past the address and is
    // clamped.
    plen = in6_mask2len(&ifra->ifra_prefixmask.sin6_addr,
                        reinterpret_cast<const uint8_t*>(&ifra->ifra_prefixmask) +
                            ifra->ifra_prefixmask.sin6_len);
    // Rejects a mask with gaps (-1) and an empty one (0), so no stored address has a prefix that
    // matches everything.
    if (plen <= 0) return EINVAL;
  } else {
    // An update may leave the mask out; the stored length then serves for the peer check below.
    plen = in6_mask2len(&ia->ia_prefixmask.sin6_addr, nullptr);
  }

  sockaddr_in6 dst6 = ifra->ifra_dstaddr;
  if (dst6.sin6_family == AF_INET6) {
    // A peer address makes sense only on a point-to-point or loopback interface, and only with a
    // full /128 mask.
    if (!ptp_or_loop || plen != 128) return EINVAL;
    uint32_t zone = 0;
    if (in6_setscope(&dst6.sin6_addr, ifp, &zone) != 0) return EINVAL;
    // The caller may name a zone, but it must be this interface's. It is cleared afterwards
    // because the stored form carries the zone inside the address.
    if (dst6.sin6_scope_id != 0 && dst6.sin6_scope_id != zone) return EINVAL;
    dst6.sin6_scope_id = 0;
  }

  addr_locks locks(ifp);
  // Looked up again under the locks: the caller's find was without them.
  if (ia == nullptr) ia = find_locked(ifp, &ifra->ifra_addr.sin6_addr);
  bool is_new = false;
  if (ia == nullptr) {
    // Zeroed memory matters: ia_prefixmask.sin6_len of 0 marks the mask as not yet set, and the
    // unset peer address compares as all zeros.
    ia = static_cast<in6_ifaddr*>(std::calloc(1, sizeof(in6_ifaddr)));
    if (ia == nullptr) return ENOBUFS;
    is_new = true;
    mtx_init(&ia->ia_ifa.ifa_mtx, "ifaddr", nullptr, MTX_DEF);
    ia->ia_addr.sin6_len = sizeof(sockaddr_in6);
    ia->ia_addr.sin6_family = AF_INET6;
    ia->ia_addr.sin6_addr = ifra->ifra_addr.sin6_addr;
    ia->ia_ifa.ifa_addr = reinterpret_cast<sockaddr*>(&ia->ia_addr);
    ia->ia6_createtime = wall_seconds();
    if (ptp_or_loop) ia->ia_ifa.ifa_dstaddr = reinterpret_cast<sockaddr*>(&ia->ia_dstaddr);
    ia->ia_ifa.ifa_netmask = reinterpret_cast<sockaddr*>(&ia->ia_prefixmask);
    ia->ia_ifa.ifa_ifp = ifp;
    // This one reference belongs to the lists; unlink_locked drops it.
    ia->ia_ifa.ifa_refcnt = 1;
    // Appended at the end of both lists, so the lookups that take the first match prefer older
    // addresses.
    in6_ifaddr** tail = &in6_ifaddr_head;
    while (*tail != nullptr) tail = &(*tail)->ia_next;
    *tail = ia;
    TAILQ_INSERT_TAIL(&ifp->if_addrhead, &ia->ia_ifa, ifa_link);
  }
  ia->ia6_updatetime = wall_seconds();

  if (ifra->ifra_prefixmask.sin6_len != 0) {
    // The prefix length of an existing address is fixed: asking for /48 on a /64 record fails. A
    // new record has no mask yet and passes.
    if (ia->ia_prefixmask.sin6_len != 0 &&
        in6_mask2len(&ia->ia_prefixmask.sin6_addr, nullptr) != plen) {
      if (is_new) unlink_locked(ia, ifp);
      return EINVAL;
    }
    ia->ia_prefixmask = ifra->ifra_prefixmask;
  }

  if (dst6.sin6_family == AF_INET6 &&
      !IN6_ARE_ADDR_EQUAL(&dst6.sin6_addr, &ia->ia_dstaddr.sin6_addr)) {
    // A route to the old peer would be released here; none is ever installed.
    ia->ia_flags &= static_cast<uint16_t>(~IFA_ROUTE);
    ia->ia_dstaddr = dst6;
  }

  // Port, flow label and zone id have no meaning in an interface address.
  ia->ia_addr.sin6_addr = ifra->ifra_addr.sin6_addr;
  // The record is already on the list, so a count of 1 means it is the only IPv6 address. The
  // interface's routine is called with both address locks held and must not take them again.
  if (count_in6_locked(ifp) <= 1 && ifp->if_ioctl != nullptr) {
    const int error = ifp->if_ioctl(ifp, SIOCSIFADDR, ia);
    if (error != 0) {
      if (is_new) unlink_locked(ia, ifp);
      return error;
    }
  }
  ia->ia_ifa.ifa_metric = static_cast<int>(ifp->if_metric);
  // Replaces all the flags, and only after the interface has accepted the address.
  ia->ia6_flags = ifra->ifra_flags;
  return 0;
}

int in6_control(socket* so, unsigned long cmd, void* data, ifnet* ifp, call_context* td) {
  auto* ifr = static_cast<in6_ifreq*>(data);
  // The first switch settles requests that need no address lookup; what falls through needs an
  // interface and may name one of its addresses.
  switch (cmd) {
    case SIOCAADDRCTL_POLICY:
    case SIOCDADDRCTL_POLICY:
      return in6_src_ioctl(cmd, data);
    case SIOCSNDFLUSH_IN6:
    case SIOCGNBRINFO_IN6:
    case SIOCSPFXFLUSH_IN6:
    case SIOCSRTRFLUSH_IN6:
    case SIOCGIFINFO_IN6:
    case SIOCSIFINFO_IN6:
      return EOPNOTSUPP;  // no neighbour discovery on the tunnel
    case SIOCSSCOPE6:
      if (ifp == nullptr) return EINVAL;
      return scope6_set(ifp, reinterpret_cast<const scope6_id*>(ifr->ifr_ifru.ifru_scope_id));
    case SIOCGSCOPE6:
      if (ifp == nullptr) return EINVAL;
      return scope6_get(ifp, reinterpret_cast<scope6_id*>(ifr->ifr_ifru.ifru_scope_id));
    case SIOCGSCOPE6DEF:
      return scope6_get_default(reinterpret_cast<scope6_id*>(ifr->ifr_ifru.ifru_scope_id));
    case SIOCALIFADDR:
    case SIOCDLIFADDR:
    case SIOCGLIFADDR:
      if (ifp == nullptr) return EINVAL;
      return in6_lifaddr_ioctl(so, cmd, data, ifp, td);
    case SIOCSIFADDR_IN6:
    case SIOCSIFDSTADDR_IN6:
    case SIOCSIFNETMASK_IN6:
      return EINVAL;  // addresses are only added whole, with SIOCAIFADDR_IN6
    default:
      break;
  }
  if (ifp == nullptr) return EOPNOTSUPP;

  // The requests naming one address carry it first, in both record shapes.
  sockaddr_in6* sa6 = nullptr;
  switch (cmd) {
    case SIOCAIFADDR_IN6:
    case SIOCDIFADDR_IN6:
    case SIOCGIFADDR_IN6:
    case SIOCGIFDSTADDR_IN6:
    case SIOCGIFNETMASK_IN6:
    case SIOCGIFAFLAG_IN6:
    case SIOCGIFALIFETIME_IN6:
    case SIOCSIFALIFETIME_IN6:
      sa6 = &ifr->ifr_ifru.ifru_addr;
      break;
    default:
      break;
  }
  in6_ifaddr* ia = nullptr;
  // With another address family ia stays null, and the cases below then refuse the request.
  if (sa6 != nullptr && sa6->sin6_family == AF_INET6) {
    // A zone named by the caller is used; otherwise the interface's own is. The request is changed
    // in place, which is how in6_update_ifa receives an embedded address.
    const int error = sa6->sin6_scope_id != 0 ? sa6_embedscope(sa6, 0)
                                              : in6_setscope(&sa6->sin6_addr, ifp, nullptr);
    if (error != 0) return error;
    ia = in6ifa_ifpwithaddr(ifp, &sa6->sin6_addr);
  }

  switch (cmd) {
    case SIOCDIFADDR_IN6:
      if (ia == nullptr) return EADDRNOTAVAIL;
      if (sa6->sin6_family != AF_INET6 || sa6->sin6_len != sizeof(sockaddr_in6))
        return EAFNOSUPPORT;
      break;  // to the interface's own control, below
    case SIOCGIFALIFETIME_IN6:
    case SIOCSIFALIFETIME_IN6:
      if (ia == nullptr) return EADDRNOTAVAIL;
      break;
    case SIOCAIFADDR_IN6: {
      auto* ifra = static_cast<in6_aliasreq*>(data);
      if (ifra->ifra_addr.sin6_family != AF_INET6 ||
          ifra->ifra_addr.sin6_len != sizeof(sockaddr_in6))
        return EAFNOSUPPORT;
      return in6_update_ifa(ifp, ifra, ia);
    }
    case SIOCGIFADDR_IN6:
    case SIOCGIFDSTADDR_IN6:
    case SIOCGIFNETMASK_IN6:
    case SIOCGIFAFLAG_IN6: {
      if (ia == nullptr) return EADDRNOTAVAIL;
      if (cmd == SIOCGIFDSTADDR_IN6 && (ifp->if_flags & IFF_POINTOPOINT) == 0) return EINVAL;
      // Held while the answer is copied out, so a concurrent update cannot give a mixture of old
      // and new fields.
      addr_locks locks(ifp);
      switch (cmd) {
        case SIOCGIFADDR_IN6:
          ifr->ifr_ifru.ifru_addr = ia->ia_addr;
          return sa6_recoverscope(&ifr->ifr_ifru.ifru_addr);
        case SIOCGIFDSTADDR_IN6:
          ifr->ifr_ifru.ifru_dstaddr = ia->ia_dstaddr;
          return sa6_recoverscope(&ifr->ifr_ifru.ifru_dstaddr);
        case SIOCGIFNETMASK_IN6:
          ifr->ifr_ifru.ifru_addr = ia->ia_prefixmask;
          return 0;
        default:
          ifr->ifr_ifru.ifru_flags6 = ia->ia6_flags;
          return 0;
      }
    }
    case SIOCGIFSTAT_IN6:
    case SIOCGIFSTAT_ICMP6: {
      in6_if_data* ext = in6_ifdata(ifp);
      if (ext == nullptr) return EINVAL;
      if (cmd == SIOCGIFSTAT_IN6) {
        if (ext->in6_ifstat == nullptr) return EINVAL;
        uint64_t* to = &ifr->ifr_ifru.ifru_stat.ifs6_in_receive;
        const uint64_t* from = &ext->in6_ifstat->ifs6_in_receive;
        // Treats the structure as an array of 64-bit counters, so every field must stay a
        // uint64_t. Each load is atomic, but the set as a whole is not one instant's snapshot.
        for (size_t i = 0; i < sizeof(in6_ifstat) / sizeof(uint64_t); i++)
          to[i] = std::atomic_ref<uint64_t>(const_cast<uint64_t&>(from[i])).load();
      } else {
        if (ext->icmp6_ifstat == nullptr) return EINVAL;
        uint64_t* to = &ifr->ifr_ifru.ifru_icmp6stat.ifs6_in_msg;
        const uint64_t* from = &ext->icmp6_ifstat->ifs6_in_msg;
        for (size_t i = 0; i < sizeof(icmp6_ifstat) / sizeof(uint64_t); i++)
          to[i] = std::atomic_ref<uint64_t>(const_cast<uint64_t&>(from[i])).load();
      }
      return 0;
    }
    default:
      break;
  }
  // Everything else belongs to the interface; tun0 has no control routine,
  // so in particular an IPv6 address is never deleted this way.
  if (ifp->if_ioctl == nullptr) return EOPNOTSUPP;
  return ifp->if_ioctl(ifp, cmd, data);
}

namespace {

// Address requests by prefix length, turned into the alias requests above.
int in6_lifaddr_ioctl(socket* so, unsigned long cmd, void* data, ifnet* ifp, call_context* td) {
  auto* iflr = static_cast<if_laddrreq*>(data);
  auto* addr = reinterpret_cast<sockaddr_in6*>(&iflr->addr);
  auto* dst = reinterpret_cast<sockaddr_in6*>(&iflr->dstaddr);

  if (cmd == SIOCALIFADDR) {
    if (iflr->addr.ss_family != AF_INET6 || iflr->addr.ss_len != sizeof(sockaddr_in6))
      return EINVAL;
    if (iflr->dstaddr.ss_family != 0 &&
        (iflr->dstaddr.ss_family != AF_INET6 || iflr->dstaddr.ss_len != sizeof(sockaddr_in6)))
      return EINVAL;
    if (iflr->prefixlen > 128) return EINVAL;
    in6_aliasreq ifra{};
    std::memcpy(ifra.ifra_name, iflr->iflr_name, IFNAMSIZ);
    std::memcpy(&ifra.ifra_addr, addr, sizeof(sockaddr_in6));
    if (iflr->dstaddr.ss_family != 0) std::memcpy(&ifra.ifra_dstaddr, dst, sizeof(sockaddr_in6));
    // With IFLR_PREFIX the caller gives only the upper 64 bits, and the link-local address
    // supplies the rest: 2001:db8:: with fe80::1:2:3:4 becomes 2001:db8::1:2:3:4. Hence the limit
    // of 64 and the demand for a zero lower half.
    if ((iflr->flags & IFLR_PREFIX) != 0) {
      in6_ifaddr* ll = in6ifa_ifpforlinklocal(ifp, 0);
      if (ll == nullptr) return EADDRNOTAVAIL;
      if (iflr->prefixlen > 64) return EINVAL;
      if (addr->sin6_addr.s6_addr32[2] != 0 || addr->sin6_addr.s6_addr32[3] != 0) return EINVAL;
      IF_ADDR_LOCK(ifp);
      const uint32_t host2 = ll->ia_addr.sin6_addr.s6_addr32[2];
      const uint32_t host3 = ll->ia_addr.sin6_addr.s6_addr32[3];
      IF_ADDR_UNLOCK(ifp);
      ifra.ifra_addr.sin6_addr.s6_addr32[2] = host2;
      ifra.ifra_addr.sin6_addr.s6_addr32[3] = host3;
      if (iflr->dstaddr.ss_family != 0) {
        ifra.ifra_dstaddr.sin6_addr.s6_addr32[2] = host2;
        ifra.ifra_dstaddr.sin6_addr.s6_addr32[3] = host3;
      }
    }
    ifra.ifra_prefixmask.sin6_len = sizeof(sockaddr_in6);
    // Length 0 passes the range check above but gives an empty mask, which in6_update_ifa refuses.
    in6_prefixlen2mask(&ifra.ifra_prefixmask.sin6_addr, static_cast<int>(iflr->prefixlen));
    // IFLR_PREFIX only describes the request and must not end up among the stored address flags.
    ifra.ifra_flags = static_cast<int>(iflr->flags & ~IFLR_PREFIX);
    return in6_control(so, SIOCAIFADDR_IN6, &ifra, ifp, td);
  }

  // Get or delete: find the address.
  in6_addr mask{};
  in6_addr match{};
  // A get without IFLR_PREFIX ignores the given address and returns the interface's first IPv6
  // address. A delete without it needs an exact match, through the /128 mask.
  const bool first_only = cmd == SIOCGLIFADDR && (iflr->flags & IFLR_PREFIX) == 0;
  if (!first_only) {
    if (iflr->addr.ss_family != AF_INET6) return EINVAL;
    if ((iflr->flags & IFLR_PREFIX) != 0) {
      if (iflr->prefixlen > 128) return EINVAL;
      in6_prefixlen2mask(&mask, static_cast<int>(iflr->prefixlen));
    } else {
      in6_prefixlen2mask(&mask, 128);
    }
    match = addr->sin6_addr;
    // Stored addresses have their zone embedded, so the pattern needs it too or a link-local
    // address could fail to match.
    if (in6_setscope(&match, ifp, nullptr) != 0) return EINVAL;
    for (int i = 0; i < 16; i++) match.s6_addr[i] &= mask.s6_addr[i];
  }

  // Filled under the locks but used after they are released, because in6_control looks the address
  // up again and takes if_addr_mtx itself.
  in6_aliasreq ifra{};
  {
    addr_locks locks(ifp);
    in6_ifaddr* found = nullptr;
    ifaddr* ifa;
    TAILQ_FOREACH(ifa, &ifp->if_addrhead, ifa_link) {
      if (!is_in6(ifa)) continue;
      in6_ifaddr* ia = ifatoia6(ifa);
      if (first_only || masked_equal(IA6_IN6(ia), &match, &mask)) {
        found = ia;
        break;
      }
    }
    if (found == nullptr) return EADDRNOTAVAIL;
    if (cmd == SIOCGLIFADDR) {
      std::memset(&iflr->addr, 0, sizeof(iflr->addr));
      std::memcpy(&iflr->addr, &found->ia_addr, sizeof(sockaddr_in6));
      std::memset(&iflr->dstaddr, 0, sizeof(iflr->dstaddr));
      if ((ifp->if_flags & IFF_POINTOPOINT) != 0)
        std::memcpy(&iflr->dstaddr, &found->ia_dstaddr, sizeof(sockaddr_in6));
      iflr->prefixlen =
          static_cast<uint32_t>(in6_mask2len(&found->ia_prefixmask.sin6_addr, nullptr));
      iflr->flags = 0;
    } else {
      std::memcpy(ifra.ifra_name, iflr->iflr_name, IFNAMSIZ);
      ifra.ifra_addr = found->ia_addr;
      if ((ifp->if_flags & IFF_POINTOPOINT) != 0) ifra.ifra_dstaddr = found->ia_dstaddr;
    }
  }
  if (cmd == SIOCGLIFADDR) {
    sa6_recoverscope(reinterpret_cast<sockaddr_in6*>(&iflr->addr));
    if ((ifp->if_flags & IFF_POINTOPOINT) != 0)
      sa6_recoverscope(reinterpret_cast<sockaddr_in6*>(&iflr->dstaddr));
    return 0;
  }
  // Back to the outside form, since in6_control embeds the zone again.
  sa6_recoverscope(&ifra.ifra_addr);
  return in6_control(so, SIOCDIFADDR_IN6, &ifra, ifp, td);
}

}  // namespace

}  // namespace ovtcpip
