/*
 * Tests the Kokoro phonemizer from text to phoneme string. They cover how text splits into word,
 * punctuation and white-space tokens, and how the words' phonemes are joined. They check that
 * function words take their sound from the next spoken word and from lexical tags, which are
 * matched to words by order alone, and that user overrides apply. They also check the lexicon
 * load: it starts on the first phonemize call, concurrent first calls share it, a failed load is
 * tried again, and it reads off the main executor. The fixture supplies the executors, pronouncing
 * dictionary, defaults store, fake tagger, resource files and a count of file reads.
 */
#include <gtest/gtest.h>

#include <future>

#include "Parlowen/kokoro/KokoroPhonemizer.h"
#include "Parlowen/kokoro/testing/KokoroFixture.h"
#include "Parlowen/readaloud/RespellingToIPA.h"
#include "platform/log/CaptureSink.h"
#include "platform/runtime/WorkerPool.h"

namespace parlowen {
namespace {

using platform::text::LexicalClass;
using platform::text::TaggedWord;
using Token = KokoroToken;

// Tests that need a particular phonemizer or tagger set it up before their first say(). Later
// calls reuse the phonemizer that call made.
class KokoroPhonemizerTest : public ::testing::Test, protected testing::KokoroFixture {
protected:
    std::string say(std::string text) {
        // The phonemizer is made lazily, so a test can assign `phonemizer` or change the fixture's
        // tagger first and have say() use that setup.
        if (!phonemizer) phonemizer = make();
        return phonemized(*phonemizer, std::move(text));
    }
    // Null until say() makes one or a test assigns one; assigning a new one drops the lexicon and
    // overrides the old one had loaded.
    std::unique_ptr<KokoroPhonemizer> phonemizer;
};

// Covers the tokenizer alone, as a static call that needs no lexicon.
TEST(KokoroTokenize, WordsPunctuationAndWhiteSpace) {
    using V = std::vector<Token>;
    // An apostrophe inside a word keeps it one word, even when it appears twice.
    EXPECT_EQ(KokoroPhonemizer::tokenize("don't rock'n'roll"),
              (V{Token::word("don't"), Token::whitespace(), Token::word("rock'n'roll")}));
    EXPECT_EQ(KokoroPhonemizer::tokenize("  a \t\n b "),
              (V{Token::word("a"), Token::whitespace(), Token::word("b"), Token::whitespace()}))
        << "no token for leading white space, one for each run";
    // A hyphen splits the word but yields neither a punctuation nor a white-space token, so the
    // halves come out adjacent.
    EXPECT_EQ(KokoroPhonemizer::tokenize("well-known"), (V{Token::word("well"), Token::word("known")}));
    // The em dash is a punctuation token of its own. The curly apostrophe and the combining accent
    // stay inside their words, digits form a word, and trailing "!" is punctuation.
    EXPECT_EQ(KokoroPhonemizer::tokenize("x\u2014y\u2019s caf\u0065\u0301 42!"),
              (V{Token::word("x"), Token::punct("\u2014"), Token::word("y\u2019s"), Token::whitespace(),
                 Token::word("caf\u0065\u0301"), Token::whitespace(), Token::word("42"), Token::punct("!")}));
    // Empty input yields no tokens at all.
    EXPECT_TRUE(KokoroPhonemizer::tokenize("").empty());
}

// Shows how words and punctuation join. Empty and all-space text give an empty string, and runs of
// spaces collapse. Brackets, quotes, the ellipsis and a colon stay attached to their words. The en
// dash and section sign vanish while the em dash keeps its spaces. A word the fixture lexicon
// gives no sounds ("silent") leaves no doubled space, and an unknown capitalised word is spelled
// out.
TEST_F(KokoroPhonemizerTest, Joining) {
    struct Case {
        const char* text;
        const char* phonemes;
    };
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {"?!", "?!"},
        {"Hello,  world!", "h\u0259l\u02C8O, w\u02C8\u025C\u0279ld!"},
        {"(see below)", "(s\u02C8i b\u0259l\u02C8O)"},
        {"well-known", "w\u02C8\u025Bl n\u02C8On"},
        {"x \u2013 y", "\u02C8\u025Bks w\u02C8I"},
        {"x \u2014 y", "\u02C8\u025Bks \u2014 w\u02C8I"},
        {"x \u00A7 y", "\u02C8\u025Bks w\u02C8I"},
        {"\u201Chello\u201D\u2026 world", "\u201Ch\u0259l\u02C8O\u201D\u2026 w\u02C8\u025C\u0279ld"},
        {"see:below", "s\u02C8i:b\u0259l\u02C8O"},
        {"see silent below", "s\u02C8i b\u0259l\u02C8O"},
        {"XQZ!", "\u02C8\u025Bks kj\u02C8u z\u02C8i!"},
    };
    // The failure message wraps the input in angle quotes so leading or trailing spaces in the
    // case stay visible.
    for (const auto& c : cases) EXPECT_EQ(say(c.text), c.phonemes) << "text: \u2039" << c.text << "\u203A";
}

// Each case sets the tags before its call; an empty class list leaves every word untagged. "the"
// and "to" take one form before "apple", "hour" and "eat" and another before "pear" and "go".
// "the" at the end takes the second form, and a soundless word in between is skipped when
// choosing. With determiner tags "a" and "an" are reduced; tagged as a noun, "a" is said as the
// letter.
TEST_F(KokoroPhonemizerTest, FunctionWordsFollowTheNextWordAndTheTags) {
    struct Case {
        const char* text;
        std::vector<std::optional<LexicalClass>> classes;
        const char* phonemes;
    };
    // Short aliases keep the per-case tag lists readable.
    const auto DT = LexicalClass::determiner, NN = LexicalClass::noun;
    const Case cases[] = {
        {"the apple", {}, "\u00F0i \u02C8\u00E6p\u0259l"},
        {"the pear", {}, "\u00F0\u0259 p\u02C8\u025B\u0279"},
        {"see the", {}, "s\u02C8i \u00F0\u0259"},
        {"the hour", {}, "\u00F0i \u02C8W\u0259\u0279"},
        {"the stressed", {}, "\u00F0\u0259 \u02C8\u02CC"},
        {"the silent apple", {}, "\u00F0i \u02C8\u00E6p\u0259l"},
        {"to eat", {}, "t\u028A \u02C8it"},
        {"To go", {}, "t\u0259 \u0261\u02C8O"},
        {"a dog", {DT, NN}, "\u0250 d\u02C8\u0254\u0261"},
        {"an owl", {DT, NN}, "\u0259n \u02C8Wl"},
        {"a dog", {NN, NN}, "\u02C8A d\u02C8\u0254\u0261"},
    };
    for (const auto& c : cases) {
        // Assigns a new fake into the fixture's tagger object while the phonemizer made on the
        // first say() is kept. The i-th class goes to the i-th word.
        tagger = platform::text::FakeLexicalTagger(c.classes);
        EXPECT_EQ(say(c.text), c.phonemes) << "text: \u2039" << c.text << "\u203A";
    }

    // An override set after the lexicon has loaded still applies, and its lower-case key matches
    // the capitalised "The".
    phonemizer->setOverrides({{"the", "\u00F0\u02C8i"}});
    EXPECT_EQ(say("The end"), "\u00F0\u02C8i \u02C8\u025Bnd") << "a user override wins";
}

// Tags reach words by their order in the tagger's report; the character ranges are not compared
// with the phonemizer's words.
TEST_F(KokoroPhonemizerTest, TagsGoToWordsByPositionOnly) {
    // The tagger keeps "well-known" whole: its tags land one word early.
    tagger.setReportedWords({{{0, 10}, LexicalClass::adjective},
                             {{11, 12}, LexicalClass::determiner},
                             {{13, 16}, LexicalClass::noun}});
    // Phonemizer words: well, known, a, dog; tags in order: adjective, determiner, noun. So "a"
    // gets noun and is said as the letter, as in the {NN, NN} case.
    EXPECT_EQ(say("well-known a dog"), "w\u02C8\u025Bl n\u02C8On \u02C8A d\u02C8\u0254\u0261");
    // The tagger splits "dog" in two: the determiner's tag lands on "cat".
    tagger.setReportedWords({{{0, 1}, LexicalClass::noun},
                             {{1, 3}, LexicalClass::noun},
                             {{4, 5}, LexicalClass::determiner},
                             {{6, 9}, LexicalClass::noun}});
    // Words dog, a, cat; tags noun, noun, determiner, noun. So "a" gets the second noun and is
    // again said as the letter.
    EXPECT_EQ(say("dog a cat"), "d\u02C8\u0254\u0261 \u02C8A k\u02C8\u00E6t");
    // `asked` records each text handed to the tagger; the last one belongs to the call just made.
    ASSERT_FALSE(tagger.asked.empty());
    EXPECT_EQ(tagger.asked.back(), "dog a cat") << "the tagger sees the normalised text";
}

// Uses the real English tagger in place of the fake, so the tags come from the words themselves.
TEST_F(KokoroPhonemizerTest, WithTheEnglishTagger) {
    platform::text::EnglishLexicalTagger english;
    // The same executor fills both executor slots here; the last test passes a worker pool as the
    // second to show the read leaving the main executor.
    phonemizer = std::make_unique<KokoroPhonemizer>(KokoroPhonemizer::Services{main, main, cmu, defaults, english},
                                                    locator(), reader());
    EXPECT_EQ(say("a dog and an owl"), "\u0250 d\u02C8\u0254\u0261 \u02C8A d\u02C8i \u0259n \u02C8Wl");
    EXPECT_EQ(say("to read"), "t\u0259 \u0279\u02C8\u025Bd") << "a verb after \"to\": VBD from the posMap";
    // After "the", "read" is tagged as a noun and takes a different vowel than the past-tense verb
    // after "to".
    EXPECT_EQ(say("the read"), "\u00F0\u0259 \u0279\u02C8id");
}

// Both phonemize tasks are spawned before either runs, so both find the lexicon unloaded and must
// share one load.
TEST_F(KokoroPhonemizerTest, ConcurrentFirstCallsShareOneLoad) {
    platform::ScopedLogCapture logs;
    phonemizer = make();
    auto a = platform::spawn(main, phonemizer->phonemize("cat"));
    auto b = platform::spawn(main, phonemizer->phonemize("dog"));
    main.runUntilIdle();
    ASSERT_TRUE(a.done() && b.done());
    EXPECT_EQ(a.value(), "k\u02C8\u00E6t");
    EXPECT_EQ(b.value(), "d\u02C8\u0254\u0261");
    // `reads` counts calls to the fixture's file reader. Two lexicon files read once each gives 2,
    // not 4 for two callers.
    EXPECT_EQ(reads.load(), 2) << "each lexicon file read once";
    EXPECT_EQ(say("cat"), "k\u02C8\u00E6t");
    // A call after the load reads nothing more.
    EXPECT_EQ(reads.load(), 2);
    EXPECT_TRUE(phonemizer->didLoad());
    // Finds the first info-level line with this prefix. The message must carry the lexicon's entry
    // count and end with an elapsed time in seconds.
    const auto loaded = logs->find("kokoro G2P: lexicon loaded \u2014 ", platform::LogLevel::info);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->message.starts_with("kokoro G2P: lexicon loaded \u2014 " +
                                            std::to_string(phonemizer->lexicon().size()) + " entries in "));
    EXPECT_TRUE(loaded->message.ends_with("s"));
}

