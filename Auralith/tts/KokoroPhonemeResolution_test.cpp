/*
 * Tests resolvePhonemes and its static helpers against a small lower-case lexicon, an empty
 * case-sensitive map, a fixture vocabulary and fake English and multilingual G2P models run on a
 * ManualExecutor. Tests edit these fixture members before resolving, then check the tokens, the
 * missing-word set and which words each fake model was asked. The expectations rely on the fake
 * English model answering a word with its upper-cased letters, one per token, so tests add those
 * letters to the vocabulary when the answer must survive filtering. The suffix tables, stemming,
 * number words, lookup keys and overrides are also tested directly.
 */
#include <gtest/gtest.h>

#include "Auralith/tts/testing/FakeG2PModels.h"
#include "Auralith/tts/KokoroChunker.h"
#include "Auralith/tts/testing/FakeKokoroLanguageServices.h"
#include "platform/log/CaptureSink.h"
#include "platform/runtime/ManualExecutor.h"

namespace auralith {
namespace {

using Tokens = std::vector<std::string>;
using OptTokens = std::optional<Tokens>;

// The fixture lexicon: every token below is a vocabulary token unless a test
// takes it out.
LexiconWordMap fixtureLexicon() {
    // "clas" and "us" exist only to show that "class" and "us" are never stemmed onto them.
    return {
        {"cat", {"k", "æ", "t"}},         {"dog", {"d", "ɔ", "ɡ"}},          {"bus", {"b", "ʌ", "s"}},
        {"city", {"s", "ɪ", "t", "i"}},   {"bake", {"b", "A", "k"}},         {"walk", {"w", "ɔ", "k"}},
        {"wait", {"w", "A", "t"}},        {"run", {"ɹ", "ʌ", "n"}},          {"panic", {"p", "æ", "n", "ɪ", "k"}},
        {"get", {"ɡ", "ɛ", "t"}},         {"forty", {"f", "ɔ", "ɹ", "t", "i"}}, {"two", {"t", "u"}},
        {"clas", {"k", "l", "æ", "s"}},   {"us", {"ʌ", "s"}},
    };
}

// Holds the suffix tokens "ᵻ", "ɾ" and "ŋ" and the " " separator, so the suffix and number tests
// pass until a test removes them.
KokoroChunker::VocabularyTokens fixtureVocabulary() {
    return {"k", "æ", "t", "d", "ɔ", "ɡ", "b", "ʌ", "s", "ɪ", "i", "A", "w", "ɹ", "n", "p", "ɛ", "f", "u", "l",
            "z", "ᵻ", "ɾ", "ŋ", "e", "j", " ", "ʤ"};
}

class ResolutionTest : public ::testing::Test {
protected:
    // Runs the task to completion within ten seconds and expects success; on an error it returns
    // nullopt after the expectation fails.
    OptTokens resolve(const std::string& word, std::optional<MultilingualG2PLanguage> language = std::nullopt) {
        auto h = platform::spawn(ex_, KokoroChunker::resolvePhonemes(word, KokoroChunker::lookupKey(word), lower_,
                                                                    caseSensitive_, vocabulary_, missing_, language,
                                                                    services()));
        EXPECT_TRUE(ex_.runUntil([&] { return h.done(); }, std::chrono::seconds(10)));
        auto r = h.value();
        EXPECT_TRUE(r) << r.error().description;
        return r ? *r : OptTokens{};
    }
    KokoroChunker::Services services() { return {english_, multilingual_, language_}; }

