#pragma once

#include "platform/keychain/SecretStore.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// The test double: items in memory, with failures a test can inject.
class FakeSecretStore : public SecretStore {
public:
    KeychainRead copyData(const std::string& account, const std::string& service) override;
    KeychainStatus update(const std::string& account, const std::string& service,
                          const std::vector<std::uint8_t>& data) override;
    KeychainStatus add(const std::string& account, const std::string& service,
                       const std::vector<std::uint8_t>& data) override;
    KeychainStatus remove(const std::string& account, const std::string& service) override;
    KeychainStatus find(const std::string& account, const std::string& service) override;

    // Every later call fails with `status` until cleared (e.g. a locked keychain).
    void failWith(std::optional<KeychainStatus> status);
    // Deleting this one item fails with `status` (the others still work).
    void failRemovalOf(const std::string& account, const std::string& service, KeychainStatus status);
    std::size_t itemCount() const;
    std::size_t addCount() const;
    std::optional<std::vector<std::uint8_t>> item(const std::string& account, const std::string& service) const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::vector<std::uint8_t>> items_;
    std::optional<KeychainStatus> failure_;
    std::map<std::pair<std::string, std::string>, KeychainStatus> removalFailures_;
    std::size_t adds_ = 0;
};

}  // namespace platform
