/*
 * Wraps a SecretStore for the program's secrets and turns its statuses into KeychainError values.
 * Those values are packed into platform::Error under the "KeychainError" domain, and
 * `keychainError` unpacks them again. `toError` uses code 1 for missing, and code 0 with an
 * underlying error that holds the store's status and message. Each `...Async` form hands the
 * matching synchronous call to `onKeychainWork`, which hops onto the work executor and back.
 * `storedSecrets` only lists keys for display.
 */
#include "Parlowen/services/KeychainStore.h"

#include <functional>

#include "platform/text/Unicode.h"

namespace parlowen {
namespace {
constexpr const char* kDomain = "KeychainError";

// Runs `call` on `work` and resumes on the awaiting task's executor.
template <class T>
platform::Task<T> onKeychainWork(platform::Executor& work, std::function<T()> call) {
    // The caller's executor is captured before hopping, so the task can come back to it
    // afterwards.
    platform::Executor& caller = co_await platform::currentExecutor();
    co_await platform::resumeOn(work);
    // This runs on the work executor's thread and may block it until an unlock prompt is answered.
    T result = call();
    co_await platform::resumeOn(caller);
    co_return result;
}
}  // namespace

std::vector<StoredSecret> storedSecrets() {
    std::vector<StoredSecret> secrets;
    // Engines whose `of` yields nothing have no key and are left out.
    for (const auto& engine : kReadAloudEngines)
        if (auto key = KeychainStore::Key::of(engine.kind)) secrets.push_back({*key, engine.name});
    secrets.push_back({KeychainStore::Key::anthropic, "Anthropic"});
    secrets.push_back({KeychainStore::Key::groq, "Groq"});
    secrets.push_back({KeychainStore::Key::googleAIStudio, "Google AI Studio"});
    secrets.push_back({KeychainStore::Key::shareUpload, "Share upload secret"});
    return secrets;
}

std::string KeychainError::description() const {
    if (kind == Case::missing) return "Keychain item not found";
    // For example, unexpected(7) with no message reads "Keychain error 7: unknown".
    return "Keychain error " + std::to_string(status) + ": " + (systemMessage.empty() ? "unknown" : systemMessage);
}

platform::Error toError(const KeychainError& e) {
    bool missing = e.kind == KeychainError::Case::missing;
    auto err = platform::Error::make(kDomain, missing ? 1 : 0, missing ? "missing" : "unexpectedStatus",
                                     e.description());
    // A missing error carries no underlying error; `keychainError` relies on that when it tells
    // the two cases apart.
    if (!missing)
        err.underlying = std::make_shared<const platform::Error>(
            platform::Error::make("keychain.status", e.status, std::to_string(e.status), e.systemMessage));
    return err;
}

std::optional<KeychainError> keychainError(const platform::Error& e) {
    if (e.domain != kDomain) return std::nullopt;
    if (e.code == 1) return KeychainError::missing();
    // Without an underlying error there is no status to recover, so the error reads as status 0.
    if (!e.underlying) return KeychainError::unexpected(0);
    return KeychainError::unexpected(e.underlying->code, e.underlying->description);
}

platform::Result<std::string> KeychainStore::read(Key key) const {
    auto r = store_.copyData(account, service(key));
    // Only itemNotFound becomes `missing`; every other failing status, including a dismissed
    // unlock prompt, is unexpected.
    if (r.status.code == platform::keychain_status::itemNotFound) return platform::fail(toError(KeychainError::missing()));
    if (!r.status.ok()) return platform::fail(toError(KeychainError::unexpected(r.status.code, r.status.message)));
    std::string text(r.data.begin(), r.data.end());
    // Stored bytes that are not valid UTF-8 fail as unexpected status 0, with no message.
    if (!platform::text::isValidUtf8(text)) return platform::fail(toError(KeychainError::unexpected(0)));
    return text;
}

platform::Status KeychainStore::write(Key key, const std::string& text) const {
    // Trimming happens before validation, so only the trimmed text that is stored has to be valid
    // UTF-8.
    std::string trimmed = platform::text::trim(text, platform::text::CharacterSet::whitespacesAndNewlines);
    if (!platform::text::isValidUtf8(trimmed))
        return platform::fail(toError(KeychainError::unexpected(platform::keychain_status::param)));
    std::vector<std::uint8_t> data(trimmed.begin(), trimmed.end());
    // An update is tried first, and an add happens only when the item does not exist. Any other
    // update failure is returned without attempting an add.
    auto updated = store_.update(account, service(key), data);
    if (updated.ok()) return platform::ok();
    if (updated.code != platform::keychain_status::itemNotFound)
        return platform::fail(toError(KeychainError::unexpected(updated.code, updated.message)));
    auto added = store_.add(account, service(key), data);
    if (!added.ok()) return platform::fail(toError(KeychainError::unexpected(added.code, added.message)));
    return platform::ok();
}

platform::Status KeychainStore::remove(Key key) const {
    auto s = store_.remove(account, service(key));
    // Treating itemNotFound as success means that removing twice never fails.
    if (s.ok() || s.code == platform::keychain_status::itemNotFound) return platform::ok();
    return platform::fail(toError(KeychainError::unexpected(s.code, s.message)));
}

// Any non-ok find counts as absent, whether the item is missing, locked or denied.
bool KeychainStore::exists(Key key) const { return store_.find(account, service(key)).ok(); }

platform::Task<platform::Result<std::string>> KeychainStore::readAsync(Key key) const {
    // The lambda captures `this`, so the store must outlive the task.
    return onKeychainWork<platform::Result<std::string>>(work_, [this, key] { return read(key); });
}

platform::Task<platform::Status> KeychainStore::writeAsync(Key key, std::string text) const {
    // The text is moved into the lambda, so the task owns its copy even after the caller's string
    // is gone.
    return onKeychainWork<platform::Status>(work_, [this, key, text = std::move(text)] { return write(key, text); });
}

platform::Task<platform::Status> KeychainStore::removeAsync(Key key) const {
    return onKeychainWork<platform::Status>(work_, [this, key] { return remove(key); });
}

platform::Task<bool> KeychainStore::existsAsync(Key key) const {
    return onKeychainWork<bool>(work_, [this, key] { return exists(key); });
}

}  // namespace parlowen
