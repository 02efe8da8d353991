// Sequence-number arithmetic: 32-bit values compared modulo 2^32 (a < b when
// the signed difference a - b is negative). Timestamps compare the same way.
#pragma once

#include <cstdint>

#include "ovtcpip/netinet/tcp.h"

namespace ovtcpip {

inline bool SEQ_LT(tcp_seq a, tcp_seq b) { return static_cast<int32_t>(a - b) < 0; }
inline bool SEQ_LEQ(tcp_seq a, tcp_seq b) { return static_cast<int32_t>(a - b) <= 0; }
inline bool SEQ_GT(tcp_seq a, tcp_seq b) { return static_cast<int32_t>(a - b) > 0; }
inline bool SEQ_GEQ(tcp_seq a, tcp_seq b) { return static_cast<int32_t>(a - b) >= 0; }
inline tcp_seq SEQ_MIN(tcp_seq a, tcp_seq b) { return SEQ_LT(a, b) ? a : b; }
inline tcp_seq SEQ_MAX(tcp_seq a, tcp_seq b) { return SEQ_GT(a, b) ? a : b; }

inline bool TSTMP_LT(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
inline bool TSTMP_GT(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }
inline bool TSTMP_GEQ(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }

// Initial values of the receive and send sequence variables (tp is a tcpcb*).
#define tcp_rcvseqinit(tp) ((tp)->rcv_adv = (tp)->rcv_nxt = (tp)->irs + 1)
#define tcp_sendseqinit(tp)                                                              \
  ((tp)->snd_una = (tp)->snd_nxt = (tp)->snd_max = (tp)->snd_up = (tp)->snd_recover = \
       (tp)->iss)

}  // namespace ovtcpip