    // Declared before the fakes because they take the executor at construction, and members are
    // initialised in declaration order.
    platform::ManualExecutor ex_;
    testmodels::FakeEnglishG2P english_{ex_};
    testmodels::FakeMultilingualG2P multilingual_{ex_};
    FakeKokoroLanguageServices language_;
    LexiconWordMap lower_ = fixtureLexicon();
    LexiconWordMap caseSensitive_;
    KokoroChunker::VocabularyTokens vocabulary_ = fixtureVocabulary();
    KokoroChunker::MissingWords missing_;
    platform::ScopedLogCapture log_;
};

// Every case resolves through the lexicon and suffix rules alone: "cities" goes through "city",
// "cat's" through the "'s" cut, and "Cats" through its lower-cased key.
TEST_F(ResolutionTest, SuffixRulesOverTheLexicon) {
    const struct {
        const char* word;
        Tokens tokens;
    } cases[] = {
        {"cats", {"k", "æ", "t", "s"}},
        {"dogs", {"d", "ɔ", "ɡ", "z"}},
        {"buses", {"b", "ʌ", "s", "ᵻ", "z"}},
        {"cities", {"s", "ɪ", "t", "i", "z"}},
        {"cat's", {"k", "æ", "t", "s"}},
        {"baked", {"b", "A", "k", "t"}},
        {"walked", {"w", "ɔ", "k", "t"}},
        {"waited", {"w", "A", "ɾ", "ᵻ", "d"}},
        {"running", {"ɹ", "ʌ", "n", "ɪ", "ŋ"}},
        {"panicking", {"p", "æ", "n", "ɪ", "k", "ɪ", "ŋ"}},
        {"getting", {"ɡ", "ɛ", "ɾ", "ɪ", "ŋ"}},
        {"Cats", {"k", "æ", "t", "s"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(resolve(c.word), OptTokens(c.tokens));
    }
    // Local resolution never consults the model and records nothing as missing.
    EXPECT_TRUE(english_.asked.empty());
    EXPECT_TRUE(missing_.empty());
}

TEST_F(ResolutionTest, ClassIsNotStemmedAndGoesToTheModel) {
    // "clas" is in the lexicon, but a word ending in "ss" keeps its last s.
    vocabulary_.insert({"C", "L", "A", "S"});
    // The plain "-s" cut is skipped for "ss", so the fake model spells the word.
    EXPECT_EQ(resolve("class"), OptTokens({"C", "L", "A", "S", "S"}));
    EXPECT_EQ(english_.asked, (std::vector<std::string>{"class"}));
}

TEST_F(ResolutionTest, SuffixTables) {
    // The stem's last token decides; an empty last token takes no suffix.
    EXPECT_EQ(KokoroChunker::pluralSuffix({"θ"}), Tokens({"θ", "s"}));
    EXPECT_EQ(KokoroChunker::pluralSuffix({"ʧ"}), Tokens({"ʧ", "ᵻ", "z"}));
    EXPECT_EQ(KokoroChunker::pluralSuffix({"ə"}), Tokens({"ə", "z"}));
    EXPECT_EQ(KokoroChunker::pluralSuffix({"a", ""}), Tokens({"a", ""}));
    EXPECT_EQ(KokoroChunker::pastSuffix({"n", "d"}), Tokens({"n", "d", "ᵻ", "d"}));
    EXPECT_EQ(KokoroChunker::pastSuffix({"s", "t"}), Tokens({"s", "t", "ᵻ", "d"}));  // no vowel before t
    EXPECT_EQ(KokoroChunker::pastSuffix({"t"}), Tokens({"t", "ᵻ", "d"}));
    EXPECT_EQ(KokoroChunker::pastSuffix({"ʃ"}), Tokens({"ʃ", "t"}));
    EXPECT_EQ(KokoroChunker::pastSuffix({"m"}), Tokens({"m", "d"}));
    EXPECT_EQ(KokoroChunker::progressiveSuffix({"s", "t"}), Tokens({"s", "t", "ɪ", "ŋ"}));
    EXPECT_EQ(KokoroChunker::progressiveSuffix({"ə", "t"}), Tokens({"ə", "ɾ", "ɪ", "ŋ"}));
    // "eed" stops the past rule after its first step; short keys never stem.
    lower_["fe"] = {"f", "i"};
    // "feed" has only four characters, below the past rule's minimum of five.
    EXPECT_FALSE(KokoroChunker::stemPast("feed", lower_, vocabulary_));
    lower_["agre"] = {"ə"};
    // "agree" is absent and the "eed" stop keeps "agre" from being tried.
    EXPECT_FALSE(KokoroChunker::stemPast("agreed", lower_, vocabulary_));
    lower_["agree"] = {"ə", "ɡ", "ɹ", "i"};
    EXPECT_TRUE(KokoroChunker::stemPast("agreed", lower_, vocabulary_));
    EXPECT_FALSE(KokoroChunker::stemPlural("us", lower_, vocabulary_));
    // A stem whose entry filters to nothing decides: no later step is tried.
    lower_["bu"] = {"ʔ"};
    EXPECT_FALSE(KokoroChunker::stemPlural("bus", lower_, vocabulary_));
}

// An exact entry that filters to nothing is decided as missing, so the model is never asked.
TEST_F(ResolutionTest, EntryWhollyOutsideTheVocabularyIsMissingWithoutAskingTheModel) {
    lower_["glyph"] = {"ʔ", "ʕ"};
    EXPECT_EQ(resolve("glyph"), OptTokens{});
    EXPECT_EQ(missing_, (KokoroChunker::MissingWords{"glyph"}));
    EXPECT_TRUE(english_.asked.empty());
}

TEST_F(ResolutionTest, NumbersAreSpelledOutWordByWord) {
    // The model's answer for "42" (its digits) is no vocabulary token.
    EXPECT_EQ(resolve("42"), OptTokens({"f", "ɔ", "ɹ", "t", "i", " ", "t", "u"}));
    EXPECT_EQ(english_.asked, (std::vector<std::string>{"42"}));
    vocabulary_.erase(" ");
    EXPECT_EQ(resolve("42"), OptTokens({"f", "ɔ", "ɹ", "t", "i", "t", "u"}));
    // A number word the lexicon lacks goes to the model.
    vocabulary_.insert({"T", "H", "R", "E"});
    // "three" is missing from the lexicon, so the fake model's upper-cased letters fill in for it;
    // with " " erased, the words run together.
    EXPECT_EQ(resolve("43"), OptTokens({"f", "ɔ", "ɹ", "t", "i", "T", "H", "R", "E", "E"}));
    EXPECT_EQ(english_.asked.back(), "three");
    EXPECT_TRUE(missing_.empty());
    // Above the signed 64-bit range: no number words, then missing.
    english_.silentAll = true;
    // 2^64 does not fit int64_t, and with the model silent the key falls through to missing.
    EXPECT_EQ(resolve("18446744073709551616"), OptTokens{});
    EXPECT_TRUE(missing_.contains("18446744073709551616"));
}

TEST_F(ResolutionTest, NumberWordsOfAKey) {
    using Words = std::optional<std::vector<std::string>>;
    EXPECT_EQ(KokoroChunker::numberWords("42"), Words({"forty", "two"}));
    EXPECT_EQ(KokoroChunker::numberWords("0"), Words({"zero"}));
    EXPECT_EQ(KokoroChunker::numberWords("1200"), Words({"one", "thousand", "two", "hundred"}));
    EXPECT_EQ(KokoroChunker::numberWords("1000000000000"), Words({"one", "trillion"}));
    // This is one more than the int64_t maximum.
    EXPECT_EQ(KokoroChunker::numberWords("9223372036854775808"), Words{});
    EXPECT_EQ(KokoroChunker::numberWords("\u0664\u0662"), Words{});  // Arabic-Indic digits do not parse
    EXPECT_EQ(KokoroChunker::numberWords("4a"), Words{});
    EXPECT_EQ(KokoroChunker::numberWords(""), Words{});
}

TEST_F(ResolutionTest, LetterNamesForSingleLetters) {
    english_.silentAll = true;
    // With the model silent, single letters fall back to their names.
    EXPECT_EQ(resolve("x"), OptTokens({"ɛ", "k", "s"}));
    EXPECT_EQ(resolve("w"), OptTokens({"d", "ʌ", "b", "j", "u"}));
    vocabulary_.insert("əl");
    // "W" resolves through the key "w"; the "əl" token survives only once it is in the vocabulary.
    EXPECT_EQ(resolve("W"), OptTokens({"d", "ʌ", "b", "əl", "j", "u"}));
    EXPECT_TRUE(missing_.empty());
    // The model's answer comes before the letter name.
    english_.silentAll = false;
    vocabulary_.insert("X");
    // Once "X" is a vocabulary token, the model's answer is used and the letter name is never
    // reached.
    EXPECT_EQ(resolve("x"), OptTokens({"X"}));
}

TEST_F(ResolutionTest, EachModelOnlyForItsLanguage) {
    // English: the multilingual model is never asked.
    vocabulary_.insert({"Z", "O", "R", "K"});
    EXPECT_EQ(resolve("zork"), OptTokens({"Z", "O", "R", "K"}));
    EXPECT_EQ(english_.asked.size(), 1u);
    EXPECT_TRUE(multilingual_.asked.empty());
    // Spanish: its answer is fitted onto the vocabulary ("c" has no way in).
    vocabulary_.insert("a");
    // The Spanish answer goes to the multilingual model and is mapped onto the vocabulary; the
    // English model is not asked again.
    EXPECT_EQ(resolve("casa", MultilingualG2PLanguage::spanish), OptTokens({"a", "s", "a"}));
    EXPECT_EQ(multilingual_.asked, (std::vector<std::string>{"casa"}));
    EXPECT_EQ(multilingual_.languages, (std::vector<MultilingualG2PLanguage>{MultilingualG2PLanguage::spanish}));
    EXPECT_EQ(english_.asked.size(), 1u);
    // An answer with no way into the vocabulary goes on to the letter names.
    EXPECT_EQ(resolve("x", MultilingualG2PLanguage::spanish), OptTokens({"ɛ", "k", "s"}));
    EXPECT_EQ(english_.asked.size(), 1u);
}

TEST_F(ResolutionTest, ModelErrorsArePassedUp) {
    english_.failure = platform::Error::make("G2PModelError", 1, "modelLoadFailed", "gone");
    // Spawned directly because the resolve helper expects success.
    auto h = platform::spawn(ex_, KokoroChunker::resolvePhonemes("zork", "zork", lower_, caseSensitive_, vocabulary_,
                                                                 missing_, std::nullopt, services()));
    ASSERT_TRUE(ex_.runUntil([&] { return h.done(); }, std::chrono::seconds(10)));
    ASSERT_FALSE(h.value());
    EXPECT_EQ(h.value().error().description, "gone");
}

TEST_F(ResolutionTest, LookupKeys) {
    const std::pair<const char*, const char*> cases[] = {
        {"Don't", "don't"}, {"U.S.A.", "usa"}, {"Caf\u00E9!", "caf\u00E9"}, {"\U0001F600", ""}, {"#1", "1"},
        {"STRASSE", "strasse"}, {"\u00C9COLE", "\u00E9cole"}, {"x\u2019s", "xs"}, {"\u0664\u0662", "\u0664\u0662"},
    };
    for (const auto& [word, key] : cases) EXPECT_EQ(KokoroChunker::lookupKey(word), key) << word;
}

TEST_F(ResolutionTest, OverrideTokens) {
    TtsPhoneticOverride o;
    o.tokens = {"k", "æ", "t"};
    // Tokens already in the vocabulary are returned unchanged, before any mapping.
    EXPECT_EQ(KokoroChunker::overrideTokens(o, vocabulary_), Tokens({"k", "æ", "t"}));
    // Outside the vocabulary, but the IPA maps onto it ("tʃ" → "ʧ").
    vocabulary_.insert("ʧ");
    o.tokens = {"tʃ"};
    EXPECT_EQ(KokoroChunker::overrideTokens(o, vocabulary_), Tokens({"ʧ"}));
    // Whole string as one token: only its scalars map.
    o.tokens = {"kæt"};
    o.scalarTokens = {"k", "æ", "t"};
    EXPECT_EQ(KokoroChunker::overrideTokens(o, vocabulary_), Tokens({"k", "æ", "t"}));
    o.tokens = {"ʔ"};
    o.scalarTokens = {"ʔ"};
    // With no source yielding a token, the result is empty.
    EXPECT_TRUE(KokoroChunker::overrideTokens(o, vocabulary_).empty());
}

TEST_F(ResolutionTest, CaseSensitiveLexiconComesFirst) {
    caseSensitive_["US"] = {"j", "u", "ɛ", "s"};
    // "US" matches the case-sensitive map by its raw word, while "us" misses it and finds the
    // lower-case entry.
    EXPECT_EQ(resolve("US"), OptTokens({"j", "u", "ɛ", "s"}));
    EXPECT_EQ(resolve("us"), OptTokens({"ʌ", "s"}));
    // The case-sensitive map is also asked with the key.
    caseSensitive_["usa"] = {"j", "u"};
    EXPECT_EQ(resolve("USA"), OptTokens({"j", "u"}));
}

}  // namespace
}  // namespace auralith
