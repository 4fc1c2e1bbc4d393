// The ARPA bigram model on small fixture files: the sections, the fields,
// the conversions to natural logs, the malformed lines and the scoring rule.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>

#include "Auralith/asr/ctc/ARPALanguageModel.h"
#include "platform/log/CaptureSink.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
using Entry = ARPALanguageModel::Entry;
// The package's warnings reach the system log as error entries.
constexpr platform::LogLevel kWarning = platform::LogLevel::error;

// Log lines keep their texts for the test to read.
struct ShowPrivateValues {
    ShowPrivateValues() { platform::setRedactPrivate(false); }
    ~ShowPrivateValues() { platform::setRedactPrivate(true); }
};

class ARPALanguageModelTest : public ::testing::Test {
protected:
    fs::path write(const std::string& text) {
        const fs::path p = dir_ / ("model" + std::to_string(++files_) + ".arpa");
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    ARPALanguageModel load(const std::string& text) {
        auto model = ARPALanguageModel::load(write(text));
        EXPECT_TRUE(model) << model.error().description;
        return model ? std::move(*model) : ARPALanguageModel();
    }
    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (const auto& line : log_->linesOfCategory("ARPALanguageModel"))
            if (line.level == kWarning) out.push_back(line.message);
        return out;
    }

    ShowPrivateValues showTexts_;
    testsupport::TempDir dir_;
    platform::ScopedLogCapture log_;
    int files_ = 0;
};

TEST_F(ARPALanguageModelTest, AStandardFileKeepsUnigramsAndBigramsAndIgnoresHigherOrders) {
    const auto model = load(
        "\n\\data\\\nngram 1=3\nngram 2=2\nngram 3=1\n\n"
        "\\1-grams:\n-1.0\thello\t-0.5\n-2\tworld\n-0.5\t<s>\t-0.25\n\n"
        "\\2-grams:\n-0.9\thello\tworld\n-0.3\thello\tworld\t-0.1\n-0.2\t<s>\thello\n\n"
        "\\3-grams:\n-0.1\t<s>\thello\tworld\n\\end\\\n-9\tafter\tend\n");
    EXPECT_TRUE(warnings().empty());
    EXPECT_EQ(model.unigramCount(), 3u);
    EXPECT_EQ(model.bigramCount(), 2u);
    const float ln10 = ARPALanguageModel::ln10();
    EXPECT_EQ(ln10, 2.3025851f);
    EXPECT_EQ(model.unigram("hello"), (Entry{-1.0f * ln10, -0.5f * ln10}));
    EXPECT_FLOAT_EQ(model.unigram("hello")->logProb, -2.3025851f);
    EXPECT_FLOAT_EQ(model.unigram("hello")->backoff, -1.1512926f);
    EXPECT_EQ(model.unigram("world"), (Entry{-2.0f * ln10, 0.0f}));
    EXPECT_EQ(model.bigram("hello", "world"), (Entry{-0.3f * ln10, -0.1f * ln10}));  // the later line wins
    EXPECT_EQ(model.bigram("<s>", "hello"), (Entry{-0.2f * ln10, 0.0f}));  // no back-off field
    EXPECT_FALSE(model.bigram("world", "hello"));
    EXPECT_FALSE(model.unigram("after"));
    EXPECT_FALSE(model.unigram("Hello"));  // exact words, no case folding
}

TEST_F(ARPALanguageModelTest, FieldsAreSplitAtTabsOnly) {
    const auto model = load(
        "\\1-grams:\n-1\tsolo\n-1\tbad\tx\n-1\r\n-1\tlater\t-0.5\textra\tfields\n"
        "\\2-grams:\n-0.3\ta b\t-0.1\n-0.4\tonly\n-0.5\tp\t\t-0.2\n");
    const float ln10 = ARPALanguageModel::ln10();
    EXPECT_EQ(model.unigram("bad"), (Entry{-ln10, 0.0f}));  // a back-off that is no number: 0, silently
    EXPECT_EQ(model.unigram("later"), (Entry{-ln10, -0.5f * ln10}));
    EXPECT_EQ(model.unigramCount(), 3u);  // "-1" alone has no word
    // A space stays inside its field: three fields, the second word is the text "-0.1".
    EXPECT_EQ(model.bigram("a b", "-0.1"), (Entry{-0.3f * ln10, 0.0f}));
    EXPECT_EQ(model.bigram("p", ""), (Entry{-0.5f * ln10, -0.2f * ln10}));  // two tabs: an empty word
    EXPECT_EQ(model.bigramCount(), 2u);
    EXPECT_TRUE(warnings().empty());
}

