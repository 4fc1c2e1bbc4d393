/*
 * Tests the read-aloud preferences logic with no UI: the free functions that filter and order
 * installed voices, label rates and describe engines, then ReadAloudSectionModel built on fakes
 * for alerts, keychain, clipboard, workspace and user defaults, and PronunciationsSectionModel
 * over a PronunciationOverrideStore. Work the model queues on the ManualExecutor runs only when a
 * test calls runUntilIdle, so each test picks the moment loads and refreshes take effect.
 * Assertions read back through PreferencesStore or the raw defaults, so they check what is
 * persisted and not only what the model shows.
 */
#include "Parlowen/preferences/ReadAloudSection.h"

#include <gtest/gtest.h>

#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/keychain/SecretStore.h"
#include "platform/log/CaptureSink.h"
#include "platform/pasteboard/testing/FakePasteboard.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/ui/BecameActive.h"
#include "platform/ui/testing/FakeAlertPresenter.h"
#include "platform/workspace/Workspace.h"
#include "platform/workspace/testing/FakeWorkspace.h"
#include "platform/keychain/testing/FakeSecretStore.h"

namespace parlowen {
namespace {

using platform::SpeechVoice;
using Kind = ReadAloudEngineKind;
using VoiceIdMember = ReadAloudEngineKind;  // a voice-ID field is its engine's

// Maps voices to their display labels in order, so one expected list checks both which voices
// survive filtering and where each one sits.
std::vector<std::string> labels(const std::vector<SpeechVoice>& voices) {
    std::vector<std::string> out;
    for (const auto& v : voices) out.push_back(appleVoiceLabel(v));
    return out;
}

TEST(AppleVoices, EnglishOnlyNoNoveltyVoicesBestQualityFirstThenByName) {
    // Ten voices mixing languages, quality tiers (premium, enhanced, default and an unknown
    // "weird" tier) and names; the expected list below shows which of them are dropped.
    const std::vector<SpeechVoice> installed{
        {"v.albert", "Albert", "en-US", "default"},   {"v.anna", "Anna", "de-DE", "premium"},
        {"v.fred", "Fred", "en-US", "default"},       {"v.zoe", "Zoe", "en-US", "premium"},
        {"v.ava", "Ava", "en-GB", "premium"},         {"v.tom", "Tom", "en-AU", "enhanced"},
        {"v.odd", "Odd", "en", "weird"},              {"v.Eng", "Eng", "EN-us", "premium"},
        {"v.bells", "Bells", "en-US", "enhanced"},    {"v.adam", "Adam", "en-US", "default"},
    };
    // Premium voices come first (Ava before Zoe by name), then enhanced, then default (Adam before
    // Fred), and the unknown tier comes last with "?" in its label; the de-DE voice, Albert, Bells
    // and the "EN-us" voice are all left out.
    EXPECT_EQ(labels(appleVoices(installed)),
              (std::vector<std::string>{"Ava (en-GB, Premium)", "Zoe (en-US, Premium)", "Tom (en-AU, Enhanced)",
                                        "Adam (en-US, Default)", "Fred (en-US, Default)", "Odd (en, ?)"}));
    // Even a premium en-US voice is dropped when its name is Albert, so this exclusion goes by
    // name, not by quality or language.
    EXPECT_TRUE(appleVoices({{"v.x", "Albert", "en-US", "premium"}}).empty());
    // installed[2] is Fred with default quality, so quality decides before name here.
    EXPECT_TRUE(appleVoiceOrder(installed[3], installed[1 + 1]));   // premium Zoe before default Fred
    // Both voices are premium, so the name decides and Ava sorts first; the comparator is false
    // for Zoe before Ava.
    EXPECT_FALSE(appleVoiceOrder(installed[3], installed[4]));      // Zoe after Ava
    // Equal voices keep their order.
    const std::vector<SpeechVoice> twins{{"a", "Same", "en-US", "default"}, {"b", "Same", "en-GB", "default"}};
    // Same name and quality but en-US against en-GB: if language were a sort key, "b" would come
    // first, so this pins both the keys used and a stable order.
    EXPECT_EQ(appleVoices(twins)[0].identifier, "a");
}

TEST(ReadAloudTexts, RateLabelAndDescriptions) {
    // What the user hears against the voice's normal speed: the system voice
    // from espeak-ng's slowest to its fastest, the on-device voice at twice
    // the stored rate (0.5 is normal for both), within the speeds it can.
    const struct {
        Kind kind;
        float rate;
        const char* label;
    } rates[] = {
        {Kind::appleSpeech, 0.5f, "1.00x"}, {Kind::appleSpeech, 1.0f, "2.57x"}, {Kind::appleSpeech, 0.0f, "0.46x"},
        {Kind::appleSpeech, 0.75f, "1.79x"},
        {Kind::kokoro, 0.5f, "1.00x"},      {Kind::kokoro, 0.6f, "1.20x"},      {Kind::kokoro, 0.1f, "0.50x"},
        {Kind::kokoro, 1.5f, "2.00x"},
    };
    // The appleSpeech mapping is not linear in the stored value: 0.75 gives 1.79x, about halfway
    // between 1.00x at 0.5 and 2.57x at 1.0, while 0.0 gives 0.46x. The kokoro rows are twice the
    // rate clamped to 0.50x–2.00x: 0.1 doubles to 0.2 and is raised to 0.50x, and 1.5 doubles to
    // 3.0 and is capped at 2.00x. The streamed kind and rate name the failing row.
    for (const auto& r : rates) EXPECT_EQ(rateLabel(r.kind, r.rate), r.label) << rawValue(r.kind) << " " << r.rate;
    EXPECT_TRUE(engineDescription(Kind::appleSpeech).starts_with("**Free, on-device.** The system's"));
    // More voices come from espeak-ng, not from a settings pane this desktop does not have.
    EXPECT_NE(engineDescription(Kind::appleSpeech).find("espeak-ng voice packages"), std::string_view::npos);
    // Every engine's description is checked against all three terms, so an engine added to the
    // enum gets the check without being listed here.
    for (auto kind : allCases<Kind>())
        for (const char* elsewhere : {"System Settings", "Neural Engine", "macOS"})
            EXPECT_EQ(engineDescription(kind).find(elsewhere), std::string_view::npos) << rawValue(kind);
    // The openai description names its model inside backticks, in the same markdown style as the
    // bold opening of the appleSpeech text.
    EXPECT_NE(engineDescription(Kind::openai).find("`gpt-4o-mini-tts`"), std::string_view::npos);
    // The placeholder is a fixed prefix followed by the engine's voice page; the empty argument
    // means no replaced pages, so the built-in page is used (AnInvalidVoicePageOpensNothing shows
    // a replaced one).
    EXPECT_EQ(VoiceIdText::placeholder(VoiceIdMember::cartesia, {}), "UUID from play.cartesia.ai/voices");
    EXPECT_EQ(VoiceIdText::placeholder(VoiceIdMember::elevenlabs, {}), "ID from elevenlabs.io/app/voice-lab");
}

// Wires the model to fakes. Member order matters: keychain is built from secrets and main, and
// preferences from defaults, so those must be declared first.
class ReadAloudSectionTest : public ::testing::Test {
protected:
    platform::ScopedLogCapture logs;
    platform::ManualExecutor main;
    platform::FakeSecretStore secrets;
    KeychainStore keychain{secrets, main};
    platform::FakePasteboard pasteboard;
    platform::FakeWorkspace workspace;
    platform::FakeUserDefaults defaults;
    PreferencesStore preferences{defaults, {}};
    platform::ui::FakeAlertPresenter alerts;
    platform::ui::ManualBecameActiveSource becameActive;
    // Counts calls to the systemVoices source, so tests can check how often installed voices are
    // queried.
    int voiceQueries = 0;

