// MD5 message digest (RFC 1321).
#include <cstring>

#include "ovtcpip/sys/md5.h"

namespace ovtcpip {

namespace {

// Computes a 16-byte digest over input that may arrive in pieces of different sizes. MD5Init must
// come first, then MD5Update for each piece, then MD5Final; they share the context, which carries
// the running state, the bit count and the bytes of an unfinished block. Each full 64-byte block
// is folded into the state by transform, and MD5Final sends its padding through MD5Update too.
// Nothing here locks, so threads sharing a context must serialize their calls.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }
// n must stay within 1 to 31, since a shift by 32 is undefined; kShift holds 4 to 23.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Per-round shift amounts and the sine-derived constants T[i] = floor(2^32 * |sin(i + 1)|).
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

void transform(uint32_t state[4], const unsigned char block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; i++) {
    // Assembling words from bytes, low byte first, works on any host byte order and any input
    // alignment.
    x[i] = static_cast<uint32_t>(block[i * 4]) | (static_cast<uint32_t>(block[i * 4 + 1]) << 8) |
           (static_cast<uint32_t>(block[i * 4 + 2]) << 16) |
           (static_cast<uint32_t>(block[i * 4 + 3]) << 24);
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; i++) {
    uint32_t f;
    int k;
    if (i < 16) {
      f = F(b, c, d);
      k = i;
    } else if (i < 32) {
      f = G(b, c, d);
      // Each round reads all 16 words once in its own order; here i = 16, 17, 18 gives words 1, 6,
      // 11.
      k = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = H(b, c, d);
      k = (3 * i + 5) % 16;
    } else {
      f = I(b, c, d);
      k = (7 * i) % 16;
    }
    uint32_t tmp = d;
    d = c;
    c = b;
    b = b + rotl(a + f + kT[i] + x[k], kShift[i]);
    a = tmp;
  }
  // Adding to the old state, not replacing it, chains this block to those before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void encode_le(unsigned char* out, const uint32_t* in, int words) {
  for (int i = 0; i < words; i++) {
    out[i * 4] = static_cast<unsigned char>(in[i]);
    out[i * 4 + 1] = static_cast<unsigned char>(in[i] >> 8);
    out[i * 4 + 2] = static_cast<unsigned char>(in[i] >> 16);
    out[i * 4 + 3] = static_cast<unsigned char>(in[i] >> 24);
  }
}

}  // namespace

void MD5Init(MD5_CTX* ctx) {
  ctx->count[0] = ctx->count[1] = 0;
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
}

void MD5Update(MD5_CTX* ctx, const void* input, unsigned int len) {
  const auto* in = static_cast<const unsigned char*>(input);
  unsigned int index = (ctx->count[0] >> 3) & 0x3f;
  uint32_t bits = len << 3;
  ctx->count[0] += bits;
  // A sum smaller than its addend means the low word wrapped: 0xfffffff8 + 8 gives 0, so one is
  // carried.
  if (ctx->count[0] < bits) ctx->count[1]++;
  // These are the three top bits that len << 3 lost.
  ctx->count[1] += len >> 29;
  unsigned int part = 64 - index;
  unsigned int i = 0;
  if (len >= part) {
    std::memcpy(&ctx->buffer[index], in, part);
    transform(ctx->state, ctx->buffer);
    // With 10 bytes buffered and len 200, part is 54, blocks start at 54 and 118, and 18 bytes
    // stay buffered.
    for (i = part; i + 63 < len; i += 64) transform(ctx->state, &in[i]);
    index = 0;
  }
  std::memcpy(&ctx->buffer[index], &in[i], len - i);
}

void MD5Final(unsigned char digest[16], MD5_CTX* ctx) {
  static const unsigned char padding[64] = {0x80};
  unsigned char bits[8];
  // The length is saved before padding, because MD5Update counts the padding as well.
  encode_le(bits, ctx->count, 2);
  unsigned int index = (ctx->count[0] >> 3) & 0x3f;
  // Padding ends at byte 56 of a block, leaving 8 for the length: index 55 takes 1 byte, index 56
  // takes 64.
  unsigned int padlen = index < 56 ? 56 - index : 120 - index;
  MD5Update(ctx, padding, padlen);
  MD5Update(ctx, bits, 8);
  encode_le(digest, ctx->state, 4);
  // The zeroed context needs MD5Init before it can be used again.
  std::memset(ctx, 0, sizeof(*ctx));
}

}  // namespace ovtcpip