TEST_F(ARPALanguageModelTest, EachMalformedLineIsWarnedAboutAndSkipped) {
    const auto model = load(
        "\\1-grams:\nabc\tone\n-1\tgood\n\t-1\tempty-first\n \n-1e\tx\n"
        "\\3-grams:\nnope\ta\tb\tc\n");
    EXPECT_EQ(warnings(), (std::vector<std::string>{"Skipping malformed ARPA line: abc\tone",
                                                    "Skipping malformed ARPA line: -1e\tx",
                                                    "Skipping malformed ARPA line: nope\ta\tb\tc"}));
    EXPECT_EQ(model.unigramCount(), 2u);
    EXPECT_TRUE(model.unigram("good"));
    EXPECT_TRUE(model.unigram("empty-first"));  // the leading tab goes with the trimming
}

TEST(ARPANumberTest, TheWholeFieldInTheCLocale) {
    const std::vector<std::pair<std::string, float>> accepted{
        {"-1.0", -1.0f}, {"+0.5", 0.5f}, {"1e-3", 1e-3f}, {".5", 0.5f}, {"5.", 5.0f},
        {"-0", -0.0f},   {"0x1p-2", 0.25f}, {"1e60", INFINITY}, {"-inf", -INFINITY}};
    for (const auto& [text, value] : accepted) {
        SCOPED_TRACE(text);
        const auto parsed = arpaNumber(text);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(*parsed, value);
    }
    EXPECT_TRUE(std::isnan(*arpaNumber("nan")));
    for (const std::string text : {"", " -1", "\t1", "-1 ", "1,5", "abc", "1e", "--1", "1.0.0", "0x"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(arpaNumber(text));
    }
}

// The usual "-d.dddd" forms take a quicker way than the library: they must
// still come out bit for bit as the C library reads them, at the edges of
// that way too (digit counts, the largest exact mantissa, leading zeros).
TEST(ARPANumberTest, DecimalFormsAgreeWithTheCLibraryBitForBit) {
    std::vector<std::string> forms{"0",         "-0.0",       "7",          "-1.2345",    "16777216",
                                   "16777217",  "1677721.7",  "-0.000001",  "0.16777216", "999999999",
                                   "-9.99999999", "1234567890", "0000000001", "00.5",     "-0.30103",
                                   "3.4028235", "0.1",        "-2.5e0",     "1.",         "-.5"};
    std::mt19937 rng(5);
    for (int i = 0; i < 20000; ++i) {
        const int decimals = static_cast<int>(rng() % 10);
        std::string digits = std::to_string(rng() % 1000000000u);
        if (decimals > 0) digits.insert(digits.size() > static_cast<std::size_t>(decimals) ? digits.size() - decimals : 0, ".");
        if (digits.front() == '.') digits.insert(0, "0");
        forms.push_back((rng() % 2 ? "-" : "") + digits);
    }
    for (const std::string& text : forms) {
        SCOPED_TRACE(text);
        const auto parsed = arpaNumber(text);
        ASSERT_TRUE(parsed);
        const float expected = std::strtof(text.c_str(), nullptr);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(*parsed), std::bit_cast<std::uint32_t>(expected));
    }
}

TEST_F(ARPALanguageModelTest, LinesAreTrimmedAndTheEndNeedsNoMarkerNorLineFeed) {
    const auto model = load("\\1-grams:  \r\n   -1\tspaced\t-0.5  \t\r\n\\2-grams:\n-0.3\tspaced\tlast");
    EXPECT_EQ(model.unigram("spaced"), (Entry{-ARPALanguageModel::ln10(), -0.5f * ARPALanguageModel::ln10()}));
    EXPECT_EQ(model.bigram("spaced", "last"), (Entry{-0.3f * ARPALanguageModel::ln10(), 0.0f}));
}

TEST_F(ARPALanguageModelTest, ALineThatIsNotUtf8IsSkippedWithItsNumberAndReadingGoesOn) {
    const auto model = load("\\1-grams:\n-1\tbefore\n-1\tbad\xff\xfe\n-1\t\xe4\xbd\xa0\xe5\xa5\xbd\n-1\tafter\n");
    EXPECT_TRUE(model.unigram("before"));
    EXPECT_TRUE(model.unigram("\u4f60\u597d"));
    EXPECT_TRUE(model.unigram("after"));
    EXPECT_EQ(model.unigramCount(), 3u);
    EXPECT_EQ(warnings(), std::vector<std::string>{"Skipping ARPA line 3: not valid UTF-8"});
}

