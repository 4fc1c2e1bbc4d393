#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// Keychain status codes the application's texts expect. 0 is success.
namespace keychain_status {
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t param = -50;
inline constexpr std::int32_t notAvailable = -25291;  // no keychain service reachable
inline constexpr std::int32_t interactionNotAllowed = -25308;  // locked
inline constexpr std::int32_t itemNotFound = -25300;
}  // namespace keychain_status

struct KeychainStatus {
    std::int32_t code = keychain_status::success;
    std::string message;  // the service's own message for a failure, when it has one
    bool ok() const { return code == keychain_status::success; }
};

struct KeychainRead {
    KeychainStatus status;
    std::vector<std::uint8_t> data;
};

// Generic-password items found by account and service. The calls are
// synchronous, like the system keychain they stand in for.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The first matching item's data, or itemNotFound.
    virtual KeychainRead copyData(const std::string& account, const std::string& service) = 0;
    // Replaces the data of the matching item; itemNotFound when there is none.
    virtual KeychainStatus update(const std::string& account, const std::string& service,
                                  const std::vector<std::uint8_t>& data) = 0;
    // Adds a new item that is never synchronised off this device.
    virtual KeychainStatus add(const std::string& account, const std::string& service,
                               const std::vector<std::uint8_t>& data) = 0;
    // Deletes the matching items; itemNotFound when there were none.
    virtual KeychainStatus remove(const std::string& account, const std::string& service) = 0;
    // Whether an item matches, asking for no data (no secret leaves the store).
    virtual KeychainStatus find(const std::string& account, const std::string& service) = 0;
};

// The Secret Service (GNOME Keyring, KWallet) through libsecret. Items carry
// the attributes "account" and "service" in a schema of our own; there is no
// plaintext fallback when no service answers.
std::unique_ptr<SecretStore> makeLibsecretStore();

}  // namespace platform
