#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace platform {

// A first-in first-out queue over one ring of slots that grows (doubling)
// and keeps its slots: once it has held its busiest backlog, pushing and
// popping allocate nothing. std::deque frees and allocates a block every
// few elements, which the runtime's queues (channels, executors, strands)
// would do on every steady stream of values. Only a ring grown past
// kKeptSlots by an unusual backlog is given back, once it empties, so that
// one burst does not hold its memory for the queue's whole life.
// Not thread-safe.
template <class T>
class RingQueue {
public:
    static constexpr std::size_t kKeptSlots = 4096;

    RingQueue() = default;
    // A moved-from queue is empty and usable: no slots, no capacity.
    RingQueue(RingQueue&& other) noexcept
        : slots_(std::move(other.slots_)),
          capacity_(std::exchange(other.capacity_, 0)),
          head_(std::exchange(other.head_, 0)),
          count_(std::exchange(other.count_, 0)) {}
    RingQueue& operator=(RingQueue&& other) noexcept {
        if (this != &other) {
            slots_ = std::move(other.slots_);
            capacity_ = std::exchange(other.capacity_, 0);
            head_ = std::exchange(other.head_, 0);
            count_ = std::exchange(other.count_, 0);
        }
        return *this;
    }

    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    std::size_t capacity() const { return capacity_; }

    void push_back(T value) {
        if (count_ == capacity_) grow();
        slots_[(head_ + count_) & (capacity_ - 1)].emplace(std::move(value));
        ++count_;
    }
    T& front() { return *slots_[head_]; }
    const T& front() const { return *slots_[head_]; }
    void pop_front() {
        slots_[head_].reset();
        head_ = (head_ + 1) & (capacity_ - 1);
        if (--count_ == 0 && capacity_ > kKeptSlots) {
            slots_.reset();
            capacity_ = head_ = 0;
        }
    }
    // Destroys every element; the slots stay.
    void clear() {
        while (!empty()) pop_front();
        head_ = 0;
    }

private:
    void grow() {
        const std::size_t capacity = capacity_ == 0 ? 16 : capacity_ * 2;
        // (Not named "slots": Qt defines that word as a macro.)
        auto grown = std::make_unique<std::optional<T>[]>(capacity);
        for (std::size_t i = 0; i < count_; ++i) {
            auto& from = slots_[(head_ + i) & (capacity_ - 1)];
            grown[i].emplace(std::move(*from));
            from.reset();
        }
        slots_ = std::move(grown);
        capacity_ = capacity;
        head_ = 0;
    }

    std::unique_ptr<std::optional<T>[]> slots_;
    std::size_t capacity_ = 0;  // zero or a power of two
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

}  // namespace platform
