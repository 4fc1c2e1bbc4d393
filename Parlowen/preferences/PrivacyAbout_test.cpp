#include <gtest/gtest.h>

#include <algorithm>

#include "Parlowen/preferences/AboutTab.h"
#include "Parlowen/preferences/PrivacyTab.h"
#include "Parlowen/services/settings/PerAppRule.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/keychain/SecretStore.h"
#include "platform/log/CaptureSink.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/OtherPlatformWords.h"
#include "platform/ui/testing/FakeAlertPresenter.h"
#include "platform/workspace/Workspace.h"
#include "platform/workspace/testing/FakeWorkspace.h"
#include "platform/keychain/testing/FakeSecretStore.h"

namespace parlowen {
namespace {

using Key = KeychainStore::Key;

// Counts the keychain's questions, so a test sees when it is read.
class CountingSecretStore : public platform::FakeSecretStore {
public:
    platform::KeychainStatus find(const std::string& account, const std::string& service) override {
        ++finds;
        return FakeSecretStore::find(account, service);
    }
    int finds = 0;
};

std::vector<ReadAloudEngineInfo> cloudEngines() {
    std::vector<ReadAloudEngineInfo> out;
    for (const auto& engine : kReadAloudEngines)
        if (engine.cloud) out.push_back(engine);
    return out;
}

class PrivacyTabTest : public ::testing::Test {
protected:
    platform::ScopedLogCapture logs;
    platform::ManualExecutor main;
    CountingSecretStore secrets;
    KeychainStore keychain{secrets, main};
    platform::FakeWorkspace workspace;
    platform::FakeUserDefaults defaults;
    int historyClears = 0;
    PreferencesStore preferences{defaults, {.clearDictationHistory = [this] { ++historyClears; }}};
    int stops = 0;

