/*
 * Finds inline pronunciation markup, replaces each valid one with its bracketed word, and records
 * which word of the resulting text it applies to; it also fits IPA tokens onto a synthesis
 * vocabulary. The single-markup parser and the whole-text extractor both split the text into
 * characters and share one parser, differing only in how each finds the first ")" after the "(".
 * The extractor walks the characters once, keeping a running word count and rewriting the caller's
 * ascending byte positions as the output grows. Overrides come out in text order, which the merge
 * with SSML overrides depends on.
 */
#include "Auralith/tts/TtsPhoneticOverride.h"

#include <algorithm>
#include <unordered_map>

#include "Auralith/tts/TtsCore.h"
#include "platform/text/Unicode.h"

namespace auralith {

namespace text = platform::text;

namespace TtsTextPreprocessor {

// Only the first scalar is tested for a letter or a number, so a letter carrying marks counts. A
// character made only of marks counts only when afterWordCharacter is true.
bool isWordCharacter(std::string_view character, bool afterWordCharacter) {
    const char32_t first = text::decodeUtf8(character, 0).codePoint;
    if (text::isAlphabetic(first) || text::hasNumericType(first)) return true;
    if (apostrophes().contains(character)) return true;
    if (containsEmoji(character)) return true;
    return afterWordCharacter && !hasNonMarkScalar(character);
}

namespace {

// Counts words over characters as the override extraction does.
struct WordCounter {
    // While inWord, this equals the zero-based index of the current word: after "say " it is 1, so
    // "tomato" gets index 1. A word still open at the end is never added here.
    int endedWords = 0;
    bool inWord = false;

    // A word ends at the first non-word character that follows word characters.
    void add(std::string_view character) {
        const bool word = isWordCharacter(character, inWord);
        if (!word && inWord) ++endedWords;
        inWord = word;
    }
};

// The markup whose "[" is character `open` of `chars`; `firstCloseFrom(i)`
// gives the index of the first ")" character at or after i (chars.size() for none).
template <class FirstClose>
std::optional<ParsedPhoneticOverride> parseAt(std::string_view s, const std::vector<std::string_view>& chars,
                                              std::size_t open, FirstClose firstCloseFrom) {
    // Maps a character index to its byte offset, and chars.size() to s.size(). This relies on
    // every view in chars pointing into s.
    const auto offsetOf = [&](std::size_t i) {
        return i < chars.size() ? static_cast<std::size_t>(chars[i].data() - s.data()) : s.size();
    };
    std::size_t close = open + 1;
    // A second "[" before "]" rejects this markup. The inner "[" is then tried on its own, so "[a
    // [b](/x/)" yields "[a b".
    for (; close < chars.size(); ++close) {
        if (chars[close] == "[") return std::nullopt;
        if (chars[close] == "]") break;
    }
    if (close >= chars.size()) return std::nullopt;
    const std::size_t paren = close + 1;
    // The "(" must follow "]" directly, so "[word] (/x/)" is rejected.
    if (paren >= chars.size() || chars[paren] != "(") return std::nullopt;
    // end is the first ")" after the "(", so phonemes can never contain ")".
    const std::size_t end = firstCloseFrom(paren + 1);
    if (end >= chars.size()) return std::nullopt;

    // The bytes strictly between "(" and ")", trimmed: "(  / p  q /  )" gives "/ p  q /".
    const std::string_view content =
        text::trimmedView(s.substr(offsetOf(paren + 1), offsetOf(end) - offsetOf(paren + 1)));
    // Cheap test first, so that many unclosed brackets never segment long contents.
    if (content.empty() || content.front() != '/' || content.back() != '/') return std::nullopt;
    // The byte test can pass when an end slash is combined with following marks into one
    // character. This check confirms that both slashes stand alone and are two distinct
    // characters, which rejects a lone "/".
    const auto contentChars = characters(content);
    if (contentChars.size() < 2 || contentChars.front() != "/" || contentChars.back() != "/") return std::nullopt;
    // A blank inner part such as "/ /" trims to empty and is rejected on the next lines.
    const std::string_view inner = content.substr(1, content.size() - 2);
    std::string phonemes(text::trimmedView(inner));
    if (phonemes.empty()) return std::nullopt;
    auto tokens = parsePhonemeTokens(phonemes);
    if (tokens.tokens.empty() && tokens.scalarTokens.empty()) return std::nullopt;

    ParsedPhoneticOverride parsed;
    // Kept untrimmed. The extractor trims it and applies NFC.
    parsed.word = std::string(s.substr(offsetOf(open + 1), offsetOf(close) - offsetOf(open + 1)));
    parsed.phonemes = std::move(phonemes);
    parsed.tokens = std::move(tokens.tokens);
    parsed.scalarTokens = std::move(tokens.scalarTokens);
    // The extractor uses this to skip past the markup and to map positions that fall inside it.
    parsed.end = offsetOf(end + 1);
    return parsed;
}

}  // namespace

// Concatenating the pieces gives back s.
std::vector<std::string> unicodeScalarTokens(std::string_view s) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < s.size();) {
        const auto d = text::decodeUtf8(s, at);
        out.emplace_back(s.substr(at, d.length));
        at += d.length;
    }
    return out;
}

