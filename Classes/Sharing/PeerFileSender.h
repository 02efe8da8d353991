#pragma once
// The sending end of a peer transfer: one file, opened once, announced by
// name and size and then sent as exactly that many bytes in pieces. It stops
// at the first message the channel refuses, or when the file gives fewer
// bytes than it announced.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarn {

class PeerFileSender {
public:
    enum class OpenError { None, Unreadable, NotAFile, TooLarge };
    // The file behind path (links followed: what is announced is what the
    // open file holds). Nothing with the reason in error.
    static std::unique_ptr<PeerFileSender> open(const std::string &path, OpenError &error);
    ~PeerFileSender();
    PeerFileSender(const PeerFileSender &) = delete;
    PeerFileSender &operator=(const PeerFileSender &) = delete;

    int64_t size() const { return size_; }
    const std::string &name() const { return name_; }

    using Send = std::function<bool(std::string_view)>;
    // True when every message went. progress hears offset / size before each
    // piece; pauseMs passes after each message; stop ends it early.
    bool run(const Send &send, const std::function<void(double)> &progress, const std::atomic<bool> &stop,
             int pauseMs) const;

private:
    PeerFileSender(int fd, int64_t size, std::string name) : fd_(fd), size_(size), name_(std::move(name)) {}
    const int fd_;
    const int64_t size_;
    const std::string name_;
};

} // namespace tarn
