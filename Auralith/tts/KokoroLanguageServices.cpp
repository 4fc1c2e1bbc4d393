/*
 * Picks a sentence locale from the scripts in the text and splits sentences under that locale with
 * the platform text library. It also tags the non-word segments whose code points are all
 * punctuation, using English word segmentation whatever the script.
 */
#include "Auralith/tts/KokoroLanguageServices.h"

namespace auralith {

namespace text = platform::text;

namespace {

bool isKana(char32_t c) {
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) || (c >= 0xFF66 && c <= 0xFF9F);
}

bool isHan(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0x20000 && c <= 0x3134F);
}

}  // namespace

std::string_view PlatformKokoroLanguageServices::sentenceLocale(std::string_view value) {
    bool han = false;
    for (std::size_t i = 0; i < value.size();) {
        const auto decoded = text::decodeUtf8(value, i);
        // A decode of length zero still moves on one byte, so invalid bytes cannot stall the loop.
        i += decoded.length == 0 ? 1 : decoded.length;
        // Any kana decides Japanese at once, even after Han characters; Han alone gives Chinese.
        if (isKana(decoded.codePoint)) return "ja";
        han = han || isHan(decoded.codePoint);
    }
    return han ? "zh" : "en";
}

std::vector<std::string> PlatformKokoroLanguageServices::sentences(std::string_view value) {
    std::vector<std::string> out;
    for (const auto& range : text::sentences(value, sentenceLocale(value))) out.emplace_back(range.of(value));
    return out;
}

std::vector<text::TextRange> PlatformKokoroLanguageServices::punctuationTokens(std::string_view value) {
    std::vector<text::TextRange> out;
    for (const auto& segment : text::wordSegments(value, "en")) {
        // Word-like and empty segments are never tagged.
        if (segment.isWordLike || segment.range.size() == 0) continue;
        const auto token = segment.range.of(value);
        bool all = true;
        for (std::size_t i = 0; all && i < token.size();) {
            const auto decoded = text::decodeUtf8(token, i);
            i += decoded.length == 0 ? 1 : decoded.length;
            // One invalid sequence or non-punctuation code point rejects the whole segment, so a
            // segment that holds a blank is not tagged.
            all = decoded.valid && text::isPunctuation(decoded.codePoint);
        }
        if (all) out.push_back(segment.range);
    }
    return out;
}

}  // namespace auralith
