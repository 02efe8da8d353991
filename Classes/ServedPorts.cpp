/*
 * Holds the one set of ports in use, starting from the struct's defaults until another is set.
 */
#include "Classes/ServedPorts.h"

namespace tarn {

namespace {
HttpdPorts gPorts;
} // namespace

HttpdPorts portsFromBase(int base) { return {base, base + 1, base + 2, base + 3}; }

const HttpdPorts &servedPorts() { return gPorts; }

void setServedPorts(const HttpdPorts &ports) { gPorts = ports; }

} // namespace tarn
