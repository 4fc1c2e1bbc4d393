#pragma once

// Another application's preferences: read, write and synchronise one value
// of a foreign domain, and post a distributed notification so that the
// owner reloads. The desktop here has no such shared domains (nothing like
// the system's symbolic hot keys exists), so the Linux implementation finds
// no domain at all; the double holds domains in memory for tests.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/defaults/DefaultsValue.h"
#include "platform/runtime/Observable.h"

namespace platform {

class ForeignPreferences {
public:
    virtual ~ForeignPreferences() = default;

    // The value of `key` in `domain`; none when the domain or the key is missing.
    virtual std::optional<DefaultsValue> copyAppValue(const std::string& key, const std::string& domain) = 0;
    // Sets (or, with none, removes) `key` in `domain`; takes effect on synchronize.
    virtual void setAppValue(const std::string& key, std::optional<DefaultsValue> value,
                             const std::string& domain) = 0;
    // Writes pending changes of `domain` out. False when that failed.
    virtual bool synchronize(const std::string& domain) = 0;
    // Tells every interested process that `name` happened (no object, no
    // user information, delivered at once).
    virtual void postDistributedNotification(const std::string& name) = 0;
    // Calls `handler` for every notification `name` posted while the
    // subscription is kept.
    [[nodiscard]] virtual Subscription observe(const std::string& name, std::function<void()> handler);

protected:
    // Hands `name` to its observers at once, on the calling thread.
    void deliver(const std::string& name) const { posted_.send(name); }

private:
    Signal<std::string> posted_;
};

// No foreign domain exists here: every read finds nothing, writes are
// dropped and synchronising fails. A post reaches this process's own
// observers only (no other program posts these names here).
class LinuxForeignPreferences final : public ForeignPreferences {
public:
    std::optional<DefaultsValue> copyAppValue(const std::string& key, const std::string& domain) override;
    void setAppValue(const std::string& key, std::optional<DefaultsValue> value, const std::string& domain) override;
    bool synchronize(const std::string& domain) override;
    void postDistributedNotification(const std::string& name) override;
};

}  // namespace platform
