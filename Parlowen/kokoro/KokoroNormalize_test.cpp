/*
 * Pins the exact output of KokoroPhonemizer::normalize, spaces included, for money, ordinals,
 * decimals, integers, years, symbols and web addresses, and checks numberWords, yearWords and
 * parseInteger directly. Each table row pairs an input with its expected string and an optional
 * reason. expectNormalized checks every row with the non-fatal EXPECT_EQ, so one failing row does
 * not hide the others.
 */
#include <gtest/gtest.h>

#include <string>

#include "Parlowen/kokoro/KokoroPhonemizer.h"

namespace parlowen {
namespace {

// One table row; `why` defaults to empty and only shows up in the failure message.
struct Case {
    const char* input;
    const char* expected;
    const char* why = "";
};

// Walks the half-open range [begin, end). The angle quotes around the input in the message make
// its leading or trailing spaces visible.
void expectNormalized(const Case* begin, const Case* end) {
    for (auto c = begin; c != end; ++c)
        EXPECT_EQ(KokoroPhonemizer::normalize(c->input), c->expected) << "input: \u2039" << c->input << "\u203A " << c->why;
}

// Rewritten amounts come wrapped in one space on each side. So "It costs $5." keeps its own space
// and gains another, giving two spaces before "five", and the expected strings depend on that
// doubling.
TEST(KokoroNormalize, MoneyInEachCurrency) {
    const Case cases[] = {
        {"$5", " five dollars "},
        {"$1", " one dollar "},
        {"$1.50", " one dollar and fifty cents "},
        {"$3.00", " three dollars ", "no cents when they are zero"},
        {"$5.5", " five dollars and fifty cents ", "one digit of cents is tens"},
        {"$0.99", " zero dollars and ninety nine cents "},
        {"$0.01", " zero dollars and one cent "},
        {"\u20AC1,000", " one thousand euros "},
        {"\u00A32.50", " two pounds and fifty pence ", "pence is plural already"},
        {"\u00A31.01", " one pound and one pence "},
        {"$ 5", "$  five ", "a sign apart from its number is no amount"},
        {"$1,234.56", " one thousand two hundred thirty four dollars and fifty six cents "},
        {"It costs $5.", "It costs  five dollars ."},
        {"$5, 6", " five dollars ,  six ", "the comma after an amount is punctuation"},
    };
    expectNormalized(std::begin(cases), std::end(cases));
}

// The "1th" row shows the suffix is only recognised, not checked against the number. The 20-digit
// row shows that a value which cannot be parsed is left exactly as written.
TEST(KokoroNormalize, Ordinals) {
    const Case cases[] = {
        {"1st", " first "},
        {"22nd", " twenty second "},
        {"13th", " thirteenth "},
        {"40th", " fortieth "},
        {"100th", " one hundredth "},
        {"1th", " first ", "the suffix is not compared with the number"},
        {"120th", " one hundred twentieth "},
        {"112th", " one hundred twelfth "},
        {"99999999999999999999th", "99999999999999999999th", "past 64 bits it stays as written"},
        {"the 3rd time", "the  third  time"},
        {"5thing", " five thing", "no ordinal without a word boundary after the suffix"},
    };
    expectNormalized(std::begin(cases), std::end(cases));
}

// The year rows fix which four-digit values read as two pairs (1984, 2024, 2099) or as hundreds
// (1900, 1100). They also fix which fall back to plain number words (1905, 1099, 2000, 2100),
// while a grouped "1,984" is never read as a year.
TEST(KokoroNormalize, DecimalsIntegersAndYears) {
    const Case cases[] = {
        {"3.14", " three point one four "},
        {"-2.5", " minus two point five "},
        {"-0.5", " minus zero point five ", "the sign of a zero integer part is kept"},
        {"3.14.15", " three point one four . fifteen "},
        {"1984", " nineteen eighty four "},
        {"2024", " twenty twenty four "},
        {"2000", " two thousand "},
        {"1900", " nineteen hundred "},
        {"1905", " one thousand nine hundred five "},
        {"1100", " eleven hundred "},
        {"2099", " twenty ninety nine "},
        {"1099", " one thousand ninety nine "},
        {"2100", " two thousand one hundred "},
        {"1,984", " one thousand nine hundred eighty four ", "grouped digits are no year"},
        {"-7", " minus seven "},
        {"(-7)", "( minus seven )"},
        {"a -7", "a  minus seven "},
        {"1990-2000", " nineteen ninety - two thousand ", "a hyphen after a digit is a dash"},
        {"COVID-19", "COVID- nineteen ", "a hyphen after a letter is a dash"},
        {"3-2.5", " three - two point five "},
        {"5, 6", " five ,  six ", "a comma outside digit groups stays"},
        {"1,2,3", " one , two , three "},
        {"12,34", " twelve , thirty four "},
        {"1,2345", " one , two thousand three hundred forty five "},
        {"99999999999999999999", "99999999999999999999", "too large for 64 bits"},
        {"21", " twenty one "},
    };
    expectNormalized(std::begin(cases), std::end(cases));
}

// Curly and modifier apostrophes become the ASCII one. Each symbol in the table becomes a spaced
// word, and dotted names of three or more labels, or with a scheme, are spoken with "dot" and
// "slash".
TEST(KokoroNormalize, ApostrophesSymbolsAndAddresses) {
    const Case cases[] = {
        {"don\u2019t", "don't"},
        {"don\u02BCt", "don't"},
        {"50%", " fifty  percent "},
        {"a & b", "a  and  b"},
        {"+=*#/~<>", " plus  equals  times  number  slash  tilde  less than  greater than "},
        {"a @ b", "a  at  b"},
        {"https://a.b/c", "  a dot b slash c ", "one space from the wrapping, one for the scheme"},
        {"http://x.io/a_b", "  x dot io slash a underscore b "},
        {"www.example.com", " www dot example dot com "},
        {"a.bc", "a.bc", "a two-label name is no web address"},
        {"x.a.bc", " x dot a dot bc "},
        {"a.b@c.de", " a dot b at c dot de "},
        {"\u00A7", "\u00A7", "symbols outside the table stay for the phonemizer to drop"},
        {"", ""},
    };
    expectNormalized(std::begin(cases), std::end(cases));
}

// numberWords and yearWords are called without normalize, so no surrounding spaces are expected.
TEST(KokoroNormalize, NumberWordsAndYears) {
    EXPECT_EQ(KokoroPhonemizer::numberWords(0), "zero");
    EXPECT_EQ(KokoroPhonemizer::numberWords(-21), "minus twenty one");
    EXPECT_EQ(KokoroPhonemizer::numberWords(1984), "one thousand nine hundred eighty four");
    EXPECT_EQ(KokoroPhonemizer::yearWords(1805), "one thousand eight hundred five");
    EXPECT_EQ(KokoroPhonemizer::parseInteger("+12"), 12);
    EXPECT_EQ(KokoroPhonemizer::parseInteger("-12"), -12);
    // The exact signed 64-bit maximum still parses, while the next value up is rejected instead of
    // wrapping.
    EXPECT_EQ(KokoroPhonemizer::parseInteger("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(KokoroPhonemizer::parseInteger("9223372036854775808"), std::nullopt);
    // The rejected inputs cover empty text, a lone sign, doubled signs, trailing letters and
    // leading white space.
    for (const char* bad : {"", "-", "+", "+-1", "1a", " 1", "--1"})
        EXPECT_EQ(KokoroPhonemizer::parseInteger(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace parlowen
