#pragma once

// The private-use characters that wrap a speech mark's number in normalized text.

#include <string>

namespace parlowen::testing {

inline const std::string kOpen = "\xEE\x80\x80";   // U+E000
inline const std::string kClose = "\xEE\x80\x81";  // U+E001

}  // namespace parlowen::testing
