#pragma once

// A byte-level vocabulary for tokenizer tests.

#include <cstdint>
#include <string>
#include <vector>

#include "Auralith/tts/cosyvoice3/Qwen2BpeTokenizer.h"

namespace auralith::testing {

// Every byte-alphabet letter gets the id of its byte; longer tokens get ids from 1000.
inline Qwen2BpeTokenizer::TextMap<std::int32_t> byteVocab(const std::vector<std::string>& longer = {}) {
    Qwen2BpeTokenizer::TextMap<std::int32_t> vocab;
    for (int b = 0; b < 256; ++b) vocab[Qwen2BpeTokenizer::byteAlphabet(static_cast<std::uint8_t>(b))] = b;
    std::int32_t next = 1000;
    for (const auto& token : longer) vocab[token] = next++;
    return vocab;
}

}  // namespace auralith::testing
