#pragma once
// Random order for lists: the music folder's shuffled play order. One
// generator for the process, seeded once from the system's entropy (never
// from the clock), so two shuffles in the same second are independent.
// Tests seed it to get a known order.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace tarn {

// Runs f with the process's generator, under its lock.
void withShuffleGenerator(const std::function<void(std::mt19937_64 &)> &f);
// Replaces the generator's state (tests).
void seedShuffleGenerator(uint64_t seed);

// A uniformly random index below n (n > 0).
size_t randomIndexBelow(size_t n);

// A new list with the elements in uniformly random order (Fisher-Yates);
// the argument is left as it was.
template <class T> std::vector<T> shuffle(const std::vector<T> &list) {
    std::vector<T> copy(list);
    for (size_t i = copy.size(); i > 1; --i) {
        const size_t j = randomIndexBelow(i);
        using std::swap;
        swap(copy[i - 1], copy[j]);
    }
    return copy;
}

// One element chosen at random; nothing for an empty list.
template <class T> std::optional<T> randomObject(const std::vector<T> &list) {
    if (list.empty()) return std::nullopt;
    return list[randomIndexBelow(list.size())];
}

} // namespace tarn
