// Allocation flags shared by the zone allocator and the mbuf calls.
#pragma once

namespace ovtcpip {

inline constexpr int M_NOWAIT = 0x0001;  // do not wait (the pools never wait anyway)
inline constexpr int M_WAITOK = 0x0002;  // may wait: still refused at once when exhausted
inline constexpr int M_ZERO = 0x0100;    // zero-fill the item
// The mbuf calls' names for the same two modes.
inline constexpr int M_DONTWAIT = M_NOWAIT;
inline constexpr int M_TRYWAIT = M_WAITOK;

}  // namespace ovtcpip
