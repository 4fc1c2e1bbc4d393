/*
 * Pins normalize to fixed input and output tables and checks the reading helpers and the rule
 * count directly. The golden rows cover each rule with its boundary cases, including text that
 * must come back unchanged. The second table covers what normalize does before the rules run. The
 * third test calls readGroup, readInteger, readIntegerText and readDecimal on their own, at the
 * int64 limits.
 */
#include "Auralith/tts/kokoro-ane/mandarin/MandarinNumberNormalizer.h"

#include <gtest/gtest.h>

namespace auralith {
namespace {

TEST(MandarinNumberNormalizer, GoldenTable) {
    const std::pair<std::string, std::string> rows[] = {
        // Dates
        {"2024年3月5号", "二零二四年三月五日"},
        {"2024年3月", "二零二四年三月"},
        {"2024-01-15", "二零二四年一月十五日"},
        {"2024/1/15", "二零二四年一月十五日"},
        {"2024年", "二零二四年"},
        {"98年", "九十八年"},
        {"2024-01-15日", "二千零二十四-一-十五日"},  // not a date: a Han character follows
        // Times
        {"12:30:45", "十二点三十分四十五秒"},
        {"9:05", "九点五分"},
        {"12:00", "十二点零分"},
        // Currency
        {"¥12.50", "十二点五元"},
        {"￥3", "三元"},
        {"$5", "五美元"},
        {"€2.05", "二点零五欧元"},
        {"£100", "一百英镑"},
        {"5元¥", "五元¥"},
        // Percent and fractions
        {"50%", "百分之五十"},
        {"0.5%", "百分之零点五"},
        {"3/4", "四分之三"},
        {"1/2/3", "二分之一/三"},
        // Decimals
        {"3.14", "三点一四"},
        {"5.00", "五"},
        {"5.10", "五点一"},
        {"5.01", "五点零一"},
        {"3.14.15", "三点一四.十五"},
        // Integers
        {"0", "零"},
        {"007", "七"},
        {"9999999999999999", "九千九百九十九兆九千九百九十九亿九千九百九十九万九千九百九十九"},
        {"10000000000000000", "一零零零零零零零零零零零零零零零零"},
        {"12345678901234567890", "12345678901234567890"},
        {"２０２４年", "二零二四年"},
        // Group readings
        {"10", "十"},
        {"20", "二十"},
        {"101", "一百零一"},
        {"110", "一百一十"},
        {"1001", "一千零一"},
        {"1010", "一千零一十"},
        {"10010", "一万零一十"},
        {"10100", "一万零一百"},
        {"110000", "十一万"},
        {"100000001", "一亿零一"},
        {"1000000000000", "一兆"},
        {"2222", "二千二百二十二"},
        {"没有数字的文本", "没有数字的文本"},
        {"", ""},
    };
    // Every row shares one EXPECT_EQ, so the input is streamed into the failure message to name
    // the row that failed.
    for (const auto& [in, out] : rows) EXPECT_EQ(MandarinNumberNormalizer::normalize(in), out) << in;
}

// Each of these rows reads differently from a plain run of the rules: there
// "1,000" gave 一,零, "-5" gave -五 (the voice then drops the sign and says 五)
// and a bare "１２" stayed as it was and was dropped later.
TEST(MandarinNumberNormalizer, GroupingCommasSignsAndDigitsOfAnyScript) {
    const std::pair<std::string, std::string> rows[] = {
        {"1,000", "一千"},
        {"1,234,567", "一百二十三万四千五百六十七"},
        {"$1,000.50", "一千点五美元"},
        {"1,2", "一,二"},          // not a digit group
        {"12,3456", "十二,三千四百五十六"},
        {"-5", "负五"},
        {"(-5)", "(负五)"},
        {"气温 -3.5度", "气温 负三点五度"},
        {"a-5", "a-五"},
        {"5-3", "五-三"},
        {"１２", "十二"},
        {"１２.５０", "十二点五"},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(MandarinNumberNormalizer::normalize(in), out) << in;
}

TEST(MandarinNumberNormalizer, ReadingsOnTheirOwn) {
    EXPECT_EQ(MandarinNumberNormalizer::readGroup(15, true), "十五");
    EXPECT_EQ(MandarinNumberNormalizer::readGroup(15, false), "一十五");
    EXPECT_EQ(MandarinNumberNormalizer::readInteger(100150), "十万零一百五十");
    // INT64_MAX lies above the 10^16 limit of four-digit groups, so readInteger falls back to one
    // word per digit.
    EXPECT_EQ(MandarinNumberNormalizer::readInteger(std::numeric_limits<std::int64_t>::max()),
              "九二二三三七二零三六八五四七七五八零七");
    EXPECT_EQ(MandarinNumberNormalizer::readIntegerText(""), "");
    EXPECT_EQ(MandarinNumberNormalizer::readIntegerText("08"), "八");
    // One past INT64_MAX: integerValue rejects it, and readIntegerText returns the digits as
    // given.
    EXPECT_EQ(MandarinNumberNormalizer::readIntegerText("9223372036854775808"), "9223372036854775808");
    EXPECT_EQ(MandarinNumberNormalizer::readDecimal("3.50"), "三点五");
    EXPECT_EQ(MandarinNumberNormalizer::readDecimal("3."), "三");
    // The integer part overflows int64, so it is read digit by digit, and the fraction is still
    // read after 点.
    EXPECT_EQ(MandarinNumberNormalizer::readDecimal("99999999999999999999.1"), "九九九九九九九九九九九九九九九九九九九九点一");
    // A change to the rule table must update this count.
    EXPECT_EQ(MandarinNumberNormalizer::rules().size(), 14u);
}

}  // namespace
}  // namespace auralith
