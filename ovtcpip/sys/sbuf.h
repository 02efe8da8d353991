// String builder (the BSD sbuf): the interface list of interface control.
#pragma once

namespace ovtcpip {

struct sbuf {
  char* s_buf;
  int s_size;   // bytes of s_buf
  int s_len;    // bytes used, without the terminating NUL
  int s_flags;
};

inline constexpr int SBUF_FIXEDLEN = 0x00000000;
inline constexpr int SBUF_AUTOEXTEND = 0x00000001;  // grows when full
inline constexpr int SBUF_USRFLAGMSK = 0x0000ffff;
inline constexpr int SBUF_DYNAMIC = 0x00010000;     // s_buf allocated by the sbuf
inline constexpr int SBUF_FINISHED = 0x00020000;
inline constexpr int SBUF_OVERFLOWED = 0x00040000;
inline constexpr int SBUF_DYNSTRUCT = 0x00080000;   // the record allocated by sbuf_new

// s null: the record is allocated. buf null: the buffer is allocated (rounded
// up by sbuf_extendsize with SBUF_AUTOEXTEND). Null when allocation fails.
sbuf* sbuf_new(sbuf* s, char* buf, int length, int flags);
// 16, doubled while below 4096, then in steps of 4096, until >= size.
int sbuf_extendsize(int size);
int sbuf_bcat(sbuf* s, const void* buf, int len);  // 0, or -1 when overflowed
void sbuf_finish(sbuf* s);
char* sbuf_data(sbuf* s);
int sbuf_len(sbuf* s);  // -1 while overflowed
int sbuf_overflowed(sbuf* s);
void sbuf_delete(sbuf* s);

}  // namespace ovtcpip