// Removing one lexicon file makes the shared load fail; both waiters must get the same "not found"
// error.
TEST_F(KokoroPhonemizerTest, AFailedLoadFailsEveryWaiterAndIsTriedAgain) {
    removeResource("Misaki/us_silver.json");
    phonemizer = make();
    auto a = platform::spawn(main, phonemizer->phonemize("cat"));
    auto b = platform::spawn(main, phonemizer->phonemize("dog"));
    main.runUntilIdle();
    for (auto* h : {&a, &b}) {
        ASSERT_TRUE(h->done());
        ASSERT_FALSE(h->value());
        EXPECT_EQ(h->value().error().description, "Bundle resource not found: Misaki/us_silver.json");
    }
    EXPECT_FALSE(phonemizer->didLoad());
    // A failed load leaves no partial lexicon behind.
    EXPECT_TRUE(phonemizer->lexicon().empty());

    // Restoring the file makes the next call load again, so the failure is not remembered.
    writeResource("Misaki/us_silver.json", testing::kSilverLexicon);
    EXPECT_EQ(say("cat"), "k\u02C8\u00E6t");
    EXPECT_TRUE(phonemizer->didLoad());
}

TEST_F(KokoroPhonemizerTest, OverridesFromTheDefaultsThenFromTheStore) {
    // Three stored entries: a good one, one with no respelling, and one with an empty respelling.
    // Only the first survives, keyed in lower case.
    defaults.set(PronunciationOverrideStore::kDefaultsKey,
                 platform::toBytes(R"([{"id":"11111111-2222-3333-4444-555555555555","word":"Cat","respelling":"KAYT"},)"
                                   R"({"word":"broken"},)"
                                   R"({"id":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE","word":"none","respelling":""}])"));
    platform::ScopedLogCapture logs;
    const std::string cat = respellingToIPA("KAYT");
    // "cats" is found through the singular's override plus the plural suffix for those sounds, so
    // overrides cover plurals too.
    EXPECT_EQ(say("cats"), cat + std::string(KokoroPhonemizer::pluralSuffix(cat)))
        << "read at the end of the load; the bad entry skipped";
    EXPECT_EQ(phonemizer->overrides(), (PronunciationIPAMap{{"cat", respellingToIPA("KAYT")}}));
    EXPECT_TRUE(logs->contains("kokoro G2P: loaded 1 user pronunciation overrides", platform::LogLevel::info));

    // The store gets the phonemizer's hook, so each store change replaces the phonemizer's map
    // straight away, keyed in lower case.
    PronunciationOverrideStore store(defaults, phonemizer->overridesHook());
    store.addOrUpdate("Kubernetes", "koo-ber-NET-eez");
    EXPECT_EQ(phonemizer->overrides().at("kubernetes"), respellingToIPA("koo-ber-NET-eez"));
    EXPECT_EQ(say("Kubernetes"), respellingToIPA("koo-ber-NET-eez")) << "a store change reaches it at once";
}

