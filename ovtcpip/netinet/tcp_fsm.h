// TCP connection states and the header flags output sends in each.
#pragma once

#include <cstdint>

namespace ovtcpip {

inline constexpr int TCP_NSTATES = 11;

inline constexpr int TCPS_CLOSED = 0;
inline constexpr int TCPS_LISTEN = 1;
inline constexpr int TCPS_SYN_SENT = 2;
inline constexpr int TCPS_SYN_RECEIVED = 3;
inline constexpr int TCPS_ESTABLISHED = 4;  // states from here on are synchronised
inline constexpr int TCPS_CLOSE_WAIT = 5;
inline constexpr int TCPS_FIN_WAIT_1 = 6;   // states from here on: the user has closed
inline constexpr int TCPS_CLOSING = 7;
inline constexpr int TCPS_LAST_ACK = 8;
inline constexpr int TCPS_FIN_WAIT_2 = 9;
inline constexpr int TCPS_TIME_WAIT = 10;

inline bool TCPS_HAVERCVDSYN(int s) { return s >= TCPS_SYN_RECEIVED; }
inline bool TCPS_HAVEESTABLISHED(int s) { return s >= TCPS_ESTABLISHED; }
inline bool TCPS_HAVERCVDFIN(int s) { return s >= TCPS_TIME_WAIT; }

// Indexed by state.
extern const uint8_t tcp_outflags[TCP_NSTATES];

}  // namespace ovtcpip
