#pragma once
// A classic pcap file (microsecond timestamps, LINKTYPE_RAW: each record is a
// bare IPv4 or IPv6 packet) that tcpdump and Wireshark read. Records are
// flushed as they are written, so the file can be read while a test runs.
// Safe to call from several threads.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace tun_harness {

class pcap_writer {
 public:
  static constexpr std::uint32_t linktype_raw = 101;
  static constexpr std::uint32_t snap_length = 65535;  // bytes kept of a packet

  // Null on failure, with the reason in `error`. An existing file is replaced.
  static std::unique_ptr<pcap_writer> create(const std::string& path, std::string& error);

  // 0, or the errno of the failed write.
  int write(std::span<const std::uint8_t> packet,
            std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

 private:
  struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  explicit pcap_writer(std::FILE* f) : file_(f) {}

  std::mutex lock_;
  std::unique_ptr<std::FILE, file_closer> file_;
};

}  // namespace tun_harness
