#include "Parlowen/preferences/PerAppRules.h"

#include <gtest/gtest.h>

#include <fstream>

#include "Parlowen/notepad/Tones.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/log/CaptureSink.h"
#include "platform/testsupport/TempHome.h"
#include "platform/workspace/ApplicationPicker.h"
#include "platform/workspace/testing/FakeApplicationPicker.h"

namespace parlowen {
namespace {

namespace fs = std::filesystem;

struct PerAppRulesTest : ::testing::Test {
    platform::ScopedLogCapture logs;
    platform::FakeUserDefaults defaults;
    PreferencesStore preferences{defaults, {}};
    testsupport::TempDir dir;
    platform::FakeApplicationPicker picker;
    PerAppRulesConfig config{.startFolder = dir / "applications", .sidebar = {dir / "applications"}, .locale = "de_DE"};

    fs::path write(const std::string& name, const std::string& text) {
        fs::create_directories(dir / "applications");
        std::ofstream(dir / "applications" / name) << text;
        return dir / "applications" / name;
    }
    void SetUp() override { preferences.perAppRules.set({}); }
};

TEST_F(PerAppRulesTest, AddAppTakesTheNameChainAndIgnoresDuplicates) {
    auto both = write("org.example.Editor.desktop", "[Desktop Entry]\nType=Application\nName=Editor\nName[de]=Bearbeiter\n");
    auto plain = write("tool.desktop", "[Desktop Entry]\nType=Application\nName=Tool\n");
    auto nameless = write("bare.desktop", "[Desktop Entry]\nType=Application\n");
    auto notAnApp = write("Notes.app.desktop", "[Desktop Entry]\nType=Link\nName=Link\n");
    picker.answers = {both, plain, nameless, notAnApp, both, std::nullopt};
    for (int i = 0; i < 6; ++i) addApp(preferences, picker, config);

    const auto rules = preferences.perAppRules.get();
    ASSERT_EQ(rules.size(), 4u);
    EXPECT_EQ(rules[0].bundleId, "org.example.Editor");
    EXPECT_EQ(rules[0].appName, "Bearbeiter");
    EXPECT_EQ(rules[1].appName, "Tool");
    EXPECT_EQ(rules[2].appName, "bare");
    EXPECT_EQ(rules[3].bundleId, "Notes.app");  // no application entry: the file name
    EXPECT_EQ(rules[3].appName, "Notes.app");
    EXPECT_EQ(overrideSummary(rules[0], ruleTones(preferences)), "No overrides yet — expand to configure");
    ASSERT_EQ(picker.requests.size(), 6u);
    EXPECT_EQ(picker.requests[0].startFolder, dir / "applications");
    EXPECT_EQ(picker.requests[0].message, "Choose an app to add a per-app rule for.");
    EXPECT_EQ(picker.requests[0].prompt, "Choose");
}

TEST_F(PerAppRulesTest, Summaries) {
    const auto tones = ruleTones(preferences);
    const Tone& tone = builtInTones().front();
    PerAppRule oneHint;
    oneHint.extraContextualPhrases = {"a"};
    PerAppRule three;
    three.engineMode = DictationEngineMode::groq;
    three.toneID = tone.id;
    three.extraContextualPhrases = {"a", "b"};
    PerAppRule unknownTone;
    unknownTone.toneID = "no-such-tone";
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

TEST_F(PerAppRulesTest, EditsFindTheirRuleByIdAndChangeOnlyTheirField) {
    PerAppRule a, b;
    a.appName = "A";
    b.appName = "B";
    preferences.perAppRules.set({a, b});
    // Two edits from the same (now stale) row copy both land.
    updateRule(preferences, b.id, [](PerAppRule& r) { r.extraContextualPhrases = normalizedHints(" alpha \n\n beta\n"); });
    updateRule(preferences, b.id, [](PerAppRule& r) { r.readAloudVoiceIdentifier = normalizedVoice("   "); });
    updateRule(preferences, b.id, [](PerAppRule& r) { r.disableCleanUpPill = true; });
    auto rules = preferences.perAppRules.get();
    EXPECT_EQ(rules[1].extraContextualPhrases, (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(rules[1].readAloudVoiceIdentifier, std::nullopt);
    EXPECT_TRUE(rules[1].disableCleanUpPill);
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
