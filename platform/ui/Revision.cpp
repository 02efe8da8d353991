/*
 * Hands out revisions from one atomic counter, calls the single change listener on each touch, and
 * translates action kinds to and from their names.
 */
#include "platform/ui/Revision.h"

#include "platform/ui/Action.h"

#include <atomic>
#include <cstring>

namespace platform::ui {

namespace {
std::atomic<uint64_t> gRevision{0};
std::function<void()> &listener() {
    static std::function<void()> l;
    return l;
}
} // namespace

// A new object counts as changed at once, but the listener is not told until something calls
// touch.
Revisioned::Revisioned() : revision_(++gRevision) {}

void Revisioned::touch() {
    revision_ = ++gRevision;
    if (auto &l = listener()) l();
}

uint64_t Revisioned::current() { return gRevision.load(); }

void Revisioned::setChangeListener(std::function<void()> l) { listener() = std::move(l); }

namespace {
// The position is the ActionKind value in both directions, so a new kind needs its name at the
// same place here.
const char *const kNames[] = {"tap",  "doubleTap", "longPress", "scroll", "swipe",  "drag",   "pinch", "slide",
                              "toggle", "edit",    "return",    "focus",  "delete", "button", "back",
                              "ended", "link",     "navigated"};
} // namespace

const char *actionName(ActionKind kind) { return kNames[static_cast<int>(kind)]; }

// An unknown name returns false and leaves kind as it was.
bool actionKindNamed(const std::string &name, ActionKind &kind) {
    for (size_t i = 0; i < std::size(kNames); ++i)
        if (name == kNames[i]) {
            kind = static_cast<ActionKind>(i);
            return true;
        }
    return false;
}

} // namespace platform::ui
