/*
 * Tests for loading custom vocabularies and cleaning their terms. Each term is cleaned and warned
 * about in a fixed order, and the vocabulary-size rule is checked at its edge. A JSON file fills
 * in defaults for any settings it leaves out. Bad files fail with the reader's error and log
 * nothing. A config writes back only the keys that are set, and a plain text list of terms with
 * aliases loads with its own rules.
 */
#include "Auralith/asr/vocabulary/CustomVocabulary.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/log/CaptureSink.h"
#include "platform/log/Log.h"
#include "platform/testsupport/TempHome.h"
#include "platform/values/Files.h"
#include "platform/values/Json.h"

namespace {

using namespace auralith;
using Strings = std::vector<std::string>;

// Each row pins the cleaned text and the exact warning list in order, e.g. control characters
// before unusual ones. Whitespace-only text like three spaces passes through unchanged and
// unwarned, while a tab inside a word is removed rather than replaced.
TEST(CustomVocabularySanitizer, CleansAndWarnsInOrder) {
    const std::string diacritics = "contains diacritics - consider adding ASCII alias";
    struct Row {
        std::string in;
        std::string out;
        Strings warnings;
    };
    const Row rows[] = {
        {"Caf\u00E9", "Caf\u00E9", {diacritics}},
        {"R2D2", "R2D2", {"contains numbers", "contains unusual characters"}},
        {"\t\n", "", {"contains control characters"}},
        {"   ", "   ", {}},
        {"New\tYork", "NewYork", {"contains control characters"}},
        {"rock 'n' roll-over", "rock 'n' roll-over", {}},
        {"Ac\u200Bme\r\n", "Ac\u200Bme", {"contains control characters", "contains unusual characters"}},
        {"a\u00A0b\u0001", "ab\u0001", {"contains control characters", "contains unusual characters"}},
        {"\uD55C\uAD6D", "\uD55C\uAD6D", {}},  // Hangul decomposes but carries no diacritic
        {"C++", "C++", {"contains unusual characters"}},
    };
    for (const auto& row : rows) {
        const auto cleaned = CustomVocabularyContext::sanitizeTerm(row.in);
        // Streaming the input names the failing row, since the loop otherwise reports every row at
        // the same place.
        EXPECT_EQ(cleaned.text, row.out) << row.in;
        EXPECT_EQ(cleaned.warnings, row.warnings) << row.in;
    }
}

// Sizes 0 and 10 get the first config and 11 the second, so the switch lies between 10 and 11.
TEST(ContextBiasingConstantsTest, VocabularySizeRule) {
    using ContextBiasingConstants::configForVocabSize;
    EXPECT_EQ(configForVocabSize(0), (ContextBiasingConstants::VocabSizeConfig{0.5f, 3.0f}));
    EXPECT_EQ(configForVocabSize(10), (ContextBiasingConstants::VocabSizeConfig{0.5f, 3.0f}));
    EXPECT_EQ(configForVocabSize(11), (ContextBiasingConstants::VocabSizeConfig{0.6f, 2.5f}));
}

class CustomVocabularyFiles : public ::testing::Test {
protected:
    // EXPECT_TRUE rather than ASSERT_TRUE: a failed write is reported but still returns the path,
    // so the load that follows fails visibly.
    std::filesystem::path write(const std::string& name, std::string_view content) {
        const auto path = dir_ / name;
        EXPECT_TRUE(platform::writeFileAtomically(path, content));
        return path;
    }
    // One temporary directory per test, so files with the same name in different tests never
    // collide.
    testsupport::TempDir dir_;
};

TEST_F(CustomVocabularyFiles, JsonWithOnlyTermsGetsTheDefaults) {
    // The unknown key "other" must be ignored rather than rejected, and every setting the file
    // omits takes the default asserted below.
    auto context = CustomVocabularyContext::load(write("v.json", R"({"terms":[{"text":"Parlowen"}],"other":1})"));
    ASSERT_TRUE(context) << context.error().description;
    ASSERT_EQ(context->terms.size(), 1u);
    EXPECT_EQ(context->terms[0].text, "Parlowen");
    EXPECT_EQ(context->terms[0].textLowercased, "parlowen");
    // Weight and aliases are optionals that stay empty when absent; they are not filled with
    // defaults.
    EXPECT_FALSE(context->terms[0].weight);
    EXPECT_FALSE(context->terms[0].aliases);
    EXPECT_FLOAT_EQ(context->alpha, 0.5f);
    EXPECT_FLOAT_EQ(context->minCtcScore, -12.0f);
    EXPECT_FLOAT_EQ(context->minSimilarity, 0.52f);
    EXPECT_FLOAT_EQ(context->minCombinedConfidence, 0.54f);
    EXPECT_EQ(context->minTermLength, 3);
}

TEST_F(CustomVocabularyFiles, JsonTermsAreSanitisedLoggedAndDropped) {
    platform::ScopedLogCapture log;
    // Logged terms are shown unredacted so the messages can be compared word for word, and
    // redaction is switched back on before comparing.
    platform::setRedactPrivate(false);
    auto context = CustomVocabularyContext::load(write("v.json", R"({
        "alpha": 0.9, "minTermLength": 5, "minSimilarity": 0.7,
        "terms": [
          {"text": "Caf\u00e9", "weight": 2.5, "aliases": ["\t", "cafe"], "tokenIds": [4, 5], "ctcTokenIds": [7]},
          {"text": "\t\n"},
          {"text": "ZED", "aliases": ["\n", ""]}
        ]})"));
    ASSERT_TRUE(context) << context.error().description;
    ASSERT_EQ(context->terms.size(), 2u);
    EXPECT_EQ(context->terms[0], CustomVocabularyTerm("Caf\u00E9", 2.5f, Strings{"cafe"}, std::vector<int>{4, 5},
                                                      std::vector<int>{7}));
    EXPECT_EQ(context->terms[1].text, "ZED");
    EXPECT_EQ(context->terms[1].textLowercased, "zed");
    // Only the terms produce the expected log lines; the aliases dropped here add no line in this
    // category.
    EXPECT_FALSE(context->terms[1].aliases);  // every alias sanitised away: absent, not empty
    EXPECT_FLOAT_EQ(context->alpha, 0.9f);
    EXPECT_FLOAT_EQ(context->minSimilarity, 0.7f);
    EXPECT_EQ(context->minTermLength, 5);

    std::vector<std::string> messages;
    for (const auto& line : log->linesOfCategory("CustomVocabulary")) messages.push_back(line.message);
    platform::setRedactPrivate(true);
    // The term that cleans down to nothing logs its warning first and then its skip, and it does
    // not appear in the loaded terms.
    EXPECT_EQ(messages, (Strings{"Term 'Caf\u00E9': contains diacritics - consider adding ASCII alias",
                                 "Term '\t\n': contains control characters",
                                 "Term '\t\n' is empty after sanitization, skipping"}));
}

TEST_F(CustomVocabularyFiles, JsonFailuresPassTheReadersErrorAndLogNothing) {
    // Each case breaks a different rule: unclosed syntax, a missing "terms", a term without
    // "text", a non-integer token id, and a non-number alpha.
    const std::pair<const char*, const char*> files[] = {
        {"syntax", "{\"terms\": ["},
        {"noTerms", "{\"alpha\": 0.5}"},
        {"noText", "{\"terms\": [{\"weight\": 1}]}"},
        {"wrongType", "{\"terms\": [{\"text\": \"a\", \"tokenIds\": [\"x\"]}]}"},
        {"wrongAlpha", "{\"terms\": [], \"alpha\": \"high\"}"},
    };
    platform::ScopedLogCapture log;
    for (const auto& [name, content] : files) {
        auto context = CustomVocabularyContext::load(write(name, content));
        ASSERT_FALSE(context) << name;
        // The error keeps the JSON reader's domain instead of being rewrapped by the loader.
        EXPECT_EQ(context.error().domain, platform::kJsonErrorDomain) << name;
    }
    auto missing = CustomVocabularyContext::load(dir_ / "absent.json");
    ASSERT_FALSE(missing);
    // A missing file fails with the file layer's notFound code, not a JSON error.
    EXPECT_EQ(missing.error().code, static_cast<int>(platform::FileErrorCode::notFound));
    EXPECT_TRUE(log->linesOfCategory("CustomVocabulary").empty());
}

TEST_F(CustomVocabularyFiles, ConfigAndTermWriteBackWithTheirKeys) {
    CustomVocabularyConfig config;
    config.terms.emplace_back("Acme", 10.0f, Strings{"acme corp"});
    config.minTermLength = 4;
    // Unset optionals such as alpha are left out of the encoding entirely, and the weight is
    // written as 10.0.
    EXPECT_EQ(platform::encodeJson(config.toJson()).value(),
              R"({"terms":[{"text":"Acme","weight":10.0,"aliases":["acme corp"]}],"minTermLength":4})");
    auto back = CustomVocabularyConfig::fromJson(config.toJson());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->terms, config.terms);
    EXPECT_EQ(back->minTermLength, 4);
    // The round trip keeps alpha unset rather than giving it a default.
    EXPECT_FALSE(back->alpha);
}

