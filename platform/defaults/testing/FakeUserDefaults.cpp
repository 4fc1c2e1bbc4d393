/*
 * Keeps user defaults in one map, guarded by a mutex together with a count of writes. Each mutator
 * changes the state under the lock and notifies handlers only after releasing it, so a handler can
 * read or write the store again. simulateExternalChange replaces the whole map and reports only
 * the keys that differ, flagged as external.
 */
#include "platform/defaults/testing/FakeUserDefaults.h"

namespace platform {

FakeUserDefaults::FakeUserDefaults(DefaultsDictionary initial) : values_(std::move(initial)) {}

std::optional<DefaultsValue> FakeUserDefaults::object(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void FakeUserDefaults::set(const std::string& key, DefaultsValue value) {
    {
        std::lock_guard lock(mutex_);
        values_.insert_or_assign(key, std::move(value));
        ++writes_;
    }
    // Notifies even when the new value equals the old one.
    notify(DefaultsChange{{key}, false});
}

void FakeUserDefaults::remove(const std::string& key) {
    bool existed;
    {
        std::lock_guard lock(mutex_);
        existed = values_.erase(key) != 0;
        // The write is counted even when the key did not exist, but a notification is sent only if
        // something was actually erased.
        ++writes_;
    }
    if (existed) notify(DefaultsChange{{key}, false});
}

void FakeUserDefaults::removeDomain() {
    DefaultsChange change;
    {
        std::lock_guard lock(mutex_);
        // All keys are gathered, in map order, before clearing, so one change lists them all;
        // clearing an empty store sends nothing.
        for (const auto& entry : values_) change.keys.push_back(entry.first);
        values_.clear();
        ++writes_;
    }
    if (!change.keys.empty()) notify(change);
}

std::vector<std::string> FakeUserDefaults::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& entry : values_) out.push_back(entry.first);
    return out;
}

void FakeUserDefaults::simulateExternalChange(DefaultsDictionary newContents) {
    DefaultsChange change;
    change.external = true;
    {
        std::lock_guard lock(mutex_);
        // Keys are compared before the contents are replaced; this path does not add to the write
        // count.
        change.keys = changedKeys(values_, newContents);
        values_ = std::move(newContents);
    }
    if (!change.keys.empty()) notify(change);
}

DefaultsDictionary FakeUserDefaults::contents() const {
    std::lock_guard lock(mutex_);
    return values_;
}

int FakeUserDefaults::writeCount() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

}  // namespace platform
