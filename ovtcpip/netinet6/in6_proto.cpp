// The IPv6 domain and its protocol table.
//
// Entry order is fixed: IPv6, UDP, TCP, raw, ICMPv6, fragment, destination
// options, routing. TCP is
// initialised and timed once, through the IPv4 table, so its IPv6 entry has
// neither init nor slow timeout. The IPv6 domain has no routing table. The
// protocols plug their routines into their entry here as they are built; an
// entry whose protocol is not built yet carries no routines and nousrreqs, so
// creating a socket on it fails with EPROTONOSUPPORT.

#include "ovtcpip/netinet/icmp6.h"
#include "ovtcpip/netinet6/frag6.h"
#include "ovtcpip/netinet6/in6_var.h"
#include "ovtcpip/netinet6/ip6_var.h"
#include "ovtcpip/netinet6/raw_ip6.h"
#include "ovtcpip/sys/domain.h"
#include "ovtcpip/sys/protosw.h"
#include "ovtcpip/sys/socket.h"

namespace ovtcpip {

protosw inet6sw[] = {
    // IPv6: init ip6_init, slow timeout frag6_slowtimo, drain frag6_drain.
    {0, &inet6domain, 41, 0, {}, nullptr, nullptr, nullptr, ip6_init, nullptr, frag6_slowtimo,
     frag6_drain, &nousrreqs},
    // UDP: udp6_input, udp6_ctlinput, ip6_ctloutput, udp6_usrreqs.
    {SOCK_DGRAM, &inet6domain, 17, PR_ATOMIC | PR_ADDR, {}, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, &nousrreqs},
    // TCP: tcp6_input, tcp6_ctlinput, tcp_ctloutput, tcp_drain, tcp6_usrreqs.
    {SOCK_STREAM, &inet6domain, 6, PR_CONNREQUIRED | PR_WANTRCVD, {}, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, &nousrreqs},
    // Raw: rip6_input, rip6_output, rip6_ctlinput, rip6_ctloutput; stays on nousrreqs, so raw
    // IPv6 sockets of protocol 255 cannot be created.
    {SOCK_RAW, &inet6domain, 255, PR_ATOMIC | PR_ADDR, {rip6_input}, rip6_output, rip6_ctlinput,
     rip6_ctloutput, nullptr, nullptr, nullptr, nullptr, &nousrreqs},
    // ICMPv6: icmp6_input, rip6_output, rip6_ctlinput, rip6_ctloutput, icmp6_init,
    // icmp6_fasttimo, rip6_usrreqs.
    {SOCK_RAW, &inet6domain, 58, PR_ATOMIC | PR_ADDR | PR_LASTHDR, {icmp6_input}, rip6_output,
     rip6_ctlinput, rip6_ctloutput, icmp6_init, icmp6_fasttimo, nullptr, nullptr, &rip6_usrreqs},
    // Fragment: frag6_input.
    {SOCK_RAW, &inet6domain, 44, PR_ATOMIC | PR_ADDR, {frag6_input}, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, &nousrreqs},
    // Destination options: dest6_input.
    {SOCK_RAW, &inet6domain, 60, PR_ATOMIC | PR_ADDR, {dest6_input}, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, &nousrreqs},
    // Routing header: route6_input.
    {SOCK_RAW, &inet6domain, 43, PR_ATOMIC | PR_ADDR, {route6_input}, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, &nousrreqs},
};

domain inet6domain = {
    AF_INET6, "internet6", nullptr, nullptr, nullptr,
    inet6sw, inet6sw + sizeof(inet6sw) / sizeof(inet6sw[0]), nullptr,
    nullptr, 64, 28,  // no routing table; bit offset of the address in a sockaddr_in6; key bytes
    in6_domifattach, in6_domifdetach,
};

}  // namespace ovtcpip
