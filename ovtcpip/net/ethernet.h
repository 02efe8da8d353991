// Ethernet header layout, types and the Ethernet-mode output of tun0.
#pragma once

#include <cstdint>

namespace ovtcpip {

struct ifnet;
struct mbuf;
struct sockaddr;
struct rtentry;

inline constexpr int ETHER_ADDR_LEN = 6;
inline constexpr int ETHER_HDR_LEN = 14;

// 14 bytes on the wire: destination, source, type (network order).
struct ether_header {
  uint8_t ether_dhost[ETHER_ADDR_LEN];
  uint8_t ether_shost[ETHER_ADDR_LEN];
  uint16_t ether_type;
};
static_assert(sizeof(ether_header) == ETHER_HDR_LEN);

inline constexpr uint16_t ETHERTYPE_IP = 0x0800;
inline constexpr uint16_t ETHERTYPE_ARP = 0x0806;
inline constexpr uint16_t ETHERTYPE_REVARP = 0x8035;
inline constexpr uint16_t ETHERTYPE_IPV6 = 0x86dd;

// Socket-address families ether_output understands besides IPv4 and IPv6.
inline constexpr int pseudo_AF_HDRCMPLT = 31;  // sa_data holds a complete header
inline constexpr int AF_ARP = 35;              // the packet is an ARP message

extern const uint8_t etherbroadcastaddr[ETHER_ADDR_LEN];
// The link address tun0 gets in Ethernet mode: locally administered.
extern const uint8_t ether_default_lladdr[ETHER_ADDR_LEN];

// The interface's own link address (in its link-level socket address), or
// null before attachment.
const uint8_t* IF_LLADDR(ifnet* ifp);

int ether_output(ifnet* ifp, mbuf* m, sockaddr* dst, rtentry* rt);
int ether_output_frame(ifnet* ifp, mbuf* m);
// Packet-filter hook of Ethernet output; no filter exists, so never called.
int ether_ipfw_chk(mbuf** m0, ifnet* dst, int shared);
// tun0's interface request routine in Ethernet mode: a new IPv4 address
// announces itself through ARP.
int ether_ioctl(ifnet* ifp, unsigned long cmd, void* data);

}  // namespace ovtcpip
