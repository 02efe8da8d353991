// MD5 (incremental, RFC 1321) and the small text helpers of the tunnel
// client. Nothing here allocates or keeps state between calls.
#pragma once

#include <cstddef>
#include <cstdint>

struct md5_state {
  uint32_t count[2];  // message bits processed, low word first
  uint32_t abcd[4];
  uint8_t buf[64];    // partial block not yet compressed
};

void md5_init(md5_state* st);
// A length of 0 or less does nothing.
void md5_append(md5_state* st, const uint8_t* data, int nbytes);
void md5_finish(md5_state* st, uint8_t digest[16]);

// 32 lower-case hex digits and a NUL of the MD5 of text (without its NUL).
void qn_md5_str(const char* text, char out[33]);
// Same for a byte range.
void qn_md5_hex(const void* data, size_t len, char out[33]);

// 1 for a dotted IPv4 literal, else 0.
int qn_is_ipaddr(const char* text);
// 1 for a colon-separated IPv6 literal (no dotted tail), else 0.
int qn_is_ipaddr6(const char* text);
// Length of text without its trailing control characters.
int qn_chop(const char* text);
// Copies the white-space-trimmed item before the first sep (or the end) into
// out; the offset of that separator (or of the end), or -1 when the item does
// not fit in out_size - 1 characters (out untouched).
int qn_opt_extract_divided_parameter(const char* text, char* out, int out_size, char sep);

// Bounded copy: at most size - 1 bytes and a NUL; 0, or -1 when src did not fit
// (dst then holds the cut text).
int qn_strlcpy(char* dst, const char* src, size_t size);