// Returns at the first scalar that is not a mark. Empty input returns false.
bool hasNonMarkScalar(std::string_view character) {
    for (std::size_t at = 0; at < character.size();) {
        const auto d = text::decodeUtf8(character, at);
        if (!text::isMark(d.codePoint)) return true;
        at += d.length;
    }
    return false;
}

// Scalar tokens keep inner white space, so " h ə\tl  oʊ " has 9 of them. Tokens split at white
// space.
PhonemeTokens parsePhonemeTokens(std::string_view phonemes) {
    const std::string_view trimmed = text::trimmedView(phonemes);
    if (trimmed.empty()) return {};
    PhonemeTokens out;
    out.scalarTokens = unicodeScalarTokens(trimmed);
    std::vector<std::string> pieces;
    std::string piece;
    for (std::size_t at = 0; at < trimmed.size();) {
        const auto d = text::decodeUtf8(trimmed, at);
        // Only white space that decodes validly splits. Any other bytes stay inside the current
        // piece.
        if (d.valid && text::isWhitespaceOrNewline(d.codePoint)) {
            if (!piece.empty()) pieces.push_back(std::move(piece));
            piece.clear();
        } else {
            piece.append(trimmed.substr(at, d.length));
        }
        at += d.length;
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
    // With no inner white space, the single piece equals trimmed, so tokens is that one string,
    // e.g. {"təˈmɑːtoʊ"}.
    if (pieces.size() < 2)
        out.tokens = {std::string(trimmed)};
    else
        out.tokens = std::move(pieces);
    return out;
}

// position must be the byte offset where a "[" character starts. Any other offset, including one
// past the end, gives nothing.
std::optional<ParsedPhoneticOverride> parsePhoneticOverride(std::string_view s, std::size_t position) {
    const auto chars = characters(s);
    const auto at = std::find_if(chars.begin(), chars.end(),
                                 [&](std::string_view c) { return static_cast<std::size_t>(c.data() - s.data()) == position; });
    if (at == chars.end() || *at != "[") return std::nullopt;
    // Here each lookup scans forward for ")", which is fine for a single markup.
    return parseAt(s, chars, static_cast<std::size_t>(at - chars.begin()), [&](std::size_t from) {
        while (from < chars.size() && chars[from] != ")") ++from;
        return from;
    });
}

ExtractedOverrides extractPhoneticOverrides(std::string_view s, std::span<std::size_t> positions) {
    // Without a "[" the output equals s, so the positions are left untouched.
    if (s.find('[') == std::string_view::npos) return {std::string(s), {}};
    std::size_t pending = 0;  // the first position not yet mapped
    // Each pending position below offset, or equal to it when inclusive, becomes `to`. The
    // positions are consumed in order, which requires them to be ascending.
    const auto mapUpTo = [&](std::size_t offset, bool inclusive, std::size_t to) {
        while (pending < positions.size() && (positions[pending] < offset || (inclusive && positions[pending] == offset)))
            positions[pending++] = to;
    };
    const auto chars = characters(s);
    // The first ")" at or after each character, so that no bracket scans the rest of the text again.
    std::vector<std::size_t> firstClose(chars.size() + 1, chars.size());
    // Built right to left: firstClose[i] is i when chars[i] is ")", otherwise firstClose[i + 1].
    // The extra last slot holds chars.size(), so every lookup takes constant time.
    for (std::size_t i = chars.size(); i-- > 0;) firstClose[i] = chars[i] == ")" ? i : firstClose[i + 1];

    ExtractedOverrides out;
    out.text.reserve(s.size());
    WordCounter counter;
    for (std::size_t i = 0; i < chars.size();) {
        // Positions up to this character's start map to the current output length, which is where
        // this character will be written.
        mapUpTo(static_cast<std::size_t>(chars[i].data() - s.data()), true, out.text.size());
        if (chars[i] == "[") {
            auto parsed = parseAt(s, chars, i, [&](std::size_t from) { return firstClose[from]; });
            // A failed parse or a blank word leaves word empty, so the "[" is copied as plain text
            // below: "[ ](/x/) a" stays as written.
            std::string word = parsed ? text::nfc(text::trimmedView(parsed->word)) : std::string();
            if (!word.empty()) {
                // A position inside the markup goes to the start of its word.
                mapUpTo(parsed->end, false, out.text.size());
                // Markup that directly follows a word character closes that word first. In
                // "x[y](/a/)z", y gets index 1.
                if (counter.inWord) ++counter.endedWords;
                // For "[New York]" this is 0. Its inner blank is counted too, so a following word
                // gets index 2.
                const int wordIndex = counter.endedWords;
                WordCounter inside{.endedWords = counter.endedWords, .inWord = false};
                for (std::string_view c : characters(word)) {
                    inside.add(c);
                    out.text.append(c);
                }
                // The counter may stay inside the word, so "z" after "x[y](/a/)" joins y's word.
                counter = inside;
                out.overrides.push_back({.wordIndex = wordIndex,
                                         .tokens = std::move(parsed->tokens),
                                         .scalarTokens = std::move(parsed->scalarTokens),
                                         .raw = std::move(parsed->phonemes),
                                         .word = std::move(word)});
                // Continue at the character after ")".
                while (i < chars.size() && static_cast<std::size_t>(chars[i].data() - s.data()) < parsed->end) ++i;
                continue;
            }
        }
        counter.add(chars[i]);
        out.text.append(chars[i]);
        ++i;
    }
    // Positions at or past the end map to the end of the output.
    mapUpTo(s.size(), true, out.text.size());
    return out;
}

// A stable merge by wordIndex in which `<=` puts the SSML override first on a tie. If either list
// is empty, a copy of the other is returned.
std::vector<TtsPhoneticOverride> mergeOverrides(const std::vector<TtsPhoneticOverride>& ssml,
                                                const std::vector<TtsPhoneticOverride>& inline_) {
    if (ssml.empty()) return inline_;
    if (inline_.empty()) return ssml;
    std::vector<TtsPhoneticOverride> merged;
    merged.reserve(ssml.size() + inline_.size());
    auto a = ssml.begin();
    auto b = inline_.begin();
    while (a != ssml.end() && b != inline_.end()) {
        if (a->wordIndex <= b->wordIndex)
            merged.push_back(*a++);
        else
            merged.push_back(*b++);
    }
    merged.insert(merged.end(), a, ssml.end());
    merged.insert(merged.end(), b, inline_.end());
    return merged;
}

const text::Regex& phoneticOverridePattern() {
    // Looser than parseAt: it needs no slashes, so "[x](y)" matches. It allows 1 to 256
    // non-bracket characters in the brackets, and the lazy group with \s* leaves blanks out of
    // group 1. It is built once and shared.
    static const text::Regex pattern = text::Regex::fixed(R"(\[[^\[\]]{1,256}\]\(\s*([^\)]{1,512}?)\s*\))");
    return pattern;
}

}  // namespace TtsTextPreprocessor