// Each pass makes a fresh phonemizer, stores a bad or no value, sets a map by hand and only then
// triggers the load. The load must leave that map in place.
TEST_F(KokoroPhonemizerTest, UndecodableOverridesLeaveTheMapAlone) {
    for (auto stored : {std::optional<std::string>("not json"), std::optional<std::string>(R"({"a":1})"),
                        std::optional<std::string>()}) {
        phonemizer = make();
        if (stored) defaults.set(PronunciationOverrideStore::kDefaultsKey, platform::toBytes(*stored));
        else defaults.remove(PronunciationOverrideStore::kDefaultsKey);
        phonemizer->setOverrides({{"dog", "w\u02C8Uf"}});
        EXPECT_EQ(say("dog"), "w\u02C8Uf") << stored.value_or("<absent>");
    }
}

TEST_F(KokoroPhonemizerTest, ThePronouncingDictionaryIsAskedAndItsFailureIgnored) {
    // The test dictionary holds a single word, so "zebra" can only come from it.
    writeResource("cmudict.dict", "zebra Z IY1 B R AH0\n");
    const auto cmuPath = dir.path() / "cmudict.dict";
    // A dictionary built from an executor, a path finder and a file reader; the second one below
    // swaps in a reader that always fails with EIO.
    CMUDictionary working(main, [cmuPath] { return std::optional(cmuPath); },
                          [](const std::filesystem::path& p) { return platform::readFile(p); });
    phonemizer = std::make_unique<KokoroPhonemizer>(
        KokoroPhonemizer::Services{main, main, working, defaults, tagger}, locator(), reader());
    EXPECT_EQ(say("zebra"), "z\u02C8ib\u0279\u0259");

    CMUDictionary failing(main, [cmuPath] { return std::optional(cmuPath); },
                          [](const std::filesystem::path&) -> platform::Result<platform::Bytes> {
                              return platform::fail(platform::Error::make("posix", 5, "EIO", "I/O error"));
                          });
    phonemizer = std::make_unique<KokoroPhonemizer>(
        KokoroPhonemizer::Services{main, main, failing, defaults, tagger}, locator(), reader());
    // The dictionary's read failure does not fail the call: "cat" still comes from the lexicon and
    // "zebra" is spelled out.
    EXPECT_EQ(say("cat zebra"), "k\u02C8\u00E6t z\u02C8i \u02C8A") << "without the dictionary the word is spelled out";
}

