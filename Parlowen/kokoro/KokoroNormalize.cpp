// Text normalisation of the Kokoro phonemizer: everything that is not a plain
// word (addresses, money, ordinals, decimals, integers, years, symbols) is
// rewritten into US-English words, each rewritten piece standing apart with a
// space on either side.

#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Parlowen/kokoro/KokoroPhonemizer.h"
#include "platform/text/Format.h"
#include "platform/text/Regex.h"

namespace parlowen {
namespace {

using platform::text::Regex;

// One currency the money pass reads. Its regex is the symbol followed by an amount, with group 1
// the major digits and group 2 up to two minor digits. It is absent when the pattern fails to
// compile, and then that currency's pass is skipped.
struct CurrencyDef {
    std::string symbol;
    std::string major;
    std::string minor;
    std::optional<Regex> regex;
};

// A comma belongs to a number only between digit groups ("1,234"), so the
// comma of "5, 6" or "1,2,3" stays punctuation; a hyphen right after a letter
// or digit ("1990-2000", "COVID-19") is a dash, not a minus sign.
constexpr std::string_view kMinus = R"((?:(?<![\p{L}\p{N}])-)?)";
// A grouped form must have at least one ",ddd" and no digit after it. In "1,2345" the grouped form
// fails its lookahead, so the plain form takes "1", and "2345" is read separately.
constexpr std::string_view kDigits = R"((?:[0-9]{1,3}(?:,[0-9]{3})+(?![0-9])|[0-9]+))";

// Compiles a pattern, or gives nothing when it does not compile; `replaceMatches` then leaves the
// text as it was.
std::optional<Regex> compiled(std::string_view pattern) {
    auto r = Regex::compile(pattern);
    if (!r) return std::nullopt;
    return std::move(*r);
}

// Compiled once, on first use through `patterns()`, and shared by every later call of `normalize`.
struct Patterns {
    std::optional<Regex> email = compiled(R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)");
    std::optional<Regex> url =
        compiled(R"((?:https?://|www\.)[A-Za-z0-9._~%/?=&-]+|\b[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+\.[A-Za-z]{2,}\b)");
    std::optional<Regex> ordinal = compiled(R"(\b([0-9]+)(st|nd|rd|th)\b)");
    std::optional<Regex> decimal = compiled(std::string(kMinus) + R"([0-9]+\.[0-9]+)");
    std::optional<Regex> integer = compiled(std::string(kMinus) + std::string(kDigits));
    std::vector<CurrencyDef> currencies;

    Patterns() {
        // For "$1,234.5", group 1 is "1,234" and group 2 is "5". A third cent digit, as in
        // "$5.678", is left for the integer pass.
        const std::string amount = "(" + std::string(kDigits) + R"()(?:\.([0-9]{1,2}))?)";
        for (auto [symbol, major, minor] : std::array<std::array<const char*, 3>, 3>{{
                 {"$", "dollar", "cent"},
                 {"\u00A3", "pound", "pence"},
                 {"\u20AC", "euro", "cent"},
             }})
            currencies.push_back({symbol, major, minor, compiled(Regex::escapedPattern(symbol) + amount)});
    }
};

const Patterns& patterns() {
    static const Patterns p;
    return p;
}

struct SymbolWord {
    char symbol;
    std::string_view words;
};
// Each word is padded with spaces so it cannot fuse with the text around it. All symbols are
// single ASCII bytes.
constexpr std::array<SymbolWord, 11> kSymbolWords{{
    {'%', " percent "},
    {'&', " and "},
    {'+', " plus "},
    {'@', " at "},
    {'=', " equals "},
    {'*', " times "},
    {'#', " number "},
    {'/', " slash "},
    {'~', " tilde "},
    {'<', " less than "},
    {'>', " greater than "},
}};

struct NumberWord {
    std::int64_t n;
    std::string_view word;
};
// Ordinals that are not the cardinal plus "th"; the tens table covers the "-ieth" forms of 20 to
// 90.
constexpr std::array<NumberWord, 7> kIrregularOrdinals{{
    {1, "first"}, {2, "second"}, {3, "third"}, {5, "fifth"}, {8, "eighth"}, {9, "ninth"}, {12, "twelfth"},
}};
constexpr std::array<NumberWord, 8> kTensOrdinals{{
    {20, "twentieth"}, {30, "thirtieth"}, {40, "fortieth"}, {50, "fiftieth"},
    {60, "sixtieth"},  {70, "seventieth"}, {80, "eightieth"}, {90, "ninetieth"},
}};

template <std::size_t N>
std::optional<std::string_view> find(const std::array<NumberWord, N>& table, std::int64_t n) {
    for (const auto& row : table)
        if (row.n == n) return row.word;
    return std::nullopt;
}

// Copies the text piecewise around each occurrence. `start` stays 0 only when nothing matched, and
// then the text is left as it was.
void replaceAllOccurrences(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(from, start)) != std::string::npos; start = at + from.size()) {
        out.append(text, start, at - start);
        out += to;
    }
    if (start == 0) return;
    out.append(text, start);
    text = std::move(out);
}

