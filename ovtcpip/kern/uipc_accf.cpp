// Accept filters: the registry and SO_ACCEPTFILTER.
//
// Installing and removing a filter run under the socket lock; the registry is
// read under accept_filter_mtx.

#include "ovtcpip/sys/accf.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "ovtcpip/sys/mutex.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/socketvar.h"

namespace ovtcpip {

// Looks up accept filters by name in a linked list and attaches them to listening sockets.
// do_setopt_accept_filter removes the current filter when no value is given; otherwise it finds
// the filter, builds the record and installs it under the socket lock. The registry lock is
// released before the socket lock is taken. A socket holds one filter at a time, so changing it
// needs a removal first.
accept_filter* accept_filtlsthd = nullptr;
mtx accept_filter_mtx;

void ovtcpip_accept_filter_mtx_init() {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;  // start-up pieces run once per process
  mtx_init(&accept_filter_mtx, "accept_filter_mtx", nullptr, MTX_DEF);
}

// The pointer is used after the lock is released and is kept in so_accept_filter, so an entry must
// outlive its users.
accept_filter* accept_filt_get(const char* name) {
  mtx_lock(&accept_filter_mtx);
  accept_filter* p = accept_filtlsthd;
  while (p != nullptr && std::strcmp(p->accf_name, name) != 0) p = p->accf_next;
  mtx_unlock(&accept_filter_mtx);
  return p;
}

namespace {

void accf_free(so_accf* af) {
  if (af == nullptr) return;
  std::free(af->so_accept_filter_str);
  std::free(af);
}

int accept_filter_remove(socket* so) {
  SOCK_LOCK(so);
  if ((so->so_options & SO_ACCEPTCONN) == 0) {
    SOCK_UNLOCK(so);
    return EINVAL;
  }
  if (so_accf* af = so->so_accf; af != nullptr) {
    // accf_destroy runs while so_accf is still attached, so the filter can still reach its
    // argument through the socket.
    if (af->so_accept_filter != nullptr && af->so_accept_filter->accf_destroy != nullptr)
      af->so_accept_filter->accf_destroy(so);
    accf_free(af);
    so->so_accf = nullptr;
  }
  so->so_options &= static_cast<uint16_t>(~SO_ACCEPTFILTER);
  SOCK_UNLOCK(so);
  return 0;
}

}  // namespace

int do_setopt_accept_filter(socket* so, sockopt* sopt) {
  if (sopt == nullptr || sopt->sopt_val == nullptr) return accept_filter_remove(so);

  accept_filter_arg afa;
  int error = sooptcopyin(sopt, &afa, sizeof afa, sizeof afa);
  if (error != 0) return error;
  afa.af_name[sizeof afa.af_name - 1] = '\0';
  afa.af_arg[sizeof afa.af_arg - 1] = '\0';
  accept_filter* afp = accept_filt_get(afa.af_name);
  if (afp == nullptr) return ENOENT;

  // Allocated before the socket lock is taken; zeroed, so accf_free can release a half-built
  // record.
  auto* newaf = static_cast<so_accf*>(std::calloc(1, sizeof(so_accf)));
  if (newaf == nullptr) return ENOMEM;
  if (afp->accf_create != nullptr && afa.af_name[0] != '\0') {
    size_t len = std::strlen(afa.af_name) + 1;
    newaf->so_accept_filter_str = static_cast<char*>(std::malloc(len));
    if (newaf->so_accept_filter_str != nullptr) std::memcpy(newaf->so_accept_filter_str, afa.af_name, len);
    if (newaf->so_accept_filter_str == nullptr) {
      accf_free(newaf);
      return ENOMEM;
    }
  }

  SOCK_LOCK(so);
  // Checked under the lock, because the socket may have changed during the lookup and allocation.
  if ((so->so_options & SO_ACCEPTCONN) == 0 || so->so_accf != nullptr) {
    error = EINVAL;
  } else {
    if (afp->accf_create != nullptr) {
      newaf->so_accept_filter_arg = afp->accf_create(so, afa.af_arg);
      if (newaf->so_accept_filter_arg == nullptr) error = EINVAL;
    }
    if (error == 0) {
      newaf->so_accept_filter = afp;
      so->so_accf = newaf;
      so->so_options |= SO_ACCEPTFILTER;
      // The socket owns the record now; null turns the accf_free below into a no-op.
      newaf = nullptr;
    }
  }
  SOCK_UNLOCK(so);
  accf_free(newaf);
  return error;
}

}  // namespace ovtcpip
