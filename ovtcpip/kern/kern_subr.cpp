// uiomove and hash tables.
#include <cstring>
#include <new>

#include "ovtcpip/sys/systm.h"
#include "ovtcpip/sys/uio.h"

namespace ovtcpip {

// Copies between a flat buffer and a scattered uio, and allocates bucket arrays for hash tables.
// The copy ends when n, uio_resid or the segments run out, and advances the uio in place so that a
// later call resumes there. It returns 0 even for a short copy, so progress shows only in
// uio_resid and uio_offset.
int uiomove(void* cp, int n, uio* uio) {
  auto* flat = static_cast<char*>(cp);
  while (n > 0 && uio->uio_resid > 0 && uio->uio_iovcnt > 0) {
    iovec* iov = uio->uio_iov;
    size_t cnt = iov->iov_len;
    if (cnt == 0) {
      uio->uio_iov++;
      uio->uio_iovcnt--;
      continue;
    }
    if (cnt > static_cast<size_t>(n)) cnt = static_cast<size_t>(n);
    // Segments longer than the residual count (a caller's uio that says so)
    // are not the transfer's to fill.
    if (cnt > static_cast<size_t>(uio->uio_resid)) cnt = static_cast<size_t>(uio->uio_resid);
    // UIO_READ fills the caller's segments from cp; any other value gathers them into cp.
    if (uio->uio_rw == UIO_READ)
      std::memcpy(iov->iov_base, flat, cnt);
    else
      std::memcpy(flat, iov->iov_base, cnt);
    iov->iov_base = static_cast<char*>(iov->iov_base) + cnt;
    iov->iov_len -= cnt;
    uio->uio_resid -= static_cast<int>(cnt);
    uio->uio_offset += static_cast<int64_t>(cnt);
    flat += cnt;
    n -= static_cast<int>(cnt);
  }
  return 0;
}

namespace {
struct generic_head {
  void* first;
};
}  // namespace

// Rounds the bucket count down to a power of two so that hash & hashmask is a valid index: 100
// elements give 64 buckets and mask 63.
void* hashinit(int elements, int, unsigned long* hashmask) {
  if (elements <= 0) elements = 1;
  long hashsize = 1;
  while (hashsize * 2 <= elements) hashsize *= 2;
  auto* table = new generic_head[static_cast<size_t>(hashsize)];
  for (long i = 0; i < hashsize; i++) table[i].first = nullptr;
  *hashmask = static_cast<unsigned long>(hashsize - 1);
  return table;
}

void hashdestroy(void* table, int, unsigned long) { delete[] static_cast<generic_head*>(table); }

}  // namespace ovtcpip
