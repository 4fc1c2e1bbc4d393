#pragma once

// The fixed vocabulary of the StyleTTS2 voice: a phoneme string becomes the
// token ids the text encoder and BERT models take. One id per user-perceived
// character, characters compared by canonical equivalence; characters outside
// the table are dropped without a trace. The tables are built once per
// process, thread-safely, and only read afterwards.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace auralith {

namespace StyleTTS2TextCleaner {

inline constexpr std::string_view padSymbol = "$";
// ; : , . ! ? ¡ ¿ — … " « » “ ” and the space (ids 1-16); also the
// punctuation the phonemizer passes through unchanged.
inline constexpr std::string_view punctuationSymbols =
    ";:,.!?\u00A1\u00BF\u2014\u2026\"\u00AB\u00BB\u201C\u201D ";
inline constexpr std::string_view letterSymbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view ipaSymbols =
    "\u0251\u0250\u0252\u00E6\u0253\u0299\u03B2\u0254\u0255\u00E7\u0257\u0256\u00F0\u02A4\u0259\u0258\u025A"
    "\u025B\u025C\u025D\u025E\u025F\u0284\u0261\u0260\u0262\u029B\u0266\u0267\u0127\u0265\u029C\u0268\u026A"
    "\u029D\u026D\u026C\u026B\u026E\u029F\u0271\u026F\u0270\u014B\u0273\u0272\u0274\u00F8\u0275\u0278\u03B8"
    "\u0153\u0276\u0298\u0279\u027A\u027E\u027B\u0280\u0281\u027D\u0282\u0283\u0288\u02A7\u0289\u028A\u028B"
    "\u2C71\u028C\u0263\u0264\u028D\u03C7\u028E\u028F\u0291\u0290\u0292\u0294\u02A1\u0295\u02A2\u01C0\u01C1"
    "\u01C2\u01C3\u02C8\u02CC\u02D0\u02D1\u02BC\u02B4\u02B0\u02B1\u02B2\u02B7\u02E0\u02E4\u02DE\u2193\u2191"
    "\u2192\u2197\u2198'\u0329'\u1D7B";
inline constexpr std::int32_t symbolCount = 177;

// Every symbol (one character each), pad, punctuation, letters and IPA in that
// order; a symbol's id is its position.
const std::vector<std::string>& symbols();
// Character (NFC) to id.
const std::unordered_map<std::string, std::int32_t>& symbolToId();

// The ids of the characters of `phonemes` that the table knows, after a 0
// (the pad's id) when `prependPad` is set.
std::vector<std::int32_t> encode(std::string_view phonemes, bool prependPad);

}  // namespace StyleTTS2TextCleaner

}  // namespace auralith
