#pragma once

// Streaming synthesis: frames leave one at a time, as soon as each is decoded,
// through an unbounded channel with one consumer. The generator behind a
// stream owns everything the synthesis needs and runs on its own task; a
// consumer that stops (or drops its stream) cancels that task at its next
// check, which ends the stream without an error.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Auralith/tts/pockettts/PocketTtsConstantsLoader.h"
#include "Auralith/tts/pockettts/PocketTtsSynthesizer.h"
#include "Auralith/tts/pockettts/PocketTtsTypes.h"
#include "Auralith/tts/pockettts/SeededRNG.h"
#include "platform/runtime/Channel.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"

namespace auralith::PocketTtsSynthesizer {

struct AudioFrame {
    std::vector<float> samples;  // 1920 samples at 24 kHz
    int frameIndex = 0;          // the step within its chunk
    int chunkIndex = 0;
    int chunkCount = 0;
    std::optional<int> utteranceIndex;  // set by sessions only
};

// The consumer side of a frame stream. Move-only; destroying it (or `stop`)
// tells the producer that nobody listens any more.
class AudioFrameStream {
public:
    explicit AudioFrameStream(platform::Channel<AudioFrame> channel) : channel_(std::move(channel)) {}
    AudioFrameStream(AudioFrameStream&& other) noexcept : channel_(std::exchange(other.channel_, std::nullopt)) {}
    AudioFrameStream& operator=(AudioFrameStream&& other) noexcept {
        if (this != &other) {
            stop();
            channel_ = std::exchange(other.channel_, std::nullopt);
        }
        return *this;
    }
    AudioFrameStream(const AudioFrameStream&) = delete;
    AudioFrameStream& operator=(const AudioFrameStream&) = delete;
    ~AudioFrameStream() { stop(); }

    // The next frame, nullopt at the normal end, or the generation's error.
    auto next() const { return channel_->next(); }
    void stop() const {
        if (channel_) channel_->stopConsuming();
    }

private:
    std::optional<platform::Channel<AudioFrame>> channel_;
};

// Everything one streaming synthesis needs; owned by the task that runs it.
struct StreamingGenerator {
    std::shared_ptr<const PocketTtsConstantsBundle> constants;
    PocketTtsVoiceData voiceData;
    std::vector<std::string> chunks;
    Models models;  // the four models and their three key records
    MimiState mimiState;
    platform::ml::MultiArray bosEmb;
    SeededRNG rng{0};
    int chunkCount = 0;
    float temperature = PocketTtsConstants::temperature;

    // Speaks the chunks in order into `continuation` and ends it: normally after
    // the last chunk or on cancellation, with the error of the first failure.
    platform::Task<void> run(platform::Channel<AudioFrame> continuation);
};

// Starts the generator on `executor` and hands out its stream.
AudioFrameStream makeFrameStream(platform::Executor& executor, StreamingGenerator generator);

}  // namespace auralith::PocketTtsSynthesizer
