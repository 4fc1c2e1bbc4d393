/*
 * Runs a PocketTTS session: one spawned loop takes queued texts, trims them, splits each into
 * token-limited chunks, and speaks every chunk into the frame channel that the stream reads.
 * Chunks share the setup's Mimi state, random generator and temperature, while each one restarts
 * the language model from a copy of the voice cache. Cancellation reaches the loop through its
 * task's stop token, and the text queue being closed wakes the loop if it is waiting.
 */
#include "Auralith/tts/pockettts/PocketTtsSession.h"

#include <fmt/format.h>

#include "Auralith/tts/pockettts/PocketTtsChunker.h"
#include "platform/text/Unicode.h"

namespace auralith {

namespace S = PocketTtsSynthesizer;
using platform::Channel;
using platform::Status;
using platform::Task;

std::shared_ptr<PocketTtsSession> PocketTtsSession::make(platform::Executor& executor, Setup setup) {
    // The Private tag keeps construction inside make while still letting make_shared reach the
    // constructor. Every session is therefore owned by a shared_ptr, which weak_from_this in start
    // requires.
    return std::make_shared<PocketTtsSession>(Private{}, executor, std::move(setup));
}

PocketTtsSession::PocketTtsSession(Private, platform::Executor& executor, Setup setup)
    : executor_(executor), frames_(frameContinuation_), setup_(std::move(setup)) {}

PocketTtsSession::~PocketTtsSession() {
    // The loop, if it waits for a text, wakes to a closed queue and ends.
    textContinuation_.finish();
    generationTask_.cancel();
}

const AppLogger& PocketTtsSession::logger() {
    static const AppLogger instance(kTtsSubsystem, "PocketTtsSession");
    return instance;
}

void PocketTtsSession::enqueue(std::string text) { (void)textContinuation_.send(std::move(text)); }

void PocketTtsSession::finish() { textContinuation_.finish(); }

// Before start the handle is not valid, so there is nothing to wait for.
Task<void> PocketTtsSession::cancel() {
    generationTask_.cancel();
    textContinuation_.finish();
    if (generationTask_.valid()) co_await generationTask_;
}

// The coroutine keeps its shared_ptr parameter in its frame, so the session stays alive until
// cancel returns.
Task<void> PocketTtsSession::cancelHeld(std::shared_ptr<PocketTtsSession> session) { co_await session->cancel(); }

void PocketTtsSession::start() {
    std::weak_ptr<PocketTtsSession> weak = weak_from_this();
    generationTask_ =
        platform::spawn(executor_, runGenerationLoop(weak, textContinuation_, frameContinuation_));
    // The callback holds the session only weakly; a strong capture in a channel the session owns
    // would keep it alive forever.
    frameContinuation_.onConsumerStopped([weak, &executor = executor_] {
        if (auto session = weak.lock()) (void)platform::spawn(executor, cancelHeld(std::move(session)));
    });
}

Task<void> PocketTtsSession::runGenerationLoop(std::weak_ptr<PocketTtsSession> weak, Channel<std::string> texts,
                                               Channel<AudioFrame> frames) {
    const auto stop = co_await platform::currentStopToken();
    int utterance = 0;
    for (;;) {
        auto next = co_await texts.next();
        if (!next || !*next) break;  // closed and drained, or cancelled while waiting
        if (stop.stop_requested()) break;
        const std::string text = platform::text::trim(**next, platform::text::CharacterSet::whitespacesAndNewlines);
        if (text.empty()) continue;
        // The session is held only while one text is spoken; self is released at the end of each
        // iteration.
        const auto self = weak.lock();
        if (!self) break;
        const auto chunks =
            PocketTtsChunker::chunkText(text, self->setup_.constants->tokenizer, PocketTtsConstants::maxTokensPerChunk);
        logger().info(fmt::format("Session enqueued '{}', {} chunk(s)", text, chunks.size()));
        const int count = static_cast<int>(chunks.size());
        for (int i = 0; i < count; ++i) {
            if (stop.stop_requested()) break;
            auto spoken = co_await self->generateChunk(chunks[static_cast<std::size_t>(i)], i, count, utterance, stop);
            // A chunk failure ends the stream with that error and skips finish; the rest of the
            // queue is dropped.
            if (!spoken) {
                frames.fail(spoken.error());
                co_return;
            }
        }
        // Only texts that were not empty after trimming advance the utterance index, so skipped
        // blanks leave no gap.
        ++utterance;
    }
    frames.finish();
}

Task<Status> PocketTtsSession::generateChunk(std::string chunk, int chunkIndex, int chunkCount, int utteranceIndex,
                                             std::stop_token stop) {
    auto& s = setup_;
    auto prepared = S::preparePrompt(chunk, *s.constants);
    if (!prepared) co_return platform::fail(prepared.error());
    logger().info(fmt::format("Session chunk {}: '{}'", chunkIndex, prepared->text));
    // Every chunk starts from the voice alone, never from where the last one ended.
    auto state = S::copyKVCache(s.voiceKVSnapshot);
    if (!state) co_return platform::fail(state.error());
    if (auto text = co_await S::conditionOnRows(prepared->embeddings, *state, s.models.condStep,
                                                s.models.condLayerKeys);
        !text)
        co_return platform::fail(text.error());
    // The frame lambda sends through this local handle, which lives as long as the coroutine frame
    // during generateFrames.
    const Channel<AudioFrame> frames = frameContinuation_;
    S::PromptContext context{
        s.models,
        *s.constants,
        s.bosEmb,
        s.rng,
        s.temperature,
        s.mimiState,
        [&stop] { return stop.stop_requested(); },
        [&](S::Frame frame) {
            (void)frames.send(AudioFrame{std::move(frame.audio), static_cast<int>(frame.step), chunkIndex, chunkCount,
                                         utteranceIndex});
        },
        [chunkIndex](std::int64_t step) {
            logger().info(fmt::format("Session chunk {} EOS at step {}", chunkIndex, step));
        },
    };
    co_return co_await S::generateFrames(std::move(chunk), prepared->framesAfterEosGuess, *state, std::move(context));
}

}  // namespace auralith
