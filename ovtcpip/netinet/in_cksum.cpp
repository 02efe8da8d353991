// The Internet checksum (RFC 1071) over flat buffers and mbuf chains.
//
// The bytes are read as native 32-bit words into a 64-bit accumulator
// (carries deferred) and folded to 16 bits at the end; the result, stored as
// a native 16-bit value, lands in network order. A one's-complement sum does
// not care about byte order as long as bytes pair up consistently, so a part
// of a chain that starts at an odd offset of the datagram has its folded sum
// byte-swapped before it is added.

#include <cstring>

#include "ovtcpip/netinet/ip_var.h"
#include "ovtcpip/sys/mbuf.h"

namespace ovtcpip {

namespace {

uint32_t fold(uint64_t sum) {
  sum = (sum >> 32) + (sum & 0xffffffffu);
  sum = (sum >> 32) + (sum & 0xffffffffu);
  sum = (sum >> 16) + (sum & 0xffff);
  sum = (sum >> 16) + (sum & 0xffff);
  sum = (sum >> 16) + (sum & 0xffff);
  return static_cast<uint32_t>(sum);
}

// Swaps the two bytes of every 16-bit lane of a folded 16-bit sum.
uint32_t swap16(uint32_t s) { return ((s << 8) | (s >> 8)) & 0xffff; }

}  // namespace

uint64_t in_cksumdata(const void* buf, int len) {
  const auto* p = static_cast<const uint8_t*>(buf);
  uint64_t sum = 0;
  if (len <= 0) return 0;
  // Offsets are relative to buf (memcpy reads at any alignment); the chain
  // walker accounts for a part that starts at an odd datagram offset.
  int i = 0;
  // Whole 32-byte blocks with deferred carries in the 64-bit accumulator.
  for (; i + 32 <= len; i += 32) {
    uint32_t w[8];
    std::memcpy(w, p + i, 32);
    sum += static_cast<uint64_t>(w[0]) + w[1] + w[2] + w[3] + w[4] + w[5] + w[6] + w[7];
  }
  for (; i + 4 <= len; i += 4) {
    uint32_t w;
    std::memcpy(&w, p + i, 4);
    sum += w;
  }
  // Trailing bytes: a partial word padded with zeros in its unused bytes.
  if (i < len) {
    uint8_t tail[4] = {0, 0, 0, 0};
    std::memcpy(tail, p + i, static_cast<size_t>(len - i));
    uint32_t w;
    std::memcpy(&w, tail, 4);
    sum += w;
  }
  return sum;
}

uint16_t in_cksum_hdr(const ip* h) {
  uint32_t w[5];
  std::memcpy(w, h, 20);
  const uint64_t sum = static_cast<uint64_t>(w[0]) + w[1] + w[2] + w[3] + w[4];
  return static_cast<uint16_t>(~fold(sum) & 0xffff);
}

uint16_t in_pseudo(uint32_t a, uint32_t b, uint32_t c) {
  const uint64_t sum = static_cast<uint64_t>(a) + b + c;
  return static_cast<uint16_t>(fold(sum));
}

uint16_t in_cksum_skip(mbuf* m, int len, int skip) {
  uint64_t total = 0;
  int done = 0;  // bytes summed so far: its parity decides the lane of the next part
  len -= skip;
  for (; skip > 0 && m != nullptr; m = m->m_next) {
    if (m->m_len > skip) break;
    skip -= m->m_len;
  }
  for (; m != nullptr && len > 0; m = m->m_next) {
    int mlen = m->m_len - skip;
    if (mlen <= 0) {
      skip = 0;
      continue;
    }
    if (mlen > len) mlen = len;
    const uint8_t* p = mtod(m, const uint8_t*) + skip;
    skip = 0;
    uint32_t part = fold(in_cksumdata(p, mlen));
    if (done & 1) part = swap16(part);
    total += part;
    done += mlen;
    len -= mlen;
  }
  return static_cast<uint16_t>(~fold(total) & 0xffff);
}

}  // namespace ovtcpip
