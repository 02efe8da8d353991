// Event queues on one thread: registration rules, level-triggered, one-shot
// and clear watches, error reporting, time-outs and the link-state filter.

#include <chrono>
#include <cstring>
#include <vector>

#include "ovtcpip/sys/errno.h"
#include "ovtcpip/sys/event.h"
#include "ovtcpip/sys/file.h"
#include "ovtcpip/sys/filedesc.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/stat.h"
#include "tests/ovtcpip/kern/syscall_test_util.h"

namespace ovtcpip_test {
namespace {

using namespace ovtcpip;

// Builds one change record. The data field stays 0, and the descriptor is stored as an unsigned
// 32-bit ident, so the tests cast descriptors the same way when they compare them with a reported
// ident.
kevent change(int fd, int filter, int flags, void* udata = nullptr, uint32_t fflags = 0) {
  return kevent{static_cast<uint32_t>(fd), static_cast<int16_t>(filter),
                static_cast<uint16_t>(flags), fflags, 0, udata};
}

constexpr ::timespec kNoWait{0, 0};

// Gives each test a fresh queue in kq_. The base fixture is set up before the queue is created and
// torn down after it is closed, because the queue is a descriptor of the stack under test.
class EventQueueTest : public SyscallTest {
 protected:
  void SetUp() override {
    SyscallTest::SetUp();
    ASSERT_EQ(sys_kqueue(&kq_), 0);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, and kq_ is still -1 if no
    // queue was made.
    if (kq_ >= 0) {
      EXPECT_EQ(sys_close(kq_), 0);
    }
    SyscallTest::TearDown();
  }
  // Passes no room for events, so a failed change comes back as the return value instead of as an
  // EV_ERROR event. Tests compare this result directly with an errno.
  int submit(const kevent& kev) { return sys_kevent(kq_, &kev, 1, nullptr, 0, nullptr, nullptr); }
  // Collects without waiting (one tick); the events found.
  std::vector<kevent> collect(int capacity = 8) {
    std::vector<kevent> out(static_cast<size_t>(capacity));
    // The count starts at -1 so that a call that fails without storing one yields an empty vector.
    // Without the clamp below, -1 would turn into a huge size_t.
    int n = -1;
    EXPECT_EQ(sys_kevent(kq_, nullptr, 0, out.data(), capacity, &kNoWait, &n), 0);
    out.resize(static_cast<size_t>(n < 0 ? 0 : n));
    return out;
  }
  int kq_ = -1;
};

TEST_F(EventQueueTest, RecordIsCopiedWholeWithItsPointer) {
  static_assert(sizeof(void*) != 8 || sizeof(kevent) == 24, "user data is a full pointer");
  fd_pair p = make_fd_pair(7300);
  int sent;
  ASSERT_EQ(sys_send(p.client, "hello", 5, 0, &sent), 0);
  int marker = 0;
  // The five bytes were sent before the watch exists, so the registration itself has to notice
  // that the socket is ready; no later arrival will trigger it.
  ASSERT_EQ(submit(change(p.server, EVFILT_READ, EV_ADD, &marker)), 0);
  std::vector<kevent> ev = collect();
  ASSERT_EQ(ev.size(), 1u) << "data already queued is reported at once";
  EXPECT_EQ(ev[0].ident, static_cast<uint32_t>(p.server));
  EXPECT_EQ(ev[0].filter, EVFILT_READ);
  EXPECT_EQ(ev[0].data, 5);
  EXPECT_EQ(ev[0].udata, &marker);
  EXPECT_EQ(ev[0].flags & (EV_ADD | EV_DELETE), 0) << "registration flags are not reported";
  p.close_all();
}

TEST_F(EventQueueTest, WatchKindsReportAsTheirFlagsSay) {
  struct Row {
    const char* what;
    int flags;
    size_t first, second;  // events in two collections without reading
    bool gone_after;       // the watch no longer exists
  };
  // The one-shot and clear rows both collect 1 and then 0 events, and only the final delete tells
  // them apart. The one-shot watch is already gone, so the delete gives ENOENT, while the clear
  // watch is merely quiet and the delete gives 0.
  const Row rows[] = {
      {"level-triggered: reported while the data stays", EV_ADD, 1, 1, false},
      {"one-shot: reported once, then gone", EV_ADD | EV_ONESHOT, 1, 0, true},
      {"clear: reported once per change", EV_ADD | EV_CLEAR, 1, 0, false},
      {"disabled: not reported", EV_ADD | EV_DISABLE, 0, 0, false},
  };
  uint16_t port = 7310;
  for (const Row& r : rows) {
    fd_pair p = make_fd_pair(port++);
    int sent;
    ASSERT_EQ(sys_send(p.client, "abc", 3, 0, &sent), 0);
    ASSERT_EQ(submit(change(p.server, EVFILT_READ, r.flags)), 0) << r.what;
    EXPECT_EQ(collect().size(), r.first) << r.what;
    EXPECT_EQ(collect().size(), r.second) << r.what;
    // The delete doubles as a probe for whether the watch still exists.
    EXPECT_EQ(submit(change(p.server, EVFILT_READ, EV_DELETE)), r.gone_after ? ENOENT : 0)
        << r.what;
    p.close_all();
  }
}

TEST_F(EventQueueTest, ClearWatchFiresAgainOnNewDataAndReadWatchStopsWhenDrained) {
  fd_pair p = make_fd_pair(7320);
  int sent, got;
  char buf[16];
  ASSERT_EQ(submit(change(p.server, EVFILT_READ, EV_ADD | EV_CLEAR)), 0);
  // The client side gets a plain level-triggered watch. It stays silent until the server sends, so
  // the counts up to that point come from the clear watch alone.
  ASSERT_EQ(submit(change(p.client, EVFILT_READ, EV_ADD)), 0);
  EXPECT_EQ(collect().size(), 0u);
  ASSERT_EQ(sys_send(p.client, "a", 1, 0, &sent), 0);
  ASSERT_EQ(collect().size(), 1u);
  EXPECT_EQ(collect().size(), 0u);
  ASSERT_EQ(sys_send(p.client, "b", 1, 0, &sent), 0);
  std::vector<kevent> ev = collect();
  ASSERT_EQ(ev.size(), 1u);
  // Nobody has read the first byte, so data counts all unread bytes, "a" and "b", and not just
  // those that arrived since the last report.
  EXPECT_EQ(ev[0].data, 2);

  ASSERT_EQ(sys_send(p.server, "xy", 2, 0, &sent), 0);
  // Only the client's watch fires here: the server's two bytes are still unread, but its clear
  // watch has seen nothing new.
  ASSERT_EQ(collect().size(), 1u);
  ASSERT_EQ(sys_recv(p.client, buf, sizeof buf, 0, &got), 0);
  EXPECT_EQ(collect().size(), 0u) << "a drained socket is no longer readable";
  p.close_all();
}

TEST_F(EventQueueTest, EnablingADisabledWatchReportsItsPendingEvent) {
  fd_pair p = make_fd_pair(7330);
  int sent;
  ASSERT_EQ(submit(change(p.server, EVFILT_READ, EV_ADD | EV_DISABLE)), 0);
  ASSERT_EQ(sys_send(p.client, "a", 1, 0, &sent), 0);
  EXPECT_EQ(collect().size(), 0u);
  // No data arrives after this point, so the event must come from the byte received while the
  // watch was disabled.
  ASSERT_EQ(submit(change(p.server, EVFILT_READ, EV_ENABLE)), 0);
  EXPECT_EQ(collect().size(), 1u);
  p.close_all();
}

TEST_F(EventQueueTest, AddingTwiceKeepsOneWatchWithTheSecondUserData) {
  fd_pair p = make_fd_pair(7340);
  int first = 1, second = 2, sent;
  ASSERT_EQ(submit(change(p.server, EVFILT_READ, EV_ADD, &first)), 0);
  // Queue, descriptor and filter identify a watch, so the second add updates the existing one. One
  // byte therefore produces one event, carrying the newer pointer.
  ASSERT_EQ(submit(change(p.server, EVFILT_READ, EV_ADD, &second)), 0);
  ASSERT_EQ(sys_send(p.client, "a", 1, 0, &sent), 0);
  std::vector<kevent> ev = collect();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].udata, &second);
  p.close_all();
}

