// Raw IPv6 sockets: whole upper-layer messages with the IPv6 header supplied
// by the stack. Reachable as socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
// rip6_input also takes every next header without a protocol of its own.
//
// Locks: the raw table lock (ripcbinfo.mtx) guards attach, detach, bind,
// connect, send and input; each PCB's lock is taken inside it. Input runs on
// the IPv6 input thread, output on the sender's thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "ovtcpip/sys/protosw.h"

namespace ovtcpip {

struct mbuf;
struct socket;
struct sockaddr;
struct sockaddr_in6;
struct sockopt;
struct call_context;
struct icmp6_hdr;

// Buffer reservations of raw sockets, bytes (shared with raw IPv4 sockets).
extern unsigned long rip_sendspace;  // 8192
extern unsigned long rip_recvspace;  // 8192

struct rip6stat_t {
  std::atomic<uint64_t> ipackets;   // packets received
  std::atomic<uint64_t> isum;       // checksum computations
  std::atomic<uint64_t> badsum;     // bad checksums
  std::atomic<uint64_t> nosock;     // no socket
  std::atomic<uint64_t> nosockmcast;
  std::atomic<uint64_t> fullsock;   // socket buffer full
  std::atomic<uint64_t> opackets;   // packets sent
};
extern rip6stat_t rip6stat;

extern pr_usrreqs rip6_usrreqs;

int rip6_attach(socket* so, int proto, call_context* td);
int rip6_detach(socket* so);
int rip6_abort(socket* so);
int rip6_disconnect(socket* so);
int rip6_shutdown(socket* so);
int rip6_bind(socket* so, sockaddr* nam, call_context* td);
int rip6_connect(socket* so, sockaddr* nam, call_context* td);
int rip6_send(socket* so, int flags, mbuf* m, sockaddr* nam, mbuf* control, call_context* td);

// Output (pr_output of the raw and ICMPv6 entries): m is the message without
// IPv6 header; always consumed, as is control.
int rip6_output(mbuf* m, socket* so, sockaddr_in6* dstsock, mbuf* control);
// Input (pr_input of the raw entry, and of every unclaimed next header).
int rip6_input(mbuf** mp, int* offp, int proto);
// Hands an ICMPv6 message (header at off) to the raw ICMPv6 sockets whose
// filter passes its type; consumes m. Called by icmp6_input.
void icmp6_rip6_input(mbuf* m, int off);
void rip6_ctlinput(int cmd, sockaddr* sa, void* d);
int rip6_ctloutput(socket* so, sockopt* sopt);

}  // namespace ovtcpip
