/*
 * Inspects and can switch off the system's dictation hot key, entry 164 of the symbolic-hotkeys
 * dictionary that ForeignPreferences reads. Each call reads the dictionary anew and parses the
 * entry's "value" into a Binding of type and numeric parameters. currentState turns that binding
 * into a description, a modifier mask and the watched hold keys whose single modifier bit equals
 * that mask. disableSystemShortcut copies the whole dictionary, sets only the entry's "enabled" to
 * false and writes it back. It then synchronises, and only on success posts the change
 * notification and logs.
 */
#include "Parlowen/dictation/DictationShortcutChecker.h"

#include "platform/defaults/ForeignPreferences.h"
#include "platform/keyevents/KeyEventSource.h"
#include "platform/log/Log.h"
#include "platform/workspace/Workspace.h"

namespace parlowen {

using platform::DefaultsArray;
using platform::DefaultsDictionary;
using platform::DefaultsValue;

namespace {

// Built once, on first use, and shared by every call.
const platform::Logger& hygieneLog() {
    static const platform::Logger log("com.kelvatrum.Parlowen", "dictation-hygiene");
    return log;
}

// A number of the preferences (Boolean, integer or real) as an unsigned
// 64-bit value; none for anything else.
std::optional<std::uint64_t> number(const DefaultsValue& v) {
    // Checked in this order, so a Boolean reads as 1 or 0.
    if (auto b = v.get<bool>()) return *b ? 1u : 0u;
    // A negative integer wraps to a large unsigned value, for example -1 to 2^64 - 1.
    if (auto i = v.get<std::int64_t>()) return static_cast<std::uint64_t>(*i);
    // Reals are truncated toward zero through a signed value, so 2.9 gives 2.
    if (auto f = v.get<float>()) return static_cast<std::uint64_t>(static_cast<std::int64_t>(*f));
    if (auto d = v.get<double>()) return static_cast<std::uint64_t>(static_cast<std::int64_t>(*d));
    return std::nullopt;
}

// The Boolean value of a number (any non-zero value is true); none for anything else.
std::optional<bool> boolean(const DefaultsValue& v) {
    // Reals are tested before going through number(), so 0.5 is true here; truncated, it would be
    // 0 and false.
    if (auto f = v.get<float>()) return *f != 0;
    if (auto d = v.get<double>()) return *d != 0;
    if (auto n = number(v)) return *n != 0;
    return std::nullopt;
}

// The pointer points into dict and is only valid while dict lives unchanged.
const DefaultsValue* member(const DefaultsDictionary& dict, const char* key) {
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : &it->second;
}

// "type" and the numeric "parameters" (non-empty) of a "value" dictionary.
struct Binding {
    std::string type;
    std::vector<std::uint64_t> parameters;
};

// One non-numeric parameter rejects the whole binding, as does a missing or mistyped "type" or
// "parameters".
std::optional<Binding> bindingOf(const DefaultsDictionary* value) {
    if (!value) return std::nullopt;
    const auto* type = member(*value, "type");
    const auto* params = member(*value, "parameters");
    if (!type || !type->get<std::string>() || !params || !params->get<DefaultsArray>()) return std::nullopt;
    Binding out{*type->get<std::string>(), {}};
    for (const auto& p : *params->get<DefaultsArray>()) {
        auto n = number(p);
        if (!n) return std::nullopt;
        out.parameters.push_back(*n);
    }
    // Rejecting an empty list lets callers read parameters[0] without a check.
    if (out.parameters.empty()) return std::nullopt;
    return out;
}

// The modifier bit a hold key sets (Command, Option or Control).
std::uint64_t modifierOf(Hotkey key) { return platform::modifierKeyFlags(keyCode(key)) & ModifierFlags::comboMask; }

// The hot-key dictionary and its entry 164, when both are dictionaries.
struct Entry {
    DefaultsDictionary all;
    DefaultsDictionary entry;
};

// Returns copies of both dictionaries, so disableSystemShortcut can change the entry and write the
// whole dictionary back. None if the value, or its entry 164, is absent or not a dictionary.
std::optional<Entry> readEntry(platform::ForeignPreferences& preferences) {
    auto value = preferences.copyAppValue(DictationShortcutChecker::kHotKeysKey, DictationShortcutChecker::kDomain);
    if (!value || !value->get<DefaultsDictionary>()) return std::nullopt;
    const auto& all = *value->get<DefaultsDictionary>();
    const auto* entry = member(all, DictationShortcutChecker::kDictationEntry);
    if (!entry || !entry->get<DefaultsDictionary>()) return std::nullopt;
    return Entry{all, *entry->get<DefaultsDictionary>()};
}

}  // namespace

// Codes are 0 for entryNotFound and 1 for writeFailed. The case name and the message are both
// derived from the same choice.
platform::Error DictationShortcutChecker::toError(DisableError e) {
    const int code = e == DisableError::entryNotFound ? 0 : 1;
    return platform::Error::make(
        "DictationShortcutChecker.DisableError", code,
        e == DisableError::entryNotFound ? "entryNotFound" : "writeFailed",
        "The operation couldn’t be completed. (Parlowen.DictationShortcutChecker.DisableError error " +
            std::to_string(code) + ".)");
}

DictationShortcutChecker::DictationShortcutChecker(std::function<std::vector<Hotkey>()> watched,
                                                   platform::ForeignPreferences& preferences,
                                                   platform::Workspace& workspace)
    : watchedHotkeys(std::move(watched)), preferences_(preferences), workspace_(workspace) {}

std::string DictationShortcutChecker::symbols(std::uint64_t mask) {
    // "Fn+" comes first and the other names follow in modifierNames' order. The test table shows
    // 0x9E0000 becoming "Fn+Super+Ctrl+Alt+Shift"; a mask with no named bits gives an empty string
    // and nothing to pop.
    std::string names = ((mask & ModifierFlags::function) ? "Fn+" : "") + KeyCombo::modifierNames(mask);
    if (!names.empty()) names.pop_back();  // the last "+"
    return names;
}

// A "modifier" binding's mask is its first parameter. A "standard" binding's mask is its third, so
// {65535, 2} has none and never collides.
std::optional<std::uint64_t> DictationShortcutChecker::boundModifierMask(const DefaultsDictionary* value) {
    auto binding = bindingOf(value);
    if (!binding) return std::nullopt;
    if (binding->type == "modifier") return binding->parameters[0];
    if (binding->type == "standard" && binding->parameters.size() >= 3) return binding->parameters[2];
    return std::nullopt;
}

// A "standard" binding always yields at least "key", even with mask 0 or fewer than three
// parameters. An unknown type or an invalid binding yields empty.
std::string DictationShortcutChecker::describeShortcut(const DefaultsDictionary* value) {
    auto binding = bindingOf(value);
    if (!binding) return {};
    if (binding->type == "modifier") return symbols(binding->parameters[0]);
    if (binding->type == "standard") {
        const std::string mods = binding->parameters.size() >= 3 ? symbols(binding->parameters[2]) : std::string();
        return mods.empty() ? "key" : mods + "+key";
    }
    return {};
}

DictationShortcutChecker::State DictationShortcutChecker::currentState() const {
    auto read = readEntry(preferences_);
    // Missing or malformed preferences give the default State: disabled, undescribed, with no
    // collisions.
    if (!read) return {};
    State state;
    // An absent "enabled" leaves false, and a non-numeric one, such as text, reads as false too.
    if (const auto* enabled = member(read->entry, "enabled"))
        state.isShortcutEnabled = boolean(*enabled).value_or(false);
    const auto* valueMember = member(read->entry, "value");
    // A missing or non-dictionary "value" becomes null, which both parsers treat as no binding.
    const DefaultsDictionary* value = valueMember ? valueMember->get<DefaultsDictionary>() : nullptr;
    state.boundShortcutDescription = describeShortcut(value);
    // Collisions are reported even when the shortcut is disabled. A mask with two bits never
    // equals one key's bit. The watched list is fetched once, and repeated keys stay repeated.
    if (auto mask = boundModifierMask(value); mask && watchedHotkeys) {
        for (Hotkey key : watchedHotkeys())
            if (modifierOf(key) == *mask) state.collidesWith.push_back(key);
    }
    return state;
}

platform::Status DictationShortcutChecker::disableSystemShortcut() {
    auto read = readEntry(preferences_);
    // Nothing is written when there is no entry to change.
    if (!read) return platform::fail(toError(DisableError::entryNotFound));
    // Only "enabled" changes; any other keys and the binding of the entry are kept.
    read->entry.insert_or_assign("enabled", DefaultsValue(false));
    // Writing the changed entry into the copy of the whole dictionary keeps every other hot key as
    // it was.
    read->all.insert_or_assign(kDictationEntry, DefaultsValue(std::move(read->entry)));
    preferences_.setAppValue(kHotKeysKey, DefaultsValue(std::move(read->all)), kDomain);
    // On a failed synchronise the error is writeFailed, and no notification is posted and nothing
    // is logged.
    if (!preferences_.synchronize(kDomain)) return platform::fail(toError(DisableError::writeFailed));
    preferences_.postDistributedNotification(kChangedNotification);
    hygieneLog().info("disabled system dictation shortcut (symbolic hotkey 164)");
    return platform::ok();
}

// Opens the keyboard settings' Dictation pane through the workspace, whatever the preferences
// hold.
void DictationShortcutChecker::openKeyboardSettings() { workspace_.openURL(kKeyboardSettingsURL); }

}  // namespace parlowen
