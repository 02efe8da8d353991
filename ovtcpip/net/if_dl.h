// Link-level socket address: what an interface's first address holds.
#pragma once

#include <cstdint>

namespace ovtcpip {

inline constexpr int AF_LINK = 18;

struct sockaddr_dl {
  uint8_t sdl_len;     // total length of the used part
  uint8_t sdl_family;  // AF_LINK
  uint16_t sdl_index;  // interface index
  uint8_t sdl_type;    // interface type
  uint8_t sdl_nlen;    // name length, no terminating NUL
  uint8_t sdl_alen;    // link-level address length
  uint8_t sdl_slen;    // link-level selector length
  char sdl_data[46];   // name, then link-level address
};

}  // namespace ovtcpip
