#include "Parlowen/preferences/ApiKeyField.h"

#include <vector>

#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/text/Unicode.h"
#include "platform/workspace/Workspace.h"

namespace parlowen {

namespace {

using Key = KeychainStore::Key;

// Anthropic's, then each cloud read-aloud engine's from its row, then Groq's.
const std::vector<ApiKeyMemberInfo>& apiKeyMembers() {
    static const std::vector<ApiKeyMemberInfo> members = [] {
        std::vector<ApiKeyMemberInfo> out{{Key::anthropic, "Anthropic", {.prefix = "sk-ant-", .minLength = 40},
                                           "https://console.anthropic.com/settings/keys", "Get an Anthropic API key",
                                           false, true, true}};
        for (const auto& engine : kReadAloudEngines)
            if (const auto& key = engine.key)
                out.push_back({*Key::of(engine.kind), engine.name, key->format, key->page, key->linkLabel, true, false,
                               true});
        out.push_back({Key::groq, "Groq", {.prefix = "gsk_"}, "https://console.groq.com/keys", "Get a Groq API key",
                       false, false, false});
        return out;
    }();
    return members;
}

std::string name(ApiKeyMember m) { return std::string(info(m).name); }
std::string service(ApiKeyMember m) { return KeychainStore::service(m.key()); }

}  // namespace

const ApiKeyMemberInfo& info(ApiKeyMember member) {
    for (const auto& m : apiKeyMembers())
        if (m.key == member.key()) return m;
    return apiKeyMembers().front();  // unreachable: every member has its row
}

std::string ApiKeyPages::of(ApiKeyMember member) const {
    if (auto it = replaced.find(member); it != replaced.end()) return it->second;
    return std::string(info(member).page);
}

bool clipboardRuleAccepts(ApiKeyMember member, std::string_view trimmed) {
    const auto& format = info(member).format;
    if (!trimmed.starts_with(format.prefix)) return false;
    if (!format.excludedPrefix.empty() && trimmed.starts_with(format.excludedPrefix)) return false;
    const auto length = platform::text::graphemeCount(trimmed);
    return length >= format.minLength && length <= format.maxLength;
}

std::string ApiKeyFieldText::titleConfigured(ApiKeyMember m) {
    if (m == ApiKeyMember::groq) return "Groq key — stored in your keyring";
    return name(m) + " key — Configured";
}

std::string ApiKeyFieldText::keychainNote(ApiKeyMember m) {
    return "Stored in your desktop's keyring (account: Parlowen, service: " + service(m) + ").";
}

std::string ApiKeyFieldText::titleMissing(ApiKeyMember m) { return name(m) + " key — Missing"; }

std::string ApiKeyFieldText::titleReplacing(ApiKeyMember m) {
    if (m == ApiKeyMember::groq) return titleConfigured(m);
    return "Replace " + name(m) + " key";
}

std::string ApiKeyFieldText::caption(ApiKeyMember m) {
    if (m == ApiKeyMember::anthropic) return "Bring your own Anthropic key — stored only in your desktop's keyring.";
    if (m == ApiKeyMember::groq)
        return "Bring your own Groq API key — stored only in your desktop's keyring under account Parlowen / "
               "service groq.";
    return "Bring your own " + name(m) + " API key — stored only in your desktop's keyring.";
}

std::string ApiKeyFieldText::terminalCommand(ApiKeyMember m) {
    if (!info(m).hasTerminalCommand) return {};
    // secret-tool reads the secret from the terminal without echo, and the
    // command line carries no secret, so nothing reaches the shell history.
    const auto s = service(m);
    return "secret-tool store --label=\"Parlowen: " + s + "\" account Parlowen service " + s;
}

std::string ApiKeyFieldText::placeholder(ApiKeyMember m) { return std::string(info(m).format.prefix) + "…"; }

ApiKeyField::ApiKeyField(ApiKeyMember member, Dependencies dependencies)
    : member_(member), deps_(std::move(dependencies)) {}

ApiKeyField::~ApiKeyField() { lifetime_.end(); }

void ApiKeyField::changed() { revision_.set(revision_.get() + 1); }

bool ApiKeyField::canSave() const { return !platform::text::trim(keyEntry_).empty(); }

void ApiKeyField::setKeyEntry(std::string text) {
    if (text == keyEntry_) return;
    keyEntry_ = std::move(text);
    if (keyEntry_.empty()) pastedFromClipboard_ = false;
    changed();
}

void ApiKeyField::refreshPresence(bool thenCheckClipboard) {
    ++pending_;
    platform::spawn(deps_.main, presenceTask(this, lifetime_.weak(), thenCheckClipboard));
}

platform::Task<void> ApiKeyField::presenceTask(ApiKeyField* self, std::weak_ptr<void> alive, bool thenCheck) {
    if (alive.expired()) co_return;
    auto& keychain = self->deps_.keychain;
    const auto key = self->member_.key();
    bool present = false;
    if (self->member_ == ApiKeyMember::groq) {
        // An item holding an empty text is no key; a read error counts as none.
        auto text = co_await keychain.readAsync(key);
        present = text && !text->empty();
    } else {
        present = co_await keychain.existsAsync(key);
    }
    if (alive.expired()) co_return;
    --self->pending_;
    self->keyPresent_ = present;
    self->changed();
    if (thenCheck) self->clipboardCheck();
}

void ApiKeyField::clipboardCheck() {
    if (keyPresent_ && !replacing_) return;
    if (!keyEntry_.empty()) return;
    auto text = deps_.pasteboard.string();
    if (!text) return;
    auto trimmed = platform::text::trim(*text);
    if (!clipboardRuleAccepts(member_, trimmed)) return;
    keyEntry_ = std::move(trimmed);
    pastedFromClipboard_ = true;
    changed();
}

void ApiKeyField::save() {
    auto trimmed = platform::text::trim(keyEntry_);
    if (trimmed.empty() || pending_ > 0) return;
    ++pending_;
    changed();
    platform::spawn(deps_.main, saveTask(deps_.keychain, member_.key(), this, lifetime_.weak(), std::move(trimmed)));
}

platform::Task<void> ApiKeyField::saveTask(KeychainStore& keychain, KeychainStore::Key key, ApiKeyField* self,
                                           std::weak_ptr<void> alive, std::string text) {
    auto written = co_await keychain.writeAsync(key, std::move(text));
    if (alive.expired()) co_return;
    if (!written) {
        --self->pending_;
        // Entry, replacing and the paste note stay, so the user can retry.
        self->saveError_ = written.error().description;
        self->changed();
        co_return;
    }
    self->keyEntry_.clear();
    self->replacing_ = false;
    self->saveError_.reset();
    self->pastedFromClipboard_ = false;
    if (self->member_ == ApiKeyMember::groq) {
        --self->pending_;
        self->keyPresent_ = true;
        self->changed();
        co_return;
    }
    self->changed();
    const bool present = co_await keychain.existsAsync(key);
    if (alive.expired()) co_return;
    --self->pending_;
    self->keyPresent_ = present;
    self->changed();
}

void ApiKeyField::cancel() {
    replacing_ = false;
    keyEntry_.clear();
    saveError_.reset();
    pastedFromClipboard_ = false;
    changed();
}

void ApiKeyField::replace() {
    replacing_ = true;
    if (member_ != ApiKeyMember::groq) {
        keyEntry_.clear();
        saveError_.reset();
        if (info(member_).hasConnectionTest) testResult_.reset();
    }
    changed();
}

void ApiKeyField::remove() {
    if (!info(member_).hasRemove || pending_ > 0) return;
    ++pending_;
    changed();
    platform::spawn(deps_.main, removeTask(deps_.keychain, member_.key(), this, lifetime_.weak()));
}

platform::Task<void> ApiKeyField::removeTask(KeychainStore& keychain, KeychainStore::Key key, ApiKeyField* self,
                                             std::weak_ptr<void> alive) {
    auto removed = co_await keychain.removeAsync(key);
    if (alive.expired()) co_return;
    if (!removed) {
        // The key stays stored; say so under the header until Replace or a
        // successful Remove.
        --self->pending_;
        self->saveError_ = removed.error().description;
        self->changed();
        co_return;
    }
    const bool present = co_await keychain.existsAsync(key);
    if (alive.expired()) co_return;
    --self->pending_;
    self->saveError_.reset();
    self->keyPresent_ = present;
    if (self->deps_.preferences) self->deps_.preferences->polishPunctuationEnabled.set(false);
    self->changed();
}

void ApiKeyField::testConnection() {
    if (!info(member_).hasConnectionTest || !deps_.connectionTest || isTesting_) return;
    isTesting_ = true;
    changed();
    platform::spawn(deps_.main, testTask(this, lifetime_.weak()));
}

platform::Task<void> ApiKeyField::testTask(ApiKeyField* self, std::weak_ptr<void> alive) {
    if (alive.expired()) co_return;
    // The stored key is tested, never the text of the entry field.
    auto key = co_await self->deps_.keychain.readAsync(self->member_.key());
    if (alive.expired()) co_return;
    if (!key) {
        self->testResult_ = ConnectionTestResult::failure("Couldn't read key from Keychain: " + key.error().description);
        self->isTesting_ = false;
        self->changed();
        co_return;
    }
    auto test = self->deps_.connectionTest;
    auto result = co_await test(std::move(*key));
    if (alive.expired()) co_return;
    self->testResult_ = std::move(result);
    self->isTesting_ = false;
    self->changed();
}

void ApiKeyField::openKeyPage() {
    const auto& url = deps_.pages.of(member_);
    if (url.starts_with("https://")) deps_.workspace.openURL(url);
}

}  // namespace parlowen
