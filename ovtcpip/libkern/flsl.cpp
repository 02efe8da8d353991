// Position of the highest set bit.
#include "ovtcpip/sys/libkern.h"

namespace ovtcpip {

int flsl(uint32_t mask) {
  if (mask == 0) return 0;
  return 32 - __builtin_clz(mask);
}

}  // namespace ovtcpip
