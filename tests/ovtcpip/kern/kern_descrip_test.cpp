// The descriptor table and the socket system calls, one thread at a time.

#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ovtcpip/sys/errno.h"
#include "ovtcpip/sys/file.h"
#include "ovtcpip/sys/filedesc.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/socketvar.h"
#include "ovtcpip/sys/stat.h"
#include "ovtcpip/vm/uma.h"
#include "tests/ovtcpip/kern/syscall_test_util.h"

namespace ovtcpip_test {
namespace {

using namespace ovtcpip;

// Drives the descriptor table and the socket system calls through wrappers that return the error
// number directly and hand results back through pointers. The tests share the process's one table,
// ovtcpip_proc.p_fd, and several expect particular descriptor numbers, so a test has to close what
// it opens. Where a wrapper does not reach far enough, a test goes below it: to the table's own
// functions, to a file's operations, or to the socket behind a descriptor. Connected pairs come
// from a listener on a port the test names.
class DescriptorTest : public SyscallTest {};

TEST_F(DescriptorTest, NewDescriptorIsTheLowestFree) {
  int a, b, c, d;
  ASSERT_EQ(sys_socket(AF_INET6, SOCK_STREAM, 0, &a), 0);
  ASSERT_EQ(sys_socket(AF_INET6, SOCK_STREAM, 0, &b), 0);
  ASSERT_EQ(sys_socket(AF_INET6, SOCK_STREAM, 0, &c), 0);
  // These exact numbers hold only if the table is empty when the test starts.
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(c, 2);
  EXPECT_EQ(sys_close(a), 0);
  EXPECT_EQ(sys_close(a), EBADF) << "already closed";
  ASSERT_EQ(sys_socket(AF_INET6, SOCK_STREAM, 0, &d), 0);
  EXPECT_EQ(d, 0) << "the freed descriptor comes back first";
  for (int fd : {b, c, d}) EXPECT_EQ(sys_close(fd), 0);
}

TEST_F(DescriptorTest, TableGrowsTo128AndTheNextSocketGetsEmfile) {
  filedesc* fdp = ovtcpip_proc.p_fd;
  std::vector<int> fds;
  int capacity_at_20 = 0;
  int capacity_at_64 = 0;
  int error = 0;
  // The loop ends only when a socket is refused, so the limit is found by running into it.
  for (;;) {
    int fd;
    error = sys_socket(AF_INET6, SOCK_STREAM, 0, &fd);
    if (error != 0) break;
    fds.push_back(fd);
    // With 21 descriptors open, number 20 has just been handed out; with 65 open, number 64 has.
    // Sampling there shows the table's size right after it has to hold that slot: 64, then 128.
    if (fds.size() == 21) capacity_at_20 = fdp->fd_nfiles;
    if (fds.size() == 65) capacity_at_64 = fdp->fd_nfiles;
  }
  // EMFILE is the per-process limit; running out of files for the whole system would be ENFILE.
  EXPECT_EQ(error, EMFILE) << "the descriptor limit, not the file pool, is met first";
  EXPECT_EQ(fds.size(), 128u);
  EXPECT_EQ(fds.back(), 127);
  EXPECT_EQ(capacity_at_20, 64);
  EXPECT_EQ(capacity_at_64, 128);
  EXPECT_EQ(fdp->fd_nfiles, 128);

  // With 128 descriptors open, the freed slot in the middle is the only place left, so the next
  // socket must get 57.
  EXPECT_EQ(sys_close(57), 0);
  int again;
  EXPECT_EQ(sys_socket(AF_INET6, SOCK_STREAM, 0, &again), 0);
  EXPECT_EQ(again, 57);
  // The list still contains 57, which now names the new socket, so this loop closes all 128.
  for (int fd : fds) EXPECT_EQ(sys_close(fd), 0);
}

TEST_F(DescriptorTest, CallsOnBadDescriptorsFail) {
  int kq;
  ASSERT_EQ(sys_kqueue(&kq), 0);
  char buf[4];
  int n;
  struct Row {
    const char* what;
    int fd;
    int error;
  };
  // The first three rows name no open file and give EBADF. The event queue is open but of the
  // wrong kind, so it passes the lookup and fails at the socket check with ENOTSOCK.
  const Row rows[] = {
      {"negative", -1, EBADF},
      {"beyond the table", 500, EBADF},
      {"empty slot", 99, EBADF},
      {"an event queue is not a socket", kq, ENOTSOCK},
  };
  // Each call must fail on the descriptor before it looks at the data, which is why buf is never
  // filled.
  for (const Row& r : rows) {
    EXPECT_EQ(sys_listen(r.fd, 1), r.error) << r.what;
    EXPECT_EQ(sys_send(r.fd, buf, sizeof buf, 0, &n), r.error) << r.what;
    EXPECT_EQ(sys_recv(r.fd, buf, sizeof buf, 0, &n), r.error) << r.what;
    EXPECT_EQ(sys_shutdown(r.fd, SHUT_RDWR), r.error) << r.what;
  }
  EXPECT_EQ(sys_close(500), EBADF);
  EXPECT_EQ(sys_close(kq), 0);
}

TEST_F(DescriptorTest, BindChecksTheAddressLength) {
  int fd;
  ASSERT_EQ(sys_socket(AF_INET6, SOCK_STREAM, 0, &fd), 0);
  call_context td = call_context_new();
  // The buffer is larger than the longest length tried, so the 256-byte row is refused for its
  // length and not for bad memory.
  char big[300] = {};
  struct Row {
    const char* what;
    int len;
    int error;
  };
  // A socket address starts with one byte of length and one of family: 2 bytes is the least that
  // holds both, and 255 the most the length byte can express. A negative length must be refused as
  // such and not be taken for a huge one.
  const Row rows[] = {
      {"longer than 255", 256, ENAMETOOLONG},
      {"shorter than 2", 1, EINVAL},
      {"negative", -1, EINVAL},
  };
  for (const Row& r : rows) {
    // The call is made directly with its argument block, so that the row's length reaches it
    // unchanged.
    bind_args a{fd, big, r.len};
    EXPECT_EQ(syscall_bind(&td, &a), r.error) << r.what;
  }
  // The refused calls must leave the socket unbound, or this bind would fail.
  EXPECT_EQ(sys_bind(fd, 7100), 0);
  EXPECT_EQ(sys_close(fd), 0);
}

TEST_F(DescriptorTest, AcceptCopiesAtMostTheCallersRoom) {
  struct Row {
    const char* what;
    uint32_t room;
    uint32_t stored;
  };
  const Row rows[] = {
      {"16-byte buffer gets 16 of the 28 bytes", 16, 16},
      {"64-byte buffer gets the whole 28-byte address", 64, 28},
      {"zero room stores nothing", 0, 0},
  };
  int listener = listen_fd(7200);
  ASSERT_GE(listener, 0);
  for (const Row& r : rows) {
    // Each accept takes one connection off the queue, so every row needs a client of its own.
    int client = connect_fd(7200);
    ASSERT_GE(client, 0);
    unsigned char name[64];
    // The fill marks bytes the call has not touched; the check at name[r.stored] relies on it.
    std::memset(name, 0xee, sizeof name);
    // The length goes in as the room available and comes out as the bytes stored, so a 16-byte
    // buffer reports 16 and not the full 28.
    uint32_t len = r.room;
    int server = -1;
    EXPECT_EQ(sys_accept(listener, name, &len, &server), 0) << r.what;
    EXPECT_EQ(len, r.stored) << r.what;
    if (r.stored >= 2) {
      // The address's own length byte says 28 even when only 16 bytes were copied, which lets a
      // caller notice the cut.
      EXPECT_EQ(name[0], 28) << r.what;
      EXPECT_EQ(name[1], AF_INET6) << r.what;
    }
    EXPECT_EQ(name[r.stored], 0xee) << r.what << ": nothing written past the stored length";
    EXPECT_EQ(sys_close(server), 0);
    EXPECT_EQ(sys_close(client), 0);
  }
  EXPECT_EQ(sys_close(listener), 0);
}

TEST_F(DescriptorTest, AcceptRefusesBadArguments) {
  int plain, listener = listen_fd(7201);
  ASSERT_EQ(sys_socket(AF_INET6, SOCK_STREAM, 0, &plain), 0);
  char name[28];
  // As a signed 32-bit number this is the most negative value.
  uint32_t negative = 0x80000000u;
  int fd;
  // No client has connected, so the length has to be checked before the call waits for a
  // connection; otherwise it would block here.
  EXPECT_EQ(sys_accept(listener, name, &negative, &fd), EINVAL) << "negative address length";
  EXPECT_EQ(sys_accept(plain, nullptr, nullptr, &fd), EINVAL) << "not listening";
  EXPECT_EQ(sys_close(plain), 0);
  EXPECT_EQ(sys_close(listener), 0);
}

TEST_F(DescriptorTest, NonBlockingAcceptAndInheritedNonBlocking) {
  int listener = listen_fd(7202);
  ASSERT_GE(listener, 0);
  int flags;
  ASSERT_EQ(sys_fcntl(listener, F_SETFL, O_NONBLOCK, nullptr), 0);
  int fd;
  EXPECT_EQ(sys_accept(listener, nullptr, nullptr, &fd), EWOULDBLOCK) << "nothing queued";

  int client = connect_fd(7202);
  int server;
  ASSERT_EQ(sys_accept(listener, nullptr, nullptr, &server), 0);
  // The accepted descriptor was never switched itself, so a non-blocking flag found here can only
  // come from the listener.
  EXPECT_EQ(sys_fcntl(server, F_GETFL, 0, &flags), 0);
  // Read and write are 1 and 2 and non-blocking is 4, together 7; the reported form is one less,
  // 6, which is O_RDWR with O_NONBLOCK.
  EXPECT_EQ(flags, 6) << "read, write and non-blocking, minus 1";
  char buf[8];
  int n;
  // The client has sent nothing, so this shows that the inherited mode is really in force: a
  // blocking socket would wait.
  EXPECT_EQ(sys_recv(server, buf, sizeof buf, 0, &n), EWOULDBLOCK);
  for (int x : {server, client, listener}) EXPECT_EQ(sys_close(x), 0);
}

TEST_F(DescriptorTest, FcntlSwitchesBlockingModeAndRefusesOtherCommands) {
  fd_pair p = make_fd_pair(7203);
  ASSERT_GE(p.server, 0);
  int flags;
  char buf[8];
  int n;
  struct Step {
    const char* what;
    long arg;
    int flags_after;
    int recv_error;
  };
  // A recv_error of 0 means that no receive is tried, since on a blocking socket with no data it
  // would not return.
  const Step steps[] = {
      {"non-blocking", O_NONBLOCK, 6, EWOULDBLOCK},
      {"blocking again", 0, 2, 0},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(sys_fcntl(p.server, F_SETFL, s.arg, nullptr), 0) << s.what;
    EXPECT_EQ(sys_fcntl(p.server, F_GETFL, 0, &flags), 0) << s.what;
    EXPECT_EQ(flags, s.flags_after) << s.what;
    // The mode must reach the socket too, not just the file's flags.
    EXPECT_EQ((fd_socket(p.server)->so_state & SS_NBIO) != 0, s.arg != 0) << s.what;
    if (s.recv_error != 0) {
      EXPECT_EQ(sys_recv(p.server, buf, sizeof buf, 0, &n), s.recv_error);
    }
  }
  // The lock commands get real memory to point at, so that EINVAL is about the command and not
  // about a bad address.
  unsigned char lock_record[24] = {};
  struct Row {
    int cmd;
    long arg;
    int error;
  };
  const Row rows[] = {
      {F_DUPFD, 0, EINVAL},
      {F_GETFD, 0, EINVAL},
      {F_SETOWN, 0, EINVAL},
      {F_GETLK, reinterpret_cast<long>(lock_record), EINVAL},
      {F_SETLKW, reinterpret_cast<long>(lock_record), EINVAL},
  };
  for (const Row& r : rows) EXPECT_EQ(sys_fcntl(p.server, r.cmd, r.arg, nullptr), r.error) << r.cmd;
  EXPECT_EQ(sys_fcntl(99, F_GETFL, 0, nullptr), EBADF);
  p.close_all();
}

// A descriptor whose file its creator has not filled in yet (socket() between
// falloc and setting the socket operations) is not open for anyone else.
TEST_F(DescriptorTest, FcntlOnADescriptorStillBeingSetUpIsEbadf) {
  call_context td = call_context_new();
  file* fp = nullptr;
  int fd = -1;
  // falloc reserves the slot and hands back a file that has no operations yet, the state between
  // the two halves of socket().
  ASSERT_EQ(falloc(&td, &fp, &fd), 0);
  struct Row {
    const char* what;
    int cmd;
    long arg;
  };
  const Row rows[] = {
      {"get flags", F_GETFL, 0},
      {"set non-blocking", F_SETFL, O_NONBLOCK},
      {"set blocking", F_SETFL, 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(sys_fcntl(fd, r.cmd, r.arg, nullptr), EBADF) << r.what;
  }
  // Two references have to go: fdclose empties the slot and drops the table's, and fdrop releases
  // the one falloc gave the caller.
  fdclose(ovtcpip_proc.p_fd, fp, fd, &td);
  fdrop(fp, &td);
}

// A descriptor given up by its creator after it was set up (accept when the
// connection aborts before it is taken) may already be watched: the watch
// must go with the descriptor, or it keeps the socket open for good.
TEST_F(DescriptorTest, DiscardingAWatchedDescriptorLetsItsSocketGo) {
  int kq = -1, fd = -1;
  ASSERT_EQ(sys_kqueue(&kq), 0);
  ASSERT_EQ(sys_socket(AF_INET6, SOCK_STREAM, 0, &fd), 0);
  uma_zone_t sockets = uma_zone_find("socket");
  // Counted after the socket exists, so letting it go must lower the number by exactly one.
  const auto open_sockets = uma_zone_inuse(sockets);
  const kevent add{static_cast<uint32_t>(fd), EVFILT_READ, EV_ADD, 0, 0, nullptr};
  ASSERT_EQ(sys_kevent(kq, &add, 1, nullptr, 0, nullptr, nullptr), 0);

  call_context td = call_context_new();
  file* fp = nullptr;
  // fget takes a reference of its own, standing in for the one a creator holds while it gives the
  // descriptor up; the fdrop below returns it.
  ASSERT_EQ(fget(&td, fd, &fp), 0);
  fdclose(ovtcpip_proc.p_fd, fp, fd, &td);
  fdrop(fp, &td);

  EXPECT_EQ(uma_zone_inuse(sockets), open_sockets - 1) << "the watch let go of the file";
  const kevent del{static_cast<uint32_t>(fd), EVFILT_READ, EV_DELETE, 0, 0, nullptr};
  // The number no longer names an open file, so not even removing the watch is possible through
  // it.
  EXPECT_EQ(sys_kevent(kq, &del, 1, nullptr, 0, nullptr, nullptr), EBADF);
  EXPECT_EQ(sys_close(kq), 0);
}

TEST_F(DescriptorTest, IoctlsAnswerReadableBytesAndModes) {
  fd_pair p = make_fd_pair(7204);
  ASSERT_GE(p.server, 0);
  int sent;
  ASSERT_EQ(sys_send(p.client, "hello", 5, 0, &sent), 0);
  EXPECT_EQ(sent, 5);

  filedesc* fdp = ovtcpip_proc.p_fd;
  // The file is borrowed from the table without a reference, so it is valid only until the pair is
  // closed at the end.
  file* fp = fdp->fd_ofiles[p.server];
  call_context td = call_context_new();
  int value = -1;
  EXPECT_EQ(fp->f_ops->fo_ioctl(fp, FIONREAD, &value, &td), 0);
  EXPECT_EQ(value, 5);
  EXPECT_EQ(fp->f_ops->fo_ioctl(fp, SIOCATMARK, &value, &td), 0);
  // No urgent data was sent, so the read position is not at a mark.
  EXPECT_EQ(value, 0);
  ovtcpip::stat st{};
  EXPECT_EQ(fp->f_ops->fo_stat(fp, &st, &td), 0);
  // 0xc000 is the socket file type; 0x124 and 0x92 are octal 0444 and 0222, read and write
  // permission for all.
  EXPECT_EQ(st.st_mode, 0xc000u | 0x124u | 0x92u) << "socket, readable and writable";
  // For a socket the size is the number of bytes waiting to be read, here the five of "hello"; the
  // block size is the send buffer's limit.
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(st.st_blksize, static_cast<int32_t>(fd_socket(p.server)->so_snd.sb_hiwat));
  int on = 1;
  EXPECT_EQ(fp->f_ops->fo_ioctl(fp, FIOASYNC, &on, &td), 0);
  socket* so = fd_socket(p.server);
  // Asynchronous mode is held in three places, the socket and both its buffers, and one call must
  // set them together.
  EXPECT_NE(so->so_state & SS_ASYNC, 0);
  EXPECT_NE(so->so_rcv.sb_flags & SB_ASYNC, 0);
  EXPECT_NE(so->so_snd.sb_flags & SB_ASYNC, 0);
  int off = 0;
  EXPECT_EQ(fp->f_ops->fo_ioctl(fp, FIOASYNC, &off, &td), 0);
  EXPECT_EQ(so->so_state & SS_ASYNC, 0);
  EXPECT_EQ(so->so_snd.sb_flags & SB_ASYNC, 0);

  char buf[16];
  int got;
  // The queries above only look at the data, so all five bytes are still there to be received.
  EXPECT_EQ(sys_recv(p.server, buf, sizeof buf, 0, &got), 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(got)), "hello");
  p.close_all();
}

TEST_F(DescriptorTest, SocketOptionsThroughTheSystemCall) {
  int fd;
  ASSERT_EQ(sys_socket(AF_INET6, SOCK_STREAM, 0, &fd), 0);
  int32_t one = 1;
  int16_t two_bytes = 1;
  struct Row {
    const char* what;
    int level, name;
    const void* val;
    int len;
    int error;
  };
  // The first row turns the option on; the others must each fail with their own error. A 2-byte
  // value cannot fill the 4-byte int the option takes, and a null value is an error because its
  // length is not zero.
  const Row rows[] = {
      {"SO_REUSEADDR on", SOL_SOCKET, SO_REUSEADDR, &one, 4, 0},
      {"value too short", SOL_SOCKET, SO_REUSEADDR, &two_bytes, 2, EINVAL},
      {"missing value with a length", SOL_SOCKET, SO_REUSEADDR, nullptr, 4, EFAULT},
      {"negative length", SOL_SOCKET, SO_REUSEADDR, &one, -4, EINVAL},
      {"SO_ACCEPTCONN cannot be set", SOL_SOCKET, SO_ACCEPTCONN, &one, 4, ENOPROTOOPT},
      {"option 0x1009", SOL_SOCKET, 0x1009, &one, 4, EOPNOTSUPP},
  };
  for (const Row& r : rows) EXPECT_EQ(sys_setsockopt(fd, r.level, r.name, r.val, r.len), r.error) << r.what;
  // Checked after all the rows, so it also shows that the refused calls did not clear the option.
  EXPECT_NE(fd_socket(fd)->so_options & SO_REUSEADDR, 0);
  EXPECT_EQ(sys_setsockopt(99, SOL_SOCKET, SO_REUSEADDR, &one, 4), EBADF);
  EXPECT_EQ(sys_close(fd), 0);
}

// A missing buffer with a length, or a length no transfer can have, is the
// caller's error and moves nothing; the data stays for a proper receive.
TEST_F(DescriptorTest, SendAndReceiveRefuseMissingOrImpossibleBuffers) {
  fd_pair p = make_fd_pair(7206);
  ASSERT_GE(p.server, 0);
  int n;
  ASSERT_EQ(sys_send(p.client, "data", 4, 0, &n), 0);
  char buf[16];
  struct Row {
    const char* what;
    void* buf;
    size_t len;
    int error;
  };
  // The last row adds in size_t, since INT_MAX + 1 would overflow as an int. One byte more than an
  // int can count is already refused, because the count comes back through an int.
  const Row rows[] = {
      {"no buffer, 100 bytes", nullptr, 100, EFAULT},
      {"no buffer, 1 byte", nullptr, 1, EFAULT},
      {"2^63 bytes", buf, size_t{1} << 63, EINVAL},
      {"2^64 - 1 bytes", buf, SIZE_MAX, EINVAL},
      {"just past INT_MAX", buf, size_t{INT_MAX} + 1, EINVAL},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(sys_recv(p.server, r.buf, r.len, 0, &n), r.error) << "receive, " << r.what;
    EXPECT_EQ(sys_send(p.client, r.buf, r.len, 0, &n), r.error) << "send, " << r.what;
  }
  // With no bytes asked for, a null buffer is fine, and the queued data must stay where it is.
  EXPECT_EQ(sys_recv(p.server, nullptr, 0, MSG_DONTWAIT, &n), 0) << "no buffer and no bytes";
  ASSERT_EQ(sys_recv(p.server, buf, sizeof buf, 0, &n), 0);
  // Exactly "data" shows both things at once: the refused receives took nothing, and the refused
  // sends added nothing.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "data");
  p.close_all();
}

TEST_F(DescriptorTest, SendAndReceiveThroughDescriptors) {
  fd_pair p = make_fd_pair(7205);
  ASSERT_GE(p.server, 0);
  int sent, got;
  char buf[64];
  ASSERT_EQ(sys_send(p.client, "ping", 4, 0, &sent), 0);
  EXPECT_EQ(sent, 4);
  ASSERT_EQ(sys_recv(p.server, buf, sizeof buf, 0, &got), 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(got)), "ping");

