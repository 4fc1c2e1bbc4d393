#pragma once

// The audio a recognition request holds until its recogniser takes it: the
// captured buffers mixed down to mono, at the rate of the first buffer, in a
// ring whose memory is reserved when the request is made, so that the audio
// thread's append allocates nothing. A buffer at another rate, or one that
// finds the ring full, is dropped and counted. Not synchronised: the
// request's owner guards it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/audio/PcmBuffer.h"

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

}  // namespace platform
