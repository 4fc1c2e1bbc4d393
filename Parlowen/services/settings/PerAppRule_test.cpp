/*
 * Checks PerAppRule's JSON shape and leniency, lookup order and matching, the seeded defaults and
 * the replacement of earlier seeds. It also checks that equality and hashing see every field. A
 * fixed id keeps encoded text comparable as literal strings. The migration test builds a stored
 * list mixing untouched and edited earlier seeds with the user's own rules and checks the exact
 * result order. It then shows that any single edit keeps an earlier seed from being replaced.
 */
#include "Parlowen/services/settings/PerAppRule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace {

using parlowen::DictationEngineMode;
using parlowen::PerAppRule;
using parlowen::ReadAloudEngineKind;

// A fixed id, so encodings can be compared as literal text.
const platform::Uuid kId = *platform::Uuid::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

// Every rule made here shares kId, so two rules differ only in what a test sets.
PerAppRule rule(std::string bundleId, std::string appName = "App") {
    PerAppRule r;
    r.id = kId;
    r.bundleId = std::move(bundleId);
    r.appName = std::move(appName);
    return r;
}

std::string encoded(const PerAppRule& r) { return *platform::encodeJson(parlowen::toJson(r)); }

platform::Result<PerAppRule> decode(std::string_view text) {
    return parlowen::fromJson<PerAppRule>(*platform::decodeJson(text));
}

TEST(PerAppRuleJson, WritesOptionalMembersOnlyWhenPresent) {
    // A bare rule writes five members: the empty phrase list and the false pill are written, and
    // the four absent optionals are not.
    EXPECT_EQ(encoded(rule("com.apple.mail", "Mail")),
              R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","bundleId":"com.apple.mail","appName":"Mail",)"
              R"("extraContextualPhrases":[],"disableCleanUpPill":false})");

    PerAppRule full = rule("com.tinyspeck.slackmacgap", "Slack");
    full.engineMode = DictationEngineMode::groq;
    full.toneID = "slack";
    full.extraContextualPhrases = {"Kubernetes", "Parlowen"};
    full.disableCleanUpPill = true;
    full.readAloudEngine = ReadAloudEngineKind::elevenlabs;
    full.readAloudVoiceIdentifier = "voice-1";
    EXPECT_EQ(encoded(full),
              R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","bundleId":"com.tinyspeck.slackmacgap",)"
              R"("appName":"Slack","engineMode":"groq","toneID":"slack",)"
              R"("extraContextualPhrases":["Kubernetes","Parlowen"],"disableCleanUpPill":true,)"
              R"("readAloudEngine":"elevenlabs","readAloudVoiceIdentifier":"voice-1"})");
    // Decoding the full encoding gives back an equal rule, id included.
    EXPECT_EQ(decode(encoded(full)).value(), full);
}

TEST(PerAppRuleJson, ReadingIsLenientAboutAbsentMembersOnly) {
    // An empty object decodes, taking the default for every member.
    auto minimal = decode(R"({})");
    ASSERT_TRUE(minimal.has_value());
    EXPECT_EQ(minimal->bundleId, "");
    EXPECT_EQ(minimal->appName, "");
    EXPECT_FALSE(minimal->engineMode || minimal->toneID || minimal->readAloudEngine ||
                 minimal->readAloudVoiceIdentifier);
    EXPECT_TRUE(minimal->extraContextualPhrases.empty());
    EXPECT_FALSE(minimal->disableCleanUpPill);
    // No stored id: a new one at every read.
    EXPECT_NE(minimal->id, decode(R"({})")->id);
    // The drawn id is never nil.
    EXPECT_FALSE(minimal->id.isNil());

    // Nulls read as absent, the lowercase id parses to the same kId, and the unknown member
    // "future" is ignored.
    auto nulls = decode(R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","engineMode":null,"toneID":null,)"
                        R"("extraContextualPhrases":null,"disableCleanUpPill":null,"future":{"x":1}})");
    ASSERT_TRUE(nulls.has_value());
    EXPECT_EQ(nulls->id, kId);
    EXPECT_FALSE(nulls->engineMode.has_value());

    // Each fails on a single member: an unknown or differently cased raw value, a malformed or
    // numeric id, a wrong member type, a number in the phrase list, or an array where an object
    // belongs.
    const char* failing[] = {
        R"({"engineMode":"turbo"})",
        R"({"readAloudEngine":"AppleSpeech"})",
        R"({"id":"not-a-uuid"})",
        R"({"id":7})",
        R"({"bundleId":1})",
        R"({"disableCleanUpPill":"yes"})",
        R"({"extraContextualPhrases":"one"})",
        R"({"extraContextualPhrases":["one",2]})",
        R"(["com.apple.mail"])",
    };
    for (const char* text : failing) EXPECT_FALSE(decode(text).has_value()) << text;
}

