// Scoped IPv6 addresses: per-interface zone indexes and the conversions
// between the internal form (zone in bytes 2-3 of the address) and the
// socket-address form (zone in sin6_scope_id).
//
// Lock order: the interface's per-family data lock (if_afdata_mtx), then
// scope6_lock. Runs on whatever thread asks: input, output and the address
// control.

#include "ovtcpip/netinet6/scope6_var.h"

#include <cstdlib>
#include <cstring>

#include "ovtcpip/net/if_var.h"
#include "ovtcpip/netinet6/in6_var.h"

namespace ovtcpip {

mtx scope6_lock;
scope6_id sid_default;

namespace {

// A zone index names an interface when it is in the index table's range and
// the slot is in use.
bool zone_names_interface(uint32_t zoneid) {
  if (zoneid == 0 || zoneid > static_cast<uint32_t>(if_index) || ifindex_table == nullptr)
    return false;
  return ifnet_byindex(zoneid) != nullptr;
}

scope6_id* sid_of(ifnet* ifp) {
  in6_if_data* d = in6_ifdata(ifp);
  return d == nullptr ? nullptr : d->scope6_id;
}

}  // namespace

void scope6_init() {
  static const bool ready = [] {
    mtx_init(&scope6_lock, "scope6_lock", nullptr, MTX_DEF);
    return true;
  }();
  (void)ready;
  mtx_lock(&scope6_lock);
  std::memset(&sid_default, 0, sizeof(sid_default));
  mtx_unlock(&scope6_lock);
}

scope6_id* scope6_ifattach(ifnet* ifp) {
  auto* sid = static_cast<scope6_id*>(std::calloc(1, sizeof(scope6_id)));
  if (sid == nullptr) return nullptr;
  // Interface-local and link-local zones are the interface itself; wider
  // scopes stay unset (0) until configured.
  sid->s6id_list[IPV6_ADDR_SCOPE_INTFACELOCAL] = ifp->if_index;
  sid->s6id_list[IPV6_ADDR_SCOPE_LINKLOCAL] = ifp->if_index;
  return sid;
}

void scope6_ifdetach(scope6_id* sid) { std::free(sid); }

int scope6_set(ifnet* ifp, const scope6_id* idlist) {
  int error = 0;
  IF_AFDATA_LOCK(ifp);
  scope6_id* sid = sid_of(ifp);
  if (sid == nullptr) {
    IF_AFDATA_UNLOCK(ifp);
    return EINVAL;
  }
  mtx_lock(&scope6_lock);
  for (int i = 0; i < 16; i++) {
    uint32_t v = idlist->s6id_list[i];
    if (v == 0 || v == sid->s6id_list[i]) continue;
    // Entries changed before a refused one stay changed.
    if (i == IPV6_ADDR_SCOPE_INTFACELOCAL && v != ifp->if_index) {
      error = EINVAL;
      break;
    }
    if (i == IPV6_ADDR_SCOPE_LINKLOCAL && v > static_cast<uint32_t>(if_index)) {
      error = EINVAL;
      break;
    }
    sid->s6id_list[i] = v;
  }
  mtx_unlock(&scope6_lock);
  IF_AFDATA_UNLOCK(ifp);
  return error;
}

int scope6_get(ifnet* ifp, scope6_id* idlist) {
  IF_AFDATA_LOCK(ifp);
  scope6_id* sid = sid_of(ifp);
  if (sid == nullptr) {
    IF_AFDATA_UNLOCK(ifp);
    return EINVAL;
  }
  mtx_lock(&scope6_lock);
  *idlist = *sid;
  mtx_unlock(&scope6_lock);
  IF_AFDATA_UNLOCK(ifp);
  return 0;
}

int scope6_get_default(scope6_id* idlist) {
  mtx_lock(&scope6_lock);
  *idlist = sid_default;
  mtx_unlock(&scope6_lock);
  return 0;
}

uint32_t scope6_addr2default(const in6_addr* addr) {
  // The loopback address belongs to no zone of ours.
  if (IN6_IS_ADDR_LOOPBACK(addr)) return 0;
  mtx_lock(&scope6_lock);
  uint32_t id = sid_default.s6id_list[in6_addrscope(addr)];
  mtx_unlock(&scope6_lock);
  return id;
}

int in6_addrscope(const in6_addr* addr) {
  if (addr->s6_addr[0] == 0xfe) {
    int kind = addr->s6_addr[1] & 0xc0;
    if (kind == 0x80) return IPV6_ADDR_SCOPE_LINKLOCAL;
    if (kind == 0xc0) return IPV6_ADDR_SCOPE_SITELOCAL;
    return IPV6_ADDR_SCOPE_GLOBAL;
  }
  if (IN6_IS_ADDR_MULTICAST(addr)) {
    int scope = IPV6_ADDR_MC_SCOPE(addr);
    if (scope == IPV6_ADDR_SCOPE_INTFACELOCAL || scope == IPV6_ADDR_SCOPE_LINKLOCAL ||
        scope == IPV6_ADDR_SCOPE_SITELOCAL)
      return scope;
    return IPV6_ADDR_SCOPE_GLOBAL;
  }
  if (IN6_IS_ADDR_LOOPBACK(addr)) return IPV6_ADDR_SCOPE_LINKLOCAL;
  return IPV6_ADDR_SCOPE_GLOBAL;
}

int in6_setscope(in6_addr* in6, ifnet* ifp, uint32_t* ret_id) {
  int scope = in6_addrscope(in6);
  uint32_t zoneid = 0;
  IF_AFDATA_LOCK(ifp);
  if (IN6_IS_ADDR_LOOPBACK(in6)) {
    bool loop = (ifp->if_flags & IFF_LOOPBACK) != 0;
    IF_AFDATA_UNLOCK(ifp);
    if (!loop) return EINVAL;
    if (ret_id != nullptr) *ret_id = 0;
    return 0;
  }
  scope6_id* sid = sid_of(ifp);
  mtx_lock(&scope6_lock);
  switch (scope) {
    case IPV6_ADDR_SCOPE_INTFACELOCAL:
    case IPV6_ADDR_SCOPE_LINKLOCAL:
    case IPV6_ADDR_SCOPE_SITELOCAL:
    case IPV6_ADDR_SCOPE_ORGLOCAL:
      zoneid = sid != nullptr ? sid->s6id_list[scope] : 0;
      break;
    default:
      break;
  }
  mtx_unlock(&scope6_lock);
  IF_AFDATA_UNLOCK(ifp);
  if (ret_id != nullptr) *ret_id = zoneid;
  if (IN6_IS_SCOPE_EMBED(in6)) in6->s6_addr16[1] = htons(static_cast<uint16_t>(zoneid & 0xffff));
  return 0;
}

int in6_clearscope(in6_addr* in6) {
  if (!IN6_IS_SCOPE_EMBED(in6)) return 0;
  int modified = in6->s6_addr16[1] != 0 ? 1 : 0;
  in6->s6_addr16[1] = 0;
  return modified;
}

int sa6_embedscope(sockaddr_in6* sin6, int defaultok) {
  uint32_t zoneid = sin6->sin6_scope_id;
  if (zoneid == 0 && defaultok) zoneid = scope6_addr2default(&sin6->sin6_addr);
  // No zone given and none by default: the address stays as it is.
  if (zoneid == 0) return 0;
  if (!IN6_IS_SCOPE_EMBED(&sin6->sin6_addr)) return 0;
  if (!zone_names_interface(zoneid)) return ENXIO;
  sin6->sin6_scope_id = 0;
  sin6->sin6_addr.s6_addr16[1] = htons(static_cast<uint16_t>(zoneid & 0xffff));
  return 0;
}

int sa6_recoverscope(sockaddr_in6* sin6) {
  if (!IN6_IS_SCOPE_EMBED(&sin6->sin6_addr)) return 0;
  uint32_t zoneid = ntohs(sin6->sin6_addr.s6_addr16[1]);
  if (zoneid == 0) return 0;
  if (!zone_names_interface(zoneid)) return ENXIO;
  sin6->sin6_addr.s6_addr16[1] = 0;
  sin6->sin6_scope_id = zoneid;
  return 0;
}

}  // namespace ovtcpip
