// Raw IPv4 sockets: datagrams of any protocol out, copies of datagrams no
// other IPv4 protocol takes in. PCBs live in ripcbinfo with INPV_IPV4.
#pragma once

#include "ovtcpip/netinet/in.h"
#include "ovtcpip/sys/protosw.h"

namespace ovtcpip {

struct mbuf;
struct sockaddr;
struct socket;
struct sockopt;
struct inpcb;

void rip_input(mbuf* m, int off);
void rip_ctlinput(int cmd, sockaddr* sa, void* vip);
int rip_ctloutput(socket* so, sockopt* sopt);
int rip_output(mbuf* m, socket* so, in_addr_t dst);
extern pr_usrreqs rip_usrreqs;

}  // namespace ovtcpip
