// The BSD string builder.
#include <cstdlib>
#include <cstring>

#include "ovtcpip/sys/sbuf.h"

namespace ovtcpip {

namespace {

// Builds a string in a buffer that the caller supplies or the sbuf allocates. sbuf_new sets it up,
// sbuf_bcat appends and grows the buffer if SBUF_AUTOEXTEND is set, and sbuf_finish writes the NUL
// that makes the data a C string. An append that does not fit sets a sticky overflow flag, which
// fails later appends until sbuf_finish clears it. Ownership is kept in the flags, and sbuf_delete
// frees by them.
constexpr int kMinSize = 16;
constexpr int kMaxDouble = 4096;

bool can_extend(const sbuf* s) { return (s->s_flags & SBUF_AUTOEXTEND) != 0; }

int extend(sbuf* s, int addlen) {
  if (!can_extend(s)) return -1;
  int newsize = sbuf_extendsize(s->s_size + addlen);
  char* newbuf = static_cast<char*>(std::malloc(static_cast<size_t>(newsize)));
  if (newbuf == nullptr) return -1;
  std::memcpy(newbuf, s->s_buf, static_cast<size_t>(s->s_size));
  // A buffer supplied by the caller is left to the caller; the replacement is the sbuf's own,
  // hence SBUF_DYNAMIC.
  if (s->s_flags & SBUF_DYNAMIC) std::free(s->s_buf);
  s->s_flags |= SBUF_DYNAMIC;
  s->s_buf = newbuf;
  s->s_size = newsize;
  return 0;
}

}  // namespace

// Doubles from 16 up to 4096, then adds 4096 at a time: 100 gives 128, 5000 gives 8192.
int sbuf_extendsize(int size) {
  int newsize = kMinSize;
  while (newsize < size) {
    if (newsize < kMaxDouble)
      newsize *= 2;
    else
      newsize += kMaxDouble;
  }
  return newsize;
}

sbuf* sbuf_new(sbuf* s, char* buf, int length, int flags) {
  if (length < 0) return nullptr;
  // Drops internal flag bits, so a caller cannot claim ownership of the buffer or struct.
  flags &= SBUF_USRFLAGMSK;
  if (s == nullptr) {
    s = static_cast<sbuf*>(std::calloc(1, sizeof(sbuf)));
    if (s == nullptr) return nullptr;
    s->s_flags = flags | SBUF_DYNSTRUCT;
  } else {
    std::memset(s, 0, sizeof(*s));
    s->s_flags = flags;
  }
  s->s_size = length;
  if (buf != nullptr) {
    s->s_buf = buf;
    return s;
  }
  if (flags & SBUF_AUTOEXTEND) s->s_size = sbuf_extendsize(s->s_size);
  s->s_buf = static_cast<char*>(std::malloc(static_cast<size_t>(s->s_size > 0 ? s->s_size : 1)));
  if (s->s_buf == nullptr) {
    if (s->s_flags & SBUF_DYNSTRUCT) std::free(s);
    return nullptr;
  }
  s->s_flags |= SBUF_DYNAMIC;
  return s;
}

int sbuf_bcat(sbuf* s, const void* buf, int len) {
  if (s->s_flags & SBUF_OVERFLOWED) return -1;
  const auto* p = static_cast<const char*>(buf);
  for (; len > 0; len--) {
    // Always keep one byte for the terminating NUL.
    if (s->s_len + 1 >= s->s_size && extend(s, len) < 0) break;
    s->s_buf[s->s_len++] = *p++;
  }
  // The bytes that fitted stay in the buffer.
  if (len > 0) {
    s->s_flags |= SBUF_OVERFLOWED;
    return -1;
  }
  return 0;
}

void sbuf_finish(sbuf* s) {
  if (s->s_size > 0) s->s_buf[s->s_len < s->s_size ? s->s_len : s->s_size - 1] = '\0';
  s->s_flags &= ~SBUF_OVERFLOWED;
  s->s_flags |= SBUF_FINISHED;
}

char* sbuf_data(sbuf* s) { return s->s_buf; }

int sbuf_len(sbuf* s) { return (s->s_flags & SBUF_OVERFLOWED) ? -1 : s->s_len; }

int sbuf_overflowed(sbuf* s) { return (s->s_flags & SBUF_OVERFLOWED) ? 1 : 0; }

void sbuf_delete(sbuf* s) {
  // Read before the memset wipes the flags.
  bool dynstruct = (s->s_flags & SBUF_DYNSTRUCT) != 0;
  if (s->s_flags & SBUF_DYNAMIC) std::free(s->s_buf);
  std::memset(s, 0, sizeof(*s));
  if (dynstruct) std::free(s);
}

}  // namespace ovtcpip