// The tokens are walked left to right. At each token the first option that fits wins: the token
// itself, the pair joined, an alias of the pair, then an alias of the token alone. Otherwise the
// token is dropped.
std::vector<std::string> mapIpaTokensToVocabulary(const std::vector<std::string>& tokens,
                                                  const std::unordered_set<std::string>& vocabulary) {
    static const std::unordered_map<std::string, std::string> aliases = {
        {"t\u0361\u0283", "\u02A7"}, {"t\u0283", "\u02A7"},      {"d\u0361\u0292", "\u02A4"}, {"d\u0292", "\u02A4"},
        {"\u0283", "\u0283"},        {"\u0292", "\u0292"},       {"\u03B8", "\u03B8"},        {"\u00F0", "\u00F0"},
        {"\u0279", "r"},             {"\u027E", "t"},            {"\u026B", "l"},             {"\u014B", "\u014B"},
        {"\u00E6", "\u00E6"},        {"e\u026A", "e"},           {"o\u028A", "o"},            {"a\u028A", "a"},
        {"\u0251", "\u0251"},        {"\u0252", "\u0251"},       {"\u028C", "\u028C"},        {"\u026A", "\u026A"},
        {"i", "i"},                  {"\u028A", "\u028A"},       {"u", "u"},                  {"\u0259", "\u0259"},
        {"\u025A", "\u025A"},        {"\u025D", "\u025D"},       {"\u025B", "\u025B"},        {"e", "e"},
        {"o", "o"},                  {"\u0254", "\u0254"},       {"a\u026A", "a"},            {"\u0254\u026A", "\u0254"},
    };
    const auto aliasIn = [&](const std::string& key) -> const std::string* {
        const auto it = aliases.find(key);
        // An alias is used only when its target is in the vocabulary. The returned pointer points
        // into the static map.
        return it != aliases.end() && vocabulary.contains(it->second) ? &it->second : nullptr;
    };

    std::vector<std::string> out;
    for (std::size_t i = 0; i < tokens.size();) {
        const std::string& token = tokens[i];
        if (vocabulary.contains(token)) {
            out.push_back(token);
            ++i;
            continue;
        }
        // The pair is tried before the single alias. With "t","ʃ" and vocabulary {"ʧ"}, "tʃ" is
        // not held, but its alias "ʧ" is, so both tokens become one symbol and i advances by 2.
        if (i + 1 < tokens.size()) {
            std::string pair = token + tokens[i + 1];
            if (vocabulary.contains(pair)) {
                out.push_back(std::move(pair));
                i += 2;
                continue;
            }
            if (const std::string* value = aliasIn(pair)) {
                out.push_back(*value);
                i += 2;
                continue;
            }
        }
        // A token with no usable alias is dropped, like "ʔ" in the tests.
        if (const std::string* value = aliasIn(token)) out.push_back(*value);
        ++i;
    }
    return out;
}

}  // namespace auralith
