// Small integer helpers of the BSD kernel library.
#pragma once

#include <cstdint>

namespace ovtcpip {

inline int imax(int a, int b) { return a > b ? a : b; }
inline int imin(int a, int b) { return a < b ? a : b; }
inline long lmax(long a, long b) { return a > b ? a : b; }
inline long lmin(long a, long b) { return a < b ? a : b; }
inline unsigned int max(unsigned int a, unsigned int b) { return a > b ? a : b; }
inline unsigned int min(unsigned int a, unsigned int b) { return a < b ? a : b; }
inline unsigned long ulmax(unsigned long a, unsigned long b) { return a > b ? a : b; }
inline unsigned long ulmin(unsigned long a, unsigned long b) { return a < b ? a : b; }

// 1-based position of the highest set bit; 0 for 0 (flsl(1) == 1,
// flsl(0x80000000) == 32).
int flsl(uint32_t mask);

}  // namespace ovtcpip
