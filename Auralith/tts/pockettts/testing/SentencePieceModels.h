#pragma once

// Builds SentencePiece model bytes by hand: varints, field keys, piece records.

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Auralith/tts/pockettts/SentencePiece.h"
#include "platform/values/Bytes.h"

namespace auralith::testing {

// The mark SentencePiece puts before each word, as a string to build pieces with.
inline const std::string kMark(kWordStartMark);

inline void appendVarint(platform::Bytes& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

inline void appendKey(platform::Bytes& out, std::uint64_t field, std::uint64_t wireType) {
    appendVarint(out, field << 3 | wireType);
}

inline void appendLengthDelimited(platform::Bytes& out, std::uint64_t field, const platform::Bytes& body) {
    appendKey(out, field, 2);
    appendVarint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
}

inline platform::Bytes pieceRecord(std::string_view text, float score) {
    platform::Bytes record;
    appendLengthDelimited(record, 1, platform::toBytes(text));
    appendKey(record, 2, 5);
    const auto bits = std::bit_cast<std::uint32_t>(score);
    for (int i = 0; i < 4; ++i) record.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    appendKey(record, 3, 0);  // the piece type, which the reader skips
    appendVarint(record, 1);
    return record;
}

// A model file of these pieces in order, after a trainer specification the reader skips.
inline platform::Bytes modelBytes(const std::vector<std::pair<std::string, float>>& pieces) {
    platform::Bytes model;
    appendLengthDelimited(model, 2, platform::toBytes("trainer"));
    for (const auto& [text, score] : pieces) appendLengthDelimited(model, 1, pieceRecord(text, score));
    return model;
}

}  // namespace auralith::testing
