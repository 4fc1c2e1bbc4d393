/*
 * Linux side of foreign preferences: reads find nothing, writes are dropped, synchronising fails,
 * and a post reaches only this process through the base class signal.
 */
#include "platform/defaults/ForeignPreferences.h"

namespace platform {

std::optional<DefaultsValue> LinuxForeignPreferences::copyAppValue(const std::string&, const std::string&) {
    return std::nullopt;
}

void LinuxForeignPreferences::setAppValue(const std::string&, std::optional<DefaultsValue>, const std::string&) {}

bool LinuxForeignPreferences::synchronize(const std::string&) { return false; }

// Every observer hears every post; the filter keeps only posts matching this name.
Subscription ForeignPreferences::observe(const std::string& name, std::function<void()> handler) {
    return posted_.subscribe([name, handler = std::move(handler)](const std::string& posted) {
        if (posted == name) handler();
    });
}

void LinuxForeignPreferences::postDistributedNotification(const std::string& name) { deliver(name); }

}  // namespace platform
