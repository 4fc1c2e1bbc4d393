/*
 * Tests the phonemizer against small fixed lexicon tables and a scripted G2P that records each
 * word it is asked about. Every coroutine runs to completion on a manual executor, and log lines
 * are captured so whole messages can be compared. The fixture builds a fresh phonemizer on each
 * `phonemes` call, so a test that edits the tables after construction sees its edits. Separate
 * fixture-free tests check tokenising, key building, diphthong expansion and punctuation detection
 * directly.
 */
#include "Auralith/tts/styletts2/StyleTTS2Phonemizer.h"

#include <gtest/gtest.h>

#include <map>
#include <variant>

#include "Auralith/tts/styletts2/StyleTTS2Types.h"
#include "platform/log/CaptureSink.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

using Pieces = std::vector<std::string>;

// Answers per word: scripted phonemes, nothing (std::monostate), or an
// error; a word with no script gets nothing.
class ScriptedG2P final : public G2PModel {
public:
    using Answer = std::variant<std::monostate, Pieces, platform::Error>;
    explicit ScriptedG2P(platform::Executor& executor) : G2PModel(executor, platform::Environment()) {}

    // Each call is appended to `asked` before the answer is chosen, so tests can check both the
    // order of questions and that no question was asked.
    platform::Task<platform::Result<std::optional<Pieces>>> phonemize(std::string word) override {
        asked.push_back(word);
        const auto it = answers.find(word);
        // A word with no script and a word scripted as `std::monostate` both give an empty
        // optional, which the phonemizer logs as "returned nil".
        if (it == answers.end() || std::holds_alternative<std::monostate>(it->second))
            co_return std::optional<Pieces>{};
        if (const auto* error = std::get_if<platform::Error>(&it->second)) co_return platform::fail(*error);
        co_return std::optional<Pieces>(std::get<Pieces>(it->second));
    }

    std::map<std::string, Answer> answers;
    std::vector<std::string> asked;
};

class StyleTTS2PhonemizerTest : public ::testing::Test {
protected:
    StyleTTS2PhonemizerTest() {
        // Private redaction is switched off for the fixture's lifetime, because the log assertions
        // compare messages that quote words, and the destructor switches it back on.
        platform::setRedactPrivate(false);
        // The "O" and "A" capitals in these entries check diphthong expansion. "wellknown" is the
        // key a hyphenated "well-known" reaches, and "empty" has no pieces, so it counts as a
        // miss.
        lower_ = {{"hello", {"h", "\u0259", "l", "O"}},
                  {"world", {"w", "\u025C\u02D0", "l", "d"}},
                  {"well", {"w", "\u025B", "l"}},
                  {"known", {"n", "O", "n"}},
                  {"wellknown", {"w", "\u025B", "l", "n", "O", "n"}},
                  {"42", {"f", "\u0254\u02D0", "ɹ", "t", "i", "t", "u"}},
                  {"don't", {"d", "O", "n", "t"}},
                  {"caf\u00E9", {"k", "\u00E6", "f", "A"}},
                  {"empty", {}}};
        // "ok" is lower-case but lives in the case-sensitive table, so "OK" can reach it only
        // through its key.
        caseSensitive_ = {{"Nice", {"n", "i", "s"}},
                          {"NASA", {"n", "\u00E6", "s", "\u0259"}},
                          {"ok", {"O", "k", "A"}}};
    }

    ~StyleTTS2PhonemizerTest() override { platform::setRedactPrivate(true); }

    platform::Result<std::string> run(const StyleTTS2Phonemizer& phonemizer, std::string text) {
        auto handle = platform::spawn(executor_, phonemizer.phonemize(std::move(text)));
        // Waits at most ten seconds of driving the manual executor; if the coroutine is still not
        // done, the expectation fails.
        EXPECT_TRUE(executor_.runUntil([&] { return handle.done(); }, std::chrono::seconds(10)));
        return handle.value();
    }
    std::string phonemes(std::string text) {
        // Built on each call because the constructor copies and prepares the tables; edits made to
        // `lower_` after this point would not be seen.
        StyleTTS2Phonemizer phonemizer(lower_, caseSensitive_, g2p_);
        auto result = run(phonemizer, std::move(text));
        EXPECT_TRUE(result) << (result ? "" : result.error().description);
        return result ? *result : std::string("<failed>");
    }
    std::vector<platform::CapturedLogLine> lines() { return log_->linesOfCategory("StyleTTS2Phonemizer"); }