TEST_F(EventQueueTest, WriteAndListenWatches) {
  int listener = listen_fd(7350);
  ASSERT_EQ(submit(change(listener, EVFILT_READ, EV_ADD)), 0);
  EXPECT_EQ(collect().size(), 0u) << "nothing queued on the listener";
  int client = connect_fd(7350);
  std::vector<kevent> ev = collect();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].ident, static_cast<uint32_t>(listener));
  EXPECT_EQ(ev[0].data, 1) << "a listener reports its queue length";
  int server;
  // Accepting takes the only connection off the listener's queue. The watch is level-triggered, so
  // it falls silent without being deleted.
  ASSERT_EQ(sys_accept(listener, nullptr, nullptr, &server), 0);
  EXPECT_EQ(collect().size(), 0u) << "queue empty again";

  ASSERT_EQ(submit(change(client, EVFILT_WRITE, EV_ADD)), 0);
  ev = collect();
  // The listener's watch is still registered but has an empty queue, so the single event belongs
  // to the new write watch.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].filter, EVFILT_WRITE);
  EXPECT_GT(ev[0].data, 0) << "free send space";
  for (int fd : {server, client, listener}) EXPECT_EQ(sys_close(fd), 0);
}

TEST_F(EventQueueTest, ChangeErrorsAreReturnedOrReportedAsEvents) {
  fd_pair p = make_fd_pair(7360);
  struct Row {
    const char* what;
    kevent kev;
    int error;
  };
  // The filters -4, 0 and 1 lie just outside both ends of the valid range. Every row goes through
  // submit, which has no event room, so each error is the call's own return value.
  const Row rows[] = {
      {"delete of a missing watch", change(p.server, EVFILT_READ, EV_DELETE), ENOENT},
      {"change of a missing watch", change(p.server, EVFILT_READ, EV_ENABLE), ENOENT},
      {"filter outside -3..-1", change(p.server, -4, EV_ADD), EINVAL},
      {"positive filter", change(p.server, 1, EV_ADD), EINVAL},
      {"filter 0", change(p.server, 0, EV_ADD), EINVAL},
      {"descriptor not open", change(99, EVFILT_READ, EV_ADD), EBADF},
      {"a queue watching itself", change(kq_, EVFILT_READ, EV_ADD), EINVAL},
      {"link-state filter on a socket", change(p.server, EVFILT_NETDEV, EV_ADD), EINVAL},
  };
  for (const Row& r : rows) EXPECT_EQ(submit(r.kev), r.error) << r.what;

  // With room in the event list a failed change becomes an event.
  kevent changes[2] = {change(99, EVFILT_READ, EV_ADD), change(p.server, EVFILT_WRITE, EV_ADD)};
  kevent out[4];
  int n = -1;
  // The bad change comes first, which shows that processing goes on after a failure. The write
  // watch added second is ready at once, yet it is left out of this result: a call that has errors
  // to report returns them without collecting. The next collect then finds it.
  ASSERT_EQ(sys_kevent(kq_, changes, 2, out, 4, &kNoWait, &n), 0);
  ASSERT_EQ(n, 1) << "only the error is returned";
  // An exact comparison: the EV_ADD of the submitted change is not carried into the error event,
  // and the errno travels in data.
  EXPECT_EQ(out[0].flags, EV_ERROR);
  EXPECT_EQ(out[0].data, EBADF);
  EXPECT_EQ(out[0].ident, 99u);
  EXPECT_EQ(collect().size(), 1u) << "the good change was registered";

  EXPECT_EQ(sys_kevent(kq_, nullptr, 0, out, -1, &kNoWait, &n), EINVAL);
  EXPECT_EQ(sys_kevent(p.server, nullptr, 0, out, 4, &kNoWait, &n), EBADF) << "not a queue";
  p.close_all();
}

