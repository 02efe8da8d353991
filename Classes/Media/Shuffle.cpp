#include "Classes/Media/Shuffle.h"

#include <mutex>

namespace tarn {

namespace {

struct Generator {
    std::mutex mutex;
    std::mt19937_64 engine;
    Generator() {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        engine.seed(seed);
    }
};

Generator &generator() {
    static Generator g;
    return g;
}

} // namespace

void withShuffleGenerator(const std::function<void(std::mt19937_64 &)> &f) {
    Generator &g = generator();
    std::lock_guard lock(g.mutex);
    f(g.engine);
}

void seedShuffleGenerator(uint64_t seed) {
    withShuffleGenerator([seed](std::mt19937_64 &engine) { engine.seed(seed); });
}

size_t randomIndexBelow(size_t n) {
    size_t index = 0;
    // uniform_int_distribution rejects the remainder range, so no index is
    // favoured as a plain modulo would favour the low ones.
    withShuffleGenerator([&](std::mt19937_64 &engine) { index = std::uniform_int_distribution<size_t>(0, n - 1)(engine); });
    return index;
}

} // namespace tarn
