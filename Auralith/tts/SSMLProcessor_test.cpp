/*
 * Checks SSMLProcessor::process against a table of inputs. For each case it compares the output
 * text, and the overrides reduced to index, word and raw triples, with the expected values.
 * Separate tests cover how phoneme strings split into tokens and scalar tokens, the order and
 * attributes that SSMLTagParser::parse returns, and the word boundaries that wordCount uses.
 */
#include "Auralith/tts/SSMLProcessor.h"

#include <gtest/gtest.h>

namespace auralith {
namespace {

using Strings = std::vector<std::string>;

// Holds only the override fields that the table compares; tokens and scalarTokens are checked in
// PhonemeTokensAndScalarTokens instead.
struct Override {
    int wordIndex;
    std::string word;
    std::string raw;
};

// Keeps the order that process returns, so each expected list must follow it; "same word twice"
// expects y before x.
std::vector<Override> summary(const std::vector<TtsPhoneticOverride>& overrides) {
    std::vector<Override> out;
    for (const auto& o : overrides) out.push_back({o.wordIndex, o.word, o.raw});
    return out;
}

// Declared in the same namespace as Override, so vector equality inside EXPECT_EQ finds it by
// argument-dependent lookup.
bool operator==(const Override& a, const Override& b) {
    return a.wordIndex == b.wordIndex && a.word == b.word && a.raw == b.raw;
}
// gtest calls this to print Override values in failure messages instead of dumping raw bytes.
void PrintTo(const Override& o, std::ostream* os) { *os << "{" << o.wordIndex << ", " << o.word << ", " << o.raw << "}"; }

TEST(SSMLProcessorTest, ReplacesTagsAndPlacesOverrides) {
    struct Case {
        const char* name;
        std::string input;
        std::string text;
        std::vector<Override> overrides;
    };
    // wordIndex counts words in the output text, after substitutions. In "replacements before",
    // "Please say twenty-one" gives Please 0, say 1, twenty 2, one 3, so tomato is 4 and potato 6.
    // The expected index 1 in "after an emoji" means the emoji counts as a word, and "a#b" counts
    // as one word.
    const Case cases[] = {
        {"no tag", "a > b & c", "a > b & c", {}},
        {"capitals", "<PHONEME PH=\"x\">word</PHONEME>", "word", {{0, "word", "x"}}},
        {"alphabet alone", "<phoneme alphabet=\"ipa\">word</phoneme>", "<phoneme alphabet=\"ipa\">word</phoneme>", {}},
        {"nested in a sub", "<sub alias=\"v\"><phoneme ph=\"p\">w</phoneme></sub>", "<sub alias=\"v\">w</sub>",
         {{3, "w", "p"}}},  // the sub markup left in the text counts: sub, alias, v
        {"mixed quotes", "<sub alias=\"vee'>w</sub> x", "vee x", {}},
        {"say tomato", "Say <phoneme ph=\"t\">tomato</phoneme> and <phoneme ph=\"p\">potato</phoneme>.",
         "Say tomato and potato.", {{1, "tomato", "t"}, {3, "potato", "p"}}},
        {"replacements before",
         "<sub alias=\"Please say\">Say</sub> <say-as interpret-as=\"cardinal\">21</say-as> "
         "<phoneme ph=\"t\">tomato</phoneme> and <phoneme ph=\"p\">potato</phoneme>.",
         "Please say twenty-one tomato and potato.", {{4, "tomato", "t"}, {6, "potato", "p"}}},
        {"open word", "re<phoneme ph=\"d\">do</phoneme> it", "redo it", {{0, "do", "d"}}},
        {"emoji property", "a#b <phoneme ph=\"c\">c</phoneme>", "a#b c", {{1, "c", "c"}}},
        {"after an emoji", "\U0001F600 <phoneme ph=\"x\">hi</phoneme> <sub alias=\"yo\">y</sub>", "\U0001F600 hi yo",
         {{1, "hi", "x"}}},
        {"same word twice", "<phoneme ph=\"a\">x</phoneme><phoneme ph=\"b\">y</phoneme>", "xy",
         {{0, "y", "b"}, {0, "x", "a"}}},
        {"padded content", "<phoneme ph=\"a\"> x\t</phoneme>!", " x\t!", {{0, "x", "a"}}},
        {"digits say-as vanishes", "a <say-as interpret-as=\"digits\">abc</say-as>b", "a b", {}},
        {"unknown kind", "a<say-as interpret-as=\"currency\"> $5 </say-as>b", "a $5 b", {}},
        {"no interpret-as", "<say-as format=\"mdy\">1/2/3</say-as>", "<say-as format=\"mdy\">1/2/3</say-as>", {}},
        {"no blank after the name", "<phonemeph=\"a\">x</phonemeph>", "<phonemeph=\"a\">x</phonemeph>", {}},
    };
    for (const auto& c : cases) {
        // Labels any failure with the case name, because the loop would otherwise give no clue
        // which row failed.
        SCOPED_TRACE(c.name);
        const auto result = SSMLProcessor::process(c.input);
        EXPECT_EQ(result.text, c.text);
        EXPECT_EQ(summary(result.phoneticOverrides), c.overrides);
    }
}

// Tokens split ph on whitespace, while scalarTokens holds one entry per Unicode scalar, blanks
// included. So "oʊ" becomes "o" and "ʊ", and the joined "həloʊ" gives five.
TEST(SSMLProcessorTest, PhonemeTokensAndScalarTokens) {
    const auto spaced = SSMLProcessor::process("<phoneme ph=\"h ə l oʊ\">hello</phoneme>");
    ASSERT_EQ(spaced.phoneticOverrides.size(), 1u);
    EXPECT_EQ(spaced.phoneticOverrides[0].tokens, (Strings{"h", "ə", "l", "oʊ"}));
    EXPECT_EQ(spaced.phoneticOverrides[0].scalarTokens, (Strings{"h", " ", "ə", " ", "l", " ", "o", "ʊ"}));

    const auto joined = SSMLProcessor::process("<phoneme ph=\"həloʊ\">hello</phoneme>");
    ASSERT_EQ(joined.phoneticOverrides.size(), 1u);
    EXPECT_EQ(joined.phoneticOverrides[0].tokens, (Strings{"həloʊ"}));
    EXPECT_EQ(joined.phoneticOverrides[0].scalarTokens.size(), 5u);

    EXPECT_EQ(SSMLProcessor::phonemeTokens(" a  b\t"), (Strings{"a", "b"}));
    // An empty string yields one empty token, not an empty list.
    EXPECT_EQ(SSMLProcessor::phonemeTokens(""), (Strings{""}));
    const auto untrimmed = SSMLProcessor::process("<phoneme ph=\" a \">x</phoneme>");
    EXPECT_EQ(untrimmed.phoneticOverrides.at(0).scalarTokens, (Strings{" ", "a", " "}));
    // raw keeps the blanks around the ph value untrimmed.
    EXPECT_EQ(untrimmed.phoneticOverrides.at(0).raw, " a ");
}

// parse returns tags from last to first. Attribute names match in any case, either quote kind
// works, a phoneme without an alphabet reports "ipa", and an empty alias is kept as "".
TEST(SSMLTagParserTest, ParsesAttributesLastTagFirst) {
    const std::string text =
        "<phoneme ph='a'>w</phoneme> <say-as interpret-as=\"date\" FORMAT='dmy'>1/2/2020</say-as> "
        "<sub ALIAS=\"\">gone</sub>";
    const auto tags = SSMLTagParser::parse(text);
    ASSERT_EQ(tags.size(), 3u);
    EXPECT_EQ(tags[0].type, SSMLParsedTag::TagType(SSMLParsedTag::Sub{"", "gone"}));
    EXPECT_EQ(tags[1].type, SSMLParsedTag::TagType(SSMLParsedTag::SayAs{"date", "dmy", "1/2/2020"}));
    EXPECT_EQ(tags[2].type, SSMLParsedTag::TagType(SSMLParsedTag::Phoneme{"ipa", "a", "w"}));
    EXPECT_EQ(tags[2].range.of(text), "<phoneme ph='a'>w</phoneme>");
    // The last tag in the text ends exactly at the end of the string, so ranges are end-exclusive
    // offsets.
    EXPECT_EQ(tags[0].range.end, text.size());
}

// A word counts only when some non-word character follows it before the offset. So "one" counts at
// 4 but not at 3, and the final word of "a, b; c" is not counted. The apostrophe stays inside
// "don't".
TEST(SSMLProcessorTest, WordCountEndsWordsAtOtherCharacters) {
    EXPECT_EQ(SSMLProcessor::wordCount("one two", 4), 1);
    EXPECT_EQ(SSMLProcessor::wordCount("one two", 3), 0);
    EXPECT_EQ(SSMLProcessor::wordCount("don't stop", 10), 1);
    EXPECT_EQ(SSMLProcessor::wordCount("a, b; c", 7), 2);
    EXPECT_EQ(SSMLProcessor::wordCount("", 0), 0);
}

}  // namespace
}  // namespace auralith
