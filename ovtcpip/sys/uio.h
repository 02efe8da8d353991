// Transfers between a flat buffer and a list of segments (the socket calls'
// user buffers; here both sides are plain memory of the process).
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovtcpip {

struct iovec {
  void* iov_base;
  size_t iov_len;
};

enum uio_seg { UIO_USERSPACE = 0, UIO_SYSSPACE = 1 };
// UIO_READ: from the flat buffer into the segments; UIO_WRITE: the other way.
enum uio_rw { UIO_READ = 0, UIO_WRITE = 1 };

struct uio {
  iovec* uio_iov;
  int uio_iovcnt;
  int64_t uio_offset;
  int uio_resid;  // bytes still to move
  uio_seg uio_segflg;
  enum uio_rw uio_rw;
};

// Moves up to n bytes between cp and the segments in uio's direction,
// advancing the segments, the offset and the residual count; skips empty
// segments; never moves more than n or the residual count. Returns 0.
int uiomove(void* cp, int n, uio* uio);

}  // namespace ovtcpip
