/*
 * Keeps items in memory under their (account, service) pair, with one mutex guarding every call.
 * Any failure set through failWith is returned by each of the five store calls before it looks at
 * an item. failRemovalOf affects only remove, and is checked after that general failure.
 * itemCount, addCount and item let a test inspect the store, and they ignore injected failures.
 */
#include "platform/keychain/testing/FakeSecretStore.h"

namespace platform {

KeychainRead FakeSecretStore::copyData(const std::string& account, const std::string& service) {
    std::lock_guard lock(mutex_);
    // An injected failure wins even when the pair is stored, so a failing store returns no data at
    // all.
    if (failure_) return {*failure_, {}};
    auto it = items_.find({account, service});
    if (it == items_.end()) return {{keychain_status::itemNotFound, {}}, {}};
    return {{}, it->second};
}

KeychainStatus FakeSecretStore::update(const std::string& account, const std::string& service,
                                           const std::vector<std::uint8_t>& data) {
    std::lock_guard lock(mutex_);
    if (failure_) return *failure_;
    auto it = items_.find({account, service});
    if (it == items_.end()) return {keychain_status::itemNotFound, {}};
    it->second = data;
    return {};
}

KeychainStatus FakeSecretStore::add(const std::string& account, const std::string& service,
                                        const std::vector<std::uint8_t>& data) {
    std::lock_guard lock(mutex_);
    if (failure_) return *failure_;
    // Counted only after the failure check. An existing pair is overwritten rather than refused,
    // and that still counts as an add.
    ++adds_;
    items_[{account, service}] = data;
    return {};
}

KeychainStatus FakeSecretStore::remove(const std::string& account, const std::string& service) {
    std::lock_guard lock(mutex_);
    if (failure_) return *failure_;
    // A per-item removal failure leaves the item stored, so a later item() call still returns its
    // data.
    if (auto it = removalFailures_.find({account, service}); it != removalFailures_.end()) return it->second;
    if (items_.erase({account, service}) == 0) return {keychain_status::itemNotFound, {}};
    return {};
}

KeychainStatus FakeSecretStore::find(const std::string& account, const std::string& service) {
    std::lock_guard lock(mutex_);
    if (failure_) return *failure_;
    return items_.count({account, service}) ? KeychainStatus{} : KeychainStatus{keychain_status::itemNotFound, {}};
}

void FakeSecretStore::failWith(std::optional<KeychainStatus> status) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(status);
}

void FakeSecretStore::failRemovalOf(const std::string& account, const std::string& service,
                                        KeychainStatus status) {
    std::lock_guard lock(mutex_);
    removalFailures_[{account, service}] = std::move(status);
}

std::size_t FakeSecretStore::itemCount() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

std::size_t FakeSecretStore::addCount() const {
    std::lock_guard lock(mutex_);
    return adds_;
}

// Reads past any injected failure, so a test can check what is stored while calls are failing.
std::optional<std::vector<std::uint8_t>> FakeSecretStore::item(const std::string& account,
                                                                   const std::string& service) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find({account, service});
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

}  // namespace platform
