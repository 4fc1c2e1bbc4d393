/*
 * Entry points that turn text into PocketTTS audio. Each one checks the context first, reads the
 * constants, then reads the remaining models and keys in a fixed order, so the first missing item
 * names the error. It then builds a fresh Mimi state, BOS embedding and seeded RNG for that call.
 * Streaming wraps a StreamingGenerator in a frame stream on the caller's executor. Whole-text
 * synthesis drains that stream into one sample buffer, optionally post-filters it and encodes a
 * WAV. Sessions prefill the voice once and start a PocketTtsSession. The overloads that take a
 * voice name only resolve it through the context and then delegate.
 */
#include "Auralith/tts/pockettts/PocketTtsSynthesis.h"

#include <chrono>

#include <fmt/format.h>

#include "Auralith/foundation/AudioConverter.h"
#include "platform/values/SecureRandom.h"
#include "Auralith/tts/AudioPostProcessor.h"
#include "Auralith/tts/pockettts/PocketTtsChunker.h"

namespace auralith::PocketTtsSynthesizer {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using platform::Result;
using platform::Task;

namespace {

// The error's description becomes "Processing failed: " followed by this text.
constexpr const char* kNoContext = "PocketTtsSynthesizer requires a model store context.";

std::unexpected<platform::Error> noContext() {
    return platform::fail(toError(PocketTTSError::processingFailed(kNoContext)));
}

// Everything but the constants, read in the order whose first gap is reported.
struct Lookup {
    Models models;
    fs::path languageDirectory;
};

// Reads cond, flowlm, flow, mimi, condKeys, flowlmKeys, mimiKeys and then the directory, stopping
// at the first failure, so later items are not read. Callers read the constants before this, which
// puts them first in the order.
Result<Lookup> lookUpRest(const PocketTtsModelLookup& store) {
    Lookup l;
    auto cond = store.condStep();
    if (!cond) return platform::fail(cond.error());
    auto step = store.flowlmStep();
    if (!step) return platform::fail(step.error());
    auto flow = store.flowDecoder();
    if (!flow) return platform::fail(flow.error());
    auto mimi = store.mimiDecoder();
    if (!mimi) return platform::fail(mimi.error());
    auto condKeys = store.condLayerKeys();
    if (!condKeys) return platform::fail(condKeys.error());
    auto flowlmKeys = store.flowlmLayerKeys();
    if (!flowlmKeys) return platform::fail(flowlmKeys.error());
    auto mimiKeys = store.mimiKeys();
    if (!mimiKeys) return platform::fail(mimiKeys.error());
    auto directory = store.repositoryDirectory();
    if (!directory) return platform::fail(directory.error());
    // Models is only assembled once every look-up has succeeded.
    l.models = Models{*cond, *step, *flow, *mimi, std::move(*condKeys), std::move(*flowlmKeys), std::move(*mimiKeys)};
    l.languageDirectory = std::move(*directory);
    return l;
}

// The per-synthesis state every entry point builds after its look-ups.
struct Fresh {
    MimiState mimi;
    ml::MultiArray bos;
    SeededRNG rng{0};
};

// Gives every call its own Mimi state from the init-state files, the BOS array and an RNG; it
// fails with the first error from either load.
Result<Fresh> freshState(const Lookup& lookup, const PocketTtsConstantsBundle& constants,
                         std::optional<std::uint64_t> seed) {
    auto mimi = loadMimiInitialState(lookup.languageDirectory, lookup.models.mimiKeys.stateShapes);
    if (!mimi) return platform::fail(mimi.error());
    auto bos = bosEmbeddingArray(constants);
    if (!bos) return platform::fail(bos.error());
    // With no seed, a fresh secure random word seeds the RNG, so two unseeded calls draw different
    // noise.
    return Fresh{std::move(*mimi), std::move(*bos), SeededRNG(seed ? *seed : platform::secureRandomWord())};
}

double elapsedSeconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

Task<Result<AudioFrameStream>> synthesizeStreaming(PocketTtsModelLookup* modelStoreContext, std::string text,
                                                   PocketTtsVoiceData voiceData, float temperature,
                                                   std::optional<std::uint64_t> seed) {
    // The null check comes before logging and before any look-up, so a null context reads nothing
    // from the store.
    if (!modelStoreContext) co_return noContext();
    logger().info(fmt::format("PocketTTS streaming synthesis with custom voice: '{}'", text));
    auto constants = modelStoreContext->constants();
    if (!constants) co_return platform::fail(constants.error());
    // The text is chunked as soon as the constants are read, before the rest is looked up.
    auto chunks = PocketTtsChunker::chunkText(text, (*constants)->tokenizer, PocketTtsConstants::maxTokensPerChunk);
    auto lookup = lookUpRest(*modelStoreContext);
    if (!lookup) co_return platform::fail(lookup.error());
    auto fresh = freshState(*lookup, **constants, seed);
    if (!fresh) co_return platform::fail(fresh.error());
    // Every frame of this stream reports this count as its chunkCount.
    const int count = static_cast<int>(chunks.size());
    StreamingGenerator generator{std::move(*constants), std::move(voiceData), std::move(chunks),
                                 std::move(lookup->models), std::move(fresh->mimi), std::move(fresh->bos),
                                 fresh->rng, count, temperature};
    // The stream runs on whichever executor resumed this coroutine.
    platform::Executor& executor = co_await platform::currentExecutor();
    co_return makeFrameStream(executor, std::move(generator));
}

Task<Result<AudioFrameStream>> synthesizeStreaming(PocketTtsModelLookup* modelStoreContext, std::string text,
                                                   std::string voice, float temperature,
                                                   std::optional<std::uint64_t> seed) {
    if (!modelStoreContext) co_return noContext();
    // Resolving the voice name is the only store access before delegating; the delegate then
    // repeats the null check and the look-ups.
    auto voiceData = co_await modelStoreContext->voiceData(std::move(voice));
    if (!voiceData) co_return platform::fail(voiceData.error());
    co_return co_await synthesizeStreaming(modelStoreContext, std::move(text), std::move(*voiceData), temperature,
                                           seed);
}

// There is no null check here; the inner synthesizeStreaming reports a null context after this
// function has logged its own line.
Task<Result<SynthesisResult>> synthesize(PocketTtsModelLookup* modelStoreContext, std::string text,
                                         PocketTtsVoiceData voiceData, float temperature,
                                         std::optional<std::uint64_t> seed, bool postFilter) {
    logger().info(fmt::format("PocketTTS synthesizing with custom voice: '{}'", text));
    const auto start = std::chrono::steady_clock::now();
    auto stream = co_await synthesizeStreaming(modelStoreContext, std::move(text), std::move(voiceData), temperature,
                                               seed);
    if (!stream) co_return platform::fail(stream.error());
    SynthesisResult result;
    for (;;) {
        // A failed next() fails the whole synthesis. An empty value marks the stream's end, and
        // any frames already gathered are then kept.
        auto frame = co_await stream->next();
        if (!frame) co_return platform::fail(frame.error());
        if (!*frame) break;
        result.samples.insert(result.samples.end(), (*frame)->samples.begin(), (*frame)->samples.end());
        ++result.frameCount;
    }
    logger().info(fmt::format("Generated {} frames in {:.2f}s", result.frameCount, elapsedSeconds(start)));
    constexpr float rate = PocketTtsConstants::sampleRate;
    // The filter runs before WAV encoding, so both the returned samples and the audio carry it.
    if (postFilter) AudioPostProcessor::apply(result.samples, rate, -3.0f, false);
    auto wav = AudioWAV::data(result.samples, rate);
    if (!wav) co_return platform::fail(wav.error());
    result.audio = std::move(*wav);
    // Duration is samples / 24000; for example, 50 frames × 1920 samples = 96000, which is 4.00s.
    logger().info(fmt::format("Audio duration: {:.2f}s", static_cast<double>(result.samples.size()) / 24000.0));
    co_return result;
}

Task<Result<SynthesisResult>> synthesize(PocketTtsModelLookup* modelStoreContext, std::string text, std::string voice,
                                         float temperature, std::optional<std::uint64_t> seed, bool postFilter) {
    if (!modelStoreContext) co_return noContext();
    auto voiceData = co_await modelStoreContext->voiceData(std::move(voice));
    if (!voiceData) co_return platform::fail(voiceData.error());
    co_return co_await synthesize(modelStoreContext, std::move(text), std::move(*voiceData), temperature, seed,
                                  postFilter);
}

Task<Result<std::shared_ptr<PocketTtsSession>>> makeSession(PocketTtsModelLookup* modelStoreContext,
                                                            PocketTtsVoiceData voiceData, float temperature,
                                                            std::optional<std::uint64_t> seed) {
    if (!modelStoreContext) co_return noContext();
    auto constants = modelStoreContext->constants();
    if (!constants) co_return platform::fail(constants.error());
    auto lookup = lookUpRest(*modelStoreContext);
    if (!lookup) co_return platform::fail(lookup.error());
    auto fresh = freshState(*lookup, **constants, seed);
    if (!fresh) co_return platform::fail(fresh.error());

    // The voice is conditioned here once, with no text rows after it.
    const Models& models = lookup->models;
    // A predefined voice's snapshot, or a cloned voice's frames fed in with no text after them.
    const std::vector<std::vector<float>> noText;
    auto voiceState = co_await prefillKVCache(voiceData, noText, models.condStep, models.condLayerKeys);
    if (!voiceState) co_return platform::fail(voiceState.error());
    logger().info(
        fmt::format("Session voice prefill at position {}", static_cast<std::int64_t>(firstPosition(*voiceState))));

    platform::Executor& executor = co_await platform::currentExecutor();
    // The session takes ownership of the models, the voice state, the constants, the BOS array,
    // the Mimi state and the RNG. start() begins its loop before the session is returned.
    auto session = PocketTtsSession::make(
        executor,
        PocketTtsSession::Setup{std::move(lookup->models), std::move(*voiceState), std::move(*constants),
                                std::move(fresh->bos), temperature, std::move(fresh->mimi), fresh->rng});
    session->start();
    co_return session;
}

}  // namespace auralith::PocketTtsSynthesizer
