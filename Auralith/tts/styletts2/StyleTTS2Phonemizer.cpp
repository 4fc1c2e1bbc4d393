/*
 * Turns text into the space-separated phoneme string the voice speaks. `phonemize` trims and
 * NFC-normalises the input, then splits it with `tokenViews` into words and single-character
 * tokens. Each token is resolved in a fixed order: punctuation is kept as written, then `lookup`
 * checks the two lexicon tables, then the borrowed G2P model is asked, and a token none of these
 * resolves passes through as written. Both tables are built once at construction by `prepare`,
 * with keys in NFC and diphthongs already expanded, so every lookup afterwards only reads them.
 * The call fails only when no token at all was resolved.
 */
#include "Auralith/tts/styletts2/StyleTTS2Phonemizer.h"

#include <fmt/format.h>

#include "Auralith/tts/styletts2/StyleTTS2Characters.h"
#include "Auralith/tts/styletts2/StyleTTS2TextCleaner.h"
#include "Auralith/tts/styletts2/StyleTTS2Types.h"
#include "platform/text/Unicode.h"

namespace auralith {

namespace {

using styletts2detail::forEachCharacter;
using styletts2detail::isAscii;
namespace text = platform::text;

// Pure ASCII is already in NFC, so only non-ASCII text pays for normalisation.
std::string normalised(std::string_view s) { return isAscii(s) ? std::string(s) : text::nfc(s); }

bool isAsciiLetterOrDigit(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Tab through carriage return (`\t`, `\n`, `\v`, `\f`, `\r`) plus the space.
bool isAsciiWhitespace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether `character` is one of the symbol table's punctuation characters
// (each a single code point).
bool isPunctuationCharacter(std::string_view character) {
    // Built on first use from the cleaner's punctuation symbols and kept for the process; each
    // lookup is a linear scan.
    static const std::vector<std::string> marks = [] {
        std::vector<std::string> out;
        forEachCharacter(StyleTTS2TextCleaner::punctuationSymbols,
                         [&](std::string_view c) { out.emplace_back(c); });
        return out;
    }();
    for (const auto& mark : marks)
        if (mark == character) return true;
    return false;
}

// Words and single-character tokens as views into `input`.
std::vector<std::string_view> tokenViews(std::string_view input) {
    std::vector<std::string_view> tokens;
    // The ASCII path works on bytes: letters, digits, `'` and `-` extend a word, and any other
    // byte ends it. The non-ASCII path below uses Unicode properties instead.
    if (isAscii(input)) {
        std::size_t wordStart = std::string_view::npos;
        for (std::size_t i = 0; i < input.size(); ++i) {
            const auto c = static_cast<unsigned char>(input[i]);
            if (isAsciiLetterOrDigit(c) || c == '\'' || c == '-') {
                if (wordStart == std::string_view::npos) wordStart = i;
                continue;
            }
            if (wordStart != std::string_view::npos) tokens.push_back(input.substr(wordStart, i - wordStart));
            wordStart = std::string_view::npos;
            if (!isAsciiWhitespace(c)) tokens.push_back(input.substr(i, 1));
        }
        if (wordStart != std::string_view::npos) tokens.push_back(input.substr(wordStart));
        return tokens;
    }
    // Offsets are taken from `character.data() - input.data()`, so each character view must point
    // into `input` itself.
    std::size_t wordStart = 0, wordEnd = 0;  // the current word, empty when equal
    const auto endWord = [&] {
        if (wordEnd > wordStart) tokens.push_back(input.substr(wordStart, wordEnd - wordStart));
        wordStart = wordEnd = 0;
    };
    for (const auto character : characters(input)) {
        const auto offset = static_cast<std::size_t>(character.data() - input.data());
        const char32_t first = text::decodeUtf8(character, 0).codePoint;
        const bool wordCharacter = character == "'" || character == "-" || text::isAlphabetic(first) ||
                                   text::hasNumericType(first);
        if (wordCharacter) {
            if (wordEnd == wordStart) wordStart = offset;
            wordEnd = offset + character.size();
        } else {
            endWord();
            if (!text::hasWhiteSpaceProperty(first)) tokens.push_back(character);
        }
    }
    endWord();
    return tokens;
}

}  // namespace

StyleTTS2Phonemizer::StyleTTS2Phonemizer(const LexiconWordMap& wordToPhonemes,
                                         const LexiconWordMap& caseSensitiveWordToPhonemes, G2PModel& g2p)
    : wordToPhonemes_(prepare(wordToPhonemes)),
      caseSensitiveWordToPhonemes_(prepare(caseSensitiveWordToPhonemes)),
      g2p_(&g2p) {}

StyleTTS2Phonemizer::Table StyleTTS2Phonemizer::prepare(const LexiconWordMap& words) {
    // Keys are compared by canonical equivalence, so they are kept in NFC; the
    // pronunciation is joined and expanded once here rather than per word.
    Table table;
    table.reserve(words.size());
    for (const auto& [word, pieces] : words) {
        std::string joined;
        for (const auto& piece : pieces) joined += piece;
        // When two words normalise to the same key, the one inserted last wins. An entry with no
        // pieces is marked `isEmpty` so that `phonemize` treats it as a miss.
        table.insert_or_assign(normalised(word), Entry{expandDiphthongs(joined), pieces.empty()});
    }
    return table;
}

const StyleTTS2Phonemizer::Entry* StyleTTS2Phonemizer::find(const Table& table, std::string_view key) {
    // An empty table answers `nullptr` without hashing the key.
    if (table.empty()) return nullptr;
    const auto it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
}

platform::Task<platform::Result<std::string>> StyleTTS2Phonemizer::phonemize(std::string input) const {
    const std::string_view trimmed = text::trimmedView(input);
    if (trimmed.empty()) co_return std::string{};
    // Normalising once here means the exact-form lookup in `lookup` compares NFC with NFC.
    const std::string source = normalised(trimmed);
    const auto tokens = tokenViews(source);

    // The tokens' phonemes joined by single spaces as they come.
    std::string joined;
    joined.reserve(source.size() * 2);
    std::size_t appended = 0;
    std::int64_t lexiconHits = 0;
    std::int64_t g2pHits = 0;
    bool resolved = false;
    for (const auto token : tokens) {
        if (token.empty()) continue;
        // A space goes in before every token after the first, whichever way that token is resolved
        // or passed through.
        if (appended++ > 0) joined += ' ';
        if (isPunctuation(token)) {
            joined += token;
            resolved = true;
            continue;
        }
        // An empty lexicon entry falls through to G2P, just like a missing one.
        if (const Entry* entry = lookup(token); entry && !entry->isEmpty) {
            joined += entry->phonemes;
            ++lexiconHits;
            resolved = true;
            continue;
        }
        const std::string word(token);
        auto answer = co_await g2p_->phonemize(word);
        if (!answer) {
            // A cancelled synthesis stops here rather than spelling out the rest.
            if (answer.error().isCancellation()) co_return platform::fail(answer.error());
            logger_.warning("G2P failed for '" + word + "': " + answer.error().description + "; passing graphemes");
            // Graphemes that are passed through skip `expandDiphthongs`, so capital letters in
            // them stay as written.
            joined += word;
            continue;
        }
        if (!*answer || (*answer)->empty()) {
            logger_.notice("G2P returned nil for '" + word + "'; passing graphemes");
            joined += word;
            continue;
        }
        std::string phonemes;
        // The G2P pieces get the same joining and diphthong expansion as lexicon entries. For
        // example, pieces "n","A","s" become "neɪs".
        for (const auto& piece : **answer) phonemes += piece;
        joined += expandDiphthongs(phonemes);
        ++g2pHits;
        resolved = true;
    }

    // The summary counts every token, punctuation included, and is written only when the
    // lower-case table has entries.
    if (!wordToPhonemes_.empty())
        logger_.debug(fmt::format("Phonemized {} tokens \u2014 lexicon hits: {}, G2P fallback: {}", tokens.size(),
                                  lexiconHits, g2pHits));
    if (!resolved)
        co_return platform::fail(toError(StyleTTS2Error::phonemizationFailed(
            "no words resolved by lexicon or G2P (input='" + text::graphemePrefix(input, 40) + "')")));
    co_return joined;
}

platform::Task<platform::Result<std::vector<std::int32_t>>> StyleTTS2Phonemizer::phonemizeToTokenIds(
    std::string input) const {
    auto phonemes = co_await phonemize(std::move(input));
    if (!phonemes) co_return platform::fail(phonemes.error());
    // With `true`, the ids start with the pad, as the header describes.
    co_return StyleTTS2TextCleaner::encode(*phonemes, true);
}

std::vector<std::string> StyleTTS2Phonemizer::tokenize(std::string_view input) {
    const auto views = tokenViews(input);
    return {views.begin(), views.end()};
}

const StyleTTS2Phonemizer::Entry* StyleTTS2Phonemizer::lookup(std::string_view token) const {
    // The token is already NFC, so this exact match compares normalised forms.
    if (const Entry* exact = find(caseSensitiveWordToPhonemes_, token)) return exact;
    const std::string key = lookupKey(token);
    // A token with no letters, marks, digits or apostrophes, such as "#" or "½", has an empty key
    // and gets no further lookup.
    if (key.empty()) return nullptr;
    if (const Entry* entry = find(caseSensitiveWordToPhonemes_, key)) return entry;
    return find(wordToPhonemes_, key);
}

std::string StyleTTS2Phonemizer::lookupKey(std::string_view token) {
    std::string key;
    if (isAscii(token)) {
        key.reserve(token.size());
        for (const unsigned char c : token) {
            // On the ASCII path the hyphen is dropped, so "Well-Known" becomes "wellknown" and
            // "DON'T" becomes "don't".
            if (c >= 'A' && c <= 'Z')
                key += static_cast<char>(c - 'A' + 'a');
            else if (isAsciiLetterOrDigit(c) || c == '\'')
                key += static_cast<char>(c);
        }
        return key;
    }
    const std::string lower = text::lowercased(token);
    for (std::size_t i = 0; i < lower.size();) {
        const auto decoded = text::decodeUtf8(lower, i);
        const char32_t c = decoded.codePoint;
        if (text::isLetter(c) || text::isMark(c) || text::isDecimalDigit(c) || c == U'\'')
            key.append(lower, i, decoded.length);
        i += decoded.length;
    }
    // The result is normalised again because the table keys are stored in NFC.
    return normalised(key);
}

std::string StyleTTS2Phonemizer::expandDiphthongs(std::string_view phonemes) {
    std::string out;
    out.reserve(phonemes.size());
    forEachCharacter(phonemes, [&](std::string_view character) {
        // Only single-byte characters are candidates, so multi-byte IPA symbols always pass
        // through unchanged.
        if (character.size() == 1) {
            switch (character[0]) {
                case 'A': out += "e\u026A"; return;
                case 'I': out += "a\u026A"; return;
                case 'O': out += "o\u028A"; return;
                case 'W': out += "a\u028A"; return;
                case 'Y': out += "\u0254\u026A"; return;
                default: break;
            }
        }
        out += character;
    });
    return out;
}

bool StyleTTS2Phonemizer::isPunctuation(std::string_view token) {
    if (token.empty()) return false;
    // A word's first character decides quickly.
    const auto first = static_cast<unsigned char>(token[0]);
    // A token starting with an ASCII word character can never be all punctuation, so the table
    // scan is skipped.
    if (first < 0x80 && (isAsciiLetterOrDigit(first) || first == '\'' || first == '-')) return false;
    bool all = true;
    forEachCharacter(token, [&](std::string_view character) { all = all && isPunctuationCharacter(character); });
    return all;
}

}  // namespace auralith
