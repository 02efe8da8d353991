/*
 * Starts the kernel runtime once per process and checks around each test that no zone item leaked.
 * The fixture stores every registered zone's in-use count before the test, counts again afterwards
 * and turns any difference into a test failure. The runtime has to be up before the first
 * snapshot, since that walks the zone registry.
 */
#include "tests/ovtcpip/support/stack_test.h"

#include <mutex>
#include <sstream>

#include "ovtcpip/sys/kernel.h"
#include "ovtcpip/sys/mbuf.h"
#include "ovtcpip/sys/mutex.h"
#include "ovtcpip/vm/uma.h"

namespace ovtcpip_test {

void start_kernel_runtime() {
  static std::once_flag once;
  std::call_once(once, [] {
    ovtcpip::ovtcpip_init_param(nullptr);
    ovtcpip::ovtcpip_tunable_mbinit();
    ovtcpip::ovtcpip_mtx_pool_setup();
    ovtcpip::ovtcpip_mutex_init();
    ovtcpip::ovtcpip_mtx_mbuf_global_init();
    ovtcpip::ovtcpip_mbuf_init();
    // As the domains and TCP leave them at start-up.
    if (ovtcpip::max_linkhdr < 16) ovtcpip::max_linkhdr = 16;
    if (ovtcpip::max_protohdr < 60) ovtcpip::max_protohdr = 60;
    // Derived from the two values above, so it must follow them: with 16 and 60 a packet header
    // mbuf gives up 76 bytes to headers.
    ovtcpip::max_hdr = ovtcpip::max_linkhdr + ovtcpip::max_protohdr;
    ovtcpip::max_datalen = ovtcpip::MHLEN - ovtcpip::max_hdr;
  });
}

std::vector<ZoneCount> snapshot_zones() {
  std::vector<ZoneCount> out;
  ovtcpip::uma_zone_foreach(
      [](ovtcpip::uma_zone_t z, void* ctx) {
        static_cast<std::vector<ZoneCount>*>(ctx)->push_back(
            {ovtcpip::uma_zone_name(z), z, ovtcpip::uma_zone_inuse(z)});
      },
      &out);
  return out;
}

std::string zone_differences(const std::vector<ZoneCount>& before,
                             const std::vector<ZoneCount>& now) {
  std::ostringstream out;
  for (const ZoneCount& z : now) {
    int baseline = 0;
    // Zones are matched by handle, not by name. One that is missing from before keeps baseline 0,
    // and one destroyed in between is not reported, because only now is walked.
    for (const ZoneCount& b : before) {
      if (b.zone == z.zone) {
        baseline = b.inuse;
        break;
      }
    }
    if (z.inuse != baseline)
      out << "zone \"" << z.name << "\": " << z.inuse << " in use, " << baseline
          << " at the start of the test\n";
  }
  return out.str();
}

void StackTest::SetUp() { baseline_ = snapshot_zones(); }

void StackTest::TearDown() {
  std::string diff = zone_differences(baseline_, snapshot_zones());
  if (!diff.empty()) ADD_FAILURE() << "zones not back at their baseline:\n" << diff;
}

}  // namespace ovtcpip_test
