#pragma once

// The API key field: one design for the cloud services' keys (each cloud
// read-aloud engine's, Anthropic's and Groq's). The keys live in the keychain only;
// this model holds what the field shows while its section is on screen (the
// text being typed, whether a key is stored, the last save error and
// connection test) and runs the field's actions.
//
// Main thread only. Keychain calls go through the keychain's own executor
// (they may wait for an unlock prompt), so every action that touches the
// keychain finishes later, on the main executor; a result that arrives after
// the field is gone is dropped.

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Parlowen/model/ReadAloudEngineKind.h"
#include "Parlowen/readaloud/SpeechSynthesisEngine.h"
#include "Parlowen/services/KeychainStore.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Observable.h"
#include "platform/runtime/Task.h"

namespace platform {
class Pasteboard;
class Workspace;
}  // namespace platform

namespace parlowen {

class PreferencesStore;

// Whose key a field edits, known by the key's keychain item: a cloud
// read-aloud engine's (its facts are the engine's row), Anthropic's or Groq's.
class ApiKeyMember {
public:
    static const ApiKeyMember anthropic, groq;
    static const ApiKeyMember openAI, cartesia, elevenLabs;

    // The member of a read-aloud engine's key; nothing for an engine without one.
    static constexpr std::optional<ApiKeyMember> of(ReadAloudEngineKind kind) {
        if (auto key = KeychainStore::Key::of(kind)) return ApiKeyMember(*key);
        return std::nullopt;
    }

    constexpr KeychainStore::Key key() const { return key_; }
    friend constexpr bool operator==(const ApiKeyMember&, const ApiKeyMember&) = default;
    friend constexpr auto operator<=>(const ApiKeyMember&, const ApiKeyMember&) = default;

private:
    constexpr explicit ApiKeyMember(KeychainStore::Key key) : key_(key) {}
    KeychainStore::Key key_;
};

inline constexpr ApiKeyMember ApiKeyMember::anthropic{KeychainStore::Key::anthropic};
inline constexpr ApiKeyMember ApiKeyMember::groq{KeychainStore::Key::groq};
inline constexpr ApiKeyMember ApiKeyMember::openAI = *of(ReadAloudEngineKind::openai);
inline constexpr ApiKeyMember ApiKeyMember::cartesia = *of(ReadAloudEngineKind::cartesia);
inline constexpr ApiKeyMember ApiKeyMember::elevenLabs = *of(ReadAloudEngineKind::elevenlabs);

// The fixed data of one member.
struct ApiKeyMemberInfo {
    KeychainStore::Key key;
    std::string_view name;  // "OpenAI"
    ApiKeyFormat format;    // checked on the clipboard's text
    std::string_view page;  // where the provider hands out keys
    std::string_view linkLabel;
    bool hasConnectionTest;
    bool hasRemove;
    bool hasTerminalCommand;
};

const ApiKeyMemberInfo& info(ApiKeyMember member);

// The providers' API-key pages: each member's own, unless replaced here
// (configuration).
struct ApiKeyPages {
    std::map<ApiKeyMember, std::string> replaced;
    std::string of(ApiKeyMember member) const;
};

// Whether a clipboard text (already trimmed) looks like a key of `member`.
bool clipboardRuleAccepts(ApiKeyMember member, std::string_view trimmed);

// The header's and block's texts.
struct ApiKeyFieldText {
    static std::string titleConfigured(ApiKeyMember member);  // Groq: "Groq key — stored in your keyring"
    static std::string keychainNote(ApiKeyMember member);
    static std::string titleMissing(ApiKeyMember member);
    static std::string titleReplacing(ApiKeyMember member);  // Groq: its configured title
    static std::string caption(ApiKeyMember member);
    // The command that stores a key without echo and outside shell history
    // (Groq has none).
    static std::string terminalCommand(ApiKeyMember member);
    static std::string placeholder(ApiKeyMember member);  // prefix + "…"
};

// A voice member's key test: the key text in, the outcome out, never failing.
using ConnectionTest = std::function<platform::Task<ConnectionTestResult>(std::string apiKey)>;

class ApiKeyField {
public:
    struct Dependencies {
        KeychainStore& keychain;
        platform::Pasteboard& pasteboard;
        platform::Workspace& workspace;
        platform::Executor& main;
        // Remove turns polishing punctuation off (Anthropic).
        PreferencesStore* preferences = nullptr;
        // Voice members; without one, Test connection does nothing.
        ConnectionTest connectionTest = {};
        ApiKeyPages pages = {};
    };

    ApiKeyField(ApiKeyMember member, Dependencies dependencies);
    ~ApiKeyField();
    ApiKeyField(const ApiKeyField&) = delete;
    ApiKeyField& operator=(const ApiKeyField&) = delete;

    ApiKeyMember member() const { return member_; }

    // The state the block shows.
    bool keyPresent() const { return keyPresent_; }
    const std::string& keyEntry() const { return keyEntry_; }
    bool replacing() const { return replacing_; }
    const std::optional<std::string>& saveError() const { return saveError_; }
    bool pastedFromClipboard() const { return pastedFromClipboard_; }
    const std::optional<ConnectionTestResult>& testResult() const { return testResult_; }
    bool isTesting() const { return isTesting_; }
    bool configured() const { return keyPresent_ && !replacing_; }
    bool entryShown() const { return !keyPresent_ || replacing_; }
    // Save is offered: the trimmed entry is not empty.
    bool canSave() const;

    // Emits after every change of the state above.
    platform::Stream<std::uint64_t> changes() const { return revision_.stream().dropFirst(); }

    // The text field's edits; emptying it clears the paste note.
    void setKeyEntry(std::string text);

    // Re-reads whether a key is stored; then, when asked, runs the clipboard
    // check (a section coming on screen does both, in this order).
    void refreshPresence(bool thenCheckClipboard = false);
    // May fill the entry from the clipboard; never saves.
    void clipboardCheck();

    void save();
    void cancel();
    void replace();
    void remove();  // Anthropic only
    void testConnection();  // voice members only
    void openKeyPage();

    // True while a keychain call of an action is out (tests wait on it).
    bool isBusy() const { return pending_ > 0; }

private:
    static platform::Task<void> presenceTask(ApiKeyField* self, std::weak_ptr<void> alive, bool thenCheck);
    // The tasks start later on the main executor, perhaps after the field is
    // gone: a save or removal still reaches the keychain, passed in.
    static platform::Task<void> saveTask(KeychainStore& keychain, KeychainStore::Key key, ApiKeyField* self,
                                         std::weak_ptr<void> alive, std::string text);
    static platform::Task<void> removeTask(KeychainStore& keychain, KeychainStore::Key key, ApiKeyField* self,
                                           std::weak_ptr<void> alive);
    static platform::Task<void> testTask(ApiKeyField* self, std::weak_ptr<void> alive);
    void changed();

    ApiKeyMember member_;
    Dependencies deps_;
    bool keyPresent_ = false;
    std::string keyEntry_;
    bool replacing_ = false;
    std::optional<std::string> saveError_;
    bool pastedFromClipboard_ = false;
    std::optional<ConnectionTestResult> testResult_;
    bool isTesting_ = false;
    int pending_ = 0;
    platform::Observable<std::uint64_t> revision_{0};
    platform::Lifetime lifetime_;
};

}  // namespace parlowen
