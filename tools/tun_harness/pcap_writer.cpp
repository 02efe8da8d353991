/*
 * Writes packets to a capture file as fixed headers followed by raw bytes. create() opens the file
 * and puts the file header first; write() then appends one record per packet. Both flush before
 * reporting success, and a mutex keeps concurrent records whole.
 */
#include "tools/tun_harness/pcap_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tun_harness {
namespace {

// Fields are in host order; readers learn it from the magic number.
struct file_header {
  std::uint32_t magic = 0xa1b2c3d4;  // microsecond timestamps
  std::uint16_t version_major = 2;
  std::uint16_t version_minor = 4;
  std::int32_t thiszone = 0;
  std::uint32_t sigfigs = 0;
  std::uint32_t snaplen = pcap_writer::snap_length;
  std::uint32_t network = pcap_writer::linktype_raw;
};

struct record_header {
  std::uint32_t ts_sec;
  std::uint32_t ts_usec;
  std::uint32_t incl_len;
  std::uint32_t orig_len;
};

// The structs are written as raw memory, so padding would shift every later field.
static_assert(sizeof(file_header) == 24 && sizeof(record_header) == 16);

}  // namespace

std::unique_ptr<pcap_writer> pcap_writer::create(const std::string& path, std::string& error) {
  std::FILE* f = std::fopen(path.c_str(), "wbe");
  if (!f) {
    error = "cannot create " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  // The writer owns the file from here, so the failure return below closes it.
  std::unique_ptr<pcap_writer> w(new pcap_writer(f));
  const file_header h;
  if (std::fwrite(&h, sizeof h, 1, f) != 1 || std::fflush(f) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  return w;
}

int pcap_writer::write(std::span<const std::uint8_t> packet,
                       std::chrono::system_clock::time_point when) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch());
  const auto len = static_cast<std::uint32_t>(packet.size());
  // A 70000-byte packet is stored with incl_len 65535 and orig_len 70000.
  const record_header r{
      static_cast<std::uint32_t>(us.count() / 1000000),
      static_cast<std::uint32_t>(us.count() % 1000000),
      std::min(len, snap_length),
      len,
  };
  std::lock_guard guard(lock_);
  // An empty packet skips the second fwrite, which returns 0 for a zero size and would look like a
  // failure.
  if (std::fwrite(&r, sizeof r, 1, file_.get()) != 1 ||
      (r.incl_len > 0 && std::fwrite(packet.data(), r.incl_len, 1, file_.get()) != 1) ||
      std::fflush(file_.get()) != 0)
    return errno != 0 ? errno : EIO;
  return 0;
}

}  // namespace tun_harness
