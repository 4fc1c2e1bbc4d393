/*
 * Rewrites the numbers in a text as Mandarin words through a series of regex passes. normalize
 * first removes grouping commas and turns a minus sign that opens a number into 负. It then runs
 * each rule of rules() over the whole text, in table order, so the more specific patterns (dates,
 * times, currency, percent, fractions) take their digits before the plain decimal and integer
 * rules run. Each reading gets its match groups from applyRule and builds words from readDigits
 * (digit by digit), readIntegerText and readInteger (place values in groups of four) and
 * readDecimal. The compiled patterns are function-local statics, built on first use.
 */
#include "Auralith/tts/kokoro-ane/mandarin/MandarinNumberNormalizer.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

#include "platform/text/Unicode.h"

namespace auralith {

namespace {

namespace text = platform::text;
using Groups = std::vector<std::string_view>;

constexpr std::array<std::string_view, 10> digitWords = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};

// The patterns are constants written into this file, so a pattern that fails to compile is a
// programming error: it is printed and the process aborts instead of returning an error.
text::Regex fixedPattern(std::string_view pattern) {
    auto regex = text::Regex::compile(pattern);
    if (!regex) {
        std::fprintf(stderr, "MandarinNumberNormalizer: invalid regex %.*s\n", int(pattern.size()), pattern.data());
        std::abort();
    }
    return std::move(*regex);
}

// The value of a text made only of decimal digits (of any script), when it
// fits a signed 64-bit integer.
std::optional<std::int64_t> integerValue(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char32_t c : text::toUtf32(digits)) {
        const auto d = text::decimalDigitValue(c);
        if (!d) return std::nullopt;
        // The check comes before the multiply: value * 10 + d would pass INT64_MAX exactly when
        // value > (max - d) / 10. So "9223372036854775808", one past the maximum, gives nullopt
        // and callers keep the digits as written.
        if (value > (std::numeric_limits<std::int64_t>::max() - *d) / 10) return std::nullopt;
        value = value * 10 + *d;
    }
    return value;
}

// Shared by the 年月日 rule and the dashed or slashed date rule. The four-digit year is read digit by
// digit (二零二四), while the month and day are read as integers, so "01" gives 一.
std::string readDate(const Groups& g) {
    return MandarinNumberNormalizer::readDigits(g[1]) + "年" + MandarinNumberNormalizer::readIntegerText(g[2]) + "月" +
           MandarinNumberNormalizer::readIntegerText(g[3]) + "日";
}

// Before the rules: grouping commas inside digit groups go ("1,000" is one
// number, not 1 and 0), and a minus sign that opens a number is read as 负,
// since the voice has no symbol for "-" and would drop it.
const text::Regex& groupingCommas() {
    // The lookarounds keep a digit run from being cut. "12,3456" fails because its last group
    // would be followed by a digit, and "1,2" fails because each group after a comma needs exactly
    // three digits.
    static const text::Regex regex = fixedPattern("(?<!\\d)\\d{1,3}(?:,\\d{3})+(?!\\d)");
    return regex;
}
const text::Regex& leadingMinus() {
    // The minus counts only at the start of the text or after whitespace or an opening bracket, so
    // "5-3" and "a-5" keep their hyphen. Either character in the class, followed by a digit,
    // becomes 负.
    static const text::Regex regex = fixedPattern("(?:^|(?<=[\\s\\p{Ps}]))[-\\x{2212}](?=\\d)");
    return regex;
}

}  // namespace

// The order of the table matters, because each rule rewrites the whole text before the next runs.
// Full dates come before year-month and bare year, and hh:mm:ss before hh:mm. The slashed date
// comes before the fraction rule, or "2024/1/15" would be read as fractions. Currency and percent
// come before the bare decimal, and \d+ comes last to read whatever digits remain.
const std::vector<MandarinNumberNormalizer::Rule>& MandarinNumberNormalizer::rules() {
    static const std::vector<Rule> table = [] {
        using M = MandarinNumberNormalizer;
        std::vector<Rule> r;
        auto add = [&](std::string_view pattern, std::function<std::string(const Groups&)> reading) {
            r.push_back({fixedPattern(pattern), std::move(reading)});
        };
        add("(\\d{4})年(\\d{1,2})月(\\d{1,2})[日号]", readDate);
        add("(\\d{4})年(\\d{1,2})月",
            [](const Groups& g) { return M::readDigits(g[1]) + "年" + M::readIntegerText(g[2]) + "月"; });
        // The trailing \b fails when a Han character follows the day, so "2024-01-15日" falls
        // through to the integer rule and keeps its dashes.
        add("(\\d{4})[-/](\\d{1,2})[-/](\\d{1,2})\\b", readDate);
        add("(\\d{4})年", [](const Groups& g) { return M::readDigits(g[1]) + "年"; });
        add("(\\d{1,2}):(\\d{2}):(\\d{2})", [](const Groups& g) {
            return M::readIntegerText(g[1]) + "点" + M::readIntegerText(g[2]) + "分" + M::readIntegerText(g[3]) + "秒";
        });
        add("(\\d{1,2}):(\\d{2})",
            [](const Groups& g) { return M::readIntegerText(g[1]) + "点" + M::readIntegerText(g[2]) + "分"; });
        add("[¥￥](\\d+(?:\\.\\d+)?)", [](const Groups& g) { return M::readDecimal(g[1]) + "元"; });
        add("\\$(\\d+(?:\\.\\d+)?)", [](const Groups& g) { return M::readDecimal(g[1]) + "美元"; });
        add("€(\\d+(?:\\.\\d+)?)", [](const Groups& g) { return M::readDecimal(g[1]) + "欧元"; });
        add("£(\\d+(?:\\.\\d+)?)", [](const Groups& g) { return M::readDecimal(g[1]) + "英镑"; });
        add("(\\d+(?:\\.\\d+)?)%", [](const Groups& g) { return "百分之" + M::readDecimal(g[1]); });
        // The denominator is read first: "3/4" gives 四分之三. In "1/2/3" the leftmost "1/2" is taken
        // and the integer rule reads the "3" that is left.
        add("(\\d+)/(\\d+)",
            [](const Groups& g) { return M::readIntegerText(g[2]) + "分之" + M::readIntegerText(g[1]); });
        add("\\d+\\.\\d+", [](const Groups& g) { return M::readDecimal(g[0]); });
        add("\\d+", [](const Groups& g) { return M::readIntegerText(g[0]); });
        return r;
    }();
    return table;
}

