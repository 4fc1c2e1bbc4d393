/*
 * Implements the foreign-preferences double in memory: one map of domains, each holding a
 * dictionary, guarded by a single mutex. Every setAppValue, synchronize and own post is appended
 * to a log, and tests read those logs back as copies. Posts are delivered to observers straight
 * away.
 */
#include "platform/defaults/testing/FakeForeignPreferences.h"

#include "platform/defaults/ForeignPreferences.h"

namespace platform {

std::optional<DefaultsValue> FakeForeignPreferences::copyAppValue(const std::string& key,
                                                                      const std::string& domain) {
    std::lock_guard lock(mutex_);
    auto d = domains_.find(domain);
    // An unknown domain and an unknown key both read as absent.
    if (d == domains_.end()) return std::nullopt;
    auto v = d->second.find(key);
    if (v == d->second.end()) return std::nullopt;
    return v->second;
}

void FakeForeignPreferences::setAppValue(const std::string& key, std::optional<DefaultsValue> value,
                                             const std::string& domain) {
    std::lock_guard lock(mutex_);
    // The write is logged before it is applied, including removals, which are logged with an empty
    // value.
    writes_.push_back({domain, key, value});
    // An empty value removes the key; removing from a domain that does not exist does not create
    // it.
    if (value)
        domains_[domain].insert_or_assign(key, std::move(*value));
    else if (auto d = domains_.find(domain); d != domains_.end())
        d->second.erase(key);
}

bool FakeForeignPreferences::synchronize(const std::string& domain) {
    std::lock_guard lock(mutex_);
    synchronized_.push_back(domain);
    // The domain is recorded whether or not the scripted answer is a failure.
    return synchronizeSucceeds_;
}

void FakeForeignPreferences::postDistributedNotification(const std::string& name) {
    {
        std::lock_guard lock(mutex_);
        postedNames_.push_back(name);
    }
    deliver(name);
}

void FakeForeignPreferences::setValue(const std::string& domain, const std::string& key, DefaultsValue value) {
    std::lock_guard lock(mutex_);
    // Unlike setAppValue, this bypasses the write log.
    domains_[domain].insert_or_assign(key, std::move(value));
}

void FakeForeignPreferences::setSynchronizeSucceeds(bool succeeds) {
    std::lock_guard lock(mutex_);
    synchronizeSucceeds_ = succeeds;
}

std::vector<FakeForeignPreferences::Write> FakeForeignPreferences::writes() const {
    std::lock_guard lock(mutex_);
    // Each accessor returns a copy, so the caller can inspect it while other threads keep writing.
    return writes_;
}

std::vector<std::string> FakeForeignPreferences::synchronizedDomains() const {
    std::lock_guard lock(mutex_);
    return synchronized_;
}

std::vector<std::string> FakeForeignPreferences::postedNotifications() const {
    std::lock_guard lock(mutex_);
    return postedNames_;
}

}  // namespace platform
