// IPv4 interface addresses and the IPv4 address control.
//
// The address lists are changed and walked under in_ifaddr_mtx (a leaf: it
// comes after ifnet_lock and an interface's if_addr_mtx, and after every PCB
// and socket lock).
#pragma once

#include <cstdint>

#include "ovtcpip/net/if_var.h"
#include "ovtcpip/netinet/in.h"
#include "ovtcpip/sys/queue.h"

namespace ovtcpip {

struct socket;
struct call_context;

// One IPv4 address of an interface; a zero-filled heap record.
struct in_ifaddr {
  ifaddr ia_ifa;              // generic part; must stay first
  uint32_t ia_net;            // host order: address AND netmask
  uint32_t ia_netmask;        // host order: class mask narrowed by subnetmask
  uint32_t ia_subnet;         // host order: address AND subnetmask
  uint32_t ia_subnetmask;     // host order: the configured mask
  in_addr ia_netbroadcast;    // net with all host bits set
  LIST_ENTRY(in_ifaddr) ia_hash;   // chain of in_ifaddrhashtbl
  TAILQ_ENTRY(in_ifaddr) ia_link;  // in in_ifaddrhead
  sockaddr_in ia_addr;
  sockaddr_in ia_dstaddr;     // broadcast (broadcast interfaces) or peer address
  sockaddr_in ia_sockmask;    // length trimmed to the last non-zero mask byte
};
#define ia_ifp ia_ifa.ifa_ifp
#define ia_flags ia_ifa.ifa_flags
#define ia_broadaddr ia_dstaddr

inline in_ifaddr* ifatoia(ifaddr* ifa) { return reinterpret_cast<in_ifaddr*>(ifa); }
inline sockaddr_in* IA_SIN(in_ifaddr* ia) { return &ia->ia_addr; }

// Add or update an address (64 bytes).
struct in_aliasreq {
  char ifra_name[IFNAMSIZ];
  sockaddr_in ifra_addr;
  sockaddr_in ifra_broadaddr;  // also the peer address of a point-to-point interface
  sockaddr_in ifra_mask;
};
static_assert(sizeof(in_aliasreq) == 64);

TAILQ_HEAD(in_ifaddrhead_t, in_ifaddr);
LIST_HEAD(in_ifaddrhashhead, in_ifaddr);

extern in_ifaddrhead_t in_ifaddrhead;    // every IPv4 address, in order of creation
extern in_ifaddrhashhead* in_ifaddrhashtbl;  // made by ip_init (512 buckets)
extern unsigned long in_ifaddrhmask;
extern mtx in_ifaddr_mtx;                // guards in_ifaddrhead and the hash
inline constexpr int INADDR_NHASH = 512;

// Bucket of an address given in network order.
uint32_t in_addr_hash(uint32_t addr_net);
inline in_ifaddrhashhead* INADDR_HASH(uint32_t addr_net) {
  return &in_ifaddrhashtbl[in_addr_hash(addr_net) & in_ifaddrhmask];
}
// Makes in_ifaddr_mtx; start-up calls it, later calls do nothing.
void in_ifaddr_lock_init();
// Makes the address hash (ip_init; the first address makes it too if IPv4
// input was never initialised). Later calls do nothing.
void in_ifaddr_hashinit();

// Request codes of the interface group (socket level ioctls).
inline constexpr unsigned long SIOCSIFADDR = 0x8020690c;
inline constexpr unsigned long SIOCSIFDSTADDR = 0x8020690e;
inline constexpr unsigned long SIOCSIFBRDADDR = 0x80206913;
inline constexpr unsigned long SIOCSIFNETMASK = 0x80206916;
inline constexpr unsigned long SIOCDIFADDR = 0x80206919;
inline constexpr unsigned long SIOCAIFADDR = 0x8040691a;
inline constexpr unsigned long SIOCALIFADDR = 0x8118691b;
inline constexpr unsigned long SIOCGLIFADDR = 0xc118691c;
inline constexpr unsigned long SIOCDLIFADDR = 0x8118691d;
inline constexpr unsigned long SIOCGIFADDR = 0xc0206921;
inline constexpr unsigned long SIOCGIFDSTADDR = 0xc0206922;
inline constexpr unsigned long SIOCGIFBRDADDR = 0xc0206923;
inline constexpr unsigned long SIOCGIFNETMASK = 0xc0206925;

// Address control: 0 or an error number. The socket may be null.
int in_control(socket* so, unsigned long cmd, void* data, ifnet* ifp, call_context* td);
int in_ifinit(ifnet* ifp, in_ifaddr* ia, sockaddr_in* sin, int scrub);
void in_ifscrub(ifnet* ifp, in_ifaddr* ia);
void in_len2mask(in_addr* mask, int len);
int in_mask2len(in_addr* mask);  // -1 when not contiguous
int in_localaddr(in_addr in);    // 1: inside the subnet of one of our addresses
int in_broadcast(in_addr in, ifnet* ifp);
int in_canforward(in_addr in);
// Takes every IPv4 address of ifp other than `keep` (network order) off the
// lists; the records are kept, not freed, since a lookup on another thread may
// still hold one. Used when the tunnel gets a new address.
void in_retire_other_addrs(ifnet* ifp, in_addr keep);

}  // namespace ovtcpip
