// Protocol control blocks: allocation, the connection and port hashes, IPv4
// bind, connect and lookups, ephemeral ports and their rate guard.
//
// Every operation here runs on the caller's thread with the table lock and,
// where a PCB exists, its lock held (see in_pcb.h), except in_pcbnotifyall,
// in_setsockaddr and in_setpeeraddr, which take them, and ipport_tick, which
// runs on its callout thread and touches only the atomics of the rate guard.

#include "ovtcpip/netinet/in_pcb.h"

#include <cstdlib>
#include <cstring>

#include "ovtcpip/net/if_var.h"
#include "ovtcpip/net/route.h"
#include "ovtcpip/netinet/in_var.h"
#include "ovtcpip/netinet6/ip6_var.h"
#include "ovtcpip/sys/callout.h"
#include "ovtcpip/sys/domain.h"
#include "ovtcpip/sys/kernel.h"
#include "ovtcpip/sys/malloc.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/protosw.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/socketvar.h"
#include "ovtcpip/sys/systm.h"
#include "ovtcpip/sys/tunables.h"
#include "ovtcpip/vm/uma.h"
#include "unix/lib/qnmutex.h"

namespace ovtcpip {

// Port bounds are inclusive and in host order; choose_port converts only the port it hands out. A
// range whose first bound is above its last is scanned downwards, as the low range is, from 1023
// to 600.
int ipport_firstauto = 49152;
int ipport_lastauto = 65535;
int ipport_hifirstauto = 49152;
int ipport_hilastauto = 65535;
int ipport_lowfirstauto = 1023;
int ipport_lowlastauto = 600;
int ipport_randomized = 1;
// ipport_tick pauses random port choice for ipport_randomtime ticks once more than
// ipport_randomcps ports were chosen since the previous tick. The three counters below are atomic
// because that tick runs without the table lock.
int ipport_randomcps = 10;
int ipport_randomtime = 45;
std::atomic<int> ipport_stoprandom{0};
std::atomic<int> ipport_tcpallocs{0};
std::atomic<int> ipport_tcplastcount{0};

inpcbinfo ripcbinfo;
inpcbhead ripcb;
inpcbinfo udbinfo;
inpcbhead udb;

namespace {

// Allocation type handed to hashinit; the stack's allocator ignores it.
constexpr int M_PCB = 0;

bool so_is_inet6(const socket* so) {
  return so != nullptr && so->so_proto != nullptr && so->so_proto->pr_domain != nullptr &&
         so->so_proto->pr_domain->dom_family == AF_INET6;
}

// Under the socket lock: the options may be changed from another thread.
int so_options_of(socket* so) { return so == nullptr ? 0 : so_options_locked(so); }

bool any_ipv4_address() {
  mtx_lock(&in_ifaddr_mtx);
  bool any = !TAILQ_EMPTY(&in_ifaddrhead);
  mtx_unlock(&in_ifaddr_mtx);
  return any;
}


}  // namespace

// The time-wait record belongs to TCP; its leading fields are fixed: the PCB
// pointer, four 32-bit sequence numbers, the 16-bit last window and then the
// 16-bit copy of the socket's options.
namespace {
// Only a view for reading: in_pcb_tw_so_options casts a PCB's ppcb to it, so the field order and
// widths must match the start of TCP's record exactly.
struct tcptw_lead {
  inpcb* tw_inpcb;
  uint32_t snd_nxt, rcv_nxt, iss, irs;
  uint16_t last_win;
  uint16_t tw_so_options;
};
}  // namespace

// Call it only for a PCB marked INPV_TIMEWAIT, as ppcb is cast unchecked. Without a record the
// answer is 0, which shares no bit with the caller's options and so makes in_pcbbind_setup refuse
// the port.
int in_pcb_tw_so_options(const inpcb* inp) {
  if (inp->ppcb == nullptr) return 0;
  return static_cast<const tcptw_lead*>(inp->ppcb)->tw_so_options;
}

// ---- tables ----

void in_pcbinfo_init(inpcbinfo* info, inpcbhead* listhead, int hash_buckets,
                     int porthash_buckets, const char* zone_name, int zone_max) {
  // Must come before mtx_init, since it wipes the whole record. The zeros also leave the hash
  // pointers null when no buckets are asked for, which in_pcbinfo_destroy tests, and start the
  // port cursors outside their ranges, so the first scan begins at the range's first port.
  std::memset(static_cast<void*>(info), 0, sizeof(*info));
  mtx_init(&info->mtx, "pcbinfo", nullptr, MTX_DEF);
  LIST_INIT(listhead);
  info->listhead = listhead;
  if (hash_buckets > 0)
    info->hashbase = static_cast<inpcbhead*>(hashinit(hash_buckets, M_PCB, &info->hashmask));
  if (porthash_buckets > 0)
    info->porthashbase =
        static_cast<inpcbporthead*>(hashinit(porthash_buckets, M_PCB, &info->porthashmask));
  info->zone = uma_zcreate(zone_name, sizeof(inpcb), nullptr, nullptr, nullptr, nullptr,
                           UMA_ALIGN_PTR, 0);
  uma_zone_set_max(info->zone, zone_max);
}

// The PCBs must be gone by now: port groups are freed only by in_pcbremlists, when the last PCB of
// a port leaves, and nothing here walks them.
void in_pcbinfo_destroy(inpcbinfo* info) {
  if (info->hashbase != nullptr) hashdestroy(info->hashbase, M_PCB, info->hashmask);
  if (info->porthashbase != nullptr)
    hashdestroy(info->porthashbase, M_PCB, info->porthashmask);
  if (info->zone != nullptr) uma_zdestroy(info->zone);
  mtx_destroy(&info->mtx);
  std::memset(static_cast<void*>(info), 0, sizeof(*info));
}

void ripcbinfo_init() {
  // A function-local static is set up exactly once; later callers wait.
  static const bool ready = [] {
    // Zero bucket counts mean this table has no hashes, so its PCBs must stay out of in_pcbinshash
    // and the hashed lookups; they are found only by walking the list.
    in_pcbinfo_init(&ripcbinfo, &ripcb, 0, 0, "ripcb", maxsockets);
    return true;
  }();
  (void)ready;
}

// ---- allocation and the hashes ----

int in_pcballoc(socket* so, inpcbinfo* info) {
  // The socket must not be null, since its lock is taken below. The IPv4 lookups skip the new PCB
  // until someone sets INPV_IPV4, which does not happen here.
  INP_INFO_LOCK_ASSERT(info);
  // M_ZERO matters: a zero local port is how in_pcbrehash and in_pcbremlists know that the PCB is
  // in no bucket. M_NOWAIT lets the allocation fail, and at this point nothing needs undoing.
  auto* inp = static_cast<inpcb*>(uma_zalloc(info->zone, M_NOWAIT | M_ZERO));
  if (inp == nullptr) return ENOBUFS;
  inp->gencnt = ++info->gencnt;
  inp->pcbinfo = info;
  inp->socket = so;
  if (so_is_inet6(so)) {
    inp->vflag |= INPV_IPV6PROTO;
    if (ip6_v6only) inp->flags |= INPF_V6ONLY;
  }
  LIST_INSERT_HEAD(info->listhead, inp, list_link);
  info->count++;
  // The PCB is already on the list when its mutex is created; the table lock keeps list walkers
  // such as in_pcbnotifyall from reaching it in between.
  mtx_init(&inp->mtx, "inp", nullptr, MTX_DEF);
  if (ip6_auto_flowlabel) inp->flags |= INPF_AUTOFLOWLABEL;
  SOCK_LOCK(so);
  // Published last and under the socket lock, so copy_endpoint sees either no PCB or a fully set
  // up one.
  so->so_pcb = inp;
  SOCK_UNLOCK(so);
  return 0;
}

// Files a PCB in two places: the group of all PCBs on its local port, and the connection bucket
// keyed by foreign address, local port and foreign port. The local port must be set first. On
// ENOBUFS nothing has been linked, so callers only have to reset the address and port.
int in_pcbinshash(inpcb* inp) {
  inpcbinfo* info = inp->pcbinfo;
  INP_INFO_LOCK_ASSERT(info);
  pcb_port_group* phd = in_pcbport_group(info, inp->local_port);
  if (phd == nullptr) {
    phd = static_cast<pcb_port_group*>(std::malloc(sizeof(*phd)));
    if (phd == nullptr) return ENOBUFS;
    phd->port = inp->local_port;
    LIST_INIT(&phd->pcbs);
    inpcbporthead* porthead =
        &info->porthashbase[INP_PCBPORTHASH(inp->local_port, info->porthashmask)];
    LIST_INSERT_HEAD(porthead, phd, link);
  }
  inp->port_group = phd;
  LIST_INSERT_HEAD(&phd->pcbs, inp, port_link);
  // An unconnected PCB has foreign address and port 0, so it lands in the very bucket that the
  // lookups scan with INADDR_ANY and port 0.
  inpcbhead* head =
      in_pcbhash_bucket(info, inp->foreign_addr.s6_addr32[3], inp->local_port, inp->foreign_port);
  LIST_INSERT_HEAD(head, inp, hash_link);
  return 0;
}

// Must follow every change of the foreign address or port, or exact lookups will search the wrong
// bucket. The port group stays as it is, so the local port must not change while the PCB is
// hashed.
void in_pcbrehash(inpcb* inp) {
  inpcbinfo* info = inp->pcbinfo;
  INP_INFO_LOCK_ASSERT(info);
  // A PCB without a local port is in no bucket.
  if (inp->local_port == 0) return;
  LIST_REMOVE(inp, hash_link);
  inpcbhead* head =
      in_pcbhash_bucket(info, inp->foreign_addr.s6_addr32[3], inp->local_port, inp->foreign_port);
  LIST_INSERT_HEAD(head, inp, hash_link);
}

void in_pcbremlists(inpcb* inp) {
  inpcbinfo* info = inp->pcbinfo;
  INP_INFO_LOCK_ASSERT(info);
  inp->gencnt = ++info->gencnt;
  if (inp->local_port != 0) {
    pcb_port_group* phd = inp->port_group;
    LIST_REMOVE(inp, hash_link);
    LIST_REMOVE(inp, port_link);
    // An empty group is freed at once, so finding no group for a port means that no hashed PCB
    // uses it; in_pcblookup_local relies on this.
    if (LIST_FIRST(&phd->pcbs) == nullptr) {
      LIST_REMOVE(phd, link);
      std::free(phd);
    }
    inp->port_group = nullptr;
  }
  LIST_REMOVE(inp, list_link);
  info->count--;
}

// ---- lookups ----

inpcb* in_pcblookup_local(inpcbinfo* info, in_addr laddr, unsigned lport_arg, int wild_okay) {
  // The port is in network order. With wild_okay zero only an unconnected PCB with exactly this
  // local address matches; otherwise every IPv4-capable PCB on the port is a candidate, connected
  // ones included, and the closest fit wins.
  INP_INFO_LOCK_ASSERT(info);
  auto lport = static_cast<uint16_t>(lport_arg);
  inpcb* inp;
  if (!wild_okay) {
    // Different keys can share a bucket, so each field is compared again.
    LIST_FOREACH(inp, in_pcbhash_bucket(info, INADDR_ANY, lport, 0), hash_link) {
      if ((inp->vflag & INPV_IPV4) == 0) continue;
      if (inp_faddr(inp).s_addr == INADDR_ANY && inp_laddr(inp).s_addr == laddr.s_addr &&
          inp->local_port == lport)
        return inp;
    }
    return nullptr;
  }
  pcb_port_group* phd = in_pcbport_group(info, lport);
  if (phd == nullptr) return nullptr;
  inpcb* match = nullptr;
  int matchwild = 0;
  LIST_FOREACH(inp, &phd->pcbs, port_link) {
    if ((inp->vflag & INPV_IPV4) == 0) continue;
    int wildcard = 0;
    // A dual-stack PCB bound to :: loses to any IPv4-only one.
    if (inp->vflag & INPV_IPV6) wildcard += 3;
    if (inp_faddr(inp).s_addr != INADDR_ANY) wildcard++;
    uint32_t own = inp_laddr(inp).s_addr;
    if (own != INADDR_ANY) {
      if (laddr.s_addr == INADDR_ANY)
        wildcard++;
      else if (own != laddr.s_addr)
        continue;
    } else if (laddr.s_addr != INADDR_ANY) {
      wildcard++;
    }
    if (wildcard == 0) return inp;
    if (match == nullptr || wildcard < matchwild) {
      match = inp;
      matchwild = wildcard;
    }
  }
  return match;
}

inpcb* in_pcblookup_hash(inpcbinfo* info, in_addr faddr, unsigned fport_arg, in_addr laddr,
                         unsigned lport_arg, int wildcard) {
  // Tries the full four-part match first, then, if wildcard is set, unconnected PCBs on the port.
  // Among those the exact local address beats an IPv4 socket on the wildcard address, which beats
  // an IPv6-family socket there.
  INP_INFO_LOCK_ASSERT(info);
  auto fport = static_cast<uint16_t>(fport_arg);
  auto lport = static_cast<uint16_t>(lport_arg);
  inpcb* inp;
  LIST_FOREACH(inp, in_pcbhash_bucket(info, faddr.s_addr, lport, fport), hash_link) {
    if ((inp->vflag & INPV_IPV4) == 0) continue;
    if (inp_faddr(inp).s_addr == faddr.s_addr && inp_laddr(inp).s_addr == laddr.s_addr &&
        inp->foreign_port == fport && inp->local_port == lport)
      return inp;
  }
  if (!wildcard) return nullptr;
  inpcb* local_wild = nullptr;
  inpcb* local_wild_mapped = nullptr;
  LIST_FOREACH(inp, in_pcbhash_bucket(info, INADDR_ANY, lport, 0), hash_link) {
    if ((inp->vflag & INPV_IPV4) == 0) continue;
    if (inp_faddr(inp).s_addr != INADDR_ANY || inp->local_port != lport) continue;
    uint32_t own = inp_laddr(inp).s_addr;
    if (own == laddr.s_addr) return inp;
    if (own == INADDR_ANY) {
      // INPV_IPV6PROTO is set exactly when the socket was opened in the
      // IPv6 family, and stays readable after the socket let go.
      if (inp->vflag & INPV_IPV6PROTO)
        local_wild_mapped = inp;
      else
        local_wild = inp;
    }
  }
  return local_wild != nullptr ? local_wild : local_wild_mapped;
}

// ---- ephemeral ports ----

void in_pcb_port_range(inpcb* inp, int* first, int* last, uint16_t** cursor) {
  // The cursor points into the table, so all PCBs using the same range share it and the table lock
  // must be held while it is used. INPF_HIGHPORT wins if both flags are set.
  inpcbinfo* info = inp->pcbinfo;
  if (inp->flags & INPF_HIGHPORT) {
    *first = ipport_hifirstauto;
    *last = ipport_hilastauto;
    *cursor = &info->lasthi;
  } else if (inp->flags & INPF_LOWPORT) {
    // No privilege exists in one process, so nothing is refused here.
    *first = ipport_lowfirstauto;
    *last = ipport_lowlastauto;
    *cursor = &info->lastlow;
  } else {
    *first = ipport_firstauto;
    *last = ipport_lastauto;
    *cursor = &info->lastport;
  }
}

namespace {

// Picks a free port of the PCB's range for laddr; 0 or EADDRNOTAVAIL.
int choose_port(inpcb* inp, in_addr laddr, int wild, uint16_t* lportp) {
  inpcbinfo* info = inp->pcbinfo;
  int first, last;
  uint16_t* cursor;
  in_pcb_port_range(inp, &first, &last, &cursor);
  // UDP keeps randomising while the guard pauses it for connections.
  bool dorandom = ipport_randomized && (ipport_stoprandom.load() == 0 || info == &udbinfo);
  // A range of one port would make the modulo below divide by zero.
  if (first == last) dorandom = false;
  // Counted once per request, not per port tried; ipport_tick compares this total with the last
  // one it saw.
  if (info != &udbinfo) ipport_tcpallocs.fetch_add(1);

  int count;
  uint16_t lport;
  if (first > last) {
    if (dorandom) *cursor = static_cast<uint16_t>(first - (boost_rand() % (first - last)));
    // The loop tries count + 1 ports, which is the whole inclusive range: 1023 down to 600 gives
    // count 423 and 424 tries before EADDRNOTAVAIL.
    count = first - last;
    do {
      if (count-- < 0) return EADDRNOTAVAIL;
      // The cursor is stepped before each try, so a random start is itself not the first port
      // tried. Without randomising, the scan goes on from the last port handed out.
      int c = *cursor - 1;
      if (c > first || c < last) c = first;
      *cursor = static_cast<uint16_t>(c);
      lport = htons(*cursor);
    } while (in_pcblookup_local(info, laddr, lport, wild) != nullptr);
  } else {
    if (dorandom) *cursor = static_cast<uint16_t>(first + (boost_rand() % (last - first)));
    count = last - first;
    do {
      if (count-- < 0) return EADDRNOTAVAIL;
      // Held in an int so that stepping past 65535 gives 65536, which the range test below sends
      // back to first instead of wrapping to 0.
      int c = *cursor + 1;
      if (c < first || c > last) c = first;
      *cursor = static_cast<uint16_t>(c);
      lport = htons(*cursor);
    } while (in_pcblookup_local(info, laddr, lport, wild) != nullptr);
  }
  *lportp = lport;
  return 0;
}

}  // namespace

// ---- bind ----

int in_pcbbind_setup(inpcb* inp, sockaddr* nam, in_addr_t* laddrp, uint16_t* lportp) {
  // Works out a local address and port without changing the PCB; the results are written back only
  // on success. It may modify nam, though: the port and padding are cleared for a specific unicast
  // address.
  socket* so = inp->socket;
  inpcbinfo* info = inp->pcbinfo;
  INP_INFO_LOCK_ASSERT(info);

  if (!any_ipv4_address()) return EADDRNOTAVAIL;
  in_addr laddr{*laddrp};
  uint16_t lport = *lportp;
  int options = so_options_of(so);
  // Without a reuse option any PCB on the port can conflict, whatever its foreign address; with
  // one, the second check below sees only unconnected PCBs on the same local address.
  int wild = (options & (SO_REUSEADDR | SO_REUSEPORT)) == 0 ? 1 : 0;
  int reuseport = options & SO_REUSEPORT;

  if (nam != nullptr) {
    if (laddr.s_addr != INADDR_ANY) return EINVAL;
    if (nam->sa_len != sizeof(sockaddr_in)) return EINVAL;
    auto* sin = reinterpret_cast<sockaddr_in*>(nam);
    uint16_t newport = 0;
    // A port equal to the one already held leaves newport at 0, so the conflict checks are skipped
    // and the held port is kept. in_pcbconnect_setup depends on this when it passes in the PCB's
    // own port.
    if (sin->sin_port != *lportp) {
      if (*lportp != 0) return EINVAL;
      newport = sin->sin_port;
    }
    bool multicast = IN_MULTICAST(ntohl(sin->sin_addr.s_addr));
    if (multicast) {
      // Several multicast listeners may share a port when they all ask.
      if (options & SO_REUSEADDR) reuseport = SO_REUSEADDR | SO_REUSEPORT;
    } else if (sin->sin_addr.s_addr != INADDR_ANY) {
      // Cleared so that only the address matters in the interface lookup; any new port has already
      // been saved in newport.
      sin->sin_port = 0;
      std::memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
      if (ifa_ifwithaddr(nam) == nullptr) return EADDRNOTAVAIL;
    }
    laddr = sin->sin_addr;
    if (newport != 0) {
      inpcb* t;
      if (!multicast) {
        // This check looks at every PCB on the port even if this socket has reuse options. A
        // stream socket gets past a connected best match, as when a listener is restarted while
        // old connections are open. Two wildcard binds get past when the existing socket has
        // SO_REUSEPORT.
        t = in_pcblookup_local(info, laddr, newport, 1);
        if (t != nullptr && (t->vflag & INPV_TIMEWAIT) == 0 &&
            (so->so_type != SOCK_STREAM || inp_faddr(t).s_addr == INADDR_ANY) &&
            (laddr.s_addr != INADDR_ANY || inp_laddr(t).s_addr != INADDR_ANY ||
             (so_options_of(t->socket) & SO_REUSEPORT) == 0))
          return EADDRINUSE;
      }
      t = in_pcblookup_local(info, laddr, newport, wild);
      if (t != nullptr) {
        // A time-wait PCB is judged by the options saved in its record, any other by the live
        // options of its socket.
        if (t->vflag & INPV_TIMEWAIT) {
          if ((reuseport & in_pcb_tw_so_options(t)) == 0) return EADDRINUSE;
        } else if ((reuseport & so_options_of(t->socket)) == 0) {
          // An IPv4 and an IPv6 socket may both hold the wildcard address.
          bool both_wild = laddr.s_addr == INADDR_ANY && inp_laddr(t).s_addr == INADDR_ANY;
          if (!both_wild || so_is_inet6(so) == so_is_inet6(t->socket)) return EADDRINUSE;
        }
      }
      lport = newport;
    }
  }
  // A port the PCB already holds takes precedence; only if there is still none is one chosen from
  // the range.
  if (*lportp != 0) lport = *lportp;
  if (lport == 0) {
    int error = choose_port(inp, laddr, wild, &lport);
    if (error) return error;
  }
  *laddrp = laddr.s_addr;
  *lportp = lport;
  return 0;
}

int in_pcbbind(inpcb* inp, sockaddr* nam) {
  if (inp->local_port != 0 || inp_laddr(inp).s_addr != INADDR_ANY) return EINVAL;
  // Decided before the setup call, which may zero the port in nam and so make a requested port
  // look like an automatic one.
  bool anonport = nam == nullptr ||
                  (nam->sa_len == sizeof(sockaddr_in) &&
                   reinterpret_cast<sockaddr_in*>(nam)->sin_port == 0);
  in_addr_t laddr = inp_laddr(inp).s_addr;
  uint16_t lport = inp->local_port;
  int error = in_pcbbind_setup(inp, nam, &laddr, &lport);
  if (error) return error;
  inp_set_laddr(inp, in_addr{laddr});
  inp->local_port = lport;
  if (in_pcbinshash(inp) != 0) {
    // Back to the unbound state: the PCB is in no bucket, and a nonzero port would make later
    // calls unlink it from lists it never joined.
    inp_set_laddr(inp, in_addr{INADDR_ANY});
    inp->local_port = 0;
    return EAGAIN;
  }
  if (anonport) inp->flags |= INPF_ANONPORT;
  return 0;
}

// ---- connect ----

namespace {

// The IPv4 address of tun0's first configured address (after its link-level
// entry), the wildcard when that entry is IPv6; false when tun0 has none.
bool tun0_first_address(in_addr* out) {
  // A true result with the wildcard address is distinct from false: in_pcbconnect_setup then binds
  // to the wildcard and picks the source address by route.
  ifnet* ifp = tun0_ifp;
  if (ifp == nullptr) return false;
  bool found = false;
  IF_ADDR_LOCK(ifp);
  ifaddr* ifa = TAILQ_FIRST(&ifp->if_addrhead);
  if (ifa != nullptr) ifa = TAILQ_NEXT(ifa, ifa_link);
  if (ifa != nullptr && ifa->ifa_addr != nullptr) {
    found = true;
    if (ifa->ifa_addr->sa_family == AF_INET)
      *out = reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr;
    else
      out->s_addr = INADDR_ANY;
  }
  IF_ADDR_UNLOCK(ifp);
  return found;
}

}  // namespace

int in_pcbconnect_setup(inpcb* inp, sockaddr* nam, in_addr_t* laddrp, uint16_t* lportp,
                        in_addr_t* faddrp, uint16_t* fportp, inpcb** oinpp) {
  // Works out both endpoints but leaves the PCB unchanged, writing the results only on success. A
  // clash returns EADDRINUSE and, if asked, the other PCB through oinpp.
  INP_INFO_LOCK_ASSERT(inp->pcbinfo);
  if (oinpp != nullptr) *oinpp = nullptr;
  if (nam->sa_len != sizeof(sockaddr_in)) return EINVAL;
  if (nam->sa_family != AF_INET) return EAFNOSUPPORT;
  auto* sin = reinterpret_cast<sockaddr_in*>(nam);
  if (sin->sin_port == 0) return EADDRNOTAVAIL;
  socket* so = inp->socket;
  in_addr laddr{*laddrp};
  uint16_t lport = *lportp;
  in_addr faddr = sin->sin_addr;
  uint16_t fport = sin->sin_port;
  int error;

  // A PCB without a local address takes tun0's, and the bind setup also supplies a port if it has
  // none. The route-based choice further down then runs only if the address is still the wildcard.
  if (laddr.s_addr == INADDR_ANY) {
    sockaddr_in lsin{};
    lsin.sin_len = sizeof(lsin);
    lsin.sin_family = AF_INET;
    lsin.sin_port = lport;
    if (!tun0_first_address(&lsin.sin_addr)) return EADDRNOTAVAIL;
    error = in_pcbbind_setup(inp, reinterpret_cast<sockaddr*>(&lsin), &laddr.s_addr, &lport);
    if (error) return error;
  }

  mtx_lock(&in_ifaddr_mtx);
  in_ifaddr* first = TAILQ_FIRST(&in_ifaddrhead);
  if (first != nullptr) {
    if (faddr.s_addr == INADDR_ANY)
      faddr = IA_SIN(first)->sin_addr;
    else if (faddr.s_addr == htonl(INADDR_BROADCAST) && (first->ia_ifp->if_flags & IFF_BROADCAST))
      faddr = first->ia_broadaddr.sin_addr;
  }
  mtx_unlock(&in_ifaddr_mtx);

  if (laddr.s_addr == INADDR_ANY) {
    in_ifaddr* ia = nullptr;
    sockaddr_in dst{};
    dst.sin_len = sizeof(dst);
    dst.sin_family = AF_INET;
    dst.sin_addr = faddr;
    if ((so_options_of(so) & SO_DONTROUTE) == 0) {
      route sro{};
      std::memcpy(&sro.ro_dst, &dst, sizeof(dst));
      rtalloc_ign(&sro, RTF_CLONING);
      if (sro.ro_rt != nullptr) {
        ia = ifatoia(sro.ro_rt->rt_ifa);
        RTFREE(sro.ro_rt);
      }
    }
    // Without a usable route, or with SO_DONTROUTE, the source comes from an interface whose
    // point-to-point peer is the destination, then from one on the same network.
    if (ia == nullptr) {
      ia = ifatoia(ifa_ifwithdstaddr(reinterpret_cast<sockaddr*>(&dst)));
      if (ia == nullptr) ia = ifatoia(ifa_ifwithnet(reinterpret_cast<sockaddr*>(&dst)));
      if (ia == nullptr) return ENETUNREACH;
    }
    // A multicast destination would take the interface of the PCB's
    // multicast options; this stack never creates any (ip4_moptions).
    laddr = IA_SIN(ia)->sin_addr;
  }

  // No wildcard match here: a listener on the same port is no conflict, only a PCB with the same
  // four values is.
  inpcb* oinp = in_pcblookup_hash(inp->pcbinfo, faddr, fport, laddr, lport, 0);
  if (oinp != nullptr) {
    if (oinpp != nullptr) *oinpp = oinp;
    return EADDRINUSE;
  }
  if (lport == 0) {
    error = in_pcbbind_setup(inp, nullptr, &laddr.s_addr, &lport);
    if (error) return error;
  }
  *laddrp = laddr.s_addr;
  *lportp = lport;
  *faddrp = faddr.s_addr;
  *fportp = fport;
  return 0;
}

int in_pcbconnect(inpcb* inp, sockaddr* nam) {
  in_addr_t laddr = inp_laddr(inp).s_addr;
  uint16_t lport = inp->local_port;
  bool anonport = lport == 0;
  in_addr_t faddr;
  uint16_t fport;
  int error = in_pcbconnect_setup(inp, nam, &laddr, &lport, &faddr, &fport, nullptr);
  if (error) return error;
  // A PCB that was never bound joins the hashes first, still with its old foreign address;
  // in_pcbrehash below moves it once the peer is set. If joining fails, it goes back to unbound.
  if (inp_laddr(inp).s_addr == INADDR_ANY && inp->local_port == 0) {
    inp_set_laddr(inp, in_addr{laddr});
    inp->local_port = lport;
    if (in_pcbinshash(inp) != 0) {
      inp_set_laddr(inp, in_addr{INADDR_ANY});
      inp->local_port = 0;
      return EAGAIN;
    }
  }
  inp_set_laddr(inp, in_addr{laddr});
  inp->local_port = lport;
  inp_set_faddr(inp, in_addr{faddr});
  inp->foreign_port = fport;
  in_pcbrehash(inp);
  if (anonport) inp->flags |= INPF_ANONPORT;
  return 0;
}

// ---- disconnect, detach ----

void in_pcbdisconnect(inpcb* inp) {
  inp_set_faddr(inp, in_addr{INADDR_ANY});
  inp->foreign_port = 0;
  in_pcbrehash(inp);
  socket* so = inp->socket;
  bool nofdref = false;
  if (so != nullptr) {
    SOCK_LOCK(so);
    nofdref = (so->so_state & SS_NOFDREF) != 0;
    SOCK_UNLOCK(so);
  }
  if (nofdref) in_pcbdetach(inp);
}

void in_pcbdetach(inpcb* inp) {
  inpcbinfo* info = inp->pcbinfo;
  socket* so = inp->socket;
  inp->gencnt = ++info->gencnt;
  // Unlinked before anything is released, so no lookup can find a PCB that is being torn down.
  in_pcbremlists(inp);
  if (so != nullptr) {
    // Both locks are taken before so_count is read because sofree expects to be entered with both
    // held; the other branch has to drop them itself.
    ACCEPT_LOCK();
    SOCK_LOCK(so);
    so->so_pcb = nullptr;
    if (so->so_count == 0) {
      sofree(so);  // releases both locks
    } else {
      SOCK_UNLOCK(so);
      ACCEPT_UNLOCK();
    }
    inp->socket = nullptr;
  }
  if (inp->ip4_options != nullptr) m_freem(inp->ip4_options);
  inp->ip4_options = nullptr;
  inp->vflag = 0;
  // The caller's hold on the PCB lock ends with the PCB.
  while (mtx_owned(&inp->mtx)) mtx_unlock(&inp->mtx);
  mtx_destroy(&inp->mtx);
  uma_zfree(info->zone, inp);
}

// ---- notification ----

void in_pcbnotifyall(inpcbinfo* info, in_addr faddr, int error, inpcb_notify_t notify) {
  INP_INFO_WLOCK(info);
  inpcb* inp;
  inpcb* next;
  LIST_FOREACH_SAFE(inp, info->listhead, list_link, next) {
    // The foreign address alone selects the PCBs, so an address of 0 would match the unconnected
    // IPv4 ones. The next pointer is saved beforehand because notify may free the current PCB.
    INP_LOCK(inp);
    if ((inp->vflag & INPV_IPV4) == 0 || inp_faddr(inp).s_addr != faddr.s_addr ||
        inp->socket == nullptr) {
      INP_UNLOCK(inp);
      continue;
    }
    // A null return from notify means that the PCB lock is no longer ours to release, as after
    // in_pcbdetach, so the PCB must not be touched again.
    if ((*notify)(inp, error) != nullptr) INP_UNLOCK(inp);
  }
  INP_INFO_WUNLOCK(info);
}

// ---- socket addresses ----

sockaddr* in_sockaddr(in_port_t port, const in_addr* addr) {
  // The caller owns the result and releases it with free. Port and address are stored as given, in
  // network order.
  auto* sin = static_cast<sockaddr_in*>(std::calloc(1, sizeof(sockaddr_in)));
  if (sin == nullptr) return nullptr;
  sin->sin_len = sizeof(*sin);
  sin->sin_family = AF_INET;
  sin->sin_port = port;
  sin->sin_addr = *addr;
  return reinterpret_cast<sockaddr*>(sin);
}

namespace {

// Copies one endpoint of the socket's PCB under the table and PCB locks.
int copy_endpoint(socket* so, inpcbinfo* info, bool local, in_port_t* port, in_addr* addr) {
  // The table lock is held throughout, so the PCB cannot be detached between dropping the socket
  // lock and taking its own.
  INP_INFO_RLOCK(info);
  SOCK_LOCK(so);
  auto* inp = static_cast<inpcb*>(so->so_pcb);
  SOCK_UNLOCK(so);
  if (inp == nullptr) {
    INP_INFO_RUNLOCK(info);
    return ECONNRESET;
  }
  INP_LOCK(inp);
  *port = local ? inp->local_port : inp->foreign_port;
  *addr = local ? inp_laddr(inp) : inp_faddr(inp);
  INP_UNLOCK(inp);
  INP_INFO_RUNLOCK(info);
  return 0;
}

}  // namespace

int in_setsockaddr(socket* so, sockaddr** nam, inpcbinfo* info) {
  in_port_t port;
  in_addr addr;
  // The allocation follows after all locks are dropped. If the socket has no PCB, nam is left
  // untouched.
  int error = copy_endpoint(so, info, true, &port, &addr);
  if (error) return error;
  *nam = in_sockaddr(port, &addr);
  return *nam == nullptr ? ENOBUFS : 0;
}

int in_setpeeraddr(socket* so, sockaddr** nam, inpcbinfo* info) {
  in_port_t port;
  in_addr addr;
  int error = copy_endpoint(so, info, false, &port, &addr);
  if (error) return error;
  *nam = in_sockaddr(port, &addr);
  return *nam == nullptr ? ENOBUFS : 0;
}

void in_pcbsosetlabel(socket*) {}

// ---- rate guard ----

namespace {
callout ipport_tick_callout;
}

void ipport_tick(void* arg) {
  // With a limit of 10 and a last count of 100, a total of 111 sets the pause to 45, while 110
  // does not. Each busy tick sets it to 45 again and each quiet one takes off 1. A null arg runs a
  // single step without arming the next.
  int allocs = ipport_tcpallocs.load();
  if (allocs > ipport_tcplastcount.load() + ipport_randomcps)
    ipport_stoprandom.store(ipport_randomtime);
  else if (ipport_stoprandom.load() > 0)
    ipport_stoprandom.fetch_sub(1);
  ipport_tcplastcount.store(allocs);
  // Armed through ipport_tick_start (arg is then the callout): once a second.
  if (arg != nullptr) callout_reset(static_cast<callout*>(arg), hz, ipport_tick, arg);
}

void ipport_tick_start() {
  static const bool armed = [] {
    callout_init(&ipport_tick_callout, 1);
    // The callout is passed as its own argument, which is what lets ipport_tick arm it again.
    callout_reset(&ipport_tick_callout, hz, ipport_tick, &ipport_tick_callout);
    return true;
  }();
  (void)armed;
}

}  // namespace ovtcpip
