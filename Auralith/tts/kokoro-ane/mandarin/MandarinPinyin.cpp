/*
 * Turns pinyin syllables into the voice's symbols using static tables built on first use. A
 * Syllable comes from tone-marked text (parseToneMarked, which uses toneMarks) or from letters
 * followed by a tone digit (parseNumbered). MandarinErhua::merge can then fold a following "er"
 * into the syllable before it. bopomofo splits the base into an initial and a final and rewrites
 * spelling variants. It then appends the initial's symbol, the final's symbol, an er symbol for
 * erhua and the tone digit.
 */
#include "Auralith/tts/kokoro-ane/mandarin/MandarinPinyin.h"

#include <array>
#include <utility>

#include "platform/text/Unicode.h"

namespace auralith {

namespace {

namespace text = platform::text;

// Calls `f` with each extended grapheme cluster of the NFC form of `s`, so a
// vowel with a combining tone mark meets the table as its precomposed letter.
template <typename F>
void forEachCharacter(std::string_view s, F&& f) {
    const std::string normalized = text::nfc(s);
    const auto bounds = text::graphemeBoundaries(normalized);
    // Each pair of consecutive boundaries marks one cluster, so n + 1 boundaries yield n calls.
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i)
        f(std::string_view(normalized).substr(bounds[i], bounds[i + 1] - bounds[i]));
}

std::string utf8(char32_t cp) {
    std::string out;
    text::appendUtf8(out, cp);
    return out;
}

}  // namespace

const std::unordered_map<std::string, MandarinPinyinNormalizer::ToneMark>& MandarinPinyinNormalizer::toneMarks() {
    static const auto table = [] {
        std::unordered_map<std::string, ToneMark> t;
        const std::pair<const char*, std::array<char32_t, 4>> rows[] = {
            {"a", {0x0101, 0x00E1, 0x01CE, 0x00E0}}, {"e", {0x0113, 0x00E9, 0x011B, 0x00E8}},
            {"i", {0x012B, 0x00ED, 0x01D0, 0x00EC}}, {"o", {0x014D, 0x00F3, 0x01D2, 0x00F2}},
            {"u", {0x016B, 0x00FA, 0x01D4, 0x00F9}}, {"v", {0x01D6, 0x01D8, 0x01DA, 0x01DC}},
        };
        for (const auto& [letter, marks] : rows)
            for (int tone = 1; tone <= 4; ++tone) t[utf8(marks[tone - 1])] = {letter, tone};
        // Of the extra entries, this one maps to v with tone 0, changing the letter but keeping
        // the tone already read. The next four give n or m with a tone.
        t[utf8(0x00FC)] = {"v", 0};
        t[utf8(0x0144)] = {"n", 2};
        t[utf8(0x0148)] = {"n", 3};
        t[utf8(0x01F9)] = {"n", 4};
        t[utf8(0x1E3F)] = {"m", 2};
        return t;
    }();
    return table;
}

// Each cluster found in toneMarks adds its plain letter and, unless its tone is 0, sets the tone,
// so the last marked letter wins. Other clusters are copied unchanged, and a syllable with no mark
// keeps tone 5.
MandarinPinyinNormalizer::Syllable MandarinPinyinNormalizer::parseToneMarked(std::string_view s) {
    Syllable syllable;
    const auto& marks = toneMarks();
    forEachCharacter(s, [&](std::string_view character) {
        if (auto it = marks.find(std::string(character)); it != marks.end()) {
            syllable.base += it->second.letter;
            if (it->second.tone != 0) syllable.tone = it->second.tone;
        } else {
            syllable.base += character;
        }
    });
    return syllable;
}

