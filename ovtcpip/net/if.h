// Interface flags, link states, the interface's counters and the interface
// address request records shared by the interface and address controls.
#pragma once

#include <atomic>
#include <cstdint>

#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/time.h"

namespace ovtcpip {

inline constexpr int IFNAMSIZ = 16;

// Interface flags (ifnet::if_flags).
inline constexpr int IFF_UP = 0x1;
inline constexpr int IFF_BROADCAST = 0x2;
inline constexpr int IFF_DEBUG = 0x4;
inline constexpr int IFF_LOOPBACK = 0x8;
inline constexpr int IFF_POINTOPOINT = 0x10;
inline constexpr int IFF_RUNNING = 0x40;
inline constexpr int IFF_NOARP = 0x80;
inline constexpr int IFF_PROMISC = 0x100;
inline constexpr int IFF_ALLMULTI = 0x200;
inline constexpr int IFF_OACTIVE = 0x400;  // output in progress
inline constexpr int IFF_SIMPLEX = 0x800;  // does not hear its own transmissions
inline constexpr int IFF_MULTICAST = 0x8000;
// Flags a caller may not change through the flag request.
inline constexpr int IFF_CANTCHANGE =
    IFF_BROADCAST | IFF_POINTOPOINT | IFF_RUNNING | IFF_OACTIVE | IFF_SIMPLEX | IFF_MULTICAST |
    IFF_ALLMULTI;

// Link states (if_data::ifi_link_state).
inline constexpr int LINK_STATE_UNKNOWN = 0;
inline constexpr int LINK_STATE_DOWN = 1;
inline constexpr int LINK_STATE_UP = 2;

// Interface types.
inline constexpr int IFT_ETHER = 6;
inline constexpr int IFT_LOOP = 0x18;

// What a link-state watcher is told when the interface goes away.
inline constexpr long NOTE_LINK_DETACHED = 0x80000000L;

// Generic interface information. The packet and byte counters are bumped
// by whatever thread sends or receives; use if_counter_add / if_counter_get.
struct if_data {
  uint8_t ifi_type;        // IFT_
  uint8_t ifi_physical;
  uint8_t ifi_addrlen;     // bytes of a link-level address
  uint8_t ifi_hdrlen;      // bytes of a link-level header
  uint8_t ifi_link_state;  // LINK_STATE_; read and written through if_link_state_*()
  uint8_t ifi_spare_char1;
  uint8_t ifi_spare_char2;
  uint8_t ifi_datalen;     // bytes of this record (80)
  unsigned long ifi_mtu;   // bytes
  unsigned long ifi_metric;
  unsigned long ifi_baudrate;  // bits per second
  unsigned long ifi_ipackets;
  unsigned long ifi_ierrors;
  unsigned long ifi_opackets;
  unsigned long ifi_oerrors;
  unsigned long ifi_collisions;
  unsigned long ifi_ibytes;
  unsigned long ifi_obytes;
  unsigned long ifi_imcasts;
  unsigned long ifi_omcasts;
  unsigned long ifi_iqdrops;
  unsigned long ifi_noproto;
  unsigned long ifi_hwassist;
  long ifi_epoch;            // wall-clock seconds at attachment
  timeval ifi_lastchange;    // wall clock of the last state change
};

// Counters shared between threads are plain fields updated atomically, so
// the records stay plain (zero-filled at creation, copied out whole).
inline void if_counter_add(unsigned long& counter, unsigned long n) {
  std::atomic_ref<unsigned long>(counter).fetch_add(n, std::memory_order_relaxed);
}
inline unsigned long if_counter_get(const unsigned long& counter) {
  return std::atomic_ref<unsigned long>(const_cast<unsigned long&>(counter))
      .load(std::memory_order_relaxed);
}

// Request of the interface group: a name and one of several values.
struct ifreq {
  char ifr_name[IFNAMSIZ];
  union {
    sockaddr ifru_addr;
    sockaddr ifru_dstaddr;
    sockaddr ifru_broadaddr;
    short ifru_flags[2];
    short ifru_index;
    int ifru_metric;
    int ifru_mtu;
    int ifru_phys;
    int ifru_media;
    void* ifru_data;
    int ifru_cap[2];
  } ifr_ifru;
};
#define ifr_addr ifr_ifru.ifru_addr
#define ifr_dstaddr ifr_ifru.ifru_dstaddr
#define ifr_broadaddr ifr_ifru.ifru_broadaddr
#define ifr_flags ifr_ifru.ifru_flags[0]
#define ifr_flagshigh ifr_ifru.ifru_flags[1]
#define ifr_metric ifr_ifru.ifru_metric
#define ifr_mtu ifr_ifru.ifru_mtu
#define ifr_phys ifr_ifru.ifru_phys
#define ifr_data ifr_ifru.ifru_data
#define ifr_reqcap ifr_ifru.ifru_cap[0]
#define ifr_curcap ifr_ifru.ifru_cap[1]
#define ifr_index ifr_ifru.ifru_index

// Add/get/delete an address by prefix length (280 bytes): the tunnel's
// address arrives as one of these.
struct if_laddrreq {
  char iflr_name[IFNAMSIZ];  // NUL-padded
  uint32_t flags;            // IFLR_PREFIX
  uint32_t prefixlen;        // bits
  sockaddr_storage addr;     // length and family bytes first
  sockaddr_storage dstaddr;  // family 0: none
};
inline constexpr uint32_t IFLR_PREFIX = 0x8000;  // the address is a prefix
static_assert(sizeof(if_laddrreq) == 280);

}  // namespace ovtcpip
