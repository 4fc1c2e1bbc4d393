/*
 * Checks the English tagger's classes on short sentences and the byte ranges it reports for words.
 * Also checks what tests expect of the fake tagger: a tag handed out for each position, and a
 * record of the texts it was asked about.
 */
#include "platform/text/LexicalTagger.h"

#include <gtest/gtest.h>

#include "platform/text/testing/FakeLexicalTagger.h"

namespace {

using namespace platform::text;
using C = LexicalClass;

// The classes of the words of `text`, in order.
std::vector<std::optional<LexicalClass>> classesOf(std::string_view text) {
    // A fresh tagger is used for each call. Only the classes are kept, and the ranges are dropped.
    EnglishLexicalTagger tagger;
    std::vector<std::optional<LexicalClass>> out;
    for (const auto& w : tagger.tag(text)) out.push_back(w.lexicalClass);
    return out;
}

TEST(EnglishLexicalTagger, ArticlesBeforeNounsAreDeterminers) {
    struct Case {
        const char* text;
        std::vector<std::optional<LexicalClass>> classes;
    };
    const Case cases[] = {
        {"A dog barked.", {C::determiner, C::noun, C::verb}},
        {"She saw an owl and a cat", {C::pronoun, C::verb, C::determiner, C::noun, C::conjunction, C::determiner, C::noun}},
        {"an hour ago", {C::determiner, C::noun, C::noun}},
        {"It was a beautiful day", {C::pronoun, C::verb, C::determiner, C::adjective, C::noun}},
        {"I want to read quickly", {C::pronoun, C::verb, C::preposition, C::verb, C::adverb}},
        {"the 3 houses", {C::determiner, C::number, C::noun}},
        {"Oh, they don\u2019t know!", {C::interjection, C::pronoun, C::verb, C::verb}},
    };
    // How the cases resolve: "quickly" matches "ly" with seven letters. "want" follows "I" and
    // "read" follows "to", so both are verbs. "ago" has no rule and falls to noun. "know" follows
    // "don't" once the curly apostrophe is normalised.
    for (const auto& c : cases) EXPECT_EQ(classesOf(c.text), c.classes) << c.text;
}

TEST(EnglishLexicalTagger, ReportsWordRangesWithoutPunctuationOrSpaces) {
    EnglishLexicalTagger tagger;
    const std::string text = "Well-known, isn't it?";
    std::vector<std::string_view> words;
    for (const auto& w : tagger.tag(text)) words.push_back(w.range.of(text));
    // The hyphen splits "Well-known" in two, while the apostrophe keeps "isn't" whole. Punctuation
    // and spaces yield no entries.
    EXPECT_EQ(words, (std::vector<std::string_view>{"Well", "known", "isn't", "it"}));
    EXPECT_TRUE(tagger.tag("").empty());
    EXPECT_TRUE(tagger.tag(" ,;! ").empty());
}

TEST(FakeLexicalTagger, HandsOutTagsByPosition) {
    FakeLexicalTagger tagger({C::verb, std::nullopt});
    auto words = tagger.tag("a b c");
    ASSERT_EQ(words.size(), 3u);
    // Ranges are byte offsets, so "c" sits at 4 to 5 in "a b c". Two tags were given, and the test
    // expects the third word to get none.
    EXPECT_EQ(words[0], (TaggedWord{{0, 1}, C::verb}));
    EXPECT_EQ(words[1].lexicalClass, std::nullopt);
    EXPECT_EQ(words[2], (TaggedWord{{4, 5}, std::nullopt}));
    // asked holds each text that was passed to tag.
    EXPECT_EQ(tagger.asked, (std::vector<std::string>{"a b c"}));
}

}  // namespace