    std::unique_ptr<PrivacyTabModel> make() {
        return std::make_unique<PrivacyTabModel>(PrivacyTabModel::Dependencies{
            .preferences = preferences, .keychain = keychain, .workspace = workspace, .main = main,
            .stopCrashReporter = [this] { ++stops; }});
    }
    KeychainSummary summary() {
        auto h = platform::spawn(main, KeychainSummary::current(keychain));
        main.runUntilIdle();
        return h.value();
    }
};

// Every secret the program keeps is listed, so the summary never says
// "None stored" while a key is there.
TEST_F(PrivacyTabTest, TheKeySummaryListsEveryStoredSecretInItsOrderWhateverTheSavingOrder) {
    EXPECT_EQ(summary().text(), "None stored");
    ASSERT_TRUE(keychain.write(Key::shareUpload, "s"));
    ASSERT_TRUE(keychain.write(Key::googleAIStudio, "AIza"));
    ASSERT_TRUE(keychain.write(Key::groq, "gsk_x"));
    EXPECT_EQ(summary().text(), "Groq, Google AI Studio, Share upload secret");
    ASSERT_TRUE(keychain.write(Key::anthropic, "sk-ant-x"));
    ASSERT_TRUE(keychain.write(Key::openAI, "sk-x"));
    EXPECT_EQ(summary().services,
              (std::vector<std::string>{"OpenAI", "Anthropic", "Groq", "Google AI Studio", "Share upload secret"}));
    ASSERT_TRUE(keychain.write(Key::elevenLabs, "e"));
    ASSERT_TRUE(keychain.write(Key::cartesia, "c"));
    EXPECT_EQ(summary().text(),
              "OpenAI, Cartesia, ElevenLabs, Anthropic, Groq, Google AI Studio, Share upload secret");
    // A keychain that fails counts as holding nothing.
    secrets.failWith(platform::KeychainStatus{platform::keychain_status::interactionNotAllowed, "locked"});
    EXPECT_EQ(summary().text(), "None stored");
}

// Whatever cloud read-aloud engines there are, each one's stored key is
// listed under its name, in the engines' order, and its text's way out of
// the computer has its row.
TEST_F(PrivacyTabTest, EveryCloudReadAloudEngineIsListedAndHasItsFlowRow) {
    std::vector<std::string> names;
    for (const auto& engine : cloudEngines()) {
        ASSERT_TRUE(keychain.write(*Key::of(engine.kind), "k"));
        names.emplace_back(engine.name);
    }
    ASSERT_TRUE(keychain.write(Key::anthropic, "sk-ant-x"));
    names.emplace_back("Anthropic");
    EXPECT_EQ(summary().services, names);

    const auto rows = cloudRows(ProductLinks{});
    for (const auto& engine : cloudEngines()) {
        const std::string destination = "Sent to " + std::string(engine.name);
        const auto row = std::find_if(rows.begin(), rows.end(),
                                      [&](const DataFlowRow& r) { return r.destination == destination; });
        ASSERT_NE(row, rows.end()) << destination;
        EXPECT_EQ(row->engine, engine.cardName);
        EXPECT_EQ(row->detail.find(" to  using"), std::string::npos) << "a host is named";
    }
}

TEST_F(PrivacyTabTest, StoredItemsCountWithTheNounRule) {
    for (auto [n, text] : {std::pair<std::size_t, const char*>{0, "0 phrases"}, {1, "1 phrase"}, {2, "2 phrases"},
                           {1000, "1000 phrases"}})
        EXPECT_EQ(countText(n, "phrase"), text);

    preferences.dictationContextualPhrases.set({"Kubernetes"});
    preferences.perAppRules.set({});
    preferences.learnFromDictation.set(true);
    preferences.learnedVocabulary.set({{"alpha", 3}, {"beta", 1}});
    preferences.customTones.set({Tone{.id = "A", .displayName = "A", .systemPrompt = "p"}});
    auto items = storedItems(preferences, KeychainSummary{{"Cartesia"}});
    ASSERT_EQ(items.size(), 6u);
    std::vector<std::pair<std::string, std::string>> shown;
    for (const auto& i : items) shown.emplace_back(i.title, i.value);
    EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::string>>{{"Recognition Hints", "1 phrase"},
                                                                        {"Learned vocabulary", "2 words"},
                                                                        {"Custom tones", "1 tone"},
                                                                        {"Quon Report data", "Counts only"},
                                                                        {"Per-app rules", "0 rules"},
                                                                        {"API keys", "Cartesia"}}));
    preferences.learnFromDictation.set(false);
    items = storedItems(preferences, {});
    EXPECT_EQ(items[1].value, "Off");
    EXPECT_EQ(items[1].detail, "Learning is off. Nothing is being recorded.");
    EXPECT_EQ(items[5].value, "None stored");
}

TEST_F(PrivacyTabTest, FlowRowsCarryTheConfiguredHostsAndTheCrashRowFollowsTheSetting) {
    ProductLinks links;
    links.voiceHosts[ReadAloudEngineKind::cartesia] = "cartesia.example";
    auto cloud = cloudRows(links);
    ASSERT_EQ(cloud.size(), cloudEngines().size() + 1);
    EXPECT_EQ(cloud[0].engine, "OpenAI TTS");
    EXPECT_EQ(cloud[0].detail,
              "Only when you've selected OpenAI as your read-aloud engine. Text goes directly from your computer to "
              "api.openai.com using your API key. Vant & Quon is not in the path.");
    EXPECT_EQ(cloud[1].detail,
              "Only when you've selected Cartesia as your read-aloud engine. Text goes directly from your computer to "
              "cartesia.example using your API key. Vant & Quon is not in the path.");
    EXPECT_EQ(cloud[2].destination, "Sent to ElevenLabs");
    EXPECT_NE(cloud[2].detail.find(" to api.elevenlabs.io using"), std::string::npos);
    EXPECT_EQ(cloud.back().destination, "Sent to Anthropic");
    EXPECT_EQ(onDeviceRows({}).size(), 4u);
    auto on = crashReportRow(true, links);
    EXPECT_EQ(on.engine, "Crash + error reports (Lookout)");
    EXPECT_EQ(on.destination, "Sent to Lookout (active)");
    EXPECT_EQ(on.tint, FlowTint::orange);
    auto off = crashReportRow(false, links);
    EXPECT_EQ(off.destination, "Sent to Lookout (currently OFF)");
    EXPECT_EQ(off.tint, FlowTint::secondary);
}

