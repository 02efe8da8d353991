// File operations of socket descriptors: what the descriptor layer and the
// event queues call on a file whose object is a socket.

#include "ovtcpip/net/if_var.h"
#include "ovtcpip/sys/file.h"
#include "ovtcpip/sys/filedesc.h"
#include "ovtcpip/sys/protosw.h"
#include "ovtcpip/sys/socketvar.h"
#include "ovtcpip/sys/stat.h"

namespace ovtcpip {

// Connects descriptor operations to sockets: each function here takes the socket from f_data.
// Reads, writes, polls and ioctls not handled here go on to the protocol's pr_usrreqs, while the
// simple ioctls and stat use the socket buffers directly. Where both buffers are needed, their
// locks are taken one after the other, not nested. soo_close ends the file's use of the socket.
fileops socketops = {soo_read,     soo_write, soo_ioctl, soo_poll,
                     soo_kqfilter, soo_stat,  soo_close, DFLAG_PASSABLE};

namespace {

socket* fp_socket(file* fp) { return static_cast<socket*>(fp->f_data); }

}  // namespace

int soo_read(file* fp, uio* uio, int, call_context*) {
  socket* so = fp_socket(fp);
  // A plain read: nothing is passed to receive an address, mbuf chains or flags, so the data goes
  // to uio alone.
  return so->so_proto->pr_usrreqs->pru_soreceive(so, nullptr, uio, nullptr, nullptr, nullptr);
}

int soo_write(file* fp, uio* uio, int, call_context* td) {
  socket* so = fp_socket(fp);
  return so->so_proto->pr_usrreqs->pru_sosend(so, nullptr, uio, nullptr, nullptr, 0, td);
}

int soo_ioctl(file* fp, unsigned long cmd, void* data, call_context* td) {
  socket* so = fp_socket(fp);
  switch (cmd) {
    case FIONBIO:
      SOCKBUF_LOCK(&so->so_rcv);
      if (*static_cast<int*>(data) != 0)
        so->so_state |= SS_NBIO;
      else
        so->so_state &= static_cast<uint16_t>(~SS_NBIO);
      SOCKBUF_UNLOCK(&so->so_rcv);
      return 0;

    case FIOASYNC: {
      bool on = *static_cast<int*>(data) != 0;
      // The socket lock is the receive buffer's mutex.
      SOCKBUF_LOCK(&so->so_rcv);
      // The asynchronous setting lives in three places, so_state and the flags of both buffers,
      // and they must change together.
      if (on) {
        so->so_state |= SS_ASYNC;
        so->so_rcv.sb_flags |= SB_ASYNC;
      } else {
        so->so_state &= static_cast<uint16_t>(~SS_ASYNC);
        so->so_rcv.sb_flags &= static_cast<uint16_t>(~SB_ASYNC);
      }
      SOCKBUF_UNLOCK(&so->so_rcv);
      SOCKBUF_LOCK(&so->so_snd);
      if (on)
        so->so_snd.sb_flags |= SB_ASYNC;
      else
        so->so_snd.sb_flags &= static_cast<uint16_t>(~SB_ASYNC);
      SOCKBUF_UNLOCK(&so->so_snd);
      return 0;
    }

    case FIONREAD:
      // This is the whole byte count; soo_stat subtracts sb_ctl from the same counter.
      SOCKBUF_LOCK(&so->so_rcv);
      *static_cast<int*>(data) = static_cast<int>(so->so_rcv.sb_cc);
      SOCKBUF_UNLOCK(&so->so_rcv);
      return 0;

    case FIONWRITE:
      SOCKBUF_LOCK(&so->so_snd);
      *static_cast<int*>(data) = static_cast<int>(so->so_snd.sb_cc);
      SOCKBUF_UNLOCK(&so->so_snd);
      return 0;

    case SIOCATMARK:
      SOCKBUF_LOCK(&so->so_rcv);
      *static_cast<int*>(data) = (so->so_rcv.sb_state & SBS_RCVATMARK) != 0;
      SOCKBUF_UNLOCK(&so->so_rcv);
      return 0;

    default:
      if (IOCGROUP(cmd) == 'i') return ifioctl(so, cmd, data, td);  // interface requests
      // protosw_init fills an empty pru_control slot with a stub that returns EOPNOTSUPP.
      return so->so_proto->pr_usrreqs->pru_control(so, cmd, data, nullptr, td);
  }
}

int soo_poll(file* fp, int events, call_context* td) {
  socket* so = fp_socket(fp);
  return so->so_proto->pr_usrreqs->pru_sopoll(so, events, td);
}

int soo_stat(file* fp, stat* ub, call_context*) {
  socket* so = fp_socket(fp);
  *ub = stat{};
  ub->st_mode = S_IFSOCK;
  SOCKBUF_LOCK(&so->so_rcv);
  // Queued data keeps the socket readable after the receive side is shut; the bits go once sb_cc
  // reaches 0.
  if ((so->so_rcv.sb_state & SBS_CANTRCVMORE) == 0 || so->so_rcv.sb_cc != 0)
    ub->st_mode |= S_IRUSR | S_IRGRP | S_IROTH;
  // Both counts are widened to signed before the subtraction, so it cannot wrap.
  ub->st_size = static_cast<int64_t>(so->so_rcv.sb_cc) - static_cast<int64_t>(so->so_rcv.sb_ctl);
  SOCKBUF_UNLOCK(&so->so_rcv);
  SOCKBUF_LOCK(&so->so_snd);
  if ((so->so_snd.sb_state & SBS_CANTSENDMORE) == 0) ub->st_mode |= S_IWUSR | S_IWGRP | S_IWOTH;
  SOCKBUF_UNLOCK(&so->so_snd);
  // Runs last, so the protocol can add to the fields set above; the default pru_sense_null sets
  // st_blksize.
  return so->so_proto->pr_usrreqs->pru_sense(so, ub);
}

// Runs when the last reference to the file goes.
int soo_close(file* fp, call_context*) {
  socket* so = fp_socket(fp);
  // The file is cut off from the socket before soclose, so later operations on it reach badfileops
  // and not a closing socket.
  fp->f_ops = &badfileops;
  fp->f_data = nullptr;
  return so != nullptr ? soclose(so) : 0;
}

}  // namespace ovtcpip
