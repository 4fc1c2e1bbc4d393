/*
 * Tests the preferences store's launch-time work: rebuilding the three current gesture keys from
 * legacy keys, repairing gestures that collide, acknowledging a cloud read-aloud engine, seeding
 * recognition hints and per-app rules once, replacing earlier seeded rules, and building default
 * recognition phrases from the user's full name and computer name. Table tests call the static
 * helpers directly on a fresh FakeUserDefaults. StoreTest cases put JSON text into the fixture's
 * defaults with jsonData, open a store, then check both the store's getters and what storedJson
 * reads back, often using writeCount to pin exactly what opening wrote.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Parlowen/services/settings/PreferencesStore.h"
#include "Parlowen/services/settings/testing/SettingsFixture.h"

namespace {

using namespace parlowen;
using settingstest::jsonData;
using settingstest::storedJson;
using settingstest::StoreTest;

// The defaults that migration and collision repair fall back to; the expectations below use these
// constants, so changing a default in the store means changing it here too.
const Gesture kDictationDefault = Gesture::combo(2, 0x120000);   // Super+Shift+D
const Gesture kReadAloudDefault = Gesture::combo(1, 0x60000);    // Ctrl+Shift+S
const Gesture kNotepadDefault = Gesture::combo(45, 0x120000);    // Super+Shift+N
const Gesture kSummarizeDefault = Gesture::combo(1, 0xE0000);    // Ctrl+Alt+Shift+S

// Encodes a gesture with the same toJson and encoder the store uses, so expected stored text never
// depends on hand-written JSON; the dereference assumes encoding succeeds.
std::string json(const Gesture& g) { return *platform::encodeJson(toJson(g)); }

// ---- Gesture migration -------------------------------------------------------------

TEST(GestureMigration, Table) {
    // One migration case: the defaults keys to fill with their JSON text, the three gestures
    // expected back, and whether the result is reported as migrated.
    struct Row {
        const char* what;
        std::map<std::string, std::string> stored;  // key -> JSON text stored as data
        Gesture dictation, readAloud, notepad;
        bool migrated;
    };
    // 1572864 is 0x180000, the modifiers the tap-to-toggle row expects, so the legacy key code and
    // modifiers carry over unchanged.
    const std::string optionD = R"({"keyCode":2,"modifiers":1572864})";  // Super+Alt+D
    // The table expects migrated to be false only when all three current keys decode; legacy
    // values that fail to decode, or a press style other than the two known strings, count as
    // absent; a dictation hold key without a press style still gives hold gestures, while a
    // read-aloud hold key alone does not; collisions such as both hold(rightOption) are left for
    // the store to repair.
    const Row rows[] = {
        {"nothing stored", {}, kDictationDefault, kReadAloudDefault, kNotepadDefault, true},
        {"all three current keys",
         {{"dictationGesture", json(Gesture::hold(Hotkey::rightCommand))},
          {"readAloudGesture", json(Gesture::hold(Hotkey::leftOption))},
          {"notepadGesture", json(kDictationDefault)},
          {"pressStyle", R"("holdToTalk")"}},
         Gesture::hold(Hotkey::rightCommand), Gesture::hold(Hotkey::leftOption), kDictationDefault, false},
        {"tap to toggle with a legacy combination",
         {{"pressStyle", R"("tapToToggle")"}, {"dictationKeyCombo", optionD},
          {"appleSpeechHotkey", R"({"leftOption":{}})"}},
         Gesture::combo(2, 0x180000), kReadAloudDefault, kNotepadDefault, true},
        {"hold to talk with a left-hand dictation key",
         {{"pressStyle", R"("holdToTalk")"}, {"appleSpeechHotkey", R"({"leftOption":{}})"}},
         Gesture::hold(Hotkey::rightOption), Gesture::hold(Hotkey::rightOption), kNotepadDefault, true},
        {"hold to talk without hold keys",
         {{"pressStyle", R"("holdToTalk")"}, {"notepadKeyCombo", R"({"keyCode":46,"modifiers":1179648})"}},
         Gesture::hold(Hotkey::rightControl), Gesture::hold(Hotkey::rightOption), Gesture::combo(46, 0x120000), true},
        {"hold to talk with both hold keys",
         {{"pressStyle", R"("holdToTalk")"}, {"appleSpeechHotkey", R"({"leftCommand":{}})"},
          {"readAloudHotkey", R"({"leftControl":{}})"}},
         Gesture::hold(Hotkey::rightCommand), Gesture::hold(Hotkey::rightControl), kNotepadDefault, true},
        {"no press style, a dictation hold key",
         {{"appleSpeechHotkey", R"({"rightCommand":{}})"}},
         Gesture::hold(Hotkey::rightCommand), Gesture::hold(Hotkey::rightOption), kNotepadDefault, true},
        {"no press style, only a read-aloud hold key",
         {{"readAloudHotkey", R"({"leftControl":{}})"}, {"readAloudKeyCombo", R"({"keyCode":3,"modifiers":262144})"}},
         kDictationDefault, Gesture::combo(3, 0x40000), kNotepadDefault, true},
        {"unreadable press style counts as none",
         {{"pressStyle", R"("hold")"}, {"appleSpeechHotkey", R"({"leftOption":{}})"}},
         Gesture::hold(Hotkey::rightOption), Gesture::hold(Hotkey::rightOption), kNotepadDefault, true},
        {"unreadable legacy values count as absent",
         {{"pressStyle", R"("tapToToggle")"}, {"dictationKeyCombo", R"({"keyCode":2})"},
          {"appleSpeechHotkey", "not json"}},
         kDictationDefault, kReadAloudDefault, kNotepadDefault, true},
        {"one current key undecodable: all three rebuilt",
         {{"dictationGesture", json(Gesture::hold(Hotkey::rightCommand))},
          {"readAloudGesture", json(Gesture::hold(Hotkey::leftOption))},
          {"notepadGesture", R"({"combo":{}})"}},
         kDictationDefault, kReadAloudDefault, kNotepadDefault, true},
    };
    // Each row gets its own FakeUserDefaults so no stored key leaks between rows, and SCOPED_TRACE
    // names the failing row.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        platform::FakeUserDefaults defaults;
        for (const auto& [key, text] : row.stored) defaults.set(key, jsonData(text));
        const auto got = PreferencesStore::migrateLegacyGestures(defaults);
        // The display name is streamed so that a failure shows a readable gesture.
        EXPECT_EQ(got.dictation, row.dictation) << got.dictation.displayName();
        EXPECT_EQ(got.readAloud, row.readAloud) << got.readAloud.displayName();
        EXPECT_EQ(got.notepad, row.notepad) << got.notepad.displayName();
        EXPECT_EQ(got.migrated, row.migrated);
    }
}

// Migration alone gives dictation and read-aloud the same hold(rightOption) (see the table);
// opening the store resets read-aloud to its default and writes all three current keys, including
// the unchanged notepad default.
TEST_F(StoreTest, HoldToTalkMigrationRepairsTheCollisionAndWritesAllThree) {
    defaults.set("pressStyle", jsonData(R"("holdToTalk")"));
    defaults.set("appleSpeechHotkey", jsonData(R"({"leftOption":{}})"));
    auto prefs = open();
    EXPECT_EQ(prefs->dictationGesture(), Gesture::hold(Hotkey::rightOption));
    EXPECT_EQ(prefs->readAloudGesture(), kReadAloudDefault);
    EXPECT_EQ(prefs->notepadGesture(), kNotepadDefault);
    // The hold case is spelled out literally to pin its encoding, with the key nested under "_0".
    EXPECT_EQ(storedJson(defaults, "dictationGesture"), R"({"hold":{"_0":{"rightOption":{}}}})");
    EXPECT_EQ(storedJson(defaults, "readAloudGesture"), json(kReadAloudDefault));
    EXPECT_EQ(storedJson(defaults, "notepadGesture"), json(kNotepadDefault));
    // Legacy keys are read, never written or removed.
    EXPECT_EQ(storedJson(defaults, "pressStyle"), R"("holdToTalk")");
    EXPECT_EQ(storedJson(defaults, "appleSpeechHotkey"), R"({"leftOption":{}})");
}

// The two decodable keys are not kept: one undecodable key sends all three through the legacy
// rebuild, and with no legacy keys stored the defaults overwrite them.
TEST_F(StoreTest, RebuiltGesturesReplaceTheStoredOnes) {
    defaults.set("dictationGesture", jsonData(json(Gesture::hold(Hotkey::rightCommand))));
    defaults.set("readAloudGesture", jsonData(json(Gesture::hold(Hotkey::leftOption))));
    defaults.set("notepadGesture", jsonData("garbage"));
    auto prefs = open();
    EXPECT_EQ(storedJson(defaults, "dictationGesture"), json(kDictationDefault));
    EXPECT_EQ(storedJson(defaults, "readAloudGesture"), json(kReadAloudDefault));
    EXPECT_EQ(storedJson(defaults, "notepadGesture"), json(kNotepadDefault));
}

// Dictation, notepad and summarise all start equal to custom; only the summarise collision is
// repaired, and the write count is taken after setup so that only the writes made by open() are
// counted.
TEST_F(StoreTest, SummariseCollisionsAreRepairedAndOtherPairsLeftAlone) {
    const Gesture custom = Gesture::combo(3, 0x140000);
    defaults.set("dictationGesture", jsonData(json(custom)));
    defaults.set("readAloudGesture", jsonData(json(kReadAloudDefault)));
    defaults.set("notepadGesture", jsonData(json(custom)));  // equal to dictation: stays
    defaults.set("summarizeReadAloudGesture", jsonData(json(custom)));
    const int writesBefore = defaults.writeCount();
    auto prefs = open();
    EXPECT_EQ(prefs->notepadGesture(), custom);
    EXPECT_EQ(prefs->summarizeReadAloudGesture(), kSummarizeDefault);
    EXPECT_EQ(storedJson(defaults, "summarizeReadAloudGesture"), json(kSummarizeDefault));
    EXPECT_EQ(storedJson(defaults, "notepadGesture"), json(custom));
    // Only the summarise repair and the two seedings (two keys each) were written.
    EXPECT_EQ(defaults.writeCount(), writesBefore + 5);
}

// Read-aloud must be repaired before summarise is checked: summarise only collides once read-aloud
// has become kReadAloudDefault.
TEST_F(StoreTest, ReadAloudEqualToDictationTakesItsDefault) {
    const Gesture hold = Gesture::hold(Hotkey::rightOption);
    defaults.set("dictationGesture", jsonData(json(hold)));
    defaults.set("readAloudGesture", jsonData(json(hold)));
    defaults.set("notepadGesture", jsonData(json(kNotepadDefault)));
    defaults.set("summarizeReadAloudGesture", jsonData(json(kReadAloudDefault)));
    auto prefs = open();
    EXPECT_EQ(prefs->readAloudGesture(), kReadAloudDefault);
    EXPECT_EQ(storedJson(defaults, "readAloudGesture"), json(kReadAloudDefault));
    // The summarise gesture now equals the repaired read-aloud gesture: it is repaired too.
    EXPECT_EQ(prefs->summarizeReadAloudGesture(), kSummarizeDefault);
    EXPECT_EQ(storedJson(defaults, "summarizeReadAloudGesture"), json(kSummarizeDefault));
}

// ---- Cloud acknowledgement ---------------------------------------------------------------

TEST_F(StoreTest, ACloudReadAloudEngineIsAcknowledgedAtEveryLaunch) {
    // The stored set is merged with the engine's provider and written back as a sorted JSON array.
    defaults.set("readAloudEngine", jsonData(R"("elevenlabs")"));
    defaults.set("acknowledgedCloudProviders", jsonData(R"(["openai"])"));
    auto prefs = open();
    EXPECT_EQ(prefs->acknowledgedCloudProviders(), (std::set<std::string>{"elevenlabs", "openai"}));
    EXPECT_EQ(storedJson(defaults, "acknowledgedCloudProviders"), R"(["elevenlabs","openai"])");
    const int writes = defaults.writeCount();
    open();
    EXPECT_EQ(defaults.writeCount(), writes + 1);  // written again though already a member

    // A separate defaults shows that a local engine leaves the acknowledgement key absent rather
    // than writing an empty list.
    platform::FakeUserDefaults local;
    local.set("readAloudEngine", jsonData(R"("appleSpeech")"));
    open(local);
    EXPECT_FALSE(local.object("acknowledgedCloudProviders").has_value());
}

// ---- Seeding -----------------------------------------------------------------------------

TEST_F(StoreTest, HintsAreSeededOnceWhenTheListIsEmpty) {
    // A non-empty list without the marker is left alone and no marker is written, so seeding is
    // driven by emptiness, not by the missing marker.
    defaults.set("dictationContextualPhrases", jsonData(R"(["Zig"])"));
    open();
    EXPECT_EQ(storedJson(defaults, "dictationContextualPhrases"), R"(["Zig"])");
    EXPECT_FALSE(defaults.object("hasSeededContextualPhrases").has_value());

    // The user empties the list: the next launch fills it and sets the marker.
    open()->dictationContextualPhrases.set({});
    // The list was emptied while no marker existed, so this launch seeds it; four matches the four
    // fixed phrases that the table below expects when no name adds any.
    auto seeded = open();
    EXPECT_EQ(seeded->dictationContextualPhrases().size(), 4u);
    EXPECT_TRUE(seeded->hasSeededContextualPhrases());

    // Emptied again, it stays empty for good.
    seeded->dictationContextualPhrases.set({});
    EXPECT_TRUE(open()->dictationContextualPhrases().empty());
}

// The first open seeds the rules and sets the marker, so emptying them afterwards survives the
// next launch.
TEST_F(StoreTest, RulesAreSeededOnceWhenTheListIsEmpty) {
    auto first = open();
    first->perAppRules.set({});
    EXPECT_TRUE(open()->perAppRules().empty());  // the marker is set: not refilled

    // An existing one-rule list without the marker is kept as is, and no marker is written, even
    // though the rule's JSON gives only two fields.
    platform::FakeUserDefaults unseeded;
    unseeded.set("perAppRules", jsonData(R"([{"bundleId":"org.example.editor","appName":"Editor"}])"));
    auto prefs = open(unseeded);
    EXPECT_EQ(prefs->perAppRules().size(), 1u);
    EXPECT_FALSE(prefs->hasSeededPerAppRules());
    EXPECT_FALSE(unseeded.object("hasSeededPerAppRules").has_value());
}

// subscribe reports the current value at once, so the single entry proves seeding finished before
// open() returned rather than arriving as a later change.
TEST_F(StoreTest, SubscribersAddedAfterCreationSeeTheSeededValues) {
    // A subscriber added after creation sees the seeded values as current.
    auto prefs = open();
    std::vector<std::size_t> sizes;
    auto sub = prefs->perAppRules.subscribe([&](const auto& rules) { sizes.push_back(rules.size()); });
    EXPECT_EQ(sizes, std::vector<std::size_t>{PerAppRule::defaultRules().size()});
}

// A settings file from a version that seeded rules for another platform's
// programs: the seeds the user never touched give way to this desktop's
// programs at the first launch and the file says so; the user's own rules
// and the seed the user edited are kept; the next launch changes nothing.
TEST_F(StoreTest, EarlierSeedsForAnotherPlatformsProgramsAreReplacedOnceAndUserRulesKept) {
    // The marker is already set, so ordinary seeding cannot run; any change to this list comes
    // from replacing the earlier seeds.
    defaults.set("hasSeededPerAppRules", true);
    defaults.set(
        "perAppRules",
        jsonData(R"([{"id":"11111111-1111-4111-8111-111111111111","bundleId":"com.apple.mail","appName":"Mail",)"
                 R"("toneID":"email","extraContextualPhrases":[],"disableCleanUpPill":false},)"
                 R"({"id":"22222222-2222-4222-8222-222222222222","bundleId":"com.tinyspeck.slackmacgap","appName":"Slack",)"
                 R"("toneID":"slack","extraContextualPhrases":["standup"],"disableCleanUpPill":false},)"
                 R"({"id":"33333333-3333-4333-8333-333333333333","bundleId":"com.apple.MobileSMS","appName":"Messages",)"
                 R"("toneID":"casual","extraContextualPhrases":[],"disableCleanUpPill":false},)"
                 R"({"id":"44444444-4444-4444-8444-444444444444","bundleId":"com.apple.Notes","appName":"Notes",)"
                 R"("extraContextualPhrases":[],"disableCleanUpPill":true},)"
                 R"({"id":"55555555-5555-4555-8555-555555555555","bundleId":"org.gnome.TextEditor",)"
                 R"("appName":"Text Editor","extraContextualPhrases":[],"disableCleanUpPill":true}])"));
    auto prefs = open();
    std::vector<std::string> ids;
    for (const auto& r : prefs->perAppRules()) ids.push_back(r.bundleId);
    // The expected order keeps each old entry's position: seeds with tone "email" stand where the
    // old email seed stood, the edited seed stays, seeds with tone "casual" or no tone replace the
    // old casual and tone-less seeds, and the user's own rule comes last.
    std::vector<std::string> expected;
    for (const auto& seed : PerAppRule::defaultRules())
        if (seed.toneID == "email") expected.push_back(seed.bundleId);
    expected.push_back("com.tinyspeck.slackmacgap");
    for (const auto& seed : PerAppRule::defaultRules())
        if (seed.toneID == "casual" || !seed.toneID) expected.push_back(seed.bundleId);
    expected.push_back("org.gnome.TextEditor");
    EXPECT_EQ(ids, expected);
    // The stored JSON is checked as well as the getter, so the replacement is persisted and not
    // only held in memory.
    for (const char* gone : {"com.apple.mail", "com.apple.MobileSMS", "com.apple.Notes"})
        EXPECT_EQ(storedJson(defaults, "perAppRules").find(gone), std::string::npos) << gone;
    EXPECT_NE(storedJson(defaults, "perAppRules").find(R"("appName":"Text Editor")"), std::string::npos);
    // The kept user rule keeps its stored id instead of getting a new one.
    EXPECT_EQ(prefs->perAppRules()[expected.size() - 1].id,
              *platform::Uuid::fromString("55555555-5555-4555-8555-555555555555"));

    // A second open must give the same rules with no writes at all, so the replacement happens
    // once.
    const int writes = defaults.writeCount();
    auto again = open();
    EXPECT_EQ(again->perAppRules(), prefs->perAppRules());
    EXPECT_EQ(defaults.writeCount(), writes);
}

// ---- Default recognition hints -------------------------------------------------------------

TEST(DefaultContextualPhrases, Table) {
    // The four phrases present in every result; with() appends the extra ones and sorts, because
    // results are compared in sorted byte order.
    const std::vector<std::string> fixed{"Parlowen", "Quon", "Vant and Quon", "VoiceVant"};
    auto with = [&](std::vector<std::string> extra) {
        extra.insert(extra.end(), fixed.begin(), fixed.end());
        std::sort(extra.begin(), extra.end());
        return extra;
    };
    struct Row {
        const char* what;
        std::string fullName;
        std::optional<std::string> computer;
        std::vector<std::string> expected;
    };
    // From the rows: the full name is kept whole and also split on any whitespace, with
    // punctuation trimmed from each piece ("Lovelace." gives "Lovelace", "J." gives "J") and
    // pieces of pure punctuation dropped; the computer name gives only its first word with every
    // ASCII "'s" removed, and adds nothing if that leaves it empty ("'s box"); duplicates such as
    // "Quon" appear once.
    const Row rows[] = {
        {"nothing known", "", std::nullopt, fixed},
        {"two spaces and a full stop", "Ada  Lovelace.", std::nullopt, with({"Ada  Lovelace.", "Ada", "Lovelace"})},
        {"initials and punctuation", "J. R. R. Tolkien", std::nullopt, with({"J. R. R. Tolkien", "J", "R", "Tolkien"})},
        {"line breaks and tabs separate", "Grace\nBrewster\tHopper", std::nullopt,
         with({"Grace\nBrewster\tHopper", "Grace", "Brewster", "Hopper"})},
        {"pure punctuation pieces vanish", "Ada -- Byron", std::nullopt, with({"Ada -- Byron", "Ada", "Byron"})},
        {"only spaces in the computer name", "", "   ", fixed},
        {"possessive computer name", "", "Ada's MacBook Pro", with({"Ada"})},
        {"leading spaces in the computer name", "", "  Workshop  box", with({"Workshop"})},
        {"typographic apostrophe stays", "", "Ada\u2019s laptop", with({"Ada\u2019s"})},
        {"every 's goes", "", "Bob's's", with({"Bob"})},
        {"nothing left after removing 's", "", "'s box", fixed},
        {"duplicates collapse", "Quon", "Quon's", fixed},
        {"case-sensitive order", "ada", std::nullopt, {"Parlowen", "Quon", "Vant and Quon", "VoiceVant", "ada"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The string_view points into row.computer, which outlives the call.
        auto got = PreferencesStore::defaultContextualPhrasesFor(
            row.fullName, row.computer ? std::optional<std::string_view>(*row.computer) : std::nullopt);
        EXPECT_EQ(got, row.expected);
    }
}

TEST(DefaultContextualPhrases, CanonicallyEqualTextsCollapseAndSortAfterNormalisation) {
    // The decomposed full name and its one word are the same text; "Zoë" sorts
    // by its composed form (U+00EB), after every ASCII letter.
    auto got = PreferencesStore::defaultContextualPhrasesFor("Zoe\u0308", "Zo\u00EB");
    // The kept entry is the full name's own decomposed spelling, so normalisation decides equality
    // and order but does not change the returned text.
    EXPECT_EQ(got, (std::vector<std::string>{"Parlowen", "Quon", "Vant and Quon", "VoiceVant", "Zoe\u0308"}));
}

// The fixture's fullName and computerName are passed to the store when it opens; "Grace's Mac"
// gives "Grace", which merges with the word taken from the full name.
TEST_F(StoreTest, DefaultContextualPhrasesUseTheInjectedNames) {
    fullName = "Grace Hopper";
    computerName = "Grace's Mac";
    auto prefs = open();
    EXPECT_EQ(prefs->defaultContextualPhrases(),
              (std::vector<std::string>{"Grace", "Grace Hopper", "Hopper", "Parlowen", "Quon", "Vant and Quon",
                                        "VoiceVant"}));
}

}  // namespace