    std::unique_ptr<ReadAloudSectionModel> make() {
        return std::make_unique<ReadAloudSectionModel>(ReadAloudSectionModel::Dependencies{
            .preferences = preferences, .alerts = alerts, .keychain = keychain, .pasteboard = pasteboard,
            .workspace = workspace, .main = main,
            .systemVoices = [this] {
                ++voiceQueries;
                // A single installed premium voice, v.zoe, which the voice-picker test chooses.
                return std::vector<SpeechVoice>{{"v.zoe", "Zoe", "en-US", "premium"}};
            },
            .becameActive = &becameActive});
    }
    // Builds the model, lets it appear, then drains the main executor so whatever appear() queued
    // has run before any assertion.
    std::unique_ptr<ReadAloudSectionModel> appear() {
        auto m = make();
        m->appear();
        main.runUntilIdle();
        return m;
    }
};

TEST_F(ReadAloudSectionTest, CloudConsentIsAskedOnceAndRefusalKeepsTheEngine) {
    auto m = appear();
    // appear() queries the installed voices exactly once.
    EXPECT_EQ(voiceQueries, 1);
    m->selectEngine(Kind::kokoro);
    EXPECT_TRUE(alerts.shown().empty());  // on-device cards never ask
    EXPECT_EQ(preferences.readAloudEngine(), Kind::kokoro);

    // The queued answer picks the alert's second button.
    alerts.answerNext(1);  // "Stay on-device"
    m->selectEngine(Kind::cartesia);
    ASSERT_EQ(alerts.shown().size(), 1u);
    EXPECT_EQ(alerts.shown()[0].buttons, (std::vector<std::string>{"I understand, continue", "Stay on-device"}));
    // Refusing leaves the stored engine, the acknowledged set and the advanced disclosure as they
    // were.
    EXPECT_EQ(preferences.readAloudEngine(), Kind::kokoro);
    EXPECT_TRUE(preferences.acknowledgedCloudProviders().empty());
    EXPECT_FALSE(m->showAdvancedEngines());

    alerts.answerNext(0);
    m->selectEngine(Kind::cartesia);
    EXPECT_EQ(preferences.readAloudEngine(), Kind::cartesia);
    // Consent is recorded by provider name, and that record is what lets a later selection skip
    // the alert.
    EXPECT_EQ(preferences.acknowledgedCloudProviders(), (std::set<std::string>{"cartesia"}));
    EXPECT_TRUE(m->showAdvancedEngines());
    m->selectEngine(Kind::appleSpeech);
    m->selectEngine(Kind::cartesia);
    // Still two alerts, the refusal and the acceptance; switching away and back to an acknowledged
    // provider asks nothing.
    EXPECT_EQ(alerts.shown().size(), 2u);
    EXPECT_EQ(preferences.readAloudEngine(), Kind::cartesia);
}

TEST_F(ReadAloudSectionTest, AdvancedOpensForCloudEnginesAndNeverClosesByItself) {
    {
        // This model is destroyed at the end of the block, so the next one reads the stored engine
        // afresh on appear.
        auto m = appear();
        EXPECT_FALSE(m->showAdvancedEngines());  // on-device stored
    }
    preferences.readAloudEngine.set(Kind::openai);
    auto m = appear();
    // A cloud engine stored when the model appears opens the advanced disclosure.
    EXPECT_TRUE(m->showAdvancedEngines());
    preferences.readAloudEngine.set(Kind::appleSpeech);  // changed elsewhere
    // The model follows the stored engine only to open the disclosure; an on-device value never
    // closes it.
    EXPECT_TRUE(m->showAdvancedEngines());
    m->setShowAdvancedEngines(false);  // the user closes it
    preferences.readAloudEngine.set(Kind::kokoro);
    // Once the user has closed it, an on-device change keeps it closed, while switching to a cloud
    // engine opens it again.
    EXPECT_FALSE(m->showAdvancedEngines());
    preferences.readAloudEngine.set(Kind::elevenlabs);
    EXPECT_TRUE(m->showAdvancedEngines());
}

TEST_F(ReadAloudSectionTest, AnEngineChangeRefreshesTheThreeKeysAndActivationChecksTheClipboard) {
    auto m = appear();
    EXPECT_FALSE(m->cartesiaKey().keyPresent());
    ASSERT_TRUE(keychain.write(KeychainStore::Key::cartesia, "sk_car_stored-key-0123456789"));
    ASSERT_TRUE(keychain.write(KeychainStore::Key::openAI, "sk-stored-key-0123456789abcdef"));
    main.runUntilIdle();
    // Keychain writes alone do not update the fields; the model rereads them only when something
    // triggers it.
    EXPECT_FALSE(m->cartesiaKey().keyPresent());  // nothing asked yet
    // An engine change is such a trigger; the reread is queued on main, hence runUntilIdle.
    preferences.readAloudEngine.set(Kind::kokoro);
    main.runUntilIdle();
    EXPECT_TRUE(m->cartesiaKey().keyPresent());
    EXPECT_TRUE(m->openAIKey().keyPresent());
    EXPECT_FALSE(m->elevenLabsKey().keyPresent());
    // keyField returns the address of the model's own field for a cloud engine and nullptr for an
    // on-device one.
    EXPECT_EQ(m->keyField(Kind::elevenlabs), &m->elevenLabsKey());
    EXPECT_EQ(m->keyField(Kind::kokoro), nullptr);

    // Back in the application with an ElevenLabs key on the clipboard.
    pasteboard.writeStringAsAnotherClient("sk_0123456789abcdef0123456789abcdef0123456789abcdef");
    // Firing became-active makes the model look at the clipboard; the string lands in the
    // elevenlabs key field, marked as pasted.
    becameActive.fire();
    main.runUntilIdle();
    EXPECT_TRUE(m->elevenLabsKey().pastedFromClipboard());
    EXPECT_FALSE(m->elevenLabsKey().keyEntry().empty());
    // Destroying the model must drop its became-active subscription, or the source would still
    // hold a callback into a freed object.
    m.reset();
    EXPECT_EQ(becameActive.subscriberCount(), 0u);
}

// A stored voice that no installed voice has (the settings' own default
// names none here) is shown as the system default, which is what speaks;
// the stored value itself is left alone until the user picks.
TEST_F(ReadAloudSectionTest, TheVoicePickerShowsTheSystemDefaultForAVoiceThatIsNotInstalled) {
    auto m = appear();
    // The default stored identifier is not among the installed voices, since only v.zoe is
    // installed.
    ASSERT_EQ(preferences.readAloudVoiceIdentifier(), "com.apple.voice.premium.en-US.Zoe");
    std::vector<std::optional<std::string>> shown;
    // Records each value the choices stream publishes; the first entry shows it publishes the
    // current value on subscribe.
    auto subscription = m->appleVoiceChoices().subscribe([&](const auto& v) { shown.push_back(v); });
    // No installed voice matches, so the picker shows the system default (nullopt) while the
    // stored value stays untouched.
    EXPECT_EQ(m->appleVoiceChoice(), std::nullopt);
    EXPECT_EQ(preferences.readAloudVoiceIdentifier(), "com.apple.voice.premium.en-US.Zoe");

    m->chooseAppleVoice("v.zoe");
    EXPECT_EQ(preferences.readAloudVoiceIdentifier(), "v.zoe");
    EXPECT_EQ(m->appleVoiceChoice(), "v.zoe");
    // Changing the stored value outside the model publishes again, and an identifier that is not
    // installed maps to nullopt.
    preferences.readAloudVoiceIdentifier.set("gone");  // uninstalled since
    m->chooseAppleVoice(std::nullopt);
    EXPECT_EQ(preferences.readAloudVoiceIdentifier(), std::nullopt);
    // Four values: the initial one, the choice, the uninstalled id and the cleared setting; a
    // repeated nullopt is published, not suppressed.
    EXPECT_EQ(shown, (std::vector<std::optional<std::string>>{std::nullopt, "v.zoe", std::nullopt, std::nullopt}));
}

TEST_F(ReadAloudSectionTest, VoiceIdSavesTrimmedAndNeverTheStoredIdAgain) {
    preferences.cartesiaVoiceId.set("abc");
    auto m = appear();
    // The caption shows the stored ID.
    EXPECT_EQ(m->voiceIdCaption(VoiceIdMember::cartesia), "Current: abc");
    struct Case {
        std::string entry;
        bool canSave;
    };
    // Empty or whitespace-only entries, and an entry identical to the stored ID, cannot be saved;
    // "abc " differs from "abc" as typed, so it can, though it trims to the stored value.
    for (const auto& [entry, canSave] : std::vector<Case>{{"", false}, {"  \n", false}, {"abc", false},
                                                           {"abc ", true}, {"abd", true}}) {
        m->setVoiceIdEntry(VoiceIdMember::cartesia, entry);
        EXPECT_EQ(m->canSaveVoiceId(VoiceIdMember::cartesia), canSave) << '"' << entry << '"';
    }
    m->setVoiceIdEntry(VoiceIdMember::cartesia, "   ");
    // Saving a blank entry writes nothing and leaves the typed text in the field.
    m->saveVoiceId(VoiceIdMember::cartesia);  // Return in a blank field
    EXPECT_EQ(preferences.cartesiaVoiceId(), "abc");
    EXPECT_EQ(m->voiceIdEntry(VoiceIdMember::cartesia), "   ");

    m->setVoiceIdEntry(VoiceIdMember::cartesia, "abc ");
    m->saveVoiceId(VoiceIdMember::cartesia);
    // The saved value is trimmed, so "abc " stores "abc"; a successful save clears the entry.
    EXPECT_EQ(preferences.cartesiaVoiceId(), "abc");
    EXPECT_EQ(m->voiceIdEntry(VoiceIdMember::cartesia), "");
    EXPECT_EQ(m->voiceIdCaption(VoiceIdMember::cartesia), "Current: abc");

    // The other member is untouched; nothing (or empty) stored shows the hint.
    EXPECT_EQ(preferences.elevenLabsVoiceId(), std::nullopt);
    // With nothing stored, the caption falls back to a hint for that engine.
    EXPECT_EQ(m->voiceIdCaption(VoiceIdMember::elevenlabs),
              "Open ElevenLabs's voice library, pick a voice, copy its ID, paste here.");
    m->setVoiceIdEntry(VoiceIdMember::elevenlabs, "x");
    // Save is judged per engine: the elevenlabs entry is compared with its own stored value, which
    // is absent.
    EXPECT_TRUE(m->canSaveVoiceId(VoiceIdMember::elevenlabs));
    preferences.cartesiaVoiceId.set("");
    // An empty stored string counts as none and shows the hint.
    EXPECT_EQ(m->voiceIdCaption(VoiceIdMember::cartesia), "Click a voice in Cartesia's catalog, copy its ID, paste here.");

    m->openVoicePage(VoiceIdMember::cartesia);
    // Opening the voice page hands the engine's page to the workspace fake, which records it.
    EXPECT_EQ(workspace.openedURLs(), (std::vector<std::string>{"https://play.cartesia.ai/voices"}));
}

// Whatever engines there are: each cloud one has the field of its own key,
// and each that takes a voice id saves it under its own settings key, where
// the reading finds it; the others have no voice-ID field to save.
TEST_F(ReadAloudSectionTest, EveryEngineHasTheFieldsItsRowAsksFor) {
    auto m = appear();
    // Iterates the engine table itself, so any engine added to it is covered without changing this
    // test.
    for (const auto& engine : kReadAloudEngines) {
        const std::string id(engine.identifier);
        // Adds the engine identifier to every failure message raised in this iteration.
        SCOPED_TRACE(id);
        auto* field = m->keyField(engine.kind);
        // A key field exists exactly for the cloud engines.
        ASSERT_EQ(field != nullptr, engine.cloud);
        if (field) {
            EXPECT_TRUE(field->member() == ApiKeyMember::of(engine.kind));
        }
        // Padded with spaces on both sides to check that the save trims before storing.
        m->setVoiceIdEntry(engine.kind, " v-" + id + " ");
        m->saveVoiceId(engine.kind);
        // Engines whose voice is not chosen by ID must refuse the save and leave their voice
        // setting key unset in defaults.
        if (engine.voice != ReadAloudVoiceChoice::voiceId) {
            EXPECT_FALSE(m->canSaveVoiceId(engine.kind));
            EXPECT_EQ(defaults.stringForKey(std::string(engine.voiceSetting)), std::nullopt);
            continue;
        }
        // Checked three ways, through the raw defaults key, the typed preferences lookup and the
        // caption, so the key name and its reader agree.
        EXPECT_EQ(defaults.stringForKey(std::string(engine.voiceSetting)), "v-" + id);
        EXPECT_EQ(preferences.voiceIdentifier(engine.kind), "v-" + id);
        EXPECT_EQ(m->voiceIdCaption(engine.kind), "Current: v-" + id);
    }
}

TEST_F(ReadAloudSectionTest, AnInvalidVoicePageOpensNothing) {
    // Built directly, without appear() and with an empty voice source, and with the cartesia voice
    // page replaced by text that is not a URL.
    auto m = std::make_unique<ReadAloudSectionModel>(ReadAloudSectionModel::Dependencies{
        .preferences = preferences, .alerts = alerts, .keychain = keychain, .pasteboard = pasteboard,
        .workspace = workspace, .main = main, .systemVoices = {},
        .voicePages = {.replaced = {{Kind::cartesia, "not a url"}}}});
    m->openVoicePage(VoiceIdMember::cartesia);
    // A page that does not parse as a URL is not opened at all.
    EXPECT_TRUE(workspace.openedURLs().empty());
    // The placeholder still uses the replaced text as it stands.
    EXPECT_EQ(m->voiceIdPlaceholder(VoiceIdMember::cartesia), "UUID from not a url");
    // No voices have been queried, so the list is empty.
    EXPECT_TRUE(m->appleVoices().empty());
}

class PronunciationsSectionTest : public ::testing::Test {
protected:
    platform::ScopedLogCapture logs;
    platform::FakeUserDefaults defaults;
    // The store is built from the fake defaults and the model holds the store, so declaration
    // order matters.
    PronunciationOverrideStore store{defaults, {}};
    PronunciationsSectionModel m{store};

