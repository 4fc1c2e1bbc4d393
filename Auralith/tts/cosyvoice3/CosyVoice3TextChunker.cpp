/*
 * Estimates the speech tokens a text needs from per-scalar weights, and splits text above a cap
 * into trimmed pieces. A piece ends at a sentence terminator, or at a clause separator once the
 * running estimate reaches the cap. When neither comes within 30 over the cap, it ends at the last
 * space or at the current grapheme.
 */
#include "Auralith/tts/cosyvoice3/CosyVoice3TextChunker.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "platform/text/Unicode.h"

namespace auralith::CosyVoice3TextChunker {

namespace {

namespace text = platform::text;

constexpr std::array<std::string_view, 7> kSentenceTerminators = {"\u3002", "\uFF01", "\uFF1F", ".", "!", "?", "\n"};
constexpr std::array<std::string_view, 7> kClauseSeparators = {"\uFF0C", "\uFF1B", "\uFF1A", "\u3001", ";", ",", " "};

bool isIn(const std::array<std::string_view, 7>& set, std::string_view c) {
    return std::ranges::find(set, c) != set.end();
}

// Ideographs, kana and Hangul syllables weigh 7.5, ASCII 1.5 and other scalars 2.5, so "hello"
// sums to 7.5 and rounds to 8.
double weightOf(char32_t c) {
    if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x3040 && c <= 0x30FF) ||
        (c >= 0xAC00 && c <= 0xD7AF))
        return 7.5;
    return c < 0x80 ? 1.5 : 2.5;
}

// Adds the weights of `part`'s scalars to `sum`, in order.
void accumulate(double& sum, std::string_view part) {
    for (std::size_t at = 0; at < part.size();) {
        const auto d = text::decodeUtf8(part, at);
        sum += weightOf(d.codePoint);
        at += d.length;
    }
}

int rounded(double sum) { return static_cast<int>(std::round(sum)); }  // halves away from zero

}  // namespace

int estimateSpeechTokens(std::string_view in) {
    double sum = 0;
    accumulate(sum, in);
    return rounded(sum);
}

std::vector<std::string> chunk(std::string_view input, int maxSpeechTokens) {
    const auto trimmed = text::trimmedView(input);
    if (trimmed.empty()) return {};
    // Blank text gives no pieces, and text within the cap is returned whole and trimmed.
    if (estimateSpeechTokens(trimmed) <= maxSpeechTokens) return {std::string(trimmed)};

    std::vector<std::string> result;
    std::string current;
    double sum = 0;  // the weights of `current`, accumulated in text order
    auto flush = [&] {
        const auto piece = text::trimmedView(current);
        if (!piece.empty()) result.emplace_back(piece);
        current.clear();
        sum = 0;
    };

    const auto bounds = text::graphemeBoundaries(trimmed);
    // Walks grapheme clusters, so a terminator or separator matches only as a whole cluster.
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        const auto c = trimmed.substr(bounds[i], bounds[i + 1] - bounds[i]);
        current += c;
        accumulate(sum, c);
        const int estimate = rounded(sum);
        if (isIn(kSentenceTerminators, c)) {
            flush();
        } else if (estimate >= maxSpeechTokens && isIn(kClauseSeparators, c)) {
            flush();
        } else if (estimate >= maxSpeechTokens + 30) {
            // No usable boundary: cut at the last space, or here when there is none.
            const auto pieceBounds = text::graphemeBoundaries(current);
            std::optional<std::size_t> lastSpace;
            // Scans back from the current grapheme; a space at index 0 leaves nothing before it,
            // so the whole piece is flushed. With cap 10, "ab " followed by letters reaches 41 on
            // the 24th letter, so "ab" is emitted and the letters are kept.
            for (std::size_t k = pieceBounds.size() - 1; k-- > 0;) {
                if (std::string_view(current).substr(pieceBounds[k], pieceBounds[k + 1] - pieceBounds[k]) == " ") {
                    lastSpace = k;
                    break;
                }
            }
            if (!lastSpace || *lastSpace == 0) {
                flush();
            } else {
                const auto cut = pieceBounds[*lastSpace];
                const auto before = text::trimmedView(std::string_view(current).substr(0, cut));
                if (!before.empty()) result.emplace_back(before);
                // Drops the text and its one-byte space, then recomputes sum from what is kept so
                // later estimates cover only that text.
                current.erase(0, cut + 1);
                sum = 0;
                accumulate(sum, current);
            }
        }
    }
    // Emits whatever follows the last cut.
    flush();
    return result;
}

}  // namespace auralith::CosyVoice3TextChunker
