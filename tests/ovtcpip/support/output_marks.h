// Counting marks for the tunnel's output hold, and a protocol entry that
// records whether its send and its window update run inside such a hold.
//
//   output_marks::install();              // in SetUp; remove() in TearDown
//   marked_proto mp(so);                  // so's protocol records until mp
//   ends,
//                                         // which must be before so is closed
//   ... sosend(so, ...) ...
//   EXPECT_EQ(marked_proto::sends(), (std::vector<int>{1, 1}));  // depth per
//   send
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "ovtcpip/net/if_var.h"
#include "ovtcpip/sys/mutex.h"
#include "ovtcpip/sys/protosw.h"
#include "ovtcpip/sys/socketvar.h"

namespace ovtcpip_test {

// Holds and releases of every thread; depth is the calling thread's own.
// A mark made holding a stack mutex, or a release without a hold on its
// thread, counts as a fault.
struct output_marks {
  static inline thread_local int depth = 0;
  static inline std::atomic<int> holds{0};
  static inline std::atomic<int> releases{0};
  static inline std::atomic<int> faults{0};

  static void hold() {
    if (ovtcpip::mtx_held_count() != 0) faults++;
    depth++;
    holds++;
  }
  static void release() {
    if (ovtcpip::mtx_held_count() != 0 || depth == 0) faults++;
    depth--;
    releases++;
  }
  static void install() {
    holds = 0;
    releases = 0;
    faults = 0;
    ovtcpip::ovtcpip_set_qn_output_marks(hold, release);
  }
  static void remove() { ovtcpip::ovtcpip_set_qn_output_marks(nullptr, nullptr); }
  // Holds not yet released, over all threads.
  static int outstanding() { return holds.load() - releases.load(); }
};

// Gives a socket a copy of its protocol entry whose pru_send and pru_rcvd note
// the calling thread's hold depth, then do what the protocol does. One at a
// time, ending before the socket is closed.
class marked_proto {
 public:
  explicit marked_proto(ovtcpip::socket* so) : so_(so), original_(so->so_proto) {
    usrreqs_ = *original_->pr_usrreqs;
    proto_ = *original_;
    proto_.pr_usrreqs = &usrreqs_;
    real_send = usrreqs_.pru_send;
    real_rcvd = usrreqs_.pru_rcvd;
    usrreqs_.pru_send = send;
    usrreqs_.pru_rcvd = rcvd;
    std::lock_guard<std::mutex> lock(mu());
    seen(true).clear();
    seen(false).clear();
    so_->so_proto = &proto_;
  }
  ~marked_proto() { so_->so_proto = original_; }
  marked_proto(const marked_proto&) = delete;
  marked_proto& operator=(const marked_proto&) = delete;

  // The hold depth at each protocol send, and at each window update.
  static std::vector<int> sends() { return copy(true); }
  static std::vector<int> updates() { return copy(false); }

 private:
  static inline int (*real_send)(ovtcpip::socket*, int, ovtcpip::mbuf*, ovtcpip::sockaddr*,
                                 ovtcpip::mbuf*, ovtcpip::call_context*) = nullptr;
  static inline int (*real_rcvd)(ovtcpip::socket*, int) = nullptr;

  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<int>& seen(bool send) {
    static std::vector<int> s, r;
    return send ? s : r;
  }
  static std::vector<int> copy(bool send) {
    std::lock_guard<std::mutex> lock(mu());
    return seen(send);
  }
  static void note(bool send) {
    std::lock_guard<std::mutex> lock(mu());
    seen(send).push_back(output_marks::depth);
  }
  static int send(ovtcpip::socket* so, int flags, ovtcpip::mbuf* m, ovtcpip::sockaddr* addr,
                  ovtcpip::mbuf* control, ovtcpip::call_context* td) {
    note(true);
    return real_send(so, flags, m, addr, control, td);
  }
  static int rcvd(ovtcpip::socket* so, int flags) {
    note(false);
    return real_rcvd(so, flags);
  }

  ovtcpip::socket* so_;
  ovtcpip::protosw* original_;
  ovtcpip::protosw proto_{};
  ovtcpip::pr_usrreqs usrreqs_{};
};

}  // namespace ovtcpip_test
