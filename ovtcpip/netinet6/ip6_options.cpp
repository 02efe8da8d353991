// IPv6 options of sockets: the packet options record (sticky options set
// with socket options, or per-packet options passed as ancillary data), the
// IPv6-level socket options, the raw checksum offset option, and the
// ancillary data handed to a receiving socket.
//
// The socket option calls run on the application's thread and take the PCB
// lock themselves; ip6_savecontrol runs on the IPv6 input
// thread under the receiving PCB's lock; ip6_notify_pmtu runs under the PCB
// lock and takes the receive buffer's lock (PCB -> socket order).
//
// The stack has no credentials: options that need privilege fail with EPERM.

#include <cstdlib>
#include <cstring>

#include "ovtcpip/net/if_var.h"
#include "ovtcpip/net/route.h"
#include "ovtcpip/netinet/icmp6.h"
#include "ovtcpip/netinet/in_pcb.h"
#include "ovtcpip/netinet/ip6.h"
#include "ovtcpip/netinet6/in6.h"
#include "ovtcpip/netinet6/ip6_var.h"
#include "ovtcpip/netinet6/scope6_var.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/protosw.h"
#include "ovtcpip/sys/sockbuf.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/socketvar.h"
#include "ovtcpip/sys/time.h"

namespace ovtcpip {

namespace {

// Byte length of an IPv6 extension header from its length field, which counts 8-byte units beyond
// the first: a field of 2 gives (2 + 1) << 3 = 24 bytes. A null header counts as 0. The cast works
// because such headers start with the two bytes of ip6_ext, next header and length.
template <typename H>
int hdr_len(const H* h) {
  return h != nullptr ? (reinterpret_cast<const ip6_ext*>(h)->ip6e_len + 1) << 3 : 0;
}

// Heap copy of len bytes, or null when malloc fails. The caller owns the block, and
// ip6_clearpktopts later releases it with std::free, so it must keep coming from malloc.
template <typename T>
T* dup_block(const void* src, size_t len) {
  void* p = std::malloc(len);
  if (p != nullptr) std::memcpy(p, src, len);
  return static_cast<T*>(p);
}

// Goes through memcpy because buf may point into control data, where a 32-bit value need not be
// aligned. The caller must have checked that four bytes are there.
int get_int(const uint8_t* buf) {
  int32_t v;
  std::memcpy(&v, buf, sizeof(v));
  return v;
}

// Gives back the route reference and resets the whole record, so a second call on the same record
// finds a null ro_rt and releases nothing twice.
void free_route(route_in6* ro) {
  if (ro->ro_rt != nullptr) RTFREE(ro->ro_rt);
  *ro = route_in6{};
}

inpcb* sotoinpcb(socket* so) { return static_cast<inpcb*>(so->so_pcb); }

// Any nonzero on sets the bits, so an application may pass values other than 1. The caller holds
// the PCB lock, as this is a read-modify-write of the shared flags word.
void set_flag(inpcb* inp, uint32_t flag, int on) {
  if (on)
    inp->flags |= flag;
  else
    inp->flags &= ~flag;
}

// Integer options travel as exactly 32 bits; the local gives sooptcopyout an object of that width
// to read from.
int copyout_int(sockopt* sopt, int v) {
  int32_t optval = v;
  return sooptcopyout(sopt, &optval, sizeof(optval));
}

// Success with a value size of 0 is how a get says that the option is not set.
int copyout_empty(sockopt* sopt) {
  sopt->sopt_valsize = 0;
  return 0;
}

// A copy of one of the sticky options, for a get.
int getpcbopt(const ip6_pktopts* pktopt, int optname, sockopt* sopt) {
  // The variable-length options only choose a block and its length here and share the copy-out at
  // the end. The fixed-size ones return from within the switch. pktopt is null as long as the
  // socket has no sticky options, so each case has to allow for that.
  const void* data = nullptr;
  size_t len = 0;
  switch (optname) {
    case IPV6_PKTINFO: {
      // With no packet info set, the caller gets an all-zero structure rather than an empty value,
      // the same value that clears the option in a set.
      in6_pktinfo null_pktinfo{};
      if (pktopt != nullptr && pktopt->pktinfo != nullptr)
        return sooptcopyout(sopt, pktopt->pktinfo, sizeof(in6_pktinfo));
      return sooptcopyout(sopt, &null_pktinfo, sizeof(null_pktinfo));
    }
    case IPV6_TCLASS:
      // The stored default of -1 is reported as 0, so a get can't tell an unset traffic class from
      // one set to 0.
      return copyout_int(sopt, pktopt != nullptr && pktopt->tclass >= 0 ? pktopt->tclass : 0);
    case IPV6_HOPOPTS:
      if (pktopt != nullptr && pktopt->hbh != nullptr) {
        data = pktopt->hbh;
        len = static_cast<size_t>(hdr_len(pktopt->hbh));
      }
      break;
    case IPV6_RTHDR:
      if (pktopt != nullptr && pktopt->rthdr != nullptr) {
        data = pktopt->rthdr;
        len = static_cast<size_t>(hdr_len(pktopt->rthdr));
      }
      break;
    case IPV6_RTHDRDSTOPTS:
      if (pktopt != nullptr && pktopt->dest1 != nullptr) {
        data = pktopt->dest1;
        len = static_cast<size_t>(hdr_len(pktopt->dest1));
      }
      break;
    case IPV6_DSTOPTS:
      if (pktopt != nullptr && pktopt->dest2 != nullptr) {
        data = pktopt->dest2;
        len = static_cast<size_t>(hdr_len(pktopt->dest2));
      }
      break;
    case IPV6_NEXTHOP:
      if (pktopt != nullptr && pktopt->nexthop != nullptr) {
        data = pktopt->nexthop;
        // A socket address carries its own length, so hdr_len does not apply here.
        len = pktopt->nexthop->sa_len;
      }
      break;
    case IPV6_USE_MIN_MTU:
      // Unlike the traffic class, -1 is handed out as it is, both for a missing record and for one
      // that holds the default.
      return copyout_int(sopt, pktopt != nullptr ? pktopt->minmtu : -1);
    case IPV6_DONTFRAG:
      return copyout_int(sopt, pktopt != nullptr && (pktopt->flags & IP6PO_DONTFRAG) ? 1 : 0);
    case IPV6_PREFER_TEMPADDR:
      return copyout_int(sopt, pktopt != nullptr ? pktopt->prefer_tempaddr : -1);
    default:
      return ENOPROTOOPT;
  }
  if (data == nullptr) return copyout_empty(sopt);
  return sooptcopyout(sopt, data, len);
}

// Option 25: the value is control data that becomes the socket's sticky
// options; an empty value leaves the socket without any.
int pcbopts(ip6_pktopts** pktopt, sockopt* sopt, int priv, int uproto) {
  ip6_pktopts* opt = *pktopt;
  if (opt != nullptr) {
    // The old options go before the new value has been looked at. Since *pktopt is nulled as well,
    // any later failure leaves the socket without sticky options instead of restoring the old
    // ones. The record's memory itself is reused.
    ip6_clearpktopts(opt, -1);
  } else {
    // The fresh block is uninitialized. That holds up because the early exits below only free it,
    // and ip6_setpktopts initializes it before anything reads or clears its pointers.
    opt = static_cast<ip6_pktopts*>(std::malloc(sizeof(ip6_pktopts)));
    if (opt == nullptr) return ENOBUFS;
  }
  *pktopt = nullptr;
  if (sopt->sopt_valsize == 0 || sopt->sopt_val == nullptr) {
    std::free(opt);
    return 0;
  }
  // The control data must fit one buffer.
  if (sopt->sopt_valsize > static_cast<size_t>(MCLBYTES)) {
    std::free(opt);
    return EINVAL;
  }
  // ip6_setpktopts parses an mbuf, so the flat option value is wrapped in one: a plain mbuf up to
  // MLEN bytes, one with a cluster above that. m_clget reports failure only through the missing
  // M_EXT flag.
  mbuf* m = m_get(M_DONTWAIT, MT_CONTROL);
  if (m != nullptr && sopt->sopt_valsize > static_cast<size_t>(MLEN)) {
    m_clget(m, M_DONTWAIT);
    if (!(m->m_flags & M_EXT)) {
      m_free(m);
      m = nullptr;
    }
  }
  if (m == nullptr) {
    std::free(opt);
    return ENOBUFS;
  }
  m->m_len = static_cast<int>(sopt->sopt_valsize);
  std::memcpy(mtod(m, void*), sopt->sopt_val, sopt->sopt_valsize);
  // No sticky options are passed for merging: the new value replaces the old set completely. The
  // messages are parsed as non-sticky, so a hop limit is accepted here although ip6_pcbopt refuses
  // it.
  int error = ip6_setpktopts(m, opt, nullptr, priv, uproto);
  // The mbuf can go on success and failure alike, because ip6_setpktopt copies what it keeps into
  // the record's own blocks.
  m_free(m);
  if (error != 0) {
    // Messages before the faulty one may already have allocated blocks, so these are released
    // before the record.
    ip6_clearpktopts(opt, -1);
    std::free(opt);
    return error;
  }
  *pktopt = opt;
  return 0;
}

// Appends a control message to the chain at *mp; left out when no buffer.
void append_control(mbuf** mp, const void* p, int size, int type, int level) {
  while (*mp != nullptr) mp = &(*mp)->m_next;
  *mp = sbcreatecontrol(p, size, type, level);
}

}  // namespace

// Must run on every newly allocated record before it is cleared or filled: it nulls the pointers
// that ip6_clearpktopts would otherwise pass to free. It releases nothing, so a record in use has
// to be cleared first.
void ip6_initpktopts(ip6_pktopts* opt) {
  *opt = ip6_pktopts{};
  // For these four fields 0 is a real setting, so -1 has to stand for "not set".
  opt->hlim = -1;
  opt->tclass = -1;
  opt->minmtu = -1;
  opt->prefer_tempaddr = -1;
}

// Resets one option, or with optname -1 each option handled below, and keeps the record itself
// allocated. Pointers are nulled after the free, so repeated calls are harmless. An option name
// without a branch here changes nothing.
void ip6_clearpktopts(ip6_pktopts* opt, int optname) {
  if (opt == nullptr) return;
  if (optname == -1 || optname == IPV6_PKTINFO) {
    std::free(opt->pktinfo);
    opt->pktinfo = nullptr;
  }
  if (optname == -1 || optname == IPV6_HOPLIMIT) opt->hlim = -1;
  if (optname == -1 || optname == IPV6_TCLASS) opt->tclass = -1;
  if (optname == -1 || optname == IPV6_NEXTHOP) {
    // The cached route belongs to the next hop, so it must not outlive the address it was looked
    // up for.
    free_route(&opt->nexthop_route);
    std::free(opt->nexthop);
    opt->nexthop = nullptr;
  }
  if (optname == -1 || optname == IPV6_HOPOPTS) {
    std::free(opt->hbh);
    opt->hbh = nullptr;
  }
  if (optname == -1 || optname == IPV6_RTHDRDSTOPTS) {
    std::free(opt->dest1);
    opt->dest1 = nullptr;
  }
  if (optname == -1 || optname == IPV6_RTHDR) {
    std::free(opt->rthdr);
    opt->rthdr = nullptr;
    free_route(&opt->rthdr_route);
  }
  if (optname == -1 || optname == IPV6_DSTOPTS) {
    std::free(opt->dest2);
    opt->dest2 = nullptr;
  }
}

// Deep copy: each block is duplicated so that the two records can be cleared independently. dst
// must be freshly initialized, since old pointers would be overwritten unfreed and the failure
// path frees whatever dst holds. The cached routes are not copied, which avoids sharing a
// reference. The last parameter is ignored; allocation never waits.
int copypktopts(ip6_pktopts* dst, const ip6_pktopts* src, int) {
  if (dst == nullptr || src == nullptr) return EINVAL;
  dst->hlim = src->hlim;
  dst->tclass = src->tclass;
  dst->flags = src->flags;
  if (src->pktinfo != nullptr) {
    dst->pktinfo = dup_block<in6_pktinfo>(src->pktinfo, sizeof(in6_pktinfo));
    if (dst->pktinfo == nullptr) goto bad;
  }
  if (src->nexthop != nullptr) {
    dst->nexthop = dup_block<sockaddr>(src->nexthop, src->nexthop->sa_len);
    if (dst->nexthop == nullptr) goto bad;
  }
  if (src->hbh != nullptr) {
    dst->hbh = dup_block<ip6_hbh>(src->hbh, static_cast<size_t>(hdr_len(src->hbh)));
    if (dst->hbh == nullptr) goto bad;
  }
  if (src->dest1 != nullptr) {
    dst->dest1 = dup_block<ip6_dest>(src->dest1, static_cast<size_t>(hdr_len(src->dest1)));
    if (dst->dest1 == nullptr) goto bad;
  }
  if (src->dest2 != nullptr) {
    dst->dest2 = dup_block<ip6_dest>(src->dest2, static_cast<size_t>(hdr_len(src->dest2)));
    if (dst->dest2 == nullptr) goto bad;
  }
  if (src->rthdr != nullptr) {
    dst->rthdr = dup_block<ip6_rthdr>(src->rthdr, static_cast<size_t>(hdr_len(src->rthdr)));
    if (dst->rthdr == nullptr) goto bad;
  }
  return 0;
bad:
  // Releases the blocks copied so far; those not reached are still null from the initialization.
  ip6_clearpktopts(dst, -1);
  return ENOBUFS;
}

// Returns a new record that the caller releases with ip6_freepcbopts, or null when memory runs out
// or src is null. canwait has no effect.
ip6_pktopts* ip6_copypktopts(const ip6_pktopts* src, int canwait) {
  auto* dst = static_cast<ip6_pktopts*>(std::malloc(sizeof(ip6_pktopts)));
  if (dst == nullptr) return nullptr;
  ip6_initpktopts(dst);
  if (copypktopts(dst, src, canwait) != 0) {
    // Only the record itself is left to free: copypktopts either cleared its blocks already or
    // returned before allocating one.
    std::free(dst);
    return nullptr;
  }
  return dst;
}

void ip6_freepcbopts(ip6_pktopts* opt) {
  if (opt == nullptr) return;
  ip6_clearpktopts(opt, -1);
  std::free(opt);
}

// Sets a single sticky option and creates the socket's record on first use. The record stays in
// place when the option is then refused, holding only defaults, so a non-null record does not mean
// that something was set.
int ip6_pcbopt(int optname, const uint8_t* buf, int len, ip6_pktopts** pktopt, int priv,
               int uproto) {
  if (*pktopt == nullptr) {
    *pktopt = static_cast<ip6_pktopts*>(std::malloc(sizeof(ip6_pktopts)));
    if (*pktopt == nullptr) return ENOBUFS;
    ip6_initpktopts(*pktopt);
  }
  return ip6_setpktopt(optname, buf, len, *pktopt, priv, 1, 0, uproto);
}

// Builds opt from the control messages in one mbuf, on top of a copy of stickyopt if given, so a
// per-packet message overrides the sticky value. opt's previous contents are overwritten without
// being freed. After an error opt may be partly filled, and the caller has to clear it.
int ip6_setpktopts(mbuf* control, ip6_pktopts* opt, ip6_pktopts* stickyopt, int priv,
                   int uproto) {
  if (control == nullptr || opt == nullptr) return EINVAL;
  ip6_initpktopts(opt);
  if (stickyopt != nullptr) {
    int error = copypktopts(opt, stickyopt, M_NOWAIT);
    if (error != 0) return error;
  }
  // The walk below uses plain pointer arithmetic over one buffer, so control data split over
  // several mbufs is refused.
  if (control->m_next != nullptr) return EINVAL;

  const uint8_t* p = mtod(control, const uint8_t*);
  int left = control->m_len;
  constexpr int kCmsgHdr = static_cast<int>(CMSG_LEN(0));
  while (left > 0) {
    // Tested before the memcpy, so that a few trailing bytes are not read as a full header.
    if (left < kCmsgHdr) return EINVAL;
    cmsghdr cm;
    std::memcpy(&cm, p, sizeof(cm));
    // A message must hold its own header and stay inside the control data.
    if (cm.cmsg_len < static_cast<uint32_t>(kCmsgHdr) ||
        cm.cmsg_len > static_cast<uint32_t>(left))
      return EINVAL;
    // Messages of other levels are skipped without an error, but their lengths have been checked
    // like the rest.
    if (cm.cmsg_level == IPPROTO_IPV6) {
      int error = ip6_setpktopt(cm.cmsg_type, p + kCmsgHdr,
                                static_cast<int>(cm.cmsg_len) - kCmsgHdr, opt, priv, 0, 1,
                                uproto);
      if (error != 0) return error;
    }
    // The next message starts at an aligned offset. When the last message comes without its
    // padding, the rounded step exceeds what is left; left then turns negative and the loop ends
    // before p is used again.
    const int step = static_cast<int>(CMSG_ALIGN(cm.cmsg_len));
    p += step;
    left -= step;
  }
  return 0;
}

// Checks one option value and stores it in opt, for both sticky options (sticky is 1) and control
// messages (sticky is 0). Each case validates before it stores, so a refused value leaves the
// earlier setting in place. The unnamed parameter is not used.
int ip6_setpktopt(int optname, const uint8_t* buf, int len, ip6_pktopts* opt, int priv,
                  int sticky, int, int uproto) {
  switch (optname) {
    case IPV6_2292PKTINFO:
    case IPV6_PKTINFO: {
      if (len != static_cast<int>(sizeof(in6_pktinfo))) return EINVAL;
      in6_pktinfo pktinfo;
      std::memcpy(&pktinfo, buf, sizeof(pktinfo));
      // An all-zero value clears packet info that is set.
      if (optname == IPV6_PKTINFO && opt->pktinfo != nullptr && pktinfo.ipi6_ifindex == 0 &&
          IN6_IS_ADDR_UNSPECIFIED(&pktinfo.ipi6_addr)) {
        ip6_clearpktopts(opt, optname);
        break;
      }
      // A TCP socket may fix the interface by sticky option but not the source address. The same
      // data in a control message, or under the 2292 number, passes this test.
      if (uproto == IPPROTO_TCP && optname == IPV6_PKTINFO && sticky &&
          !IN6_IS_ADDR_UNSPECIFIED(&pktinfo.ipi6_addr))
        return EINVAL;
      // The range is tested before the lookup, and index 0 means that no interface was chosen, so
      // it skips the lookup.
      if (pktinfo.ipi6_ifindex > static_cast<unsigned>(if_index)) return ENXIO;
      if (pktinfo.ipi6_ifindex != 0 && ifnet_byindex(pktinfo.ipi6_ifindex) == nullptr)
        return ENXIO;
      // The address is checked only when a source is chosen.
      if (opt->pktinfo == nullptr) {
        // Allocated only once all checks have passed; an existing block is overwritten in place
        // instead.
        opt->pktinfo = static_cast<in6_pktinfo*>(std::malloc(sizeof(in6_pktinfo)));
        if (opt->pktinfo == nullptr) return ENOBUFS;
      }
      *opt->pktinfo = pktinfo;
      break;
    }
    case IPV6_2292HOPLIMIT:
    case IPV6_HOPLIMIT: {
      // The hop limit under this number is a per-packet option only, so a set through ip6_pcbopt
      // ends here with ENOPROTOOPT.
      if (optname == IPV6_HOPLIMIT && sticky) return ENOPROTOOPT;
      if (len != static_cast<int>(sizeof(int32_t))) return EINVAL;
      const int hlim = get_int(buf);
      // -1 returns to the default; 0 is a valid hop limit and is stored as such.
      if (hlim < -1 || hlim > IPV6_MAXHLIM) return EINVAL;
      opt->hlim = hlim;
      break;
    }
    case IPV6_TCLASS: {
      if (len != static_cast<int>(sizeof(int32_t))) return EINVAL;
      const int tclass = get_int(buf);
      if (tclass < -1 || tclass > 255) return EINVAL;
      opt->tclass = tclass;
      break;
    }
    case IPV6_2292NEXTHOP:
    case IPV6_NEXTHOP:
    case IPV6_2292HOPOPTS:
    case IPV6_HOPOPTS:
    case IPV6_2292DSTOPTS:
    case IPV6_DSTOPTS:
    case IPV6_RTHDRDSTOPTS:
      // Need privilege, which nothing in this system has.
      (void)priv;
      return EPERM;
    case IPV6_2292RTHDR:
    case IPV6_RTHDR: {
      if (len == 0) {
        // An empty value removes the routing header, together with its cached route.
        ip6_clearpktopts(opt, IPV6_RTHDR);
        break;
      }
      if (len < static_cast<int>(sizeof(ip6_rthdr))) return EINVAL;
      ip6_rthdr rth;
      std::memcpy(&rth, buf, sizeof(rth));
      if (len != (rth.ip6r_len + 1) << 3) return EINVAL;
      // Type 0 routing headers are refused (RFC 5095) like any unknown
      // type, so no routing header can be set.
      return EINVAL;
    }
    case IPV6_USE_MIN_MTU: {
      if (len != static_cast<int>(sizeof(int32_t))) return EINVAL;
      const int minmtu = get_int(buf);
      if (minmtu < -1 || minmtu > 1) return EINVAL;
      opt->minmtu = minmtu;
      break;
    }
    case IPV6_DONTFRAG:
      if (len != static_cast<int>(sizeof(int32_t))) return EINVAL;
      // TCP segments are never sent with don't-fragment by option.
      if (uproto == IPPROTO_TCP || get_int(buf) == 0)
        opt->flags &= ~IP6PO_DONTFRAG;
      else
        opt->flags |= IP6PO_DONTFRAG;
      break;
    case IPV6_PREFER_TEMPADDR: {
      if (len != static_cast<int>(sizeof(int32_t))) return EINVAL;
      const int pref = get_int(buf);
      if (pref < -1 || pref > 1) return EINVAL;
      opt->prefer_tempaddr = pref;
      break;
    }
    default:
      return ENOPROTOOPT;
  }
  return 0;
}

namespace {

// The PCB lock is held: option flags and sticky options are read by the
// input thread under it.
int ctloutput_locked(socket* so, inpcb* inp, sockopt* sopt) {
  // Without a protocol entry uproto is 0, which matches neither TCP nor ICMPv6, so no
  // protocol-specific restriction applies.
  const int uproto = so->so_proto != nullptr ? so->so_proto->pr_protocol : 0;
  constexpr int privileged = 0;
  const int optname = sopt->sopt_name;

  if (sopt->sopt_dir == SOPT_SET) {
    int32_t optval = 0;
    int error = 0;
    switch (optname) {
      case IPV6_UNICAST_HOPS:
        if (sopt->sopt_valsize != sizeof(optval)) return EINVAL;
        if ((error = sooptcopyin(sopt, &optval, sizeof(optval), sizeof(optval))) != 0)
          return error;
        if (optval < -1 || optval > IPV6_MAXHLIM) return EINVAL;
        inp->ip6_hops = static_cast<int16_t>(optval);
        if (inp->vflag & INPV_IPV4) inp->ip_ttl = static_cast<uint8_t>(optval);
        return 0;
      case IPV6_PORTRANGE:
        if ((error = sooptcopyin(sopt, &optval, sizeof(optval), sizeof(optval))) != 0)
          return error;
        switch (optval) {
          // At most one of the two range flags may be set, so each case clears the other one.
          case IPV6_PORTRANGE_DEFAULT:
            inp->flags &= ~(INPF_LOWPORT | INPF_HIGHPORT);
            return 0;
          case IPV6_PORTRANGE_HIGH:
            inp->flags &= ~INPF_LOWPORT;
            inp->flags |= INPF_HIGHPORT;
            return 0;
          case IPV6_PORTRANGE_LOW:
            inp->flags &= ~INPF_HIGHPORT;
            inp->flags |= INPF_LOWPORT;
            return 0;
          default:
            return EINVAL;
        }
      case IPV6_V6ONLY:
        if ((error = sooptcopyin(sopt, &optval, sizeof(optval), sizeof(optval))) != 0)
          return error;
        // The traffic a socket takes is fixed once it has an address or port.
        if (inp->local_port != 0 || !IN6_IS_ADDR_UNSPECIFIED(&inp->local_addr)) return EINVAL;
        // The flag and the INPV_IPV4 bit state the same choice in opposite senses and have to
        // change together.
        set_flag(inp, INPF_V6ONLY, optval);
        if (optval)
          inp->vflag &= static_cast<uint8_t>(~INPV_IPV4);
        else
          inp->vflag |= INPV_IPV4;
        return 0;
      case IPV6_FAITH:
      case IPV6_AUTOFLOWLABEL:
        if ((error = sooptcopyin(sopt, &optval, sizeof(optval), sizeof(optval))) != 0)
          return error;
        set_flag(inp, optname == IPV6_FAITH ? INPF_FAITH : INPF_AUTOFLOWLABEL, optval);
        return 0;
      case IPV6_RECVPKTINFO:
      case IPV6_RECVHOPLIMIT:
      case IPV6_RECVRTHDR:
      case IPV6_RECVTCLASS: {
        if ((error = sooptcopyin(sopt, &optval, sizeof(optval), sizeof(optval))) != 0)
          return error;
        // The two numberings of the receive options do not mix on one socket.
        if (inp->flags & INPF_RFC2292) return EINVAL;
        const uint32_t flag = optname == IPV6_RECVPKTINFO    ? INPF_PKTINFO
                              : optname == IPV6_RECVHOPLIMIT ? INPF_HOPLIMIT
                              : optname == IPV6_RECVRTHDR    ? INPF_RTHDR
                                                             : INPF_TCLASS;
        set_flag(inp, flag, optval);
        return 0;
      }
      case IPV6_RECVHOPOPTS:
      case IPV6_RECVDSTOPTS:
      case IPV6_RECVRTHDRDSTOPTS:
      case IPV6_2292HOPOPTS:
      case IPV6_2292DSTOPTS:
        return EPERM;
      case IPV6_RECVPATHMTU:
        if ((error = sooptcopyin(sopt, &optval, sizeof(optval), sizeof(optval))) != 0)
          return error;
        // TCP learns the path MTU itself.
        if (uproto != IPPROTO_TCP) set_flag(inp, INPF_MTU, optval);
        return 0;
      case IPV6_HOPLIMIT: {
        if (inp->flags & INPF_RFC2292) return EINVAL;
        if ((error = sooptcopyin(sopt, &optval, sizeof(optval), sizeof(optval))) != 0)
          return error;
        // The call allocates or reuses the record, but as a sticky option the hop limit is refused
        // there.
        return ip6_pcbopt(optname, reinterpret_cast<const uint8_t*>(&optval), sizeof(optval),
                          &inp->ip6_outputopts, privileged, uproto);
      }
      case IPV6_2292PKTINFO:
      case IPV6_2292HOPLIMIT:
      case IPV6_2292RTHDR: {
        if (sopt->sopt_valsize != sizeof(optval)) return EINVAL;
        if ((error = sooptcopyin(sopt, &optval, sizeof(optval), sizeof(optval))) != 0)
          return error;
        // Set even when optval is 0: one use of an old number commits the socket. From then on the
        // newer receive options and the single sticky options of the group below fail with EINVAL,
        // and ip6_savecontrol labels messages with the old numbers.
        inp->flags |= INPF_RFC2292;
        const uint32_t flag = optname == IPV6_2292PKTINFO    ? INPF_PKTINFO
                              : optname == IPV6_2292HOPLIMIT ? INPF_HOPLIMIT
                                                             : INPF_RTHDR;
        set_flag(inp, flag, optval);
        return 0;
      }
      case IPV6_2292PKTOPTIONS:
        return pcbopts(&inp->ip6_outputopts, sopt, privileged, uproto);
      case IPV6_RTHDRDSTOPTS:
      case IPV6_PKTINFO:
      case IPV6_NEXTHOP:
      case IPV6_HOPOPTS:
      case IPV6_DSTOPTS:
      case IPV6_RTHDR: {
        if (inp->flags & INPF_RFC2292) return EINVAL;
        if (sopt->sopt_valsize > static_cast<size_t>(MCLBYTES)) return EMSGSIZE;
        const size_t n = sopt->sopt_valsize;
        // malloc(0) may return null, which would look like lack of memory. An empty value has to
        // get through, because for a routing header it means removal.
        auto* buf = static_cast<uint8_t*>(std::malloc(n != 0 ? n : 1));
        if (buf == nullptr) return ENOBUFS;
        error = sooptcopyin(sopt, buf, n, n);
        if (error == 0)
          error = ip6_pcbopt(optname, buf, static_cast<int>(n), &inp->ip6_outputopts,
                             privileged, uproto);
        // ip6_setpktopt has copied what it keeps, so the buffer is freed on both outcomes.
        std::free(buf);
        return error;
      }
      case IPV6_USE_MIN_MTU:
      case IPV6_TCLASS:
      case IPV6_DONTFRAG:
      case IPV6_PREFER_TEMPADDR:
        if (sopt->sopt_valsize != sizeof(optval)) return EINVAL;
        if ((error = sooptcopyin(sopt, &optval, sizeof(optval), sizeof(optval))) != 0)
          return error;
        return ip6_pcbopt(optname, reinterpret_cast<const uint8_t*>(&optval), sizeof(optval),
                          &inp->ip6_outputopts, privileged, uproto);
      default:
        return ENOPROTOOPT;
    }
  }

  if (sopt->sopt_dir != SOPT_GET) return 0;
  // Gives 1 when at least one bit of f is set, which matters for IPV6_2292DSTOPTS, where one old
  // option covers two flags.
  auto flag_of = [inp](uint32_t f) { return (inp->flags & f) ? 1 : 0; };
  switch (optname) {
    case IPV6_UNICAST_HOPS:
      return copyout_int(sopt, inp->ip6_hops);
    case IPV6_PORTRANGE:
      return copyout_int(sopt, (inp->flags & INPF_HIGHPORT)  ? IPV6_PORTRANGE_HIGH
                               : (inp->flags & INPF_LOWPORT) ? IPV6_PORTRANGE_LOW
                                                             : IPV6_PORTRANGE_DEFAULT);
    case IPV6_V6ONLY:
      return copyout_int(sopt, flag_of(INPF_V6ONLY));
    case IPV6_FAITH:
      return copyout_int(sopt, flag_of(INPF_FAITH));
    case IPV6_RECVPKTINFO:
    case IPV6_2292PKTINFO:
      return copyout_int(sopt, flag_of(INPF_PKTINFO));
    case IPV6_RECVHOPLIMIT:
    case IPV6_2292HOPLIMIT:
      return copyout_int(sopt, flag_of(INPF_HOPLIMIT));
    case IPV6_RECVRTHDR:
    case IPV6_2292RTHDR:
      return copyout_int(sopt, flag_of(INPF_RTHDR));
    case IPV6_RECVHOPOPTS:
    case IPV6_2292HOPOPTS:
      return copyout_int(sopt, flag_of(INPF_HOPOPTS));
    case IPV6_RECVDSTOPTS:
      return copyout_int(sopt, flag_of(INPF_DSTOPTS));
    case IPV6_RECVRTHDRDSTOPTS:
      return copyout_int(sopt, flag_of(INPF_RTHDRDSTOPTS));
    case IPV6_2292DSTOPTS:
      return copyout_int(sopt, flag_of(INPF_DSTOPTS | INPF_RTHDRDSTOPTS));
    case IPV6_RECVPATHMTU:
      return copyout_int(sopt, flag_of(INPF_MTU));
    case IPV6_RECVTCLASS:
      return copyout_int(sopt, flag_of(INPF_TCLASS));
    case IPV6_AUTOFLOWLABEL:
      return copyout_int(sopt, flag_of(INPF_AUTOFLOWLABEL));
    case IPV6_2292PKTOPTIONS:
      return copyout_empty(sopt);
    case IPV6_PATHMTU: {
      // The path MTU is that of the route to the peer, so there must be a foreign address.
      if (!(so->so_state & SS_ISCONNECTED)) return ENOTCONN;
      route_in6 sro{};
      uint32_t pmtu = 0;
      int error = ip6_getpmtu(&sro, nullptr, nullptr, &inp->foreign_addr, &pmtu, nullptr);
      // Released before the error test, so that a route found by a failing lookup is not leaked.
      free_route(&sro);
      if (error != 0) return error;
      if (pmtu > static_cast<uint32_t>(IPV6_MAXPACKET)) pmtu = IPV6_MAXPACKET;
      ip6_mtuinfo mtuinfo{};
      mtuinfo.ip6m_mtu = pmtu;
      return sooptcopyout(sopt, &mtuinfo, sizeof(mtuinfo));
    }
    case IPV6_RTHDRDSTOPTS:
    case IPV6_HOPOPTS:
    case IPV6_DSTOPTS:
    case IPV6_RTHDR:
    case IPV6_PKTINFO:
    case IPV6_NEXTHOP:
    case IPV6_USE_MIN_MTU:
    case IPV6_TCLASS:
    case IPV6_DONTFRAG:
    case IPV6_PREFER_TEMPADDR:
      return getpcbopt(inp->ip6_outputopts, optname, sopt);
    default:
      return ENOPROTOOPT;
  }
}

}  // namespace

// The socket layer calls this with no lock held (and TCP after dropping its
// PCB lock): the PCB lock is taken here. It is recursive, so a caller that
// already holds it may call too.
int ip6_ctloutput(socket* so, sockopt* sopt) {
  // The level and the PCB pointer are checked before locking. All the returns inside
  // ctloutput_locked come back here, so the unlock sits in one place.
  if (sopt->sopt_level != IPPROTO_IPV6) return EINVAL;
  inpcb* inp = sotoinpcb(so);
  if (inp == nullptr) return EINVAL;
  INP_LOCK(inp);
  const int error = ctloutput_locked(so, inp, sopt);
  INP_UNLOCK(inp);
  return error;
}

namespace {

// Gets or sets the checksum offset of a raw socket, with the PCB lock held by the caller. For
// ICMPv6 the offset is fixed: setting 2 succeeds without storing anything, other values fail, and
// a get reports 2 whatever ip6_cksum holds.
int raw_ctloutput_locked(socket* so, inpcb* inp, sockopt* sopt) {
  constexpr int icmp6off = 2;  // offset of the ICMPv6 checksum field
  const int uproto = so->so_proto != nullptr ? so->so_proto->pr_protocol : 0;
  if (sopt->sopt_dir == SOPT_SET) {
    int32_t optval;
    if (sopt->sopt_valsize != sizeof(optval)) return EINVAL;
    int error = sooptcopyin(sopt, &optval, sizeof(optval), sizeof(optval));
    if (error != 0) return error;
    // The checksum is a 16-bit field, so its offset has to be even.
    if (optval % 2 != 0) return EINVAL;  // also refuses -1
    if (uproto == IPPROTO_ICMPV6) return optval == icmp6off ? 0 : EINVAL;
    inp->ip6_cksum = optval;
    return 0;
  }
  if (sopt->sopt_dir == SOPT_GET)
    return copyout_int(sopt, uproto == IPPROTO_ICMPV6 ? icmp6off : inp->ip6_cksum);
  return 0;
}

}  // namespace

int ip6_raw_ctloutput(socket* so, sockopt* sopt) {
  if (sopt->sopt_level != IPPROTO_IPV6) return EINVAL;
  if (sopt->sopt_name != IPV6_CHECKSUM) return ENOPROTOOPT;
  inpcb* inp = sotoinpcb(so);
  if (inp == nullptr) return EINVAL;
  INP_LOCK(inp);
  const int error = raw_ctloutput_locked(so, inp, sopt);
  INP_UNLOCK(inp);
  return error;
}

// Appends to *mp one control message for each item the socket asked for. A message that gets no
// buffer is left out and the rest still follow, so a receiver can't count on finding all of them.
// m is only read.
void ip6_savecontrol(inpcb* inp, mbuf* m, mbuf** mp) {
  socket* so = inp->socket;
  if (so != nullptr && (so_options_locked(so) & SO_TIMESTAMP)) {
    // Seconds and microseconds, 32 bits each.
    timeval tv;
    microtime(&tv);
    const int32_t stamp[2] = {static_cast<int32_t>(tv.tv_sec), static_cast<int32_t>(tv.tv_usec)};
    append_control(mp, stamp, sizeof(stamp), SCM_TIMESTAMP, SOL_SOCKET);
  }
  // The remaining items come from the IPv6 header, which must lie in the first mbuf. A timestamp
  // added above is kept even when this returns.
  if (m->m_len < static_cast<int>(sizeof(ip6_hdr))) return;
  const auto* ip6 = mtod(m, const ip6_hdr*);
  if ((ip6->ip6_vfc & IPV6_VERSION_MASK) != IPV6_VERSION) return;
  const bool rfc2292 = (inp->flags & INPF_RFC2292) != 0;

  if (inp->flags & INPF_PKTINFO) {
    in6_pktinfo pi6;
    pi6.ipi6_addr = ip6->ip6_dst;
    // The input path embeds the zone in the address; applications get the plain address, with the
    // interface in the index field.
    in6_clearscope(&pi6.ipi6_addr);
    pi6.ipi6_ifindex = m->m_pkthdr.rcvif != nullptr ? m->m_pkthdr.rcvif->if_index : 0;
    append_control(mp, &pi6, sizeof(pi6), rfc2292 ? IPV6_2292PKTINFO : IPV6_PKTINFO,
                   IPPROTO_IPV6);
  }
  if (inp->flags & INPF_HOPLIMIT) {
    // Widened from the one-byte header field, as the message carries a 32-bit integer.
    const int32_t hlim = ip6->ip6_hlim;
    append_control(mp, &hlim, sizeof(hlim), rfc2292 ? IPV6_2292HOPLIMIT : IPV6_HOPLIMIT,
                   IPPROTO_IPV6);
  }
  if (inp->flags & INPF_TCLASS) {
    // The first header word holds 4 bits of version, 8 of traffic class and 20 of flow label.
    // 0x6b812345 shifted right by 20 is 0x6b8, and the mask drops the version 6, leaving 0xb8.
    const int32_t tclass = static_cast<int32_t>((ntohl(ip6->ip6_flow) >> 20) & 0xff);
    append_control(mp, &tclass, sizeof(tclass), IPV6_TCLASS, IPPROTO_IPV6);
  }
  const int first_len = m->m_len;
  if ((inp->flags & INPF_HOPOPTS) && ip6->ip6_nxt == IPPROTO_HOPOPTS &&
      first_len >= static_cast<int>(sizeof(ip6_hdr) + sizeof(ip6_hbh))) {
    const auto* hbh = reinterpret_cast<const ip6_hbh*>(ip6 + 1);
    const int hbhlen = hdr_len(hbh);
    // The length comes from the packet itself, so the whole header must lie in the first mbuf
    // before that many bytes are copied.
    if (first_len >= static_cast<int>(sizeof(ip6_hdr)) + hbhlen)
      append_control(mp, hbh, hbhlen, rfc2292 ? IPV6_2292HOPOPTS : IPV6_HOPOPTS, IPPROTO_IPV6);
  }
  if (inp->flags & (INPF_RTHDR | INPF_DSTOPTS)) {
    int off = static_cast<int>(sizeof(ip6_hdr));
    int nxt = ip6->ip6_nxt;
    // Walk the headers that lie within the first buffer.
    for (;;) {
      // Other header types end the walk, upper-layer protocols as well as a fragment header.
      // Hop-by-hop and AH headers are on the list only so that the walk can step over them.
      if (nxt != IPPROTO_DSTOPTS && nxt != IPPROTO_ROUTING && nxt != IPPROTO_HOPOPTS &&
          nxt != IPPROTO_AH)
        break;
      if (off + static_cast<int>(sizeof(ip6_ext)) > first_len) break;
      const auto* ip6e = reinterpret_cast<const ip6_ext*>(mtod(m, const uint8_t*) + off);
      // AH counts 4-byte units less two, the others 8-byte units less one: a field of 4 is (4 + 2)
      // << 2 = 24 bytes in AH but (4 + 1) << 3 = 40 elsewhere. The result is never 0, so the walk
      // always advances.
      const int elen = nxt == IPPROTO_AH ? (ip6e->ip6e_len + 2) << 2 : (ip6e->ip6e_len + 1) << 3;
      if (off + elen > first_len) break;
      if (nxt == IPPROTO_DSTOPTS && (inp->flags & INPF_DSTOPTS))
        append_control(mp, ip6e, elen, rfc2292 ? IPV6_2292DSTOPTS : IPV6_DSTOPTS,
                       IPPROTO_IPV6);
      else if (nxt == IPPROTO_ROUTING && (inp->flags & INPF_RTHDR))
        append_control(mp, ip6e, elen, rfc2292 ? IPV6_2292RTHDR : IPV6_RTHDR, IPPROTO_IPV6);
      nxt = ip6e->ip6e_nxt;
      off += elen;
    }
  }
}

// Queues a path MTU message on the socket's receive buffer: an address record with no data, only
// control. It is best effort, as a missing socket, no buffer or a full queue drops the notice
// silently.
void ip6_notify_pmtu(inpcb* inp, sockaddr_in6* dst, uint32_t* mtu) {
  if (mtu == nullptr || dst == nullptr) return;
  socket* so = inp->socket;
  if (so == nullptr) return;
  ip6_mtuinfo mtuctl{};
  mtuctl.ip6m_mtu = *mtu;
  mtuctl.ip6m_addr = *dst;
  // Done on the copy, so the application sees the zone in the scope id while the caller's dst
  // stays unchanged.
  if (sa6_recoverscope(&mtuctl.ip6m_addr) != 0) return;
  mbuf* m_mtu = sbcreatecontrol(&mtuctl, sizeof(mtuctl), IPV6_PATHMTU, IPPROTO_IPV6);
  if (m_mtu == nullptr) return;
  // On success the receive buffer owns the message and the reader is woken; a return of 0 leaves
  // it with this function, which must free it.
  if (sbappendaddr(&so->so_rcv, reinterpret_cast<sockaddr*>(dst), nullptr, m_mtu) == 0)
    m_freem(m_mtu);
  else
    sorwakeup(so);
}

}  // namespace ovtcpip
