/*
 * Implements per-application rules: matching a rule to an application identifier, the built-in
 * seeds, replacing seeds that earlier versions stored, the JSON codec and the hash. One static
 * table of seed kinds drives both defaultRules and the migration. Each kind holds its tone and
 * pill settings, this desktop's programs and the single earlier seed it replaces. Lookup compares
 * identifiers up to canonical Unicode equivalence, normalizing only when a non-ASCII byte is
 * present. Decoding gives every absent or null member a default and stops at the first malformed
 * one.
 */
#include "Parlowen/services/settings/PerAppRule.h"

#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "Parlowen/model/Hashing.h"
#include "platform/text/Unicode.h"

namespace parlowen {
namespace {

using platform::Json;
using platform::Result;

// Any byte at or above 0x80 marks the text as non-ASCII.
bool isAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Text equality up to canonical equivalence, as the platform's string comparison does.
bool sameText(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Two differing ASCII strings are already in normal form and cannot become equal under NFC, so
    // the normalization is skipped.
    if (isAscii(a) && isAscii(b)) return false;
    // Example: precomposed U+00E9 and e followed by U+0301 both normalize to U+00E9 and compare
    // equal.
    return platform::text::nfc(a) == platform::text::nfc(b);
}

template <class E>
Result<std::optional<E>> optionalEnum(const Json& object, std::string_view key) {
    // A failure from optionalMember is passed on. A null pointer means the key is absent, which
    // yields an empty optional just as an explicit JSON null does.
    auto member = platform::optionalMember(object, key);
    if (!member) return platform::fail(member.error());
    if (*member == nullptr || (*member)->is_null()) return std::optional<E>{};
    // An unknown raw value fails here rather than becoming empty.
    auto value = fromJson<E>(**member);
    if (!value) return platform::fail(value.error());
    return std::optional<E>{*value};
}

// Absent or null gives an empty list. Anything other than an array of strings fails with
// typeMismatch, naming the key and the JSON type found.
Result<std::vector<std::string>> stringList(const Json& object, std::string_view key) {
    auto member = platform::optionalMember(object, key);
    if (!member) return platform::fail(member.error());
    std::vector<std::string> out;
    if (*member == nullptr || (*member)->is_null()) return out;
    const Json& array = **member;
    if (!array.is_array())
        return platform::fail(jsonError(platform::JsonErrorCode::typeMismatch,
                                        fmt::format("Member \"{}\" is {}, expected an array", key, array.type_name())));
    for (const auto& item : array) {
        if (!item.is_string())
            return platform::fail(
                jsonError(platform::JsonErrorCode::typeMismatch,
                          fmt::format("An element of \"{}\" is {}, expected a string", key, item.type_name())));
        out.push_back(item.get<std::string>());
    }
    return out;
}

// The id is left at the random one from PerAppRule's default initializer, so every call gives a
// different id.
PerAppRule seeded(std::string bundleId, std::string appName, std::optional<std::string> toneID, bool noPill) {
    PerAppRule rule;
    rule.bundleId = std::move(bundleId);
    rule.appName = std::move(appName);
    rule.toneID = std::move(toneID);
    rule.disableCleanUpPill = noPill;
    return rule;
}

struct Program {
    const char* desktopId;  // as the workspace reports the program
    const char* name;
};

// One kind of program the rules are seeded for: what its rules set, the
// programs of that kind on this desktop, and the rule earlier versions
// seeded for it, keyed to another platform's program.
struct SeedKind {
    std::optional<std::string> toneID;
    // True only for the kind without a tone, whose rules hide the clean-up pill.
    bool noPill = false;
    std::vector<Program> programs;
    // isUntouched compares this seed, with the kind's toneID and noPill, against stored rules.
    Program earlierSeed;
};

const std::vector<SeedKind>& seedKinds() {
    // Order matters: defaultRules lists kinds and programs in this order. Each earlierSeed differs
    // from the others, so a rule is the untouched seed of at most one kind.
    static const std::vector<SeedKind> kinds{
        {"email",
         false,
         {{"thunderbird", "Thunderbird"},
          {"org.mozilla.Thunderbird", "Thunderbird (Flatpak)"},
          {"org.gnome.Evolution", "Evolution"},
          {"org.gnome.Geary", "Geary"},
          {"org.kde.kmail2", "KMail"}},
         {"com.apple.mail", "Mail"}},
        {"slack", false, {{"slack", "Slack"}, {"com.slack.Slack", "Slack (Flatpak)"}}, {"com.tinyspeck.slackmacgap", "Slack"}},
        {"casual",
         false,
         {{"signal-desktop", "Signal"}, {"org.signal.Signal", "Signal (Flatpak)"}, {"org.telegram.desktop", "Telegram"}},
         {"com.apple.MobileSMS", "Messages"}},
        {std::nullopt, true, {{"org.gnome.Notes", "GNOME Notes"}, {"org.kde.knotes", "KNotes"}}, {"com.apple.Notes", "Notes"}},
    };
    return kinds;
}

// The earlier seed exactly as it was written: a rule the user has not changed.
bool isUntouched(const PerAppRule& rule, const SeedKind& kind) {
    // The rule's id is copied over because stored seeds carry random ids. Every other field must
    // equal the seed's, so any edit to name, tone, phrases, engine, voice or pill makes the rule
    // the user's.
    PerAppRule seed = seeded(kind.earlierSeed.desktopId, kind.earlierSeed.name, kind.toneID, kind.noPill);
    seed.id = rule.id;
    return rule == seed;
}

}  // namespace

std::optional<PerAppRule> PerAppRule::lookup(const std::optional<std::string>& bundleId,
                                             const std::vector<PerAppRule>& rules) {
    // No identifier matches nothing, not even a rule whose bundleId is empty.
    if (!bundleId) return std::nullopt;
    // Scans in list order and returns a copy of the first match, so an earlier duplicate shadows
    // later ones.
    for (const auto& rule : rules)
        if (sameText(rule.bundleId, *bundleId)) return rule;
    return std::nullopt;
}

const std::vector<PerAppRule>& PerAppRule::defaultRules() {
    // The lambda runs once per process on the first call, and the random ids it draws then stay
    // the same for every later call.
    static const std::vector<PerAppRule> rules = [] {
        std::vector<PerAppRule> out;
        for (const auto& kind : seedKinds())
            for (const auto& program : kind.programs)
                out.push_back(seeded(program.desktopId, program.name, kind.toneID, kind.noPill));
        return out;
    }();
    return rules;
}

std::optional<std::vector<PerAppRule>> PerAppRule::replacingUntouchedEarlierSeeds(const std::vector<PerAppRule>& rules) {
    std::vector<PerAppRule> out;
    bool replaced = false;
    for (const auto& rule : rules) {
        const SeedKind* kind = nullptr;
        // At most one kind matches, since their earlier seeds are distinct.
        for (const auto& k : seedKinds())
            if (isUntouched(rule, k)) kind = &k;
        if (!kind) {
            out.push_back(rule);
            continue;
        }
        replaced = true;
        // A program the user already has a rule for keeps that rule alone.
        for (const auto& program : kind->programs) {
            // A program is skipped when any input rule, before or after this one, or any rule
            // already emitted names it. Neither the user's rules nor two seeds of one kind then
            // produce a duplicate. The names are compared byte for byte here.
            const auto has = [&](const PerAppRule& r) { return r.bundleId == program.desktopId; };
            if (std::none_of(rules.begin(), rules.end(), has) && std::none_of(out.begin(), out.end(), has))
                out.push_back(seeded(program.desktopId, program.name, kind->toneID, kind->noPill));
        }
    }
    // A list with no untouched earlier seed gives none rather than a copy of itself.
    if (!replaced) return std::nullopt;
    return out;
}

Json JsonCodec<PerAppRule>::encode(const PerAppRule& rule) {
    Json j = Json::object();
    j["id"] = rule.id.uuidString();
    j["bundleId"] = rule.bundleId;
    j["appName"] = rule.appName;
    if (rule.engineMode) j["engineMode"] = toJson(*rule.engineMode);
    if (rule.toneID) j["toneID"] = *rule.toneID;
    // The hints are filled in last: the object's members live in a vector
    // whose growth copies each member, and the hints are the large one.
    j["extraContextualPhrases"] = Json::array();
    j["disableCleanUpPill"] = rule.disableCleanUpPill;
    if (rule.readAloudEngine) j["readAloudEngine"] = toJson(*rule.readAloudEngine);
    if (rule.readAloudVoiceIdentifier) j["readAloudVoiceIdentifier"] = *rule.readAloudVoiceIdentifier;
    // Overwrites the placeholder, so in the test's expected text the phrases come before
    // disableCleanUpPill.
    j["extraContextualPhrases"] = rule.extraContextualPhrases;
    return j;
}

Result<PerAppRule> JsonCodec<PerAppRule>::decode(const Json& json) {
    if (!json.is_object())
        return platform::fail(jsonError(
            platform::JsonErrorCode::typeMismatch,
            fmt::format("Expected to decode PerAppRule from an object but found {} instead.", json.type_name())));
    // Members are read in this order and the first error is returned, so a later malformed member
    // goes unreported when an earlier one fails.
    PerAppRule rule;
    auto id = platform::optionalUuid(json, "id");
    if (!id) return platform::fail(id.error());
    // With no stored id, each decode draws a new random one, so decoding the same id-less object
    // twice gives two different ids.
    rule.id = id->value_or(platform::Uuid::random());
    auto bundleId = platform::optionalString(json, "bundleId");
    if (!bundleId) return platform::fail(bundleId.error());
    rule.bundleId = bundleId->value_or("");
    auto appName = platform::optionalString(json, "appName");
    if (!appName) return platform::fail(appName.error());
    rule.appName = appName->value_or("");
    auto engineMode = optionalEnum<DictationEngineMode>(json, "engineMode");
    if (!engineMode) return platform::fail(engineMode.error());
    // Absent, null and a known raw value all succeed, and engineMode stays empty for the first
    // two.
    rule.engineMode = *engineMode;
    auto toneID = platform::optionalString(json, "toneID");
    if (!toneID) return platform::fail(toneID.error());
    rule.toneID = *toneID;
    auto phrases = stringList(json, "extraContextualPhrases");
    if (!phrases) return platform::fail(phrases.error());
    rule.extraContextualPhrases = std::move(*phrases);
    auto noPill = platform::optionalBool(json, "disableCleanUpPill");
    if (!noPill) return platform::fail(noPill.error());
    rule.disableCleanUpPill = noPill->value_or(false);
    auto engine = optionalEnum<ReadAloudEngineKind>(json, "readAloudEngine");
    if (!engine) return platform::fail(engine.error());
    rule.readAloudEngine = *engine;
    auto voice = platform::optionalString(json, "readAloudVoiceIdentifier");
    if (!voice) return platform::fail(voice.error());
    rule.readAloudVoiceIdentifier = *voice;
    return rule;
}

}  // namespace parlowen

std::size_t std::hash<parlowen::PerAppRule>::operator()(const parlowen::PerAppRule& rule) const noexcept {
    using parlowen::hashCombine;
    using parlowen::hashValue;
    // Mixes every field that operator== compares, so equal rules hash equal.
    std::size_t seed = 0;
    hashValue(seed, rule.id);
    hashValue(seed, rule.bundleId);
    hashValue(seed, rule.appName);
    hashValue(seed, rule.engineMode);
    hashValue(seed, rule.toneID);
    // The count goes in before the phrases, so an empty list and a list holding one empty phrase
    // start by mixing in 0 and 1.
    hashCombine(seed, rule.extraContextualPhrases.size());
    for (const auto& p : rule.extraContextualPhrases) hashValue(seed, p);
    hashValue(seed, rule.disableCleanUpPill);
    hashValue(seed, rule.readAloudEngine);
    hashValue(seed, rule.readAloudVoiceIdentifier);
    return seed;
}
