#include "Classes/RedirectLineReader.h"

namespace tarn {

RedirectLineReader::Verdict RedirectLineReader::feed(std::string_view bytes) {
    for (char c : bytes) {
        ++stored_;
        size_t count = 0;
        if (c == '\n') {
            count = stored_;
        } else if (stored_ == kCapacity - 1) {
            count = stored_ + 1;
        } else {
            continue;
        }
        if (count == 2) return Verdict::Answer;
        stored_ = 0;
    }
    return Verdict::More;
}

RedirectLineReader::Verdict RedirectLineReader::end() const {
    // The last line counts one more than it holds; an empty one is the end.
    return stored_ + 1 == 2 ? Verdict::Answer : Verdict::Close;
}

} // namespace tarn
