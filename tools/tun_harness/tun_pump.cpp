/*
 * Carries packets both ways between a TUN device and a packet handler, passing each direction
 * through its own impairment and optionally recording what crosses. Inbound packets are read by
 * one thread that sleeps in poll on the device and an eventfd; outbound ones are written on the
 * caller's thread. Each direction has its own lock for its impairment and counters, and stopping
 * is a flag plus a write to the eventfd.
 */
#include "tools/tun_harness/tun_pump.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tun_harness {

std::unique_ptr<tun_pump> tun_pump::create(tun_device& device, const pump_options& options,
                                           std::string& error) {
  if (!options.to_stack.valid() || !options.to_linux.valid()) {
    error = "impairment probabilities must lie in [0, 1]";
    return nullptr;
  }
  std::unique_ptr<pcap_writer> pcap;
  if (!options.pcap_path.empty()) {
    pcap = pcap_writer::create(options.pcap_path, error);
    if (!pcap) return nullptr;
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    error = std::string("eventfd: ") + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<tun_pump>(new tun_pump(device, options, wake, std::move(pcap)));
}

tun_pump::tun_pump(tun_device& device, const pump_options& options, int wake_fd,
                   std::unique_ptr<pcap_writer> pcap)
    : device_(device),
      wake_fd_(wake_fd),
      pcap_(std::move(pcap)),
      to_stack_(options.to_stack),
      to_linux_(options.to_linux) {}

tun_pump::~tun_pump() {
  stop();
  // Closed only after stop() has joined the reader, which polls this descriptor.
  close(wake_fd_);
}

void tun_pump::start(packet_handler to_stack) {
  std::lock_guard guard(run_lock_);
  // A stopped pump cannot be started again: stopping_ is never cleared.
  if (reader_.joinable() || stopping_.load() || !to_stack) return;
  handler_ = std::move(to_stack);
  reader_ = std::thread([this] { reader_loop(); });
}

void tun_pump::stop() {
  std::lock_guard guard(run_lock_);
  // Set even when no reader ever ran, since deliver() refuses packets by this flag.
  stopping_.store(true);
  if (!reader_.joinable()) return;
  const std::uint64_t one = 1;
  ssize_t n = write(wake_fd_, &one, sizeof one);
  (void)n;  // a full counter already wakes the reader
  reader_.join();
}

void tun_pump::capture(std::span<const std::uint8_t> p) {
  if (pcap_) pcap_->write(p);
}

// Runs on the reader thread.
void tun_pump::reader_loop() {
  // Larger than any MTU a test sets, so a packet is never cut.
  std::vector<std::uint8_t> buf(65536);
  std::vector<packet> out;
  while (!stopping_.load()) {
    pollfd fds[2] = {{device_.fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::lock_guard guard(to_stack_lock_);
      read_error_ = errno;
      return;
    }
    // Checked before the device, so a stop wins over packets still waiting to be read.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    ssize_t n = read(device_.fd(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      std::lock_guard guard(to_stack_lock_);
      read_error_ = errno;
      return;
    }
    out.clear();
    {
      std::lock_guard guard(to_stack_lock_);
      to_stack_.feed(packet(buf.begin(), buf.begin() + n), out);
      // Counts what came out, not what was read: a dropped packet adds 0, a duplicated one 2.
      handed_to_stack_ += out.size();
    }
    // The lock is released by now; a handler that calls stats() would otherwise deadlock on it.
    for (const packet& p : out) {
      capture(p);
      handler_(p);
    }
  }
}

int tun_pump::deliver(std::span<const std::uint8_t> in) {
  if (stopping_.load()) return ESHUTDOWN;
  std::vector<packet> out;
  // Held across the writes too, so packets from concurrent callers reach the device in the order
  // the impairment released them.
  std::lock_guard guard(to_linux_lock_);
  to_linux_.feed(packet(in.begin(), in.end()), out);
  int result = 0;
  for (const packet& p : out) {
    // Writes to a TUN device do not block: the kernel takes the packet into
    // its input path or refuses it at once.
    ssize_t n = write(device_.fd(), p.data(), p.size());
    if (n == static_cast<ssize_t>(p.size())) {
      ++written_to_linux_;
      capture(p);
    } else {
      ++write_errors_;
      // A later success does not clear this: if the first of two packets fails with EINVAL and the
      // second is written, the call returns EINVAL with one packet counted on each side.
      result = n < 0 ? errno : EIO;
    }
  }
  return result;
}

// The locks are taken one after the other, so the two directions may be from slightly different
// moments.
pump_stats tun_pump::stats() const {
  pump_stats s;
  {
    std::lock_guard guard(to_stack_lock_);
    s.to_stack = to_stack_.stats();
    s.handed_to_stack = handed_to_stack_;
    s.read_error = read_error_;
  }
  {
    std::lock_guard guard(to_linux_lock_);
    s.to_linux = to_linux_.stats();
    s.written_to_linux = written_to_linux_;
    s.write_errors = write_errors_;
  }
  return s;
}

}  // namespace tun_harness
