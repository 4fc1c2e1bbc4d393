#pragma once

// Token ids as vocabulary files write them. One reading for every model
// family, so that no vocabulary takes an id another refuses.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace auralith {

// An id written as text ("<piece> <id>" lines): decimal digits only, within
// a 32-bit int. A sign ("-0" and "+1" too), a space or anything after the
// digits names no row of a model's table, so it is no id.
inline std::optional<std::int32_t> tokenIdOfDigits(std::string_view text) {
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::int32_t id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return id;
}

}  // namespace auralith