TEST(PerAppRule, LookupTakesTheFirstExactMatch) {
    PerAppRule first = rule("com.apple.mail", "First");
    PerAppRule second = rule("com.apple.mail", "Second");
    PerAppRule blank = rule("", "Blank");
    PerAppRule notes = rule("com.apple.Notes", "Notes");
    std::vector<PerAppRule> rules{blank, first, second, notes};

    // Two rules share an identifier: whichever comes first in the list wins, before and after the
    // swap.
    EXPECT_EQ(PerAppRule::lookup("com.apple.mail", rules)->appName, "First");
    std::swap(rules[1], rules[2]);
    EXPECT_EQ(PerAppRule::lookup("com.apple.mail", rules)->appName, "Second");

    EXPECT_FALSE(PerAppRule::lookup(std::nullopt, rules).has_value());  // no bundle identifier
    EXPECT_FALSE(PerAppRule::lookup("com.apple.notes", rules).has_value());  // case-sensitive
    EXPECT_FALSE(PerAppRule::lookup("com.apple.Safari", rules).has_value());
    EXPECT_FALSE(PerAppRule::lookup("com.apple.mail", {}).has_value());
    // An empty identifier is still a present one and matches the rule whose bundleId is empty.
    EXPECT_EQ(PerAppRule::lookup("", rules)->appName, "Blank");

    // Canonically equal identifiers match, as text equality does.
    std::vector<PerAppRule> accented{rule("org.caf\u00E9.app", "Caf\u00E9")};
    // The rule holds a precomposed é and the query an e with a combining acute.
    EXPECT_TRUE(PerAppRule::lookup("org.cafe\u0301.app", accented).has_value());
}

// The seeds name this desktop's programs by the ids the workspace reports:
// desktop-file ids, never another platform's bundle identifiers.
TEST(PerAppRule, DefaultRules) {
    // Twelve rules: five, two, three and two programs for the four kinds, in table order.
    const auto& rules = PerAppRule::defaultRules();
    const std::tuple<const char*, const char*, std::optional<std::string>, bool> expected[] = {
        {"thunderbird", "Thunderbird", "email", false},
        {"org.mozilla.Thunderbird", "Thunderbird (Flatpak)", "email", false},
        {"org.gnome.Evolution", "Evolution", "email", false},
        {"org.gnome.Geary", "Geary", "email", false},
        {"org.kde.kmail2", "KMail", "email", false},
        {"slack", "Slack", "slack", false},
        {"com.slack.Slack", "Slack (Flatpak)", "slack", false},
        {"signal-desktop", "Signal", "casual", false},
        {"org.signal.Signal", "Signal (Flatpak)", "casual", false},
        {"org.telegram.desktop", "Telegram", "casual", false},
        {"org.gnome.Notes", "GNOME Notes", std::nullopt, true},
        {"org.kde.knotes", "KNotes", std::nullopt, true},
    };
    ASSERT_EQ(rules.size(), std::size(expected));
    std::set<platform::Uuid> ids;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const auto& [bundle, name, tone, noPill] = expected[i];
        EXPECT_EQ(rules[i].bundleId, bundle);
        EXPECT_EQ(rules[i].appName, name);
        EXPECT_EQ(rules[i].toneID, tone);
        EXPECT_EQ(rules[i].disableCleanUpPill, noPill);
        EXPECT_FALSE(rules[i].engineMode || rules[i].readAloudEngine || rules[i].readAloudVoiceIdentifier);
        EXPECT_TRUE(rules[i].extraContextualPhrases.empty());
        ids.insert(rules[i].id);
    }
    // Each seed drew its own random id.
    EXPECT_EQ(ids.size(), rules.size());
    EXPECT_EQ(PerAppRule::defaultRules(), rules);  // built once: same ids
    EXPECT_EQ(PerAppRule::replacingUntouchedEarlierSeeds(rules), std::nullopt) << "today's seeds stay";
}

// The four rules earlier versions seeded, as they stored them.
std::vector<PerAppRule> earlierSeeds() {
    // Random ids, as the stored seeds had, so the migration must match them with the id set aside.
    auto seed = [](const char* bundle, const char* name, std::optional<std::string> tone, bool noPill) {
        PerAppRule r = rule(bundle, name);
        r.id = platform::Uuid::random();
        r.toneID = std::move(tone);
        r.disableCleanUpPill = noPill;
        return r;
    };
    return {seed("com.apple.mail", "Mail", "email", false), seed("com.tinyspeck.slackmacgap", "Slack", "slack", false),
            seed("com.apple.MobileSMS", "Messages", "casual", false), seed("com.apple.Notes", "Notes", std::nullopt, true)};
}

std::vector<std::string> bundleIds(const std::vector<PerAppRule>& rules) {
    std::vector<std::string> out;
    for (const auto& r : rules) out.push_back(r.bundleId);
    return out;
}

