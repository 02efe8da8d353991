// The brake on password guessing; see auth_brake.h.

#include "webserver/modules/auth_brake.h"

namespace {

// Drops records whose last refusal is older than the window: they neither
// count nor hold anything any more.
void forget_quiet(auth_brake *b, time_t now) {
    for (auto it = b->by_address.begin(); it != b->by_address.end();) {
        if (now - it->second.last > AUTH_BRAKE_WINDOW_S) it = b->by_address.erase(it);
        else ++it;
    }
}

} // namespace

int auth_brake_refused(auth_brake *b, std::string_view address, time_t now, bool *engaged) {
    *engaged = false;
    std::lock_guard g(b->lock);
    auto it = b->by_address.find(address);
    if (it == b->by_address.end()) {
        if (b->by_address.size() >= AUTH_BRAKE_MAX_ADDRESSES) forget_quiet(b, now);
        // Still full of addresses refused within the minute: the oldest
        // record makes room (a guesser that uses many addresses is slowed
        // per address anyway).
        if (b->by_address.size() >= AUTH_BRAKE_MAX_ADDRESSES) {
            auto oldest = b->by_address.begin();
            for (auto i = b->by_address.begin(); i != b->by_address.end(); ++i)
                if (i->second.last < oldest->second.last) oldest = i;
            b->by_address.erase(oldest);
        }
        it = b->by_address.emplace(std::string(address), auth_brake_record{}).first;
    }
    auth_brake_record &r = it->second;
    if (r.count > 0 && now - r.last > AUTH_BRAKE_WINDOW_S) r = auth_brake_record{};

    // Five refusals already within the minute before this one: held.
    bool brake = r.count == AUTH_BRAKE_FAILURES && now - r.recent[0] <= AUTH_BRAKE_WINDOW_S;
    if (r.count == AUTH_BRAKE_FAILURES) {
        for (int i = 1; i < AUTH_BRAKE_FAILURES; i++) r.recent[i - 1] = r.recent[i];
        r.recent[AUTH_BRAKE_FAILURES - 1] = now;
    } else {
        r.recent[r.count++] = now;
    }
    r.last = now;
    if (!brake) return 0;
    int delay = 1;
    for (int i = 0; i < r.held && delay < AUTH_BRAKE_MAX_DELAY_S; i++) delay *= 2;
    if (delay > AUTH_BRAKE_MAX_DELAY_S) delay = AUTH_BRAKE_MAX_DELAY_S;
    *engaged = r.held == 0;
    r.held++;
    return delay;
}
