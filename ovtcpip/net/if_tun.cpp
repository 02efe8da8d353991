// The tunnel interface tun0: its creation, its output into the relay tunnel,
// the flat copy the tunnel sends from, the link state and the descriptor
// through which the tunnel watches it.
//
// Output runs on whatever thread sends, often with PCB and socket locks
// held: it never queues and never waits, and the tunnel's hook must not
// call back into the stack.

#include <atomic>
#include <cstring>

#include "ovtcpip/net/ethernet.h"
#include "ovtcpip/net/if.h"
#include "ovtcpip/net/if_var.h"
#include "ovtcpip/netinet/in_var.h"
#include "ovtcpip/netinet/tcp_var.h"
#include "ovtcpip/netinet6/in6_var.h"
#include "ovtcpip/sys/event.h"
#include "ovtcpip/sys/file.h"
#include "ovtcpip/sys/filedesc.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/proc.h"
#include "ovtcpip/sys/time.h"

namespace ovtcpip {

ifnet* tun0_ifp = nullptr;

namespace {

std::atomic<qn_output_hook*> qn_output{nullptr};
std::atomic<qn_output_mark*> qn_output_hold{nullptr};
std::atomic<qn_output_mark*> qn_output_release{nullptr};
std::atomic<int> qn_output_gathering{0};

}  // namespace

int ovtcpip_if_init(void* mode) {
  // A non-null start-up mode selects Ethernet mode: tun0 then frames its
  // packets (ether_output) and ARP resolves IPv4 neighbours. The app always
  // starts in tunnel mode.
  if (tun0_ifp != nullptr) return 0;
  if (ifnet_lock.mtx_prim == nullptr) mtx_init(&ifnet_lock, "ifnet", nullptr, MTX_DEF);
  in_ifaddr_lock_init();
  in6_ifaddr_lock_init();
  TAILQ_INIT(&ifnet_head);
  knlist_init(&ifklist, nullptr, nullptr, nullptr, nullptr);
  IFNET_WLOCK();
  if (ifindex_table == nullptr) if_grow();
  IFNET_WUNLOCK();

  ifnet* ifp = if_alloc(IFT_ETHER);
  if_initname(ifp, "tun", 0);
  ifp->if_output = ovtcpip_qn_output;
  ifp->if_flags = IFF_BROADCAST | IFF_SIMPLEX;
  if (mode != nullptr) {
    ifp->if_output = ether_output;
    ifp->if_ioctl = ether_ioctl;
    ifp->if_addrlen = ETHER_ADDR_LEN;
    ifp->if_hdrlen = ETHER_HDR_LEN;
    ifp->if_flags |= IFF_UP | IFF_RUNNING;
  }
  ifp->if_mtu = 1500;
  ifp->if_baudrate = 100000000;
  if_link_state_set(ifp, LINK_STATE_UNKNOWN);
  tun0_ifp = ifp;
  return 0;
}

// ---- output ----

void ovtcpip_set_qn_output(qn_output_hook* hook) {
  qn_output.store(hook, std::memory_order_release);
}

int ovtcpip_qn_output(ifnet* ifp, mbuf* m, sockaddr* /*dst*/, rtentry* /*rt*/) {
  qn_output_hook* hook = qn_output.load(std::memory_order_acquire);
  const int len = (m->m_flags & M_PKTHDR) != 0 ? m->m_pkthdr.len : m_length(m, nullptr);
  int error;
  if (hook == nullptr) {
    error = ENETDOWN;  // no tunnel to take it
  } else {
    error = hook(m);
    // Only a sender that keeps its packet can be told to try again; for any
    // other a full tunnel is a loss, as on a real link.
    if (error == EQFULL && (m->m_flags & M_SENDERKEEPS) == 0) error = 0;
  }
  if (ifp != nullptr) {
    if (error == 0) {
      if_counter_add(ifp->if_opackets, 1);
      if_counter_add(ifp->if_obytes, static_cast<unsigned long>(len));
    } else {
      if_counter_add(ifp->if_oerrors, 1);
    }
  }
  m_freem(m);
  return error;
}

void ovtcpip_qn_output_room() { tcp_output_room(); }

void ovtcpip_set_qn_output_gathering(int on) { qn_output_gathering.store(on, std::memory_order_relaxed); }

int ovtcpip_qn_output_gathering() { return qn_output_gathering.load(std::memory_order_relaxed); }

void ovtcpip_set_qn_output_marks(qn_output_mark* hold, qn_output_mark* release) {
  qn_output_hold.store(hold, std::memory_order_release);
  qn_output_release.store(release, std::memory_order_release);
}

// The marks may change between a run's start and its end (tests set them
// while other input threads run): the release is the one read with its hold.
qn_output_mark* ovtcpip_qn_output_hold() {
  qn_output_mark* hold = qn_output_hold.load(std::memory_order_acquire);
  qn_output_mark* release = qn_output_release.load(std::memory_order_acquire);
  if (hold == nullptr || release == nullptr) return nullptr;
  hold();
  return release;
}

uint16_t ovtcpip_mbuf2buff(mbuf* m, char* buf, int len) {
  if (m == nullptr || buf == nullptr || len <= 0) return 0;
  // The result is 16 bits wide: never report more than fits in it.
  const int room = len > 0xffff ? 0xffff : len;
  int total = 0;
  for (mbuf* n = m; n != nullptr; n = n->m_next) total += n->m_len;
  if (total > room) {
    // A partial packet would be sent as if it were whole; drop it instead.
    if (tun0_ifp != nullptr) if_counter_add(tun0_ifp->if_oerrors, 1);
    return 0;
  }
  int off = 0;
  for (mbuf* n = m; n != nullptr; n = n->m_next) {
    if (n->m_len <= 0) continue;
    std::memcpy(buf + off, mtod(n, const char*), static_cast<size_t>(n->m_len));
    off += n->m_len;
  }
  return static_cast<uint16_t>(off);
}

// ---- link state ----

namespace {

long link_hint(int state) {
  switch (state) {
    case LINK_STATE_UP:
      return NOTE_LINKUP;
    case LINK_STATE_DOWN:
      return NOTE_LINKDOWN;
    default:
      return NOTE_LINKINV;
  }
}

}  // namespace

// Tunnel teardown (the tunnel's threads). Takes the watch list's lock, then
// the watching queues' locks; the caller holds no stack lock.
void ovtcpip_if_down() {
  ifnet* ifp = tun0_ifp;
  if (ifp == nullptr) return;
  if_link_state_set(ifp, LINK_STATE_DOWN);
  KNOTE_UNLOCKED(&ifp->if_klist, link_hint(LINK_STATE_DOWN));
  mtx_assert_none_held();
}

// ---- the link-state descriptor ----

namespace {

int netdev_badop_rdwr(file*, uio*, int, call_context*) { return EBADF; }
int netdev_badop_ioctl(file*, unsigned long, void*, call_context*) { return EBADF; }
int netdev_badop_poll(file*, int, call_context*) { return EBADF; }
int netdev_badop_stat(file*, stat*, call_context*) { return EBADF; }

filterops netdev_filtops = {1, nullptr, filt_netdetach, filt_netdev};

}  // namespace

fileops netdev_fileops = {
    netdev_badop_rdwr, netdev_badop_rdwr, netdev_badop_ioctl, netdev_badop_poll,
    netkqfilter,       netdev_badop_stat, netdev_close,       0,
};

int syscall_devopen(call_context* td) {
  if (tun0_ifp == nullptr) return ENXIO;  // before start-up
  filedesc* fdp = td->td_proc->p_fd;
  file* fp;
  int fd;
  const int error = falloc(td, &fp, &fd);
  if (error != 0) return error;
  FILEDESC_LOCK_FAST(fdp);
  FILE_LOCK(fp);
  fp->f_data = tun0_ifp;
  fp->f_flag = 0;
  fp->f_type = DTYPE_NETDEV;
  fp->f_ops = &netdev_fileops;  // last: fget refuses the file until now
  FILE_UNLOCK(fp);
  FILEDESC_UNLOCK(fdp);
  td->td_retval[0] = fd;
  fdrop(fp, td);
  return 0;
}

int netkqfilter(file* fp, knote* kn) {
  if (kn->kn_filter != EVFILT_NETDEV) return EINVAL;
  auto* ifp = static_cast<ifnet*>(fp->f_data);
  kn->kn_fop = &netdev_filtops;
  kn->kn_hook = &ifp->if_klist;
  knlist_add(&ifp->if_klist, kn, 0);
  return 0;
}

void filt_netdetach(knote* kn) {
  knlist_remove(static_cast<knlist*>(kn->kn_hook), kn, 0);
}

// Runs with the watch list's lock held.
int filt_netdev(knote* kn, long hint) {
  if (hint == NOTE_LINK_DETACHED) {
    kn->kn_data = NOTE_LINKINV;
    kn->kn_flags |= EV_EOF | EV_ONESHOT;
    knlist_remove_inevent(static_cast<knlist*>(kn->kn_hook), kn);
    return 1;
  }
  if (hint != 0) {
    kn->kn_data = static_cast<int32_t>(hint);
    if ((static_cast<uint32_t>(hint) & kn->kn_sfflags) != 0) {
      kn->kn_fflags |= static_cast<uint32_t>(hint);
      return 1;
    }
  }
  return kn->kn_fflags != 0;
}

int netdev_close(file* fp, call_context*) {
  fp->f_ops = &badfileops;
  fp->f_data = nullptr;
  return 0;
}

}  // namespace ovtcpip
