#pragma once

// Bytes and words from the kernel's cryptographically secure generator
// (getrandom(2)); a call blocks only until the kernel's pool is first seeded.
// Without any entropy source the process stops: there is nothing sensible to
// hand out instead.
//
// Small requests are served from a per-thread buffer of kernel bytes, refilled
// a few hundred bytes at a time, so that an identifier costs no system call of
// its own. Every byte is handed out once and wiped from the buffer as it
// goes; the buffer's page is emptied in a forked child (MADV_WIPEONFORK), so
// parent and child never hand out the same bytes. Where that advice is not
// available, every request goes to the kernel.

#include <cstdint>
#include <span>

namespace platform {

void fillSecureRandom(std::span<std::uint8_t> bytes);
std::uint64_t secureRandomWord();

}  // namespace platform
