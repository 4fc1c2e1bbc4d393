/*
 * Turns say-as content into spoken English. interpret normalises the kind and sends the trimmed
 * content to one reader per kind. Each reader gives back its input when it cannot read it. Numbers
 * are spelled through the shared integer formatter. Ordinals rewrite the ending of the cardinal
 * words, and dates, times and fractions first pull out their integers, then assemble words from
 * these helpers. The patterns are function-local statics, so each is built once.
 */
#include "Auralith/tts/SayAsInterpreter.h"

#include <algorithm>
#include <array>

#include "Auralith/tts/TtsCore.h"
#include "platform/text/Regex.h"
#include "platform/text/Unicode.h"

namespace auralith::SayAsInterpreter {

namespace text = platform::text;

namespace {

// Index 0 is empty so that the index equals the number. Entries 1 to 19 are used whole, and 11 to
// 13 also replace the last word of larger numbers.
constexpr std::array<std::string_view, 20> kOrdinals = {
    "",          "first",      "second",     "third",       "fourth",     "fifth",      "sixth",
    "seventh",   "eighth",     "ninth",      "tenth",       "eleventh",   "twelfth",    "thirteenth",
    "fourteenth", "fifteenth", "sixteenth",  "seventeenth", "eighteenth", "nineteenth",
};
// Index 0 is empty so that month numbers index directly; month() rejects anything outside 1 to 12.
constexpr std::array<std::string_view, 13> kMonths = {
    "",     "January", "February", "March",     "April",   "May",      "June",
    "July", "August",  "September", "October", "November", "December",
};
// Indexed by digit value, as readDigits does with c[0] - '0'.
constexpr std::array<std::string_view, 10> kDigits = {"zero", "one", "two",   "three", "four",
                                                      "five", "six", "seven", "eight", "nine"};

// Blanks and tabs, not line breaks.
std::string_view trimmed(std::string_view s) { return text::trimmedView(s, text::CharacterSet::whitespaces); }

// Only the first code point of the character is tested, and any code point with a Unicode numeric
// type passes, not only ASCII 0 to 9.
bool isNumberCharacter(std::string_view character) {
    return text::hasNumericType(text::decodeUtf8(character, 0).codePoint);
}

// The characters of `s` that are numbers, or numbers and "-".
std::string keptNumbers(std::string_view s, bool keepMinus) {
    // Drops separators, so "1,234" becomes "1234". With keepMinus, "12-3" stays "12-3", which
    // integerValue then rejects, so the cardinal reading returns the text.
    std::string kept;
    for (std::string_view c : characters(s))
        if (isNumberCharacter(c) || (keepMinus && c == "-")) kept += c;
    return kept;
}

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::optional<std::string_view> month(std::int64_t n) {
    if (n < 1 || n > 12) return std::nullopt;
    return kMonths[static_cast<std::size_t>(n)];
}

// The integer of group 1 of the first match, or 0.
std::int64_t firstGroupValue(const text::Regex& pattern, std::string_view s) {
    // A missing match, a missing group or an unparsable group all give 0, so callers treat 0 as
    // "absent".
    const auto match = pattern.firstMatch(s);
    if (!match) return 0;
    const auto group = match->group(s, 1);
    return group ? integerValue(*group).value_or(0) : 0;
}

// Adds "s" for every count except 1, e.g. 30 gives "thirty seconds".
std::string counted(std::int64_t n, std::string_view singular) {
    std::string out = integerWords(n) + " " + std::string(singular);
    if (n != 1) out += "s";
    return out;
}

// 0 minutes gives "o'clock" and 1 to 9 take "oh", so 3:05 reads "three oh five". The hour is not
// range-checked.
std::string clockWords(std::int64_t hour, std::int64_t minute) {
    if (minute == 0) return integerWords(hour) + " o'clock";
    if (minute >= 1 && minute <= 9) return integerWords(hour) + " oh " + integerWords(minute);
    return integerWords(hour) + " " + integerWords(minute);
}

}  // namespace

std::string interpret(std::string_view content, std::string_view interpretAs, std::optional<std::string_view> format) {
    // The lowered string is kept in a named local because kind is a view into it.
    const std::string lowered = text::lowercased(interpretAs);
    const std::string_view kind = trimmed(lowered);
    const std::string_view t = trimmed(content);
    if (kind == "characters" || kind == "spell-out") return readCharacters(t);
    if (kind == "cardinal" || kind == "number") return readCardinal(t);
    if (kind == "ordinal") return readOrdinal(t);
    if (kind == "digits") return readDigits(t);
    if (kind == "date") return readDate(t, format);
    if (kind == "time") return readTime(t);
    if (kind == "telephone") return readTelephone(t);
    if (kind == "fraction") return readFraction(t);
    // An unknown kind returns content untrimmed, unlike the readers, which all receive t.
    return std::string(content);
}

// Iterates characters() rather than bytes, so "e" followed by a combining accent stays one unit
// and is spaced as one.
std::string readCharacters(std::string_view s) {
    std::string out;
    for (std::string_view c : characters(s)) {
        if (!out.empty()) out += ' ';
        out += c;
    }
    return out;
}

std::string readCardinal(std::string_view s) {
    // A failed parse or a failed spell-out both return the trimmed text; "-5" keeps its minus and
    // reads "minus five".
    const std::string kept = keptNumbers(s, true);
    if (const auto n = integerValue(kept))
        if (auto words = spellOutFormatter().string(*n)) return std::move(*words);
    return std::string(s);
}

std::string readOrdinal(std::string_view s) {
    // Minus signs are dropped here, and "the 3rd" reduces to 3 and reads "third". Text with no
    // numbers, such as "first", is returned as it is.
    if (const auto n = integerValue(keptNumbers(s, false))) return ordinalWords(*n);
    return std::string(s);
}

std::string readDigits(std::string_view s) {
    std::string out;
    for (std::string_view c : characters(s)) {
        // Only single-byte ASCII digits are read; everything else is skipped, so "abc" gives an
        // empty string.
        if (c.size() != 1 || c[0] < '0' || c[0] > '9') continue;
        if (!out.empty()) out += ' ';
        out += kDigits[static_cast<std::size_t>(c[0] - '0')];
    }
    return out;
}

// keptNumbers may keep non-ASCII numerals, which readDigits then skips.
std::string readTelephone(std::string_view s) { return readDigits(keptNumbers(s, false)); }

// Numbers outside 1 to 19 are built from their cardinal words; if spelling fails the result is the
// digits plus "th".
std::string ordinalWords(std::int64_t n) {
    if (n >= 1 && n <= 19) return std::string(kOrdinals[static_cast<std::size_t>(n)]);
    auto cardinal = spellOutFormatter().string(n);
    if (!cardinal) return std::to_string(n) + "th";
    std::string w = std::move(*cardinal);
    const std::int64_t lastTwo = n % 100;
    // Swaps the whole last word: 112 is "one hundred twelve", cut after its last blank, plus
    // "twelfth". 14 to 19 need no swap because their cardinal plus "th" is already right.
    if (lastTwo == 11 || lastTwo == 12 || lastTwo == 13) {
        const std::size_t blank = w.rfind(' ');
        w.resize(blank == std::string::npos ? 0 : blank + 1);
        return w + std::string(kOrdinals[static_cast<std::size_t>(lastTwo)]);
    }
    struct Ending {
        std::int64_t digit;
        std::string_view cardinal;
        std::string_view ordinal;
    };
    static constexpr Ending kEndings[] = {{1, "one", "first"}, {2, "two", "second"}, {3, "three", "third"},
                                          {5, "five", "fifth"}, {8, "eight", "eighth"}, {9, "nine", "ninth"}};
    const std::int64_t last = n % 10;
    // Round numbers: "twenty" drops the y and takes "ieth", giving "twentieth". Others append
    // "th", giving "one hundredth" and "zeroth" for 0.
    if (last == 0) {
        if (endsWith(w, "y")) {
            w.pop_back();
            return w + "ieth";
        }
        return w + "th";
    }
    // Checks the cardinal ends with the digit's word before cutting: 21 "twenty-one" becomes
    // "twenty-first". Digits 4, 6 and 7 are absent from the table because appending "th" suffices.
    for (const auto& ending : kEndings)
        if (ending.digit == last && endsWith(w, ending.cardinal)) {
            w.resize(w.size() - ending.cardinal.size());
            return w + std::string(ending.ordinal);
        }
    return w + "th";
}

// Splits four-digit years into century and rest: 1905 gives 19 and 5, "nineteen oh five", and 1900
// gives "nineteen hundred". 2000 to 2009 are read as thousands instead.
std::string yearWords(std::int64_t y) {
    if (y < 1000 || y > 9999) return integerWords(y);
    if (y == 2000) return "two thousand";
    if (y >= 2001 && y <= 2009) return "two thousand " + integerWords(y - 2000);
    const std::int64_t century = y / 100;
    const std::int64_t rest = y % 100;
    if (rest == 0) return integerWords(century) + " hundred";
    if (rest <= 9) return integerWords(century) + " oh " + integerWords(rest);
    return integerWords(century) + " " + integerWords(rest);
}

std::string formatDate(const std::vector<std::int64_t>& numbers, std::string_view format) {
    // Each part: 'm' month, 'd' ordinal day, 'y' year, of the number at its position.
    std::string_view parts = format;
    // The format must match exactly, so readDate lowercases it first; anything unknown falls back
    // to "mdy".
    static constexpr std::string_view kKnown[] = {"mdy", "dmy", "ymd", "md", "dm", "y", "m", "d"};
    if (std::find(std::begin(kKnown), std::end(kKnown), format) == std::end(kKnown)) parts = "mdy";
    // Numbers beyond the format's length are ignored, e.g. {12, 25, 2024, 7} with "mdy".
    if (numbers.size() < parts.size()) return {};
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string part;
        switch (parts[i]) {
            case 'm': {
                const auto name = month(numbers[i]);
                if (!name) return {};
                part = *name;
                break;
            }
            case 'd': part = ordinalWords(numbers[i]); break;
            // Only 'y' reaches this branch, since every known format uses just m, d and y.
            default: part = yearWords(numbers[i]); break;
        }
        if (!out.empty()) out += ' ';
        out += part;
    }
    return out;
}

