/*
 * Maps layout names to builder functions under one mutex, picks the tablet twin where there is
 * one, and runs the builder.
 */
#include "platform/ui/Layout.h"

#include "platform/core/Device.h"

#include <mutex>

namespace platform::ui {

namespace {
std::mutex gLayoutMutex;
std::map<std::string, LayoutBuilder> &layoutRegistry() {
    // Built on first use, so it exists whenever the first registration comes.
    static std::map<std::string, LayoutBuilder> layouts;
    return layouts;
}
} // namespace

void registerLayout(const std::string &name, LayoutBuilder builder) {
    std::lock_guard lock(gLayoutMutex);
    // Registering a name again replaces its builder.
    layoutRegistry()[name] = std::move(builder);
}

std::string layoutNameForDevice(const std::string &name) {
    if (Device::current().idiom() != Idiom::Tablet) return name;
    std::lock_guard lock(gLayoutMutex);
    return layoutRegistry().count(name + "-iPad") ? name + "-iPad" : name;
}

std::shared_ptr<View> loadLayout(const std::string &name, const Rect &frame) {
    const std::string chosen = layoutNameForDevice(name);
    LayoutBuilder builder;
    {
        // The builder is copied and the lock released before it runs: a builder that loads another
        // layout would otherwise lock the same mutex twice.
        std::lock_guard lock(gLayoutMutex);
        auto it = layoutRegistry().find(chosen);
        if (it == layoutRegistry().end()) return nullptr;
        builder = it->second;
    }
    return builder(frame);
}

} // namespace platform::ui
