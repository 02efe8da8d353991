// The accept-filter registry and the socket option that installs a filter on
// a listening socket. Nothing in this system registers a filter, so the
// registry stays empty and every installation ends with ENOENT.
#pragma once

namespace ovtcpip {

struct accept_filter;
struct socket;
struct sockopt;
struct mtx;

// SO_ACCEPTFILTER value: 16-byte name, 240-byte argument, each forced to end
// with a zero byte.
struct accept_filter_arg {
  char af_name[16];
  char af_arg[256 - 16];
};

extern accept_filter* accept_filtlsthd;  // under accept_filter_mtx
extern mtx accept_filter_mtx;

accept_filter* accept_filt_get(const char* name);
// Installs (sopt with a value) or removes (no sopt, or no value) the filter of
// a listening socket; also called when a socket record is released.
int do_setopt_accept_filter(socket* so, sockopt* sopt);
void ovtcpip_accept_filter_mtx_init();

}  // namespace ovtcpip
