#pragma once

// Estimates how many speech tokens a text will produce and splits long text
// at sentence and clause boundaries so that each piece stays within a budget,
// keeping prompt plus generated tokens inside the flow model's window.

#include <string>
#include <string_view>
#include <vector>

namespace auralith::CosyVoice3TextChunker {

inline constexpr int defaultMaxSpeechTokens = 110;

// 7.5 per CJK ideograph, kana or Hangul syllable, 1.5 per other ASCII scalar,
// 2.5 per anything else; rounded half away from zero.
int estimateSpeechTokens(std::string_view text);
// Trimmed pieces in text order; nothing for blank text.
std::vector<std::string> chunk(std::string_view text, int maxSpeechTokens = defaultMaxSpeechTokens);

}  // namespace auralith::CosyVoice3TextChunker
