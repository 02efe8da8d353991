// Start-up tunables. Defaults are also the static initial values, so code that
// runs before ovtcpip_init_param (tests of single layers) sees the same figures.
#include "ovtcpip/sys/kernel.h"

namespace ovtcpip {

// Holds the stack's global limits and computes them in three steps, which ovtcpip_init_param runs
// in order. It runs them once; later calls only return their argument.
int hz = HZ_DEFAULT;
int tick = TICK_DEFAULT;
int maxfiles = MAXFILES_DEFAULT;
int maxsockets = MAXSOCKETS_DEFAULT;
int nmbclusters = NMBCLUSTERS_DEFAULT;
int ifqmaxlen = IFQMAXLEN_DEFAULT;
int debug_mpsafenet = DEBUG_MPSAFENET_DEFAULT;

int maxusers;
int maxproc;
int maxprocperuid;
int maxfilesperproc;
int nbuf;
int ncallout;
long maxswzone;
long maxbcache;
unsigned long maxtsiz, dfldsiz, maxdsiz, dflssiz, maxssiz, sgrowsiz;
long maxpipekva;

namespace {
constexpr long kPageSize = 4096;
bool params_done = false;
}  // namespace

void init_param1(void) {
  hz = HZ_DEFAULT;
  tick = 1000000 / hz;
  maxswzone = 0x2000000;
  maxbcache = 0xC800000;
  maxtsiz = 0x8000000;
  dfldsiz = 0x8000000;
  maxdsiz = 0x20000000;
  dflssiz = 0x800000;
  maxssiz = 0x4000000;
  sgrowsiz = 0x20000;
}

void init_param2(long physpages) {
  maxusers = 16;
  maxproc = 20 + 16 * maxusers;
  // Integer division caps this at one twelfth of the pages. For 65536 pages the cap is 5461, so
  // maxproc stays 20 + 256 = 276, which gives maxfiles 552 and ncallout 844.
  if (maxproc > physpages / 12) maxproc = static_cast<int>(physpages / 12);
  maxprocperuid = (maxproc * 9) / 10;
  maxfiles = 2 * maxproc;
  maxfilesperproc = (maxfiles * 9) / 10;
  nbuf = 0;
  ncallout = 16 + 3 * maxproc;
}

void init_param3(long kmempages) {
  maxpipekva = (kmempages / 20) * kPageSize;
  // The 512 pages passed below give 25 * 4096 = 102400 bytes, so this floor of 524288 decides.
  if (maxpipekva < 512 * 1024) maxpipekva = 512 * 1024;
}

void* ovtcpip_init_param(void* mode) {
  if (!params_done) {
    params_done = true;
    init_param1();
    init_param2(65536);
    init_param3(512);
  }
  return mode;
}

}  // namespace ovtcpip