TEST_F(CustomVocabularyFiles, TextList) {
    // Lines exercise the format: an indented comment, blank and whitespace-only lines, a CRLF
    // ending, and "term: aliases" with empty aliases dropped. A line whose term is empty after
    // trimming yields no term, and a colon followed by nothing leaves aliases absent.
    auto context = CustomVocabularyContext::loadTextList(write("list.txt",
                                                               "  # a comment\n"
                                                               "\n"
                                                               "Acme: acme corp, , ACME\r\n"
                                                               "   \n"
                                                               "Parlowen\n"
                                                               "\t:\n"
                                                               "R2D2 :\n"
                                                               "Zed: \t\n"));
    ASSERT_TRUE(context) << context.error().description;
    ASSERT_EQ(context->terms.size(), 4u);
    // List terms get weight 10.0, and "ACME" is kept as an alias although it differs from the term
    // only in case.
    EXPECT_EQ(context->terms[0], CustomVocabularyTerm("Acme", 10.0f, Strings{"acme corp", "ACME"}));
    EXPECT_EQ(context->terms[1], CustomVocabularyTerm("Parlowen", 10.0f));
    EXPECT_EQ(context->terms[2], CustomVocabularyTerm("R2D2", 10.0f));
    EXPECT_EQ(context->terms[3], CustomVocabularyTerm("Zed", 10.0f));
    for (const auto& term : context->terms) {
        EXPECT_FALSE(term.tokenIds);
        EXPECT_FALSE(term.ctcTokenIds);
    }
    EXPECT_FLOAT_EQ(context->alpha, 0.5f);
    EXPECT_FLOAT_EQ(context->minCtcScore, -12.0f);
    EXPECT_FLOAT_EQ(context->minCombinedConfidence, 0.54f);
    EXPECT_EQ(context->minTermLength, 3);

    EXPECT_FALSE(CustomVocabularyContext::loadTextList(dir_ / "absent.txt"));
    // One line of bytes that are not valid UTF-8 fails the whole load, not just that line.
    EXPECT_FALSE(CustomVocabularyContext::loadTextList(write("bad.txt", "Acme\n\xFF\xFE\n")));
}

}  // namespace
