// The TCP header and option layout as they stand on the wire, and the TCP
// socket options (level IPPROTO_TCP, 6).
//
// Input converts th_seq, th_ack, th_win and th_urp to host order in place
// once the checksum has been verified; everything else stays network order.
#pragma once

#include <cstdint>

namespace ovtcpip {

using tcp_seq = uint32_t;

struct tcphdr {
  uint16_t th_sport;
  uint16_t th_dport;
  tcp_seq th_seq;
  tcp_seq th_ack;
  uint8_t th_x2off;  // data offset in the high four bits, in 32-bit words
  uint8_t th_flags;
  uint16_t th_win;
  uint16_t th_sum;
  uint16_t th_urp;
};
static_assert(sizeof(tcphdr) == 20);

inline int th_off(const tcphdr* th) { return th->th_x2off >> 4; }
inline void th_set_off(tcphdr* th, int words) { th->th_x2off = static_cast<uint8_t>(words << 4); }

inline constexpr uint8_t TH_FIN = 0x01;
inline constexpr uint8_t TH_SYN = 0x02;
inline constexpr uint8_t TH_RST = 0x04;
inline constexpr uint8_t TH_PUSH = 0x08;
inline constexpr uint8_t TH_ACK = 0x10;
inline constexpr uint8_t TH_URG = 0x20;
inline constexpr uint8_t TH_FLAGS = TH_FIN | TH_SYN | TH_RST | TH_ACK | TH_URG;

// The MSS a peer that sent no MSS option is taken to accept: 536 over IPv4,
// 1220 over IPv6 (the 1280-byte minimum MTU less the headers).
inline constexpr int TCP_MSS_NOOPT = 536;
inline constexpr int TCP6_MSS_NOOPT = 1220;

// Option kinds and lengths.
inline constexpr int TCPOPT_EOL = 0;
inline constexpr int TCPOPT_NOP = 1;
inline constexpr int TCPOPT_MAXSEG = 2;
inline constexpr int TCPOLEN_MAXSEG = 4;
inline constexpr int TCPOPT_WINDOW = 3;
inline constexpr int TCPOLEN_WINDOW = 3;
inline constexpr int TCPOPT_SACK_PERMITTED = 4;
inline constexpr int TCPOLEN_SACK_PERMITTED = 2;
inline constexpr int TCPOPT_SACK = 5;
inline constexpr int TCPOLEN_SACK = 8;  // one block
inline constexpr int TCPOPT_TIMESTAMP = 8;
inline constexpr int TCPOLEN_TIMESTAMP = 10;
inline constexpr int TCPOLEN_TSTAMP_APPA = TCPOLEN_TIMESTAMP + 2;  // with two NOPs in front
inline constexpr int MAX_TCPOPTLEN = 40;

inline constexpr int TCP_MAXWIN = 65535;         // largest unscaled window
inline constexpr int TCP_MAX_WINSHIFT = 14;      // largest window shift
inline constexpr uint32_t TCP_MAXWIN_SCALED = 65535u << TCP_MAX_WINSHIFT;  // 0x3FFFC000, also "unlimited"
inline constexpr int TCP_MAXHLEN = 60;           // largest TCP header
inline constexpr int TCP_MAX_SACK = 4;           // most SACK blocks one segment carries

// Socket options, level 6.
inline constexpr int TCP_NODELAY = 1;
inline constexpr int TCP_MAXSEG = 2;
inline constexpr int TCP_NOPUSH = 4;
inline constexpr int TCP_NOOPT = 8;
inline constexpr int TCP_INFO = 32;

// TCP_INFO's record: 236 bytes, fields not named here stay zero.
inline constexpr uint8_t TCPI_OPT_TIMESTAMPS = 0x01;
inline constexpr uint8_t TCPI_OPT_SACK = 0x02;
inline constexpr uint8_t TCPI_OPT_WSCALE = 0x04;
struct tcp_info {
  uint8_t tcpi_state;         // byte 0
  uint8_t pad1[4];
  uint8_t tcpi_options;       // byte 5
  uint8_t tcpi_scale;         // byte 6: snd_scale low nibble, rcv_scale high nibble
  uint8_t pad2[69];
  uint32_t tcpi_snd_ssthresh;  // byte 76
  uint32_t tcpi_snd_cwnd;      // byte 80
  uint8_t pad3[12];
  uint32_t tcpi_rcv_space;     // byte 96: rcv_wnd
  uint32_t tcpi_snd_wnd;       // byte 100
  uint32_t tcpi_snd_bwnd;      // byte 104
  uint8_t pad4[128];
};
static_assert(sizeof(tcp_info) == 236);

}  // namespace ovtcpip
