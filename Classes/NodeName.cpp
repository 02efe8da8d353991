/*
 * Checks a node name's length in bytes, then each character against fixed ASCII ranges that no
 * locale can widen.
 */
#include "Classes/NodeName.h"

namespace tarn {

bool isValidNodeName(std::string_view name) {
    if (name.size() < kNodeNameMin || name.size() > kNodeNameMax) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

} // namespace tarn
