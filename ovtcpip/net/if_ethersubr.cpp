// Ethernet output of tun0 in Ethernet mode: the 14-byte header in front of
// every packet, the hand-off to the tunnel, and the interface request that
// announces new IPv4 addresses.
//
// Runs on the sending thread, often with PCB and socket locks held; takes
// only ARP's table lock (inside arpresolve) and never waits.

#include <cstring>

#include "ovtcpip/net/ethernet.h"
#include "ovtcpip/net/if_dl.h"
#include "ovtcpip/net/if_var.h"
#include "ovtcpip/netinet/if_ether.h"
#include "ovtcpip/netinet/in_var.h"
#include "ovtcpip/netinet6/in6.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/socket.h"

namespace ovtcpip {

const uint8_t etherbroadcastaddr[ETHER_ADDR_LEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const uint8_t ether_default_lladdr[ETHER_ADDR_LEN] = {0x02, 0x74, 0x61, 0x72, 0x6e, 0x01};

const uint8_t* IF_LLADDR(ifnet* ifp) {
  if (ifp == nullptr || ifp->if_index == 0 || ifindex_table == nullptr) return nullptr;
  ifaddr* ifa = ifaddr_byindex(ifp->if_index);
  if (ifa == nullptr || ifa->ifa_addr == nullptr) return nullptr;
  auto* sdl = reinterpret_cast<sockaddr_dl*>(ifa->ifa_addr);
  if (sdl->sdl_alen != ETHER_ADDR_LEN) return nullptr;
  return reinterpret_cast<const uint8_t*>(sdl->sdl_data + sdl->sdl_nlen);
}

namespace {

bool is_ipv6_multicast(const sockaddr* dst) {
  return reinterpret_cast<const sockaddr_in6*>(dst)->sin6_addr.s6_addr[0] == 0xff;
}

}  // namespace

int ether_output(ifnet* ifp, mbuf* m, sockaddr* dst, rtentry* rt) {
  if ((ifp->if_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING)) {
    m_freem(m);
    return ENETDOWN;
  }
  const uint8_t* own = IF_LLADDR(ifp);
  if (own == nullptr) {
    m_freem(m);
    return ENETDOWN;
  }
  uint8_t edst[ETHER_ADDR_LEN];
  uint8_t esrc[ETHER_ADDR_LEN];
  std::memcpy(esrc, own, ETHER_ADDR_LEN);
  uint16_t type;

  switch (dst->sa_family) {
    case AF_INET: {
      const int error = arpresolve(ifp, rt, m, dst, edst);
      if (error == EWOULDBLOCK) return 0;  // held until the neighbour answers
      if (error != 0) return error;        // arpresolve freed the packet
      type = ETHERTYPE_IP;
      break;
    }
    case AF_INET6:
      // There is no neighbour discovery: multicast groups map to their
      // 33:33 addresses (RFC 2464), everything else goes to the broadcast
      // address, which every station on the link receives.
      if (is_ipv6_multicast(dst)) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(dst)->sin6_addr.s6_addr;
        edst[0] = 0x33;
        edst[1] = 0x33;
        std::memcpy(edst + 2, a + 12, 4);
      } else {
        std::memcpy(edst, etherbroadcastaddr, ETHER_ADDR_LEN);
      }
      type = ETHERTYPE_IPV6;
      break;
    case pseudo_AF_HDRCMPLT:
    case AF_UNSPEC: {
      ether_header eh;
      std::memcpy(&eh, dst->sa_data, sizeof(eh));
      std::memcpy(edst, eh.ether_dhost, ETHER_ADDR_LEN);
      if (dst->sa_family == pseudo_AF_HDRCMPLT) std::memcpy(esrc, eh.ether_shost, ETHER_ADDR_LEN);
      type = ntohs(eh.ether_type);
      break;
    }
    case AF_ARP: {
      if (m->m_len < static_cast<int>(sizeof(ether_arp))) {
        m = m_pullup(m, sizeof(ether_arp));
        if (m == nullptr) return ENOBUFS;
      }
      auto* ah = mtod(m, ether_arp*);
      ah->ar_hrd = htons(ARPHRD_ETHER);
      const uint16_t op = ntohs(ah->ar_op);
      type = (op == ARPOP_REVREQUEST || op == ARPOP_REVREPLY) ? ETHERTYPE_REVARP : ETHERTYPE_ARP;
      if (m->m_flags & M_BCAST)
        std::memcpy(edst, etherbroadcastaddr, ETHER_ADDR_LEN);
      else
        std::memcpy(edst, ah->arp_tha, ETHER_ADDR_LEN);
      break;
    }
    default:
      m_freem(m);
      return EAFNOSUPPORT;
  }

  M_PREPEND(m, ETHER_HDR_LEN, M_DONTWAIT);
  if (m == nullptr) return ENOBUFS;
  auto* eh = mtod(m, ether_header*);
  eh->ether_type = htons(type);
  std::memcpy(eh->ether_dhost, edst, ETHER_ADDR_LEN);
  std::memcpy(eh->ether_shost, esrc, ETHER_ADDR_LEN);

  // A simplex interface does not hear itself: a frame for our own address
  // has nowhere to go (there is no loop-back input path).
  if ((ifp->if_flags & IFF_SIMPLEX) != 0 && (type == ETHERTYPE_IP || type == ETHERTYPE_IPV6) &&
      std::memcmp(edst, own, ETHER_ADDR_LEN) == 0) {
    m_freem(m);
    return 0;
  }
  return ether_output_frame(ifp, m);
}

int ether_output_frame(ifnet* ifp, mbuf* m) {
  const bool multicast = (mtod(m, const uint8_t*)[0] & 0x01) != 0;
  // ovtcpip_qn_output hands the frame to the tunnel, counts it and frees it.
  const int error = ovtcpip_qn_output(ifp, m, nullptr, nullptr);
  if (error == 0 && multicast) if_counter_add(ifp->if_omcasts, 1);
  return error;
}

int ether_ipfw_chk(mbuf**, ifnet*, int) { return 1; }

int ether_ioctl(ifnet* ifp, unsigned long cmd, void* data) {
  if (cmd == SIOCSIFADDR) {
    auto* ifa = static_cast<ifaddr*>(data);
    ifp->if_flags |= IFF_UP;
    if (ifa != nullptr && ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET)
      arp_ifinit(ifp, ifa);
    return 0;
  }
  return EINVAL;
}

}  // namespace ovtcpip