    platform::ManualExecutor executor_;
    // Declared after `executor_`, which it is built from, so this declaration order must be kept.
    ScriptedG2P g2p_{executor_};
    LexiconWordMap lower_;
    LexiconWordMap caseSensitive_;
    platform::ScopedLogCapture log_;
};

TEST_F(StyleTTS2PhonemizerTest, BlankInputGivesNothingAndLogsNothing) {
    // Blank input returns before tokenising, so neither G2P nor the debug summary runs.
    for (const char* text : {"", "   ", " \n\t "}) EXPECT_EQ(phonemes(text), "");
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(g2p_.asked.empty());
}

TEST_F(StyleTTS2PhonemizerTest, LexiconWordsAndPunctuation) {
    const struct {
        const char* text;
        const char* phonemes;
    } cases[] = {
        {"...", ". . ."},
        {"hello, world", "h\u0259lo\u028A , w\u025C\u02D0ld"},
        {"  hello world!  ", "h\u0259lo\u028A w\u025C\u02D0ld !"},
        // Capitals in a lexicon entry are diphthongs.
        {"known", "no\u028An"},
        {"\u201Chello\u201D\u2026", "\u201C h\u0259lo\u028A \u201D \u2026"},
        // Exact case-sensitive form, then the key in the case-sensitive table, then the lower-case table.
        {"Nice NASA", "nis n\u00E6s\u0259"},
        {"OK HELLO", "o\u028Ake\u026A h\u0259lo\u028A"},
        {"Hello", "h\u0259lo\u028A"},
        // A hyphenated word: tried as written, then without the hyphen.
        {"well-known", "w\u025Blno\u028An"},
        {"don't 42", "do\u028Ant f\u0254\u02D0\u0279titu"},
        // Canonical equivalence: a decomposed é finds the precomposed key.
        {"cafe\u0301", "k\u00E6fe\u026A"},
    };
    for (const auto& c : cases) EXPECT_EQ(phonemes(c.text), c.phonemes) << c.text;
    EXPECT_TRUE(g2p_.asked.empty());
}

TEST_F(StyleTTS2PhonemizerTest, ExactFormWinsOverTheKey) {
    caseSensitive_["Polish"] = {"p", "O", "l", "\u026A", "\u0283"};
    lower_["polish"] = {"p", "\u0251", "l", "\u026A", "\u0283"};
    // "Polish" is an exact hit in the case-sensitive table. "polish" misses both case-sensitive
    // lookups and is found in the lower-case table.
    EXPECT_EQ(phonemes("Polish polish"), "po\u028Al\u026A\u0283 p\u0251l\u026A\u0283");
    // A capitalised name only in the case-sensitive table is not found in lower case.
    g2p_.answers["nice"] = Pieces{"n", "A", "s"};
    EXPECT_EQ(phonemes("nice"), "ne\u026As");
}