TEST_F(KokoroPhonemizerTest, TheMainExecutorRunsWhileTheLexiconIsRead) {
    // A single worker gives the lexicon read a thread of its own, apart from the main executor the
    // test drives.
    platform::WorkerPool workers(1);
    std::promise<void> entered, release;
    auto releaseFuture = release.get_future().share();
    bool signalled = false;
    // Only the first read blocks: `std::exchange` flips `signalled` once, and later reads go
    // straight to the file.
    auto blockingReader = [&, releaseFuture](const std::filesystem::path& p) -> platform::Result<platform::Bytes> {
        if (!std::exchange(signalled, true)) {
            entered.set_value();
            releaseFuture.wait();
        }
        return platform::readFile(p);
    };
    KokoroPhonemizer p(KokoroPhonemizer::Services{main, workers, cmu, defaults, tagger}, locator(), blockingReader);
    auto h = platform::spawn(main, p.phonemize("cat"));
    main.runUntilIdle();
    // Waits up to 10 s for the worker to reach the blocked read before measuring the main
    // executor.
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    int ticks = 0;
    // Ten-millisecond ticks over a 100 ms advance give exactly 10 when nothing holds the main
    // executor.
    platform::ScopedTimer timer = main.repeating(platform::milliseconds(10), [&] { ++ticks; });
    main.advance(platform::milliseconds(100));
    EXPECT_EQ(ticks, 10) << "timers run on the main executor while the file is read";
    EXPECT_FALSE(h.done());

    release.set_value();
    // Once released, the read finishes and the main executor runs until the task completes or 10 s
    // pass.
    ASSERT_TRUE(main.runUntil([&] { return h.done(); }, std::chrono::seconds(10)));
    EXPECT_EQ(h.value(), "k\u02C8\u00E6t");
}

}  // namespace
}  // namespace parlowen
