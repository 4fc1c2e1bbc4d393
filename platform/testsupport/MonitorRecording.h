#pragma once

// Records the default source of a sound server (in the fixtures, the null
// sink's monitor): every sample of its first channel and the loudest so far,
// for tests that check what a program played.

#include <algorithm>
#include <cmath>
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
    // Forgets what was heard so far.
    void reset() {
        std::lock_guard lock(mutex_);
        samples_.clear();
        peak_ = 0;
    }

private:
    std::unique_ptr<platform::AudioInputEngine> input_;
    mutable std::mutex mutex_;
    std::vector<float> samples_;
    float peak_ = 0;
};

}  // namespace testsupport
