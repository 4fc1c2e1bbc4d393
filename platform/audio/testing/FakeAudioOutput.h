#pragma once

#include "platform/audio/AudioOutputStream.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include "platform/audio/AudioHardware.h"
#include "platform/audio/PcmBuffer.h"
#include "platform/runtime/Error.h"

namespace platform {

// The test double: buffers wait until the test plays them out.
class FakeAudioOutputStream : public AudioOutputStream {
public:
    explicit FakeAudioOutputStream(AudioOutputOptions options);

    PcmFormat format() const override;
    Status schedule(PcmBuffer buffer, Completion completion = {}) override;
    Status play() override;
    void pause() override;
    void stop() override;
    bool isPlaying() const override;

    const AudioOutputOptions& options() const { return options_; }
    // Completes the oldest waiting buffer as played (only while playing);
    // false when none was completed.
    bool finishNext();
    // Completes every waiting buffer while playing; returns how many.
    std::size_t finishAll();
    std::size_t pendingCount() const;
    // Frames of every buffer completed as played so far.
    std::uint64_t playedFrames() const;
    // Every buffer scheduled so far, in order (played or not).
    std::vector<PcmBuffer> scheduledBuffers() const;

private:
    struct Pending {
        PcmBuffer buffer;
        Completion completion;
    };
    AudioOutputOptions options_;
    mutable std::mutex mutex_;
    std::deque<Pending> pending_;
    std::vector<PcmBuffer> history_;
    std::uint64_t playedFrames_ = 0;
    bool playing_ = false;
};

// Opens FakeAudioOutputStreams and keeps a pointer to each (owned by the
// caller). Thread-safe, so a test may inspect it while another thread opens.
class FakeAudioOutput : public AudioOutput {
public:
    Result<std::unique_ptr<AudioOutputStream>> openStream(AudioOutputOptions options) override;
    // The next opens fail with `error` (none: they succeed).
    void failOpenWith(std::optional<Error> error);
    std::vector<FakeAudioOutputStream*> streams() const;
    // The stream opened last; nullptr before the first.
    FakeAudioOutputStream* lastStream() const;
    // Calls of openStream, failed ones included.
    int openCount() const;

private:
    mutable std::mutex mutex_;
    std::optional<Error> openError_;
    std::vector<FakeAudioOutputStream*> streams_;
    int opens_ = 0;
};

}  // namespace platform
