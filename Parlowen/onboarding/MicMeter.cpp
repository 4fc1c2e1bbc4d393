#include "Parlowen/onboarding/MicMeter.h"

namespace parlowen {

bool LevelRing::push(float level) noexcept {
    const std::size_t written = written_.load(std::memory_order_relaxed);
    if (written - read_.load(std::memory_order_acquire) >= kCapacity) return false;
    levels_[written % kCapacity] = level;
    written_.store(written + 1, std::memory_order_release);
    return true;
}

std::optional<float> LevelRing::pop() noexcept {
    const std::size_t read = read_.load(std::memory_order_relaxed);
    if (read == written_.load(std::memory_order_acquire)) return std::nullopt;
    const float level = levels_[read % kCapacity];
    read_.store(read + 1, std::memory_order_release);
    return level;
}

void LevelRing::clear() noexcept { read_.store(written_.load(std::memory_order_acquire), std::memory_order_release); }

MicMeter::MicMeter(CaptureFactory makeCapture, platform::Executor& main)
    : audio_(makeCapture ? makeCapture() : nullptr), main_(main) {}

MicMeter::~MicMeter() {
    lifetime_.end();
    drainTimer_.cancel();
    // The capture's destructor waits for a running tap, then the callback never runs again.
    audio_.reset();
}

void MicMeter::start() {
    PARLOWEN_ASSERT_ON(main_);
    if (running_ || !audio_) return;
    // The callback holds the ring, not the meter: a level after the meter is gone lands in a ring nobody reads.
    audio_->setOnAmplitude([ring = ring_](float level) { ring->push(level); });
    ring_->clear();
    if (!audio_->start()) return;  // no usable input: the bars stay flat, and that says enough
    running_ = true;
    drainTimer_ = main_.repeating(kDrainInterval, lifetime_.guard([this] { drain(); }));
}

void MicMeter::stop() {
    PARLOWEN_ASSERT_ON(main_);
    if (!running_) return;
    audio_->stop();
    drainTimer_.cancel();
    ring_->clear();  // the tap is off now; what it left would only show once the meter runs again
    running_ = false;
    samples.reset();
}

void MicMeter::drain() {
    PARLOWEN_ASSERT_ON(main_);
    ring_->consume([this](float level) { samples.push(level); });
}

}  // namespace parlowen
