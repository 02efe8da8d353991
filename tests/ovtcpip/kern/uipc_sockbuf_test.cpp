// Socket buffers: reservations and limits, appending with compression,
// dropping, datagram records and control messages, and the receive wake-ups
// a run of received packets owes until its end.

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ovtcpip/sys/errno.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/sockbuf.h"
#include "ovtcpip/sys/socket.h"
#include "ovtcpip/sys/socketvar.h"
#include "tests/ovtcpip/support/socket_test_util.h"
#include "tests/support/thread_sleeping.h"

namespace ovtcpip_test {
namespace {

using namespace ovtcpip;

// A buffer on its own, with the mutex and sleep channels a socket gives it.
struct bare_buffer {
  // Value-initialised, so a fresh buffer starts with zero counts, limits and flags and null chain
  // pointers. The refused rows of ReservationLimits rely on this when they expect zeros.
  socket_buffer sb{};
  bare_buffer() {
    mtx_init(&sb.sb_mtx, "test_sb", nullptr, MTX_DEF);
    cv_init(&sb.sb_datawait, "sbwait");
    cv_init(&sb.sb_lockwait, "sblock");
  }
  // Queued mbufs are given back first, under the lock that sbrelease_locked needs, and only then
  // do the channels and the mutex go. A test may therefore end with data still in the buffer.
  ~bare_buffer() {
    SOCKBUF_LOCK(&sb);
    sbrelease_locked(&sb, nullptr);
    SOCKBUF_UNLOCK(&sb);
    cv_destroy(&sb.sb_datawait);
    cv_destroy(&sb.sb_lockwait);
    mtx_destroy(&sb.sb_mtx);
  }
  // Returns 1 when the reservation is granted and 0 when it is refused, the opposite sense of
  // soreserve, which returns 0 or an errno.
  int reserve(uint32_t cc) { return sbreserve(&sb, cc, nullptr, nullptr); }
  // The buffer takes m over and may copy its bytes into the tail and free it, so the caller must
  // not use m afterwards.
  void append(mbuf* m) { sbappendstream(&sb, m); }
  // Follows m_nextpkt from record to record and m_next within each record, so it counts the mbufs
  // of all records. An empty buffer gives 0.
  int mbufs() const {
    int n = 0;
    for (mbuf* r = sb.sb_mb; r != nullptr; r = r->m_nextpkt)
      for (mbuf* m = r; m != nullptr; m = m->m_next) n++;
    return n;
  }
  // Joins the contents in queue order. On a datagram record the address and control bytes would be
  // included too.
  std::string bytes() const {
    std::string out;
    for (mbuf* r = sb.sb_mb; r != nullptr; r = r->m_nextpkt)
      for (mbuf* m = r; m != nullptr; m = m->m_next) out.append(mtod(m, char*), m->m_len);
    return out;
  }
};

// An mbuf holding len bytes of `fill`, with a cluster when asked.
mbuf* make_mbuf(int len, bool cluster, char fill = 'x', short type = MT_DATA) {
  mbuf* m = cluster ? m_getcl(M_DONTWAIT, type, 0) : m_get(M_DONTWAIT, type);
  if (m == nullptr) return nullptr;
  // len is not checked against the room: a plain mbuf holds up to 232 bytes and a cluster 4096,
  // and callers must stay within that.
  std::memset(mtod(m, char*), fill, static_cast<size_t>(len));
  m->m_len = len;
  return m;
}

class SocketBufferTest : public SocketTest {};

// A full 4096-byte cluster costs 4096 + 256 = 4352 bytes of storage, so the largest reservation is
// 262144 * 4096 / 4352 = 246723, rounded down. The storage limit is 8 times the reservation until
// sb_max cuts it: 4096 gives 32768, while 246723 would give 1973784 and gets 262144.
TEST_F(SocketBufferTest, ReservationLimits) {
  struct Row {
    uint32_t cc;
    int32_t lowat_before;
    int ok;
    uint32_t hiwat, mbmax;
    int32_t lowat_after;
    const char* why;
  } rows[] = {
      {246723, 0, 1, 246723, 262144, 0, "largest reservation; storage capped at sb_max"},
      {246724, 0, 0, 0, 0, 0, "one byte above the largest reservation is refused"},
      {0xffffffffu, 0, 0, 0, 0, 0, "counts compare unsigned"},
      {4096, 8192, 1, 4096, 32768, 4096, "storage is 8x; a higher low-water mark comes down"},
      {4096, 100, 1, 4096, 32768, 100, "a lower low-water mark stays"},
  };
  for (const Row& r : rows) {
    bare_buffer b;
    // Set before reserving, because the reservation is what pulls the mark down to sb_hiwat: 8192
    // becomes 4096, while 100 is already below it.
    b.sb.sb_lowat = r.lowat_before;
    EXPECT_EQ(b.reserve(r.cc), r.ok) << r.why;
    EXPECT_EQ(b.sb.sb_hiwat, r.hiwat) << r.why;
    EXPECT_EQ(b.sb.sb_mbmax, r.mbmax) << r.why;
    EXPECT_EQ(b.sb.sb_lowat, r.lowat_after) << r.why;
  }
}

// 300000 is above the 246723 one buffer may reserve, so either side can be made to fail. In the
// last row the send side has been granted 8192 by the time the receive side fails, and its limit
// and mark must both return to 0.
TEST_F(SocketBufferTest, SoreserveSetsDefaultsOrReleasesBoth) {
  struct Row {
    uint32_t snd, rcv;
    int error;
    uint32_t snd_hiwat, rcv_hiwat;
    int32_t snd_lowat, rcv_lowat;
    const char* why;
  } rows[] = {
      {8192, 8192, 0, 8192, 8192, 4096, 1, "send mark one cluster, receive mark one byte"},
      {1000, 8192, 0, 1000, 8192, 1000, 1, "send mark capped at the send reservation"},
      {300000, 8192, ENOBUFS, 0, 0, 0, 0, "send reservation refused"},
      {8192, 300000, ENOBUFS, 0, 0, 0, 0, "receive refused: the send reservation is undone"},
  };
  for (const Row& r : rows) {
    // Allocated directly rather than through socreate, which is why sodealloc and not soclose
    // frees it below.
    socket* so = soalloc(M_NOWAIT);
    ASSERT_NE(so, nullptr);
    EXPECT_EQ(soreserve(so, r.snd, r.rcv), r.error) << r.why;
    EXPECT_EQ(so->so_snd.sb_hiwat, r.snd_hiwat) << r.why;
    EXPECT_EQ(so->so_rcv.sb_hiwat, r.rcv_hiwat) << r.why;
    EXPECT_EQ(so->so_snd.sb_lowat, r.snd_lowat) << r.why;
    EXPECT_EQ(so->so_rcv.sb_lowat, r.rcv_lowat) << r.why;
    sodealloc(so);
  }
}

// Merging needs all of these: an mbuf of at most 1024 bytes, enough room behind the tail's data, a
// tail whose storage is not shared, and no M_EOR on the tail. The 1025-byte row would fit the
// cluster (100 + 1025 of 4096), so size alone decides it. In the plain row 200 of 232 bytes are
// used, and 100 do not fit the remaining 32.
TEST_F(SocketBufferTest, AppendCopiesSmallMbufsIntoTheTail) {
  struct Row {
    std::vector<std::pair<int, bool>> mbufs;  // length, with cluster
    bool share_last;                          // last mbuf's cluster also referenced elsewhere
    bool eor_on_first;
    int expect_mbufs;
    const char* why;
  } rows[] = {
      {{{100, true}, {100, false}, {100, false}, {100, false}}, false, false, 1,
       "three small mbufs land in the cluster's free room"},
      {{{100, true}, {1024, true}}, false, false, 1, "up to 1024 bytes are copied"},
      {{{100, true}, {1025, true}}, false, false, 2, "a larger mbuf is linked, not copied"},
      {{{200, false}, {100, false}}, false, false, 2, "no room behind the tail: linked"},
      {{{100, true}, {100, true}}, true, false, 2,
       "a shared cluster is never written into, so the tail is linked after"},
      {{{100, true}, {100, false}}, false, true, 2, "nothing is merged past an end of record"},
  };
  for (const Row& r : rows) {
    bare_buffer b;
    ASSERT_EQ(b.reserve(65536), 1);
    std::string expect;
    mbuf* extra = nullptr;
    for (size_t i = 0; i < r.mbufs.size(); i++) {
      // Each mbuf gets its own letter, so comparing the joined bytes catches data that was lost,
      // doubled or put out of order.
      char fill = static_cast<char>('a' + i);
      mbuf* m = make_mbuf(r.mbufs[i].first, r.mbufs[i].second, fill);
      ASSERT_NE(m, nullptr);
      if (i == 0 && r.eor_on_first) m->m_flags |= M_EOR;
      // m_copym takes a second reference to the cluster instead of copying its bytes. It must
      // happen before the append, so that the tail is already shared when the next mbuf arrives.
      if (i == 0 && r.share_last) extra = m_copym(m, 0, m->m_len, M_DONTWAIT);
      expect.append(static_cast<size_t>(r.mbufs[i].first), fill);
      b.append(m);
    }
    EXPECT_EQ(b.mbufs(), r.expect_mbufs) << r.why;
    EXPECT_EQ(b.sb.sb_cc, expect.size()) << r.why;
    EXPECT_EQ(b.bytes(), expect) << r.why;
    // Stream data stays a single record however many mbufs it takes, so the last record is also
    // the first.
    EXPECT_EQ(b.sb.sb_lastrecord, b.sb.sb_mb) << r.why;
    // Held until the checks are done, which keeps the cluster shared throughout. In the other rows
    // it is null and nothing is freed.
    m_freem(extra);
  }
}

// sb_mbcnt charges whole storage, not the bytes used: 256 for a plain mbuf, 256 + 4096 with a
// cluster. The 300 bytes do not fit the 32 left in the first mbuf, so a second is linked. sbspace
// gives the smaller of free bytes and free storage; here that is bytes, 65036 against 262144 -
// 4608 = 257536.
TEST_F(SocketBufferTest, StorageCountsMbufsAndClusters) {
  bare_buffer b;
  ASSERT_EQ(b.reserve(65536), 1);
  b.append(make_mbuf(200, false));
  EXPECT_EQ(b.sb.sb_mbcnt, 256u);
  b.append(make_mbuf(300, true));
  EXPECT_EQ(b.sb.sb_mbcnt, 256u + 256u + 4096u);
  EXPECT_EQ(sbspace(&b.sb), 65536 - 500);
}

TEST_F(SocketBufferTest, DropFreesFromTheFront) {
  // Chain: 200 bytes in a plain mbuf, then 300 in a cluster.
  struct Row {
    int drop;
    uint32_t cc;
    int mbufs;
    uint32_t mbcnt;
    const char* why;
  } rows[] = {
      {50, 450, 2, 256 + 4352, "the first mbuf is shortened"},
      {200, 300, 1, 4352, "exactly the first mbuf: freed, the cluster heads the buffer"},
      {250, 250, 1, 4352, "into the second mbuf"},
      {500, 0, 0, 0, "everything: empty, no tail"},
  };
  for (const Row& r : rows) {
    bare_buffer b;
    ASSERT_EQ(b.reserve(65536), 1);
    b.append(make_mbuf(200, false, 'a'));
    b.append(make_mbuf(300, true, 'b'));
    // Taken before the drop, while both mbufs exist. When all 500 bytes go, this one is freed as
    // well, so the pointer is compared only in rows that keep it.
    mbuf* second = b.sb.sb_mb->m_next;
    // Dropping 250 frees the first mbuf with its 200 bytes and 256 of storage, then takes 50 off
    // the front of the second. The second keeps its full charge of 4352 for the 250 bytes left.
    sbdrop(&b.sb, r.drop);
    EXPECT_EQ(b.sb.sb_cc, r.cc) << r.why;
    EXPECT_EQ(b.mbufs(), r.mbufs) << r.why;
    EXPECT_EQ(b.sb.sb_mbcnt, r.mbcnt) << r.why;
    // An emptied buffer must clear all three pointers, since a later append through a stale tail
    // would touch a freed mbuf.
    if (r.mbufs == 0) {
      EXPECT_EQ(b.sb.sb_mb, nullptr) << r.why;
      EXPECT_EQ(b.sb.sb_mbtail, nullptr) << r.why;
      EXPECT_EQ(b.sb.sb_lastrecord, nullptr) << r.why;
    } else {
      EXPECT_EQ(b.sb.sb_lastrecord, b.sb.sb_mb) << r.why;
      EXPECT_EQ(b.sb.sb_mbtail, second) << r.why;
    }
    if (r.mbufs == 1) {
      EXPECT_EQ(b.sb.sb_mb, second) << r.why;
    }
  }
}

// A record is charged as a whole: 28 of address, 16 of control (a 12-byte header plus 4) and 100
// of data make 144, which fits 8192 but not 100. The 233-byte address fails for another reason: it
// has to fit one plain mbuf of 232 bytes.
TEST_F(SocketBufferTest, DatagramRecords) {
  sockaddr_storage addr28 = tsp_addr(80);
  sockaddr_storage addr233{};
  addr233.ss_len = 233;
  addr233.ss_family = AF_INET6;
  struct Row {
    const sockaddr_storage* addr;
    uint32_t reserve;
    int data;
    int ok;
    const char* why;
  } rows[] = {
      {&addr28, 8192, 100, 1, "address, control and data fit"},
      {&addr233, 8192, 10, 0, "an address over 232 bytes is refused even with room"},
      {&addr28, 100, 100, 0, "address plus data exceed the free space"},
  };
  for (const Row& r : rows) {
    bare_buffer b;
    ASSERT_EQ(b.reserve(r.reserve), 1);
    mbuf* data = m_gethdr(M_DONTWAIT, MT_DATA);
    ASSERT_NE(data, nullptr);
    std::memset(mtod(data, char*), 'd', static_cast<size_t>(r.data));
    // Both lengths are needed: m_len covers this mbuf, m_pkthdr.len the whole chain that follows
    // the address.
    data->m_len = data->m_pkthdr.len = r.data;
    int32_t v = 7;
    mbuf* control = sbcreatecontrol(&v, sizeof v, SCM_TIMESTAMP, SOL_SOCKET);
    ASSERT_NE(control, nullptr);
    int ok = sbappendaddr(&b.sb, reinterpret_cast<const sockaddr*>(r.addr), data, control);
    EXPECT_EQ(ok, r.ok) << r.why;
    if (ok == 0) {
      // Refused: the caller still owns both chains.
      m_freem(data);
      m_freem(control);
      EXPECT_EQ(b.sb.sb_cc, 0u) << r.why;
      continue;
    }
    mbuf* rec = b.sb.sb_mb;
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->m_type, MT_SONAME) << r.why;
    EXPECT_EQ(rec->m_len, 28) << r.why;
    EXPECT_EQ(rec->m_next->m_type, MT_CONTROL) << r.why;
    // The same data mbuf is linked into the record, not a copy, so on success the buffer owns it
    // and the test frees nothing.
    EXPECT_EQ(rec->m_next->m_next, data) << r.why;
    EXPECT_EQ(b.sb.sb_cc, 28u + 16u + static_cast<uint32_t>(r.data)) << r.why;
    // sb_ctl counts the part of sb_cc that is not data, here 44 of 144 bytes.
    EXPECT_EQ(b.sb.sb_ctl, 28u + 16u) << r.why;
    EXPECT_EQ(b.sb.sb_lastrecord, rec) << r.why;
    EXPECT_EQ(b.sb.sb_mbtail, data) << r.why;
  }
}

TEST_F(SocketBufferTest, DropRecordLeavesTheNextRecord) {
  bare_buffer b;
  ASSERT_EQ(b.reserve(8192), 1);
  sockaddr_storage a = tsp_addr(1);
  for (int i = 0; i < 2; i++) {
    mbuf* d = m_gethdr(M_DONTWAIT, MT_DATA);
    // Only lengths matter here, so the data bytes are left unset. The records hold 28 + 10 and 28
    // + 20 bytes, and the different sizes show which one was dropped.
    d->m_len = d->m_pkthdr.len = 10 * (i + 1);
    ASSERT_EQ(sbappendaddr(&b.sb, reinterpret_cast<sockaddr*>(&a), d, nullptr), 1);
  }
  mbuf* second = b.sb.sb_mb->m_nextpkt;
  ASSERT_NE(second, nullptr);
  SOCKBUF_LOCK(&b.sb);
  sbdroprecord_locked(&b.sb);
  EXPECT_EQ(b.sb.sb_mb, second);
  EXPECT_EQ(b.sb.sb_lastrecord, second);
  EXPECT_EQ(b.sb.sb_cc, 28u + 20u);
  // Dropping the last record must reset the tail and last-record pointers along with the head and
  // bring the storage charge back to 0.
  sbdroprecord_locked(&b.sb);
  EXPECT_EQ(b.sb.sb_mb, nullptr);
  EXPECT_EQ(b.sb.sb_mbtail, nullptr);
  EXPECT_EQ(b.sb.sb_lastrecord, nullptr);
  EXPECT_EQ(b.sb.sb_mbcnt, 0u);
  SOCKBUF_UNLOCK(&b.sb);
}

// Two lengths are kept: cmsg_len is the exact 12 + size, while m_len is that rounded up to 4. For
// 5 bytes they are 17 and 20. The rounded length picks the storage: 221 gives 233, then 236, which
// is over 232 and takes a cluster, and 4085 gives 4100, which is over 4096 and returns null.
TEST_F(SocketBufferTest, ControlMessageLayout) {
  struct Row {
    int size;
    bool made;
    int m_len;
    bool cluster;
    const char* why;
  } rows[] = {
      {4, true, 16, false, "header of 12 bytes plus the data"},
      {5, true, 20, false, "data padded to 4 bytes"},
      {220, true, 232, false, "exactly fills a plain mbuf"},
      {221, true, 236, true, "over 232 bytes takes a cluster"},
      {4084, true, 4096, true, "exactly fills a cluster"},
      {4085, false, 0, false, "over 4096 bytes is refused"},
  };
  for (const Row& r : rows) {
    std::vector<char> data(static_cast<size_t>(r.size), 'c');
    mbuf* m = sbcreatecontrol(data.data(), r.size, SCM_TIMESTAMP, SOL_SOCKET);
    EXPECT_EQ(m != nullptr, r.made) << r.why;
    if (m == nullptr) continue;
    auto* cm = mtod(m, cmsghdr*);
    EXPECT_EQ(m->m_type, MT_CONTROL) << r.why;
    EXPECT_EQ(m->m_len, r.m_len) << r.why;
    EXPECT_EQ(cm->cmsg_len, static_cast<uint32_t>(r.size + 12)) << r.why;
    EXPECT_EQ(cm->cmsg_level, SOL_SOCKET) << r.why;
    EXPECT_EQ(cm->cmsg_type, SCM_TIMESTAMP) << r.why;
    EXPECT_EQ((m->m_flags & M_EXT) != 0, r.cluster) << r.why;
    EXPECT_EQ(std::memcmp(CMSG_DATA(cm), data.data(), data.size()), 0) << r.why;
    m_freem(m);
  }
}

// The long-term lock does not nest: a second attempt is refused even from the thread that holds
// it. The buffer mutex stays held throughout, as it guards the flags that sblock and sbunlock
// change.
TEST_F(SocketBufferTest, LongTermLockWithoutWaitingFailsWhenHeld) {
  bare_buffer b;
  SOCKBUF_LOCK(&b.sb);
  EXPECT_EQ(sblock(&b.sb, M_NOWAIT), 0);
  EXPECT_EQ(sblock(&b.sb, M_NOWAIT), EWOULDBLOCK);
  sbunlock(&b.sb);
  EXPECT_EQ(sblock(&b.sb, M_NOWAIT), 0);
  sbunlock(&b.sb);
  // After the last unlock neither the lock bit nor the wanted bit may remain, although one attempt
  // was refused in between.
  EXPECT_EQ(b.sb.sb_flags & (SB_LOCK | SB_WANT), 0);
  SOCKBUF_UNLOCK(&b.sb);
}

TEST_F(SocketBufferTest, WaitTimesOutAfterTheBufferTimeout) {
  bare_buffer b;
  b.sb.sb_timeo = 100;  // ms
  SOCKBUF_LOCK(&b.sb);
  // Nothing ever wakes this buffer, so only the timeout can end the wait. sbwait is entered with
  // the mutex held and returns with it held, hence the unlock after it.
  EXPECT_EQ(sbwait(&b.sb), EWOULDBLOCK);
  SOCKBUF_UNLOCK(&b.sb);
}

// ---- receive wake-ups of a held run ----

// Appends in-order data to so's receive buffer as TCP input does.
void append_data(socket* so, const std::string& text) {
  mbuf* m = m_gethdr(M_WAITOK, MT_DATA);
  // The text is not split or checked, so it must fit the data area of one header mbuf.
  std::memcpy(mtod(m, char*), text.data(), text.size());
  m->m_len = m->m_pkthdr.len = static_cast<int>(text.size());
  SOCKBUF_LOCK(&so->so_rcv);
  sbappendstream_locked(&so->so_rcv, m);
  // Gives up the buffer mutex itself, which is why no unlock follows and the next append_data can
  // take it again.
  sorwakeup_data_locked(so);
}

// Counts the receive wake-ups of a socket through its upcall.
struct wake_counter {
  socket* so;
  // Atomic because the upcall runs in whichever thread delivers the wake-up.
  std::atomic<int> count{0};
  explicit wake_counter(socket* s) : so(s) {
    SOCKBUF_LOCK(&so->so_rcv);
    so->so_upcall = [](socket*, void* arg, int) { ++static_cast<wake_counter*>(arg)->count; };
    // The socket keeps this object's address, so the counter must not move and must be destroyed
    // before the socket is freed.
    so->so_upcallarg = this;
    so->so_rcv.sb_flags |= SB_UPCALL;
    SOCKBUF_UNLOCK(&so->so_rcv);
  }
  ~wake_counter() {
    SOCKBUF_LOCK(&so->so_rcv);
    so->so_rcv.sb_flags &= ~SB_UPCALL;
    so->so_upcall = nullptr;
    so->so_upcallarg = nullptr;
    SOCKBUF_UNLOCK(&so->so_rcv);
  }
};

int refs_of(socket* so) {
  SOCK_LOCK(so);
  const int n = so->so_count;
  SOCK_UNLOCK(so);
  return n;
}

// Three appends per row tell the cases apart: 3 is a wake-up for each append, 1 a single one for
// the run. Putting a wake-up off means taking a reference on the socket. A queued socket starts
// with a count of 0, and it is woken at once even inside a hold.
TEST_F(SocketBufferTest, HeldRunWakesAReaderOnceAtItsEnd) {
  struct Row {
    const char* why;
    int holds;         // nested holds around the appends
    bool descriptor;   // accepted; else still in the listen queue (no reference)
    int woken_inside;  // wake-ups before the outer release
    int woken_after;
  } rows[] = {
      {"outside a held run every append wakes", 0, true, 3, 3},
      {"a held run wakes once at its end", 1, true, 0, 1},
      {"nested holds wake at the outer release", 2, true, 0, 1},
      {"a socket in a listen queue is woken at once", 1, false, 3, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    so_pair p;
    p.listener = so_listener(7300);
    ASSERT_NE(p.listener, nullptr);
    ASSERT_EQ(socreate(AF_INET6, &p.client, SOCK_STREAM, 0, nullptr), 0);
    ASSERT_EQ(so_connect(p.client, 7300), 0);
    socket* so = nullptr;
    if (r.descriptor) {
      ASSERT_EQ(so_accept_wait(p.listener, &p.server), 0);
      so = p.server;
    } else {
      ACCEPT_LOCK();
      // Only looks at the queue's head without removing it, so the listener still owns the socket
      // and p.server stays null.
      so = soq_first(&p.listener->so_comp);
      ACCEPT_UNLOCK();
      ASSERT_NE(so, nullptr);
    }
    const int refs = refs_of(so);
    ASSERT_EQ(refs, r.descriptor ? 1 : 0);
    {
      wake_counter woken(so);
      for (int i = 0; i < r.holds; i++) sorwakeup_hold();
      append_data(so, "abc");
      append_data(so, "def");
      append_data(so, "ghi");
      // Releases have to match holds: with two holds one is released here and the last one below.
      // A row with more than two would need further releases.
      if (r.holds > 1) {
        sorwakeup_release();
        EXPECT_EQ(woken.count, r.woken_inside) << "an inner release";
      }
      EXPECT_EQ(woken.count, r.woken_inside);
      if (r.holds > 0) sorwakeup_release();
      EXPECT_EQ(woken.count, r.woken_after);
    }
    EXPECT_EQ(so->so_rcv.sb_cc, 9u);
    EXPECT_EQ(so->so_rcv.sb_flags & SB_WAKE_OWED, 0);
    EXPECT_EQ(refs_of(so), refs) << "the run's reference is given back";
    so_close_pair(p);  // the listener's close aborts a socket still queued
  }
}

// The reader asks for up to 100 bytes without MSG_WAITALL, so it returns with whatever is there
// when it wakes. A wake-up after the first append could give it just "abc"; getting "abcdef" shows
// it slept until the release.
TEST_F(SocketBufferTest, ReaderAsleepInAHeldRunGetsAllItsDataAtTheEnd) {
  so_pair p = so_make_pair(7301);
  ASSERT_NE(p.server, nullptr);
  so_timeval tv{30, 0};  // a failure shows as a timeout, not a hang
  ASSERT_EQ(so_setopt_bytes(p.server, SO_RCVTIMEO, &tv, sizeof tv), 0);
  std::atomic<pid_t> reader_tid{0};
  int error = -1;
  std::string got;
  std::thread reader([&] {
    reader_tid = static_cast<pid_t>(syscall(SYS_gettid));
    got = so_recv_string(p.server, 100, 0, &error);
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The order matters: the thread id must be published before thread_sleeping can use it. The
  // waiter flag shows the reader reached the buffer wait, and the thread state shows it is really
  // asleep.
  while (reader_tid == 0 || !sb_has_waiter(&p.server->so_rcv) || !thread_sleeping(reader_tid)) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the reader never went to sleep";
    std::this_thread::yield();
  }
  sorwakeup_hold();
  append_data(p.server, "abc");
  append_data(p.server, "def");
  // A wake-up clears the waiter's flag; the reader would take the data.
  EXPECT_TRUE(sb_has_waiter(&p.server->so_rcv)) << "no wake-up inside the run";
  EXPECT_EQ(p.server->so_rcv.sb_cc, 6u);
  sorwakeup_release();
  reader.join();
  EXPECT_EQ(error, 0);
  EXPECT_EQ(got, "abcdef") << "one wake-up, all of the run's data";
  so_close_pair(p);
}

// The run's reference keeps a socket closed while it owes a wake-up; the
// release wakes it and frees it (the zone check shows it went).
TEST_F(SocketBufferTest, SocketClosedWhileOwedAWakeUpIsFreedAtTheRunsEnd) {
  so_pair p = so_make_pair(7302);
  ASSERT_NE(p.server, nullptr);
  socket* so = p.server;
  // The socket is closed by hand below, so the pair must forget it or so_close_pair would close it
  // a second time.
  p.server = nullptr;
  sorwakeup_hold();
  append_data(so, "abc");
  // One reference is the descriptor's and one was taken by the run when the append left a wake-up
  // owed. soclose then drops the first, leaving 1.
  ASSERT_EQ(refs_of(so), 2) << "the run holds a reference";
  EXPECT_NE(so->so_rcv.sb_flags & SB_WAKE_OWED, 0);
  soclose(so);
  EXPECT_EQ(refs_of(so), 1) << "closed, still referenced by the run";
  SOCK_LOCK(so);
  EXPECT_NE(so->so_state & SS_NOFDREF, 0);
  SOCK_UNLOCK(so);
  sorwakeup_release();  // frees it
  so_close_pair(p);
}

}  // namespace
}  // namespace ovtcpip_test
