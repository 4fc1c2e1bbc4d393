#include <cstring>
#include <new>
#include <utility>

#include "platform/runtime/Task.h"

namespace platform::detail {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kRecycle = false;
#else
constexpr bool kRecycle = true;
#endif

// Each block starts with its size class (or -1 for a block of the heap's own
// size), so a frame goes back to the right list whoever frees it.
constexpr std::size_t kHeader = alignof(std::max_align_t);
// Classes of 64, 128, ... 2048 bytes with the header; each thread keeps at
// most kKeptPerClass freed blocks of a class (at most 64 kB in all).
constexpr std::size_t kSmallest = 64;
constexpr int kClasses = 6;
constexpr int kKeptPerClass = 16;

int classOf(std::size_t bytes) {
    for (int c = 0; c < kClasses; ++c)
        if (bytes <= (kSmallest << c)) return c;
    return -1;
}

struct FreeBlock {
    FreeBlock* next;
};

struct FrameStore {
    FreeBlock* heads[kClasses] = {};
    int counts[kClasses] = {};
    ~FrameStore();
};

// Set once this thread's store is destroyed: frames freed after that, at
// thread or process exit, go straight back to the heap.
thread_local bool storeGone = false;
thread_local FrameStore store;

FrameStore::~FrameStore() {
    storeGone = true;
    for (auto*& head : heads) {
        while (head) ::operator delete(std::exchange(head, head->next));
    }
}

}  // namespace

void* allocateFrame(std::size_t size) {
    const std::size_t bytes = size + kHeader;
    const int c = kRecycle ? classOf(bytes) : -1;
    void* block = nullptr;
    if (c >= 0 && !storeGone) {
        if (FreeBlock* head = store.heads[c]) {
            store.heads[c] = head->next;
            --store.counts[c];
            block = head;
        }
    }
    if (!block) block = ::operator new(c >= 0 ? kSmallest << c : bytes);
    std::memcpy(block, &c, sizeof c);
    return static_cast<std::byte*>(block) + kHeader;
}

void freeFrame(void* frame) noexcept {
    void* block = static_cast<std::byte*>(frame) - kHeader;
    int c = -1;
    std::memcpy(&c, block, sizeof c);
    if (c >= 0 && !storeGone && store.counts[c] < kKeptPerClass) {
        store.heads[c] = ::new (block) FreeBlock{store.heads[c]};
        ++store.counts[c];
        return;
    }
    ::operator delete(block);
}

}  // namespace platform::detail
