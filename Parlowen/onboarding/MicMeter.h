#pragma once

// The onboarding microphone page's level meter: the last 30 input levels of
// a capture of its own, separate from dictation's. Levels leave the audio
// thread through a fixed ring that neither locks nor allocates; a 16 ms
// main-executor timer drains it while the meter runs and applies each level
// in order as one change of `samples`.
//
// Main thread only, except `LevelRing::push`.

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Parlowen/services/audio/AudioCapture.h"
#include "Parlowen/dictation/LivePartialHUDModel.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Observable.h"

namespace parlowen {

// One producer (the audio thread), one consumer (the main thread). A level
// that finds the ring full is dropped: the drain keeps far ahead of the
// few dozen buffers a second a microphone delivers.
class LevelRing {
public:
    static constexpr std::size_t kCapacity = 256;

    // Audio thread: never blocks, never allocates.
    bool push(float level) noexcept;
    // Main thread: the oldest level not yet taken.
    std::optional<float> pop() noexcept;
    // Main thread: drops everything queued.
    void clear() noexcept;
    // Main thread: hands every queued level to `apply`, oldest first.
    template <class F>
    void consume(F&& apply) {
        std::size_t read = read_.load(std::memory_order_relaxed);
        const std::size_t written = written_.load(std::memory_order_acquire);
        for (; read != written; ++read) apply(levels_[read % kCapacity]);
        read_.store(read, std::memory_order_release);
    }

private:
    std::array<float, kCapacity> levels_{};
    // Counters only grow; their difference is the fill.
    alignas(64) std::atomic<std::size_t> written_{0};
    alignas(64) std::atomic<std::size_t> read_{0};
};

class MicMeter {
public:
    static constexpr std::size_t kSampleCount = AmplitudeRing::kCount;
    static constexpr platform::Duration kDrainInterval = std::chrono::milliseconds(16);

    using CaptureFactory = std::function<std::unique_ptr<AudioCapture>()>;

    // `makeCapture` gives the meter its own capture (a new engine on the preferred device).
    MicMeter(CaptureFactory makeCapture, platform::Executor& main);
    ~MicMeter();
    MicMeter(const MicMeter&) = delete;
    MicMeter& operator=(const MicMeter&) = delete;

    // The last 30 levels, oldest first, each 0 to 1; the same list the
    // live-transcript panel keeps, published once per level.
    AmplitudeRing samples;

    // Starts the capture; nothing when running. A capture that cannot start
    // leaves the meter stopped and flat, and says nothing.
    void start();
    // Stops the capture and flattens the bars; nothing when stopped.
    void stop();
    bool running() const { return running_; }

    // Applies every level the audio thread has queued, in order, each as one
    // change of `samples` (the oldest goes, the new one is last).
    void drain();
    // The audio side's end of the way in (the capture's level callback writes here).
    LevelRing& levelRing() { return *ring_; }

private:
    std::unique_ptr<AudioCapture> audio_;
    platform::Executor& main_;
    // Shared with the capture's level callback, so it outlives every call of it.
    std::shared_ptr<LevelRing> ring_ = std::make_shared<LevelRing>();
    bool running_ = false;
    platform::ScopedTimer drainTimer_;
    platform::Lifetime lifetime_;
};

}  // namespace parlowen
