#pragma once
// The receiving end of peer transfers: the name, size and data messages of
// one file at a time, into the Received folder. The data goes into a
// temporary file there, opened once and never through a link; only when
// exactly the announced bytes have come is it named, replacing a file or link
// of that name but nothing else. A piece past the size, a new name before
// the end, a bad size or a lost peer (reset) drop the partial file, so the
// folder is left as it was.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarn {

class PeerFileReceiver {
public:
    // gkSendRecvState's values.
    enum State { WaitingForName = 0, WaitingForSize = 1, ReceivingData = 2 };
    enum class Event { Ignored, Started, Sized, Progress, Completed, Dropped };
    struct Result {
        Event event = Event::Ignored;
        double progress = 0; // of the file being received, 0 to 1
    };

    explicit PeerFileReceiver(std::string receivedDir) : receivedDir_(std::move(receivedDir)) {}
    ~PeerFileReceiver() { reset(); }
    PeerFileReceiver(const PeerFileReceiver &) = delete;
    PeerFileReceiver &operator=(const PeerFileReceiver &) = delete;

    Result receive(std::string_view message);
    // Drops a partial file and waits for a name again.
    void reset();

    State state() const { return state_; }
    // The path of the file being received, or the last one received.
    const std::string &dstPath() const { return dstPath_; }
    int64_t fileLength() const { return fileLength_; }

private:
    Result begin(std::string_view nameMessage);
    Result append(std::string_view data);
    Result finish();
    Result drop();

    const std::string receivedDir_;
    State state_ = WaitingForName;
    std::string name_, tempName_, dstPath_;
    int dirFd_ = -1, fileFd_ = -1;
    int64_t fileLength_ = 0, received_ = 0;
};

} // namespace tarn
