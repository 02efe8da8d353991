#include "Classes/ServedPorts.h"

namespace tarn {

namespace {
HttpdPorts gPorts;
} // namespace

const HttpdPorts &servedPorts() { return gPorts; }

void setServedPorts(const HttpdPorts &ports) { gPorts = ports; }

} // namespace tarn
