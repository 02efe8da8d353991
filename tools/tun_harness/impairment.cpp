#include "tools/tun_harness/impairment.h"

#include <cassert>

namespace tun_harness {
namespace {

bool probability(double p) { return p >= 0.0 && p <= 1.0; }  // false for NaN

}  // namespace

bool impairment_config::valid() const {
  return probability(drop) && probability(duplicate) && probability(reorder);
}

impairment::impairment(const impairment_config& config)
    : config_(config), generator_(config.seed) {
  assert(config.valid());
}

// The standard distributions may differ between library versions; the top 53
// bits of the engine's output, scaled, do not.
double impairment::draw() { return static_cast<double>(generator_() >> 11) * 0x1.0p-53; }

void impairment::emit(const packet& p, bool twice, std::vector<packet>& out) {
  out.push_back(p);
  if (twice) out.push_back(p);
}

void impairment::feed(const packet& in, std::vector<packet>& out) {
  ++stats_.arrived;
  const bool drop = draw() < config_.drop;
  const bool twice = draw() < config_.duplicate;
  const bool hold = draw() < config_.reorder;

  if (drop) {
    ++stats_.dropped;
  } else if (hold && !holding_) {
    ++stats_.reordered;
    if (twice) ++stats_.duplicated;
    holding_ = true;
    held_twice_ = twice;
    held_ = in;
    return;  // nothing was held before, so nothing else goes out now
  } else {
    if (twice) ++stats_.duplicated;
    emit(in, twice, out);
  }
  release_held(out);
}

void impairment::release_held(std::vector<packet>& out) {
  if (!holding_) return;
  holding_ = false;
  emit(held_, held_twice_, out);
  held_.clear();
}

}  // namespace tun_harness
