#include "Auralith/foundation/SecureRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

namespace auralith {

std::uint64_t secureRandomWord() {
    std::uint64_t word = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&word);
    std::size_t filled = 0;
    while (filled < sizeof word) {
        const ssize_t n = getrandom(bytes + filled, sizeof word - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();  // no entropy source at all: nothing sensible to hand out
        }
        filled += static_cast<std::size_t>(n);
    }
    return word;
}

}  // namespace auralith