// The on-device rows name what this desktop runs: the recogniser dictation
// uses now (the desktop's, or the model the user downloaded) and the system
// voice, never another platform's engines.
TEST_F(PrivacyTabTest, OnDeviceRowsNameTheRecognizerInUseAndTheSystemVoice) {
    const struct {
        RecognizerInUse recognizer;
        std::string detail;
    } cases[] = {
        {{}, "The desktop's on-device speech recognizer. Audio is transcribed locally; nothing is sent to anyone."},
        {{.name = "Parakeet TDT 0.6B v2 (English, 8-bit)", .downloadedModel = true},
         "The speech model you downloaded, run on this computer. Audio is transcribed locally; nothing is sent to "
         "anyone."},
    };
    for (const auto& c : cases) {
        const auto rows = onDeviceRows(c.recognizer);
        ASSERT_EQ(rows.size(), 4u);
        EXPECT_EQ(rows[0].engine, c.recognizer.name);
        EXPECT_EQ(rows[0].kind, "Dictation · default");
        EXPECT_EQ(rows[0].detail, c.detail);
        EXPECT_EQ(rows[2].engine, "System voice (espeak-ng)");
        std::vector<std::string> texts;
        for (const auto& r : rows) texts.insert(texts.end(), {r.engine, r.kind, r.destination, r.detail});
        EXPECT_TRUE(testsupport::namesNothingOfAnotherPlatform(texts));
    }
    EXPECT_EQ(RecognizerInUse{}.name, "PocketSphinx");
}

// The on-device section's footer counts the engines the section lists, and
// the per-app rules' example names a mail program the rules are seeded for.
TEST_F(PrivacyTabTest, TheOnDeviceFooterCountsItsRowsAndThePerAppExampleNamesTheSeededMailProgram) {
    const char* numbers[] = {"zero", "one", "two", "three", "four", "five", "six", "seven"};
    const auto rows = onDeviceRows({});
    ASSERT_LT(rows.size(), std::size(numbers));
    const std::string footer = PrivacyText::onDeviceFooter;
    EXPECT_TRUE(footer.starts_with("These " + std::string(numbers[rows.size()]) + " engines ")) << footer;

    const auto items = storedItems(preferences, {});
    const auto rules = std::find_if(items.begin(), items.end(), [](const StoredItem& i) { return i.title == "Per-app rules"; });
    ASSERT_NE(rules, items.end());
    const std::string mail = PerAppRule::defaultRules().front().appName;
    EXPECT_EQ(PerAppRule::defaultRules().front().toneID, "email");
    EXPECT_NE(rules->detail.find("\"use this voice in " + mail + ".\""), std::string::npos) << rules->detail;
    EXPECT_EQ(rules->detail.find("Mail."), std::string::npos) << rules->detail;
}

TEST_F(PrivacyTabTest, TheKeychainIsReadOnShowAndTheSwitchesActOnChangesOnly) {
    ASSERT_TRUE(keychain.write(Key::openAI, "sk-x"));
    preferences.sendCrashReports.set(true);
    preferences.rememberDictationHistory.set(true);
    const int readsBefore = secrets.finds;
    auto tab = make();
    main.runUntilIdle();
    EXPECT_EQ(secrets.finds, readsBefore) << "not before it shows";
    EXPECT_TRUE(tab->keychainSummary().services.empty());
    tab->appear();
    main.runUntilIdle();
    EXPECT_EQ(secrets.finds, readsBefore + static_cast<int>(storedSecrets().size())) << "every secret the program keeps";
    EXPECT_EQ(tab->keychainSummary().text(), "OpenAI");
    EXPECT_EQ(stops, 0) << "showing the tab changes nothing";

    // A key saved elsewhere shows the next time the tab comes on screen.
    ASSERT_TRUE(keychain.write(Key::anthropic, "sk-ant-x"));
    main.runUntilIdle();
    EXPECT_EQ(tab->keychainSummary().text(), "OpenAI");
    tab->appear();
    main.runUntilIdle();
    EXPECT_EQ(tab->keychainSummary().text(), "OpenAI, Anthropic");

    preferences.sendCrashReports.set(false);
    EXPECT_EQ(stops, 1);
    preferences.sendCrashReports.set(true);
    EXPECT_EQ(stops, 1) << "turning it on starts nothing";
    EXPECT_EQ(crashReportRow(preferences.sendCrashReports(), tab->links()).destination, "Sent to Lookout (active)");

    preferences.rememberDictationHistory.set(false);
    EXPECT_EQ(historyClears, 1);
    preferences.rememberDictationHistory.set(true);
    EXPECT_EQ(historyClears, 1);

    tab->openKeychainAccess();
    tab->openPrivacyPolicy();
    tab->askPrivacyQuestion();
    EXPECT_EQ(workspace.openedURLs(),
              (std::vector<std::string>{platform::kKeychainAccessURL, "https://parlowen.app/privacy",
                                        "mailto:privacy@parlowen.app?subject=Parlowen%20privacy%20question"}));
}

