/*
 * Checks interpret on every say-as kind. This includes the fallbacks when content cannot be read,
 * unknown kinds and formats, and mismatched date formats. It also tests ordinalWords beyond its
 * table and formatDate's checks on the count of numbers and on months.
 */
#include "Auralith/tts/SayAsInterpreter.h"

#include <gtest/gtest.h>

namespace auralith {
namespace {

// Each case names a kind as written by a caller, so case and padding in interpretAs are exercised
// as well as content.
TEST(SayAsInterpreterTest, ReadsEachKind) {
    struct Case {
        const char* content;
        const char* interpretAs;
        std::optional<std::string_view> format;
        const char* expected;
    };
    // The date rows show the fallbacks. "12/25" with "mdy" has too few numbers, "13" is no month,
    // and "xyz" reads as "mdy". Each failed reading returns the trimmed content.
    const Case cases[] = {
        // Unknown kinds give the content as passed; known ones read the trimmed text.
        {"  $5 ", "currency", std::nullopt, "  $5 "},
        {" 42 ", "Cardinal", std::nullopt, "forty-two"},
        {"42", " NUMBER ", std::nullopt, "forty-two"},
        {"42", "cardinal", std::nullopt, "forty-two"},
        {" abc ", "cardinal", std::nullopt, "abc"},
        {"1,234", "cardinal", std::nullopt, "one thousand two hundred thirty-four"},
        {"12-3", "cardinal", std::nullopt, "12-3"},
        {"-5", "cardinal", std::nullopt, "minus five"},
        {"ABC", "characters", std::nullopt, "A B C"},
        {"e\u0301t\u00E9", "spell-out", std::nullopt, "e\u0301 t \u00E9"},
        {"1", "ordinal", std::nullopt, "first"},
        {"12", "ordinal", std::nullopt, "twelfth"},
        {"21", "ordinal", std::nullopt, "twenty-first"},
        {"22", "ordinal", std::nullopt, "twenty-second"},
        {"100", "ordinal", std::nullopt, "one hundredth"},
        {"101", "ordinal", std::nullopt, "one hundred first"},
        {"111", "ordinal", std::nullopt, "one hundred eleventh"},
        {"112", "ordinal", std::nullopt, "one hundred twelfth"},
        {"113", "ordinal", std::nullopt, "one hundred thirteenth"},
        {"120", "ordinal", std::nullopt, "one hundred twentieth"},
        {"the 3rd", "ordinal", std::nullopt, "third"},
        {"first", "ordinal", std::nullopt, "first"},
        {"2024", "digits", std::nullopt, "two zero two four"},
        {"abc", "digits", std::nullopt, ""},
        {"12/25/2024", "date", std::nullopt, "December twenty-fifth twenty twenty-four"},
        {"31/12/2024", "date", "dmy", "thirty-first December twenty twenty-four"},
        {"31/12/2024", "date", "mdy", "31/12/2024"},
        {"2024-12-25", "date", "YMD", "twenty twenty-four December twenty-fifth"},
        {"12/25", "date", "md", "December twenty-fifth"},
        {"12/25", "date", "mdy", "12/25"},
        {"13", "date", "m", "13"},
        {"2005", "date", "y", "two thousand five"},
        {"12/25/2024", "date", "xyz", "December twenty-fifth twenty twenty-four"},
        {"soon", "date", std::nullopt, "soon"},
        {"1900", "date", "y", "nineteen hundred"},
        {"1905", "date", "y", "nineteen oh five"},
        {"1984", "date", "y", "nineteen eighty-four"},
        {"2000", "date", "y", "two thousand"},
        {"999", "date", "y", "nine hundred ninety-nine"},
        {"12:00", "time", std::nullopt, "twelve o'clock"},
        {"3:05", "time", std::nullopt, "three oh five"},
        {"14:30", "time", std::nullopt, "fourteen thirty"},
        {"14:30:15", "time", std::nullopt, "fourteen thirty"},
        {"5'", "time", std::nullopt, "five minutes"},
        {"1'30\"", "time", std::nullopt, "one minute thirty seconds"},
        {"0'0\"", "time", std::nullopt, "0'0\""},
        {"noon", "time", std::nullopt, "noon"},
        {"(555) 123-4567", "telephone", std::nullopt, "five five five one two three four five six seven"},
        {"3/4", "fraction", std::nullopt, "three quarters"},
        {"1/2", "fraction", std::nullopt, "one half"},
        {"0/5", "fraction", std::nullopt, "zero fifths"},
        {"2/3", "fraction", std::nullopt, "two thirds"},
        {"1/8", "fraction", std::nullopt, "one eighth"},
        {"1/0", "fraction", std::nullopt, "1/0"},
        {"1/2/3", "fraction", std::nullopt, "1/2/3"},
        {"1 1/2", "fraction", std::nullopt, "one and one half"},
        {"1+1/2", "fraction", std::nullopt, "one and one half"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SayAsInterpreter::interpret(c.content, c.interpretAs, c.format), c.expected)
            << c.interpretAs << " of \"" << c.content << "\"";
}

// These values fall outside kOrdinals and take each rewrite path: round numbers, digit endings,
// teens and spelling 0.
TEST(SayAsInterpreterTest, OrdinalWordsBeyondTheTable) {
    EXPECT_EQ(SayAsInterpreter::ordinalWords(0), "zeroth");
    EXPECT_EQ(SayAsInterpreter::ordinalWords(1000), "one thousandth");
    EXPECT_EQ(SayAsInterpreter::ordinalWords(1003), "one thousand third");
    EXPECT_EQ(SayAsInterpreter::ordinalWords(1000000), "one millionth");
    EXPECT_EQ(SayAsInterpreter::ordinalWords(58), "fifty-eighth");
    EXPECT_EQ(SayAsInterpreter::ordinalWords(99), "ninety-ninth");
    EXPECT_EQ(SayAsInterpreter::ordinalWords(2013), "two thousand thirteenth");
}

// Extra numbers are ignored, while too few numbers or a month outside 1 to 12 give an empty
// string.
TEST(SayAsInterpreterTest, FormatDateNeedsItsNumbersAndValidMonths) {
    EXPECT_EQ(SayAsInterpreter::formatDate({12, 25, 2024, 7}, "mdy"), "December twenty-fifth twenty twenty-four");
    EXPECT_EQ(SayAsInterpreter::formatDate({25, 12}, "dm"), "twenty-fifth December");
    EXPECT_EQ(SayAsInterpreter::formatDate({3}, "d"), "third");
    EXPECT_EQ(SayAsInterpreter::formatDate({0}, "m"), "");
    EXPECT_EQ(SayAsInterpreter::formatDate({12, 25}, "ymd"), "");
    EXPECT_EQ(SayAsInterpreter::formatDate({}, "y"), "");
}

}  // namespace
}  // namespace auralith