std::string withoutCommas(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != ',') out += c;
    return out;
}

// Turns the formatter's hyphenated compounds into separate words, for example "twenty-one" into
// "twenty one".
std::string dashesToSpaces(std::string s) {
    for (char& c : s)
        if (c == '-') c = ' ';
    return s;
}

// Replaces every match of `pattern` found in `text` by what `spoken` makes of
// its groups (group 0 the whole match; a group that took no part is empty).
// Building the result from the first match to the last gives what replacing
// from the last to the first would; replacements are not searched again.
template <class F>
std::string replaceMatches(std::string_view text, const std::optional<Regex>& pattern, F&& spoken) {
    // No compiled pattern means no replacement.
    if (!pattern) return std::string(text);
    std::vector<std::string_view> groups;
    return pattern->replaceAll(text, [&](const platform::text::RegexMatch& match, std::string_view searched) {
        // The group buffer is reused for every match and cleared first, so each callback sees only
        // its own match's groups.
        groups.clear();
        for (std::size_t i = 0; i < match.groups.size(); ++i)
            groups.push_back(match.group(searched, i).value_or(std::string_view()));
        return spoken(groups);
    });
}

std::string spokenMoney(const std::vector<std::string_view>& groups, const CurrencyDef& row) {
    // Group 1 may be grouped ("1,234"), so its commas go before parsing. 1 takes the singular
    // major unit; every other amount takes a plural "s".
    const std::int64_t amount = KokoroPhonemizer::parseInteger(withoutCommas(groups[1])).value_or(0);
    std::string out = " " + KokoroPhonemizer::numberWords(amount) + " " + row.major;
    if (amount != 1) out += "s";
    out += " ";
    // Minor digits are padded on the right, so ".5" is 50 cents and ".05" is 5. A zero minor
    // amount, as in "$2.00", adds nothing.
    if (groups.size() > 2 && !groups[2].empty()) {
        std::string minor(groups[2]);
        while (minor.size() < 2) minor += '0';
        if (auto value = KokoroPhonemizer::parseInteger(minor); value && *value > 0) {
            out += "and " + KokoroPhonemizer::numberWords(*value) + " " + row.minor;
            // "pence" is plural already.
            if (*value != 1 && row.minor != "pence") out += "s";
            out += " ";
        }
    }
    return out;
}

}  // namespace

