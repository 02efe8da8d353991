/*
 * Provides MD5 digests, syntax checks for IP addresses and small string helpers, none of which
 * keep state between calls. A digest runs through md5_init, any number of md5_append calls and one
 * md5_finish, with the md5_state carrying the chaining words, the bit count and the unfinished
 * block; qn_md5_hex wraps that sequence. The string helpers report truncation or bad input through
 * their return value and expect non-null, terminated text.
 */
#include "unix/lib/util.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// Added in md5_process, one entry per step; kS holds the matching rotation counts.
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kS[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                        5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                        4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                        6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// n must be 1 to 31, since a shift by 32 is undefined; the entries of kS stay within that.
uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void md5_process(md5_state* st, const uint8_t* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i)
    x[i] = uint32_t(block[i * 4]) | uint32_t(block[i * 4 + 1]) << 8 | uint32_t(block[i * 4 + 2]) << 16 |
           uint32_t(block[i * 4 + 3]) << 24;
  uint32_t a = st->abcd[0], b = st->abcd[1], c = st->abcd[2], d = st->abcd[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (b & d) | (c & ~d);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    const uint32_t t = d;
    d = c;
    c = b;
    b = b + rotl(a + f + kT[i] + x[g], kS[i]);
    a = t;
  }
  // The block's result is added to the previous state, which chains the blocks together.
  st->abcd[0] += a;
  st->abcd[1] += b;
  st->abcd[2] += c;
  st->abcd[3] += d;
}

}  // namespace

void md5_init(md5_state* st) {
  st->count[0] = st->count[1] = 0;
  st->abcd[0] = 0x67452301;
  st->abcd[1] = 0xefcdab89;
  st->abcd[2] = 0x98badcfe;
  st->abcd[3] = 0x10325476;
}

void md5_append(md5_state* st, const uint8_t* data, int nbytes) {
  if (nbytes <= 0) return;
  // count holds bits, low word first, so this is the number of bytes already waiting in buf.
  size_t offset = (st->count[0] >> 3) & 63;
  const uint32_t nbits = uint32_t(nbytes) << 3;
  // The top three bits of nbytes, which the shift by 3 above pushes out of the low word.
  st->count[1] += uint32_t(nbytes) >> 29;
  st->count[0] += nbits;
  // An unsigned sum smaller than one of its addends has wrapped, so carry into the high word.
  if (st->count[0] < nbits) st->count[1]++;
  size_t left = size_t(nbytes);
  const uint8_t* p = data;
  if (offset) {
    // Tops up the waiting block first: with 60 bytes held and 10 new ones, 4 complete the block
    // and the other 6 end up at the start of buf.
    const size_t copy = offset + left > 64 ? 64 - offset : left;
    std::memcpy(st->buf + offset, p, copy);
    if (offset + copy < 64) return;
    p += copy;
    left -= copy;
    md5_process(st, st->buf);
  }
  for (; left >= 64; p += 64, left -= 64) md5_process(st, p);
  if (left) std::memcpy(st->buf, p, left);
}

void md5_finish(md5_state* st, uint8_t digest[16]) {
  static const uint8_t pad[64] = {0x80};
  uint8_t len[8];
  // Saved before the padding, because md5_append counts the padding as well and the digest needs
  // the message's own length.
  for (int i = 0; i < 8; ++i) len[i] = uint8_t(st->count[i >> 2] >> ((i & 3) << 3));
  // Pads with 1 to 64 bytes up to 56 modulo 64, so that the 8 length bytes complete a block. A
  // message of 3 bytes gets 53, one of 56 bytes gets 64.
  md5_append(st, pad, int(((55 - (st->count[0] >> 3)) & 63) + 1));
  md5_append(st, len, 8);
  for (int i = 0; i < 16; ++i) digest[i] = uint8_t(st->abcd[i >> 2] >> ((i & 3) << 3));
}