// value_or("") turns a missing tone into "", so seededIdsOfKind("") yields the kind whose toneID
// is none.
std::vector<std::string> seededIdsOfKind(std::string_view tone) {
    std::vector<std::string> out;
    for (const auto& r : PerAppRule::defaultRules())
        if (r.toneID.value_or("") == tone) out.push_back(r.bundleId);
    return out;
}

// An untouched earlier seed gives way, in its place, to this desktop's
// programs of its kind; a seed the user changed and the user's own rules
// stay as they are, and a program the user already has a rule for gets no
// second one.
TEST(PerAppRule, UntouchedEarlierSeedsGiveWayToThisDesktopsPrograms) {
    std::vector<PerAppRule> stored = earlierSeeds();
    // An edited phrase list makes this seed the user's.
    stored[1].extraContextualPhrases = {"standup"};  // Slack, edited
    PerAppRule own = rule("org.gnome.Geary", "Geary");
    own.toneID = "concise";
    // A user rule for the fourth program of the first kind, placed second, with its own tone.
    stored.insert(stored.begin() + 1, own);  // the user's own, after Mail
    PerAppRule writer = rule("org.gnome.TextEditor", "Text Editor");
    stored.push_back(writer);

    const auto migrated = PerAppRule::replacingUntouchedEarlierSeeds(stored);
    ASSERT_TRUE(migrated);
    // Worked trace: stored is [seed 1, own, edited seed 2, seed 3, seed 4, writer]. Seed 1 expands
    // to its kind's five programs minus the one own covers, four in all. Own and the edited seed
    // stay. Seeds 3 and 4 expand to three and two programs. Writer stays last.
    std::vector<std::string> expected{"thunderbird", "org.mozilla.Thunderbird", "org.gnome.Evolution", "org.kde.kmail2",
                                      "org.gnome.Geary", "com.tinyspeck.slackmacgap"};
    for (const auto& id : seededIdsOfKind("casual")) expected.push_back(id);
    for (const auto& id : seededIdsOfKind("")) expected.push_back(id);
    expected.push_back("org.gnome.TextEditor");
    EXPECT_EQ(bundleIds(*migrated), expected);
    auto find = [&](std::string_view id) {
        return *std::find_if(migrated->begin(), migrated->end(), [&](const auto& r) { return r.bundleId == id; });
    };
    EXPECT_EQ(find("org.gnome.Geary"), own) << "the user's own rule is kept whole";
    EXPECT_EQ(find("com.tinyspeck.slackmacgap"), stored[2]) << "an edited seed is the user's now";
    EXPECT_EQ(find("org.gnome.TextEditor"), writer);
    EXPECT_EQ(find("thunderbird").toneID, "email");
    EXPECT_TRUE(find("org.kde.knotes").disableCleanUpPill);
    EXPECT_EQ(PerAppRule::replacingUntouchedEarlierSeeds(*migrated), std::nullopt) << "nothing left to replace";

    // Each change touches one field of the first earlier seed. Any one of them makes it the user's
    // rule, so the migration leaves the list alone.
    for (auto change : std::vector<std::function<void(PerAppRule&)>>{
             [](PerAppRule& r) { r.appName = "Apple Mail"; },
             [](PerAppRule& r) { r.toneID = "formal"; },
             [](PerAppRule& r) { r.engineMode = DictationEngineMode::groq; },
             [](PerAppRule& r) { r.disableCleanUpPill = true; },
             [](PerAppRule& r) { r.readAloudEngine = ReadAloudEngineKind::kokoro; },
             [](PerAppRule& r) { r.readAloudVoiceIdentifier = "af_heart"; }}) {
        std::vector<PerAppRule> one{earlierSeeds()[0]};
        change(one[0]);
        EXPECT_EQ(PerAppRule::replacingUntouchedEarlierSeeds(one), std::nullopt) << bundleIds(one)[0];
    }
}

TEST(PerAppRule, EqualityAndHashCoverEveryField) {
    const PerAppRule base = rule("a");
    // Nine copies of base, each then changed in a single field.
    std::vector<PerAppRule> variants(9, base);
    variants[0].id = platform::Uuid::random();
    variants[1].bundleId = "b";
    variants[2].appName = "Other";
    variants[3].engineMode = DictationEngineMode::speed;
    // An empty tone differs from none, and one empty phrase differs from no phrases.
    variants[4].toneID = "";
    variants[5].extraContextualPhrases = {""};
    variants[6].disableCleanUpPill = true;
    variants[7].readAloudEngine = ReadAloudEngineKind::appleSpeech;
    variants[8].readAloudVoiceIdentifier = "";
    // base inserted twice is one element.
    std::unordered_set<PerAppRule> set{base, base};
    for (const auto& v : variants) {
        EXPECT_NE(v, base);
        set.insert(v);
    }
    // base plus nine variants: all ten are distinct under equality and hash.
    EXPECT_EQ(set.size(), 10u);
}

}  // namespace
