#include "Auralith/tts/TtsTextPreprocessor.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <map>
#include <optional>

#include "Auralith/tts/SSMLProcessor.h"
#include "Auralith/tts/SayAsInterpreter.h"
#include "Auralith/tts/TtsCore.h"
#include "platform/text/Regex.h"
#include "platform/text/Unicode.h"

namespace auralith {

namespace text = platform::text;

namespace TtsTextPreprocessor {

namespace {

struct Currency {
    std::string_view symbol;
    std::string_view unit;
    std::string_view subunit;
    std::string_view subunits;  // "pence" is already plural
};
constexpr Currency kCurrencies[] = {
    {"$", "dollar", "cent", "cents"},
    {"\u00A3", "pound", "pence", "pence"},
    {"\u20AC", "euro", "cent", "cents"},
};

struct Unit {
    std::string_view abbreviation;
    std::string_view word;
    bool plural = false;  // the word is plural already and stays as it is
};
const std::array<std::vector<Unit>, 5>& unitTables() {
    static const std::array<std::vector<Unit>, 5> tables = {{
        {{"g", "gram"}, {"kg", "kilogram"}, {"mg", "milligram"}, {"lb", "pound"}, {"lbs", "pounds", true},
         {"oz", "ounce"}, {"t", "ton"}, {"ton", "ton"}},
        {{"ml", "milliliter"}, {"l", "liter"}, {"cl", "centiliter"}, {"dl", "deciliter"}, {"fl oz", "fluid ounce"},
         {"cup", "cup"}, {"pt", "pint"}, {"qt", "quart"}, {"gal", "gallon"}, {"tsp", "teaspoon"},
         {"tbsp", "tablespoon"}},
        {{"mm", "millimeter"}, {"cm", "centimeter"}, {"m", "meter"}, {"km", "kilometer"}, {"in", "inch"},
         {"ft", "foot"}, {"yd", "yard"}, {"mi", "mile"}},
        {{"\u00B0C", "degrees Celsius", true}, {"\u00B0F", "degrees Fahrenheit", true},
         {"\u00B0K", "degrees Kelvin", true}, {"C", "degrees Celsius", true}, {"F", "degrees Fahrenheit", true}},
        {{"s", "second"}, {"sec", "second"}, {"min", "minute"}, {"hr", "hour"}, {"h", "hour"}},
    }};
    return tables;
}
// "in" is ordinary English ("one in ten", "point in time"): as inches it is
// taken only written against a figure ("6in").
constexpr std::string_view kInch = "in";

struct Abbreviation {
    std::string_view abbreviation;
    std::string_view expansion;
};
constexpr Abbreviation kAbbreviations[] = {
    {"vs", "versus"},       {"vs.", "versus"},   {"etc", "etcetera"}, {"etc.", "etcetera"},
    {"e.g.", "for example"}, {"i.e.", "that is"}, {"Mr.", "Mister"},   {"Mrs.", "Missus"},
    {"Dr.", "Doctor"},      {"Prof.", "Professor"}, {"St.", "Saint"},
};

constexpr std::array<std::string_view, 34> kNumberWords = {
    "zero",    "one",     "two",       "three",    "four",    "five",     "six",     "seven",   "eight",
    "nine",    "ten",     "eleven",    "twelve",   "thirteen", "fourteen", "fifteen", "sixteen", "seventeen",
    "eighteen", "nineteen", "twenty",  "thirty",   "forty",   "fifty",    "sixty",   "seventy", "eighty",
    "ninety",  "hundred", "thousand",  "million",  "billion", "trillion", "point",
};

}  // namespace

struct Patterns::Compiled {
    struct UnitPatterns {
        Unit unit;
        text::Regex figures;
        std::optional<text::Regex> numberWords;
    };
    struct AbbreviationPattern {
        text::Regex pattern;
        std::string expansion;
    };