std::optional<std::int64_t> KokoroPhonemizer::parseInteger(std::string_view text) {
    // Accepts one leading sign followed by at least one digit.
    const bool sign = text.starts_with('+') || text.starts_with('-');
    const std::string_view digits = sign ? text.substr(1) : text;
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    // A leading '+' is removed because `from_chars` rejects it; a '-' stays for `from_chars` to
    // read.
    if (text.starts_with('+')) text = digits;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing characters and values beyond 64 bits both give nothing.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string KokoroPhonemizer::numberWords(std::int64_t n) {
    static const auto& formatter = platform::text::SpellOutFormatter::shared("en_US");
    if (auto words = formatter.string(n)) return dashesToSpaces(std::move(*words));
    // Falls back to the digits themselves when the formatter gives no text.
    return std::to_string(n);
}

std::string KokoroPhonemizer::ordinalWords(std::int64_t n) {
    // The locale's ordinal rules read every number ("one hundred twelfth");
    // the tables only stand in should they give no text.
    static const auto& formatter =
        platform::text::SpellOutFormatter::shared("en_US", platform::text::SpellOutRules::ordinal);
    if (auto words = formatter.string(n)) return dashesToSpaces(std::move(*words));
    // Fallback examples: 12 gives "twelfth", 23 gives the words of 20 plus "third", and 47 gives
    // those of 40 plus "seventh". 40 uses the tens table, while 13 and 100 take their cardinal
    // plus "th".
    if (auto word = find(kIrregularOrdinals, n)) return std::string(*word);
    if (n > 19) {
        const std::int64_t u = n % 10, t = n - u;
        if (u != 0) {
            if (auto unit = find(kIrregularOrdinals, u)) return numberWords(t) + " " + std::string(*unit);
            return numberWords(t) + " " + numberWords(u) + "th";
        }
        if (auto word = find(kTensOrdinals, n)) return std::string(*word);
    }
    return numberWords(n) + "th";
}

std::string KokoroPhonemizer::yearWords(std::int64_t v) {
    // 1984 splits into 19 and 84 ("nineteen eighty four"), and 1900 gives "nineteen hundred".
    // 2000, and years whose last two digits are 1 to 9 such as 2005 or 1905, are read as whole
    // numbers.
    const std::int64_t c = v % 100, h = v / 100;
    if (v == 2000) return numberWords(v);
    if (c == 0) return numberWords(h) + " hundred";
    if (c >= 10) return numberWords(h) + " " + numberWords(c);
    return numberWords(v);
}

std::string KokoroPhonemizer::spokenAddress(std::string_view match) {
    std::string text(match);
    // Schemes go first, so their slashes are not spoken. '@' and '.' become words before '/' and
    // '_'.
    replaceAllOccurrences(text, "https://", " ");
    replaceAllOccurrences(text, "http://", " ");
    replaceAllOccurrences(text, "@", " at ");
    replaceAllOccurrences(text, ".", " dot ");
    replaceAllOccurrences(text, "/", " slash ");
    replaceAllOccurrences(text, "_", " underscore ");
    return " " + text + " ";
}

std::string KokoroPhonemizer::spokenDecimal(std::string_view match) {
    std::vector<std::string_view> pieces;
    // Splits at each dot and drops empty pieces; anything other than exactly two pieces stays as
    // written.
    for (std::size_t start = 0; start <= match.size();) {
        std::size_t dot = match.find('.', start);
        if (dot == std::string_view::npos) dot = match.size();
        if (dot > start) pieces.push_back(match.substr(start, dot - start));
        start = dot + 1;
    }
    if (pieces.size() != 2) return std::string(match);
    auto whole = parseInteger(pieces[0]);
    if (!whole) return std::string(match);
    std::string out = " ";
    // "-0.5" keeps its sign, which the integer part alone has lost.
    if (*whole == 0 && pieces[0].starts_with('-')) out += "minus ";
    out += numberWords(*whole) + " point";
    // Each fractional digit is spoken on its own: "3.14" gives "three point one four".
    for (char digit : pieces[1]) out += " " + numberWords(digit - '0');
    return out + " ";
}

std::string KokoroPhonemizer::normalize(std::string_view input) {
    const Patterns& p = patterns();

    std::string text(input);
    // Typographic apostrophes become ASCII ones, so contractions keep one spelling.
    replaceAllOccurrences(text, "\u2019", "'");
    replaceAllOccurrences(text, "\u02BC", "'");

    // Emails go before URLs. Once an email is rewritten, its dots are words, so the URL pattern
    // cannot take its domain.
    text = replaceMatches(text, p.email, [](const auto& g) { return spokenAddress(g[0]); });
    text = replaceMatches(text, p.url, [](const auto& g) { return spokenAddress(g[0]); });
    // Money, ordinals and decimals are all rewritten before plain integers, so "$5", "21st" and
    // "3.14" are not broken into separate integer readings.
    for (const auto& row : p.currencies)
        text = replaceMatches(text, row.regex, [&row](const auto& g) { return spokenMoney(g, row); });
    text = replaceMatches(text, p.ordinal, [](const auto& g) {
        // A number past 64 bits stays as written.
        auto n = parseInteger(g[1]);
        return n ? " " + ordinalWords(*n) + " " : std::string(g[0]);
    });
    text = replaceMatches(text, p.decimal, [](const auto& g) { return spokenDecimal(g[0]); });
    text = replaceMatches(text, p.integer, [](const auto& g) {
        const std::string_view match = g[0];
        const std::string digits = withoutCommas(match);
        auto value = digits.empty() ? std::nullopt : parseInteger(digits);
        if (!value) return std::string(match);
        // Only an ungrouped 1100 to 2099 is read as a year; "1,984" has commas, so it is read as a
        // plain number.
        if (*value >= 1100 && *value <= 2099 && digits.size() == match.size()) return " " + yearWords(*value) + " ";
        return " " + numberWords(*value) + " ";
    });

    // Symbols are spoken last, after '@' and '/' in addresses have already become words. Bytes of
    // multi-byte UTF-8 characters never equal a table symbol, so they pass through unchanged.
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        const SymbolWord* symbol = nullptr;
        for (const auto& row : kSymbolWords)
            if (row.symbol == c) symbol = &row;
        if (symbol) out += symbol->words;
        else out += c;
    }
    return out;
}

}  // namespace parlowen