std::string MandarinNumberNormalizer::normalize(std::string_view input) {
    std::string result = groupingCommas().replaceAll(input, [](const text::RegexMatch& m, std::string_view t) {
        std::string digits;
        const std::string_view grouped = m.group(t, 0).value_or("");
        for (char c : grouped)
            if (c != ',') digits += c;
        return digits;
    });
    // Runs after comma removal and before every rule, so the rules only see unsigned digit runs.
    result = leadingMinus().replaceAll(result, [](const text::RegexMatch&, std::string_view) { return std::string("负"); });
    for (const auto& rule : rules()) result = applyRule(rule, result);
    return result;
}

// Every group's text is copied, and a group that took no part becomes "", so readings can index
// fixed group numbers without checks. The string the reading returns replaces the whole match.
std::string MandarinNumberNormalizer::applyRule(const Rule& rule, std::string_view input) {
    return rule.pattern.replaceAll(input, [&](const text::RegexMatch& match, std::string_view t) {
        Groups groups;
        groups.reserve(match.groups.size());
        for (std::size_t i = 0; i < match.groups.size(); ++i) groups.push_back(match.group(t, i).value_or(""));
        return rule.reading(groups);
    });
}

std::string MandarinNumberNormalizer::readDigits(std::string_view digits) {
    std::string out;
    for (char32_t c : text::toUtf32(digits)) {
        if (auto d = text::decimalDigitValue(c))
            out += digitWords[*d];
        else
            text::appendUtf8(out, c);
    }
    return out;
}

std::string MandarinNumberNormalizer::readIntegerText(std::string_view digits) {
    if (digits.empty()) return {};
    if (auto value = integerValue(digits)) return readInteger(*value);
    return std::string(digits);
}

std::string MandarinNumberNormalizer::readInteger(std::int64_t n) {
    if (n == 0) return std::string(digitWords[0]);
    if (n < 0) return readDigits(std::to_string(n));  // not reached: the rules see no signs
    // Four groups of four digits reach at most 9999999999999999. From 10^16 up, the number is read
    // one word per digit.
    if (n >= 10'000'000'000'000'000) return readDigits(std::to_string(n));
    constexpr std::array<std::string_view, 4> units = {"", "万", "亿", "兆"};
    std::array<int, 4> groups{};
    for (int i = 0; i < 4; ++i) {
        groups[i] = static_cast<int>(n % 10000);
        n /= 10000;
    }
    std::string out;
    bool written = false;
    // Groups are written from the highest down and zero groups are skipped. A 零 goes before any
    // later group under 1000: 100000001 gives 一亿零一. Only the first written group gets leading =
    // true, so 110000 gives 十一万, but 100150 gives 十万零一百五十.
    for (int i = 3; i >= 0; --i) {
        const int c = groups[i];
        if (c == 0) continue;
        if (written && c < 1000) out += digitWords[0];
        out += readGroup(c, !written);
        out += units[i];
        written = true;
    }
    return out;
}

// Reads one group of 0-9999 by place. A 零 fills a gap before a later nonzero place: 1001 gives
// 一千零一, 1010 gives 一千零一十, 101 gives 一百零一. A lone tens digit 1 at the head of the whole number is
// said 十 rather than 一十: readGroup(15, true) gives 十五, readGroup(15, false) gives 一十五.
std::string MandarinNumberNormalizer::readGroup(int c, bool leading) {
    const int t = c / 1000, h = c / 100 % 10, d = c / 10 % 10, u = c % 10;
    std::string out;
    if (t > 0) (out += digitWords[t]) += "千";
    if (h > 0) (out += digitWords[h]) += "百";
    if (d > 0) {
        if (t > 0 && h == 0) out += digitWords[0];
        if (t == 0 && h == 0 && d == 1 && leading)
            out += "十";
        else
            (out += digitWords[d]) += "十";
    }
    if (u > 0) {
        if (d == 0 && (t > 0 || h > 0)) out += digitWords[0];
        out += digitWords[u];
    }
    return out;
}

// The integer part is read as an integer, or digit by digit when it overflows int64. Trailing
// fraction zeros are cut down to one digit, and a lone 0 is dropped: "5.00" gives 五, "5.10" gives
// 五点一, "5.01" gives 五点零一, "3." gives 三.
std::string MandarinNumberNormalizer::readDecimal(std::string_view s) {
    const auto dot = s.find('.');
    const std::string_view integerPart = s.substr(0, dot);
    const auto value = integerValue(integerPart);
    std::string reading = value ? readInteger(*value) : readDigits(integerPart);
    if (dot == std::string_view::npos) return reading;

    std::u32string fraction = text::toUtf32(s.substr(dot + 1));
    auto isZero = [](char32_t c) { return text::decimalDigitValue(c) == 0; };
    while (fraction.size() >= 2 && isZero(fraction.back())) fraction.pop_back();
    if (!fraction.empty() && !(fraction.size() == 1 && isZero(fraction[0])))
        reading += "点" + readDigits(text::fromUtf32(fraction));
    return reading;
}

}  // namespace auralith
