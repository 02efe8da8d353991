// UDP over IPv4 and IPv6. Both families keep their PCBs in udbinfo, so an
// IPv6 socket that is not IPv6-only exchanges IPv4 datagrams through
// IPv4-mapped addresses.
//
// Locks: the table lock (udbinfo), then one PCB lock, then the socket
// buffer's. Input runs on the IPv4 or IPv6 input thread; requests and output
// on the caller's.
#pragma once

#include <cstdint>

#include "ovtcpip/sys/protosw.h"

namespace ovtcpip {

struct mbuf;
struct sockaddr;

struct udpstat_t {
  uint32_t udps_ipackets;
  uint32_t udps_hdrops;        // shorter than the header
  uint32_t udps_badsum;
  uint32_t udps_nosum;
  uint32_t udps_badlen;
  uint32_t udps_noport;
  uint32_t udps_noportbcast;   // of those, broadcast or multicast
  uint32_t udps_fullsock;      // receive buffer full
  uint32_t udpps_pcbcachemiss;
  uint32_t udpps_pcbhashmiss;
  uint32_t udps_opackets;
  uint32_t udps_fastout;
  uint32_t udps_noportmcast;   // IPv6 multicast without a taker
};
extern udpstat_t udpstat;

extern unsigned long udp_sendspace;  // 65536
extern unsigned long udp_recvspace;  // 128 x (1024 + 28)
extern int log_in_vain;

void udp_init();
void udp_input(mbuf* m, int off);
int udp6_input(mbuf** mp, int* offp, int proto);
void udp_ctlinput(int cmd, sockaddr* sa, void* vip);
void udp6_ctlinput(int cmd, sockaddr* sa, void* d);
extern pr_usrreqs udp_usrreqs;
extern pr_usrreqs udp6_usrreqs;

}  // namespace ovtcpip
