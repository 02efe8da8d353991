/*
 * Turns message bodies into length-prefixed frames and cuts a received stream back into bodies.
 * The reader keeps its place as an offset into one buffer, so taking a message usually just moves
 * the offset.
 */
#include "platform/peer/PeerFrame.h"

namespace platform::peer {

std::optional<std::string> encodePeerFrame(std::string_view body) {
    if (body.size() > kMaxPeerMessage) return std::nullopt;
    std::string out;
    out.reserve(4 + body.size());
    const auto n = static_cast<uint32_t>(body.size());
    out.push_back(static_cast<char>(n >> 24));
    out.push_back(static_cast<char>(n >> 16));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
    out.append(body);
    return out;
}

PeerFrameReader::Status PeerFrameReader::next(std::string &out) {
    if (broken_) return Status::Broken;
    const size_t avail = buffer_.size() - start_;
    if (avail < 4) return Status::NeedMore;
    // The cast through unsigned char matters: a plain char of 0x80 or more may be negative and
    // would set the higher bits of the length.
    const auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(buffer_[start_ + k])); };
    const uint32_t n = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
    if (n > kMaxPeerMessage) {
        broken_ = true;
        buffer_.clear();
        start_ = 0;
        return Status::Broken;
    }
    // avail is at least 4 here, so the subtraction cannot wrap. start_ stays put, and a later call
    // reads the same header again.
    if (avail - 4 < n) return Status::NeedMore;
    out.assign(buffer_, start_ + 4, n);
    start_ += 4 + n;
    // Keeps the buffer from growing with the stream: what was read goes once
    // it is most of what is held.
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ > kMaxPeerMessage) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    return Status::Message;
}

} // namespace platform::peer
