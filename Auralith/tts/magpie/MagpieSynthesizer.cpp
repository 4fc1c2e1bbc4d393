/*
 * Turns tokenized or raw text into audio samples with the Magpie models. generateNow encodes the
 * text, prefills a key/value cache with the speaker context, and then runs the autoregressive
 * loop. In that loop, each step feeds the mean embedding of the previous frame's codes to
 * decoder_step and samples one code per codebook, until end-of-speech, maxSteps or a full cache.
 * With guidance on, a second cache and a second decoder call per step form the unconditional
 * branch. The codec then turns the codebook rows into samples. Generation runs on strand_ and
 * codec decoding on decodeExecutor_. This lets the chunked and streaming paths decode one chunk
 * while the next is generated.
 */
#include "Auralith/tts/magpie/MagpieSynthesizer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "Auralith/tts/magpie/MagpieLocalTransformer.h"
#include "Auralith/tts/magpie/MagpieNanocodec.h"
#include "Auralith/tts/magpie/MagpiePrefill.h"
#include "Auralith/tts/magpie/MagpieSampler.h"
#include "platform/text/Unicode.h"

namespace auralith {

namespace ml = platform::ml;
using platform::Channel;
using platform::Result;
using platform::Status;
using platform::Task;

namespace {

// Every text tensor has this fixed length, and generateNow rejects shorter id or mask lists.
constexpr std::int64_t kTextLength = static_cast<std::int64_t>(MagpieTokenizedText::length);
constexpr int kSampleRate = MagpieConstants::sampleRate;

// Seconds are used for the per-phase timings; nanoseconds accumulate across many short loop steps
// without losing precision.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
std::int64_t nanosSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

// Reads values[i] for every element of the new array, so `values` must hold at least the shape's
// element count.
Result<ml::MultiArray> filledArray(const ml::Shape& shape, ml::DataType type, std::span<const float> values) {
    auto array = ml::MultiArray::make(shape, type);
    if (!array) return platform::fail(array.error());
    for (std::int64_t i = 0; i < array->count(); ++i) array->set(i, values[static_cast<std::size_t>(i)]);
    return array;
}

// `rows` is codebook-major: one row per codebook, with one entry per frame.
Result<std::vector<float>> decodeFrames(const ml::Model& codec, std::int64_t numCodebooks,
                                        const std::vector<std::vector<std::int32_t>>& rows) {
    MagpieNanocodec nanocodec(codec, numCodebooks, MagpieConstants::samplesPerFrame);
    return nanocodec.decode(rows);
}

// Per-chunk options: normalisation, when asked for, is applied once to the joined audio.
MagpieSynthesisOptions perChunk(MagpieSynthesisOptions options) {
    options.peakNormalize = false;
    return options;
}

// Lets the coroutines co_return a failure typed as a synthesis result.
Result<MagpieSynthesisResult> failed(platform::Error error) { return platform::fail(std::move(error)); }

}  // namespace

// strand_ serialises generation calls; decodeExecutor_ runs codec decoding away from the strand.
MagpieSynthesizer::MagpieSynthesizer(std::shared_ptr<MagpieModelStore> store,
                                     std::shared_ptr<MagpieTokenizer> tokenizer, platform::Executor& executor,
                                     platform::Executor& decodeExecutor)
    : store_(std::move(store)), tokenizer_(std::move(tokenizer)), strand_(executor), decodeExecutor_(decodeExecutor) {}

const AppLogger& MagpieSynthesizer::logger() {
    static const AppLogger instance("MagpieSynthesizer");
    return instance;
}

// ---- Frame generation

Result<std::vector<float>> MagpieSynthesizer::runDecoderStep(const ml::MultiArray& stepInput,
                                                             const ml::MultiArray& encoderOutput,
                                                             const ml::MultiArray& encoderMask, MagpieKvCache& cache,
                                                             const ml::MultiArray& hiddenBacking, std::int64_t dModel,
                                                             const ml::Model& decoderStep) {
    // The step's inputs are the mean code embedding, the encoder output and mask, and the cache's
    // current key/value state.
    ml::DictionaryFeatureProvider inputs;
    auto& features = inputs.mutableFeatures();
    features.insert_or_assign("audio_embed", ml::FeatureValue(stepInput));
    features.insert_or_assign("encoder_output", ml::FeatureValue(encoderOutput));
    features.insert_or_assign("encoder_mask", ml::FeatureValue(encoderMask));
    cache.addInputs(features);

    // Fast path: the model writes the new cache state and the hidden vector into preallocated
    // buffers, and swapBackings then exchanges the buffers so that the next step reads the new
    // state.
    bool backed = false;
    if (cache.useOutputBackings) {
        ml::PredictionOptions options;
        cache.addOutputBackings(options.outputBackings);
        options.outputBackings.insert_or_assign(std::string(MagpieKvCache::hiddenOutputKey), hiddenBacking);
        if (auto predicted = decoderStep.prediction(inputs, options)) {
            cache.swapBackings();
            backed = true;
        } else {
            // The flag lives on the cache, so after one rejection this cache uses fresh outputs
            // for every later step. A separate unconditional cache decides on its own.
            cache.useOutputBackings = false;
            logger().debug("decoder_step outputBackings rejected (" + predicted.error().description +
                           "); switching to fresh-alloc fallback for the rest of the run");
        }
    }
    // Fallback: the cache copies its state from the fresh outputs. The hidden vector must be
    // float16 with the backing's element count, and it is copied into hiddenBacking so that both
    // paths leave it in the same place.
    if (!backed) {
        auto output = decoderStep.prediction(inputs);
        if (!output) return platform::fail(output.error());
        if (auto updated = cache.update(*output); !updated) return platform::fail(updated.error());
        auto hidden = ml::multiArrayFeature(*output, MagpieKvCache::hiddenOutputKey);
        if (!hidden)
            return platform::fail(toError(MagpieError::inferenceFailed("decoder_step", "missing hidden output key input")));
        if (hidden->dataType() != ml::DataType::float16 || hidden->count() != hiddenBacking.count())
            return platform::fail(toError(MagpieError::inferenceFailed(
                "decoder_step", fmt::format("decoder hidden mismatch (dtype={} count={} expected={})",
                                            static_cast<int>(hidden->dataType()), hidden->count(),
                                            hiddenBacking.count()))));
        for (std::int64_t i = 0; i < hidden->count(); ++i) hiddenBacking.set(i, hidden->get(i));
    }
    // The float16 values are widened and trimmed to dModel. For example, a 1×1×4 backing with
    // dModel 4 yields 4 floats.
    auto widened = hiddenBacking.toFloats();
    widened.resize(static_cast<std::size_t>(std::min<std::int64_t>(dModel, static_cast<std::int64_t>(widened.size()))));
    return widened;
}

Task<Result<MagpieSynthesizer::ChunkFrames>> MagpieSynthesizer::generateFrames(MagpieTokenizedText tokenized,
                                                                               MagpieSpeaker speaker,
                                                                               MagpieSynthesisOptions options) {
    // Hops onto the strand before the synchronous generation, so that two generations never share
    // the models and caches at once.
    co_await platform::resumeOn(strand_);
    co_return generateNow(tokenized, speaker, options);
}

Result<MagpieSynthesizer::ChunkFrames> MagpieSynthesizer::generateNow(const MagpieTokenizedText& tokenized,
                                                                      MagpieSpeaker speaker,
                                                                      const MagpieSynthesisOptions& options) {
    // Every model and the constants are fetched first, so a missing one fails before any inference
    // runs.
    auto bundle = store_->constants();
    if (!bundle) return platform::fail(bundle.error());
    auto ltWeights = store_->localTransformer();
    if (!ltWeights) return platform::fail(ltWeights.error());
    auto textEncoder = store_->textEncoder();
    if (!textEncoder) return platform::fail(textEncoder.error());
    auto decoderStep = store_->decoderStep();
    if (!decoderStep) return platform::fail(decoderStep.error());
    const auto& constants = **bundle;
    const auto& config = constants.config;

    const int speakerIndex = rawValue(speaker);
    if (speakerIndex < 0 || static_cast<std::size_t>(speakerIndex) >= constants.speakerEmbeddings.size())
        return platform::fail(toError(MagpieError::invalidSpeakerIndex(speakerIndex)));
    // filledArray and the id copy read exactly kTextLength entries, so shorter lists would be read
    // past their end.
    if (tokenized.paddedIds.size() < MagpieTokenizedText::length || tokenized.mask.size() < MagpieTokenizedText::length)
        return platform::fail(toError(MagpieError::inferenceFailed("text_encoder", "tokenized text shorter than 256")));
    const auto& speakerContext = constants.speakerEmbeddings[static_cast<std::size_t>(speakerIndex)];
    // Only the first speakerContextLength × dModel floats of the speaker table are used as
    // context; a longer table is cut by the span.
    if (static_cast<std::int64_t>(speakerContext.size()) < config.speakerContextLength * config.dModel)
        return platform::fail(toError(MagpieError::invalidConstants("speaker embedding shorter than its context")));
    const std::span<const float> context(speakerContext.data(),
                                         static_cast<std::size_t>(config.speakerContextLength * config.dModel));

    ChunkFrames result;

    // Text encoder.
    auto phase = std::chrono::steady_clock::now();
    auto textTokens = ml::MultiArray::make({1, kTextLength}, ml::DataType::int32);
    if (!textTokens) return platform::fail(textTokens.error());
    for (std::int64_t i = 0; i < kTextLength; ++i) textTokens->set(i, tokenized.paddedIds[static_cast<std::size_t>(i)]);
    auto textMask = filledArray({1, kTextLength}, ml::DataType::float32, tokenized.mask);
    if (!textMask) return platform::fail(textMask.error());
    auto encoded = textEncoder->prediction(
        ml::DictionaryFeatureProvider{{"text_tokens", *textTokens}, {"text_mask", *textMask}});
    if (!encoded) return platform::fail(encoded.error());
    auto encoderOutput = ml::multiArrayFeature(*encoded, "encoder_output");
    if (!encoderOutput)
        return platform::fail(toError(MagpieError::inferenceFailed("text_encoder", "missing encoder_output key")));
    result.textEncoderSeconds = secondsSince(phase);
    logger().info(fmt::format("text_encoder done in {:.0f}ms", result.textEncoderSeconds * 1000));

    // Guidance.
    const bool guidance = options.cfgScale != 1.0f;
    std::optional<std::pair<ml::MultiArray, ml::MultiArray>> uncond;
    if (guidance) {
        auto inputs = MagpiePrefill::makeUnconditionalEncoderInputs(encoderOutput->shape(), kTextLength);
        if (!inputs) return platform::fail(inputs.error());
        uncond = std::move(*inputs);
    }

    // Caches.
    auto cache = MagpieKvCache::make(config.numDecoderLayers, config.maxCacheLength, config.numHeads, config.headDim);
    if (!cache) return platform::fail(cache.error());
    std::shared_ptr<MagpieKvCache> uncondCache;
    if (guidance) {
        auto made = MagpieKvCache::make(config.numDecoderLayers, config.maxCacheLength, config.numHeads, config.headDim);
        if (!made) return platform::fail(made.error());
        uncondCache = *made;
    }
    MagpiePrefill prefill(*decoderStep);

    // Prefill.
    phase = std::chrono::steady_clock::now();
    // The unconditional branch is prefilled with an all-zero speaker context of the same size.
    const std::vector<float> silence(context.size(), 0.0f);
    std::string label;
    // Uses the batched prefill model when the store has one, and otherwise steps the context
    // through decoder_step. Either path fills both caches.
    if (store_->hasDecoderPrefill()) {
        auto prefillModel = store_->decoderPrefill();
        if (!prefillModel) return platform::fail(prefillModel.error());
        if (auto s = prefill.prefill(*prefillModel, context, config.speakerContextLength, config.dModel, *encoderOutput,
                                     *textMask, **cache);
            !s)
            return platform::fail(s.error());
        if (uncond && uncondCache)
            if (auto s = prefill.prefill(*prefillModel, silence, config.speakerContextLength, config.dModel,
                                         uncond->first, uncond->second, *uncondCache);
                !s)
                return platform::fail(s.error());
        label = "fast batched";
    } else {
        if (auto s = prefill.prefillStepwise(context, config.speakerContextLength, config.dModel, *encoderOutput,
                                             *textMask, **cache);
            !s)
            return platform::fail(s.error());
        if (uncond && uncondCache)
            if (auto s = prefill.prefillStepwise(silence, config.speakerContextLength, config.dModel, uncond->first,
                                                 uncond->second, *uncondCache);
                !s)
                return platform::fail(s.error());
        label = "slow loop";
    }
    result.prefillSeconds = secondsSince(phase);
    logger().info(fmt::format("Prefill done in {:.2f}s ({})", result.prefillSeconds, label));

    // Loop set-up.
    const MagpieLocalSampler sampler(MagpieLocalTransformer(*ltWeights),
                                     std::shared_ptr<const std::vector<std::vector<float>>>(*bundle, &constants.audioEmbeddings));
    const auto numCodebooks = static_cast<std::size_t>(config.numCodebooks);
    const auto D = static_cast<std::size_t>(config.dModel);
    // Every codebook starts from audioBosId, so the first step embeds the begin-of-audio code.
    std::vector<std::int32_t> previous(numCodebooks, config.audioBosId);
    // A given seed reproduces the same code sequence; an absent seed draws one from the system
    // source.
    MagpieSamplerRng rng(options.seed);
    auto stepInput = ml::MultiArray::make({1, 1, config.dModel}, ml::DataType::float32);
    if (!stepInput) return platform::fail(stepInput.error());
    // The backing matches the decoder's float16 hidden output and starts zeroed.
    auto hiddenBacking = ml::MultiArray::make({1, 1, config.dModel}, ml::DataType::float16);
    if (!hiddenBacking) return platform::fail(hiddenBacking.error());
    MagpieKvCache::zeroFill(*hiddenBacking);
    std::optional<ml::MultiArray> uncondBacking;
    if (guidance) {
        if (auto made = ml::MultiArray::make({1, 1, config.dModel}, ml::DataType::float16)) {
            MagpieKvCache::zeroFill(*made);
            uncondBacking = *made;
        }
    }
    const auto loopStart = std::chrono::steady_clock::now();
    std::int64_t decoderNanos = 0, samplerNanos = 0;
    std::vector<std::vector<std::int32_t>> frames;
    // Reused each step to hold the averaged embedding of the previous codes.
    std::vector<float> mean(D);

    for (int k = 0; k < options.maxSteps; ++k) {
        // The cache has room for maxCacheLength positions: writing past it would corrupt the attention state.
        if ((*cache)->currentPosition() >= config.maxCacheLength) {
            logger().warning(fmt::format("Decoder cache full ({} positions) after {} frames; ending the chunk early",
                                         config.maxCacheLength, frames.size()));
            break;
        }
        // The step input is the mean over codebooks of each previous code's embedding row. For
        // example, rows [1, 0] and [0, 1] with dModel 2 give [0.5, 0.5].
        std::fill(mean.begin(), mean.end(), 0.0f);
        for (std::size_t c = 0; c < numCodebooks; ++c) {
            const auto& table = constants.audioEmbeddings[c];
            const auto row = static_cast<std::size_t>(previous[c]) * D;
            // A negative code or a row past its table ends the chunk with an error instead of
            // reading out of bounds.
            if (previous[c] < 0 || row + D > table.size())
                return platform::fail(toError(MagpieError::inferenceFailed("synthesize", "audio code outside its embedding table")));
            for (std::size_t e = 0; e < D; ++e) mean[e] += table[row + e];
        }
        const float scale = 1.0f / static_cast<float>(numCodebooks);
        for (auto& v : mean) v *= scale;
        MagpiePrefill::copyFloats(mean, *stepInput);

        auto clock = std::chrono::steady_clock::now();
        // Both branches get the same step input, but the unconditional one uses its own encoder
        // inputs, cache and backing.
        auto hidden = runDecoderStep(*stepInput, *encoderOutput, *textMask, **cache, *hiddenBacking, config.dModel,
                                     *decoderStep);
        if (!hidden) return platform::fail(hidden.error());
        std::optional<std::vector<float>> uncondHidden;
        if (guidance && uncond && uncondCache && uncondBacking) {
            auto u = runDecoderStep(*stepInput, uncond->first, uncond->second, *uncondCache, *uncondBacking,
                                    config.dModel, *decoderStep);
            if (!u) return platform::fail(u.error());
            uncondHidden = std::move(*u);
        }
        // The decoder time covers both branches.
        decoderNanos += nanosSince(clock);

        clock = std::chrono::steady_clock::now();
        std::optional<std::span<const float>> uncondSpan;
        if (uncondHidden) uncondSpan = std::span<const float>(*uncondHidden);
        // End-of-speech is forbidden while k < minFrames, so the chunk cannot end before that many
        // frames.
        auto tokens = sampler.sample(*hidden, uncondSpan, k < options.minFrames, options, rng);
        samplerNanos += nanosSince(clock);

        // End-of-speech from any codebook ends the chunk, and that frame is dropped. With
        // minFrames 0 and end-of-speech at step 0, no frames remain and the error below follows.
        if (k >= options.minFrames && std::ranges::find(tokens, config.audioEosId) != tokens.end()) {
            logger().info("EOS at step " + std::to_string(k));
            result.finishedOnEos = true;
            break;
        }
        // The sampled codes become the next step's input. Ending on maxSteps or a full cache
        // leaves finishedOnEos false.
        previous = tokens;
        frames.push_back(std::move(tokens));
    }
    result.arLoopSeconds = secondsSince(loopStart);

    if (frames.empty())
        return platform::fail(toError(MagpieError::inferenceFailed("synthesize", "no audio frames generated")));
    const auto n = static_cast<double>(frames.size());
    const double D_ms = static_cast<double>(decoderNanos) / 1e6, S_ms = static_cast<double>(samplerNanos) / 1e6;
    // Skips the log when the clock measured zero, so the rate is never divided by zero.
    if (result.arLoopSeconds > 0)
        logger().info(fmt::format("AR loop: {} frames in {:.2f}s ({:.1f} fps) decoder={:.0f}ms ({:.1f}ms/step) "
                                  "sampler={:.0f}ms ({:.1f}ms/step)",
                                  frames.size(), result.arLoopSeconds, n / result.arLoopSeconds, D_ms, D_ms / n, S_ms,
                                  S_ms / n));

    // Transposes the frame-major codes into codebook-major rows for the codec. Any entry that a
    // short frame lacks stays 0.
    result.codebookRows.assign(numCodebooks, std::vector<std::int32_t>(frames.size()));
    for (std::size_t f = 0; f < frames.size(); ++f)
        for (std::size_t c = 0; c < numCodebooks && c < frames[f].size(); ++c) result.codebookRows[c][f] = frames[f][c];
    result.numFrames = static_cast<int>(frames.size());
    result.decoderStepSeconds = static_cast<double>(decoderNanos) / 1e9;
    result.samplerSeconds = static_cast<double>(samplerNanos) / 1e9;
    return result;
}

// ---- Synthesis

void MagpieSynthesizer::peakNormalize(std::vector<float>& samples) {
    // The gain makes the largest absolute sample equal peakNormalizationTarget. For example, a
    // peak of 0.25 is multiplied by 4 × the target.
    if (samples.empty()) return;
    float peak = 0;
    for (const float s : samples) peak = std::max(peak, std::abs(s));
    // A zero or NaN peak leaves the samples unchanged, so there is never a division by zero.
    if (!(peak > 0)) return;
    const float gain = MagpieConstants::peakNormalizationTarget / peak;
    for (auto& s : samples) s *= gain;
}

void MagpieSynthesizer::fadeEdges(std::vector<float>& samples) {
    // Each ramp is 5 ms of samples, capped at half the length so the two ramps never overlap. For
    // 6 samples, m = 3 and both ends get gains 0, 1/3 and 2/3. With m = 0 the loop does nothing.
    const std::size_t m = std::min<std::size_t>(samples.size() / 2, kSampleRate * 5 / 1000);
    const std::size_t count = samples.size();
    for (std::size_t j = 0; j < m; ++j) {
        const float gain = static_cast<float>(j) / static_cast<float>(m);
        samples[j] *= gain;
        samples[count - 1 - j] *= gain;
    }
}

std::size_t MagpieSynthesizer::pauseSamples(std::int64_t pauseMs) {
    // Milliseconds become samples at the codec rate, truncated. Zero or a negative pause adds
    // nothing.
    return pauseMs > 0 ? static_cast<std::size_t>(pauseMs * kSampleRate / 1000) : 0;
}

// The codec and rows are taken by value so that the job owns them while it runs on another
// executor. chunkIndex tells the caller where to put the result.
Task<Result<MagpieSynthesizer::NanocodecJobResult>> MagpieSynthesizer::decodeJob(
    ml::Model codec, std::int64_t numCodebooks, std::vector<std::vector<std::int32_t>> rows, int chunkIndex) {
    const auto start = std::chrono::steady_clock::now();
    auto samples = decodeFrames(codec, numCodebooks, rows);
    if (!samples) co_return platform::fail(samples.error());
    co_return NanocodecJobResult{chunkIndex, std::move(*samples), secondsSince(start)};
}

Task<Result<MagpieSynthesisResult>> MagpieSynthesizer::synthesize(MagpieTokenizedText tokenized,
                                                                  MagpieSpeaker speaker,
                                                                  MagpieSynthesisOptions options) {
    // Generation needs the strand; decoding and normalisation follow in the same call.
    co_await platform::resumeOn(strand_);
    auto frames = generateNow(tokenized, speaker, options);
    if (!frames) co_return failed(frames.error());
    auto codec = store_->nanocodecDecoder();
    if (!codec) co_return failed(codec.error());
    auto bundle = store_->constants();
    if (!bundle) co_return failed(bundle.error());
    const auto start = std::chrono::steady_clock::now();
    auto samples = decodeFrames(*codec, (*bundle)->config.numCodebooks, frames->codebookRows);
    if (!samples) co_return failed(samples.error());
    const double nanocodecSeconds = secondsSince(start);
    logger().info(fmt::format("nanocodec done in {:.0f}ms", nanocodecSeconds * 1000));
    if (options.peakNormalize) peakNormalize(*samples);
    MagpieSynthesisResult result;
    result.samples = std::move(*samples);
    result.codeCount = frames->numFrames;
    result.finishedOnEos = frames->finishedOnEos;
    // The timings are the text encoder, prefill, loop, decoder, sampler and codec, in that order.
    result.timings = {frames->textEncoderSeconds, frames->prefillSeconds,  frames->arLoopSeconds,
                      frames->decoderStepSeconds, frames->samplerSeconds, nanocodecSeconds};
    co_return result;
}

Task<Result<MagpieSynthesisResult>> MagpieSynthesizer::synthesize(MagpiePhonemeTokens phonemes, MagpieSpeaker speaker,
                                                                  MagpieSynthesisOptions options) {
    // Padding runs before the strand hop; the delegated call moves onto the strand itself.
    auto tokenized = tokenizer_->pad(std::move(phonemes.tokenIds));
    if (!tokenized) co_return failed(tokenized.error());
    co_return co_await synthesize(std::move(*tokenized), speaker, options);
}

Task<Result<MagpieSynthesisResult>> MagpieSynthesizer::synthesize(std::string text, MagpieSpeaker speaker,
                                                                  MagpieLanguage language,
                                                                  MagpieSynthesisOptions options) {
    co_await platform::resumeOn(strand_);
    // With fewer than two chunks, the whole text goes through the single-call path with the
    // original options, so normalisation stays as requested.
    const auto chunks = MagpieChunker::chunk(text, language);
    logger().info(fmt::format("Chunker produced {} chunk(s) from {}-char input (lang={})", chunks.size(),
                              platform::text::graphemeCount(text), rawValue(language)));
    if (chunks.size() < 2) {
        auto tokenized = tokenizer_->tokenize(text, language, options);
        if (!tokenized) co_return failed(tokenized.error());
        co_return co_await synthesize(std::move(*tokenized), speaker, options);
    }
    auto codec = store_->nanocodecDecoder();
    if (!codec) co_return failed(codec.error());
    auto bundle = store_->constants();
    if (!bundle) co_return failed(bundle.error());
    const auto numCodebooks = (*bundle)->config.numCodebooks;
    // Every chunk skips normalisation; it is applied once to the joined audio.
    const auto chunkOptions = perChunk(options);

    const std::size_t n = chunks.size();
    std::vector<std::vector<float>> slots(n);
    MagpieSynthesisResult result;
    auto& totals = result.timings;
    std::optional<platform::JoinHandle<Result<NanocodecJobResult>>> pending;
    // Places a job's samples at its chunk index. It is called only after the result has been
    // checked as successful.
    const auto collect = [&](const Result<NanocodecJobResult>& job) {
        slots[static_cast<std::size_t>(job->chunkIndex)] = job->samples;
        totals.nanocodecSeconds += job->seconds;
    };
    // A failure returns at once: a job still decoding is left to finish and its result is dropped.
    for (std::size_t i = 0; i < n; ++i) {
        const auto& chunk = chunks[i];
        logger().info(fmt::format("Synthesizing chunk {}/{} ({} chars, est {} codes)", i + 1, n,
                                  platform::text::graphemeCount(chunk.text), chunk.estimatedCodes));
        auto tokenized = tokenizer_->tokenize(chunk.text, language, chunkOptions);
        if (!tokenized) co_return failed(tokenized.error());
        auto frames = generateNow(*tokenized, speaker, chunkOptions);
        if (!frames) co_return failed(frames.error());
        result.codeCount += frames->numFrames;
        // Chunk i's decode starts before chunk i−1's is awaited, so the codec work of one chunk
        // overlaps the generation of the next. At most two decodes are in flight.
        auto job = platform::spawn(decodeExecutor_,
                                   decodeJob(*codec, numCodebooks, frames->codebookRows, static_cast<int>(i)));
        if (pending) {
            auto previous = co_await *pending;
            if (!previous) co_return failed(previous.error());
            collect(previous);
            pending.reset();
        }
        totals.textEncoderSeconds += frames->textEncoderSeconds;
        totals.prefillSeconds += frames->prefillSeconds;
        totals.arLoopSeconds += frames->arLoopSeconds;
        totals.decoderStepSeconds += frames->decoderStepSeconds;
        totals.samplerSeconds += frames->samplerSeconds;
        // The last chunk's decode is awaited directly, and its end-of-speech flag becomes the
        // result's.
        if (i + 1 == n) {
            auto last = co_await job;
            if (!last) co_return failed(last.error());
            collect(last);
            result.finishedOnEos = frames->finishedOnEos;
        } else {
            pending = job;
        }
    }

    std::size_t total = 0;
    // The total counts every chunk's samples plus the pauses between chunks, with no pause after
    // the last one.
    for (std::size_t i = 0; i < n; ++i) total += slots[i].size() + (i + 1 < n ? pauseSamples(chunks[i].pauseAfterMs) : 0);
    result.samples.reserve(total);
    for (std::size_t i = 0; i < n; ++i) {
        result.samples.insert(result.samples.end(), slots[i].begin(), slots[i].end());
        // A pause is a run of zero samples appended after each chunk except the last.
        if (i + 1 < n) result.samples.resize(result.samples.size() + pauseSamples(chunks[i].pauseAfterMs), 0.0f);
    }
    // Normalising the joined audio keeps the chunks' loudness relative to one another.
    if (options.peakNormalize) peakNormalize(result.samples);
    co_return result;
}

Task<Status> MagpieSynthesizer::warmUp() {
    co_await platform::resumeOn(strand_);
    // Runs the whole path once on "." with fixed options: tokenizer, text encoder, prefill,
    // decoder loop and codec. The audio is discarded and only failures are reported.
    const MagpieSynthesisOptions options(1.0f, 1, 16, 32, 1.0f, 0, false, false);
    auto tokenized = tokenizer_->tokenize(".", MagpieLanguage::english, options);
    if (!tokenized) co_return platform::fail(tokenized.error());
    auto frames = generateNow(*tokenized, MagpieSpeaker::john, options);
    if (!frames) co_return platform::fail(frames.error());
    auto bundle = store_->constants();
    if (!bundle) co_return platform::fail(bundle.error());
    auto codec = store_->nanocodecDecoder();
    if (!codec) co_return platform::fail(codec.error());
    auto samples = decodeFrames(*codec, (*bundle)->config.numCodebooks, frames->codebookRows);
    if (!samples) co_return platform::fail(samples.error());
    logger().info("Warmup complete (text_encoder + prefill + decoder_step + nanocodec)");
    co_return platform::ok();
}

// ---- Streaming

MagpieAudioStream MagpieSynthesizer::synthesizeStream(std::string text, MagpieSpeaker speaker,
                                                      MagpieLanguage language, MagpieSynthesisOptions options) {
    // The stream task holds shared_from_this, so the synthesizer outlives the stream. When the
    // consumer stops, the task is cancelled.
    Channel<MagpieAudioChunk> channel;
    auto task = platform::spawn(strand_, runStream(shared_from_this(), std::move(text), speaker, language,
                                                   std::move(options), channel));
    channel.onConsumerStopped([task] { task.cancel(); });
    return MagpieAudioStream(channel);
}

Task<void> MagpieSynthesizer::produceFrames(std::shared_ptr<MagpieSynthesizer> self,
                                            std::vector<MagpieTextChunk> chunks, MagpieSpeaker speaker,
                                            MagpieLanguage language, MagpieSynthesisOptions options,
                                            Channel<ProducedFrames> out) {
    // The stop token is checked before each chunk, so cancellation ends the channel with a
    // cancelled error between chunks.
    const auto stop = co_await platform::currentStopToken();
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (stop.stop_requested()) {
            out.fail(platform::Error::cancelled());
            co_return;
        }
        // Any tokenizer or generation failure fails the channel and stops the producer; the
        // consumer sees it as an error item.
        auto tokenized = self->tokenizer_->tokenize(chunks[i].text, language, options);
        if (!tokenized) {
            out.fail(tokenized.error());
            co_return;
        }
        auto frames = self->generateNow(*tokenized, speaker, options);
        if (!frames) {
            out.fail(frames.error());
            co_return;
        }
        (void)out.send(ProducedFrames{static_cast<int>(i), std::move(*frames), chunks[i]});
        // Lets the consumer (and other calls on the strand) in between chunks.
        co_await platform::resumeOn(self->strand_);
    }
    // A normal finish shows up at the consumer as an empty item.
    out.finish();
}

