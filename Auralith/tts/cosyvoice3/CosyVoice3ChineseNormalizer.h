#pragma once

// Rewrites Chinese text into the plain form the CosyVoice3 model reads:
// newlines out, superscripts and digits spelled in Chinese, Western full stops
// made Chinese, stray spaces and brackets removed, a dangling comma turned
// into a full stop. Pure functions.

#include <string>
#include <string_view>

namespace auralith::CosyVoice3ChineseNormalizer {

// True when any scalar is a CJK unified ideograph (U+4E00...U+9FFF).
bool containsChinese(std::string_view text);
// True for "" and for text made only of punctuation (P*), symbols (S*),
// space separators and tabs.
bool isOnlyPunctuation(std::string_view text);
std::string normalize(std::string_view text);

}  // namespace auralith::CosyVoice3ChineseNormalizer
