/*
 * Exercises the Dictation settings functions against a PreferencesStore over fake user defaults,
 * using the fake's write counter to show where a call must leave storage untouched. The alert fake
 * is scripted with answerNext before a prompting select, so the consent prompt gets a fixed
 * answer: index 0 accepts and 1 declines. Each test covers one section of the tab: engine choice
 * and consent, hint editing, suggestions and voice commands.
 */
#include "Parlowen/preferences/DictationSettings.h"

#include <gtest/gtest.h>

#include "Parlowen/notepad/CloudConsent.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/log/CaptureSink.h"
#include "platform/ui/testing/FakeAlertPresenter.h"

namespace parlowen {
namespace {

using Mode = DictationEngineMode;

// Each test gets new fakes and a new store, so no stored value or queued alert answer carries over
// between tests.
struct DictationSettingsTest : ::testing::Test {
    platform::ScopedLogCapture logs;
    platform::FakeUserDefaults defaults;
    // Fixed user and computer name providers keep the store independent of the machine running the
    // test.
    PreferencesStore preferences{defaults,
                                 {.fullUserName = [] { return std::string("Ada Lovelace"); },
                                  .computerName = [] { return std::optional<std::string>("Ada's Laptop"); }}};
    platform::ui::FakeAlertPresenter alerts;
    // Every selection passes the same host string to the consent gate.
    bool select(Mode m) { return selectEngineMode(m, preferences, alerts, "api.groq.com"); }
    std::vector<std::string> hints() { return preferences.dictationContextualPhrases.get(); }
};

TEST_F(DictationSettingsTest, EngineCardsAskOnceAndTheSelectedCardDoesNothing) {
    // The selected card: no alert, no write, even with groq stored unacknowledged.
    preferences.dictationEngineMode.set(Mode::groq);
    // Snapshot of the write count, so the next select can be shown to write nothing.
    const int writes = defaults.writeCount();
    EXPECT_FALSE(select(Mode::groq));
    EXPECT_TRUE(alerts.shown().empty());
    EXPECT_EQ(defaults.writeCount(), writes);
    preferences.dictationEngineMode.set(Mode::speed);

    // Declining leaves speed stored and counts as the one alert shown so far.
    alerts.answerNext(1);  // decline
    EXPECT_FALSE(select(Mode::groq));
    EXPECT_EQ(alerts.shown().size(), 1u);
    EXPECT_EQ(preferences.dictationEngineMode.get(), Mode::speed);

    alerts.answerNext(0);  // accept
    EXPECT_TRUE(select(Mode::groq));
    EXPECT_EQ(preferences.dictationEngineMode.get(), Mode::groq);
    // Acceptance also records the consent identifier among the acknowledged providers.
    EXPECT_TRUE(preferences.acknowledgedCloudProviders.get().count(kCloudDictationConsentIdentifier));

    EXPECT_TRUE(select(Mode::speed));
    EXPECT_TRUE(select(Mode::groq));
    EXPECT_EQ(alerts.shown().size(), 2u);  // later switches do not ask
    EXPECT_EQ(hostName("https://api.groq.com"), "api.groq.com");
    // Both the port after ':' and the path are dropped.
    EXPECT_EQ(hostName("http://127.0.0.1:8080/openai"), "127.0.0.1");
}

TEST_F(DictationSettingsTest, HintsAddRemoveAndRestore) {
    preferences.dictationContextualPhrases.set({"Alpha"});
    EXPECT_TRUE(addPhrase(preferences, "  Kubernetes \n"));
    EXPECT_EQ(hints(), (std::vector<std::string>{"Alpha", "Kubernetes"}));
    const int writes = defaults.writeCount();
    EXPECT_TRUE(addPhrase(preferences, "Kubernetes"));  // cleared, unchanged
    EXPECT_EQ(defaults.writeCount(), writes);
    EXPECT_TRUE(addPhrase(preferences, "kubernetes"));  // another case is another hint
    EXPECT_FALSE(addPhrase(preferences, " \t\n"));
    EXPECT_FALSE(canAddPhrase("   "));
    EXPECT_EQ(hints().size(), 3u);

    // Every copy of the removed phrase goes, and the remaining entries keep their order.
    preferences.dictationContextualPhrases.set({"x", "Alpha", "x", "y"});
    removePhrase(preferences, "x");
    EXPECT_EQ(hints(), (std::vector<std::string>{"Alpha", "y"}));
    EXPECT_EQ(removePhraseAccessibleName("y"), "Remove phrase y from recognition hints");

    const auto defaultsList = preferences.defaultContextualPhrases();
    ASSERT_GE(defaultsList.size(), 3u);
    // Builds "mine" followed by the defaults without the first and third; restoring must append
    // exactly those two, first then third, after the user's own order.
    auto list = defaultsList;
    list.insert(list.begin(), "mine");
    std::erase(list, defaultsList[0]);
    std::erase(list, defaultsList[2]);
    preferences.dictationContextualPhrases.set(list);
    restoreDefaults(preferences);
    list.push_back(defaultsList[0]);
    list.push_back(defaultsList[2]);
    EXPECT_EQ(hints(), list);
    const int before = defaults.writeCount();
    restoreDefaults(preferences);  // all present: nothing written
    EXPECT_EQ(defaults.writeCount(), before);
}

TEST_F(DictationSettingsTest, SuggestionsShowEightWithTiesAscendingAndHideWhileLearningIsOff) {
    std::map<std::string, std::int64_t> counts;
    // Nine words at count 2 with india raised to 9: the highest count leads, then ties follow
    // alphabetically (alpha, bravo, charlie through golf), so golf fills the eighth slot and hotel
    // is cut.
    const char* words[] = {"delta", "alpha", "charlie", "bravo", "echo", "foxtrot", "golf", "hotel", "india"};
    for (auto* w : words) counts[w] = 2;
    counts["india"] = 9;
    preferences.learnedVocabulary.set(counts);
    auto chips = visibleSuggestions(preferences);
    ASSERT_EQ(chips.size(), 8u);
    EXPECT_EQ(chips[0].word, "india");
    EXPECT_EQ(chips[1].word, "alpha");
    EXPECT_EQ(chips[7].word, "golf");  // "hotel" is the ninth

    // Promoting a word that is already a hint only removes its chip.
    preferences.dictationContextualPhrases.set({"alpha"});
    // Promoting also drops alpha from the counts, so index 1 moves to bravo and eight counts
    // remain.
    VocabularyLearner(preferences).promote("alpha");
    EXPECT_EQ(hints(), std::vector<std::string>{"alpha"});
    EXPECT_EQ(visibleSuggestions(preferences)[1].word, "bravo");

    preferences.learnFromDictation.set(false);
    EXPECT_TRUE(visibleSuggestions(preferences).empty());
    EXPECT_EQ(preferences.learnedVocabulary.get().size(), 8u);  // counts kept
    EXPECT_EQ(promoteAccessibleHint(3), "Used 3 times");
}

TEST_F(DictationSettingsTest, VoiceCommandsWriteOnlyOnAFlip) {
    // The setting has no stored object until its first write, so the enable below must create it.
    EXPECT_FALSE(defaults.object("enabledVoiceCommands"));
    setVoiceCommandEnabled(preferences, VoiceCommand::scratchThat, true);
    EXPECT_EQ(preferences.enabledVoiceCommands.get(), std::set{VoiceCommand::scratchThat});
    EXPECT_TRUE(defaults.object("enabledVoiceCommands"));
    setVoiceCommandEnabled(preferences, VoiceCommand::scratchThat, false);
    EXPECT_TRUE(preferences.enabledVoiceCommands.get().empty());
}

}  // namespace
}  // namespace parlowen