void qn_md5_hex(const void* data, size_t len, char out[33]) {
  md5_state st;
  md5_init(&st);
  const auto* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    // md5_append takes an int, so larger inputs go in pieces of at most 1 GiB.
    const int chunk = len > (1u << 30) ? (1 << 30) : int(len);
    md5_append(&st, p, chunk);
    p += chunk;
    len -= size_t(chunk);
  }
  uint8_t d[16];
  md5_finish(&st, d);
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[i * 2] = hex[d[i] >> 4];
    out[i * 2 + 1] = hex[d[i] & 15];
  }
  out[32] = '\0';
}

void qn_md5_str(const char* text, char out[33]) { qn_md5_hex(text, std::strlen(text), out); }

int qn_is_ipaddr(const char* text) {
  const char* p = text;
  for (int field = 0; field < 4; ++field) {
    char* end = nullptr;
    const long v = std::strtol(p, &end, 10);
    if (end == p) return 0;  // empty field
    // Overlong numbers are caught here too, as strtol clamps them to the limits of long.
    if (v < 0 || v > 255) return 0;
    if (field < 3) {
      if (*end != '.') return 0;
      p = end + 1;
    } else if (*end != '\0') {
      return 0;
    }
  }
  return 1;
}

int qn_is_ipaddr6(const char* text) {
  const size_t n = std::strlen(text);
  if (n == 0) return 0;
  const char* dbl = std::strstr(text, "::");
  // Searching from dbl + 1 finds a second "::" and also rejects ":::", where the two overlap.
  if (dbl != nullptr && std::strstr(dbl + 1, "::") != nullptr) return 0;
  // A single colon at either end is an error; only "::" may begin or end the text.
  if (text[0] == ':' && text[1] != ':') return 0;
  if (text[n - 1] == ':' && (n < 2 || text[n - 2] != ':')) return 0;
  int groups = 0;
  int separators = 0;
  const char* p = text;
  while (true) {
    // One group: up to four hex digits (empty inside "::" reads as 0).
    const char* start = p;
    while (std::isxdigit(static_cast<unsigned char>(*p))) ++p;
    if (p - start > 4) return 0;
    ++groups;
    if (*p == '\0') break;
    if (*p != ':') return 0;
    // Eight groups need seven separators, so an eighth is refused.
    if (++separators >= 8) return 0;
    ++p;
  }
  if (dbl == nullptr) return groups == 8 ? 1 : 0;
  // With "::" the empty groups around it were counted; fewer than eight real
  // ones must remain.
  return groups <= 9 ? 1 : 0;
}

// The length of text without its trailing control characters; text itself is not changed. "ab\r\n"
// gives 2.
int qn_chop(const char* text) {
  int n = int(std::strlen(text));
  while (n > 0 && std::iscntrl(static_cast<unsigned char>(text[n - 1]))) --n;
  return n;
}

// Copies the field before sep, trimmed of white space, and returns the index of sep or of the
// terminator. " ab , c" with ',' gives "ab" and 4. The caller must check for the terminator before
// stepping past that index.
int qn_opt_extract_divided_parameter(const char* text, char* out, int out_size, char sep) {
  const char* sep_at = std::strchr(text, sep);
  const int end = sep_at ? int(sep_at - text) : int(std::strlen(text));
  int b = 0, e = end;
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  // A field that does not fit is refused, not cut, and out stays untouched.
  if (out_size <= 0 || e - b > out_size - 1) return -1;
  std::memcpy(out, text + b, size_t(e - b));
  out[e - b] = '\0';
  return end;
}

// Returns 0 when all of src fitted, -1 when it was cut: "abcdef" into size 4 leaves "abc". The
// result is terminated unless size is 0, when nothing is written. The buffers must not overlap.
int qn_strlcpy(char* dst, const char* src, size_t size) {
  if (size == 0) return -1;
  const size_t n = std::strlen(src);
  const size_t c = n < size - 1 ? n : size - 1;
  std::memcpy(dst, src, c);
  dst[c] = '\0';
  return n < size ? 0 : -1;
}
