// The protocol switch: one entry per protocol of a domain, and the table of
// user-request operations through which the socket layer reaches a protocol.
//
// A socket is bound to one entry at creation and never looks a protocol up
// again; everything protocol-specific goes through so_proto.
#pragma once

#include <cstdint>

namespace ovtcpip {

struct domain;
struct socket;
struct sockaddr;
struct sockaddr_in6;
struct sockopt;
struct mbuf;
struct uio;
struct ifnet;
struct stat;
struct call_context;

// Input, IPv4 form: the packet (starting at the IP header) and the offset of
// the protocol's header; the packet is consumed.
using pr_input_t = void(mbuf* m, int off);
// Input, IPv6 form: the packet, the offset of the header to process and its
// next-header value; returns the next header's value or IPPROTO_DONE (257).
using pr_input6_t = int(mbuf** mp, int* offp, int proto);
using pr_output_t = int(mbuf* m, socket* so, sockaddr_in6* dst, mbuf* control);
using pr_ctlinput_t = void(int cmd, sockaddr* sa, void* param);
using pr_ctloutput_t = int(socket* so, sockopt* sopt);
using pr_init_t = void();
using pr_fasttimo_t = void();
using pr_slowtimo_t = void();
using pr_drain_t = void();

inline constexpr int IPPROTO_DONE = 257;

// Both domains share one entry record, but their input routines have the two
// BSD shapes; the IPv4 dispatch calls .v4 and the IPv6 dispatch calls .v6.
union pr_input_fn {
  pr_input_t* v4;
  pr_input6_t* v6;
  constexpr pr_input_fn() : v4(nullptr) {}
  constexpr pr_input_fn(pr_input_t* f) : v4(f) {}
  constexpr pr_input_fn(pr_input6_t* f) : v6(f) {}
  constexpr explicit operator bool() const { return v4 != nullptr; }
};

struct protosw {
  int16_t pr_type;            // socket type (SOCK_STREAM, ...), 0 for the IP entry
  domain* pr_domain;          // the owning domain
  int16_t pr_protocol;        // protocol number
  int16_t pr_flags;           // PR_ bits below
  pr_input_fn pr_input;
  pr_output_t* pr_output;
  pr_ctlinput_t* pr_ctlinput;
  pr_ctloutput_t* pr_ctloutput;
  pr_init_t* pr_init;
  pr_fasttimo_t* pr_fasttimo;  // every 200 ms
  pr_slowtimo_t* pr_slowtimo;  // every 500 ms
  pr_drain_t* pr_drain;
  struct pr_usrreqs* pr_usrreqs;
};

inline constexpr int PR_SLOWHZ = 2;  // slow timeouts per second
inline constexpr int PR_FASTHZ = 5;  // fast timeouts per second

inline constexpr int PR_ATOMIC = 0x01;        // messages are kept whole
inline constexpr int PR_ADDR = 0x02;          // each received record starts with the sender's address
inline constexpr int PR_CONNREQUIRED = 0x04;
inline constexpr int PR_WANTRCVD = 0x08;      // tell the protocol when the user has read data
inline constexpr int PR_RIGHTS = 0x10;
inline constexpr int PR_IMPLOPCL = 0x20;      // a send may open and close implicitly
inline constexpr int PR_LASTHDR = 0x40;       // protocol ends the header chain

// Kinds of send handed to pru_send.
inline constexpr int PRUS_OOB = 0x1;
inline constexpr int PRUS_EOF = 0x2;
inline constexpr int PRUS_MORETOCOME = 0x4;

// Control commands given to pr_ctlinput (pfctlinput, pfctlinput2).
inline constexpr int PRC_IFDOWN = 0;
inline constexpr int PRC_ROUTEDEAD = 1;
inline constexpr int PRC_IFUP = 2;
inline constexpr int PRC_QUENCH2 = 3;
inline constexpr int PRC_QUENCH = 4;
inline constexpr int PRC_MSGSIZE = 5;
inline constexpr int PRC_HOSTDEAD = 6;
inline constexpr int PRC_HOSTUNREACH = 7;
inline constexpr int PRC_UNREACH_NET = 8;
inline constexpr int PRC_UNREACH_HOST = 9;
inline constexpr int PRC_UNREACH_PROTOCOL = 10;
inline constexpr int PRC_UNREACH_PORT = 11;
inline constexpr int PRC_UNREACH_NEEDFRAG = 12;
inline constexpr int PRC_UNREACH_SRCFAIL = 13;
inline constexpr int PRC_REDIRECT_NET = 14;
inline constexpr int PRC_REDIRECT_HOST = 15;
inline constexpr int PRC_REDIRECT_TOSNET = 16;
inline constexpr int PRC_REDIRECT_TOSHOST = 17;
inline constexpr int PRC_TIMXCEED_INTRANS = 18;
inline constexpr int PRC_TIMXCEED_REASS = 19;
inline constexpr int PRC_PARAMPROB = 20;
inline constexpr int PRC_UNREACH_ADMIN_PROHIB = 21;
inline constexpr int PRC_NCMDS = 22;

// The user requests. Every operation takes the socket first and returns 0 or
// an error number (sosetlabel returns 0). Slots the protocol leaves empty are
// filled by protosw_init with the defaults below.
struct pr_usrreqs {
  int (*pru_abort)(socket* so);
  int (*pru_accept)(socket* so, sockaddr** nam);
  int (*pru_attach)(socket* so, int proto, call_context* td);
  int (*pru_bind)(socket* so, sockaddr* nam, call_context* td);
  int (*pru_connect)(socket* so, sockaddr* nam, call_context* td);
  int (*pru_connect2)(socket* so1, socket* so2);
  int (*pru_control)(socket* so, unsigned long cmd, void* data, ifnet* ifp, call_context* td);
  int (*pru_detach)(socket* so);
  int (*pru_disconnect)(socket* so);
  int (*pru_listen)(socket* so, call_context* td);
  int (*pru_peeraddr)(socket* so, sockaddr** nam);
  int (*pru_rcvd)(socket* so, int flags);
  int (*pru_rcvoob)(socket* so, mbuf* m, int flags);
  int (*pru_send)(socket* so, int flags, mbuf* m, sockaddr* addr, mbuf* control, call_context* td);
  int (*pru_sense)(socket* so, stat* sb);
  int (*pru_shutdown)(socket* so);
  int (*pru_sockaddr)(socket* so, sockaddr** nam);
  int (*pru_sosend)(socket* so, sockaddr* addr, uio* uio, mbuf* top, mbuf* control, int flags,
                    call_context* td);
  int (*pru_soreceive)(socket* so, sockaddr** paddr, uio* uio, mbuf** mp0, mbuf** controlp,
                       int* flagsp);
  int (*pru_sopoll)(socket* so, int events, call_context* td);
  int (*pru_sosetlabel)(socket* so);
};

// Every slot answers "not supported" except sense and sosetlabel; nothing in
// it is defaulted. Entries without user requests (the IP entries) use it.
extern pr_usrreqs nousrreqs;

int pru_abort_notsupp(socket* so);
int pru_accept_notsupp(socket* so, sockaddr** nam);
int pru_attach_notsupp(socket* so, int proto, call_context* td);
int pru_bind_notsupp(socket* so, sockaddr* nam, call_context* td);
int pru_connect_notsupp(socket* so, sockaddr* nam, call_context* td);
int pru_connect2_notsupp(socket* so1, socket* so2);
int pru_control_notsupp(socket* so, unsigned long cmd, void* data, ifnet* ifp, call_context* td);
int pru_detach_notsupp(socket* so);
int pru_disconnect_notsupp(socket* so);
int pru_listen_notsupp(socket* so, call_context* td);
int pru_peeraddr_notsupp(socket* so, sockaddr** nam);
int pru_rcvd_notsupp(socket* so, int flags);
int pru_rcvoob_notsupp(socket* so, mbuf* m, int flags);
int pru_send_notsupp(socket* so, int flags, mbuf* m, sockaddr* addr, mbuf* control,
                     call_context* td);
int pru_sense_null(socket* so, stat* sb);
int pru_shutdown_notsupp(socket* so);
int pru_sockaddr_notsupp(socket* so, sockaddr** nam);
int pru_sosend_notsupp(socket* so, sockaddr* addr, uio* uio, mbuf* top, mbuf* control, int flags,
                       call_context* td);
int pru_soreceive_notsupp(socket* so, sockaddr** paddr, uio* uio, mbuf** mp0, mbuf** controlp,
                          int* flagsp);
int pru_sopoll_notsupp(socket* so, int events, call_context* td);
int pru_sosetlabel_null(socket* so);

// Lookups (read the domain list without a lock once start-up is over).
protosw* pffindtype(int family, int type);
protosw* pffindproto(int family, int protocol, int type);

// Control events fanned out to the protocols' pr_ctlinput.
void pfctlinput(int cmd, sockaddr* sa);
void pfctlinput2(int cmd, sockaddr* sa, void* ctlparam);

// Fills the defaults of the entry's user requests and calls its init.
void protosw_init(protosw* pr);

}  // namespace ovtcpip
