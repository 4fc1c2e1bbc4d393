#pragma once

// Uninitialised arrays for large tables built at once, in 2 MB aligned memory
// that the kernel may back with transparent huge pages (it does so for
// regions advised MADV_HUGEPAGE when its mode is "madvise"): filling a table
// of many megabytes then takes one page fault per 2 MB instead of one per
// 4 kB. Smaller arrays come from the ordinary heap.

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

namespace platform {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

template <class T>
using HugePageArray = std::unique_ptr<T[], FreeDeleter>;

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// `count` elements, not constructed: for trivially copyable element types.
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
    void* memory = std::aligned_alloc(kHugePageBytes, bytes);
    if (!memory) throw std::bad_alloc();
    (void)::madvise(memory, bytes, MADV_HUGEPAGE);
    return HugePageArray<T>(static_cast<T*>(memory));
}

}  // namespace platform