TEST_F(EventQueueTest, MissingEventArrayIsRefusedBeforeAnythingChanges) {
  fd_pair p = make_fd_pair(7365);
  int sent;
  ASSERT_EQ(sys_send(p.client, "a", 1, 0, &sent), 0);
  // A watch that is ready from the start. If a refused call below had consumed or removed it, the
  // collection after the loop would come up short.
  ASSERT_EQ(submit(change(p.client, EVFILT_WRITE, EV_ADD)), 0);
  const kevent failing = change(99, EVFILT_READ, EV_ADD);
  // The server already holds an unread byte, so this watch would show up as a second event if a
  // refused call had registered it.
  const kevent good = change(p.server, EVFILT_READ, EV_ADD);
  struct Row {
    const char* what;
    const kevent* changes;
    int nchanges;
    int nevents;
  };
  const Row rows[] = {
      {"a failed change with room but no array", &failing, 1, 4},
      {"a good change with room but no array", &good, 1, 4},
      {"only collecting, with room but no array", nullptr, 0, 4},
      {"changes counted but no change array", nullptr, 1, 0},
  };
  for (const Row& r : rows) {
    // Preset so that the loop can tell that a refused call leaves the caller's count alone.
    int n = -1;
    EXPECT_EQ(sys_kevent(kq_, r.changes, r.nchanges, nullptr, r.nevents, &kNoWait, &n), EFAULT)
        << r.what;
    EXPECT_EQ(n, -1) << r.what << ": no count";
  }
  // Nothing was registered and the ready watch is still there.
  std::vector<kevent> ev = collect();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].ident, static_cast<uint32_t>(p.client));
  // No array and no room is a plain registration.
  EXPECT_EQ(sys_kevent(kq_, &good, 1, nullptr, 0, nullptr, nullptr), 0);
  // Two events now: the client's write watch from the start and the server's read watch just
  // added.
  EXPECT_EQ(collect().size(), 2u);

  // A change error whose report cannot be written fails the call rather
  // than counting an event the caller never got.
  struct failing_copy {
    static int copyout(void*, kevent*, int) { return EFAULT; }
    // Copies from the same address on every call without advancing arg, which is enough here
    // because only one change is submitted.
    static int copyin(void* arg, kevent* kevp, int count) {
      std::memcpy(kevp, arg, sizeof(kevent) * static_cast<size_t>(count));
      return 0;
    }
  };
  // The copy functions receive arg as a plain void pointer, hence the cast; copyin only reads from
  // it.
  kevent_copyops ops{const_cast<kevent*>(&failing), failing_copy::copyout, failing_copy::copyin};
  call_context td = call_context_new();
  td.td_retval[0] = -1;
  // Calls the inner function directly so that the copy functions can be replaced. With room for 4
  // events the EBADF of the change would normally become an event, so the EFAULT comes from the
  // copyout that tries to deliver it.
  EXPECT_EQ(kern_kevent(&td, kq_, 1, 4, &ops, &kNoWait), EFAULT);
  p.close_all();
}