    text::Regex thousands = text::Regex::fixed(R"((?<!\d)\d{1,3}(?:,\d{3})+(?!\d))");
    text::Regex ranges = text::Regex::fixed(R"(([\$£€]?\d+)-([\$£€]?\d+))");
    text::Regex currency = text::Regex::fixed(
        R"([\$£€]\d+(?:\.\d+)?(?:\ hundred|\ thousand|\ (?:[bm]|tr)illion)*\b|[\$£€]\d+\.\d\d?\b)");
    text::Regex times = text::Regex::fixed(R"(\b(?:[1-9]|1[0-2]):[0-5]\d\b)");
    text::Regex decimals = text::Regex::fixed(R"(\b\d*\.\d+(?=\s|[a-zA-Z]|$))");
    // A two- or four-digit figure written against an "s", with an apostrophe
    // before it or not ("1990s", "'80s"): a decade, or seconds.
    text::Regex decades = text::Regex::fixed(R"(('?)\b(\d{2}|\d{4})s\b)");
    std::array<std::vector<UnitPatterns>, 5> units;
    // Per table, a blank and one of its abbreviations (group i + 1 for entry
    // i, case-insensitive), without which no number-word pass can match. At
    // one place at most one abbreviation of a table can match.
    std::array<std::optional<text::Regex>, 5> unitCandidates;
    bool skipPassesThatCannotMatch = true;
    std::vector<AbbreviationPattern> abbreviations;
    text::Regex integers = text::Regex::fixed(R"(\b\d+\b)");

