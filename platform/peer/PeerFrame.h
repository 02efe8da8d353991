#pragma once
// The peer channel's framing: each message is a four-byte big-endian length
// and that many bytes, in order, on one TCP connection. A message holds at
// most 64 KiB; a longer length ends the connection, so a peer can never make
// the reader buffer more than one message.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::peer {

inline constexpr size_t kMaxPeerMessage = 64 * 1024;

// The frame of body; nothing when the body is longer than a message may be.
std::optional<std::string> encodePeerFrame(std::string_view body);

// Cuts a byte stream into messages as bytes arrive, in any pieces.
class PeerFrameReader {
public:
    enum class Status { NeedMore, Message, Broken };
    // Appends bytes; call next() until it stops answering Message.
    void feed(std::string_view bytes) { buffer_.append(bytes); }
    // Message: one whole message is in out. Broken: the stream announced a
    // message too long; it stays broken.
    Status next(std::string &out);

private:
    std::string buffer_;
    size_t start_ = 0;
    bool broken_ = false;
};

} // namespace platform::peer
