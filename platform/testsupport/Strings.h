#pragma once

// Long texts for tests of limits.

#include <cstddef>
#include <string>
#include <string_view>

namespace testsupport {

// `s` written `n` times.
inline std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace testsupport
