#include "Parlowen/preferences/AIRefinementSection.h"

#include <gtest/gtest.h>

#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/keychain/SecretStore.h"
#include "platform/log/CaptureSink.h"
#include "platform/pasteboard/testing/FakePasteboard.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/ui/BecameActive.h"
#include "platform/workspace/Workspace.h"
#include "platform/workspace/testing/FakeWorkspace.h"
#include "platform/keychain/testing/FakeSecretStore.h"

namespace parlowen {
namespace {

Tone tone(std::string id, std::string name, std::optional<std::string> symbol = std::nullopt) {
    return Tone{.id = std::move(id), .displayName = std::move(name), .symbolName = std::move(symbol),
                .systemPrompt = "Rewrite it.", .isBuiltIn = false};
}

std::vector<std::string> names(const std::vector<Tone>& tones) {
    std::vector<std::string> out;
    for (const auto& t : tones) out.push_back(t.displayName);
    return out;
}

TEST(AIRefinementValues, BadgeOptionsAndToneSymbols) {
    struct Case {
        CleanUpModel model;
        const char* symbol;
        const char* text;
        bool cloud;
    };
    for (const auto& c : {Case{CleanUpModel::appleIntelligence, "cpu", "Apple Intelligence · on-device", false},
                          Case{CleanUpModel::sonnet46, "lock.open.fill", "Claude Sonnet 4.6 · cloud", true},
                          Case{CleanUpModel::opus47, "lock.open.fill", "Claude Opus 4.7 · cloud", true}}) {
        auto badge = activeModelBadge(c.model);
        EXPECT_EQ(badge.symbol, c.symbol);
        EXPECT_EQ(badge.text, c.text);
        EXPECT_EQ(badge.cloud, c.cloud);
    }
    auto labels = [](bool available) {
        std::vector<std::string> out;
        for (const auto& o : cloudModelOptions(available)) out.push_back(o.label);
        return out;
    };
    EXPECT_EQ(labels(false), (std::vector<std::string>{"Claude Sonnet 4.6 — Cloud · balanced · BYOK",
                                                       "Claude Opus 4.7 — Cloud · highest quality · BYOK"}));
    EXPECT_EQ(labels(true).front(), "Apple Intelligence (default — on-device)");
    EXPECT_EQ(toneSymbol(tone("a", "A")), "tag");
    EXPECT_EQ(toneSymbol(tone("a", "A", "briefcase")), "briefcase");
}

TEST(CustomToneEditor, SavesTrimmedTextsTheSymbolAsTypedAndKeepsTheId) {
    std::vector<Tone> saved;
    int cancels = 0;
    auto editor = [&](Tone t) {
        return CustomToneEditorModel(t, [&](Tone out) { saved.push_back(std::move(out)); }, [&] { ++cancels; });
    };

    auto fresh = editor(Tone{.id = "ID-1", .displayName = "New tone", .symbolName = "tag", .systemPrompt = ""});
    EXPECT_TRUE(fresh.isNew());
    EXPECT_STREQ(fresh.title(), "New custom tone");
    EXPECT_FALSE(fresh.canSave()) << "an empty prompt";
    // Blank names or prompts (spaces, line breaks) cannot be saved.
    for (auto [name, prompt] : {std::pair{"   ", "Be brief."}, std::pair{"Brief", " \n\t\n"}, std::pair{"", "x"}}) {
        fresh.displayName = name;
        fresh.systemPrompt = prompt;
        EXPECT_FALSE(fresh.canSave()) << '"' << name << "\" / \"" << prompt << '"';
        fresh.save();
    }
    EXPECT_TRUE(saved.empty());

    fresh.displayName = "  Formal email ";
    fresh.systemPrompt = "Be formal.\n";
    fresh.symbolName = " envelope ";
    ASSERT_TRUE(fresh.canSave());
    fresh.save();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0], (Tone{.id = "ID-1", .displayName = "Formal email", .symbolName = " envelope ",
                              .systemPrompt = "Be formal.", .isBuiltIn = false}));

    // A stored tone without a symbol opens with "tag"; emptied, it saves none.
    auto stored = editor(Tone{.id = "ID-2", .displayName = "Pirate", .systemPrompt = "Arr."});
    EXPECT_FALSE(stored.isNew());
    EXPECT_STREQ(stored.title(), "Edit tone");
    EXPECT_EQ(stored.symbolName, "tag");
    stored.symbolName.clear();
    stored.save();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[1].id, "ID-2");
    EXPECT_EQ(saved[1].symbolName, std::nullopt);
    stored.cancel();
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(saved.size(), 2u);
}

class AIRefinementSectionTest : public ::testing::Test {
protected:
    platform::ScopedLogCapture logs;
    platform::ManualExecutor main;
    platform::FakeSecretStore secrets;
    KeychainStore keychain{secrets, main};
    platform::FakePasteboard pasteboard;
    platform::FakeWorkspace workspace;
    platform::FakeUserDefaults defaults;
    PreferencesStore preferences{defaults, {}};
    platform::ui::ManualBecameActiveSource becameActive;
    int ids = 0;

