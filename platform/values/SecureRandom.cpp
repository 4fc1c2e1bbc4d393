#include "platform/values/SecureRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

void fillSecureRandom(std::span<std::uint8_t> bytes) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();
        }
        filled += static_cast<std::size_t>(n);
    }
}

std::uint64_t secureRandomWord() {
    std::uint64_t word = 0;
    fillSecureRandom(std::span(reinterpret_cast<std::uint8_t*>(&word), sizeof word));
    return word;
}

}  // namespace platform
