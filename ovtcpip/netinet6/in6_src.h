// IPv6 source address, outgoing interface and hop limit selection, and the
// address selection policy table.
//
// Policy lookups run under addrsel_lock; changes additionally hold
// addrsel_sxlock exclusively (taken first). Source selection walks the
// interface address list, which the interface-address layer owns.
#pragma once

#include <cstdint>

#include "ovtcpip/netinet6/in6.h"
#include "ovtcpip/sys/mutex.h"
#include "ovtcpip/sys/queue.h"
#include "ovtcpip/sys/sx.h"

namespace ovtcpip {

struct ifnet;
struct inpcb;
struct rtentry;
struct ip6_pktopts;
struct ip6_moptions;

// One policy entry, 72 bytes as exchanged with the policy requests.
struct addrsel_policy {
  sockaddr_in6 addr;      // prefix
  sockaddr_in6 addrmask;  // prefix mask
  int32_t preced;         // precedence
  int32_t label;          // -1: not applicable
  uint64_t use;           // times chosen by lookup_addrsel_policy
};
static_assert(sizeof(addrsel_policy) == 72);


struct addrsel_policyent {
  TAILQ_ENTRY(addrsel_policyent) ape_entry;
  addrsel_policy ape_policy;
};
TAILQ_HEAD(addrsel_policyhead, addrsel_policyent);

extern addrsel_policyhead addrsel_policytab;  // in order of addition
extern addrsel_policy defaultaddrpolicy;      // answer when nothing matches: label -1
extern mtx addrsel_lock;
extern sx addrsel_sxlock;

void addrsel_policy_init();
// The first entry with the longest match (its use count bumped), or
// &defaultaddrpolicy. The result stays valid until the entry is deleted.
addrsel_policy* lookup_addrsel_policy(const sockaddr_in6* key);
int in6_src_ioctl(unsigned long cmd, void* data);
// The label of the best policy for an address (its use count bumped), or -1.
// Source selection wants only the label; a copy cannot dangle when the entry
// is deleted meanwhile.
int addrsel_policy_label(const sockaddr_in6* key);

int in6_selecthlim(const inpcb* in6p, const ifnet* ifp);
// Returns the chosen source address (a pointer into the bound address or the
// interface address record) or null with *errorp set; *errorp is always set.
const in6_addr* in6_selectsrc(sockaddr_in6* dstsock, ip6_pktopts* opts, ip6_moptions* mopts,
                              route_in6* ro, const in6_addr* laddr, ifnet** ifpp,
                              int* errorp);
int in6_selectif(sockaddr_in6* dstsock, ip6_pktopts* opts, ip6_moptions* mopts,
                 route_in6* ro, ifnet** retifp);
int selectroute(sockaddr_in6* dstsock, ip6_pktopts* opts, ip6_moptions* mopts,
                route_in6* ro, ifnet** retifp, rtentry** retrt, int clone, int norouteok);

}  // namespace ovtcpip
