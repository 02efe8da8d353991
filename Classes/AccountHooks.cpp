#include "Classes/AccountHooks.h"

namespace tarn {

AccountHooks &accountHooks() {
    // Never destroyed: the objects that fill these in empty them again as
    // they end, which may be after exit has destroyed ordinary statics.
    static AccountHooks *const hooks = new AccountHooks;
    return *hooks;
}

} // namespace tarn