    // Fills the two entry fields as typing would, without adding anything.
    void type(std::string word, std::string respelling) {
        m.newWord = std::move(word);
        m.newRespelling = std::move(respelling);
    }
    // Projects the store's entries to word/respelling pairs in stored order.
    std::vector<std::pair<std::string, std::string>> rows() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& e : store.entries()) out.emplace_back(e.word, e.respelling);
        return out;
    }
};

TEST_F(PronunciationsSectionTest, AddsUpdatesInPlaceIgnoringCaseAndRemoves) {
    type("Kubernetes", "koo-ber-NET-eez");
    m.addEntry();
    // Surrounding spaces and a newline still leave non-blank text, so Add is allowed.
    type(" Thune\n", "  thoon ");
    EXPECT_TRUE(m.canAdd());
    m.addEntry();
    // A successful add clears both fields.
    EXPECT_EQ(m.newWord, "");
    EXPECT_EQ(m.newRespelling, "");
    type("New York", "noo YORK");
    m.addEntry();
    // Index 1 is the Thune entry; its id is kept to check that the update below edits it in place.
    const auto thuneId = store.entries()[1].id;

    type("THUNE", "toon");
    // THUNE matches Thune when case is ignored, so it replaces that entry's word and respelling in
    // its position instead of being appended.
    m.addEntry();
    EXPECT_EQ(rows(), (std::vector<std::pair<std::string, std::string>>{
                          {"Kubernetes", "koo-ber-NET-eez"}, {"THUNE", "toon"}, {"New York", "noo YORK"}}));
    // The id is unchanged by the update.
    EXPECT_EQ(store.entries()[1].id, thuneId);

    // Removes the entry passed in; the others keep their order.
    m.removeEntry(store.entries()[1]);
    EXPECT_EQ(rows(), (std::vector<std::pair<std::string, std::string>>{{"Kubernetes", "koo-ber-NET-eez"},
                                                                        {"New York", "noo YORK"}}));
}

TEST_F(PronunciationsSectionTest, ABlankFieldKeepsAddDisabledAndTheText) {
    // Each pair has one empty or whitespace-only field.
    for (const auto& [word, respelling] :
         std::vector<std::pair<std::string, std::string>>{{"Thune", ""}, {"Thune", " \n"}, {"", "thoon"}, {" ", "x"}}) {
        type(word, respelling);
        EXPECT_FALSE(m.canAdd()) << word << '/' << respelling;
        m.addEntry();
        // A refused add leaves the typed text in place.
        EXPECT_EQ(m.newWord, word);
        EXPECT_TRUE(store.entries().empty());
    }
}

}  // namespace
}  // namespace parlowen