// Example: "Zi4" splits into "Zi" and the digit 4, and "Zi" lower-cases to base "zi" with tone 4.
// A text that is only a digit, a last cluster other than 1-5, or any other character before the
// digit (a space, a marked vowel, a digit) gives nullopt.
std::optional<MandarinPinyinNormalizer::Syllable> MandarinPinyinNormalizer::parseNumbered(std::string_view s) {
    if (s.empty()) return std::nullopt;
    const std::string normalized = text::nfc(s);
    const auto bounds = text::graphemeBoundaries(normalized);
    const std::size_t lastStart = bounds[bounds.size() - 2];
    const std::string_view last = std::string_view(normalized).substr(lastStart);
    // The last cluster must be one byte, so a digit carrying a combining mark is rejected.
    if (last.size() != 1 || last[0] < '1' || last[0] > '5') return std::nullopt;
    const std::string rest = text::lowercased(std::string_view(normalized).substr(0, lastStart));
    if (rest.empty()) return std::nullopt;
    Syllable syllable{.base = {}, .tone = last[0] - '0', .erhua = false};
    const std::string umlaut = utf8(0x00FC);
    bool ok = true;
    forEachCharacter(rest, [&](std::string_view character) {
        if (character == umlaut)
            syllable.base += 'v';
        else if (character.size() == 1 && character[0] >= 'a' && character[0] <= 'z')
            syllable.base += character;
        else
            ok = false;
    });
    if (!ok) return std::nullopt;
    return syllable;
}

// Example: [hua, er] becomes [hua with erhua]. For [hua, er, er] the last "er" is checked first;
// its neighbour is "er", so only the middle one merges, leaving [hua (erhua), er]. The absorbed
// syllable's tone is dropped. After a merge the walk skips the absorbing syllable, which is not
// "er", so checking it would change nothing.
void MandarinErhua::merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables) {
    if (syllables.size() < 2) return;
    std::ptrdiff_t i = static_cast<std::ptrdiff_t>(syllables.size()) - 1;
    while (i > 0) {
        auto& prev = syllables[i - 1];
        if (syllables[i].base == "er" && !prev.base.empty() && prev.base != "er") {
            prev.erhua = true;
            syllables.erase(syllables.begin() + i);
            i -= 2;
        } else {
            i -= 1;
        }
    }
}

// Two-letter initials come first because bopomofo takes the first prefix that matches. With "z"
// ahead of "zh", "zhi" would split as z + "hi".
const std::vector<std::string>& MandarinBopomofoMap::initialOrder() {
    static const std::vector<std::string> order = {"zh", "ch", "sh", "b", "p", "m", "f", "d", "t", "n", "l",
                                                   "g",  "k",  "h",  "j", "q", "x", "r", "z", "c", "s"};
    return order;
}

// Has a row for every initialOrder entry, which bopomofo relies on when it looks an initial up
// with at().
const std::unordered_map<std::string, std::string>& MandarinBopomofoMap::initials() {
    static const auto table = [] {
        const std::pair<const char*, char32_t> rows[] = {
            {"b", 0x3105}, {"p", 0x3106}, {"m", 0x3107}, {"f", 0x3108}, {"d", 0x3109}, {"t", 0x310A},
            {"n", 0x310B}, {"l", 0x310C}, {"g", 0x310D}, {"k", 0x310E}, {"h", 0x310F}, {"j", 0x3110},
            {"q", 0x3111}, {"x", 0x3112}, {"zh", 0x3113}, {"ch", 0x3114}, {"sh", 0x3115}, {"r", 0x3116},
            {"z", 0x3117}, {"c", 0x3118}, {"s", 0x3119},
        };
        std::unordered_map<std::string, std::string> t;
        for (const auto& [k, v] : rows) t[k] = utf8(v);
        return t;
    }();
    return table;
}

// Keyed by final spellings after bopomofo's rewrites: ii and iii, the v forms, and the expanded
// uei, uen and iou. A final with no row makes bopomofo return nullopt.
const std::unordered_map<std::string, std::string>& MandarinBopomofoMap::finals() {
    static const auto table = [] {
        const std::pair<const char*, char32_t> rows[] = {
            {"a", 0x311A},    {"o", 0x311B},    {"e", 0x311C},    {"ie", 0x311D},   {"ai", 0x311E},
            {"ei", 0x311F},   {"ao", 0x3120},   {"ou", 0x3121},   {"an", 0x3122},   {"en", 0x3123},
            {"ang", 0x3124},  {"eng", 0x3125},  {"er", 0x3126},   {"i", 0x3127},    {"u", 0x3128},
            {"v", 0x3129},    {"ii", 0x312D},   {"iii", 0x5341},  {"ve", 0x6708},   {"ia", 0x538B},
            {"ian", 0x8A00},  {"iang", 0x9633}, {"iao", 0x8981},  {"in", 0x9634},   {"ing", 0x5E94},
            {"iong", 0x7528}, {"iou", 0x53C8},  {"ong", 0x4E2D},  {"ua", 0x7A75},   {"uai", 0x5916},
            {"uan", 0x4E07},  {"uang", 0x738B}, {"uei", 0x4E3A},  {"uen", 0x6587},  {"ueng", 0x74EE},
            {"uo", 0x6211},   {"van", 0x5143},  {"vn", 0x4E91},
        };
        std::unordered_map<std::string, std::string> t;
        for (const auto& [k, v] : rows) t[k] = utf8(v);
        return t;
    }();
    return table;
}

