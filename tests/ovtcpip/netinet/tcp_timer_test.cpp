// Closing or aborting a connection while its timers fire: every timer of the
// connection is kept firing from another thread while the application closes
// it. Nothing may deadlock or touch a freed connection (the sanitizers
// watch), and every zone comes back (the fixture checks).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ovtcpip/other/ovtcpip_syscalls.h"
#include "tests/ovtcpip/netinet/tcp_test_util.h"

namespace {

using namespace tcp_test;

class TcpTimerRace : public TcpStackTest {};

// Arms all five timers of the connection to fire at once.
void fire_all(uint16_t port) {
  with_tcpcb(port, [](tcpcb* tp) {
    callout_reset(tp->tt_rexmt, 1, tcp_timer_rexmt, tp);
    callout_reset(tp->tt_persist, 1, tcp_timer_persist, tp);
    callout_reset(tp->tt_keep, 1, tcp_timer_keep, tp);
    callout_reset(tp->tt_2msl, 1, tcp_timer_2msl, tp);
    callout_reset(tp->tt_delack, 1, tcp_timer_delack, tp);
  });
}

TEST_F(TcpTimerRace, CloseAndAbortWhileEveryTimerFires) {
  struct Row {
    const char* reason;
    bool abortive;
  };
  const Row rows[] = {{"orderly close (FIN, timers live on)", false},
                      {"abort (RST, connection freed at once)", true}};
  uint16_t port = 42000;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reason);
    for (int round = 0; round < 20; round++, port++) {
      Conn c = open(port);
      int error = 0;
      const Bytes data = ip6_test::pattern(2000);
      ASSERT_EQ(ovtcpip_send(c.fd, data.data(), data.size(), 0, &error), 2000) << error;
      std::atomic<bool> stop{false};
      std::thread firer([&] {
        while (!stop.load()) {
          fire_all(port);
          std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
      if (r.abortive) {
        abort_fd(c.fd);
      } else {
        ovtcpip_close(c.fd, &error);
      }
      forget(c.fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      stop.store(true);
      firer.join();
      // An orderly close leaves the connection waiting for the peer: the
      // peer resets it, so that it goes too.
      if (conn_state(port) >= 0 && conn_state(port) != TCPS_TIME_WAIT)
        feed({.sport = port, .seq = c.snd, .flags = TH_RST});
      sent();
    }
  }
  // Handlers woken after their connection went still finish on their own
  // threads: give them a moment before the zone check.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Whether any connection or time-wait record still holds back output the
// tunnel refused.
bool anything_held_back() {
  bool held = false;
  INP_INFO_WLOCK(&tcbinfo);
  inpcb* inp;
  LIST_FOREACH(inp, tcbinfo.listhead, list_link) {
    INP_LOCK(inp);
    if (inp->ppcb != nullptr) {
      if (inp->vflag & INPV_TIMEWAIT)
        held |= intotw(inp)->tw_pushedback != 0;
      else
        held |= (intotcpcb(inp)->t_flags & TF_PUSHEDBACK) != 0;
    }
    INP_UNLOCK(inp);
  }
  INP_INFO_WUNLOCK(&tcbinfo);
  return held;
}

// The retry after a full tunnel walks every connection from its own thread,
// asked again and again here, while the tunnel refuses everything and the
// refused connections are closed or aborted: nothing may deadlock or touch a
// freed connection, and once the tunnel takes packets again and the retry is
// asked for, nothing stays held back.
TEST_F(TcpTimerRace, RetryAfterAFullTunnelWhileRefusedConnectionsClose) {
  std::atomic<bool> stop{false};
  std::thread asker([&] {
    while (!stop.load()) {
      ovtcpip_qn_output_room();
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  uint16_t port = 42100;
  for (int round = 0; round < 20; round++, port++) {
    Conn c = open(port);
    int error = 0;
    Capture::get().refuse_full = 1 << 30;
    const Bytes data = ip6_test::pattern(2000);
    EXPECT_EQ(ovtcpip_send(c.fd, data.data(), data.size(), 0, &error), 2000) << error;
    feed({.sport = port, .seq = c.snd, .ack = c.rcv, .flags = TH_ACK, .data = ip6_test::pattern(100)});
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 3));
    if (round % 2 == 1) {
      abort_fd(c.fd);
    } else {
      ovtcpip_close(c.fd, &error);
    }
    forget(c.fd);
    Capture::get().refuse_full = 0;
    // An orderly close leaves the connection waiting for the peer: the peer
    // resets it, so that it goes too.
    if (conn_state(port) >= 0 && conn_state(port) != TCPS_TIME_WAIT)
      feed({.sport = port, .seq = c.snd + 100, .flags = TH_RST});
    sent();
  }
  stop.store(true);
  asker.join();
  // The last round's refusals (a time-wait ACK) may have come after the last
  // retry. Waiting for the retry to have sent everything also keeps it from
  // allocating while the fixture counts the zones; the bound only turns a
  // fault into a failure instead of a hang.
  ovtcpip_qn_output_room();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (anything_held_back() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(anything_held_back()) << "refused output was never sent again";
  sent();
}

}  // namespace
