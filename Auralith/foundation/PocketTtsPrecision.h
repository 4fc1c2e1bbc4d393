#pragma once

#include <string_view>

namespace auralith {

// Which variant of PocketTTS's flow language-model step is loaded and downloaded.
enum class PocketTtsPrecision { fp16, int8 };

// "fp16" or "int8", as log lines and messages name the variant.
constexpr std::string_view name(PocketTtsPrecision precision) {
    return precision == PocketTtsPrecision::int8 ? "int8" : "fp16";
}

}  // namespace auralith
