#pragma once
// The brake on password guessing: an address whose credentials were refused
// five times within a minute gets each further refusal answered only after a
// delay, 1 s at first and doubling up to 30 s. Other addresses and accepted
// credentials are never held; accepted credentials do not start the count
// again either (a guesser may share the owner's address). One record per
// client address (an IPv6 client's whole /64, named by the caller), bounded
// in number; shared by every connection thread under its own lock.

#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

enum {
    AUTH_BRAKE_FAILURES = 5,    // refusals let through without delay
    AUTH_BRAKE_WINDOW_S = 60,   // within this many seconds
    AUTH_BRAKE_MAX_DELAY_S = 30,
    AUTH_BRAKE_MAX_ADDRESSES = 4096,
};

struct auth_brake_record {
    time_t recent[AUTH_BRAKE_FAILURES] = {}; // times of the last refusals, oldest first
    int count = 0;                           // how many of them are set
    int held = 0;                            // refusals held since the brake engaged
    time_t last = 0;                         // the last refusal
};

struct auth_brake {
    std::mutex lock;
    std::map<std::string, auth_brake_record, std::less<>> by_address;
};

// Records a refusal of credentials from `address` at `now` (seconds). The
// seconds its answer is to be held, 0 when it goes out at once. *engaged is
// set when this refusal is the first one held since the address last went a
// minute without refusals (the moment worth one log line).
int auth_brake_refused(auth_brake *b, std::string_view address, time_t now, bool *engaged);
