/*
 * Checks the vocabulary's layout and the encoder. Group sizes are byte counts of the UTF-8
 * strings, while the table holds one entry per character, compared after canonical normalisation.
 * Characters outside the table are dropped, including a known letter that carries a combining
 * mark.
 */
#include "Auralith/tts/styletts2/StyleTTS2TextCleaner.h"

#include <gtest/gtest.h>

namespace auralith {
namespace {

namespace cleaner = StyleTTS2TextCleaner;
using Ids = std::vector<std::int32_t>;

TEST(StyleTTS2TextCleanerTest, TableHoldsTheFourGroupsInOrder) {
    // 28 bytes but 16 symbols, since the inverted marks, dash, ellipsis, guillemets and curly
    // quotes take 2 or 3 bytes each.
    EXPECT_EQ(cleaner::punctuationSymbols.size(), 28u);
    EXPECT_EQ(cleaner::ipaSymbols.size(), 223u);
    const auto& symbols = cleaner::symbols();
    // 1 pad + 16 punctuation + 52 letters + 108 IPA symbols = 177.
    ASSERT_EQ(symbols.size(), 177u);
    EXPECT_EQ(cleaner::symbolToId().size(), 177u);
    EXPECT_EQ(symbols[0], "$");
    EXPECT_EQ(symbols[16], " ");
    EXPECT_EQ(symbols[17], "A");
    EXPECT_EQ(symbols[68], "z");
    EXPECT_EQ(symbols[174], "'\u0329");
    EXPECT_EQ(symbols[175], "'");
    EXPECT_EQ(symbols[176], "\u1D7B");
    // Every symbol maps back to its own position, so none is listed twice.
    for (std::size_t i = 0; i < symbols.size(); ++i) EXPECT_EQ(cleaner::symbolToId().at(symbols[i]), i);
}

TEST(StyleTTS2TextCleanerTest, EncodesCharactersByCanonicalEquivalence) {
    const struct {
        const char* text;
        bool pad;
        Ids ids;
    } cases[] = {
        {"", true, {0}},
        {"", false, {}},
        {"\u02C8\u00E6", true, {0, 156, 72}},
        {" ", false, {16}},
        {"$", false, {0}},
        {"g\u0261", false, {49, 92}},
        {"\u0259\u026A\u028A\u0279\u02CC\u02D0", false, {83, 102, 135, 123, 157, 158}},
        {";:,.!?\u00A1\u00BF\u2014\u2026\"\u00AB\u00BB\u201C\u201D", false,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        // An apostrophe with a combining line below is one character of its own.
        {"'\u0329", false, {174}},
        {"'", false, {175}},
        {"n\u0329", false, {}},
        {"an\u0329a", false, {43, 43}},
        // Decomposed c with cedilla is the precomposed symbol.
        {"c\u0327", false, {78}},
        {"a\tb\nc 1\u1D4A", false, {43, 44, 45, 16}},
        {"AZaz", false, {17, 42, 43, 68}},
        {"h\u0259\u02C8lo\u028A w\u025D\u02D0ld", true, {0, 50, 83, 156, 54, 57, 135, 16, 65, 88, 158, 54, 46}},
    };
    for (const auto& c : cases) EXPECT_EQ(cleaner::encode(c.text, c.pad), c.ids) << c.text;
    // Each capital letter's id is 17 plus its offset from A; for example, Z gives 42.
    for (char letter = 'A'; letter <= 'Z'; ++letter)
        EXPECT_EQ(cleaner::encode(std::string(1, letter), false), Ids{17 + letter - 'A'});
}

}  // namespace
}  // namespace auralith
