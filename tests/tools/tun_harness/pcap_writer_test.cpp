/*
 * Writes capture files with pcap_writer, reads them back as raw bytes and checks each header field
 * at its fixed offset. A file is a 24-byte header followed by records, each a 16-byte header and
 * its data. Creation failure is checked through the error text.
 */
#include "tools/tun_harness/pcap_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace tun_harness {
namespace {

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies in host byte order from any alignment. There is no bounds check, so the tests assert the
// file size before reading fields.
std::uint32_t u32(const std::vector<std::uint8_t>& b, size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
std::uint16_t u16(const std::vector<std::uint8_t>& b, size_t at) {
  std::uint16_t v;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}

class PcapWriter : public ::testing::Test {
 protected:
  // The process id keeps test programs running at the same time from sharing a file.
  std::string path = ::testing::TempDir() + "pcap_writer_test_" + std::to_string(getpid()) +
                     ".pcap";
  void TearDown() override { unlink(path.c_str()); }
};

TEST_F(PcapWriter, WritesRawLinkHeaderAndTimestampedRecords) {
  std::string error;
  auto w = pcap_writer::create(path, error);
  ASSERT_TRUE(w) << error;
  const std::vector<std::uint8_t> first{0x60, 1, 2, 3, 4};
  const std::vector<std::uint8_t> second{0x60, 9};
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000123456));
  ASSERT_EQ(w->write(first, t0), 0);
  ASSERT_EQ(w->write(second, t0 + std::chrono::microseconds(900000)), 0);
  // Destroys the writer before the file is read, so the checks see its finished contents.
  w.reset();

  const auto b = read_file(path);
  ASSERT_EQ(b.size(), 24u + 16 + first.size() + 16 + second.size());
  EXPECT_EQ(u32(b, 0), 0xa1b2c3d4u) << "microsecond magic, host order";
  EXPECT_EQ(u16(b, 4), 2);
  EXPECT_EQ(u16(b, 6), 4);
  EXPECT_EQ(u32(b, 16), 65535u) << "snap length";
  EXPECT_EQ(u32(b, 20), 101u) << "LINKTYPE_RAW";

  // The second stamp carries into the seconds: 123456 + 900000 = 1023456 microseconds, which is
  // one more second and 23456.
  const struct {
    size_t at;
    std::uint32_t sec, usec;
    const std::vector<std::uint8_t>* data;
  } records[] = {
      {24, 1700000000, 123456, &first},
      {24 + 16 + first.size(), 1700000001, 23456, &second},
  };
  for (const auto& r : records) {
    EXPECT_EQ(u32(b, r.at), r.sec);
    EXPECT_EQ(u32(b, r.at + 4), r.usec);
    EXPECT_EQ(u32(b, r.at + 8), r.data->size());
    EXPECT_EQ(u32(b, r.at + 12), r.data->size());
    EXPECT_TRUE(std::equal(r.data->begin(), r.data->end(), b.begin() + r.at + 16));
  }
}

TEST_F(PcapWriter, PacketLongerThanSnapLengthIsCutButKeepsItsLength) {
  std::string error;
  auto w = pcap_writer::create(path, error);
  ASSERT_TRUE(w) << error;
  std::vector<std::uint8_t> big(70000, 0xab);
  ASSERT_EQ(w->write(big), 0);
  w.reset();
  const auto b = read_file(path);
  ASSERT_EQ(b.size(), 24u + 16 + 65535);
  // Offset 8 of a record header holds the bytes stored, offset 12 the packet's original length.
  EXPECT_EQ(u32(b, 24 + 8), 65535u);
  EXPECT_EQ(u32(b, 24 + 12), 70000u);
}

TEST_F(PcapWriter, UnwritablePathIsReported) {
  std::string error;
  EXPECT_FALSE(pcap_writer::create("/nonexistent-dir/x.pcap", error));
  EXPECT_NE(error.find("/nonexistent-dir/x.pcap"), std::string::npos) << error;
}

}  // namespace
}  // namespace tun_harness
