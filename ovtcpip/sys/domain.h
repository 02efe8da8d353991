// Protocol families (domains), their protocol tables, the two protocol timers
// and the header-room figures derived from the protocols.
#pragma once

namespace ovtcpip {

struct mbuf;
struct mtx;
struct protosw;
struct ifnet;
struct callout;

struct domain {
  int dom_family;             // AF_INET or AF_INET6
  const char* dom_name;       // "internet", "internet6"
  void (*dom_init)();         // runs before the domain's protocols' inits
  int (*dom_externalize)(mbuf* rights, mbuf** controlp);
  void (*dom_dispose)(mbuf* rights);
  protosw* dom_protosw;       // the protocol table
  protosw* dom_protoswNPROTOSW;  // first entry after it
  domain* dom_next;           // link in `domains`
  int (*dom_rtattach)(void** head, int off);  // routing table constructor
  int dom_rtoffset;           // bit offset of the address in a routing key
  int dom_maxrtkey;           // longest routing key in bytes
  void* (*dom_ifattach)(ifnet* ifp);
  void (*dom_ifdetach)(ifnet* ifp, void* data);
};

extern domain* domains;  // written under dom_mtx during start-up only
extern mtx dom_mtx;
// 0 before start-up, 1 while the domains are added, 2 after.
extern int domain_init_status;

extern domain inetdomain;
extern domain inet6domain;
extern protosw inetsw[];
extern protosw inet6sw[];

// Header room: link header, largest protocol header, their sum, and the data
// room left in a header mbuf behind them (bytes).
extern int max_linkhdr;
extern int max_protohdr;
extern int max_hdr;
extern int max_datalen;

// The protocol timers; each runs on its own callout thread for the life of
// the process.
extern callout pffast_callout;
extern callout pfslow_callout;

void net_add_domain(domain* dp);
void pffasttimo(void* arg);
void pfslowtimo(void* arg);
void ovtcpip_dom_mtx_init();
// Creates the socket zone, adds the IPv4 then the IPv6 domain and starts the
// protocol timers. Runs once, after the locks exist.
void ovtcpip_domaininit();

}  // namespace ovtcpip
