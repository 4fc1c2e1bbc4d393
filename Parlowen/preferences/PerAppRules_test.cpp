/*
 * Tests the per-app rule edits against a real PreferencesStore over fake defaults, with a fake
 * application picker that answers each choose() from a queue of canned results and records each
 * request. SetUp empties the stored rule list, so each test starts with no rules; the tests then
 * check the stored list after adding, editing and deleting, and the summary strings built from it.
 */
#include "Parlowen/preferences/PerAppRules.h"

#include <gtest/gtest.h>

#include "Parlowen/notepad/Tones.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/log/CaptureSink.h"
#include "platform/workspace/ApplicationPicker.h"
#include "platform/workspace/testing/FakeApplicationPicker.h"

namespace parlowen {
namespace {

// The picker is declared after the store, and SetUp clears the rules before every test.
struct PerAppRulesTest : ::testing::Test {
    platform::ScopedLogCapture logs;
    platform::FakeUserDefaults defaults;
    PreferencesStore preferences{defaults, {}};
    platform::FakeApplicationPicker picker;
    void SetUp() override { preferences.perAppRules.set({}); }
};

// A chosen application makes a rule under its desktop-file id and the name
// the menu shows; a cancel, or an id that has a rule already, adds nothing.
TEST_F(PerAppRulesTest, AddAppTakesTheChosenApplicationsIdAndNameAndIgnoresDuplicates) {
    // The first and fourth answers share an id, so the fourth is a duplicate even under another
    // name; the second answer is a cancel.
    const platform::MenuApplication editor{"org.example.Editor", "Bearbeiter", "accessories-text-editor"};
    const platform::MenuApplication tool{"vendor-tool", "Tool", ""};
    picker.answers = {editor, std::nullopt, tool, platform::MenuApplication{"org.example.Editor", "Editor", ""}};
    for (int i = 0; i < 4; ++i) addApp(preferences, picker);

    const auto rules = preferences.perAppRules.get();
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].bundleId, "org.example.Editor");
    EXPECT_EQ(rules[0].appName, "Bearbeiter");
    EXPECT_EQ(rules[1].bundleId, "vendor-tool");
    EXPECT_EQ(rules[1].appName, "Tool");
    EXPECT_EQ(overrideSummary(rules[0], ruleTones(preferences)), "No overrides yet — expand to configure");
    // All four choices reach the picker, cancel and duplicate included, because the duplicate
    // check runs only after the chooser answers.
    ASSERT_EQ(picker.requests.size(), 4u);
    EXPECT_EQ(picker.requests[0].message, "Choose an app to add a per-app rule for.");
    EXPECT_EQ(picker.requests[0].prompt, "Choose");
}

TEST_F(PerAppRulesTest, Summaries) {
    // The tones are built once, before the rules; the rules refer to the first built-in tone.
    const auto tones = ruleTones(preferences);
    const Tone& tone = builtInTones().front();
    PerAppRule oneHint;
    oneHint.extraContextualPhrases = {"a"};
    PerAppRule three;
    three.engineMode = DictationEngineMode::groq;
    three.toneID = tone.id;
    three.extraContextualPhrases = {"a", "b"};
    // This tone id matches no tone, so the rule reads as having no overrides.
    PerAppRule unknownTone;
    unknownTone.toneID = "no-such-tone";
    // Starts from a copy of `three`, keeping its mode, tone and two hints; the summary still lists
    // parts in overrideSummary's fixed order, not in the order they are set here.
    PerAppRule all = three;
    all.disableCleanUpPill = true;
    all.readAloudEngine = ReadAloudEngineKind::kokoro;
    all.readAloudVoiceIdentifier = "af_heart";
    struct Case {
        PerAppRule rule;
        std::string summary;
    } cases[] = {
        {oneHint, "1 extra hint"},
        {three, "Cloud (Groq) mode · " + tone.displayName + " tone · 2 extra hints"},
        {unknownTone, "No overrides yet — expand to configure"},
        {all, "Cloud (Groq) mode · " + tone.displayName +
                  " tone · no clean-up pill · read-aloud → Quon voices (on-device, free) · voice → af_heart · 2 extra "
                  "hints"},
    };
    for (const auto& c : cases) EXPECT_EQ(overrideSummary(c.rule, tones), c.summary);
}

// Each updateRule re-reads the stored list, so the three edits to b accumulate instead of
// overwriting each other.
TEST_F(PerAppRulesTest, EditsFindTheirRuleByIdAndChangeOnlyTheirField) {
    PerAppRule a, b;
    a.appName = "A";
    b.appName = "B";
    preferences.perAppRules.set({a, b});
    // Two edits from the same (now stale) row copy both land.
    updateRule(preferences, b.id, [](PerAppRule& r) { r.extraContextualPhrases = normalizedHints(" alpha \n\n beta\n"); });
    // Whitespace-only voice text is stored as no value.
    updateRule(preferences, b.id, [](PerAppRule& r) { r.readAloudVoiceIdentifier = normalizedVoice("   "); });
    updateRule(preferences, b.id, [](PerAppRule& r) { r.disableCleanUpPill = true; });
    auto rules = preferences.perAppRules.get();
    EXPECT_EQ(rules[1].extraContextualPhrases, (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(rules[1].readAloudVoiceIdentifier, std::nullopt);
    EXPECT_TRUE(rules[1].disableCleanUpPill);
    // Edits to b leave a equal to what was stored.
    EXPECT_EQ(rules[0], a);

    deleteRule(preferences, a.id);
    ASSERT_EQ(preferences.perAppRules.get().size(), 1u);
    EXPECT_EQ(preferences.perAppRules.get()[0].id, b.id);
    // A rule that is gone takes no edit.
    updateRule(preferences, a.id, [](PerAppRule& r) { r.appName = "back"; });
    deleteRule(preferences, a.id);
    EXPECT_EQ(preferences.perAppRules.get().size(), 1u);
    EXPECT_EQ(hintsEditorText({"alpha", "beta"}), "alpha\nbeta");
}

}  // namespace
}  // namespace parlowen
