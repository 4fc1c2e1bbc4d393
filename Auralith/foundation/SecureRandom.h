#pragma once

// Seeds for the engines' generators when a caller gives none.

#include <cstdint>

namespace auralith {

// A 64-bit word from the kernel's cryptographically secure generator.
std::uint64_t secureRandomWord();

}  // namespace auralith
