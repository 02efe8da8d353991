// Socket addresses and the constants of the socket interface.
//
// These are the stack's own numbers (AF_INET6 is 30 on every host); callers of
// the call interface pass them as they stand. Nothing here may come from the
// host's <sys/socket.h>.
#pragma once

#include <cstdint>

namespace ovtcpip {

// Address families; the protocol families use the same numbers.
inline constexpr int AF_UNSPEC = 0;
inline constexpr int AF_INET = 2;
inline constexpr int AF_INET6 = 30;
inline constexpr int PF_UNSPEC = AF_UNSPEC;
inline constexpr int PF_INET = AF_INET;
inline constexpr int PF_INET6 = AF_INET6;

// Socket types.
inline constexpr int SOCK_STREAM = 1;
inline constexpr int SOCK_DGRAM = 2;
inline constexpr int SOCK_RAW = 3;

inline constexpr int SOL_SOCKET = 0xffff;  // option level of the socket itself
inline constexpr int SOMAXCONN = 128;      // largest listen queue limit

// Socket-level options. The numbers below 0x1000 double as bits of so_options.
inline constexpr int SO_DEBUG = 0x0001;
inline constexpr int SO_ACCEPTCONN = 0x0002;
inline constexpr int SO_REUSEADDR = 0x0004;
inline constexpr int SO_KEEPALIVE = 0x0008;
inline constexpr int SO_DONTROUTE = 0x0010;
inline constexpr int SO_BROADCAST = 0x0020;
inline constexpr int SO_USELOOPBACK = 0x0040;
inline constexpr int SO_LINGER = 0x0080;
inline constexpr int SO_OOBINLINE = 0x0100;
inline constexpr int SO_REUSEPORT = 0x0200;
inline constexpr int SO_TIMESTAMP = 0x0400;
inline constexpr int SO_NOSIGPIPE = 0x0800;
inline constexpr int SO_ACCEPTFILTER = 0x1000;
inline constexpr int SO_BINTIME = 0x2000;

// Options that are not bits.
inline constexpr int SO_SNDBUF = 0x1001;
inline constexpr int SO_RCVBUF = 0x1002;
inline constexpr int SO_SNDLOWAT = 0x1003;
inline constexpr int SO_RCVLOWAT = 0x1004;
inline constexpr int SO_SNDTIMEO = 0x1005;
inline constexpr int SO_RCVTIMEO = 0x1006;
inline constexpr int SO_ERROR = 0x1007;
inline constexpr int SO_TYPE = 0x1008;
inline constexpr int SO_LABEL = 0x1009;

// SO_LINGER value: on/off and seconds, 8 bytes.
struct linger {
  int32_t l_onoff;
  int32_t l_linger;
};

// SO_SNDTIMEO / SO_RCVTIMEO value: seconds and microseconds, 8 bytes (the
// layout of the 32-bit target's timeval).
struct so_timeval {
  int32_t tv_sec;
  int32_t tv_usec;
};

// Flags of a send or receive call.
inline constexpr int MSG_OOB = 0x0001;
inline constexpr int MSG_PEEK = 0x0002;
inline constexpr int MSG_DONTROUTE = 0x0004;
inline constexpr int MSG_EOR = 0x0008;
inline constexpr int MSG_TRUNC = 0x0010;
inline constexpr int MSG_CTRUNC = 0x0020;
inline constexpr int MSG_WAITALL = 0x0040;
inline constexpr int MSG_DONTWAIT = 0x0080;
inline constexpr int MSG_EOF = 0x0100;
inline constexpr int MSG_NBIO = 0x4000;
inline constexpr int MSG_SOCALLBCK = 0x10000;  // receive from a socket upcall: no window update

// How of shutdown.
inline constexpr int SHUT_RD = 0;
inline constexpr int SHUT_WR = 1;
inline constexpr int SHUT_RDWR = 2;

// A socket address: length byte, family byte, then the family's bytes. The
// length byte is the size of the whole address (16 for IPv4, 28 for IPv6).
struct sockaddr {
  uint8_t sa_len;
  uint8_t sa_family;
  char sa_data[14];
};

// Room for any address of the stack.
struct sockaddr_storage {
  uint8_t ss_len;
  uint8_t ss_family;
  char ss_pad[126];
};

// Header of one control message; the data follows, padded to 4 bytes.
struct cmsghdr {
  uint32_t cmsg_len;  // header plus data, without the trailing padding
  int32_t cmsg_level;
  int32_t cmsg_type;
};

inline constexpr uint32_t CMSG_ALIGN(uint32_t n) { return (n + 3u) & ~3u; }
inline constexpr uint32_t CMSG_LEN(uint32_t n) { return CMSG_ALIGN(sizeof(cmsghdr)) + n; }
inline constexpr uint32_t CMSG_SPACE(uint32_t n) { return CMSG_ALIGN(sizeof(cmsghdr)) + CMSG_ALIGN(n); }
inline unsigned char* CMSG_DATA(cmsghdr* c) {
  return reinterpret_cast<unsigned char*>(c) + CMSG_ALIGN(sizeof(cmsghdr));
}

// Control-message types at SOL_SOCKET.
inline constexpr int SCM_RIGHTS = 0x01;
inline constexpr int SCM_TIMESTAMP = 0x02;
inline constexpr int SCM_BINTIME = 0x04;

struct iovec;

// A send or receive request as the socket calls take it.
struct msghdr {
  void* msg_name;         // address (may be null)
  uint32_t msg_namelen;   // its length
  iovec* msg_iov;         // data segments
  int msg_iovlen;         // number of segments
  void* msg_control;      // control data (may be null)
  uint32_t msg_controllen;
  int msg_flags;          // flags of the received message
};

}  // namespace ovtcpip
