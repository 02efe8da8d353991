// Bodies of the socket system calls. Each runs on the caller's thread, may
// sleep there (accept, send, receive), fills td_retval[0] and returns 0 or a
// BSD error number. A call holds its own reference on the file or socket it
// works on, so a close from another thread lets it finish first.

#include <climits>
#include <cstdlib>
#include <cstring>

#include "ovtcpip/sys/event.h"
#include "ovtcpip/sys/file.h"
#include "ovtcpip/sys/filedesc.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/proc.h"
#include "ovtcpip/sys/protosw.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/socketvar.h"
#include "ovtcpip/sys/sysproto.h"
#include "ovtcpip/sys/systm.h"
#include "ovtcpip/sys/uio.h"

namespace ovtcpip {

namespace {

// Since sa_len is a single byte, 255 is the longest address it can state; getsockaddr relies on
// this bound when it narrows the length.
constexpr size_t SOCK_MAXADDRLEN = 255;
constexpr size_t SOCKADDR_MINLEN = 2;  // length and family bytes

filedesc* td_fdp(call_context* td) { return td->td_proc->p_fd; }
// Valid only for a file whose f_type is DTYPE_SOCKET, because f_data is cast without a test.
socket* fp_socket(file* fp) { return static_cast<socket*>(fp->f_data); }

// A transfer that moved some bytes before it was interrupted or would have
// blocked reports the bytes moved.
int partial_ok(int error, int before, int after) {
  // Both counts are bytes still to move. With 1000 before, 400 after and EWOULDBLOCK, the error
  // becomes 0 and the caller reports 600. Other errors, EPIPE among them, stand even when bytes
  // have moved.
  if (error != 0 && after != before &&
      (error == ERESTART || error == EINTR || error == EWOULDBLOCK))
    return 0;
  return error;
}

// Sum of the segment lengths; EINVAL when it does not fit an int, EFAULT for
// a segment with bytes but no buffer.
int uio_total(const msghdr* mp, int* total) {
  size_t sum = 0;
  for (int i = 0; i < mp->msg_iovlen; i++) {
    const iovec& iov = mp->msg_iov[i];
    // Subtracting on the right keeps the test itself from overflowing, as sum stays at or below
    // INT_MAX. With sum at 2147483000 there is room for 647 more bytes, so a segment of 648 gives
    // EINVAL.
    if (iov.iov_len > static_cast<size_t>(INT_MAX) - sum) return EINVAL;
    if (iov.iov_base == nullptr && iov.iov_len != 0) return EFAULT;
    sum += iov.iov_len;
  }
  *total = static_cast<int>(sum);
  return 0;
}

}  // namespace

// Makes a heap copy of the caller's address, which the caller of this function releases with
// std::free. On failure *namp is null, so there is nothing to release.
int getsockaddr(sockaddr** namp, const void* uaddr, size_t len) {
  *namp = nullptr;
  if (len > SOCK_MAXADDRLEN) return ENAMETOOLONG;
  if (len < SOCKADDR_MINLEN) return EINVAL;
  if (uaddr == nullptr) return EFAULT;
  auto* sa = static_cast<sockaddr*>(std::malloc(len));
  if (sa == nullptr) return ENOMEM;
  std::memcpy(sa, uaddr, len);
  // The checked length replaces whatever the caller stored in this byte, so later code that trusts
  // sa_len stays inside the block of len bytes.
  sa->sa_len = static_cast<uint8_t>(len);
  *namp = sa;
  return 0;
}

// Copies a caller's buffer into one new mbuf that the caller then owns. Lengths up to MLEN fit a
// plain mbuf, longer ones up to MCLBYTES take a cluster. A length of 0 gives an empty mbuf, not a
// null one, and buf may then be null.
int sockargs(mbuf** mp, const void* buf, int buflen, int type) {
  *mp = nullptr;
  if (buflen < 0 || buflen > MCLBYTES) return EINVAL;
  mbuf* m = buflen > MLEN ? m_getcl(M_TRYWAIT, static_cast<short>(type), 0)
                          : m_get(M_TRYWAIT, static_cast<short>(type));
  if (m == nullptr) return ENOBUFS;
  m->m_len = buflen;
  if (buflen > 0) {
    if (buf == nullptr) {
      m_free(m);
      return EFAULT;
    }
    std::memcpy(mtod(m, char*), buf, static_cast<size_t>(buflen));
  }
  if (type == MT_SONAME && buflen > 0) mtod(m, sockaddr*)->sa_len = static_cast<uint8_t>(buflen);
  *mp = m;
  return 0;
}

// The descriptor is reserved before the socket is made, so a failing socreate only has to give the
// descriptor back through fdclose.
int syscall_socket(call_context* td, socket_args* uap) {
  syscall_exit_check check;
  filedesc* fdp = td_fdp(td);
  file* fp;
  int fd;
  int error = falloc(td, &fp, &fd);
  if (error != 0) return error;
  socket* so;
  error = socreate(uap->domain, &so, uap->type, uap->protocol, td);
  if (error != 0) {
    fdclose(fdp, fp, fd, td);
  } else {
    // The file is turned into a socket under both locks, the table's first and then the file's, so
    // nobody holding them sees the type or operations set without the socket behind them.
    // syscall_accept uses the same order.
    FILEDESC_LOCK_FAST(fdp);
    FILE_LOCK(fp);
    fp->f_data = so;
    fp->f_flag = FREAD | FWRITE;
    fp->f_type = DTYPE_SOCKET;
    fp->f_ops = &socketops;
    FILE_UNLOCK(fp);
    FILEDESC_UNLOCK(fdp);
    td->td_retval[0] = fd;
  }
  // Drops this call's own reference, on success and failure alike; it is separate from the
  // descriptor that fdclose undoes.
  fdrop(fp, td);
  return error;
}

int kern_bind(call_context* td, int fd, sockaddr* sa) {
  file* fp;
  int error = getsock(td_fdp(td), fd, &fp);
  if (error != 0) return error;
  error = sobind(fp_socket(fp), sa, td);
  fdrop(fp, td);
  return error;
}

int syscall_bind(call_context* td, bind_args* uap) {
  syscall_exit_check check;
  sockaddr* sa;
  int error = uap->namelen < 0 ? EINVAL
                               : getsockaddr(&sa, uap->name, static_cast<size_t>(uap->namelen));
  if (error != 0) return error;
  error = kern_bind(td, uap->s, sa);
  // kern_bind only borrows the address, so the copy is released here whatever it answered.
  std::free(sa);
  return error;
}

// Active open. A blocking socket waits until the connection is made or has
// failed; a non-blocking one answers EINPROGRESS and reports the outcome
// through writability and so_error.
int syscall_connect(call_context* td, connect_args* uap) {
  syscall_exit_check check;
  sockaddr* sa;
  int error = uap->namelen < 0 ? EINVAL
                               : getsockaddr(&sa, uap->name, static_cast<size_t>(uap->namelen));
  if (error != 0) return error;
  file* fp;
  error = getsock(td_fdp(td), uap->s, &fp);
  if (error != 0) {
    std::free(sa);
    return error;
  }
  socket* so = fp_socket(fp);
  // Both flags are read under one hold of the lock, before soconnect can change the state;
  // "already" therefore means an attempt begun by an earlier call.
  SOCK_LOCK(so);
  const bool nbio = (so->so_state & SS_NBIO) != 0;
  const bool already = (so->so_state & SS_ISCONNECTING) != 0;
  SOCK_UNLOCK(so);
  if (nbio && already) {
    error = EALREADY;
  } else if ((error = soconnect(so, sa, td)) == 0) {
    SOCK_LOCK(so);
    // The state is read afresh because the attempt may already be over when soconnect returns. In
    // that case even a non-blocking socket takes the other branch, skips the loop and gets the
    // final result.
    if (nbio && (so->so_state & SS_ISCONNECTING)) {
      error = EINPROGRESS;
    } else {
      // msleep gives up the socket lock while asleep and holds it again on return, so state and
      // error are tested anew after each wakeup.
      while ((so->so_state & SS_ISCONNECTING) && so->so_error == 0) {
        if (msleep(&so->so_timeo, SOCK_MTX(so), PSOCK | PCATCH, "connec", 0) != 0) break;
      }
      // Fetching the error also clears it; otherwise the next send would find it in so_error and
      // report the same failure again.
      error = so->so_error;
      so->so_error = 0;
    }
    SOCK_UNLOCK(so);
  }
  std::free(sa);
  fdrop(fp, td);
  return error;
}

int syscall_listen(call_context* td, listen_args* uap) {
  syscall_exit_check check;
  file* fp;
  int error = getsock(td_fdp(td), uap->s, &fp);
  if (error != 0) return error;
  error = solisten(fp_socket(fp), uap->backlog, td);
  fdrop(fp, td);
  return error;
}

// Takes the first finished connection off the listening socket's so_comp queue and gives it a
// descriptor. Locks nest with the accept lock outside and a socket's lock inside. From falloc on,
// every exit goes through noconnection, which undoes the descriptor if error is set; earlier exits
// release only what they hold.
int syscall_accept(call_context* td, accept_args* uap) {
  syscall_exit_check check;
  filedesc* fdp = td_fdp(td);
  uint32_t namelen = 0;
  if (uap->name != nullptr) {
    if (uap->anamelen == nullptr) return EFAULT;
    namelen = *uap->anamelen;
    // Lengths of 0x80000000 and above are negative as a signed int and are refused before any
    // reference is taken.
    if (static_cast<int32_t>(namelen) < 0) return EINVAL;
  }

  socket* head;
  unsigned fflag;
  int error = fgetsock(td, uap->s, &head, &fflag);
  if (error != 0) return error;
  SOCK_LOCK(head);
  bool listening = (head->so_options & SO_ACCEPTCONN) != 0;
  SOCK_UNLOCK(head);
  if (!listening) {
    fputsock(head);
    return EINVAL;
  }

  file* nfp;
  int fd;
  // The descriptor comes before the connection: if none can be had, the connection stays queued
  // for a later accept.
  error = falloc(td, &nfp, &fd);
  if (error != 0) {
    fputsock(head);
    return error;
  }

  sockaddr* sa = nullptr;
  socket* so = nullptr;
  ACCEPT_LOCK();
  SOCK_LOCK(head);
  bool nbio = (head->so_state & SS_NBIO) != 0;
  SOCK_UNLOCK(head);
  // Only an empty queue gives EWOULDBLOCK. The accept lock stays held from this test into the
  // loop, so the queue cannot change in between for threads that respect it.
  if (nbio && soq_first(&head->so_comp) == nullptr) {
    ACCEPT_UNLOCK();
    error = EWOULDBLOCK;
    goto noconnection;
  }
  for (;;) {
    SOCK_LOCK(head);
    if (soq_first(&head->so_comp) != nullptr || head->so_error != 0) {
      SOCK_UNLOCK(head);
      break;
    }
    // Close and shutdown of the listening socket shut its receive side and
    // wake this channel; without this test the call would sleep until a
    // connection arrived on a socket that no longer listens.
    if ((head->so_rcv.sb_state & SBS_CANTRCVMORE) != 0) {
      // Stored as the socket's error so that the common error path below reports it, clears it and
      // releases the accept lock.
      head->so_error = ECONNABORTED;
      SOCK_UNLOCK(head);
      break;
    }
    SOCK_UNLOCK(head);
    // Sleeping gives up accept_mtx and takes it back before returning, which is what lets a
    // connection be queued meanwhile; the loop then repeats its tests.
    msleep(&head->so_timeo, &accept_mtx, PSOCK | PCATCH, "accept", 0);
  }
  SOCK_LOCK(head);
  // A pending error goes ahead of a waiting connection: it is reported once and cleared, and the
  // queue is left as it was for the next call.
  if (head->so_error != 0) {
    error = head->so_error;
    head->so_error = 0;
    SOCK_UNLOCK(head);
    ACCEPT_UNLOCK();
    goto noconnection;
  }
  // Read again because the flag may have changed while this call slept; the new socket inherits
  // the current value.
  nbio = (head->so_state & SS_NBIO) != 0;
  SOCK_UNLOCK(head);

  so = soq_first(&head->so_comp);
  soq_remove(&head->so_comp, so);
  head->so_qlen--;
  SOCK_LOCK(so);
  // The reference is taken before the accept lock is dropped, since the queue that led to this
  // socket no longer does. Clearing SQ_COMP and so_head completes the parting from the listening
  // socket.
  soref(so);
  if (nbio) so->so_state |= SS_NBIO;
  SOCK_UNLOCK(so);
  so->so_qstate &= ~SQ_COMP;
  so->so_head = nullptr;
  ACCEPT_UNLOCK();

  // The listening socket's read watchers report the queue length.
  KNOTE_UNLOCKED(&head->so_rcv.sb_knotes, 0);

  FILEDESC_LOCK_FAST(fdp);
  FILE_LOCK(nfp);
  nfp->f_data = so;
  nfp->f_flag = fflag;
  nfp->f_type = DTYPE_SOCKET;
  nfp->f_ops = &socketops;
  FILE_UNLOCK(nfp);
  FILEDESC_UNLOCK(fdp);
  {
    // Copying fflag sets only the file's flags; these requests pass the same two settings to the
    // socket layer, as 0 or 1.
    int tmp = (fflag & FNONBLOCK) != 0;
    soo_ioctl(nfp, FIONBIO, &tmp, td);
    tmp = (fflag & FASYNC) != 0;
    soo_ioctl(nfp, FIOASYNC, &tmp, td);
  }

  error = soaccept(so, &sa);
  if (error != 0) {
    if (uap->name != nullptr) *uap->anamelen = 0;
    goto noconnection;
  }
  if (uap->name != nullptr) {
    if (sa == nullptr) {
      namelen = 0;
    } else {
      // The copy is cut to the smaller length, and that length is reported back. For a 16-byte
      // address, a buffer of 28 yields 16 and a buffer of 8 yields 8.
      if (namelen > sa->sa_len) namelen = sa->sa_len;
      std::memcpy(uap->name, sa, namelen);
    }
    *uap->anamelen = namelen;
  }
  td->td_retval[0] = fd;

noconnection:
  std::free(sa);
  if (error != 0) fdclose(fdp, nfp, fd, td);
  fdrop(nfp, td);  // the reference falloc gave us
  fputsock(head);
  return error;
}

// Takes over the control mbuf on entry: it is freed here when the descriptor or the segments are
// bad, and otherwise goes to the protocol's send routine. The address in msg_name stays the
// caller's.
int kern_sendit(call_context* td, int s, msghdr* mp, int flags, mbuf* control, uio_seg segflg) {
  file* fp;
  int error = getsock(td_fdp(td), s, &fp);
  if (error != 0) {
    m_freem(control);
    return error;
  }
  socket* so = fp_socket(fp);
  int len;
  error = uio_total(mp, &len);
  if (error != 0) {
    m_freem(control);
    fdrop(fp, td);
    return error;
  }
  uio auio{mp->msg_iov, mp->msg_iovlen, 0, len, segflg, UIO_WRITE};
  error = so->so_proto->pr_usrreqs->pru_sosend(so, static_cast<sockaddr*>(mp->msg_name), &auio,
                                               nullptr, control, flags, td);
  // A broken connection (EPIPE) is an error here; there are no signals.
  error = partial_ok(error, len, auio.uio_resid);
  // uio_resid began at len and holds what was not taken, so the difference is the number of bytes
  // sent. On error td_retval is left alone.
  if (error == 0) td->td_retval[0] = len - auio.uio_resid;
  fdrop(fp, td);
  return error;
}

// Copies the address and control data in before sending. The address copy is released here after
// the send, while the control mbuf passes to kern_sendit.
int sendit(call_context* td, int s, msghdr* mp, int flags) {
  sockaddr* to = nullptr;
  mbuf* control = nullptr;
  int error;
  if (mp->msg_name != nullptr) {
    error = getsockaddr(&to, mp->msg_name, mp->msg_namelen);
    if (error != 0) return error;
  }
  if (mp->msg_control != nullptr) {
    error = sockargs(&control, mp->msg_control, static_cast<int>(mp->msg_controllen), MT_CONTROL);
    if (error != 0) {
      std::free(to);
      return error;
    }
  }
  // The header is copied so that pointing msg_name at the private address does not alter the
  // caller's msghdr.
  msghdr msg = *mp;
  msg.msg_name = to;
  error = kern_sendit(td, s, &msg, flags, control, UIO_USERSPACE);
  std::free(to);
  return error;
}

int syscall_sendto(call_context* td, sendto_args* uap) {
  syscall_exit_check check;
  iovec aiov{const_cast<void*>(uap->buf), uap->len};
  msghdr msg{};
  msg.msg_name = const_cast<void*>(uap->to);
  // A negative tolen turns into a huge unsigned value: -1 becomes 4294967295, which getsockaddr
  // refuses with ENAMETOOLONG. With no address given, tolen is not looked at.
  msg.msg_namelen = static_cast<uint32_t>(uap->tolen);
  msg.msg_iov = &aiov;
  msg.msg_iovlen = 1;
  return sendit(td, uap->s, &msg, uap->flags);
}

// Control data leaves in one of two ways: with controlp set, the mbuf chain itself is handed over
// and the caller must free it; otherwise it is copied to msg_control and the chain is freed here.
// The msghdr is also output, as its lengths and flags are updated.
int kern_recvit(call_context* td, int s, msghdr* mp, uio_seg fromseg, mbuf** controlp) {
  if (controlp != nullptr) *controlp = nullptr;
  file* fp;
  int error = getsock(td_fdp(td), s, &fp);
  if (error != 0) return error;
  socket* so = fp_socket(fp);
  int len;
  error = uio_total(mp, &len);
  if (error != 0) {
    fdrop(fp, td);
    return error;
  }
  uio auio{mp->msg_iov, mp->msg_iovlen, 0, len, fromseg, UIO_READ};
  sockaddr* fromsa = nullptr;
  mbuf* control = nullptr;
  bool want_control = mp->msg_control != nullptr || controlp != nullptr;
  error = so->so_proto->pr_usrreqs->pru_soreceive(so, &fromsa, &auio, nullptr,
                                                  want_control ? &control : nullptr,
                                                  &mp->msg_flags);
  error = partial_ok(error, len, auio.uio_resid);
  if (error == 0) {
    td->td_retval[0] = len - auio.uio_resid;
    if (mp->msg_name != nullptr) {
      uint32_t namelen = mp->msg_namelen;
      if (fromsa == nullptr) {
        namelen = 0;
      } else {
        if (namelen > fromsa->sa_len) namelen = fromsa->sa_len;
        std::memcpy(mp->msg_name, fromsa, namelen);
      }
      mp->msg_namelen = namelen;
    }
    if (mp->msg_control != nullptr && controlp == nullptr) {
      // Copy the control mbufs into the caller's buffer, marking a cut.
      uint32_t room = mp->msg_controllen;
      uint32_t copied = 0;
      auto* out = static_cast<char*>(mp->msg_control);
      for (mbuf* m = control; m != nullptr; m = m->m_next) {
        uint32_t n = static_cast<uint32_t>(m->m_len);
        // copied never exceeds room, so the subtraction cannot wrap. With room for 16 and two
        // mbufs of 12, the first copies 12, the second is cut to 4 and MSG_CTRUNC is set.
        if (n > room - copied) {
          n = room - copied;
          mp->msg_flags |= MSG_CTRUNC;
        }
        std::memcpy(out + copied, mtod(m, char*), n);
        copied += n;
        // Catches the cut that the test above misses: the buffer was filled exactly, yet more
        // mbufs follow.
        if (copied == room && m->m_next != nullptr) {
          mp->msg_flags |= MSG_CTRUNC;
          break;
        }
      }
      mp->msg_controllen = copied;
    }
  }
  fdrop(fp, td);
  std::free(fromsa);
  if (error == 0 && controlp != nullptr)
    *controlp = control;
  else
    m_freem(control);
  return error;
}

int recvit(call_context* td, int s, msghdr* mp, uint32_t* namelenp) {
  int error = kern_recvit(td, s, mp, UIO_USERSPACE, nullptr);
  if (error == 0 && namelenp != nullptr) *namelenp = mp->msg_namelen;
  return error;
}

int syscall_recvfrom(call_context* td, recvfrom_args* uap) {
  syscall_exit_check check;
  iovec aiov{uap->buf, uap->len};
  msghdr msg{};
  // The length is both input and output. Without a pointer to it the sender's address is not
  // returned, even if a buffer was given.
  msg.msg_namelen = uap->fromlenaddr != nullptr ? *uap->fromlenaddr : 0;
  msg.msg_name = uap->fromlenaddr != nullptr ? uap->from : nullptr;
  msg.msg_iov = &aiov;
  msg.msg_iovlen = 1;
  msg.msg_flags = uap->flags;
  return recvit(td, uap->s, &msg, uap->fromlenaddr);
}

int syscall_shutdown(call_context* td, shutdown_args* uap) {
  syscall_exit_check check;
  file* fp;
  int error = getsock(td_fdp(td), uap->s, &fp);
  if (error != 0) return error;
  error = soshutdown(fp_socket(fp), uap->how);
  fdrop(fp, td);
  return error;
}

// The segment argument is ignored and val is used as a direct pointer. A null val is accepted only
// with size 0, and the size is known not to be negative before it is cast to size_t.
int kern_setsockopt(call_context* td, int s, int level, int name, const void* val, uio_seg,
                    int valsize) {
  if (val == nullptr && valsize != 0) return EFAULT;
  if (valsize < 0) return EINVAL;
  sockopt sopt{SOPT_SET, level, name, const_cast<void*>(val), static_cast<size_t>(valsize), td};
  file* fp;
  int error = getsock(td_fdp(td), s, &fp);
  if (error != 0) return error;
  error = sosetopt(fp_socket(fp), &sopt);
  fdrop(fp, td);
  return error;
}

int syscall_setsockopt(call_context* td, setsockopt_args* uap) {
  syscall_exit_check check;
  return kern_setsockopt(td, uap->s, uap->level, uap->name, uap->val, UIO_USERSPACE,
                         uap->valsize);
}

}  // namespace ovtcpip
