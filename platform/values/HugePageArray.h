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
#include <cstring>
#include <algorithm>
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
    explicit operator bool() const { return data_ != nullptr; }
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
        data_ = HugePageArray<T>();
        size_ = capacity_ = 0;
        reserve(other.size_);
        if (other.size_) std::memcpy(data_.data(), other.data_.data(), other.size_ * sizeof(T));
        size_ = other.size_;
        return *this;
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T* data() { return data_.data(); }
    const T* data() const { return data_.data(); }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    const T* begin() const { return data_.data(); }
    const T* end() const { return data_.data() + size_; }

    void reserve(std::size_t capacity) {
        if (capacity <= capacity_) return;
        HugePageArray<T> grown(capacity);
        if (size_) std::memcpy(grown.data(), data_.data(), size_ * sizeof(T));
        data_ = std::move(grown);
        capacity_ = capacity;
    }
    void push_back(const T& value) {
        if (size_ == capacity_) reserve(std::max<std::size_t>(16, capacity_ * 2));
        data_[size_++] = value;
    }
    void append(const T* values, std::size_t count) {
        if (size_ + count > capacity_) reserve(std::max(size_ + count, capacity_ * 2));
        if (count) std::memcpy(data_.data() + size_, values, count * sizeof(T));
        size_ += count;
    }
    // `count` zeroed elements in place of the contents.
    void assignZeroed(std::size_t count) {
        size_ = 0;
        if (count > capacity_) {
            // Fresh memory is already zero: nothing to copy or clear.
            data_ = HugePageArray<T>(count);
            capacity_ = count;
        } else if (count) {
            std::memset(data_.data(), 0, count * sizeof(T));
        }
        size_ = count;
    }

private:
    HugePageArray<T> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace platform
