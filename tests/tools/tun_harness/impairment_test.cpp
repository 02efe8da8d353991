/*
 * Feeds numbered packets through an impairment and reads the numbers back from what comes out, so
 * loss, duplication and reordering show up as missing, repeated or displaced numbers.
 * Probabilities of 0 and 1 give exact sequences. Fractional ones run with fixed seeds and are
 * checked against the object's own counters, the expected rates and a limit on displacement. The
 * last test covers the validity check on the configuration.
 */
#include "tools/tun_harness/impairment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <vector>

namespace tun_harness {
namespace {

// Packets are numbered 1..count; each one's only byte is its number (mod 256)
// and, for the longer runs, its index in two more bytes.
packet numbered(unsigned i) {
  // The number is stored low byte first: 300 becomes 44, 1, 0 and reads back as 44 + 1 * 256.
  // Three bytes keep numbers distinct up to 16777215.
  return {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
          static_cast<std::uint8_t>(i >> 16)};
}
unsigned number_of(const packet& p) { return p[0] | p[1] << 8 | p[2] << 16; }

// A packet still held after the last feed is absent from the result unless release_at_end is set.
// The impairment keeps its state between calls, so callers pass a new one for each sequence.
std::vector<unsigned> run(impairment& imp, unsigned count, bool release_at_end) {
  std::vector<packet> out;
  for (unsigned i = 1; i <= count; ++i) imp.feed(numbered(i), out);
  if (release_at_end) imp.release_held(out);
  std::vector<unsigned> ids;
  for (const packet& p : out) ids.push_back(number_of(p));
  return ids;
}

struct sequence_case {
  const char* why;
  impairment_config config;
  unsigned count;
  bool release_at_end;
  std::vector<unsigned> expected;
};

TEST(Impairment, CertainOutcomesGiveExactSequences) {
  // With reorder 1, packet 1 is held, 2 goes out and 1 follows it; 3 and 4 do the same, and 5 has
  // no successor to release it.
  const sequence_case cases[] = {
      {"no impairment passes everything in order", {}, 5, false, {1, 2, 3, 4, 5}},
      {"drop 1 loses everything", {.drop = 1.0}, 5, true, {}},
      {"duplicate 1 sends each packet twice, back to back", {.duplicate = 1.0}, 3, false,
       {1, 1, 2, 2, 3, 3}},
      {"reorder 1 swaps pairs; the last odd one stays held", {.reorder = 1.0}, 5, false,
       {2, 1, 4, 3}},
      {"release_held sends the packet nobody followed", {.reorder = 1.0}, 5, true,
       {2, 1, 4, 3, 5}},
      {"a held duplicate goes out twice after its successor's copies",
       {.duplicate = 1.0, .reorder = 1.0}, 4, false, {2, 2, 1, 1, 4, 4, 3, 3}},
      {"drop wins over reorder, so nothing is ever held", {.drop = 1.0, .reorder = 1.0}, 4, true,
       {}},
  };
  for (const sequence_case& c : cases) {
    impairment imp(c.config);
    EXPECT_EQ(run(imp, c.count, c.release_at_end), c.expected) << c.why;
  }
}

TEST(Impairment, SameSeedGivesSameSequenceAndOtherSeedsDiffer) {
  const impairment_config a{.drop = 0.2, .duplicate = 0.2, .reorder = 0.2, .seed = 42};
  impairment first(a), second(a);
  const auto one = run(first, 2000, true);
  EXPECT_EQ(one, run(second, 2000, true));
  impairment_config b = a;
  b.seed = 43;
  impairment other(b);
  EXPECT_NE(one, run(other, 2000, true));
}

TEST(Impairment, EveryPacketLeavesZeroOneOrTwoTimesAsCounted) {
  const impairment_config c{.drop = 0.3, .duplicate = 0.1, .reorder = 0.1, .seed = 7};
  impairment imp(c);
  const unsigned count = 20000;
  const auto ids = run(imp, count, true);

  std::map<unsigned, int> times;
  for (unsigned id : ids) ++times[id];
  std::uint64_t lost = 0, doubled = 0;
  for (unsigned i = 1; i <= count; ++i) {
    int n = times.count(i) ? times[i] : 0;
    ASSERT_LE(n, 2) << "packet " << i;
    lost += n == 0;
    doubled += n == 2;
  }
  const impairment_stats& s = imp.stats();
  EXPECT_EQ(s.arrived, count);
  EXPECT_EQ(s.dropped, lost);
  EXPECT_EQ(s.duplicated, doubled);
  // Holds only because the run released the held packet at the end; otherwise a packet still
  // inside would be counted as lost here but not in the stats.
  EXPECT_EQ(ids.size(), count - lost + doubled);
  // The rates follow the probabilities (fixed seed: not a flaky bound).
  EXPECT_NEAR(static_cast<double>(s.dropped) / count, 0.3, 0.02);
  // Duplication applies to packets that survive the drop, so the base is about 14000 of the 20000,
  // not all of them.
  EXPECT_NEAR(static_cast<double>(s.duplicated) / (count - s.dropped), 0.1, 0.02);
  EXPECT_NEAR(static_cast<double>(s.reordered) / count, 0.1 * 0.7, 0.02);
}

TEST(Impairment, PacketsMoveAtMostOnePlaceLater) {
  impairment imp({.drop = 0.1, .duplicate = 0.1, .reorder = 0.3, .seed = 9});
  const auto ids = run(imp, 5000, true);
  // Collapse the back-to-back copies of a duplicate, then every packet that
  // went out must precede all packets numbered two or more above it.
  std::vector<unsigned> once;
  for (unsigned id : ids)
    if (once.empty() || once.back() != id) once.push_back(id);
  unsigned highest = 0;
  for (unsigned id : once) {
    // With 5 already out, 4 passes since 6 > 5, but 3 fails since 5 > 5 is false. Adding to id
    // avoids the unsigned wrap that highest - 2 would give at the start.
    EXPECT_GT(id + 2, highest) << "packet " << id << " came after " << highest;
    highest = std::max(highest, id);
  }
}

TEST(ImpairmentConfig, ProbabilitiesMustLieInTheUnitInterval) {
  const struct {
    impairment_config config;
    bool valid;
    const char* why;
  } cases[] = {
      {{}, true, "all zero"},
      {{.drop = 1.0, .duplicate = 1.0, .reorder = 1.0}, true, "all one"},
      {{.drop = -0.1}, false, "negative"},
      {{.duplicate = 1.5}, false, "above one"},
      {{.reorder = std::nan("")}, false, "not a number"},
  };
  // NaN compares false with everything, so a check that only rejects values below 0 or above 1
  // would accept it.
  for (const auto& c : cases) EXPECT_EQ(c.config.valid(), c.valid) << c.why;
}

}  // namespace
}  // namespace tun_harness