TEST_F(StyleTTS2PhonemizerTest, FallsBackToG2PThenGraphemes) {
    g2p_.answers["Zorblax"] = Pieces{"z", "O", "r", "b", "l", "\u00E6", "k", "s"};
    g2p_.answers["Qwv"] = std::monostate{};
    g2p_.answers["Xyzzy"] = platform::Error::make("G2PModelError", 2, "encoderPredictionFailed", "encoder broke");
    g2p_.answers["("] = Pieces{"p", "\u0279", "\u025B", "n"};
    // Trace of the 7 tokens: "hello" is a lexicon hit. "Zorblax" and "(" get G2P answers, since
    // "(" is not in the punctuation table and its key is empty. "Qwv", ")" and "#" get nil, and
    // "Xyzzy" gets an error. That gives 1 lexicon hit and 2 G2P hits.
    EXPECT_EQ(phonemes("hello Zorblax (Qwv) Xyzzy #"), "h\u0259lo\u028A zo\u028Arbl\u00E6ks p\u0279\u025Bn Qwv ) Xyzzy #");
    // Words go to G2P with their capitals, one at a time in order; symbols are tokens of their own.
    EXPECT_EQ(g2p_.asked, (std::vector<std::string>{"Zorblax", "(", "Qwv", ")", "Xyzzy", "#"}));
    std::vector<std::pair<platform::LogLevel, std::string>> got;
    for (const auto& line : lines()) got.emplace_back(line.level, line.message);
    const std::vector<std::pair<platform::LogLevel, std::string>> expected{
        {platform::LogLevel::notice, "G2P returned nil for 'Qwv'; passing graphemes"},
        {platform::LogLevel::notice, "G2P returned nil for ')'; passing graphemes"},
        {platform::LogLevel::error, "G2P failed for 'Xyzzy': encoder broke; passing graphemes"},
        {platform::LogLevel::notice, "G2P returned nil for '#'; passing graphemes"},
        {platform::LogLevel::debug, "Phonemized 7 tokens \u2014 lexicon hits: 1, G2P fallback: 2"},
    };
    EXPECT_EQ(got, expected);
}

TEST_F(StyleTTS2PhonemizerTest, AnEmptyLexiconEntryIsAMiss) {
    // The "empty" entry has no pieces, so the word still goes to G2P.
    g2p_.answers["empty"] = Pieces{"\u025Bmpti"};
    EXPECT_EQ(phonemes("empty"), "\u025Bmpti");
    EXPECT_EQ(g2p_.asked, (std::vector<std::string>{"empty"}));
}

TEST_F(StyleTTS2PhonemizerTest, NothingResolvedFailsQuotingTheFirstFortyCharacters) {
    StyleTTS2Phonemizer phonemizer(lower_, caseSensitive_, g2p_);
    std::string umlauts;
    // Each "u" plus combining diaeresis is 3 bytes and one character, so 40 characters are 120
    // bytes.
    for (int i = 0; i < 45; ++i) umlauts += "u\u0308";
    const struct {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"Qwv", "Qwv"},
        {"  Qwv Brrr Zzzt Qwv Brrr Zzzt Qwv Brrr Zzzt Qwv", "  Qwv Brrr Zzzt Qwv Brrr Zzzt Qwv Brrr Z"},
        // Characters, not bytes or code points.
        {umlauts, umlauts.substr(0, 40 * 3)},
    };
    for (const auto& c : cases) {
        auto result = run(phonemizer, c.text);
        ASSERT_FALSE(result);
        EXPECT_TRUE(isStyleTTS2Error(result.error(), StyleTTS2Error::Case::phonemizationFailed));
        EXPECT_EQ(result.error().description, "StyleTTS2 phonemization failed: no words resolved by lexicon or G2P "
                                              "(input='" + c.quoted + "')");
    }
    // One resolved word among unresolved ones is enough.
    EXPECT_EQ(*run(phonemizer, "Qwv hello Brrr"), "Qwv h\u0259lo\u028A Brrr");
}

TEST_F(StyleTTS2PhonemizerTest, WithoutALowerCaseTableNoSummaryIsWritten) {
    lower_.clear();
    g2p_.answers["hello"] = Pieces{"h", "\u0259", "l", "O"};
    // "hello" comes from G2P and "NASA" from the case-sensitive table. With the lower-case table
    // empty, the debug summary is skipped.
    EXPECT_EQ(phonemes("hello NASA"), "h\u0259lo\u028A n\u00E6s\u0259");
    for (const auto& line : lines()) EXPECT_NE(line.level, platform::LogLevel::debug) << line.message;
}