TEST_F(PrivacyTabTest, AnAnswerArrivingAfterTheTabIsGoneIsDropped) {
    auto tab = make();
    tab->appear();
    tab.reset();
    main.runUntilIdle();  // the keychain's answer finds no tab
    SUCCEED();
}

// ---- About ----

TEST(AboutTexts, VersionWithQuestionMarksAndTheReport) {
    EXPECT_EQ(versionText({{"CFBundleShortVersionString", std::string("1.4.2")}, {"CFBundleVersion", std::string("57")}}),
              "1.4.2 (build 57)");
    EXPECT_EQ(versionText({}), "? (build ?)");
    EXPECT_EQ(versionText({{"CFBundleShortVersionString", std::int64_t{3}}, {"CFBundleVersion", true}}),
              "? (build ?)");

    const std::string toDelete = "To finish, delete the Parlowen program from its folder.";
    EXPECT_EQ(uninstallReport({{"1 keyring entry", "All app preferences"}, {}}, std::nullopt),
              "Removed from this computer:\n\n• 1 keyring entry\n• All app preferences\n\n" + toDelete);
    EXPECT_EQ(uninstallReport({{"All app preferences"}, {"App caches: Permission denied", "Keyring x: locked"}},
                              std::nullopt),
              "Removed from this computer:\n\n• All app preferences\n\nA few items couldn't be removed:\n"
              "• App caches: Permission denied\n• Keyring x: locked\n\n" + toDelete);
    EXPECT_EQ(uninstallReport({}, std::nullopt), "Removed from this computer:\n\n\n\n" + toDelete);
    // A package's program goes with the package.
    EXPECT_EQ(uninstallReport({{"All app preferences"}, {}}, "parlowen"),
              "Removed from this computer:\n\n• All app preferences\n\nTo finish, remove the parlowen package with "
              "your package manager (for example: sudo apt remove parlowen).");
}

// The confirmation names every secret that goes and everything that stays.
TEST(AboutTexts, TheConfirmationNamesEverySecretAndWhatStays) {
    const std::string message =
        uninstallConfirmation("parlowen", {"Notes you saved from the Notepad stay in ~/Documents/Parlowen: they are "
                                           "your documents."});
    for (const auto& secret : storedSecrets())
        EXPECT_NE(message.find(std::string(secret.name)), std::string::npos) << secret.name;
    for (const char* part : {"Listen Later queue with its audio", "Website sign-ins, history and cookies",
                             "downloaded speech models", "\n\nNotes you saved from the Notepad stay in "
                             "~/Documents/Parlowen: they are your documents.\n\nTo finish, remove the parlowen "
                             "package"})
        EXPECT_NE(message.find(part), std::string::npos) << part << "\n" << message;
    EXPECT_EQ(message.find("~50–100 MB"), std::string::npos) << "the models alone take far more";
    EXPECT_NE(uninstallDescription(std::nullopt).find("delete the Parlowen program"), std::string::npos);
}

