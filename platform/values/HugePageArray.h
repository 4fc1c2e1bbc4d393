#pragma once

// A fixed-size, zero-filled array for large tables that are written in random
// order (hash tables filled while a file is read). From 2 MB up it is anonymous
// memory aligned to 2 MB and advised for transparent huge pages, so filling it
// costs one page fault per 2 MB instead of one per 4 kB, and the zeros come
// from the kernel rather than from a pass over the memory. Smaller arrays come
// from calloc. Move-only; the elements must be trivially copyable, and zero
// bytes must be a valid value of them.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

namespace platform {

template <class T>
class HugePageArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    static constexpr std::size_t hugePageBytes = std::size_t{2} << 20;

    HugePageArray() = default;
    // `count` zero-filled elements; throws std::bad_alloc when memory is short.
    explicit HugePageArray(std::size_t count) : count_(count) {
        if (count == 0) return;
        if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = count * sizeof(T);
        if (bytes < hugePageBytes) {
            data_ = static_cast<T*>(std::calloc(count, sizeof(T)));
            if (!data_) throw std::bad_alloc();
            return;
        }
        mappedBytes_ = (bytes + hugePageBytes - 1) / hugePageBytes * hugePageBytes;
        // Map one huge page more than needed and cut the unaligned ends off.
        const std::size_t span = mappedBytes_ + hugePageBytes;
        void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) throw std::bad_alloc();
        const auto start = reinterpret_cast<std::uintptr_t>(raw);
        const std::uintptr_t aligned = (start + hugePageBytes - 1) & ~(std::uintptr_t{hugePageBytes} - 1);
        if (aligned > start) ::munmap(raw, aligned - start);
        const std::uintptr_t end = start + span;
        if (end > aligned + mappedBytes_) ::munmap(reinterpret_cast<void*>(aligned + mappedBytes_), end - aligned - mappedBytes_);
        data_ = reinterpret_cast<T*>(aligned);
        // Only advice: without huge pages the array works the same, with more faults.
        (void)::madvise(data_, mappedBytes_, MADV_HUGEPAGE);
    }
    ~HugePageArray() { release(); }

    HugePageArray(HugePageArray&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          count_(std::exchange(other.count_, 0)),
          mappedBytes_(std::exchange(other.mappedBytes_, 0)) {}
    HugePageArray& operator=(HugePageArray&& other) noexcept {
        if (this != &other) {
            release();
            data_ = std::exchange(other.data_, nullptr);
            count_ = std::exchange(other.count_, 0);
            mappedBytes_ = std::exchange(other.mappedBytes_, 0);
        }
        return *this;
    }
    HugePageArray(const HugePageArray&) = delete;
    HugePageArray& operator=(const HugePageArray&) = delete;

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    // Whether the array is in its own 2 MB aligned mapping (else from calloc).
    bool isHugePageMapped() const { return mappedBytes_ != 0; }

private:
    void release() {
        if (mappedBytes_) ::munmap(data_, mappedBytes_);
        else std::free(data_);
        data_ = nullptr;
        count_ = 0;
        mappedBytes_ = 0;
    }

    T* data_ = nullptr;
    std::size_t count_ = 0;
    std::size_t mappedBytes_ = 0;
};

}  // namespace platform