TEST_F(ARPALanguageModelTest, LinesLongerThanAChunkAndManyChunks) {
    const std::string longWord(3 * ARPALineReader::chunkSize / 2, 'w');
    std::string text = "\\1-grams:\n-1\t" + longWord + "\t-0.5\n";
    for (int i = 0; i < 20000; ++i) text += "-0.5\tword" + std::to_string(i) + "\n";
    text += "\\2-grams:\n";
    for (int i = 0; i < 20000; ++i) text += "-0.25\tword" + std::to_string(i) + "\tword" + std::to_string(i + 1) + "\n";
    const auto model = load(text);
    EXPECT_EQ(model.unigramCount(), 20001u);
    EXPECT_EQ(model.bigramCount(), 20000u);
    EXPECT_TRUE(model.unigram(longWord));
    EXPECT_TRUE(model.bigram("word19999", "word20000"));
    EXPECT_FLOAT_EQ(model.score("word7", "word6"), -0.25f * ARPALanguageModel::ln10());
    // A copy holds the same words and entries on its own storage.
    ARPALanguageModel copy = model;
    EXPECT_EQ(copy.bigram("word5", "word6"), model.bigram("word5", "word6"));
    EXPECT_EQ(copy.unigram(longWord), model.unigram(longWord));
}

TEST_F(ARPALanguageModelTest, ScoringBacksOffToUnigramsAndKnowsNoWordFor23Nats) {
    const auto model = load("\\1-grams:\n-1\ta\t-0.5\n-2\tb\t-0.7\n-3\tc\n\\2-grams:\n-0.1\ta\tb\t-0.9\n");
    const float ln10 = ARPALanguageModel::ln10();
    struct Row {
        const char* word;
        std::optional<std::string_view> previous;
        float expected;
    };
    const std::vector<Row> rows{
        {"b", "a", -0.1f * ln10},                                // the bigram
        {"c", "a", -0.5f * ln10 + -3.0f * ln10},                 // back-off of a plus unigram of c
        {"c", "c", -3.0f * ln10},                                // no back-off on c
        {"zz", "yy", -23.026f},                                  // unknown after unknown
        {"zz", "b", -0.7f * ln10 - 23.026f},                     // unknown after a known word
        {"b", std::nullopt, -2.0f * ln10},                       // no history: unigram only
        {"a", "unknown", -1.0f * ln10},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.word);
        EXPECT_FLOAT_EQ(model.score(r.word, r.previous), r.expected);
    }
    EXPECT_EQ(ARPALanguageModel::unknownWordLogProb, -23.026f);
    // A word that appears only in bigrams is still unknown as a unigram.
    ARPALanguageModel manual;
    manual.setBigram("x", "y", {-1.0f, 0.0f});
    EXPECT_FLOAT_EQ(manual.score("y"), -23.026f);
    EXPECT_FLOAT_EQ(manual.score("y", "x"), -1.0f);
    EXPECT_EQ(manual.unigramCount(), 0u);
}

// The header's counts only size the tables: one that overstates, understates,
// is absent or is no number gives the same model.
TEST_F(ARPALanguageModelTest, TheHeaderCountsAreOnlyAHint) {
    std::string body = "\\1-grams:\n";
    for (int i = 0; i < 3000; ++i) body += "-1\tw" + std::to_string(i) + "\t-0.5\n";
    body += "\\2-grams:\n";
    for (int i = 0; i < 3000; ++i) body += "-0.5\tw" + std::to_string(i) + "\tw" + std::to_string((i * 7) % 3000) + "\n";
    body += "-0.25\tw1\tw7\n";  // a repeated pair: the later line wins
    for (const std::string header : {"", "ngram 1=3000\nngram 2=3000\n", "ngram 1=1\nngram 2=2\n",
                                     "ngram 1=4000000000\nngram 2=99999999999\n", "ngram 1=x\nngram 2=-5\nngram =\n"}) {
        SCOPED_TRACE(header);
        const auto model = load("\\data\\\n" + header + "\n" + body);
        EXPECT_TRUE(warnings().empty());
        EXPECT_EQ(model.unigramCount(), 3000u);
        EXPECT_EQ(model.bigramCount(), 3000u);
        EXPECT_EQ(model.bigram("w1", "w7"), (Entry{-0.25f * ARPALanguageModel::ln10(), 0.0f}));
        EXPECT_EQ(model.bigram("w2999", "w2993"), (Entry{-0.5f * ARPALanguageModel::ln10(), 0.0f}));
        EXPECT_EQ(model.unigram("w2999"), (Entry{-ARPALanguageModel::ln10(), -0.5f * ARPALanguageModel::ln10()}));
        EXPECT_FALSE(model.bigram("w7", "w1"));
    }
}

TEST_F(ARPALanguageModelTest, AFileThatCannotBeOpened) {
    for (const fs::path& p : {dir_ / "missing.arpa", dir_.path()}) {
        auto model = ARPALanguageModel::load(p);
        ASSERT_FALSE(model);
        EXPECT_TRUE(model.error().is(ARPAError::kDomain, ARPAError::cannotOpen));
        EXPECT_EQ(model.error().description, "Cannot open ARPA file: " + p.string());
    }
}

}  // namespace
}  // namespace auralith
