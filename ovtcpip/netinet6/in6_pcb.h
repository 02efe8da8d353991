// IPv6 operations on the protocol control blocks of netinet/in_pcb.h. IPv6
// PCBs live in the same tables as IPv4 ones and use their hashes, insertion
// and removal.
//
// Callers hold the table lock and the PCB lock, as for the IPv4 operations;
// in6_pcbnotify takes the table lock itself and each PCB's lock in turn.
#pragma once

#include <cstdint>

#include "ovtcpip/netinet/in_pcb.h"
#include "ovtcpip/netinet6/in6.h"

namespace ovtcpip {

struct mbuf;
struct socket;
struct sockaddr;

// Error given to sockets for each control command (PRC_*); 0: none.
extern const uint8_t inet6ctlerrmap[24];

int in6_pcbbind(inpcb* inp, sockaddr* nam);
int in6_pcbsetport(in6_addr* laddr, inpcb* inp);
// *plocal_addr6 points at the chosen source address (valid while the
// interface address list is unchanged).
int in6_pcbladdr(inpcb* inp, sockaddr* nam, const in6_addr** plocal_addr6);
int in6_pcbconnect(inpcb* inp, sockaddr* nam);
void in6_pcbdisconnect(inpcb* inp);
void in6_pcbdetach(inpcb* inp);
// Ports network order.
inpcb* in6_pcblookup_local(inpcbinfo* info, const in6_addr* laddr, unsigned lport,
                           int wild_okay);
inpcb* in6_pcblookup_hash(inpcbinfo* info, const in6_addr* faddr, unsigned fport,
                          const in6_addr* laddr, unsigned lport, int wildcard);
// dst and src are IPv6 socket addresses (src may be null); ports network
// order, 0 = any; cmd a PRC_ control command; cmdarg for PRC_MSGSIZE points
// at the 32-bit MTU (or is null).
void in6_pcbnotify(inpcbinfo* info, sockaddr* dst, unsigned fport, const sockaddr* src,
                   unsigned lport, int cmd, void* cmdarg, inpcb_notify_t notify);
// New socket addresses (std::calloc; the caller frees with std::free).
sockaddr* in6_sockaddr(in_port_t port, const in6_addr* addr);
sockaddr* in6_v4mapsin6_sockaddr(in_port_t port, const in_addr* addr);
int in6_setsockaddr(socket* so, sockaddr** nam);
int in6_setpeeraddr(socket* so, sockaddr** nam);
int in6_mapped_sockaddr(socket* so, sockaddr** nam);
int in6_mapped_peeraddr(socket* so, sockaddr** nam);
// Family 30, length 28, port 0 and the packet's IPv6 source address.
void init_sin6(sockaddr_in6* sin6, mbuf* m);
// No PCB caches a route: these do nothing.
inpcb* in6_rtchange(inpcb* inp, int error);
void in6_losing(inpcb* inp);

}  // namespace ovtcpip
