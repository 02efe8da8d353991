#include "Classes/AccountHooks.h"

namespace tarn {

AccountHooks &accountHooks() {
    static AccountHooks hooks;
    return hooks;
}

} // namespace tarn
