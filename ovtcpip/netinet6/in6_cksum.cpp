// Upper-layer checksum of IPv6 packets: the pseudo-header (source and
// destination as they go on the wire, the 32-bit
// upper-layer length and the next-header value) and the given bytes of the
// chain, across mbuf boundaries and odd alignments.
//
// Words are loaded in memory order, so the one's complement sum is already in
// network order: the result is stored into a header field as it is, without
// byte swapping, and a received packet sums to 0.

#include <cstring>

#include "ovtcpip/netinet/ip6.h"
#include "ovtcpip/netinet6/ip6_var.h"
#include "ovtcpip/netinet6/scope6_var.h"
#include "ovtcpip/sys/mbuf.h"

namespace ovtcpip {

namespace {

inline uint32_t word_at(const uint8_t* p) {
  uint16_t w;
  std::memcpy(&w, p, 2);
  return w;
}

// A word of which only the first (hi) or second (lo) byte is present.
inline uint32_t first_byte_word(uint8_t b) {
  const uint8_t bytes[2] = {b, 0};
  return word_at(bytes);
}
inline uint32_t second_byte_word(uint8_t b) {
  const uint8_t bytes[2] = {0, b};
  return word_at(bytes);
}

inline uint64_t sum_words(const uint8_t* p, int n) {
  uint64_t sum = 0;
  while (n >= 32) {
    for (int i = 0; i < 32; i += 2) sum += word_at(p + i);
    p += 32;
    n -= 32;
  }
  while (n >= 8) {
    sum += word_at(p) + word_at(p + 2) + word_at(p + 4) + word_at(p + 6);
    p += 8;
    n -= 8;
  }
  while (n >= 2) {
    sum += word_at(p);
    p += 2;
    n -= 2;
  }
  return sum;
}

inline uint32_t fold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint32_t>(sum);
}

}  // namespace

// -1 when the chain does not hold the header or the range asked for.
int in6_cksum(mbuf* m, uint8_t nxt, uint32_t off, uint32_t len) {
  if (m == nullptr || m->m_len < static_cast<int>(sizeof(ip6_hdr))) return -1;
  if ((m->m_flags & M_PKTHDR) &&
      static_cast<uint64_t>(off) + len > static_cast<uint64_t>(m->m_pkthdr.len))
    return -1;

  // The addresses as they travel: a zone index the stack embedded into a
  // scoped address never leaves in a header, so it is no part of the sum
  // either, on input as on output.
  const auto* ip6 = mtod(m, const ip6_hdr*);
  in6_addr src = ip6->ip6_src;
  in6_addr dst = ip6->ip6_dst;
  in6_clearscope(&src);
  in6_clearscope(&dst);
  uint64_t sum = sum_words(src.s6_addr, 16) + sum_words(dst.s6_addr, 16);
  uint8_t pseudo[8];
  const uint32_t nlen = htonl(len);
  std::memcpy(pseudo, &nlen, 4);
  pseudo[4] = pseudo[5] = pseudo[6] = 0;
  pseudo[7] = nxt;
  sum += sum_words(pseudo, 8);

  // Skip to the first byte to sum.
  uint32_t skip = off;
  while (m != nullptr && skip >= static_cast<uint32_t>(m->m_len)) {
    skip -= m->m_len;
    m = m->m_next;
  }
  bool odd = false;  // an odd number of bytes summed so far
  uint32_t left = len;
  for (; m != nullptr && left > 0; m = m->m_next, skip = 0) {
    const uint8_t* p = mtod(m, const uint8_t*) + skip;
    int n = m->m_len - static_cast<int>(skip);
    if (static_cast<uint32_t>(n) > left) n = static_cast<int>(left);
    if (n <= 0) continue;
    left -= n;
    if (odd) {
      sum += second_byte_word(*p);
      p++;
      n--;
      odd = false;
    }
    sum += sum_words(p, n);
    if (n & 1) {
      sum += first_byte_word(p[n - 1]);
      odd = true;
    }
  }
  if (left > 0) return -1;
  return static_cast<int>(~fold(sum) & 0xffff);
}

}  // namespace ovtcpip