    explicit Compiled(bool skip) : skipPassesThatCannotMatch(skip) {
        std::string words;
        for (std::string_view w : kNumberWords) {
            if (!words.empty()) words += '|';
            words += text::Regex::escapedPattern(w);
        }
        for (std::size_t t = 0; t < units.size(); ++t) {
            std::string candidates;
            for (const Unit& unit : unitTables()[t]) {
                const std::string abbreviation = text::Regex::escapedPattern(unit.abbreviation);
                const bool inch = unit.abbreviation == kInch;
                // "in" has no number-word pass: its group stays, so that the numbering holds, but never matches.
                candidates += (candidates.empty() ? "" : "|") + std::string(inch ? "(?!)" : "") + "(" + abbreviation + ")";
                UnitPatterns patterns{
                    .unit = unit,
                    .figures = text::Regex::fixed(R"(\b(\d+(?:\.\d+)?))" + std::string(inch ? "" : R"(\s*)") +
                                                  abbreviation + R"(\b)"),
                    .numberWords = std::nullopt};
                if (!inch)
                    patterns.numberWords =
                        text::Regex::fixed(R"(\b((?:)" + words + R"()(?:\s+(?:)" + words + R"())*)\s+)" +
                                               abbreviation + R"(\b)",
                                           text::Regex::caseInsensitive);
                units[t].push_back(std::move(patterns));
            }
            unitCandidates[t] = text::Regex::fixed(R"(\s(?:)" + candidates + R"()\b)", text::Regex::caseInsensitive);
        }
        std::vector<Abbreviation> sorted(std::begin(kAbbreviations), std::end(kAbbreviations));
        std::stable_sort(sorted.begin(), sorted.end(), [](const Abbreviation& a, const Abbreviation& b) {
            return text::graphemeCount(a.abbreviation) > text::graphemeCount(b.abbreviation);
        });
        for (const auto& entry : sorted) {
            const char last = entry.abbreviation.back();
            const bool alphanumeric = (last >= 'a' && last <= 'z') || (last >= 'A' && last <= 'Z') ||
                                      (last >= '0' && last <= '9');
            abbreviations.push_back(
                {text::Regex::fixed(R"(\b)" + text::Regex::escapedPattern(entry.abbreviation) +
                                        (alphanumeric ? R"(\b)" : R"((?=\s|$|[^\w.]))"),
                                    text::Regex::caseInsensitive),
                 std::string(entry.expansion)});
        }
    }
};

Patterns::Patterns(Passes passes)
    : compiled_(std::make_unique<const Compiled>(passes == Passes::skipThoseThatCannotMatch)) {}
Patterns::~Patterns() = default;

const Patterns& Patterns::shared() {
    static const Patterns patterns;
    return patterns;
}

namespace {

using Compiled = Patterns::Compiled;

// The text between steps, with the byte offsets (ascending) where SSML
// phoneme contents start, so that their overrides land on their words in the
// final text.
struct Working {
    std::string text;
    std::vector<std::size_t> anchors;
};

// Replaces, in one pass, every match for which `replacement` gives a text;
// the other matches stay as written. An anchor inside a replaced match moves
// to the start of its replacement.
void rewrite(Working& w, const text::Regex& pattern,
             const std::function<std::optional<std::string>(const text::RegexMatch&, std::string_view)>& replacement) {
    const std::string_view s = w.text;
    const auto matches = pattern.allMatches(s);
    if (matches.empty()) return;
    std::string out;
    out.reserve(s.size() + s.size() / 4);
    std::size_t copied = 0;
    std::size_t anchor = 0;
    for (const auto& match : matches) {
        auto replaced = replacement(match, s);
        if (!replaced) continue;
        const text::TextRange r = match.range();
        for (; anchor < w.anchors.size() && w.anchors[anchor] <= r.begin; ++anchor)
            w.anchors[anchor] = out.size() + (w.anchors[anchor] - copied);
        out.append(s.substr(copied, r.begin - copied));
        for (; anchor < w.anchors.size() && w.anchors[anchor] < r.end; ++anchor) w.anchors[anchor] = out.size();
        out += *replaced;
        copied = r.end;
    }
    for (; anchor < w.anchors.size(); ++anchor) w.anchors[anchor] = out.size() + (w.anchors[anchor] - copied);
    out.append(s.substr(copied));
    w.text = std::move(out);
}

std::string_view group(const text::RegexMatch& match, std::string_view s, std::size_t index) {
    return match.group(s, index).value_or("");
}

// "3", "14" -> "three point one four"; an integer part that is not one stays as written.
std::string decimalWords(std::string_view integerPart, std::string_view fraction) {
    std::string out;
    if (const auto n = integerPart.empty() ? std::nullopt : integerValue(integerPart))
        out = integerWords(*n);
    else
        out = std::string(integerPart);
    return out + " point " + SayAsInterpreter::readDigits(fraction);
}

std::optional<std::string> currencyWords(std::string_view match) {
    const Currency* currency = nullptr;
    for (const auto& row : kCurrencies)
        if (match.starts_with(row.symbol)) currency = &row;
    if (!currency) return std::nullopt;
    std::string_view rest = match.substr(currency->symbol.size());
    const auto plural = [&](std::string_view unit, bool one) { return std::string(unit) + (one ? "" : "s"); };

    // "$5 million", "$2.5 billion": the amount, the scale words, the plural unit.
    if (const std::size_t blank = rest.find(' '); blank != std::string_view::npos) {
        const std::string_view amount = rest.substr(0, blank);
        const std::size_t point = amount.find('.');
        std::string words;
        if (point == std::string_view::npos) {
            const auto n = integerValue(amount);
            if (!n) return std::nullopt;
            words = integerWords(*n);
        } else {
            if (!integerValue(amount.substr(0, point))) return std::nullopt;
            words = decimalWords(amount.substr(0, point), amount.substr(point + 1));
        }
        return words + std::string(rest.substr(blank)) + " " + plural(currency->unit, false);
    }

    const std::size_t point = rest.find('.');
    const auto whole = integerValue(rest.substr(0, point));
    if (!whole) return std::nullopt;
    std::int64_t cents = 0;
    if (point != std::string_view::npos) {
        const std::string_view fraction = rest.substr(point + 1);
        // More than two places are no cents: the amount reads as a decimal.
        if (fraction.size() > 2)
            return decimalWords(rest.substr(0, point), fraction) + " " + plural(currency->unit, false);
        // One place is tenths: $5.9 is five dollars and ninety cents.
        cents = integerValue(fraction).value_or(0) * (fraction.size() == 1 ? 10 : 1);
    }
    std::string out = integerWords(*whole) + " " + plural(currency->unit, *whole == 1);
    if (cents == 0) return out;
    return out + " and " + integerWords(cents) + " " +
           std::string(cents == 1 ? currency->subunit : currency->subunits);
}

std::optional<std::string> clockTime(std::string_view match) {
    const std::size_t colon = match.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto hour = integerValue(match.substr(0, colon));
    const auto minute = integerValue(match.substr(colon + 1));
    if (!hour || !minute) return std::nullopt;
    const std::string h = std::to_string(*hour);
    if (*minute == 0) return h + " o'clock";
    if (*minute <= 9) return h + " oh " + std::to_string(*minute);
    return h + " " + std::to_string(*minute);
}

std::string unitWord(const Unit& unit, bool singular) {
    if (singular || unit.plural) return std::string(unit.word);
    return pluralize(unit.word);
}

// A figure takes the singular when it is 1, or when it does not read as a
// number at all (digits of other scripts).
bool takesSingular(std::string_view figure) {
    double value = 0;
    const auto [end, error] = std::from_chars(figure.data(), figure.data() + figure.size(), value);
    return error != std::errc() || end != figure.data() + figure.size() || value == 1.0;
}

void removeThousandsSeparators(Working& w, const Compiled& p) {
    rewrite(w, p.thousands, [](const text::RegexMatch& m, std::string_view s) {
        std::string digits(m.range().of(s));
        std::erase(digits, ',');
        return digits;
    });
}

void normalizeRanges(Working& w, const Compiled& p) {
    rewrite(w, p.ranges, [](const text::RegexMatch& m, std::string_view s) {
        return std::string(group(m, s, 1)) + " to " + std::string(group(m, s, 2));
    });
}

void normalizeCurrency(Working& w, const Compiled& p) {
    rewrite(w, p.currency, [](const text::RegexMatch& m, std::string_view s) { return currencyWords(m.range().of(s)); });
}

void normalizeTimes(Working& w, const Compiled& p) {
    rewrite(w, p.times, [](const text::RegexMatch& m, std::string_view s) { return clockTime(m.range().of(s)); });
}

void normalizeDecimals(Working& w, const Compiled& p) {
    rewrite(w, p.decimals, [](const text::RegexMatch& m, std::string_view s) -> std::optional<std::string> {
        const std::string_view number = m.range().of(s);
        const std::size_t point = number.find('.');
        if (number.find('.', point + 1) != std::string_view::npos) return std::nullopt;
        std::string out = decimalWords(number.substr(0, point), number.substr(point + 1));
        const std::size_t after = m.range().end;
        if (after < s.size() && ((s[after] >= 'a' && s[after] <= 'z') || (s[after] >= 'A' && s[after] <= 'Z')))
            out += ' ';
        return out;
    });
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isBlankOrHyphen(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || c == '-'; }

// The word (ASCII letters, lower-cased) that ends before `at` past blanks and
// hyphens ("mid-80s"), and where it starts; empty when there is none.
std::pair<std::string, std::size_t> wordBefore(std::string_view s, std::size_t at) {
    while (at > 0 && isBlankOrHyphen(s[at - 1])) --at;
    std::size_t start = at;
    while (start > 0 && isAsciiLetter(s[start - 1])) --start;
    std::string word(s.substr(start, at - start));
    for (char& c : word) c = static_cast<char>(c | 0x20);
    return {std::move(word), start};
}

// The word (lower-cased) that starts after `at` past blanks and hyphens.
std::string wordAfter(std::string_view s, std::size_t at) {
    while (at < s.size() && isBlankOrHyphen(s[at])) ++at;
    std::size_t end = at;
    while (end < s.size() && isAsciiLetter(s[end])) ++end;
    std::string word(s.substr(at, end - at));
    for (char& c : word) c = static_cast<char>(c | 0x20);
    return word;
}

bool oneOf(std::string_view word, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// Whether a figure written against an "s" is a decade ("the 1990s", "in
// the '80s", "her 30s") rather than seconds ("wait 30s", "a 30s timeout").
// Years with four digits are decades unless the words around them speak of a
// span of time; two digits are seconds unless an apostrophe, "the" or a
// possessive (perhaps with "early", "mid" or "late") puts them in an era.
bool readsAsDecade(std::int64_t value, std::size_t digits, bool apostrophe, std::string_view s,
                   std::size_t begin, std::size_t end) {
    if (value % 10 != 0) return false;
    if (oneOf(wordAfter(s, end), {"timeout", "delay", "interval", "limit", "timer", "wait", "pause", "sleep", "left",
                                  "remaining", "later", "ago", "elapsed"}))
        return false;
    auto [previous, previousStart] = wordBefore(s, begin);
    if (digits == 4)
        return value >= 1000 && value < 3000 &&
               !oneOf(previous, {"wait", "waits", "waited", "waiting", "sleep", "sleeps", "after", "for", "every",
                                 "within", "take", "takes", "took", "last", "lasts", "lasted", "of", "timeout",
                                 "delay", "interval"});
    if (value < 10) return false;  // "00s"
    if (apostrophe) return true;
    if (oneOf(previous, {"early", "mid", "late"})) previous = wordBefore(s, previousStart).first;
    return oneOf(previous, {"the", "my", "your", "his", "her", "its", "our", "their"});
}

// "1990" -> "nineteen nineties", "1900" -> "nineteen hundreds", "80" -> "eighties".
std::string decadeWords(std::int64_t value, std::size_t digits) {
    const std::string words = digits == 4 ? SayAsInterpreter::yearWords(value) : integerWords(value);
    const std::size_t last = words.find_last_of(" -") == std::string::npos ? 0 : words.find_last_of(" -") + 1;
    return words.substr(0, last) + pluralize(std::string_view(words).substr(last));
}

void normalizeDecades(Working& w, const Compiled& p) {
    rewrite(w, p.decades, [](const text::RegexMatch& m, std::string_view s) -> std::optional<std::string> {
        const std::string_view figure = group(m, s, 2);
        const auto value = integerValue(figure);
        if (!value || !readsAsDecade(*value, figure.size(), !group(m, s, 1).empty(), s, m.range().begin,
                                     m.range().end))
            return std::nullopt;
        return decadeWords(*value, figure.size());
    });
}

// False only when no occurrence of `abbreviation` stands after a digit and
// blanks, so that its figures pass cannot match. Anything outside ASCII
// before it (other digits, other blanks) counts as a possible figure.
bool mayFollowFigure(std::string_view s, std::string_view abbreviation) {
    for (std::size_t at = s.find(abbreviation); at != std::string_view::npos; at = s.find(abbreviation, at + 1)) {
        std::size_t before = at;
        while (before > 0 && (s[before - 1] == ' ' || (s[before - 1] >= '\t' && s[before - 1] <= '\r'))) --before;
        if (before == 0) continue;
        const auto c = static_cast<unsigned char>(s[before - 1]);
        if ((c >= '0' && c <= '9') || c >= 0x80) return true;
    }
    return false;
}

void normalizeUnits(Working& w, const Compiled& p, UnitTable table) {
    const auto& entries = p.units[static_cast<std::size_t>(table)];
    // Which entries' number-word passes can match: one scan instead of one
    // costly scan per entry. The rewrites of a table never make a candidate
    // for another of its entries.
    std::vector<bool> candidate(entries.size(), !p.skipPassesThatCannotMatch);
    if (p.skipPassesThatCannotMatch)
        for (const auto& match : p.unitCandidates[static_cast<std::size_t>(table)]->allMatches(w.text))
            for (std::size_t i = 0; i < entries.size(); ++i)
                if (match.groups[i + 1]) candidate[i] = true;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        // The figures pass is case-sensitive: the abbreviation must be there as written.
        if (!p.skipPassesThatCannotMatch || mayFollowFigure(w.text, entry.unit.abbreviation))
            rewrite(w, entry.figures, [&](const text::RegexMatch& m, std::string_view s) {
                const std::string_view figure = group(m, s, 1);
                return std::string(figure) + " " + unitWord(entry.unit, takesSingular(figure));
            });
        if (entry.numberWords && candidate[i])
            rewrite(w, *entry.numberWords, [&](const text::RegexMatch& m, std::string_view s) {
                const std::string_view number = group(m, s, 1);
                return std::string(number) + " " + unitWord(entry.unit, number == "one");
            });
    }
}

void expandAbbreviations(Working& w, const Compiled& p) {
    for (const auto& entry : p.abbreviations)
        rewrite(w, entry.pattern, [&](const text::RegexMatch&, std::string_view) { return entry.expansion; });
}

void resolveSubstitutionLinks(Working& w) {
    if (w.text.find('[') == std::string::npos || w.text.find("](") == std::string::npos) return;
    rewrite(w, phoneticOverridePattern(), [](const text::RegexMatch& m, std::string_view s) -> std::optional<std::string> {
        const std::string_view target = text::trimmedView(group(m, s, 1));
        // "/…/" is a pronunciation, which the override extraction takes.
        if (target.size() >= 2 && target.front() == '/' && target.back() == '/' && text::graphemeCount(target) >= 2)
            return std::nullopt;
        return std::string(target);
    });
}

void spellOutIntegers(Working& w, const Compiled& p) {
    rewrite(w, p.integers, [](const text::RegexMatch& m, std::string_view s) -> std::optional<std::string> {
        const auto n = integerValue(m.range().of(s));
        if (!n) return std::nullopt;
        return integerWords(*n);
    });
}

std::string straightenQuotes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t at = 0; at < s.size();) {
        // U+2018, U+2019, U+201C and U+201D are E2 80 98/99/9C/9D.
        if (s.compare(at, 2, "\xE2\x80") == 0 && at + 2 < s.size()) {
            const auto third = static_cast<unsigned char>(s[at + 2]);
            if (third == 0x98 || third == 0x99 || third == 0x9C || third == 0x9D) {
                out += third <= 0x99 ? '\'' : '"';
                at += 3;
                continue;
            }
        }
        out += s[at++];
    }
    return out;
}

template <class Step>
std::string runStep(std::string_view s, Step step) {
    Working w{std::string(s), {}};
    step(w);
    return std::move(w.text);
}

}  // namespace

TtsPreprocessingResult preprocess(std::string_view input) { return preprocess(input, Patterns::shared()); }

TtsPreprocessingResult preprocess(std::string_view input, const Patterns& patterns) {
    const Compiled& p = patterns.compiled();
    auto ssml = SSMLProcessor::replaceTags(straightenQuotes(input));
    Working w{std::move(ssml.text), std::move(ssml.positions)};
    removeThousandsSeparators(w, p);
    normalizeRanges(w, p);
    normalizeCurrency(w, p);
    normalizeTimes(w, p);
    normalizeDecimals(w, p);
    // Before the units, whose "s" would read every decade as seconds.
    normalizeDecades(w, p);
    for (const UnitTable table :
         {UnitTable::weight, UnitTable::volume, UnitTable::length, UnitTable::temperature, UnitTable::time})
        normalizeUnits(w, p, table);
    expandAbbreviations(w, p);
    resolveSubstitutionLinks(w);
    spellOutIntegers(w, p);
    auto extracted = extractPhoneticOverrides(w.text, w.anchors);
    // The SSML overrides counted on the final text: the rewrites after the
    // tags change how many words stand before them ("25" -> "twenty-five").
    auto ssmlOverrides = SSMLProcessor::anchoredOverrides(std::move(ssml.overrides), extracted.text, w.anchors);
    return {std::move(extracted.text), mergeOverrides(ssmlOverrides, extracted.overrides)};
}

std::string pluralize(std::string_view word) {
    const std::string w(word);
    if (w.ends_with("foot")) return w.substr(0, w.size() - 4) + "feet";
    if (w.ends_with("s") || w.ends_with("x") || w.ends_with("ch") || w.ends_with("sh")) return w + "es";
    if (w.ends_with("y") && w.size() > 1) {
        if (std::string_view("aeiou").find(w[w.size() - 2]) != std::string_view::npos) return w + "s";
        return w.substr(0, w.size() - 1) + "ies";
    }
    if (w.ends_with("f")) return w.substr(0, w.size() - 1) + "ves";
    if (w.ends_with("fe")) return w.substr(0, w.size() - 2) + "ves";
    return w + "s";
}

std::string removeThousandsSeparators(std::string_view s) {
    return runStep(s, [](Working& w) { removeThousandsSeparators(w, Patterns::shared().compiled()); });
}
std::string normalizeRanges(std::string_view s) {
    return runStep(s, [](Working& w) { normalizeRanges(w, Patterns::shared().compiled()); });
}
std::string normalizeCurrency(std::string_view s) {
    return runStep(s, [](Working& w) { normalizeCurrency(w, Patterns::shared().compiled()); });
}
std::string normalizeTimes(std::string_view s) {
    return runStep(s, [](Working& w) { normalizeTimes(w, Patterns::shared().compiled()); });
}
std::string normalizeDecimals(std::string_view s) {
    return runStep(s, [](Working& w) { normalizeDecimals(w, Patterns::shared().compiled()); });
}
std::string normalizeUnits(std::string_view s, UnitTable table) {
    return runStep(s, [table](Working& w) { normalizeUnits(w, Patterns::shared().compiled(), table); });
}
std::string expandAbbreviations(std::string_view s) {
    return runStep(s, [](Working& w) { expandAbbreviations(w, Patterns::shared().compiled()); });
}
std::string resolveSubstitutionLinks(std::string_view s) {
    return runStep(s, [](Working& w) { resolveSubstitutionLinks(w); });
}
std::string spellOutIntegers(std::string_view s) {
    return runStep(s, [](Working& w) { spellOutIntegers(w, Patterns::shared().compiled()); });
}

}  // namespace TtsTextPreprocessor

}  // namespace auralith
