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

std::string normalised(std::string_view s) { return isAscii(s) ? std::string(s) : text::nfc(s); }

bool isAsciiLetterOrDigit(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The punctuation characters (each a single code point), for a quick test.
bool isPunctuationCharacter(std::string_view character) {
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
        table.insert_or_assign(normalised(word), Entry{expandDiphthongs(joined), pieces.empty()});
    }
    return table;
}

const StyleTTS2Phonemizer::Entry* StyleTTS2Phonemizer::find(const Table& table, std::string_view key) {
    if (table.empty()) return nullptr;
    const auto it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
}

platform::Task<platform::Result<std::string>> StyleTTS2Phonemizer::phonemize(std::string input) const {
    const std::string_view trimmed = text::trimmedView(input);
    if (trimmed.empty()) co_return std::string{};
    const auto tokens = tokenize(normalised(trimmed));

    std::vector<std::string> output;
    output.reserve(tokens.size());
    std::int64_t lexiconHits = 0;
    std::int64_t g2pHits = 0;
    bool resolved = false;
    for (const auto& token : tokens) {
        if (token.empty()) continue;
        if (isPunctuation(token)) {
            output.push_back(token);
            resolved = true;
            continue;
        }
        if (const Entry* entry = lookup(token); entry && !entry->isEmpty) {
            output.push_back(entry->phonemes);
            ++lexiconHits;
            resolved = true;
            continue;
        }
        auto answer = co_await g2p_->phonemize(token);
        if (!answer) {
            // A cancelled synthesis stops here rather than spelling out the rest.
            if (answer.error().isCancellation()) co_return platform::fail(answer.error());
            logger_.warning("G2P failed for '" + token + "': " + answer.error().description + "; passing graphemes");
            output.push_back(token);
            continue;
        }
        if (!*answer || (*answer)->empty()) {
            logger_.notice("G2P returned nil for '" + token + "'; passing graphemes");
            output.push_back(token);
            continue;
        }
        std::string joined;
        for (const auto& piece : **answer) joined += piece;
        output.push_back(expandDiphthongs(joined));
        ++g2pHits;
        resolved = true;
    }

    if (!wordToPhonemes_.empty())
        logger_.debug(fmt::format("Phonemized {} tokens \u2014 lexicon hits: {}, G2P fallback: {}", tokens.size(),
                                  lexiconHits, g2pHits));
    if (!resolved)
        co_return platform::fail(toError(StyleTTS2Error::phonemizationFailed(
            "no words resolved by lexicon or G2P (input='" + text::graphemePrefix(input, 40) + "')")));

    std::size_t length = output.empty() ? 0 : output.size() - 1;
    for (const auto& piece : output) length += piece.size();
    std::string joined;
    joined.reserve(length);
    for (std::size_t i = 0; i < output.size(); ++i) {
        if (i) joined += ' ';
        joined += output[i];
    }
    co_return joined;
}

platform::Task<platform::Result<std::vector<std::int32_t>>> StyleTTS2Phonemizer::phonemizeToTokenIds(
    std::string input) const {
    auto phonemes = co_await phonemize(std::move(input));
    if (!phonemes) co_return platform::fail(phonemes.error());
    co_return StyleTTS2TextCleaner::encode(*phonemes, true);
}

std::vector<std::string> StyleTTS2Phonemizer::tokenize(std::string_view input) {
    std::vector<std::string> tokens;
    std::string word;
    const auto endWord = [&] {
        if (!word.empty()) tokens.push_back(std::move(word));
        word.clear();
    };
    forEachCharacter(input, [&](std::string_view character) {
        const auto first = static_cast<unsigned char>(character[0]);
        if (character.size() == 1 && first < 0x80) {
            if (isAsciiLetterOrDigit(first) || first == '\'' || first == '-') {
                word += character;
            } else if (text::hasWhiteSpaceProperty(first)) {
                endWord();
            } else {
                endWord();
                tokens.emplace_back(character);
            }
            return;
        }
        const char32_t codePoint = text::decodeUtf8(character, 0).codePoint;
        if (text::hasWhiteSpaceProperty(codePoint)) {
            endWord();
        } else if (text::isAlphabetic(codePoint) || text::hasNumericType(codePoint)) {
            word += character;
        } else {
            endWord();
            tokens.emplace_back(character);
        }
    });
    endWord();
    return tokens;
}

const StyleTTS2Phonemizer::Entry* StyleTTS2Phonemizer::lookup(std::string_view token) const {
    if (const Entry* exact = find(caseSensitiveWordToPhonemes_, token)) return exact;
    const std::string key = lookupKey(token);
    if (key.empty()) return nullptr;
    if (const Entry* entry = find(caseSensitiveWordToPhonemes_, key)) return entry;
    return find(wordToPhonemes_, key);
}

std::string StyleTTS2Phonemizer::lookupKey(std::string_view token) {
    std::string key;
    if (isAscii(token)) {
        key.reserve(token.size());
        for (const unsigned char c : token) {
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
    return normalised(key);
}

std::string StyleTTS2Phonemizer::expandDiphthongs(std::string_view phonemes) {
    std::string out;
    out.reserve(phonemes.size());
    forEachCharacter(phonemes, [&](std::string_view character) {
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
    bool all = true;
    forEachCharacter(token, [&](std::string_view character) { all = all && isPunctuationCharacter(character); });
    return all;
}

}  // namespace auralith
