// The descriptor table of the pseudo-process, open files and the global file
// list, and descriptor control.
//
// Lock order: filelist_lock, then the descriptor table (a sleeping lock built
// from fd_mtx and fd_wait), then a file's mutex. The accept mutex comes
// before a socket's lock (fputsock).

#include <climits>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "ovtcpip/sys/event.h"
#include "ovtcpip/sys/file.h"
#include "ovtcpip/sys/filedesc.h"
#include "ovtcpip/sys/libkern.h"
#include "ovtcpip/sys/mutex.h"
#include "ovtcpip/sys/proc.h"
#include "ovtcpip/sys/socketvar.h"
#include "ovtcpip/sys/sx.h"
#include "ovtcpip/sys/sysproto.h"
#include "ovtcpip/sys/systm.h"
#include "ovtcpip/sys/tunables.h"
#include "ovtcpip/vm/uma.h"

namespace ovtcpip {

proc ovtcpip_proc;
file* filehead = nullptr;
int openfiles = 0;
sx filelist_lock;
uma_zone* file_zone = nullptr;
mtx sigio_lock;
mtx fdesc_mtx;

namespace {

constexpr int NDSLOTS(int x) { return (x + NDSLOTSIZE - 1) / NDSLOTSIZE; }
constexpr int NDSLOT(int x) { return x / NDSLOTSIZE; }
constexpr NDSLOTTYPE NDBIT(int x) { return NDSLOTTYPE{1} << (x % NDSLOTSIZE); }

int ffs32(NDSLOTTYPE v) { return v == 0 ? 0 : __builtin_ctz(v) + 1; }

filedesc* td_fdp(call_context* td) { return td->td_proc->p_fd; }

// Highest descriptor in use at or below `size`, -1 when none.
int fd_last_used(filedesc* fdp, int size) {
  for (int off = NDSLOT(size); off >= 0; --off)
    if (fdp->fd_map[off] != 0) return off * NDSLOTSIZE + flsl(fdp->fd_map[off]) - 1;
  return -1;
}

// Grows the table to nfd slots (rounded up to a map word). Called with the
// table locked; the lock is given up while memory is allocated, so another
// thread may have grown the table meanwhile.
int fdgrowtable(filedesc* fdp, int nfd) {
  nfd = NDSLOTS(nfd) * NDSLOTSIZE;
  if (nfd > NDFILE_MAX) nfd = NDFILE_MAX;
  int onfiles = fdp->fd_nfiles;
  if (nfd <= onfiles) return 0;

  FILEDESC_UNLOCK(fdp);
  auto* ntable = static_cast<file**>(std::calloc(static_cast<size_t>(nfd), sizeof(file*)));
  auto* nfileflags = static_cast<char*>(std::calloc(static_cast<size_t>(nfd), 1));
  NDSLOTTYPE* nmap = nullptr;
  if (NDSLOTS(nfd) > NDSLOTS(onfiles))
    nmap = static_cast<NDSLOTTYPE*>(std::calloc(static_cast<size_t>(NDSLOTS(nfd)), sizeof(NDSLOTTYPE)));
  FILEDESC_LOCK(fdp);

  bool short_of_memory = ntable == nullptr || nfileflags == nullptr ||
                         (NDSLOTS(nfd) > NDSLOTS(onfiles) && nmap == nullptr);
  if (short_of_memory || fdp->fd_nfiles >= nfd) {
    std::free(ntable);
    std::free(nfileflags);
    std::free(nmap);
    return short_of_memory ? ENOMEM : 0;
  }
  onfiles = fdp->fd_nfiles;
  std::memcpy(ntable, fdp->fd_ofiles, static_cast<size_t>(onfiles) * sizeof(file*));
  std::memcpy(nfileflags, fdp->fd_ofileflags, static_cast<size_t>(onfiles));
  if (fdp->fd_ofiles != fdp->fd_dfiles) std::free(fdp->fd_ofiles);
  if (fdp->fd_ofileflags != fdp->fd_dfileflags) std::free(fdp->fd_ofileflags);
  fdp->fd_ofiles = ntable;
  fdp->fd_ofileflags = nfileflags;
  if (nmap != nullptr) {
    std::memcpy(nmap, fdp->fd_map, static_cast<size_t>(NDSLOTS(onfiles)) * sizeof(NDSLOTTYPE));
    if (fdp->fd_map != fdp->fd_dmap) std::free(fdp->fd_map);
    fdp->fd_map = nmap;
  }
  fdp->fd_nfiles = nfd;
  return 0;
}

// ---- files that do nothing ----
int badfo_readwrite(file*, uio*, int, call_context*) { return EBADF; }
int badfo_ioctl(file*, unsigned long, void*, call_context*) { return EBADF; }
int badfo_poll(file*, int, call_context*) { return 0; }
int badfo_kqfilter(file*, knote*) { return EBADF; }
int badfo_stat(file*, stat*, call_context*) { return EBADF; }
int badfo_close(file*, call_context*) { return EBADF; }

}  // namespace

fileops badfileops = {badfo_readwrite, badfo_readwrite, badfo_ioctl, badfo_poll,
                      badfo_kqfilter,  badfo_stat,      badfo_close, 0};

// ---- the table lock ----
//
// Unlocking wakes one sleeper, not all: every sleeper waits for the same
// thing, the table free, and only one can have it. A woken sleeper that takes
// the table wakes the next one when it unlocks; a quick look-up, which does
// not take the table, passes the wake-up on itself (lookup_end).

namespace {

void wait_until_free(filedesc* fdp) {
  if (fdp->fd_locked == 0) return;
  fdp->fd_wanted++;
  while (fdp->fd_locked != 0) msleep(&fdp->fd_wait, &fdp->fd_mtx, PZERO, "fdesc", 0);
  fdp->fd_wanted--;
}

// The look-ups of fget, getsock and fgetsock run under the table's mutex
// instead of the sleeping lock: they only read a slot and take a reference,
// so they need no sleeping lock of their own, and concurrent look-ups (every
// send, receive and event registration does one) never put each other to
// sleep. They still wait while a change holds the table, and a change cannot
// start while a look-up holds the mutex.
void lookup_begin(filedesc* fdp) {
  mtx_lock(&fdp->fd_mtx);
  wait_until_free(fdp);
}

void lookup_end(filedesc* fdp) {
  if (fdp->fd_wanted != 0) wakeup_one(&fdp->fd_wait);
  mtx_unlock(&fdp->fd_mtx);
}

}  // namespace

void FILEDESC_LOCK(filedesc* fdp, int how) {
  mtx_lock(&fdp->fd_mtx);
  wait_until_free(fdp);
  fdp->fd_locked = how;
  mtx_unlock(&fdp->fd_mtx);
}

void FILEDESC_UNLOCK(filedesc* fdp) {
  mtx_lock(&fdp->fd_mtx);
  fdp->fd_locked = 0;
  if (fdp->fd_wanted != 0) wakeup_one(&fdp->fd_wait);
  mtx_unlock(&fdp->fd_mtx);
}

void FILE_LOCK(file* fp) { mtx_lock(fp->f_mtxp); }
void FILE_UNLOCK(file* fp) { mtx_unlock(fp->f_mtxp); }

void fhold(file* fp) {
  FILE_LOCK(fp);
  fhold_locked(fp);
  FILE_UNLOCK(fp);
}

// ---- the table ----

filedesc* fdinit() {
  auto* fdp = static_cast<filedesc*>(std::calloc(1, sizeof(filedesc)));
  if (fdp == nullptr) return nullptr;
  mtx_init(&fdp->fd_mtx, "fdesc", nullptr, MTX_DEF);
  cv_init(&fdp->fd_wait, "fdesc");
  fdp->fd_ofiles = fdp->fd_dfiles;
  fdp->fd_ofileflags = fdp->fd_dfileflags;
  fdp->fd_nfiles = NDFILE;
  fdp->fd_map = fdp->fd_dmap;
  fdp->fd_lastfile = -1;
  fdp->fd_freefile = 0;
  return fdp;
}

void ovtcpip_filelistinit() {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;  // start-up pieces run once per process
  file_zone = uma_zcreate("Files", sizeof(file), nullptr, nullptr, nullptr, nullptr,
                          UMA_ALIGN_PTR, UMA_ZONE_NOFREE);
  uma_zone_set_max(file_zone, NDFILE_MAX);
  sx_init(&filelist_lock, "filelist lock");
  mtx_init(&sigio_lock, "sigio lock", nullptr, MTX_DEF);
  mtx_init(&fdesc_mtx, "fdesc", nullptr, MTX_DEF);
  ovtcpip_proc.p_fd = fdinit();
  mtx_init(&ovtcpip_proc.p_mtx, "process lock", nullptr, MTX_DEF);
}

int fd_first_free(filedesc* fdp, int low, int size) {
  if (low >= size) return low;
  NDSLOTTYPE* map = fdp->fd_map;
  int off = NDSLOT(low);
  if (low % NDSLOTSIZE != 0) {
    NDSLOTTYPE mask = ~(~NDSLOTTYPE{0} >> (NDSLOTSIZE - low % NDSLOTSIZE));
    mask &= ~map[off];
    if (mask != 0) return imin(off * NDSLOTSIZE + ffs32(mask) - 1, size);
    ++off;
  }
  for (int maxoff = NDSLOTS(size); off < maxoff; ++off)
    if (map[off] != ~NDSLOTTYPE{0}) return imin(off * NDSLOTSIZE + ffs32(~map[off]) - 1, size);
  return size;
}

void fdused(filedesc* fdp, int fd) {
  fdp->fd_map[NDSLOT(fd)] |= NDBIT(fd);
  if (fd > fdp->fd_lastfile) fdp->fd_lastfile = fd;
  if (fd == fdp->fd_freefile) fdp->fd_freefile = fd_first_free(fdp, fdp->fd_freefile, fdp->fd_nfiles);
}

void fdunused(filedesc* fdp, int fd) {
  if (fd < fdp->fd_freefile) fdp->fd_freefile = fd;
  fdp->fd_map[NDSLOT(fd)] &= ~NDBIT(fd);
  if (fd == fdp->fd_lastfile) fdp->fd_lastfile = fd_last_used(fdp, fd);
}

int fdalloc(call_context* td, int minfd, int* result) {
  filedesc* fdp = td_fdp(td);
  int fd;
  for (;;) {
    fd = fd_first_free(fdp, imax(minfd, fdp->fd_freefile), fdp->fd_nfiles);
    if (fd >= NDFILE_MAX) return EMFILE;
    if (fd < fdp->fd_nfiles) break;
    int error = fdgrowtable(fdp, imin(fdp->fd_nfiles * 2, NDFILE_MAX));
    if (error != 0) return error;
  }
  fdp->fd_ofileflags[fd] = 0;
  fdused(fdp, fd);
  *result = fd;
  return 0;
}

int falloc(call_context* td, file** resultfp, int* resultfd) {
  filedesc* fdp = td_fdp(td);
  auto* fp = static_cast<file*>(uma_zalloc(file_zone, M_WAITOK | M_ZERO));
  if (fp == nullptr) {
    // Every used descriptor holds a file, so a full table exhausts the zone
    // too: report the table's limit, which is the one a caller can act on.
    FILEDESC_LOCK_FAST(fdp);
    bool table_full = fdp->fd_freefile >= NDFILE_MAX;
    FILEDESC_UNLOCK(fdp);
    return table_full ? EMFILE : ENFILE;
  }
  sx_xlock(&filelist_lock);
  if (openfiles >= maxfiles - maxfiles / 20 || openfiles >= maxfiles) {
    sx_xunlock(&filelist_lock);
    uma_zfree(file_zone, fp);
    return ENFILE;
  }
  openfiles++;
  fp->f_mtxp = mtx_pool_alloc(mtxpool_sleep);
  fp->f_count = resultfp != nullptr ? 2 : 1;
  fp->f_ops = &badfileops;

  FILEDESC_LOCK(fdp);
  file* fq = fdp->fd_nfiles > 0 ? fdp->fd_ofiles[0] : nullptr;
  if (fq != nullptr) {
    fp->f_next = fq->f_next;
    if (fp->f_next != nullptr) fp->f_next->f_prevp = &fp->f_next;
    fq->f_next = fp;
    fp->f_prevp = &fq->f_next;
  } else {
    fp->f_next = filehead;
    if (filehead != nullptr) filehead->f_prevp = &fp->f_next;
    filehead = fp;
    fp->f_prevp = &filehead;
  }
  sx_xunlock(&filelist_lock);

  int fd;
  int error = fdalloc(td, 0, &fd);
  if (error != 0) {
    FILEDESC_UNLOCK(fdp);
    fdrop(fp, td);
    if (resultfp != nullptr) fdrop(fp, td);
    return error;
  }
  fdp->fd_ofiles[fd] = fp;
  FILEDESC_UNLOCK(fdp);
  if (resultfp != nullptr) *resultfp = fp;
  if (resultfd != nullptr) *resultfd = fd;
  return 0;
}

int fget(call_context* td, int fd, file** fpp) {
  filedesc* fdp = td_fdp(td);
  *fpp = nullptr;
  lookup_begin(fdp);
  file* fp = (fd >= 0 && fd < fdp->fd_nfiles) ? fdp->fd_ofiles[fd] : nullptr;
  if (fp == nullptr || fp->f_ops == &badfileops) {
    lookup_end(fdp);
    return EBADF;
  }
  fhold(fp);
  lookup_end(fdp);
  *fpp = fp;
  return 0;
}

int getsock(filedesc* fdp, int fd, file** fpp) {
  *fpp = nullptr;
  lookup_begin(fdp);
  file* fp = (fd >= 0 && fd < fdp->fd_nfiles) ? fdp->fd_ofiles[fd] : nullptr;
  int error = 0;
  if (fp == nullptr || fp->f_ops == &badfileops)
    error = EBADF;
  else if (fp->f_type != DTYPE_SOCKET)
    error = ENOTSOCK;
  else {
    fhold(fp);
    *fpp = fp;
  }
  lookup_end(fdp);
  return error;
}

// The socket reference, not a file reference, keeps the socket alive here:
// a close of the descriptor then reaches soclose at once and can wake a
// thread that sleeps on the socket (accept).
int fgetsock(call_context* td, int fd, socket** spp, unsigned* fflagp) {
  filedesc* fdp = td_fdp(td);
  *spp = nullptr;
  if (fflagp != nullptr) *fflagp = 0;
  lookup_begin(fdp);
  file* fp = (fd >= 0 && fd < fdp->fd_nfiles) ? fdp->fd_ofiles[fd] : nullptr;
  int error = 0;
  if (fp == nullptr || fp->f_ops == &badfileops) {
    error = EBADF;
  } else if (fp->f_type != DTYPE_SOCKET) {
    error = ENOTSOCK;
  } else {
    auto* so = static_cast<socket*>(fp->f_data);
    if (fflagp != nullptr) {
      FILE_LOCK(fp);
      *fflagp = fp->f_flag;
      FILE_UNLOCK(fp);
    }
    SOCK_LOCK(so);
    soref(so);
    SOCK_UNLOCK(so);
    *spp = so;
  }
  lookup_end(fdp);
  return error;
}

void fputsock(socket* so) {
  ACCEPT_LOCK();
  SOCK_LOCK(so);
  sorele(so);  // releases both locks
}

int fdrop(file* fp, call_context* td) {
  FILE_LOCK(fp);
  return fdrop_locked(fp, td);
}

int fdrop_locked(file* fp, call_context* td) {
  if (--fp->f_count > 0) {
    FILE_UNLOCK(fp);
    return 0;
  }
  FILE_UNLOCK(fp);
  int error = 0;
  if (fp->f_ops != &badfileops) error = fp->f_ops->fo_close(fp, td);
  sx_xlock(&filelist_lock);
  *fp->f_prevp = fp->f_next;
  if (fp->f_next != nullptr) fp->f_next->f_prevp = fp->f_prevp;
  openfiles--;
  sx_xunlock(&filelist_lock);
  uma_zfree(file_zone, fp);
  return error;
}

int closef(file* fp, call_context* td) { return fdrop(fp, td); }

void fdclose(filedesc* fdp, file* fp, int idx, call_context* td) {
  FILEDESC_LOCK(fdp);
  if (fdp->fd_ofiles[idx] == fp) {
    fdp->fd_ofiles[idx] = nullptr;
    fdunused(fdp, idx);
    // A file that was set up before it is given up (accept) may be watched
    // already; its watches go with the descriptor, as on close.
    knote* dropped = nullptr;
    knote_fdclose(td, idx, &dropped);
    FILEDESC_UNLOCK(fdp);
    knote_release_deferred(dropped, td);
    fdrop(fp, td);
  } else {
    FILEDESC_UNLOCK(fdp);
  }
}

// ---- system calls ----

int syscall_close(call_context* td, close_args* uap) {
  syscall_exit_check check;
  filedesc* fdp = td_fdp(td);
  int fd = uap->fd;
  FILEDESC_LOCK(fdp);
  file* fp = (fd >= 0 && fd < fdp->fd_nfiles) ? fdp->fd_ofiles[fd] : nullptr;
  if (fp == nullptr) {
    FILEDESC_UNLOCK(fdp);
    return EBADF;
  }
  fdp->fd_ofiles[fd] = nullptr;
  fdp->fd_ofileflags[fd] = 0;
  fdunused(fdp, fd);
  knote* dropped = nullptr;
  knote_fdclose(td, fd, &dropped);
  FILEDESC_UNLOCK(fdp);
  knote_release_deferred(dropped, td);
  // A call blocked on this file in another thread holds its own reference and
  // finishes before the last drop closes the object.
  return closef(fp, td);
}

int kern_fcntl(call_context* td, int fd, int cmd, long arg) {
  filedesc* fdp = td_fdp(td);
  bool giant = cmd >= F_SETFL;
  if (giant) mtx_lock(&Giant);
  int error = 0;
  FILEDESC_LOCK(fdp);
  file* fp = (fd >= 0 && fd < fdp->fd_nfiles) ? fdp->fd_ofiles[fd] : nullptr;
  // A file that its creator is still filling in (badfileops) is not there yet,
  // as for fget. Its operations are set under the table lock, so they are
  // read here, and stay valid while the reference taken below is held.
  if (fp == nullptr || fp->f_ops == &badfileops) {
    FILEDESC_UNLOCK(fdp);
    error = EBADF;
  } else if (cmd == F_GETFL) {
    FILE_LOCK(fp);
    td->td_retval[0] = static_cast<int>(fp->f_flag) - 1;  // the BSD encoding of access modes
    FILE_UNLOCK(fp);
    FILEDESC_UNLOCK(fdp);
  } else if (cmd == F_SETFL) {
    fileops* ops = fp->f_ops;
    FILE_LOCK(fp);
    fhold_locked(fp);
    fp->f_flag &= ~FCNTLFLAGS;
    fp->f_flag |= (static_cast<unsigned>(arg & ~3L) + 1u) & FCNTLFLAGS;
    int nbio = (fp->f_flag & FNONBLOCK) != 0;
    int async = (fp->f_flag & FASYNC) != 0;
    FILE_UNLOCK(fp);
    FILEDESC_UNLOCK(fdp);
    error = ops->fo_ioctl(fp, FIONBIO, &nbio, td);
    if (error == 0) {
      error = ops->fo_ioctl(fp, FIOASYNC, &async, td);
      if (error != 0) {
        FILE_LOCK(fp);
        fp->f_flag &= ~FNONBLOCK;
        FILE_UNLOCK(fp);
        int off = 0;
        ops->fo_ioctl(fp, FIONBIO, &off, td);
      }
    }
    fdrop(fp, td);
  } else {
    FILEDESC_UNLOCK(fdp);
    error = EINVAL;
  }
  if (giant) mtx_unlock(&Giant);
  return error;
}

int syscall_fcntl(call_context* td, fcntl_args* uap) {
  syscall_exit_check check;
  if (uap->cmd == F_GETLK || uap->cmd == F_SETLK || uap->cmd == F_SETLKW) {
    // Record locks: the 24-byte lock record is read, then refused.
    unsigned char fl[24];
    const void* src = reinterpret_cast<const void*>(uap->arg);
    if (src == nullptr) return EFAULT;
    std::memcpy(fl, src, sizeof fl);
    return EINVAL;
  }
  return kern_fcntl(td, uap->fd, uap->cmd, uap->arg);
}

}  // namespace ovtcpip
