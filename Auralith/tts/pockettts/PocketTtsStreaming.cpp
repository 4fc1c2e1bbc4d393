/*
 * Runs a stream's generator on its own task. Each chunk is prepared, the language model is primed
 * from the voice data, and frames are generated into the channel. Unlike a session, every chunk
 * refills the KV cache from voiceData with its own prompt. The first failure ends the channel with
 * that error; the last chunk or a stop ends it normally.
 */
#include "Auralith/tts/pockettts/PocketTtsStreaming.h"

#include <fmt/format.h>

namespace auralith::PocketTtsSynthesizer {

using platform::Channel;
using platform::Task;

Task<void> StreamingGenerator::run(Channel<AudioFrame> continuation) {
    const auto stop = co_await platform::currentStopToken();
    for (int i = 0; i < static_cast<int>(chunks.size()); ++i) {
        const std::string& chunk = chunks[static_cast<std::size_t>(i)];
        auto prepared = preparePrompt(chunk, *constants);
        if (!prepared) {
            continuation.fail(prepared.error());
            co_return;
        }
        // chunkIndex in frames is zero-based; logs show it one-based.
        logger().info(fmt::format("Stream chunk {}/{}: '{}'", i + 1, chunkCount, prepared->text));
        auto state = co_await prefillKVCache(voiceData, prepared->embeddings, models.condStep, models.condLayerKeys);
        if (!state) {
            continuation.fail(state.error());
            co_return;
        }
        PromptContext context{
            models,
            *constants,
            bosEmb,
            rng,
            temperature,
            mimiState,
            [&stop] { return stop.stop_requested(); },
            [&](Frame frame) {
                // Nobody listening is not an error: the stop request ends the loop.
                (void)continuation.send(AudioFrame{std::move(frame.audio), static_cast<int>(frame.step), i,
                                                   chunkCount, std::nullopt});
            },
            [i](std::int64_t step) { logger().info(fmt::format("Stream chunk {} EOS at step {}", i + 1, step)); },
        };
        auto spoken = co_await generateFrames(chunk, prepared->framesAfterEosGuess, *state, std::move(context));
        if (!spoken) {
            continuation.fail(spoken.error());
            co_return;
        }
        // A stop is checked only after a whole chunk returns, and it leads to a normal finish.
        if (stop.stop_requested()) break;
    }
    continuation.finish();
}

namespace {
// The task owns the generator for as long as it runs.
Task<void> runOwned(StreamingGenerator generator, Channel<AudioFrame> continuation) {
    // The generator is moved into this coroutine's frame, so it outlives nothing but the task.
    co_await generator.run(std::move(continuation));
}
}  // namespace

AudioFrameStream makeFrameStream(platform::Executor& executor, StreamingGenerator generator) {
    Channel<AudioFrame> channel;
    auto task = platform::spawn(executor, runOwned(std::move(generator), channel));
    // The task handle is copied into the callback, so stopping the consumer cancels the task at
    // its next stop check.
    channel.onConsumerStopped([task] { task.cancel(); });
    return AudioFrameStream(channel);
}

}  // namespace auralith::PocketTtsSynthesizer
