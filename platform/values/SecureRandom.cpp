#include "platform/values/SecureRandom.h"

#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

void fillFromKernel(std::span<std::uint8_t> bytes) {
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

// Lives in a page of its own advised MADV_WIPEONFORK: a forked child finds it
// all zero, that is with nothing available, and refills from the kernel.
struct Pool {
    static constexpr std::size_t kCapacity = 512;
    std::size_t available;  // the last `available` bytes of `bytes` are unused
    std::uint8_t bytes[kCapacity];
};

class ThreadPool {
public:
    ThreadPool() {
        const long pageSize = sysconf(_SC_PAGESIZE);
        if (pageSize < static_cast<long>(sizeof(Pool))) return;
        size_ = static_cast<std::size_t>(pageSize);
        void* page = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) return;
        if (madvise(page, size_, MADV_WIPEONFORK) != 0) {
            munmap(page, size_);
            return;
        }
        pool_ = static_cast<Pool*>(page);  // zero-filled: nothing available yet
    }
    ~ThreadPool() {
        if (!pool_) return;
        explicit_bzero(pool_, sizeof(Pool));
        munmap(pool_, size_);
    }
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // False when there is no pool (the caller then asks the kernel).
    bool take(std::span<std::uint8_t> out) {
        if (!pool_ || out.size() > Pool::kCapacity / 4) return false;
        if (pool_->available < out.size()) {
            fillFromKernel(pool_->bytes);
            pool_->available = Pool::kCapacity;
        }
        std::uint8_t* from = pool_->bytes + (Pool::kCapacity - pool_->available);
        std::memcpy(out.data(), from, out.size());
        explicit_bzero(from, out.size());
        pool_->available -= out.size();
        return true;
    }

private:
    Pool* pool_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace

void fillSecureRandom(std::span<std::uint8_t> bytes) {
    thread_local ThreadPool pool;
    if (!pool.take(bytes)) fillFromKernel(bytes);
}

std::uint64_t secureRandomWord() {
    std::uint64_t word = 0;
    fillSecureRandom(std::span(reinterpret_cast<std::uint8_t*>(&word), sizeof word));
    return word;
}

}  // namespace platform