TEST_F(EventQueueTest, ClosingADescriptorRemovesItsWatches) {
  fd_pair p = make_fd_pair(7370);
  int sent;
  ASSERT_EQ(sys_send(p.client, "a", 1, 0, &sent), 0);
  ASSERT_EQ(submit(change(p.server, EVFILT_READ, EV_ADD)), 0);
  ASSERT_EQ(submit(change(p.server, EVFILT_WRITE, EV_ADD)), 0);
  // The unread byte makes the read watch ready and free send space makes the write watch ready, so
  // both are live before the close.
  ASSERT_EQ(collect().size(), 2u);
  EXPECT_EQ(sys_close(p.server), 0);
  // Forgets the closed number, since the socket created below can be given the same one and p must
  // no longer refer to it.
  p.server = -1;
  EXPECT_EQ(collect().size(), 0u);
  // The descriptor number is reused by a new socket without old watches.
  int fresh;
  ASSERT_EQ(sys_socket(AF_INET6, SOCK_STREAM, 0, &fresh), 0);
  // ENOENT proves that the new socket did not inherit the read watch registered under the old
  // number.
  EXPECT_EQ(submit(change(fresh, EVFILT_READ, EV_DELETE)), ENOENT);
  EXPECT_EQ(sys_close(fresh), 0);
  p.close_all();
}

