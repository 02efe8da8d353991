// The status record that the stat operation of a file fills.
#pragma once

#include <cstdint>

namespace ovtcpip {

struct stat {
  uint32_t st_mode;
  int64_t st_size;
  int32_t st_blksize;  // preferred I/O size in bytes
};

inline constexpr uint32_t S_IFSOCK = 0xc000;
inline constexpr uint32_t S_IRUSR = 0x100;
inline constexpr uint32_t S_IRGRP = 0x020;
inline constexpr uint32_t S_IROTH = 0x004;
inline constexpr uint32_t S_IWUSR = 0x080;
inline constexpr uint32_t S_IWGRP = 0x010;
inline constexpr uint32_t S_IWOTH = 0x002;

}  // namespace ovtcpip