TEST_F(StyleTTS2PhonemizerTest, TokenIdsStartWithThePad) {
    StyleTTS2Phonemizer phonemizer(lower_, caseSensitive_, g2p_);
    auto handle = platform::spawn(executor_, phonemizer.phonemizeToTokenIds("Hello, 42!"));
    ASSERT_TRUE(executor_.runUntil([&] { return handle.done(); }, std::chrono::seconds(10)));
    // h ə l o ʊ _ , _ f ɔ ː ɹ t i t u _ !
    EXPECT_EQ(handle.value().value(), (std::vector<std::int32_t>{0, 50, 83, 54, 57, 135, 16, 3, 16, 48, 76, 158, 123,
                                                                  62, 51, 62, 63, 16, 5}));
}

TEST_F(StyleTTS2PhonemizerTest, RealModelWithoutFilesAnswersNothingUnderCIAndFailsOtherwise) {
    // The real G2P model in a HOME without its files.
    const testsupport::TempDir home;
    // HOME points at an empty temporary directory, so the real model finds none of its files.
    const platform::Environment base({{"HOME", home.path().string()}});
    for (const bool ci : {true, false}) {
        log_->clear();
        G2PModel model(executor_, ci ? base.with("CI", "true") : base);
        StyleTTS2Phonemizer phonemizer(lower_, caseSensitive_, model);
        auto result = run(phonemizer, "hello Zorblax");
        // The call succeeds either way, because "hello" is resolved by the lexicon, whatever G2P
        // does with "Zorblax".
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, "h\u0259lo\u028A Zorblax");
        if (ci) {
            EXPECT_TRUE(log_->contains("G2P returned nil for 'Zorblax'; passing graphemes", platform::LogLevel::notice));
        } else {
            const auto warning = log_->find("G2P failed for 'Zorblax': ", platform::LogLevel::error);
            ASSERT_TRUE(warning);
            EXPECT_EQ(warning->category, "StyleTTS2Phonemizer");
        }
    }
}

TEST(StyleTTS2PhonemizerPartsTest, TokenizeAndKeys) {
    const struct {
        const char* text;
        std::vector<std::string> tokens;
    } cases[] = {
        {"Hello, world!", {"Hello", ",", "world", "!"}},
        {"well-known don't", {"well-known", "don't"}},
        {"R&D (beta) #1 \U0001F600ok", {"R", "&", "D", "(", "beta", ")", "#", "1", "\U0001F600", "ok"}},
        {"caf\u00E9\u00A0\u2167x\t\u00BD", {"caf\u00E9", "\u2167x", "\u00BD"}},
        {"a\r\nb", {"a", "b"}},
        {"'tis ...", {"'tis", ".", ".", "."}},
    };
    for (const auto& c : cases) EXPECT_EQ(StyleTTS2Phonemizer::tokenize(c.text), c.tokens) << c.text;

    const struct {
        const char* token;
        const char* key;
    } keys[] = {{"Well-Known", "wellknown"}, {"DON'T", "don't"}, {"A1b2", "a1b2"},
                {"\u00C9COLE", "\u00E9cole"}, {"\u00BD", ""},     {"#", ""}};
    for (const auto& k : keys) EXPECT_EQ(StyleTTS2Phonemizer::lookupKey(k.token), k.key) << k.token;

    EXPECT_EQ(StyleTTS2Phonemizer::expandDiphthongs("AIOWYb"), "e\u026Aa\u026Ao\u028Aa\u028A\u0254\u026Ab");
    EXPECT_TRUE(StyleTTS2Phonemizer::isPunctuation("\u2014"));
    EXPECT_TRUE(StyleTTS2Phonemizer::isPunctuation("\u00BF"));
    // "(" is not among the punctuation symbols, which is why it goes to G2P in the fallback test.
    EXPECT_FALSE(StyleTTS2Phonemizer::isPunctuation("("));
    EXPECT_FALSE(StyleTTS2Phonemizer::isPunctuation(""));
}

}  // namespace
}  // namespace auralith
