// Scoped IPv6 addresses: zone indexes per interface, and the conversions
// between the stack's internal form (zone in bytes 2-3 of a zone-bearing
// address) and the socket-address form (zone in sin6_scope_id).
//
// The zone records are read and written under the interface's per-family
// data lock and then scope6_lock.
#pragma once

#include <cstdint>

#include "ovtcpip/netinet6/in6.h"
#include "ovtcpip/sys/mutex.h"

namespace ovtcpip {

struct ifnet;

// Zone index per scope value (IPV6_ADDR_SCOPE_*).
struct scope6_id {
  uint32_t s6id_list[16];
};

extern mtx scope6_lock;
extern scope6_id sid_default;  // default zones, all 0

void scope6_init();
// Made when an interface is attached (kept in its in6_if_data), freed on detach.
scope6_id* scope6_ifattach(ifnet* ifp);
void scope6_ifdetach(scope6_id* sid);
int scope6_set(ifnet* ifp, const scope6_id* idlist);
int scope6_get(ifnet* ifp, scope6_id* idlist);
int scope6_get_default(scope6_id* idlist);
uint32_t scope6_addr2default(const in6_addr* addr);

int in6_addrscope(const in6_addr* addr);
// Embeds ifp's zone into a zone-bearing address; *ret_id (when given) gets it.
int in6_setscope(in6_addr* addr, ifnet* ifp, uint32_t* ret_id);
// 1 when a zone-bearing address carried a zone (now cleared), else 0.
int in6_clearscope(in6_addr* addr);
// 0 or ENXIO.
int sa6_embedscope(sockaddr_in6* sin6, int defaultok);
int sa6_recoverscope(sockaddr_in6* sin6);

}  // namespace ovtcpip