// Only whole syllables match. A y- or w- spelling maps to the final it stands for, with no
// initial: "yong" to "iong", "wu" to "u".
const std::unordered_map<std::string, std::string>& MandarinBopomofoMap::normalizeYW() {
    static const std::unordered_map<std::string, std::string> table = {
        {"yi", "i"},     {"ya", "ia"},   {"ye", "ie"},     {"yao", "iao"},  {"you", "iou"}, {"yan", "ian"},
        {"yin", "in"},   {"yang", "iang"}, {"ying", "ing"}, {"yong", "iong"}, {"wu", "u"},   {"wa", "ua"},
        {"wo", "uo"},    {"wai", "uai"}, {"wei", "uei"},   {"wan", "uan"},  {"wen", "uen"}, {"wang", "uang"},
        {"weng", "ueng"}, {"yu", "v"},   {"yue", "ve"},    {"yuan", "van"}, {"yun", "vn"},
    };
    return table;
}

const std::unordered_set<std::string>& MandarinBopomofoMap::punctuation() {
    static const auto set = [] {
        std::unordered_set<std::string> s;
        for (char32_t cp : {U';', U':', U',', U'.', U'!', U'?', U'/', U'\u2014', U'\u2026', U'"', U'(', U')',
                            U'\u201C', U'\u201D', U' '})
            s.insert(utf8(cp));
        return s;
    }();
    return set;
}

// Traces: "zhi" splits into zh + i, and i becomes iii. "ju" becomes j + v. "hui" with tone 4
// becomes h + uei, then the two symbols and "4". "yu" maps through normalizeYW to v, with no
// initial.
std::optional<std::string> MandarinBopomofoMap::bopomofo(const MandarinPinyinNormalizer::Syllable& syllable) {
    if (syllable.base.empty()) return std::nullopt;
    std::string pinyin = syllable.base;
    if (auto it = normalizeYW().find(pinyin); it != normalizeYW().end()) pinyin = it->second;

    std::string initial;
    for (const auto& candidate : initialOrder()) {
        if (pinyin.starts_with(candidate)) {
            initial = candidate;
            break;
        }
    }
    // When no initial matches, as for "er" or "a", the whole spelling is the final.
    std::string final = pinyin.substr(initial.size());

    // After these initials, i becomes ii or iii so it maps to its own finals row instead of the i
    // row.
    if (final == "i") {
        if (initial == "z" || initial == "c" || initial == "s")
            final = "ii";
        else if (initial == "zh" || initial == "ch" || initial == "sh" || initial == "r")
            final = "iii";
    }
    // After j, q and x the written u is the v vowel, so "que" and "xuan" look up ve and van.
    if ((initial == "j" || initial == "q" || initial == "x") && final.starts_with('u')) final[0] = 'v';

    std::string out;
    if (!initial.empty()) {
        // The contracted spellings are expanded only after an initial; a bare "ui" has no finals
        // row and gives nullopt.
        if (final == "ui")
            final = "uei";
        else if (final == "un")
            final = "uen";
        else if (final == "iu")
            final = "iou";
        out += initials().at(initial);
    }
    if (!final.empty()) {
        auto it = finals().find(final);
        if (it == finals().end()) return std::nullopt;
        out += it->second;
    }
    // Erhua adds the same code point that finals() gives for "er", after the final and before the
    // tone digit.
    if (syllable.erhua) out += utf8(0x3126);
    // A tone outside 1-5 is left off instead of failing; the default 5 is written as "5".
    if (syllable.tone >= 1 && syllable.tone <= 5) out += static_cast<char>('0' + syllable.tone);
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace auralith
