/*
 * Rewrites text for the CosyVoice3 model in a fixed chain of passes, and offers two tests over
 * decoded UTF-8 scalars. normalize uses byte-level replaceAll for literal rewrites. Where a
 * character's neighbours decide the result, it works on grapheme clusters from charactersOf, so a
 * digit or space joined to a mark is kept as it is. Each pass reads the previous one's output, so
 * the order changes results.
 */
#include "Auralith/tts/cosyvoice3/CosyVoice3ChineseNormalizer.h"

#include <array>
#include <vector>

#include "platform/text/Unicode.h"

namespace auralith::CosyVoice3ChineseNormalizer {

namespace {

namespace text = platform::text;

// Resumes after each match, so matches never overlap and inserted text is never rescanned:
// replacing "aa" in "aaa" gives one replacement and keeps the last "a".
std::string replaceAll(std::string_view in, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(in.size());
    std::size_t at = 0;
    for (auto found = in.find(from); found != std::string_view::npos; found = in.find(from, at)) {
        out.append(in.substr(at, found - at));
        out.append(to);
        at = found + from.size();
    }
    out.append(in.substr(at));
    return out;
}

// The characters (grapheme clusters) of a text, as views into it.
std::vector<std::string_view> charactersOf(std::string_view in) {
    // Each pair of consecutive boundaries bounds one character; the i + 1 test also keeps an empty
    // boundary list from underflowing.
    const auto bounds = text::graphemeBoundaries(in);
    std::vector<std::string_view> out;
    out.reserve(bounds.size());
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) out.push_back(in.substr(bounds[i], bounds[i + 1] - bounds[i]));
    return out;
}

// CRLF counts as ASCII because grapheme segmentation keeps that pair as a single cluster.
bool isAsciiCharacter(std::string_view c) {
    return (c.size() == 1 && static_cast<unsigned char>(c[0]) < 0x80) || c == "\r\n";
}

constexpr std::array<std::string_view, 10> kDigits = {"\u96F6", "\u4E00", "\u4E8C", "\u4E09", "\u56DB",
                                                      "\u4E94", "\u516D", "\u4E03", "\u516B", "\u4E5D"};
// Stripped repeatedly from the end of the normalized text; see the loop at the end of normalize.
constexpr std::array<std::string_view, 3> kTrailingMarks = {"\uFF0C", ",", "\u3001"};

}  // namespace

// Returns at the first scalar in the range; empty text returns false.
bool containsChinese(std::string_view in) {
    for (std::size_t at = 0; at < in.size();) {
        const auto d = text::decodeUtf8(in, at);
        if (d.codePoint >= 0x4E00 && d.codePoint <= 0x9FFF) return true;
        at += d.length;
    }
    return false;
}

bool isOnlyPunctuation(std::string_view in) {
    for (std::size_t at = 0; at < in.size();) {
        const auto d = text::decodeUtf8(in, at);
        const char32_t c = d.codePoint;
        if (!text::isPunctuation(c) && !text::isSymbol(c) && !text::isWhitespace(c)) return false;
        at += d.length;
    }
    return true;
}

std::string normalize(std::string_view input) {
    // Lines are joined with nothing between them: "ab\ncd" becomes "abcd".
    std::string s = replaceAll(input, "\n", "");
    s = text::trim(s, text::CharacterSet::whitespaces);
    s = replaceAll(s, "\u00B2", "\u5E73\u65B9");
    s = replaceAll(s, "\u00B3", "\u7ACB\u65B9");

    // Digits one by one, without place values; a digit carrying a mark is another character.
    std::string spelled;
    // Only a size hint: each one-byte ASCII digit becomes a three-byte UTF-8 numeral.
    spelled.reserve(s.size() * 2);
    for (const auto c : charactersOf(s)) {
        // Example: "2024" gives four numerals, one per digit, and "10" gives the numerals for one
        // and zero, never a word for ten.
        if (c.size() == 1 && c[0] >= '0' && c[0] <= '9')
            spelled += kDigits[static_cast<std::size_t>(c[0] - '0')];
        else
            spelled += c;
    }
    // Every "." is converted, including one inside a number, so "3.5" becomes three, full stop,
    // five.
    s = replaceAll(spelled, ".", "\u3002");
    // The dash takes both of its spaces with it, so the space pass below never sees them; an
    // unspaced "a-b" is left unchanged.
    s = replaceAll(s, " - ", "\uFF0C");

    // A space stays only between two ASCII characters that are not spaces;
    // the text's ends count as spaces.
    const auto characters = charactersOf(s);
    std::string spaced;
    spaced.reserve(s.size());
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const auto c = characters[i];
        if (c != " ") {
            spaced += c;
            continue;
        }
        const std::string_view before = i > 0 ? characters[i - 1] : " ";
        const std::string_view after = i + 1 < characters.size() ? characters[i + 1] : " ";
        // Example: "a b" keeps its space, a space beside a Chinese character is dropped, and in "a
        // b" both spaces go because each one has a space neighbour.
        if (isAsciiCharacter(before) && isAsciiCharacter(after) && before != " " && after != " ") spaced += c;
    }
    s = std::move(spaced);

    // Only the bracket characters are removed; the text between them stays.
    for (const std::string_view bracket : {"\uFF08", "\uFF09", "\u3010", "\u3011", "`"}) s = replaceAll(s, bracket, "");
    // This runs after the space pass, so the space it inserts is kept.
    s = replaceAll(s, "\u2014\u2014", " ");

    bool trailed = false;
    // Repeats until no listed mark ends the text, so a stack such as ",,," is removed completely.
    for (bool more = true; more;) {
        more = false;
        for (const auto mark : kTrailingMarks) {
            if (s.ends_with(mark)) {
                s.resize(s.size() - mark.size());
                trailed = more = true;
            }
        }
    }
    // A single full stop replaces however many marks were removed; text that had no trailing mark
    // gets nothing appended.
    if (trailed) s += "\u3002";
    return s;
}

}  // namespace auralith::CosyVoice3ChineseNormalizer
