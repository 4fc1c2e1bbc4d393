#pragma once

// The audio a recognition request holds until its recogniser takes it: the
// captured buffers mixed down to mono, at the rate of the first buffer, in a
// ring whose memory is reserved when the request is made, so that the audio
// thread's append allocates nothing. A buffer at another rate, or one that
// finds the ring full, is dropped and counted. Not synchronised: the
// request's owner guards it.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/audio/PcmBuffer.h"
#include "platform/speech/SpeechRecognizer.h"

namespace platform {

class SpeechAudioRing {
public:
    // Room for `seconds` of audio at any capture rate up to `maxRate`, and
    // at least `minimumFrames`.
    SpeechAudioRing(double seconds, std::size_t minimumFrames, double maxRate = 96000);

    // Mixes `buffer` down and keeps what fits.
    void write(const PcmBuffer& buffer);
    // Moves up to `count` of the oldest samples to `out`; returns how many.
    std::size_t read(float* out, std::size_t count);

    std::size_t size() const { return size_; }
    // The rate of the first buffer written; 0 before it.
    double rate() const { return rate_; }
    // Frames dropped so far.
    std::uint64_t dropped() const { return dropped_; }

private:
    std::vector<float> ring_;
    double seconds_;
    std::size_t minimumFrames_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    double rate_ = 0;
    std::uint64_t dropped_ = 0;
};

// What a recogniser that takes its requests' audio on a thread of its own
// shares with them: one lock over its state and its requests' rings, and the
// wake-up of that thread.
struct RecognizerSignal {
    std::mutex mutex;
    std::condition_variable wake;
};

// A request whose audio waits in a ring for the recogniser's thread.
struct RingSpeechRequest : SpeechAudioRequest {
    RingSpeechRequest(std::shared_ptr<RecognizerSignal> signal, SpeechRequestOptions options, double seconds,
                      std::size_t minimumFrames, double maxRate);
    void append(const PcmBuffer& buffer) override;
    void endAudio() override;

    const std::shared_ptr<RecognizerSignal> signal;
    const SpeechRequestOptions options;
    // Guarded by the signal's mutex.
    SpeechAudioRing ring;
    bool ended = false;
};

// A task that the recogniser's thread runs; cancel asks it to stop.
struct QueuedSpeechTask : SpeechRecognitionTask {
    SpeechTaskState state() const override { return state_.load(); }
    void cancel() override;

    std::weak_ptr<RecognizerSignal> signal;
    std::shared_ptr<RingSpeechRequest> request;
    SpeechResultHandler handler;
    std::atomic<SpeechTaskState> state_{SpeechTaskState::starting};
    bool cancelRequested = false;  // guarded by the signal's mutex
};

}  // namespace platform
