// Frame and line extraction at their bounds, the TCP test of outbound
// packets, the tunnel address forms, the resolver-line test, the cipher and
// name checks, CA loading and the trace mask.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qnlib/qnsdk.h"
#include "unix/client/client.h"
#include "unix/lib/io.h"
#include "unix/lib/log.h"
#include "unix/lib/ssl.h"

namespace {

// Feeds hand-built buffers and strings to the client's parsing and checking helpers and compares
// return codes and outputs, with no peer process involved. The frame builder writes a four-byte
// header (version, type, then the length with its high byte first) and a body that counts up from
// 0, wrapping after 255, so a body taken from the wrong offset shows. The extraction tests share
// one convention: the helper reports how many bytes remain or were taken, and the test derives the
// expected position from that. The later tests cover addresses, resolver lines, TLS names, logging
// and identifiers, some of which keep settings between calls.
std::vector<uint8_t> frame(int type, int length, int version = 1) {
  std::vector<uint8_t> f = {uint8_t(version), uint8_t(type), uint8_t(length >> 8), uint8_t(length)};
  for (int i = 0; i < length; ++i) f.push_back(uint8_t(i));
  return f;
}

// The return value is the number of bytes left over. An unchanged count means that no whole frame
// was there yet, and -1 means that the body exceeds the room given.
TEST(Frames, ExtractionWaitsForWholeFramesAndRefusesOversizedBodies) {
  struct Row {
    std::vector<uint8_t> bytes;
    int body_size;
    int want_left;  // -1: refused
    int want_type, want_length;
    const char* why;
  };
  // 14 bytes for the first frame and 4 for the second; taking the first leaves 4.
  std::vector<uint8_t> two = frame(0, 10);
  const auto second = frame(2, 0);
  two.insert(two.end(), second.begin(), second.end());
  std::vector<uint8_t> short_one = frame(0, 100);
  short_one.pop_back();
  const Row rows[] = {
      {{1, 0, 0}, 4109, 3, 0, 0, "fewer than 4 bytes: nothing taken"},
      {{1, 0, 0, 100}, 4109, 4, 0, 0, "header of a 100-byte body alone: wait"},
      {short_one, 4109, 103, 0, 0, "one byte short: wait"},
      {frame(0, 100), 4109, 0, 0, 100, "the 104th byte completes it"},
      {frame(0, 4095), 4109, 0, 0, 4095, "largest body"},
      {frame(0, 200), 100, -1, 0, 0, "body larger than the room"},
      {two, 4109, 4, 0, 10, "first of two frames, the second stays"},
      {{1, 4, 0xf0, 0}, 4109, 0, 4, 0, "high length bits are not length"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    std::vector<uint8_t> buf = r.bytes;
    // The real length is still passed from r.bytes; the padding only gives the buffer spare room
    // behind it.
    buf.resize(4200);
    // Starting from 9 lets the waiting rows prove that the header is cleared to 0 when nothing is
    // taken, not merely left alone.
    qn_frame_header h{9, 9, 9};
    uint8_t body[4109];
    const int left = qn_io_frame_get(buf.data(), int(r.bytes.size()), &h, body, r.body_size);
    EXPECT_EQ(left, r.want_left);
    // A taken frame removes at least its 4 header bytes, so an unchanged count can only mean
    // waiting.
    if (left >= 0 && left != int(r.bytes.size())) {
      EXPECT_EQ(h.type, r.want_type);
      EXPECT_EQ(h.length, r.want_length);
      for (int i = 0; i < h.length; ++i) ASSERT_EQ(body[i], uint8_t(i));
    } else if (left >= 0) {
      EXPECT_EQ(h.type, 0);
      EXPECT_EQ(h.length, 0);
    }
  }
}

// The linked session's receive pass: every whole frame of one read, in
// place, and the partial rest left for the next read.
TEST(Frames, WalkTakesEveryWholeFrameInPlace) {
  struct Row {
    std::vector<std::vector<uint8_t>> frames;
    // Cutting 1 byte from two 1400-byte frames leaves 1403 of the second frame's 1404 bytes, so
    // only the first is walked.
    int cut;        // bytes dropped from the end (a partial last frame)
    int stop_after; // the callback asks to stop after this many (0: never)
    int want_frames;
    const char* why;
  };
  const Row rows[] = {
      {{frame(0, 1400), frame(0, 1400), frame(2, 0), frame(0, 4095)}, 0, 0, 4, "a record of several frames"},
      {{frame(0, 1400), frame(0, 1400)}, 1, 0, 1, "the last frame one byte short"},
      {{frame(0, 1400), frame(4, 0)}, 1, 0, 1, "a partial header stays"},
      {{frame(0, 0), frame(2, 0), frame(0, 0)}, 0, 0, 3, "empty bodies are frames too"},
      {{frame(1, 0), frame(0, 100)}, 0, 1, 1, "a stop (the session ends) leaves the rest"},
      {{{1, 4, 0xf0, 0}, frame(0, 3)}, 0, 0, 2, "high length bits are not length"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    std::vector<uint8_t> buf;
    for (const auto& f : r.frames) buf.insert(buf.end(), f.begin(), f.end());
    buf.resize(buf.size() - size_t(r.cut));
    // The callback captures nothing and reaches its records through the void pointer, so
    // everything it needs, including the buffer start, is kept here.
    struct Seen {
      const uint8_t* base;
      std::vector<std::pair<int, int>> frames;  // type, length
      std::vector<long> offsets;                // of each body in the buffer
      int stop_after;
    } seen{buf.data(), {}, {}, r.stop_after};
    const int taken = qn_io_frames_walk(
        buf.data(), int(buf.size()),
        [](const qn_frame_header* h, const uint8_t* body, void* arg) {
          auto* s = static_cast<Seen*>(arg);
          s->frames.emplace_back(h->type, h->length);
          s->offsets.push_back(body - s->base);
          for (int i = 0; i < h->length; ++i)
            if (body[i] != uint8_t(i)) return 1;
          // A nonzero return stops the walk, but the frame just delivered still counts as taken:
          // stopping after the empty first frame gives 4 bytes taken.
          return s->stop_after != 0 && int(s->frames.size()) >= s->stop_after ? 1 : 0;
        },
        &seen);
    // Must hold before the loop below, which indexes the recorded frames up to want_frames.
    ASSERT_EQ(int(seen.frames.size()), r.want_frames);
    long at = 0;
    for (int i = 0; i < r.want_frames; ++i) {
      // Only the low four bits of the third byte belong to the length: 1400 is stored as 5 and
      // 0x78, while 0xf0 and 0 give 0.
      const int length = ((r.frames[size_t(i)][2] & 0x0f) << 8) | r.frames[size_t(i)][3];
      EXPECT_EQ(seen.frames[size_t(i)], std::make_pair(int(r.frames[size_t(i)][1]), length));
      // For the first row the bodies start at 4, 1408, 2812 and 2816, and the walk ends at 6911.
      EXPECT_EQ(seen.offsets[size_t(i)], at + 4) << "the body is handed on where it lies";
      at += 4 + length;
    }
    EXPECT_EQ(taken, at) << "bytes taken end with the last whole frame walked";
  }
}

// The line buffer has 1024 bytes: 1022 characters, the line feed and the closing NUL fill it
// exactly. The line ending is kept in the result, so "200 OK" with CR and LF takes 8 bytes.
TEST(Frames, LineExtractionAtTheLineBufferBound) {
  struct Row {
    std::string bytes;
    int want_left;
    std::string want_line;
    const char* why;
  };
  const Row rows[] = {
      {std::string(1022, 'a') + "\n", 0, std::string(1022, 'a') + "\n", "1022 characters and LF fit"},
      {std::string(1023, 'a') + "\n", -1, "", "1023 characters and LF do not"},
      {"200 OK\r\nrest", 4, "200 OK\r\n", "the rest stays"},
      {"no line feed", 12, "", "incomplete line"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    std::vector<uint8_t> buf(r.bytes.begin(), r.bytes.end());
    buf.resize(4100);
    // The initial "x" has to be replaced by an empty string when the line is incomplete.
    char line[1024] = "x";
    EXPECT_EQ(qn_io_line_get(buf.data(), int(r.bytes.size()), line, sizeof(line)), r.want_left);
    if (r.want_left >= 0) {
      EXPECT_EQ(std::string(line), r.want_line);
    }
  }
}

// The result is 1 for TCP with payload, 0 for TCP without it and -1 for anything else, including
// packets too short to tell.
TEST(Frames, TcpPacketTest) {
  struct Row {
    std::vector<uint8_t> packet;
    int want;
    const char* why;
  };
  // 24 bytes of IPv4 header and 20 of TCP header, with no payload.
  std::vector<uint8_t> v4opt(44, 0);
  v4opt[0] = 0x46;  // 24-byte header
  v4opt[3] = 44;
  v4opt[9] = 6;
  // The TCP data offset sits in the high four bits of byte 12 and counts 32-bit words, so 5 means
  // 20 bytes.
  v4opt[24 + 12] = 5 << 4;
  std::vector<uint8_t> v4data = v4opt;
  v4data.resize(54);
  // The total length must grow along with the buffer: 54 - 24 - 20 leaves 10 payload bytes.
  v4data[3] = 54;
  std::vector<uint8_t> v6(60, 0);
  v6[0] = 0x60;
  // The IPv6 length field leaves out the fixed 40-byte header, so 20 is the TCP header alone, and
  // its data offset lands at 40 + 12 = 52.
  v6[5] = 20;
  v6[6] = 6;
  v6[52] = 5 << 4;
  std::vector<uint8_t> v6data = v6;
  v6data.resize(70);
  v6data[5] = 30;
  std::vector<uint8_t> udp = v6;
  udp[6] = 17;
  const Row rows[] = {
      {v4opt, 0, "IPv4 with options, TCP header only"},
      {v4data, 1, "IPv4 with 10 payload bytes"},
      {v6, 0, "IPv6 pure acknowledgement"},
      {v6data, 1, "IPv6 with payload"},
      {udp, -1, "not TCP"},
      {{0x60, 0, 0}, -1, "truncated"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    EXPECT_EQ(qn_tcp_is_tcp_packet(r.packet.data(), int(r.packet.size())), r.want);
  }
}

TEST(TunnelAddress, IpaddrParameterForms) {
  QNS_init(nullptr);
  struct Row {
    const char* param;
    const char* want;  // nullptr: refused
    // Expected as 30 for IPv6 and 2 for IPv4. Linux's own AF_INET6 is 10, so this value cannot be
    // compared with the system constant.
    int family;
    const char* why;
  };
  const Row rows[] = {
      {"2001:db8:1:2::77/64", "2001:db8:1:2::1", 30, "IPv6: prefix kept, host part ::1"},
      {"10.1.2.3", "10.1.2.3", 2, "IPv4 without prefix: /32"},
      {"10.1.2.3/24", "10.1.2.0", 2, "IPv4 cut to the prefix"},
      {"10.1.2.3/33", nullptr, 0, "prefix too long for IPv4"},
      {"10.1.2.3/0", nullptr, 0, "prefix 0"},
      {"10.1.2.3/", nullptr, 0, "empty prefix"},
      {"2001:db8::1/129", nullptr, 0, "prefix too long for IPv6"},
      {"bogus", nullptr, 0, "not an address"},
      {"::ffff:1.2.3.4", nullptr, 0, "dotted IPv6 tail"},
      {"", nullptr, 0, "empty"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    char text[48] = "";
    int family = 0;
    const int rc = qnc_set_tunnel_address(r.param, text, &family);
    if (r.want == nullptr) {
      EXPECT_EQ(rc, -1);
    } else {
      ASSERT_EQ(rc, 0);
      EXPECT_STREQ(text, r.want);
      EXPECT_EQ(family, r.family);
      char shown[48];
      // Reads the address back through a separate call, which shows that setting it also stored
      // it.
      EXPECT_STREQ(QNS_GetIPAddrStr(shown), r.want);
    }
  }
}

// 1 is a nameserver line with a valid address, -1 the keyword with a bad one, and 0 any other
// line. The keyword ignores case and must match as a whole word, so "nameservers" gives 0.
TEST(Resolver, NameserverStatements) {
  struct Row {
    const char* line;
    int want;
    const char* address;
  };
  const Row rows[] = {
      {"nameserver 192.0.2.1\n", 1, "192.0.2.1"},
      {"NameServer\t2001:db8::53\n", 1, "2001:db8::53"},
      {"nameserver bogus\n", -1, "bogus"},
      {"nameservers 192.0.2.1\n", 0, ""},
      {"search example.org\n", 0, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // Left uninitialised because the helper must write it in every case: the rejected text for -1,
    // an empty string for 0. 46 bytes hold the longest IPv6 text and its NUL.
    char out[46];
    EXPECT_EQ(qnc_dns_is_dnsaddr_statement(r.line, out), r.want);
    EXPECT_STREQ(out, r.address);
  }
}

TEST(Tls, CipherNamesWildcardsAndCaText) {
  // The first helper separates a usable suite (0), an anonymous one (1) and a name that is not one
  // known suite (-1), which includes a list of two. The second reduces this to 0 or -1 and also
  // refuses suites without encryption.
  EXPECT_EQ(qn_ssl_check_cipher("AES128-SHA"), 0);
  EXPECT_EQ(qn_ssl_check_cipher("ADH-AES128-SHA"), 1);
  EXPECT_EQ(qn_ssl_check_cipher("AES128-SHA:AES256-SHA"), -1);
  EXPECT_EQ(qn_ssl_check_cipher("NO-SUCH-SUITE"), -1);
  EXPECT_EQ(qn_ssl_cipher_acceptable("AES128-SHA"), 0);
  EXPECT_EQ(qn_ssl_cipher_acceptable("ADH-AES128-SHA"), -1) << "anonymous suites are refused";
  EXPECT_EQ(qn_ssl_cipher_acceptable("NULL-SHA256"), -1) << "suites without encryption are refused";
  EXPECT_EQ(qn_ssl_cipher_acceptable("ECDHE-RSA-NULL-SHA"), -1) << "suites without encryption are refused";
  EXPECT_EQ(qn_ssl_cipher_acceptable("ECDHE-RSA-AES128-GCM-SHA256"), 0);

  // The text comes first and the pattern second. Case is ignored, and a question mark has to
  // consume exactly one character, which is why "ac" fails below.
  EXPECT_EQ(LikeCheckCase("ab.cd", "*.CD"), 1);
  EXPECT_EQ(LikeCheckCase("abc", "a?c"), 1);
  EXPECT_EQ(LikeCheckCase("ac", "a?c"), 0);
  EXPECT_EQ(LikeCheckCase("anything", "*"), 1);

  // The same text gives 0 here and 3 from the next call, so the two setters do not share result
  // codes for text without a certificate.
  EXPECT_EQ(QNS_setQNCACertString("no certificate here"), 0);
  EXPECT_EQ(QNS_setCACertString("no certificate here"), 3);
  const std::string damaged = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(QNS_setCACertString(damaged.c_str()), 3);
}

TEST(Log, TraceMaskAndLevels) {
  EXPECT_EQ(qn_debug_setmask(0x21), 0);
  EXPECT_EQ(qn_debug_setmask(0x20), -1);
  EXPECT_EQ(qn_debug_getmask(), 0x21) << "a refused mask keeps the old one";
  // The mask persists between calls, so it is put back to 0.
  EXPECT_EQ(qn_debug_setmask(0), 0);
  EXPECT_STREQ(qn_debug_prefix(0x100), "[DEBUG_COMM_REAL_SEND]");
  EXPECT_STREQ(qn_debug_prefix(0x20), "");
  // Syslog's local facilities end at local7, so local9 is refused with 3 and the destination stays
  // off.
  EXPECT_EQ(qn_log_init("t", "syslog", "local9", 3), 3);
  EXPECT_EQ(qn_log_switch(), 0);
  EXPECT_EQ(qn_log_init("t", "syslog", "local1", 0), 0);
  EXPECT_EQ(qn_log_switch(), 0) << "level 0 turns the destination off";
  // Syslog facility codes are shifted left by 3 to leave room for the severity, so local7 is 23 *
  // 8 = 184.
  EXPECT_EQ(qn_log_check_facility("local7"), 23 << 3);
}

TEST(UniqueId, RandomHexOfThirtyTwoDigits) {
  char a[33], b[33];
  QNS_make_unique_id(a);
  QNS_make_unique_id(b);
  EXPECT_EQ(std::strlen(a), 32u);
  // The span of 32 shows that each digit is lower-case hexadecimal, with the NUL in the 33rd byte.
  EXPECT_EQ(std::strspn(a, "0123456789abcdef"), 32u);
  EXPECT_STRNE(a, b);
}

}  // namespace