class AboutTabTest : public ::testing::Test {
protected:
    platform::ui::FakeAlertPresenter alerts;
    platform::FakeWorkspace workspace;
    int uninstalls = 0, terminations = 0;
    UninstallManager::Result result{{"1 keyring entry"}, {"App caches: Permission denied"}};
    AboutTabModel model{{.alerts = alerts, .workspace = workspace,
                         .uninstall = [this] {
                             ++uninstalls;
                             return result;
                         },
                         .terminate = [this] { ++terminations; },
                         .installedProgram = "/usr/local/bin/Parlowen",
                         .package = std::nullopt}};
};

TEST_F(AboutTabTest, CancelRemovesNothing) {
    alerts.answerNext(0);
    model.uninstallPressed();
    ASSERT_EQ(alerts.shown().size(), 1u);
    EXPECT_EQ(alerts.shown()[0].messageText, "Uninstall Parlowen?");
    EXPECT_EQ(alerts.shown()[0].buttons, (std::vector<std::string>{"Cancel", "Uninstall"}));
    EXPECT_EQ(alerts.shown()[0].escapeButton, 0u) << "Escape is Cancel";
    EXPECT_EQ(uninstalls, 0);
    EXPECT_FALSE(model.uninstallResult());
    EXPECT_TRUE(workspace.fileSelections().empty());
    EXPECT_EQ(terminations, 0);
}

TEST_F(AboutTabTest, UninstallReportsEvenWithErrorsThenRevealsTheProgramAndQuits) {
    alerts.answerNext(1);   // Uninstall
    alerts.answerNext(-1);  // the report closed another way: it comes back
    alerts.answerNext(0);   // Show program folder + quit
    model.uninstallPressed();
    EXPECT_EQ(uninstalls, 1);
    ASSERT_EQ(alerts.shown().size(), 3u);
    EXPECT_EQ(alerts.shown()[1].messageText, "Parlowen data removed");
    EXPECT_EQ(alerts.shown()[1].informativeText, uninstallReport(result, std::nullopt));
    EXPECT_EQ(alerts.shown()[1].buttons, (std::vector<std::string>{"Show program folder + quit"}));
    EXPECT_EQ(alerts.shown()[2].informativeText, alerts.shown()[1].informativeText);
    ASSERT_TRUE(model.uninstallResult());
    EXPECT_EQ(workspace.fileSelections(), (std::vector<platform::FakeWorkspace::FileSelection>{
                                              {"/usr/local/bin/Parlowen", "/usr/local/bin"}}));
    EXPECT_EQ(terminations, 1);
}

// Installed by the package manager, the program lies in /usr/bin: the report
// says how to remove the package, and its button only quits.
TEST_F(AboutTabTest, AProgramFromAPackageIsRemovedWithThePackageNotFromItsFolder) {
    AboutTabModel packaged{{.alerts = alerts, .workspace = workspace, .uninstall = [this] { return result; },
                            .terminate = [this] { ++terminations; }, .installedProgram = "/usr/bin/Parlowen",
                            .package = "parlowen"}};
    alerts.answerNext(1);  // Uninstall
    alerts.answerNext(0);  // Quit
    packaged.uninstallPressed();
    ASSERT_EQ(alerts.shown().size(), 2u);
    EXPECT_NE(alerts.shown()[0].informativeText.find("remove the parlowen package"), std::string::npos);
    EXPECT_EQ(alerts.shown()[1].buttons, (std::vector<std::string>{"Quit"}));
    EXPECT_EQ(alerts.shown()[1].informativeText, uninstallReport(result, "parlowen"));
    EXPECT_TRUE(workspace.fileSelections().empty()) << "/usr/bin is not the user's to clean up";
    EXPECT_EQ(terminations, 1);
}

TEST_F(AboutTabTest, LinksOpenTheConfiguredAddresses) {
    model.openWebsite();
    model.openPrivacyPolicy();
    model.getInTouch();
    EXPECT_EQ(workspace.openedURLs(), (std::vector<std::string>{"https://parlowen.app", "https://parlowen.app/privacy",
                                                                "mailto:hello@parlowen.app?subject=Parlowen"}));
}

}  // namespace
}  // namespace parlowen
