/*
 * Tests the Kokoro lexicon at three levels: the table itself, the lexicon the phonemizer builds
 * from its silver and gold files, and word lookup through the loaded phonemizer. For the table, it
 * checks growth past its reservation, replacement and moves. For the built lexicon, it checks
 * which file wins, which JSON members are kept and how case variants are added. For lookup, it
 * checks case folding, part-of-speech fallbacks, suffixes, apostrophes, spelling out and user
 * overrides. The fixture-based tests load through PhonemizerLexiconTest's SetUp, while the files
 * tests write their own JSON resources, call buildLexicon or loadLexicon directly and check the
 * error domain, code and description on failure.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Parlowen/kokoro/KokoroPhonemizer.h"
#include "Parlowen/kokoro/testing/KokoroFixture.h"
#include "platform/log/CaptureSink.h"

namespace parlowen {
namespace {

using Entry = KokoroLexiconEntry;

class PhonemizerLexiconTest : public ::testing::Test, protected testing::KokoroFixture {
protected:
    // ensureLoaded returns a task; spawning it on the main executor and running that executor
    // until idle drives the load to completion. Each test therefore starts with the lexicon in
    // place, and a failed load stops the test with its error description.
    void SetUp() override {
        phonemizer = make();
        auto h = platform::spawn(main, phonemizer->ensureLoaded());
        main.runUntilIdle();
        ASSERT_TRUE(h.done());
        ASSERT_TRUE(h.value()) << h.value().error().description;
    }
    // An untagged lookup passes nullopt as the tag.
    std::string word(std::string_view w, KokoroPhonemizer::Tag tag = std::nullopt) {
        return phonemizer->phonemizeWord(w, tag);
    }
    std::unique_ptr<KokoroPhonemizer> phonemizer;
};

TEST_F(PhonemizerLexiconTest, GoldOverSilverAndTheMemberTypes) {
    const auto& lexicon = phonemizer->lexicon();
    EXPECT_EQ(word("shared"), "\u0261\u02C8Old") << "gold wins";
    EXPECT_EQ(word("kept"), "k\u02C8\u025Bpt") << "a null gold member leaves the silver entry";
    EXPECT_EQ(word("silver"), "s\u02C8\u026Alv\u0259\u0279");
    // Entry equality compares the kind of value as well as its contents, so a posMap holding only
    // DEFAULT differs from a simple entry with the same phonemes.
    EXPECT_EQ(lexicon.at("mixed"), Entry::posMap({{"DEFAULT", "m\u02C8\u026Akst"}})) << "string members only";
    EXPECT_EQ(lexicon.at("silent"), Entry::posMap({}));
    // These spellings are expected to be dropped entirely rather than stored as empty entries.
    for (const char* ignored : {"numbersOnly", "seven", "list", "flag"})
        EXPECT_FALSE(lexicon.contains(ignored)) << ignored;
    EXPECT_EQ(word("silent"), "") << "an empty posMap is silent and ends the lookup";
}

TEST_F(PhonemizerLexiconTest, CaseVariants) {
    const auto& lexicon = phonemizer->lexicon();
    // A variant compares equal to its source because at() copies out the value they share.
    EXPECT_EQ(lexicon.at("Paris"), lexicon.at("paris"));
    EXPECT_EQ(lexicon.at("london"), lexicon.at("London"));
    EXPECT_EQ(lexicon.at("Cat"), lexicon.at("cat"));
    // These case forms are expected to have no entry, so only some spellings gain a variant.
    for (const char* absent : {"nasa", "Nasa", "iphone", "Iphone", "IPhone", "Y"})
        EXPECT_FALSE(lexicon.contains(absent)) << absent;
    EXPECT_TRUE(lexicon.contains("Silent")) << "an empty posMap is an entry like any other";

}

// A table grows past what it was sized for without losing an entry.
TEST(KokoroLexiconTableTest, GrowsBeyondItsReservation) {
    KokoroPhonemizer::Lexicon table;
    // reserve(4, 16) sizes 4 items, 8 slots and a 16-byte block. The loop then needs far more of
    // each, which exercises growItems, growIndex and allocate's 1 MiB blocks.
    table.reserve(4, 16);
    for (int i = 0; i < 5000; ++i) table.set("w" + std::to_string(i), std::to_string(i));
    // Setting an existing spelling replaces it, so the size stays 5000.
    table.set("w7", std::string_view("seven"));
    ASSERT_EQ(table.size(), 5000u);
    // Every entry is checked after all growth, since items and slots are moved on each growth.
    for (int i = 0; i < 5000; ++i)
        ASSERT_EQ(table.at("w" + std::to_string(i)), Entry::simple(i == 7 ? "seven" : std::to_string(i))) << i;
    EXPECT_FALSE(table.contains("w5000"));
    // No spelling was ever empty, so the empty string has no entry.
    EXPECT_FALSE(table.contains(""));
    EXPECT_THROW((void)table.at("absent"), std::out_of_range);

    // Move construction runs the move assignment, which leaves the source empty.
    KokoroPhonemizer::Lexicon moved = std::move(table);
    EXPECT_EQ(moved.size(), 5000u);
    EXPECT_EQ(moved.at("w7"), Entry::simple("seven"));
    EXPECT_TRUE(table.empty()) << "a table moved from is empty";
    EXPECT_FALSE(table.contains("w7"));
}

TEST_F(PhonemizerLexiconTest, LookupOrder) {
    const std::string cat = "k\u02C8\u00E6t";
    // Differently cased forms all reach the same pronunciation.
    EXPECT_EQ(word("Cat"), cat);
    EXPECT_EQ(word("cAT"), cat);
    EXPECT_EQ(word("CAT"), cat);
    EXPECT_EQ(word("XQZ"), "\u02C8\u025Bks kj\u02C8u z\u02C8i") << "an unknown acronym is spelled out";
    EXPECT_EQ(word("json"), "\u02A4\u02C8As\u0259n");
    EXPECT_EQ(word("Json"), "\u02A4\u02C8As\u0259n");
    EXPECT_EQ(word("eBay"), "\u02C8ib\u02CCA");

    EXPECT_EQ(word("read", "VERB"), "\u0279\u02C8\u025Bd") << "VERB falls back to VBD";
    EXPECT_EQ(word("read", "NOUN"), "\u0279\u02C8id");
    EXPECT_EQ(word("read"), "\u0279\u02C8id");
    EXPECT_EQ(word("lead", "NOUN"), "l\u02C8\u025Bd") << "NOUN falls back to NN";
    EXPECT_EQ(word("lead", "VERB"), "l\u02C8id") << "the tag itself before its fallbacks";
    EXPECT_EQ(word("wind"), "w\u02C8\u026Andi") << "no DEFAULT: any value";

    // The override is keyed by the lowercase spelling yet matches the capitalized word.
    phonemizer->setOverrides({{"paris", "p\u0251\u0279\u02C8i"}});
    EXPECT_EQ(word("Paris"), "p\u0251\u0279\u02C8i") << "a user override comes first";
}

TEST_F(PhonemizerLexiconTest, Suffixes) {
    struct Case {
        const char* word;
        const char* phonemes;
    };
    const Case cases[] = {
        {"boxes", "b\u02C8\u0251ks\u026Az"},
        {"cats", "k\u02C8\u00E6ts"},
        {"dogs", "d\u02C8\u0254\u0261z"},
        {"running", "\u0279\u02C8\u028Cn\u026A\u014B"},
        {"hopping", "h\u02C8\u0251p\u026A\u014B"},
        {"seeing", "s\u02C8i\u026A\u014B"},
        {"wanted", "w\u02C8\u0251nt\u026Ad"},
        {"walked", "w\u02C8\u0254kt"},
        {"carried", "k\u02C8\u00E6\u0279id"},
        {"happily", "h\u02C8\u00E6pili"},
        {"CDs", "s\u02C8i d\u02C8iz"},
        {"carries", "k\u02C8\u00E6\u0279iz"},
        {"walker", "w\u02C8\u0254k\u025A"},
    };
    for (const auto& c : cases) EXPECT_EQ(phonemizer->lookupWithSuffixes(c.word), c.phonemes) << c.word;
    EXPECT_EQ(phonemizer->lookupWithSuffixes("stopped"), std::nullopt) << "no doubled consonant for -ed";
    // The bare suffix gives no result.
    EXPECT_EQ(phonemizer->lookupWithSuffixes("ed"), std::nullopt);

    // The override on cat also reaches its suffixed forms, including catting, whose doubled t is
    // taken back to cat before -ing.
    phonemizer->setOverrides({{"cat", "k\u02C8At"}});
    EXPECT_EQ(word("cats"), "k\u02C8Ats");
    EXPECT_EQ(word("catting"), "k\u02C8At\u026A\u014B");
}

TEST_F(PhonemizerLexiconTest, ApostrophesAndSpellingOut) {
    EXPECT_EQ(word("isn't"), "\u02C8\u026Az\u0259nt");
    // A split starts at each apostrophe after the first character, so a leading apostrophe stays
    // with its word.
    EXPECT_EQ(KokoroPhonemizer::splitAtApostrophes("rock'n'roll"),
              (std::vector<std::string>{"rock", "'n", "'roll"}));
    EXPECT_EQ(KokoroPhonemizer::splitAtApostrophes("'tis"), (std::vector<std::string>{"'tis"}));
    EXPECT_EQ(KokoroPhonemizer::splitAtApostrophes("don't"), (std::vector<std::string>{"don", "'t"}));

    // Captures log lines for the rest of the test so the spelling-out errors can be inspected.
    platform::ScopedLogCapture logs;
    EXPECT_EQ(word("qaz9"), "kj\u02C8u \u02C8A z\u02C8i") << "digits and letters without a name are skipped";
    EXPECT_EQ(word("oeo"), "\u02C8O \u02C8O") << "a posMap letter gives DEFAULT; an empty one adds nothing";
    auto line = logs->find("kokoro G2P: word '", platform::LogLevel::error);
    ASSERT_TRUE(line);
    // The logged word itself is redacted as <private>.
    EXPECT_EQ(line->message, "kokoro G2P: word '<private>' not in misaki or CMU \u2014 spelling out");
    EXPECT_EQ(line->category, "engine.tts.kokoro.phonemize");
    // qaz9 and oeo are each spelled out once, which gives two lines.
    EXPECT_EQ(logs->messages().size(), 2u) << "one line per occurrence";
}

class KokoroLexiconFilesTest : public ::testing::Test, protected testing::KokoroFixture {};

// The variants come with their entries as the files are read, and the table
// still ends as if they were added after gold replaced silver.
TEST_F(KokoroLexiconFilesTest, CaseVariantsAcrossSilverAndGold) {
    // Silver's rome, nice, Bath and solo plus gold's Rome, bath and tagged are the seven spellings
    // set by the files; gold's nice replaces silver's. The repeated VB key in gold is expected to
    // keep its last value.
    writeResource("Misaki/us_silver.json", R"({"rome": "r1", "nice": "n1", "Bath": "b1", "solo": "s1"})");
    writeResource("Misaki/us_gold.json", R"({"Rome": "R2", "nice": "n2", "bath": "b2",
        "tagged": {"VB": "x", "NN": "y", "VB": "z"}})");
    auto built = KokoroPhonemizer::buildLexicon(locator(), reader());
    ASSERT_TRUE(built) << built.error().description;
    const struct {
        const char* spelling;
        Entry entry;
    } cases[] = {
        {"rome", Entry::simple("r1")},
        {"Rome", Entry::simple("R2")},  // a later entry of its own replaces the variant
        {"nice", Entry::simple("n2")},
        {"Nice", Entry::simple("n2")},  // the variant follows gold's replacement
        {"Bath", Entry::simple("b1")},
        {"bath", Entry::simple("b2")},
        {"solo", Entry::simple("s1")},
        {"Solo", Entry::simple("s1")},
        {"tagged", Entry::posMap({{"NN", "y"}, {"VB", "z"}})},  // a repeated tag: the last
        {"Tagged", Entry::posMap({{"NN", "y"}, {"VB", "z"}})},
    };
    for (const auto& c : cases) EXPECT_EQ(built->at(c.spelling), c.entry) << c.spelling;
    // The seven spellings from the files plus the variants Nice, Solo and Tagged make the ten
    // cases.
    EXPECT_EQ(built->size(), std::size(cases));
}

// A variant never replaces an entry and never makes a further variant; the
// case mapping is Unicode's, not only ASCII's.
TEST_F(KokoroLexiconFilesTest, CaseVariantsNeverReplaceEntries) {
    writeResource("Misaki/us_silver.json", R"({"Word": "capital", "word": "lower", "WORD": "caps"})");
    writeResource("Misaki/us_gold.json", R"({"été": "summer", "ÉCOLE": "caps", "1st": "n"})");
    auto built = KokoroPhonemizer::buildLexicon(locator(), reader());
    ASSERT_TRUE(built) << built.error().description;
    // Six spellings from the files and one variant, Été, make seven: the three cases of word
    // already exist, and the other gold spellings gain no variant.
    EXPECT_EQ(built->size(), 7u);
    EXPECT_EQ(built->at("Word"), Entry::simple("capital"));
    EXPECT_EQ(built->at("word"), Entry::simple("lower"));
    EXPECT_EQ(built->at("\u00C9t\u00E9"), Entry::simple("summer")) << "full Unicode case mapping";
}

TEST_F(KokoroLexiconFilesTest, ResourceSearchAndErrors) {
    // Without silver, the build fails with code 1 and names the missing path.
    removeResource("Misaki/us_silver.json");
    auto missing = KokoroPhonemizer::buildLexicon(locator(), reader());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().domain, "Parlowen.KokoroPhonemizer");
    EXPECT_EQ(missing.error().code, 1);
    EXPECT_EQ(missing.error().description, "Bundle resource not found: Misaki/us_silver.json");

    // A silver file at the resource root is found when the Misaki folder lacks one.
    writeResource("us_silver.json", testing::kSilverLexicon);
    auto root = KokoroPhonemizer::buildLexicon(locator(), reader());
    ASSERT_TRUE(root) << "the resource root serves too";
    EXPECT_EQ(root->at("silver"), Entry::simple("s\u02C8\u026Alv\u0259\u0279"));

    writeResource("Misaki/us_gold.json", R"(["not", "an", "object"])");
    auto array = KokoroPhonemizer::loadLexicon("us_gold", locator(), reader());
    ASSERT_FALSE(array);
    EXPECT_EQ(array.error().domain, "Parlowen.KokoroPhonemizer");
    EXPECT_EQ(array.error().code, 2);
    EXPECT_EQ(array.error().description, "Lexicon JSON us_gold is not a top-level object");

    // Truncated JSON fails in the parser, whose error domain is passed on unchanged.
    writeResource("Misaki/us_gold.json", R"({"a": )");
    auto malformed = KokoroPhonemizer::loadLexicon("us_gold", locator(), reader());
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().domain, "json") << "the parse error is passed on";

    // A reader failure's description reaches the caller as given.
    auto unreadable = KokoroPhonemizer::loadLexicon(
        "us_gold", locator(), [](const std::filesystem::path&) -> platform::Result<platform::Bytes> {
            return platform::fail(platform::Error::make("posix", 13, "EACCES", "Permission denied"));
        });
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().description, "Permission denied");

    // The whole build reports gold's fault before silver's, whichever it meets first.
    writeResource("Misaki/us_gold.json", R"(["not", "an", "object"])");
    writeResource("us_silver.json", R"({"a": )");
    auto bothBad = KokoroPhonemizer::buildLexicon(locator(), reader());
    ASSERT_FALSE(bothBad);
    // Code 2 is gold's top-level-object error; silver's malformed JSON would have reported the
    // json domain instead.
    EXPECT_EQ(bothBad.error().code, 2);
    removeResource("us_silver.json");
    // With silver now missing everywhere, code 2 rather than 1 shows that gold is still checked
    // first.
    auto goldBadSilverMissing = KokoroPhonemizer::buildLexicon(locator(), reader());
    ASSERT_FALSE(goldBadSilverMissing);
    EXPECT_EQ(goldBadSilverMissing.error().code, 2);
}

}  // namespace
}  // namespace parlowen