TEST_F(EventQueueTest, ManyReadyWatchesAreCopiedOutInBatches) {
  std::vector<fd_pair> pairs;
  for (uint16_t i = 0; i < 11; i++) {
    pairs.push_back(make_fd_pair(static_cast<uint16_t>(7400 + i)));
    int sent;
    ASSERT_EQ(sys_send(pairs.back().client, "z", 1, 0, &sent), 0);
    // The byte is already queued, so each watch becomes ready as it is added. That fixes the order
    // checked below: pairs[0] first, pairs[10] last.
    ASSERT_EQ(submit(change(pairs.back().server, EVFILT_READ, EV_ADD)), 0);
  }
  std::vector<kevent> ev = collect(16);
  ASSERT_EQ(ev.size(), 11u);
  for (size_t i = 0; i < ev.size(); i++)
    EXPECT_EQ(ev[i].ident, static_cast<uint32_t>(pairs[i].server)) << "in order of readiness";
  // The watches are level-triggered and nothing was read, so all 11 are still ready and only the
  // capacity holds the result to 5.
  EXPECT_EQ(collect(5).size(), 5u) << "capacity limits a collection";
  for (fd_pair& p : pairs) p.close_all();
}

TEST_F(EventQueueTest, TimeOutsBoundTheWait) {
  struct Row {
    const char* what;
    ::timespec timeout;
    long min_ms, max_ms;
  };
  // The second time-out is 1 s plus 500000000 ns. Its lower bound allows the wait to end up to 100
  // ms early, and the upper bounds are loose so that a slow machine does not fail the test.
  const Row rows[] = {
      {"zero waits one tick", {0, 0}, 0, 1000},
      {"1500 ms", {1, 500000000}, 1400, 6000},
  };
  kevent out[1];
  for (const Row& r : rows) {
    auto start = std::chrono::steady_clock::now();
    int n = -1;
    EXPECT_EQ(sys_kevent(kq_, nullptr, 0, out, 1, &r.timeout, &n), 0) << r.what;
    long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count());
    EXPECT_EQ(n, 0) << r.what;
    EXPECT_GE(ms, r.min_ms) << r.what;
    EXPECT_LE(ms, r.max_ms) << r.what;
  }
  // Negative seconds, negative nanoseconds, and a nanosecond part of a full second, one more than
  // the largest valid value of 999999999.
  const ::timespec bad[] = {{-1, 0}, {0, -1000}, {0, 1000000000}};
  for (const ::timespec& t : bad) {
    int n;
    EXPECT_EQ(sys_kevent(kq_, nullptr, 0, out, 1, &t, &n), EINVAL) << t.tv_sec << "/" << t.tv_nsec;
  }
}

// ---- link state: a stand-in for the interface descriptor ----

knlist g_link_watchers;
void filt_link_detach(knote* kn) { knlist_remove(&g_link_watchers, kn, 0); }
// Keeps those bits of the hint that the watch asked for and reports ready once one has been
// recorded. For a watch on NOTE_LINKDOWN, a NOTE_LINKUP hint is masked to 0 and leaves it idle,
// while NOTE_LINKDOWN sets kn_fflags. A hint of 0 adds nothing and only repeats the answer from
// the bits already stored.
int filt_link_event(knote* kn, long hint) {
  if (hint != 0) kn->kn_fflags |= static_cast<uint32_t>(hint) & kn->kn_sfflags;
  return kn->kn_fflags != 0;
}
// The attach slot is null because link_kqfilter puts the knote on the list itself.
filterops link_filtops = {1, nullptr, filt_link_detach, filt_link_event};
int link_kqfilter(file*, knote* kn) {
  if (kn->kn_filter != EVFILT_NETDEV) return EINVAL;
  // Set before the knote joins the list, because a notification on the list calls the event
  // function through kn_fop.
  kn->kn_fop = &link_filtops;
  knlist_add(&g_link_watchers, kn, 0);
  return 0;
}
// Only disconnects the file from its operations and data. It does not touch the watch list; the
// knotes are detached as part of closing the descriptor, through filt_link_detach.
int link_close(file* fp, call_context*) {
  fp->f_ops = &badfileops;
  fp->f_data = nullptr;
  return 0;
}
// Only the kqfilter and close slots are filled, so the test must not read, write, poll or stat
// this descriptor.
fileops link_fileops = {nullptr, nullptr, nullptr, nullptr, link_kqfilter, nullptr, link_close, 0};

