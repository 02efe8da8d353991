#pragma once
// Moves packets between a tun_device and the stack side.
//
//   Linux -> stack: a reader thread reads every packet Linux sends to the
//   device, passes it through the to_stack impairment and hands what survives
//   to the handler, on the reader thread, one packet at a time.
//   stack -> Linux: deliver() passes a packet through the to_linux impairment
//   and writes what survives to the device, on the caller's thread.
//
// Every packet that crosses (after impairment, so duplicates twice and dropped
// ones not at all) goes to the pcap file when one is named.
//
// Locks: to_linux_lock_ (deliver) and to_stack_lock_ (reader) are never held
// together; either may be held while the pcap writer takes its own. The
// handler runs with no lock held, so it may call deliver().

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "tools/tun_harness/impairment.h"
#include "tools/tun_harness/pcap_writer.h"
#include "tools/tun_harness/tun_device.h"

namespace tun_harness {

struct pump_options {
  impairment_config to_stack;                 // packets Linux sent
  impairment_config to_linux{.seed = 2};      // packets the stack delivers
  std::string pcap_path;                      // empty: no capture
};

struct pump_stats {
  impairment_stats to_stack;
  impairment_stats to_linux;
  std::uint64_t handed_to_stack = 0;
  std::uint64_t written_to_linux = 0;
  std::uint64_t write_errors = 0;
  int read_error = 0;  // errno that stopped the reader, or 0
};

class tun_pump {
 public:
  using packet_handler = std::function<void(std::span<const std::uint8_t>)>;

  // A pump that does not read yet, so that whoever answers from the handler
  // can be given the pump first. Null on failure, with the reason in `error`.
  // The device must outlive the pump.
  static std::unique_ptr<tun_pump> create(tun_device& device, const pump_options& options,
                                          std::string& error);

  // Starts the reader, which hands every packet to `to_stack` until stop().
  // Once only; the handler must outlive the pump.
  void start(packet_handler to_stack);

  tun_pump(const tun_pump&) = delete;
  tun_pump& operator=(const tun_pump&) = delete;
  ~tun_pump();  // stop()

  // Any thread, the handler's included; before start() too. 0 when the
  // packet was taken (written, dropped or held by the impairment); ESHUTDOWN
  // after stop(); else the errno of the failed write (EINVAL for a packet
  // Linux refuses, EIO when the link is down).
  int deliver(std::span<const std::uint8_t> packet);

  // Stops and joins the reader; idempotent. Not from the handler. A packet
  // held back for reordering at this point is never sent.
  void stop();

  pump_stats stats() const;

 private:
  tun_pump(tun_device& device, const pump_options& options, int wake_fd,
           std::unique_ptr<pcap_writer> pcap);
  void reader_loop();
  void capture(std::span<const std::uint8_t> p);

  tun_device& device_;
  packet_handler handler_;
  const int wake_fd_;  // eventfd that tells the reader to stop
  std::unique_ptr<pcap_writer> pcap_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex to_stack_lock_;
  impairment to_stack_;
  std::uint64_t handed_to_stack_ = 0;
  int read_error_ = 0;

  mutable std::mutex to_linux_lock_;
  impairment to_linux_;
  std::uint64_t written_to_linux_ = 0;
  std::uint64_t write_errors_ = 0;

  std::mutex run_lock_;  // start() against stop()
  std::thread reader_;
};

}  // namespace tun_harness
