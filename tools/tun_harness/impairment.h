#pragma once
// Seeded packet impairment for one direction of the link: drop, duplicate and
// reorder, each with its own probability. Pure: no clock, no I/O, so the same
// seed and the same packet sequence always give the same output sequence.
//
// For every packet that arrives, three numbers are drawn in a fixed order
// (drop, duplicate, reorder) whatever the outcome, so packet i's fate depends
// on the seed and i alone.
//   drop       the packet is lost.
//   duplicate  the packet goes out twice, back to back.
//   reorder    the packet is held back and goes out right after the next
//              packet that arrives (after that packet's own copies, or in its
//              place if that one is dropped). Only one packet is held at a
//              time: while one is held, a reorder draw is ignored. A held
//              packet with no successor stays held, like a loss, until
//              release_held() is called.

#include <cstdint>
#include <random>
#include <vector>

namespace tun_harness {

using packet = std::vector<std::uint8_t>;

struct impairment_config {
  double drop = 0.0;       // each a probability in [0, 1]
  double duplicate = 0.0;
  double reorder = 0.0;
  std::uint64_t seed = 1;

  bool valid() const;
  bool active() const { return drop > 0 || duplicate > 0 || reorder > 0; }
};

struct impairment_stats {
  std::uint64_t arrived = 0;
  std::uint64_t dropped = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t reordered = 0;  // packets held back
};

class impairment {
 public:
  // `config` must be valid().
  explicit impairment(const impairment_config& config);

  // Appends to `out` what leaves now, in order, for one arriving packet.
  void feed(const packet& in, std::vector<packet>& out);
  // Appends the held packet, if any, to `out`.
  void release_held(std::vector<packet>& out);

  const impairment_stats& stats() const { return stats_; }

 private:
  double draw();  // uniform in [0, 1)
  void emit(const packet& p, bool twice, std::vector<packet>& out);

  impairment_config config_;
  std::mt19937_64 generator_;
  impairment_stats stats_;
  bool holding_ = false;
  bool held_twice_ = false;
  packet held_;
};

}  // namespace tun_harness
