#pragma once
#include <cstddef>
#include <string_view>

namespace tarn {

// The line rule of the redirector, fed with whatever each read gives. A line
// ends at its line feed (which counts), or at the end of the stream or the
// buffer's capacity (which count as one more character than the line holds).
class RedirectLineReader {
public:
    static constexpr size_t kCapacity = 2048; // a line holds at most 2,047 bytes
    enum class Verdict { More, Answer, Close };

    // Answer as soon as a line of two characters is complete.
    Verdict feed(std::string_view bytes);
    // The stream has ended: a pending line of one byte still gets the answer.
    Verdict end() const;

private:
    size_t stored_ = 0; // bytes of the line being read
};

} // namespace tarn
