#pragma once

// Uninitialised arrays (and a growable vector of them) for large tables built at once, in 2 MB aligned memory
// that the kernel may back with transparent huge pages (it does so for
// regions advised MADV_HUGEPAGE when its mode is "madvise"): filling a table
// of many megabytes then takes one page fault per 2 MB instead of one per
// 4 kB. Smaller arrays come from the ordinary heap.

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace platform {

// Frees what hugePageArray gave: a mapping of its own for a large array (so
// that freeing it returns the memory at once), the heap's memory otherwise.
struct HugePageDeleter {
    std::size_t mappedBytes = 0;
    void operator()(void* p) const {
        if (mappedBytes) ::munmap(p, mappedBytes);
        else std::free(p);
    }
};

template <class T>
using HugePageArray = std::unique_ptr<T[], HugePageDeleter>;

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// `count` elements, not constructed: for trivially copyable element types.
// A large array is a private anonymous mapping aligned to 2 MB; its pages are
// only made resident (and zeroed by the kernel) where they are written.
template <class T>
HugePageArray<T> hugePageArray(std::size_t count) {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    const std::size_t wanted = std::max<std::size_t>(count * sizeof(T), 1);
    if (wanted < kHugePageBytes) {
        void* memory = std::malloc(wanted);
        if (!memory) throw std::bad_alloc();
        return HugePageArray<T>(static_cast<T*>(memory));
    }
    const std::size_t bytes = (wanted + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    // Mapped with room to spare, then trimmed to a 2 MB aligned range.
    void* mapped = ::mmap(nullptr, bytes + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    if (aligned > start) ::munmap(mapped, aligned - start);
    const std::uintptr_t end = start + bytes + kHugePageBytes;
    if (end > aligned + bytes) ::munmap(reinterpret_cast<void*>(aligned + bytes), end - (aligned + bytes));
    void* memory = reinterpret_cast<void*>(aligned);
    (void)::madvise(memory, bytes, MADV_HUGEPAGE);
    return HugePageArray<T>(static_cast<T*>(memory), HugePageDeleter{bytes});
}

// A vector of trivially copyable elements in huge-page memory: reserved once
// for a large table, it fills without moving; it doubles when it must.
template <class T>
class HugePageVector {
public:
    HugePageVector() = default;
    // A vector moved from is empty.
    HugePageVector(HugePageVector&& other) noexcept
        : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    HugePageVector& operator=(HugePageVector&& other) noexcept {
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        return *this;
    }
    HugePageVector(const HugePageVector& other) { *this = other; }
    HugePageVector& operator=(const HugePageVector& other) {
        if (this == &other) return *this;
        data_.reset();
        size_ = capacity_ = 0;
        reserve(other.size_);
        if (other.size_) std::memcpy(data_.get(), other.data_.get(), other.size_ * sizeof(T));
        size_ = other.size_;
        return *this;
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    const T* begin() const { return data_.get(); }
    const T* end() const { return data_.get() + size_; }

    void reserve(std::size_t capacity) {
        if (capacity <= capacity_) return;
        auto grown = hugePageArray<T>(capacity);
        if (size_) std::memcpy(grown.get(), data_.get(), size_ * sizeof(T));
        data_ = std::move(grown);
        capacity_ = capacity;
    }
    void push_back(const T& value) {
        if (size_ == capacity_) reserve(std::max<std::size_t>(16, capacity_ * 2));
        data_[size_++] = value;
    }
    void append(const T* values, std::size_t count) {
        if (size_ + count > capacity_) reserve(std::max(size_ + count, capacity_ * 2));
        if (count) std::memcpy(data_.get() + size_, values, count * sizeof(T));
        size_ += count;
    }
    // `count` zeroed elements in place of the contents.
    void assignZeroed(std::size_t count) {
        size_ = 0;
        reserve(count);
        if (count) std::memset(data_.get(), 0, count * sizeof(T));
        size_ = count;
    }

private:
    HugePageArray<T> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace platform
