/*
 * Copies the process environment into a map once, then answers lookups from that map; with and
 * without return changed copies and leave the original as it was.
 */
#include "platform/runtime/Environment.h"

extern char** environ;

namespace platform {

Environment Environment::fromProcess() {
    std::map<std::string, std::string> vars;
    // environ may be null, and the loop ends at its null terminator.
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        // Splits at the first '=', so "A=b=c" gives name A and value "b=c". On a repeated name,
        // emplace keeps the first entry.
        vars.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return Environment(std::move(vars));
}

std::optional<std::string> Environment::get(const std::string& name) const {
    auto it = vars_.find(name);
    if (it == vars_.end()) return std::nullopt;
    return it->second;
}

std::string Environment::value(const std::string& name, const std::string& fallback) const {
    auto v = get(name);
    return v ? *v : fallback;
}

Environment Environment::with(const std::string& name, std::string value) const {
    Environment copy = *this;
    copy.vars_[name] = std::move(value);
    return copy;
}

Environment Environment::without(const std::string& name) const {
    Environment copy = *this;
    copy.vars_.erase(name);
    return copy;
}

DesktopSessionKind desktopSessionKind(const Environment& env) {
    // An empty WAYLAND_DISPLAY counts as absent.
    if (!env.value("WAYLAND_DISPLAY").empty() || env.value("XDG_SESSION_TYPE") == "wayland")
        return DesktopSessionKind::wayland;
    return DesktopSessionKind::x11;
}

}  // namespace platform