std::string readDate(std::string_view s, std::optional<std::string_view> format) {
    // Collects every digit run in order, whatever the separators, so "2024-12-25" gives 2024, 12,
    // 25.
    static const text::Regex numberPattern = text::Regex::fixed(R"(\d+)");
    std::vector<std::int64_t> numbers;
    for (const auto& match : numberPattern.allMatches(s))
        if (const auto n = integerValue(match.range().of(s))) numbers.push_back(*n);
    if (numbers.empty()) return std::string(s);
    const std::string fmt = format ? text::lowercased(*format) : std::string("mdy");
    std::string words = formatDate(numbers, fmt);
    // An empty reading falls back to the text; "31/12/2024" as "mdy" fails because 31 is no month.
    return words.empty() ? std::string(s) : words;
}

std::string readTime(std::string_view s) {
    // Minute and second marks are checked before colons. If both values are 0 or missing, the text
    // comes back, e.g. "0'0\"".
    if (s.find('\'') != std::string_view::npos || s.find('"') != std::string_view::npos) {
        static const text::Regex minutesPattern = text::Regex::fixed(R"((\d+)')");
        static const text::Regex secondsPattern = text::Regex::fixed(R"p((\d+)")p");
        const std::int64_t minutes = firstGroupValue(minutesPattern, s);
        const std::int64_t seconds = firstGroupValue(secondsPattern, s);
        std::string out;
        if (minutes >= 1) out = counted(minutes, "minute");
        if (seconds >= 1) out += (out.empty() ? "" : " ") + counted(seconds, "second");
        return out.empty() ? std::string(s) : out;
    }
    if (s.find(':') != std::string_view::npos) {
        std::vector<std::int64_t> values;
        // Pieces that do not parse are dropped, so the later ones move up. Only the first two
        // values are read, and "14:30:15" reads "fourteen thirty".
        for (std::string_view piece : splitDroppingEmpty(s, ':'))
            if (const auto n = integerValue(trimmed(piece))) values.push_back(*n);
        if (values.size() < 2) return std::string(s);
        return clockWords(values[0], values[1]);
    }
    return std::string(s);
}