Task<void> MagpieSynthesizer::runStream(std::shared_ptr<MagpieSynthesizer> self, std::string text,
                                        MagpieSpeaker speaker, MagpieLanguage language, MagpieSynthesisOptions options,
                                        Channel<MagpieAudioChunk> continuation) {
    const auto stop = co_await platform::currentStopToken();
    // The first chunk is capped at firstChunkMaxCodes.
    auto chunks = MagpieChunker::chunk(text, language, MagpieChunker::firstChunkMaxCodes);
    logger().info(fmt::format("[stream] chunker produced {} chunk(s) from {}-char input (lang={})", chunks.size(),
                              platform::text::graphemeCount(text), rawValue(language)));
    // Text that produces no chunks finishes the stream at once with no audio.
    if (chunks.empty()) {
        continuation.finish();
        co_return;
    }
    auto codec = self->store_->nanocodecDecoder();
    if (!codec) {
        continuation.fail(codec.error());
        co_return;
    }
    auto bundle = self->store_->constants();
    if (!bundle) {
        continuation.fail(bundle.error());
        co_return;
    }
    const auto numCodebooks = (*bundle)->config.numCodebooks;
    const int n = static_cast<int>(chunks.size());

    Channel<ProducedFrames> produced;
    // The producer shares this task's stop token, so stopping the stream also stops generation.
    auto producer = platform::spawn(self->strand_,
                                    produceFrames(self, std::move(chunks), speaker, language, perChunk(options), produced),
                                    stop);
    int yielded = 0;
    for (;;) {
        // An error item cancels the producer and fails the stream. An empty item means the
        // producer finished.
        auto item = co_await produced.next();
        if (!item) {
            producer.cancel();
            continuation.fail(item.error());
            co_return;
        }
        if (!*item) break;
        if (stop.stop_requested()) {
            producer.cancel();
            continuation.fail(platform::Error::cancelled());
            co_return;
        }
        auto& frames = **item;
        // Decoding runs on decodeExecutor_ while this task waits, leaving the strand free for the
        // producer to generate the next chunk.
        auto decoded = co_await platform::spawn(
            self->decodeExecutor_, decodeJob(*codec, numCodebooks, std::move(frames.frames.codebookRows), frames.index));
        if (!decoded) {
            producer.cancel();
            continuation.fail(decoded.error());
            co_return;
        }
        auto samples = std::move(decoded->samples);
        // Each chunk's edges are faded separately, and a pause is appended only after chunks that
        // are not final.
        fadeEdges(samples);
        const bool isFinal = frames.index + 1 == n;
        if (!isFinal) samples.resize(samples.size() + pauseSamples(frames.chunk.pauseAfterMs), 0.0f);
        MagpieAudioChunk chunk;
        chunk.samples = std::move(samples);
        chunk.sequenceIndex = frames.index;
        chunk.isFinal = isFinal;
        chunk.text = frames.chunk.text;
        chunk.codeCount = frames.frames.numFrames;
        chunk.finishedOnEos = frames.frames.finishedOnEos;
        (void)continuation.send(std::move(chunk));
        ++yielded;
    }
    // Fewer chunks than planned means the producer finished without sending them all.
    if (yielded != n)
        logger().warning(fmt::format("[stream] producer ended early: {}/{} chunks yielded", yielded, n));
    // The producer has normally finished by now; cancelling covers the early-end case.
    producer.cancel();
    continuation.finish();
}

}  // namespace auralith
