#pragma once

// A session speaks a queue of texts in one voice, continuously: the client
// queues texts while frames of earlier ones already flow out of one stream.
// The voice is fed into the language model once, when the session is made;
// every chunk starts from a copy of that cache, while the Mimi decoder state
// and the random generator run on from chunk to chunk and text to text.
//
// One background task runs the loop. It holds the session only weakly between
// texts, so a session the client drops closes its queue and the loop ends.
// Stopping the frame stream cancels the session; `cancel` returns once the
// loop has ended. Cancellation is not an error: the frames just end.

#include <cstdint>
#include <memory>
#include <string>

#include "Auralith/foundation/AppLogger.h"
#include "Auralith/tts/pockettts/PocketTtsConstantsLoader.h"
#include "Auralith/tts/pockettts/PocketTtsStreaming.h"
#include "Auralith/tts/pockettts/PocketTtsSynthesizer.h"
#include "Auralith/tts/pockettts/SeededRNG.h"
#include "platform/runtime/Channel.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"

namespace auralith {

class PocketTtsSession : public std::enable_shared_from_this<PocketTtsSession> {
public:
    using AudioFrame = PocketTtsSynthesizer::AudioFrame;

    // What the session factory prepares for the voice.
    struct Setup {
        PocketTtsSynthesizer::Models models;
        PocketTtsSynthesizer::KVCacheState voiceKVSnapshot;  // the voice already fed in
        std::shared_ptr<const PocketTtsConstantsBundle> constants;
        platform::ml::MultiArray bosEmb;
        float temperature = PocketTtsConstants::temperature;
        PocketTtsSynthesizer::MimiState mimiState;
        SeededRNG rng{0};
    };

    // A session that has not started; `start` launches its loop on `executor`.
    static std::shared_ptr<PocketTtsSession> make(platform::Executor& executor, Setup setup);
    ~PocketTtsSession();
    PocketTtsSession(const PocketTtsSession&) = delete;
    PocketTtsSession& operator=(const PocketTtsSession&) = delete;

    static const AppLogger& logger();

    // The frames of every text, in order; each carries its utterance index.
    const PocketTtsSynthesizer::AudioFrameStream& frames() const { return frames_; }

    // Queues a text; dropped silently after `finish` or `cancel`.
    void enqueue(std::string text);
    // Closes the queue: what is queued is still spoken, then the frames end.
    void finish();
    // Stops generation and the queue; returns after the loop has ended.
    platform::Task<void> cancel();
    // Launches the loop (the factory calls it once).
    void start();

private:
    struct Private {};

public:
    PocketTtsSession(Private, platform::Executor& executor, Setup setup);

private:
    static platform::Task<void> runGenerationLoop(std::weak_ptr<PocketTtsSession> weak,
                                                  platform::Channel<std::string> texts,
                                                  platform::Channel<AudioFrame> frames);
    platform::Task<platform::Status> generateChunk(std::string chunk, int chunkIndex, int chunkCount,
                                                   int utteranceIndex, std::stop_token stop);
    static platform::Task<void> cancelHeld(std::shared_ptr<PocketTtsSession> session);

    platform::Executor& executor_;
    platform::Channel<AudioFrame> frameContinuation_;
    PocketTtsSynthesizer::AudioFrameStream frames_;
    platform::Channel<std::string> textContinuation_;
    platform::JoinHandle<void> generationTask_;
    Setup setup_;  // mimiState and rng change as the loop speaks
};

}  // namespace auralith
