// MD5 against RFC 1321, address literals, line trimming and list items.
#include "unix/lib/util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The digest is written as 32 lowercase hex digits; the tests compare it as text, so the case of
// the letters counts.
struct Md5Row {
  const char* text;
  const char* digest;
};
// The test suite of RFC 1321, appendix A.5.
const Md5Row kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, DigestsMatchRfc1321) {
  for (const auto& r : kRfc1321) {
    SCOPED_TRACE(r.text);
    // Room for 32 hex digits and the closing zero byte.
    char out[33];
    qn_md5_str(r.text, out);
    EXPECT_STREQ(out, r.digest);
  }
}

TEST(Md5, SplitAppendsGiveTheSameDigest) {
  // Every split point of every vector, plus byte-by-byte and zero-length
  // appends in between: block boundaries must not matter.
  for (const auto& r : kRfc1321) {
    const int n = int(std::strlen(r.text));
    // The cut runs up to and including n, so the first append is empty at 0 and holds the whole
    // text at n. For "abc" and cut 1 the pieces are "a", then "b" and "c" one at a time.
    for (int cut = 0; cut <= n; ++cut) {
      md5_state st;
      md5_init(&st);
      md5_append(&st, reinterpret_cast<const uint8_t*>(r.text), cut);
      // A zero or negative length has to leave the state as it was; if either were counted or
      // read, the digest below would differ.
      md5_append(&st, reinterpret_cast<const uint8_t*>(r.text), 0);
      md5_append(&st, reinterpret_cast<const uint8_t*>(r.text), -5);
      for (int i = cut; i < n; ++i) md5_append(&st, reinterpret_cast<const uint8_t*>(r.text) + i, 1);
      uint8_t d[16];
      md5_finish(&st, d);
      char hex[33];
      // Each call writes two digits and a zero byte, which the next call overwrites; the last one
      // lands in hex[32] and ends the string.
      for (int i = 0; i < 16; ++i) std::snprintf(hex + i * 2, 3, "%02x", d[i]);
      ASSERT_STREQ(hex, r.digest) << r.text << " cut at " << cut;
    }
  }
  // A message crossing many blocks, fed in uneven pieces.
  std::string big(1000, 'x');
  // The alphabet's period of 26 does not divide MD5's 64-byte block, so neighbouring blocks differ
  // and hashing one in place of the other would show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  char whole[33];
  qn_md5_str(big.c_str(), whole);
  md5_state st;
  md5_init(&st);
  // The old step moves the position before the next step is worked out: pieces of 1, 4, 13, 40, 24
  // bytes start at 0, 1, 5, 18, 58. The remainder keeps a step within 1 to 97, and the minimum
  // cuts the last piece to what is left.
  for (size_t at = 0, step = 1; at < big.size(); at += step, step = step * 3 % 97 + 1)
    md5_append(&st, reinterpret_cast<const uint8_t*>(big.data()) + at, int(std::min(step, big.size() - at)));
  uint8_t d[16];
  md5_finish(&st, d);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + i * 2, 3, "%02x", d[i]);
  // This checks only that both ways agree; the RFC vectors above tie the digest to the standard.
  EXPECT_STREQ(hex, whole);
}

TEST(AddressLiterals, Ipv4AndIpv6) {
  struct Row {
    const char* text;
    // Exact return values expected from the two checks. Both run on every text, so a valid address
    // of one family must also be refused by the other.
    int v4, v6;
    const char* why;
  };
  const Row rows[] = {
      {"10.0.0.1", 1, 0, "plain dotted"},
      {"255.255.255.255", 1, 0, "largest"},
      {"256.1.1.1", 0, 0, "field above 255"},
      {"1.2.3", 0, 0, "three fields"},
      {"1..2.3", 0, 0, "empty field"},
      {"1.2.3.4.", 0, 0, "trailing dot"},
      {"1.2.3.4 x", 0, 0, "trailing text"},
      {"1.2.3.4.5", 0, 0, "five fields"},
      {"", 0, 0, "empty"},
      {"::1", 0, 1, "loopback"},
      {"fe80::1", 0, 1, "link-local"},
      {"2001:db8:0:0:0:0:0:1", 0, 1, "eight groups"},
      {"::", 0, 1, "unspecified"},
      {"1:2:3", 0, 0, "too few groups"},
      {"1::2::3", 0, 0, "two double colons"},
      {":1:2:3:4:5:6:7", 0, 0, "single leading colon"},
      {"1:2:3:4:5:6:7:", 0, 0, "single trailing colon"},
      {"::ffff:1.2.3.4", 0, 0, "dotted tail"},
      {"1:2:3:4:5:6:7:8:9", 0, 0, "nine groups"},
      {"12345::1", 0, 0, "group above 0xffff"},
      {"g::1", 0, 0, "not hex"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    EXPECT_EQ(qn_is_ipaddr(r.text), r.v4) << r.text;
    EXPECT_EQ(qn_is_ipaddr6(r.text), r.v6) << r.text;
  }
}

TEST(TextHelpers, ChopAndDividedParameter) {
  // The result is the length left once trailing CR and LF are taken off, in whatever mix they
  // come; text of nothing else gives 0.
  EXPECT_EQ(qn_chop("200 OK\r\n"), 6);
  EXPECT_EQ(qn_chop("\r\n\r"), 0);
  EXPECT_EQ(qn_chop("abc"), 3);

  struct Row {
    const char* text;
    int size;
    // Index of the separator in text, or the text's length when there is none; -1 when the item
    // does not fit. In " 80 , 443" the comma is at index 4, though the trimmed item has two
    // characters. The size includes the closing zero byte, so "80" needs 3.
    int want;
    // Null means that a refused call must leave the output buffer as it was.
    const char* item;
    const char* why;
  };
  const Row rows[] = {
      {" 80 , 443", 64, 4, "80", "trimmed item before the separator"},
      {" 80 , 443", 2, -1, nullptr, "item longer than the room"},
      {" 80 , 443", 3, 4, "80", "item exactly fits"},
      {"443", 64, 3, "443", "no separator: to the end"},
      {"  ,x", 64, 2, "", "blank item"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    char out[64] = "untouched";
    EXPECT_EQ(qn_opt_extract_divided_parameter(r.text, out, r.size, ','), r.want);
    EXPECT_STREQ(out, r.item ? r.item : "untouched");
  }
}

}  // namespace
