// MD5 (RFC 1321): the ISN and SYN-cookie digests of TCP.
#pragma once

#include <cstdint>

namespace ovtcpip {

struct MD5_CTX {
  uint32_t state[4];
  uint32_t count[2];  // message length in bits, low word first
  unsigned char buffer[64];
};

void MD5Init(MD5_CTX* ctx);
void MD5Update(MD5_CTX* ctx, const void* input, unsigned int len);
// Pads, appends the bit count (little-endian), writes the digest and clears ctx.
void MD5Final(unsigned char digest[16], MD5_CTX* ctx);

}  // namespace ovtcpip