TEST_F(EventQueueTest, LinkStateWatchReportsLinkDown) {
  knlist_init(&g_link_watchers, nullptr, nullptr, nullptr, nullptr);
  call_context td = call_context_new();
  file* fp;
  int dev;
  ASSERT_EQ(falloc(&td, &fp, &dev), 0);
  // The type, data and operations are changed under the table lock, since the descriptor is
  // already visible in the table.
  FILEDESC_LOCK_FAST(ovtcpip_proc.p_fd);
  fp->f_type = DTYPE_NETDEV;
  fp->f_data = &g_link_watchers;
  fp->f_ops = &link_fileops;
  FILEDESC_UNLOCK(ovtcpip_proc.p_fd);
  // Gives up the reference falloc handed to the caller. The descriptor table's own reference keeps
  // the file alive until sys_close.
  fdrop(fp, &td);

  ASSERT_EQ(submit(change(dev, EVFILT_NETDEV, EV_ADD, nullptr, NOTE_LINKDOWN)), 0);
  EXPECT_EQ(collect().size(), 0u);
  KNOTE_UNLOCKED(&g_link_watchers, NOTE_LINKUP);
  EXPECT_EQ(collect().size(), 0u) << "only the states asked for";
  KNOTE_UNLOCKED(&g_link_watchers, NOTE_LINKDOWN);
  std::vector<kevent> ev = collect();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].ident, static_cast<uint32_t>(dev));
  EXPECT_EQ(ev[0].filter, EVFILT_NETDEV);
  EXPECT_EQ(ev[0].fflags, static_cast<uint32_t>(NOTE_LINKDOWN));
  // link_kqfilter refuses every filter but EVFILT_NETDEV, and its error comes back through the
  // registration.
  EXPECT_EQ(submit(change(dev, EVFILT_READ, EV_ADD)), EINVAL);
  EXPECT_EQ(sys_close(dev), 0);
  EXPECT_TRUE(knlist_empty(&g_link_watchers)) << "close detached the watch";
  // The list may only be destroyed once it is empty, so this has to follow the close.
  knlist_destroy(&g_link_watchers);
}

TEST_F(EventQueueTest, QueueFileOperations) {
  // Fetches the file behind the queue's descriptor to call its operations table directly. The read
  // and write calls can pass a null uio because they are refused with ENXIO.
  file* fp = ovtcpip_proc.p_fd->fd_ofiles[kq_];
  call_context td = call_context_new();
  ovtcpip::stat st{};
  EXPECT_EQ(fp->f_ops->fo_read(fp, nullptr, 0, &td), ENXIO);
  EXPECT_EQ(fp->f_ops->fo_write(fp, nullptr, 0, &td), ENXIO);
  EXPECT_EQ(fp->f_ops->fo_ioctl(fp, FIONBIO, nullptr, &td), ENOTTY);
  EXPECT_EQ(fp->f_ops->fo_poll(fp, 1, &td), 0);
  EXPECT_EQ(fp->f_ops->fo_stat(fp, &st, &td), 0);
  EXPECT_EQ(st.st_blksize, 4096);
  int flags;
  EXPECT_EQ(sys_fcntl(kq_, F_GETFL, 0, &flags), 0);
  EXPECT_EQ(flags, 2);
}

}  // namespace
}  // namespace ovtcpip_test
