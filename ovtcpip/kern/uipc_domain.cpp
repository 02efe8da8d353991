// Protocol domains: the domain list, protocol lookups, control-event fan-out,
// the default user requests and the two protocol timers.
//
// The domain list and the protocol tables are written only during start-up
// (under dom_mtx); lookups and the timer walks read them without a lock.

#include <atomic>

#include "ovtcpip/sys/callout.h"
#include "ovtcpip/sys/domain.h"
#include "ovtcpip/sys/kernel.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/mutex.h"
#include "ovtcpip/sys/protosw.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/socketvar.h"
#include "ovtcpip/sys/stat.h"
#include "ovtcpip/vm/uma.h"

namespace ovtcpip {

domain* domains = nullptr;
mtx dom_mtx;
int domain_init_status = 0;
callout pffast_callout;
callout pfslow_callout;

namespace {

// Each protocol has one pass over the domains; `fn` gets every entry.
template <typename Fn>
void for_each_protosw(Fn fn) {
  for (domain* dp = domains; dp != nullptr; dp = dp->dom_next)
    for (protosw* pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++) fn(dp, pr);
}

domain* pffinddomain(int family) {
  for (domain* dp = domains; dp != nullptr; dp = dp->dom_next)
    if (dp->dom_family == family) return dp;
  return nullptr;
}

}  // namespace

// ---- default user requests ----

int pru_abort_notsupp(socket*) { return EOPNOTSUPP; }
int pru_accept_notsupp(socket*, sockaddr**) { return EOPNOTSUPP; }
int pru_attach_notsupp(socket*, int, call_context*) { return EOPNOTSUPP; }
int pru_bind_notsupp(socket*, sockaddr*, call_context*) { return EOPNOTSUPP; }
int pru_connect_notsupp(socket*, sockaddr*, call_context*) { return EOPNOTSUPP; }
int pru_connect2_notsupp(socket*, socket*) { return EOPNOTSUPP; }
int pru_control_notsupp(socket*, unsigned long, void*, ifnet*, call_context*) { return EOPNOTSUPP; }
int pru_detach_notsupp(socket*) { return EOPNOTSUPP; }
int pru_disconnect_notsupp(socket*) { return EOPNOTSUPP; }
int pru_listen_notsupp(socket*, call_context*) { return EOPNOTSUPP; }
int pru_peeraddr_notsupp(socket*, sockaddr**) { return EOPNOTSUPP; }
int pru_rcvd_notsupp(socket*, int) { return EOPNOTSUPP; }
int pru_rcvoob_notsupp(socket*, mbuf*, int) { return EOPNOTSUPP; }
int pru_send_notsupp(socket*, int, mbuf*, sockaddr*, mbuf*, call_context*) { return EOPNOTSUPP; }
int pru_shutdown_notsupp(socket*) { return EOPNOTSUPP; }
int pru_sockaddr_notsupp(socket*, sockaddr**) { return EOPNOTSUPP; }
int pru_sosend_notsupp(socket*, sockaddr*, uio*, mbuf*, mbuf*, int, call_context*) {
  return EOPNOTSUPP;
}
int pru_soreceive_notsupp(socket*, sockaddr**, uio*, mbuf**, mbuf**, int*) { return EOPNOTSUPP; }
int pru_sopoll_notsupp(socket*, int, call_context*) { return EOPNOTSUPP; }

int pru_sense_null(socket* so, stat* sb) {
  sb->st_blksize = static_cast<int32_t>(so->so_snd.sb_hiwat);
  return 0;
}

int pru_sosetlabel_null(socket*) { return 0; }

pr_usrreqs nousrreqs = {
    pru_abort_notsupp,     pru_accept_notsupp,   pru_attach_notsupp,   pru_bind_notsupp,
    pru_connect_notsupp,   pru_connect2_notsupp, pru_control_notsupp,  pru_detach_notsupp,
    pru_disconnect_notsupp, pru_listen_notsupp,  pru_peeraddr_notsupp, pru_rcvd_notsupp,
    pru_rcvoob_notsupp,    pru_send_notsupp,     pru_sense_null,       pru_shutdown_notsupp,
    pru_sockaddr_notsupp,  pru_sosend_notsupp,   pru_soreceive_notsupp, pru_sopoll_notsupp,
    pru_sosetlabel_null,
};

// The tables are shared between entries and filled in place, so filling one
// twice changes nothing.
void protosw_init(protosw* pr) {
  pr_usrreqs* pu = pr->pr_usrreqs;
  if (pu != nullptr) {
    if (pu->pru_accept == nullptr) pu->pru_accept = pru_accept_notsupp;
    if (pu->pru_connect == nullptr) pu->pru_connect = pru_connect_notsupp;
    if (pu->pru_connect2 == nullptr) pu->pru_connect2 = pru_connect2_notsupp;
    if (pu->pru_control == nullptr) pu->pru_control = pru_control_notsupp;
    if (pu->pru_listen == nullptr) pu->pru_listen = pru_listen_notsupp;
    if (pu->pru_rcvd == nullptr) pu->pru_rcvd = pru_rcvd_notsupp;
    if (pu->pru_rcvoob == nullptr) pu->pru_rcvoob = pru_rcvoob_notsupp;
    if (pu->pru_sense == nullptr) pu->pru_sense = pru_sense_null;
    if (pu->pru_sosend == nullptr) pu->pru_sosend = sosend;
    if (pu->pru_soreceive == nullptr) pu->pru_soreceive = soreceive;
    if (pu->pru_sopoll == nullptr) pu->pru_sopoll = sopoll;
    if (pu->pru_sosetlabel == nullptr) pu->pru_sosetlabel = pru_sosetlabel_null;
  }
  if (pr->pr_init != nullptr) pr->pr_init();
}

void net_add_domain(domain* dp) {
  mtx_lock(&dom_mtx);
  dp->dom_next = domains;
  domains = dp;
  mtx_unlock(&dom_mtx);

  if (dp->dom_init != nullptr) dp->dom_init();
  for (protosw* pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++) protosw_init(pr);

  // 208 is the data room of a header mbuf.
  max_hdr = max_linkhdr + max_protohdr;
  max_datalen = MHLEN - max_hdr;
}

void ovtcpip_dom_mtx_init() {
  static std::atomic<bool> done{false};
  if (!done.exchange(true)) mtx_init(&dom_mtx, "domain list", nullptr, MTX_DEF);
}

void ovtcpip_domaininit() {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;  // start-up pieces run once per process
  socket_zone = uma_zcreate("socket", sizeof(socket), nullptr, nullptr, nullptr, nullptr,
                            UMA_ALIGN_PTR, UMA_ZONE_NOFREE);
  uma_zone_set_max(socket_zone, maxsockets);

  if (max_linkhdr < 16) max_linkhdr = 16;

  callout_init(&pffast_callout, 1);
  callout_init(&pfslow_callout, 1);

  mtx_lock(&dom_mtx);
  domain_init_status = 1;
  mtx_unlock(&dom_mtx);

  // Linked at the head: the list ends up IPv6, then IPv4.
  net_add_domain(&inetdomain);
  net_add_domain(&inet6domain);

  mtx_lock(&dom_mtx);
  domain_init_status = 2;
  mtx_unlock(&dom_mtx);

  callout_reset(&pffast_callout, 1, pffasttimo, nullptr);
  callout_reset(&pfslow_callout, 1, pfslowtimo, nullptr);
}

// ---- lookups ----

protosw* pffindtype(int family, int type) {
  domain* dp = pffinddomain(family);
  if (dp == nullptr) return nullptr;
  for (protosw* pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++)
    if (pr->pr_type != 0 && pr->pr_type == type) return pr;
  return nullptr;
}

// Only the first domain of the family is searched. A raw request falls back
// on a raw entry of protocol 0 (a wildcard raw protocol) when nothing matches.
protosw* pffindproto(int family, int protocol, int type) {
  if (family == 0) return nullptr;
  domain* dp = pffinddomain(family);
  if (dp == nullptr) return nullptr;
  protosw* maybe = nullptr;
  for (protosw* pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++) {
    if (pr->pr_protocol == protocol && pr->pr_type == type) return pr;
    if (type == SOCK_RAW && pr->pr_type == SOCK_RAW && pr->pr_protocol == 0 && maybe == nullptr)
      maybe = pr;
  }
  return maybe;
}

// ---- control events ----

void pfctlinput(int cmd, sockaddr* sa) {
  for_each_protosw([&](domain*, protosw* pr) {
    if (pr->pr_ctlinput != nullptr) pr->pr_ctlinput(cmd, sa, nullptr);
  });
}

void pfctlinput2(int cmd, sockaddr* sa, void* ctlparam) {
  if (sa == nullptr) return;
  for_each_protosw([&](domain* dp, protosw* pr) {
    if (dp->dom_family == sa->sa_family && pr->pr_ctlinput != nullptr)
      pr->pr_ctlinput(cmd, sa, ctlparam);
  });
}

// ---- protocol timers ----
// Both run on their own callout threads with no stack lock held; the
// protocols take their own locks.

void pffasttimo(void*) {
  for_each_protosw([](domain*, protosw* pr) {
    if (pr->pr_fasttimo != nullptr) pr->pr_fasttimo();
  });
  callout_reset(&pffast_callout, hz / PR_FASTHZ, pffasttimo, nullptr);  // 200 ms
}

void pfslowtimo(void*) {
  for_each_protosw([](domain*, protosw* pr) {
    if (pr->pr_slowtimo != nullptr) pr->pr_slowtimo();
  });
  callout_reset(&pfslow_callout, hz / PR_SLOWHZ, pfslowtimo, nullptr);  // 500 ms
}

}  // namespace ovtcpip