    std::unique_ptr<AIRefinementSectionModel> make() {
        return std::make_unique<AIRefinementSectionModel>(AIRefinementSectionModel::Dependencies{
            .preferences = preferences, .keychain = keychain, .pasteboard = pasteboard, .workspace = workspace,
            .main = main, .becameActive = &becameActive,
            .newToneID = [this] { return "TONE-" + std::to_string(++ids); }});
    }
};

TEST_F(AIRefinementSectionTest, TheSwitchSetsPolishBothWaysOnlyAfterAppearing) {
    preferences.aiRefinementEnabled.set(false);
    preferences.polishPunctuationEnabled.set(true);
    auto section = make();
    section->appear();
    main.runUntilIdle();
    EXPECT_TRUE(preferences.polishPunctuationEnabled()) << "the initial value changes nothing";
    preferences.aiRefinementEnabled.set(true);
    EXPECT_TRUE(preferences.polishPunctuationEnabled());
    preferences.aiRefinementEnabled.set(false);
    EXPECT_FALSE(preferences.polishPunctuationEnabled());
    preferences.aiRefinementEnabled.set(true);
    EXPECT_TRUE(preferences.polishPunctuationEnabled());
    section.reset();
    preferences.aiRefinementEnabled.set(false);
    EXPECT_TRUE(preferences.polishPunctuationEnabled()) << "only while the section lives";
}

TEST_F(AIRefinementSectionTest, AdvancedOpensForACloudModelAndNeverClosesByItself) {
    preferences.cleanUpModel.set(CleanUpModel::appleIntelligence);
    auto onDevice = make();
    onDevice->appear();
    EXPECT_FALSE(onDevice->showAdvanced());
    preferences.cleanUpModel.set(CleanUpModel::opus47);
    EXPECT_TRUE(onDevice->showAdvanced());
    preferences.cleanUpModel.set(CleanUpModel::appleIntelligence);
    EXPECT_TRUE(onDevice->showAdvanced()) << "never collapses by itself";
    onDevice->setShowAdvanced(false);
    EXPECT_FALSE(onDevice->showAdvanced());

    preferences.cleanUpModel.set(CleanUpModel::sonnet46);
    auto cloud = make();
    EXPECT_FALSE(cloud->showAdvanced()) << "not before it appears";
    cloud->appear();
    EXPECT_TRUE(cloud->showAdvanced());
    // Choosing a cloud model shows no consent and records no acknowledgement.
    EXPECT_EQ(cloud->cloudModels().size(), 2u);
    EXPECT_TRUE(preferences.acknowledgedCloudProviders().empty());
}

TEST_F(AIRefinementSectionTest, TheAnthropicKeyIsReadOnAppearAndTheClipboardOfferedWhileACloudModelIsChosen) {
    preferences.cleanUpModel.set(CleanUpModel::sonnet46);
    const std::string key = "sk-ant-api03-" + std::string(60, 'x');
    pasteboard.writeStringAsAnotherClient(key);
    auto section = make();
    EXPECT_FALSE(section->anthropicKey().keyPresent());
    section->appear();
    main.runUntilIdle();
    EXPECT_FALSE(section->anthropicKey().keyPresent());
    EXPECT_EQ(section->anthropicKey().keyEntry(), key);
    EXPECT_TRUE(section->anthropicKey().pastedFromClipboard());

    ASSERT_TRUE(keychain.write(KeychainStore::Key::anthropic, key));
    auto again = make();
    again->appear();
    main.runUntilIdle();
    EXPECT_TRUE(again->anthropicKey().keyPresent());
}

TEST_F(AIRefinementSectionTest, TonesAreAddedEditedInPlaceCancelledAndDeleted) {
    auto section = make();
    section->appear();

    // Add tone… then Cancel stores nothing.
    section->startNewTone();
    ASSERT_TRUE(section->editingTone());
    EXPECT_EQ(*section->editingTone(), (Tone{.id = "TONE-1", .displayName = "New tone", .symbolName = "tag",
                                             .systemPrompt = "", .isBuiltIn = false}));
    section->cancelEditing();
    EXPECT_FALSE(section->editingTone());
    EXPECT_TRUE(preferences.customTones().empty());

    // Two new tones append; the same name twice stays two tones.
    section->upsertTone(tone("A", "Pirate"));
    section->upsertTone(tone("B", "Pirate"));
    section->upsertTone(tone("C", "Haiku"));
    EXPECT_EQ(names(preferences.customTones()), (std::vector<std::string>{"Pirate", "Pirate", "Haiku"}));
    EXPECT_FALSE(section->editingTone());

    // An edit keeps its place.
    section->editTone(preferences.customTones()[1]);
    EXPECT_EQ(section->editingTone()->id, "B");
    section->upsertTone(tone("B", "Sea shanty"));
    EXPECT_EQ(names(preferences.customTones()), (std::vector<std::string>{"Pirate", "Sea shanty", "Haiku"}));
    EXPECT_TRUE(defaults.object("customTones").has_value()) << "persisted";

    // Deleting the default makes "email" the default; another leaves it.
    preferences.defaultToneID.set("C");
    section->deleteTone("A");
    EXPECT_EQ(preferences.defaultToneID(), "C");
    section->deleteTone("C");
    EXPECT_EQ(preferences.defaultToneID(), "email");
    EXPECT_EQ(names(preferences.customTones()), (std::vector<std::string>{"Sea shanty"}));
}

}  // namespace
}  // namespace parlowen
