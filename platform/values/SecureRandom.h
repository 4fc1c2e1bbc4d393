#pragma once

// Bytes and words from the kernel's cryptographically secure generator
// (getrandom(2)); a call blocks only until the kernel's pool is first seeded.
// Without any entropy source the process stops: there is nothing sensible to
// hand out instead.

#include <cstdint>
#include <span>

namespace platform {

void fillSecureRandom(std::span<std::uint8_t> bytes);
std::uint64_t secureRandomWord();

}  // namespace platform
