#pragma once

#include "platform/defaults/ForeignPreferences.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include "platform/defaults/DefaultsValue.h"
#include "platform/runtime/Observable.h"

namespace platform {

// The test double: domains of values a test sets, a scriptable synchronise
// result, and a record of every write, synchronisation and post. Posts reach
// observers at once; `postFromElsewhere` stands for another program's post.
class FakeForeignPreferences final : public ForeignPreferences {
public:
    struct Write {
        std::string domain;
        std::string key;
        std::optional<DefaultsValue> value;
        friend bool operator==(const Write&, const Write&) = default;
    };

    std::optional<DefaultsValue> copyAppValue(const std::string& key, const std::string& domain) override;
    void setAppValue(const std::string& key, std::optional<DefaultsValue> value, const std::string& domain) override;
    bool synchronize(const std::string& domain) override;
    void postDistributedNotification(const std::string& name) override;

    // Sets a value as the owning application would (not recorded as a write).
    void setValue(const std::string& domain, const std::string& key, DefaultsValue value);
    // What synchronize answers from now on (true at first).
    void setSynchronizeSucceeds(bool succeeds);
    // Another program posts `name` (not recorded as a post of ours).
    void postFromElsewhere(const std::string& name) { deliver(name); }

    std::vector<Write> writes() const;
    std::vector<std::string> synchronizedDomains() const;
    std::vector<std::string> postedNotifications() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, DefaultsDictionary> domains_;
    bool synchronizeSucceeds_ = true;
    std::vector<Write> writes_;
    std::vector<std::string> synchronized_;
    std::vector<std::string> postedNames_;
};

}  // namespace platform