// Needs exactly two non-empty pieces, so "1/2/3" fails. A denominator below 1 fails too, as in
// "1/0".
std::optional<std::string> fractionWords(std::string_view s) {
    const auto pieces = splitDroppingEmpty(s, '/');
    if (pieces.size() != 2) return std::nullopt;
    const auto a = integerValue(trimmed(pieces[0]));
    const auto b = integerValue(trimmed(pieces[1]));
    if (!a || !b || *b < 1) return std::nullopt;
    // Halves and quarters have their own nouns. Other denominators use the ordinal, pluralised
    // unless the numerator is 1: "2/3" gives "two thirds" and "0/5" gives "zero fifths".
    if (*b == 2 || *b == 4) {
        const std::string_view unit = *b == 2 ? "half" : "quarter";
        if (*a == 1) return "one " + std::string(unit);
        return integerWords(*a) + " " + (*b == 2 ? "halves" : "quarters");
    }
    std::string out = integerWords(*a) + " " + ordinalWords(*b);
    if (*a != 1) out += "s";
    return out;
}

std::string readFraction(std::string_view s) {
    std::string spaced(s);
    // "+" counts as a blank, so "1+1/2" reads like "1 1/2": "one and one half".
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    const auto pieces = splitDroppingEmpty(spaced, ' ');
    if (pieces.size() == 2)
        if (const auto whole = integerValue(pieces[0]))
            if (auto fraction = fractionWords(pieces[1])) return integerWords(*whole) + " and " + *fraction;
    // Without a whole part, the untouched text is read as a plain fraction.
    if (auto fraction = fractionWords(s)) return std::move(*fraction);
    return std::string(s);
}

}  // namespace auralith::SayAsInterpreter
