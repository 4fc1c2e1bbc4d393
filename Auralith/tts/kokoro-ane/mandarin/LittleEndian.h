#pragma once

// Little-endian integers of the Mandarin asset files, read and written byte by
// byte so that neither the host's byte order nor alignment matters.

#include <cstddef>
#include <cstdint>

#include "platform/values/Bytes.h"

namespace auralith::mandarin {

inline std::uint32_t readU32LE(platform::ByteView data, std::size_t at) {
    return std::uint32_t(data[at]) | std::uint32_t(data[at + 1]) << 8 | std::uint32_t(data[at + 2]) << 16 |
           std::uint32_t(data[at + 3]) << 24;
}
inline std::uint16_t readU16LE(platform::ByteView data, std::size_t at) {
    return static_cast<std::uint16_t>(data[at] | data[at + 1] << 8);
}
inline void appendU32LE(platform::Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace auralith::mandarin
