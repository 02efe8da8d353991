// The IPv4 domain and its protocol table.
//
// Entry order is fixed: IP, UDP, TCP, raw, ICMP. The protocols plug their
// routines into their entry here as they are built; an entry whose protocol
// is not built yet carries no routines and nousrreqs, so creating a socket on
// it fails with EPROTONOSUPPORT.

#include "ovtcpip/net/route.h"
#include "ovtcpip/netinet/ip_icmp.h"
#include "ovtcpip/netinet/ip_var.h"
#include "ovtcpip/netinet/raw_ip.h"
#include "ovtcpip/netinet/tcp_var.h"
#include "ovtcpip/netinet/udp_var.h"
#include "ovtcpip/sys/domain.h"
#include "ovtcpip/sys/protosw.h"
#include "ovtcpip/sys/socket.h"

namespace ovtcpip {

protosw inetsw[] = {
    // IP: init ip_init, slow timeout ip_slowtimo, drain ip_drain.
    {0, &inetdomain, 0, 0, {}, nullptr, nullptr, nullptr, ip_init, nullptr, ip_slowtimo, ip_drain,
     &nousrreqs},
    // UDP: udp_input, udp_ctlinput, ip_ctloutput, udp_init, udp_usrreqs.
    {SOCK_DGRAM, &inetdomain, 17, PR_ATOMIC | PR_ADDR, {udp_input}, nullptr, udp_ctlinput,
     ip_ctloutput, udp_init, nullptr, nullptr, nullptr, &udp_usrreqs},
    // TCP: tcp_input, tcp_ctlinput, tcp_ctloutput, tcp_init, tcp_slowtimo, tcp_drain,
    // tcp_usrreqs.
    {SOCK_STREAM, &inetdomain, 6, PR_CONNREQUIRED | PR_IMPLOPCL | PR_WANTRCVD, {tcp_input},
     nullptr, tcp_ctlinput, tcp_ctloutput, tcp_init, nullptr, tcp_slowtimo, tcp_drain,
     &tcp_usrreqs},
    // Raw: rip_input, rip_ctlinput, rip_ctloutput, rip_usrreqs.
    {SOCK_RAW, &inetdomain, 255, PR_ATOMIC | PR_ADDR, {rip_input}, nullptr, rip_ctlinput,
     rip_ctloutput, nullptr, nullptr, nullptr, nullptr, &rip_usrreqs},
    // ICMP: icmp_input, rip_ctloutput, rip_usrreqs.
    {SOCK_RAW, &inetdomain, 1, PR_ATOMIC | PR_ADDR | PR_LASTHDR, {icmp_input}, nullptr, nullptr,
     rip_ctloutput, nullptr, nullptr, nullptr, nullptr, &rip_usrreqs},
};

domain inetdomain = {
    AF_INET, "internet", nullptr, nullptr, nullptr,
    inetsw, inetsw + sizeof(inetsw) / sizeof(inetsw[0]), nullptr,
    in_inithead, 32, 16,  // bit offset of the address in a sockaddr_in; key bytes
    nullptr, nullptr,
};

}  // namespace ovtcpip