  // A short send that would block reports what went.
  tsp_config().sndspace = 8192;
  std::vector<char> big(20000, 'x');
  ASSERT_EQ(sys_fcntl(p.client, F_SETFL, O_NONBLOCK, nullptr), 0);
  // Nobody reads on the other side, so the buffers fill before 20000 bytes have gone. Part of the
  // data was taken, so the call succeeds and sent holds the partial count.
  EXPECT_EQ(sys_send(p.client, big.data(), big.size(), 0, &sent), 0);
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, 20000);
  int again;
  EXPECT_EQ(sys_send(p.client, big.data(), big.size(), 0, &again), EWOULDBLOCK)
      << "nothing moved: the error stands";

  // Everything that went arrives; once the peer has closed, a receive gives 0.
  int total = 0;
  // The descriptor is in blocking mode, so each receive waits for data and must bring at least one
  // byte; the loop therefore moves towards sent on every pass.
  while (total < sent) {
    ASSERT_EQ(sys_recv(p.server, big.data(), big.size(), 0, &got), 0);
    ASSERT_GT(got, 0);
    total += got;
  }
  EXPECT_EQ(total, sent);
  EXPECT_EQ(sys_close(p.client), 0);
  // The descriptor is closed already; clearing it keeps the final close_all from being handed a
  // stale number.
  p.client = -1;
  // Success with 0 bytes is the end of the stream, distinct from EWOULDBLOCK, which means only
  // that nothing has arrived yet.
  EXPECT_EQ(sys_recv(p.server, big.data(), big.size(), 0, &got), 0);
  EXPECT_EQ(got, 0);
  p.close_all();
}

TEST_F(DescriptorTest, SendOnAShutSideIsEpipeWithoutASignal) {
  fd_pair p = make_fd_pair(7206);
  ASSERT_GE(p.client, 0);
  EXPECT_EQ(sys_shutdown(p.client, SHUT_WR), 0);
  int sent;
  // Shutting the write side makes a later send fail at once with EPIPE, and the test itself goes
  // on running, as no signal ends the process.
  EXPECT_EQ(sys_send(p.client, "x", 1, 0, &sent), EPIPE);
  // The valid directions are 0, 1 and 2, so 3 is the first value past them.
  EXPECT_EQ(sys_shutdown(p.client, 3), EINVAL);
  p.close_all();
}

}  // namespace
}  // namespace ovtcpip_test
