#pragma once

// Records the default source of a sound server (in the fixtures, the null
// sink's monitor): every sample of its first channel and the loudest so far,
// for tests that check what a program played.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/audio/PulseAudio.h"

namespace testsupport {

class MonitorRecording {
public:
    explicit MonitorRecording(platform::PulseAudio& pulse) : input_(pulse.makeInputEngine()) {
        input_->installTap(1024, input_->inputFormat(), [this](const platform::PcmBuffer& b) {
            std::lock_guard lock(mutex_);
            const float* first = b.floatChannel(0);
            samples_.insert(samples_.end(), first, first + b.frameLength());
            for (std::size_t i = 0; i < b.frameLength(); ++i) peak_ = std::max(peak_, std::abs(first[i]));
            arrived_.notify_all();
        });
    }
    ~MonitorRecording() { input_->stop(); }
    MonitorRecording(const MonitorRecording&) = delete;
    MonitorRecording& operator=(const MonitorRecording&) = delete;

    platform::Status start() { return input_->start(); }
    void stop() { input_->stop(); }
    double rate() const { return input_->inputFormat().sampleRate; }
    std::vector<float> samples() const {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    float peak() const {
        std::lock_guard lock(mutex_);
        return peak_;
    }
    // Waits until `quiet` of silence (every sample below `level`) has arrived
    // after what was heard so far, or `timeout` passes. What a player has
    // reported played reaches the monitor a moment later, later still on a
    // loaded machine: a recording taken at once misses its end.
    bool waitForQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                      float level = 0.01f) {
        const auto frames = static_cast<std::size_t>(rate() * std::chrono::duration<double>(quiet).count());
        std::unique_lock lock(mutex_);
        const std::size_t mark = samples_.size();
        return arrived_.wait_for(lock, timeout, [&] {
            return samples_.size() >= mark + frames &&
                   std::all_of(samples_.end() - static_cast<std::ptrdiff_t>(frames), samples_.end(),
                               [&](float s) { return std::abs(s) < level; });
        });
    }
    // Forgets what was heard so far.
    void reset() {
        std::lock_guard lock(mutex_);
        samples_.clear();
        peak_ = 0;
    }

private:
    std::unique_ptr<platform::AudioInputEngine> input_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<float> samples_;
    float peak_ = 0;
};

}  // namespace testsupport
