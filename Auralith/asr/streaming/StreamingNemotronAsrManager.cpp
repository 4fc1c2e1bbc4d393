/*
 * Runs a chunked streaming speech recogniser built from four loaded models. Audio is resampled
 * into a shared buffer and cut into fixed-length chunks. Each chunk goes through the preprocessor
 * and the encoder, then through a greedy loop of prediction and joint runs that emits token ids.
 * Every public coroutine first moves onto the strand, so loading, chunk decoding, reset and
 * cleanup run one at a time, while the mutex covers the buffer, tokens, tokenizer, callback,
 * config and stream state that immediate callers also touch. A generation counter, raised by every
 * load and state reset, lets a chunk that resumes after one of them be discarded instead of
 * committed. Models must be loaded before processAudio, processBufferedAudio or finish can
 * succeed.
 */
#include "Auralith/asr/streaming/StreamingNemotronAsrManager.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "Auralith/asr/ASRError.h"
#include "Auralith/asr/streaming/RnntDecoder.h"
#include "Auralith/asr/streaming/StreamingChunkSize.h"
#include "Auralith/foundation/ModelNames.h"
#include "platform/accel/Vector.h"

namespace auralith {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using platform::Result;
using platform::Status;
using platform::Task;

namespace {

using Names = ModelNames::NemotronStreaming;

// Wraps an ASRError in the platform's failure value, so every error this file returns has the same
// shape.
std::unexpected<platform::Error> nemotronFailure(const ASRError& error) { return platform::fail(toError(error)); }
std::unexpected<platform::Error> processingFailed(std::string message) {
    return nemotronFailure(ASRError::processingFailed(std::move(message)));
}

// Inclusive int32 range test, used before each narrowing to the models' 32-bit inputs.
bool fitsInt32(std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

// The blank id becomes the first lastToken (an int32) and is compared with argmax results, so a
// value outside int32 is rejected at load and at every state reset rather than truncated.
Status checkBlank(const NemotronStreamingConfig& config) {
    if (fitsInt32(config.blankIdx)) return platform::ok();
    return processingFailed(
        fmt::format("Invalid metadata.json: blank_idx {} does not fit a 32-bit token id", config.blankIdx));
}

// Writes value only into the first element; for the {1} and {1, 1} shapes used in this file that
// is the whole array. A failed allocation is returned unchanged.
Result<ml::MultiArray> int32Array(const ml::Shape& shape, std::int32_t value) {
    auto array = ml::MultiArray::make(shape, ml::DataType::int32);
    if (array) *array->dataAs<std::int32_t>() = value;
    return array;
}

// The chunk length in samples, or why it cannot be one (a chunk of no
// samples would never drain the buffer).
Result<std::size_t> chunkLength(const NemotronStreamingConfig& config) {
    // The upper bound keeps frames × 160 within int32, since int32 max / 160 is 13421772. So
    // 13421773 frames fail, and so do 0 or a negative count, which keeps chunkLoop from ever
    // spinning on empty chunks.
    const std::int64_t frames = config.chunkMelFrames;
    if (frames <= 0 || frames > std::numeric_limits<std::int32_t>::max() / 160)
        return processingFailed(fmt::format("Invalid chunk length: {} mel frames", frames));
    return static_cast<std::size_t>(config.chunkSamples());
}

// Used only to format shape-mismatch errors.
std::string shapeOf(const ml::MultiArray& a) { return ml::shapeText(a.shape()); }

// The index of the largest of the array's first count() stored values, read
// as 32-bit floats in storage order; the lowest index on ties.
std::optional<std::size_t> argmaxOfStorage(const ml::MultiArray& logits) {
    // Reads no more than the array actually stores, even when its logical count is larger. The
    // float32 path scans the raw buffer directly; any other type is first converted one value at a
    // time through getFloat. An empty array yields nullopt, which processChunk reports as an
    // error.
    const auto count = static_cast<std::size_t>(std::min(logits.count(), logits.storageElements()));
    if (logits.dataType() == ml::DataType::float32) {
        auto best = platform::accel::argmax(std::span<const float>(logits.dataAs<float>(), count));
        if (!best) return std::nullopt;
        return best->index;
    }
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = logits.getFloat(static_cast<std::int64_t>(i));
    auto best = platform::accel::argmax(values);
    if (!best) return std::nullopt;
    return best->index;
}

// The encoder's mel input: the cached frames of the previous chunk from
// frame 0, this chunk's from `preEncode` on, zeros elsewhere.
Result<ml::MultiArray> joinMel(const std::optional<ml::MultiArray>& cache, const ml::MultiArray& mel,
                               std::int64_t melFeatures, std::int64_t totalFrames, std::int64_t preEncode) {
    auto joined = ml::MultiArray::make({1, melFeatures, totalFrames}, ml::DataType::float32);
    if (!joined) return joined;
    // Row-major [1, melFeatures, totalFrames]: frame j of bin f sits at f * totalFrames + j.
    float* x = joined->dataAs<float>();
    // A cache that is absent (first chunk) or not rank 3 adds nothing. A larger cache is clipped
    // to the window, so a cache longer than totalFrames fills only the first totalFrames columns.
    if (cache && cache->rank() == 3) {
        const std::int64_t k = std::min(cache->shape()[2], totalFrames);
        const std::int64_t bins = std::min(cache->shape()[1], melFeatures);
        for (std::int64_t f = 0; f < bins; ++f)
            for (std::int64_t j = 0; j < k; ++j) x[f * totalFrames + j] = static_cast<float>(cache->getAt({0, f, j}));
    }
    // This chunk's frames start at column preEncode and are clipped to the columns left. With
    // totalFrames 9, preEncode 3 and a 7-frame mel, m = min(6, 7) = 6, so the seventh frame is
    // dropped. If preEncode is at least totalFrames, m is 0.
    const std::int64_t m = std::max<std::int64_t>(0, std::min(totalFrames - preEncode, mel.shape()[2]));
    for (std::int64_t f = 0; f < melFeatures; ++f)
        for (std::int64_t j = 0; j < m; ++j)
            x[f * totalFrames + preEncode + j] = static_cast<float>(mel.getAt({0, f, j}));
    return joined;
}

// The last `kept` frames of a [1, ≥ melFeatures, T] mel output, in order.
Result<ml::MultiArray> lastFrames(const ml::MultiArray& mel, std::int64_t melFeatures, std::int64_t kept) {
    const std::int64_t T = mel.shape()[2];
    auto out = ml::MultiArray::make({1, melFeatures, kept}, ml::DataType::float32);
    if (!out) return out;
    float* o = out->dataAs<float>();
    // Reads frames T − kept to T − 1 of the first melFeatures bins; processChunk passes kept =
    // min(T, preEncode), so the start index is never negative. For T = 7 and kept = 3, frames 4, 5
    // and 6 become columns 0–2.
    for (std::int64_t f = 0; f < melFeatures; ++f)
        for (std::int64_t j = 0; j < kept; ++j) o[f * kept + j] = static_cast<float>(mel.getAt({0, f, T - kept + j}));
    return out;
}

// Position 0 of the last axis of a [1, H, ≥ 1] prediction output, as [1, H, 1].
Result<ml::MultiArray> firstStep(const ml::MultiArray& decoderOut) {
    // Only column 0 of each of the H rows is read, so a multi-step output is reduced to its first
    // step; processChunk checks for rank 3 and at least one step before calling this.
    const std::int64_t H = decoderOut.shape()[1];
    auto step = ml::MultiArray::make({1, H, 1}, ml::DataType::float32);
    if (!step) return step;
    float* g = step->dataAs<float>();
    for (std::int64_t i = 0; i < H; ++i) g[i] = static_cast<float>(decoderOut.getAt({0, i, 0}));
    return step;
}

}  // namespace

// dependencies_ is declared before strand_, so it is already initialised when the strand picks the
// injected executor or, without one, the shared prediction executor.
StreamingNemotronAsrManager::StreamingNemotronAsrManager(ml::ModelConfiguration configuration,
                                                         std::optional<NemotronChunkSize> chunkSize,
                                                         Dependencies dependencies)
    : requestedChunkSize_(chunkSize),
      dependencies_(std::move(dependencies)),
      strand_(dependencies_.executor ? *dependencies_.executor : ml::predictionExecutor()),
      mlConfiguration_(configuration) {}

// The constructor is private, so instances exist only inside a shared_ptr, which every coroutine's
// shared_from_this call requires.
std::shared_ptr<StreamingNemotronAsrManager> StreamingNemotronAsrManager::create(
    ml::ModelConfiguration configuration, std::optional<NemotronChunkSize> chunkSize, Dependencies dependencies) {
    return std::shared_ptr<StreamingNemotronAsrManager>(
        new StreamingNemotronAsrManager(configuration, chunkSize, std::move(dependencies)));
}

Result<fs::path> StreamingNemotronAsrManager::defaultModelsDirectory(const platform::Environment& environment) {
    return StreamingAsrUtils::modelsDirectory(environment);
}

Repo StreamingNemotronAsrManager::repoFor(std::optional<NemotronChunkSize> chunkSize) {
    return chunkSize ? chunkSize->repo() : Repo(Repo::nemotronStreaming1120);
}

std::string StreamingNemotronAsrManager::displayName() const {
    return fmt::format("Nemotron 0.6B ({}ms)", config().chunkMs);
}

// Returned by value under the lock, so the caller gets a consistent snapshot even while a load
// replaces config_.
NemotronStreamingConfig StreamingNemotronAsrManager::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

ml::ModelConfiguration StreamingNemotronAsrManager::mlConfiguration() const {
    std::lock_guard lock(mutex_);
    return mlConfiguration_;
}

// processChunk copies the callback out under the same lock and calls the copy after releasing it.
void StreamingNemotronAsrManager::setPartialCallback(TextCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

// ---- Loading

Task<Status> StreamingNemotronAsrManager::loadModels(fs::path folder) {
    // keep holds a strong reference for the whole coroutine, so the manager outlives every wait
    // even if all callers drop theirs; each public coroutine opens this way.
    auto keep = shared_from_this();
    co_await platform::resumeOn(strand_);
    co_return co_await loadModelsOnStrand(std::move(folder));
}

Task<Status> StreamingNemotronAsrManager::loadModelsOnStrand(fs::path folder) {
    logger_.info(fmt::format("Loading Nemotron CoreML models from {}...", folder.string()));
    ++generation_;  // a chunk waiting on the old models or geometry is dropped
    std::error_code ec;
    // When metadata.json is absent, or its existence cannot be checked, the previous config_ stays
    // in force. A parse error or an out-of-range blank id stops the load before any model is
    // touched.
    if (fs::exists(folder / Names::metadata, ec)) {
        auto config = NemotronStreamingConfig::fromMetadataFile(folder / Names::metadata);
        if (!config) co_return platform::fail(config.error());
        if (auto s = checkBlank(*config); !s) co_return s;
        {
            std::lock_guard lock(mutex_);
            config_ = *config;
        }
        logger_.info(fmt::format("Loaded config: {}ms chunks, {} mel frames", config->chunkMs, config->chunkMelFrames));
    }
    // One snapshot, so all four models load with the same settings.
    const auto configuration = mlConfiguration();
    // Each model is kept as soon as it has loaded.
    const std::pair<std::string_view, std::optional<ml::Model>*> models[] = {
        {Names::preprocessorFile, &preprocessor_},
        {Names::encoderInt8File, &encoder_},
        {Names::decoderFile, &decoder_},
        {Names::jointFile, &joint_},
    };
    // A failing model stops the loop; later slots keep whatever they held before, and the
    // tokenizer and stream state are left untouched.
    for (const auto& [name, slot] : models) {
        auto model = ml::Model::load(folder / name, configuration);
        if (!model) co_return platform::fail(model.error());
        *slot = std::move(*model);
    }
    auto tokenizer = Tokenizer::fromFile(folder / Names::tokenizer);
    if (!tokenizer) co_return platform::fail(tokenizer.error());
    {
        std::lock_guard lock(mutex_);
        tokenizer_ = std::make_shared<const Tokenizer>(std::move(*tokenizer));
    }
    // The stream restarts from zero caches under the new config and generation_ is raised again,
    // but buffered audio and accumulated tokens are kept.
    if (auto s = resetStatesNow(); !s) co_return s;
    logger_.info(fmt::format("Nemotron models loaded successfully ({}ms chunks).", config().chunkMs));
    co_return platform::ok();
}

Task<Status> StreamingNemotronAsrManager::downloadAndLoadModels(std::optional<fs::path> directory,
                                                                std::optional<ml::ModelConfiguration> configuration,
                                                                DownloadUtils::ProgressHandler progress) {
    auto keep = shared_from_this();
    co_await platform::resumeOn(strand_);
    // A given configuration replaces the stored one before fetching, so the load below uses it.
    if (configuration) {
        std::lock_guard lock(mutex_);
        mlConfiguration_ = *configuration;
    }
    // Named first: g++ 12 mishandles temporaries that live across a co_await.
    Result<fs::path> base = directory ? Result<fs::path>(*directory) : defaultModelsDirectory(dependencies_.environment);
    std::string family = "Nemotron";
    // The repository is chosen by the chunk size given at creation, not by any metadata.
    auto modelFolder = co_await fetchStreamingModels(&dependencies_, std::move(base), repoFor(requestedChunkSize_), Names::requiredModels(),
                                                     std::move(family), &logger_, std::move(progress));
    if (!modelFolder) co_return platform::fail(modelFolder.error());
    co_return co_await loadModelsOnStrand(*modelFolder);
}

Task<Status> StreamingNemotronAsrManager::loadModels() { return downloadAndLoadModels(); }

Status StreamingNemotronAsrManager::resetStatesNow() {
    // Everything is built into a local value first. The caches come from EncoderCacheManager with
    // the config's channel and time shapes and a batch of 1; h and c are zero arrays of shape
    // [decoderLayers, 1, decoderHidden].
    const auto config = this->config();
    // Whatever fails, no stale or half-made state is left to stream on.
    auto fresh = [&]() -> Result<StreamState> {
        // Guards the int32 cast of blankIdx that becomes the first lastToken below.
        if (auto s = checkBlank(config); !s) return platform::fail(s.error());
        auto caches = EncoderCacheManager::createInitialCaches(config.cacheChannelShape, config.cacheTimeShape, {1});
        if (!caches) return platform::fail(caches.error());
        const ml::Shape stateShape{config.decoderLayers, 1, config.decoderHidden};
        auto h = EncoderCacheManager::createZeroArray(stateShape, ml::DataType::float32);
        if (!h) return platform::fail(h.error());
        auto c = EncoderCacheManager::createZeroArray(stateShape, ml::DataType::float32);
        if (!c) return platform::fail(c.error());
        return StreamState{std::move(caches->channel), std::move(caches->time),   std::move(caches->length),
                           std::nullopt,                std::move(*h),            std::move(*c),
                           static_cast<std::int32_t>(config.blankIdx)};
    }();
    // Raised whether or not the build succeeded, so a chunk suspended in a prediction is dropped
    // when it resumes instead of committing onto the replaced state.
    ++generation_;
    std::lock_guard lock(mutex_);
    // On failure state_ is left empty, so processChunk reports not-initialised until a later reset
    // or load succeeds.
    if (!fresh) {
        state_.reset();
        return platform::fail(fresh.error());
    }
    state_ = std::move(*fresh);
    return platform::ok();
}

Task<Status> StreamingNemotronAsrManager::resetStates() {
    auto keep = shared_from_this();
    co_await platform::resumeOn(strand_);
    co_return resetStatesNow();
}

// ---- Streaming

Status StreamingNemotronAsrManager::appendAudio(const platform::PcmBuffer& buffer) {
    // Converted outside the lock; a failure leaves the buffer as it was.
    auto samples = audioConverter_.resampleBuffer(buffer);
    if (!samples) return platform::fail(samples.error());
    std::lock_guard lock(mutex_);
    // Samples only accumulate here; chunkLoop removes them one whole chunk at a time from the
    // front.
    audioBuffer_.insert(audioBuffer_.end(), samples->begin(), samples->end());
    return platform::ok();
}

Task<Result<std::string>> StreamingNemotronAsrManager::processAudio(platform::PcmBuffer buffer) {
    auto keep = shared_from_this();
    co_await platform::resumeOn(strand_);
    // Checked before appending, so without models the audio is not buffered either.
    if (!modelsLoaded()) co_return nemotronFailure(ASRError::notInitialized());
    if (auto s = appendAudio(buffer); !s) co_return platform::fail(s.error());
    if (auto s = co_await chunkLoop(); !s) co_return platform::fail(s.error());
    // Text is delivered through the partial callback, currentTranscript or finish instead.
    co_return std::string();
}

Task<Status> StreamingNemotronAsrManager::processBufferedAudio() {
    auto keep = shared_from_this();
    co_await platform::resumeOn(strand_);
    co_return co_await chunkLoop();
}

Task<Status> StreamingNemotronAsrManager::chunkLoop() {
    if (!modelsLoaded()) co_return nemotronFailure(ASRError::notInitialized());
    for (;;) {
        // Recomputed on every pass because a load during a wait may change config_.
        auto length = chunkLength(config());
        if (!length) co_return platform::fail(length.error());
        const std::size_t n = *length;
        std::vector<float> chunk;
        {
            std::lock_guard lock(mutex_);
            // A partial chunk ends the loop with success; the remainder waits for more audio or
            // for finish.
            if (audioBuffer_.size() < n) break;
            // Copied rather than removed, so the samples stay buffered until their chunk commits.
            chunk.assign(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(n));
        }
        auto processed = co_await processChunk(std::move(chunk));
        // A failed chunk stays at the front for the next call.
        if (!processed) co_return platform::fail(processed.error());
        // The dropped chunk's samples stay buffered and the loop ends with success.
        if (!*processed) break;  // the stream was reset or reloaded meanwhile
        std::lock_guard lock(mutex_);
        // Measured again: a reset may have emptied the buffer during the wait.
        audioBuffer_.erase(audioBuffer_.begin(),
                           audioBuffer_.begin() + static_cast<std::ptrdiff_t>(std::min(audioBuffer_.size(), n)));
    }
    co_return platform::ok();
}

Task<Result<bool>> StreamingNemotronAsrManager::processChunk(std::vector<float> samples) {
    if (!modelsLoaded() || !state_) co_return nemotronFailure(ASRError::notInitialized());
    // stale() compares this value after each prediction wait; those awaits are the only points in
    // this coroutine where a reset, load or cleanup can run.
    const std::uint64_t generation = generation_;
    // Taken before the first wait, so a cleanup that empties the optionals meanwhile never leaves
    // this coroutine dereferencing an empty one.
    const ml::Model preprocessor = *preprocessor_, encoder = *encoder_, decoder = *decoder_, joint = *joint_;
    const NemotronStreamingConfig config = this->config();
    StreamState next;
    {
        std::lock_guard lock(mutex_);
        next = *state_;
    }
    auto stale = [&] { return generation != generation_; };
    const std::int64_t melFeatures = config.melFeatures;
    const std::int64_t totalFrames = config.totalMelFrames;
    // A negative preEncodeCache counts as 0: nothing is carried, and this chunk's mel starts at
    // column 0.
    const std::int64_t preEncode = std::max<std::int64_t>(config.preEncodeCache, 0);

    // 1. Preprocess.
    const auto n = static_cast<std::int64_t>(samples.size());
    auto audio = ml::MultiArray::make({1, n}, ml::DataType::float32);
    if (!audio) co_return platform::fail(audio.error());
    std::copy(samples.begin(), samples.end(), audio->dataAs<float>());
    if (n > std::numeric_limits<std::int32_t>::max()) co_return processingFailed("The chunk is too long");
    auto audioLength = int32Array({1}, static_cast<std::int32_t>(n));
    if (!audioLength) co_return platform::fail(audioLength.error());
    const ml::DictionaryFeatureProvider preprocessorInput({{"audio", *audio}, {"audio_length", *audioLength}});
    auto preprocessed = co_await preprocessor.predictionAsync(preprocessorInput);
    // Staleness is checked before the result, so a dropped chunk returns false even if its
    // prediction failed.
    if (stale()) co_return false;
    if (!preprocessed) co_return platform::fail(preprocessed.error());
    auto mel = ml::multiArrayFeature(*preprocessed, "mel");
    if (!mel) co_return processingFailed("Preprocessor failed to produce mel output");
    // Bins beyond melFeatures are accepted and ignored by joinMel and lastFrames.
    if (mel->rank() != 3 || mel->shape()[1] < melFeatures)
        co_return processingFailed(fmt::format("Preprocessor output \"mel\" has the shape {}, not [1, {}, T]",
                                               shapeOf(*mel), melFeatures));
    const std::int64_t T = mel->shape()[2];

    // 2. The previous chunk's last frames, then this chunk's from preEncodeCache on.
    auto joined = joinMel(next.melCache, *mel, melFeatures, totalFrames, preEncode);
    if (!joined) co_return platform::fail(joined.error());

    // 3. Encode with the carried caches; the new ones are staged.
    if (!fitsInt32(totalFrames)) co_return processingFailed("total_mel_frames does not fit a 32-bit length");
    // mel_length always states the full window, including the cached and unfilled columns.
    auto melLength = int32Array({1}, static_cast<std::int32_t>(totalFrames));
    if (!melLength) co_return platform::fail(melLength.error());
    const ml::DictionaryFeatureProvider encoderInput({{"mel", *joined},
                                                      {"mel_length", *melLength},
                                                      {"cache_channel", next.cacheChannel},
                                                      {"cache_time", next.cacheTime},
                                                      {"cache_len", next.cacheLen}});
    auto encoderOut = co_await encoder.predictionAsync(encoderInput);
    if (stale()) co_return false;
    if (!encoderOut) co_return platform::fail(encoderOut.error());
    // A cache output the encoder omits keeps its carried value for the next chunk.
    if (auto a = ml::multiArrayFeature(*encoderOut, "cache_channel_out")) next.cacheChannel = *a;
    if (auto a = ml::multiArrayFeature(*encoderOut, "cache_time_out")) next.cacheTime = *a;
    if (auto a = ml::multiArrayFeature(*encoderOut, "cache_len_out")) next.cacheLen = *a;
    auto encoded = ml::multiArrayFeature(*encoderOut, "encoded");
    if (!encoded) co_return processingFailed("Encoder failed to produce output");

    // 4. The last frames of all of this chunk's mel, for the next chunk.
    auto melCache = lastFrames(*mel, melFeatures, std::min(T, preEncode));
    if (!melCache) co_return platform::fail(melCache.error());
    next.melCache = std::move(*melCache);

    // 5–6. Greedy RNN-T over the encoder frames.
    if (encoded->rank() != 3)
        co_return processingFailed(fmt::format("Encoder output \"encoded\" has the shape {}, not [1, D, F]", shapeOf(*encoded)));
    // Axis 1 is handed to encoderFrame together with each index t along axis 2; frames are decoded
    // in time order.
    const std::int64_t D = encoded->shape()[1];
    const std::int64_t F = encoded->shape()[2];
    std::vector<std::int64_t> emitted;
    // The same one-token length for every prediction run of the chunk.
    auto tokenLength = int32Array({1}, 1);
    if (!tokenLength) co_return platform::fail(tokenLength.error());
    for (std::int64_t t = 0; t < F; ++t) {
        auto frame = RnntDecoder::encoderFrame(*encoded, t, D);
        if (!frame) co_return platform::fail(frame.error());
        // The counter advances only on a non-blank token, and a blank ends the frame. A frame
        // whose joint never picks the blank therefore yields exactly maxSymbolsPerFrame tokens
        // before decoding moves on.
        for (int symbols = 0; symbols < maxSymbolsPerFrame;) {
            // The prediction network always gets the last emitted token (the blank after a reset)
            // with the staged h and c.
            auto token = int32Array({1, 1}, next.lastToken);
            if (!token) co_return platform::fail(token.error());
            const ml::DictionaryFeatureProvider decoderInput(
                {{"token", *token}, {"token_length", *tokenLength}, {"h_in", next.hState}, {"c_in", next.cState}});
            auto decoded = co_await decoder.predictionAsync(decoderInput);
            if (stale()) co_return false;
            if (!decoded) co_return platform::fail(decoded.error());
            auto decoderOut = ml::multiArrayFeature(*decoded, "decoder_out");
            auto hOut = ml::multiArrayFeature(*decoded, "h_out");
            auto cOut = ml::multiArrayFeature(*decoded, "c_out");
            if (!decoderOut || !hOut || !cOut) co_return processingFailed("Decoder failed");
            if (decoderOut->rank() != 3 || decoderOut->shape()[2] < 1)
                co_return processingFailed(fmt::format("Decoder output \"decoder_out\" has the shape {}, not [1, H, T]",
                                                       shapeOf(*decoderOut)));
            auto step = firstStep(*decoderOut);
            if (!step) co_return platform::fail(step.error());
            const ml::DictionaryFeatureProvider jointInput({{"encoder", *frame}, {"decoder", *step}});
            auto scored = co_await joint.predictionAsync(jointInput);
            if (stale()) co_return false;
            if (!scored) co_return platform::fail(scored.error());
            auto logits = ml::multiArrayFeature(*scored, "logits");
            if (!logits) co_return processingFailed("Joint failed");
            const auto best = argmaxOfStorage(*logits);
            if (!best) co_return processingFailed("Joint output \"logits\" is empty");
            if (*best > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
                co_return processingFailed(fmt::format("Token id {} does not fit 32 bits", *best));
            const auto k = static_cast<std::int32_t>(*best);
            // A blank discards this run's h_out and c_out, so the prediction state advances only
            // with emitted tokens; the next frame reruns the same token and state.
            if (k == config.blankIdx) break;
            emitted.push_back(k);
            next.lastToken = k;
            next.hState = *hOut;
            next.cState = *cOut;
            ++symbols;
        }
    }

    // 7–8. Commit the whole chunk at once, then report.
    TextCallback partial;
    std::string partialText;
    {
        // State, tokens and partial text change under one lock, so the accessors never see this
        // chunk's tokens without its state.
        std::lock_guard lock(mutex_);
        state_ = std::move(next);
        accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), emitted.begin(), emitted.end());
        // Fires only when this chunk emitted tokens, and carries the text of every accumulated
        // token, not just the new ones.
        if (!emitted.empty() && partialCallback_ && tokenizer_) {
            partial = partialCallback_;
            partialText = tokenizer_->decode(accumulatedTokenIds_);
        }
    }
    // Called after the lock is released, so the callback may use the locking accessors without
    // deadlocking on the non-recursive mutex.
    if (partial) partial(partialText);
    // Counts only committed chunks; dropped and failed chunks are not counted, and resetNow sets
    // it back to 0.
    processedChunks_.fetch_add(1);
    co_return true;
}

Task<Status> StreamingNemotronAsrManager::chunkForFinish(std::vector<float> samples) {
    // A dropped chunk (false) counts as success for finishSharedBuffer.
    auto processed = co_await processChunk(std::move(samples));
    if (!processed) co_return platform::fail(processed.error());
    co_return platform::ok();
}

Task<Result<std::string>> StreamingNemotronAsrManager::finish() {
    auto keep = shared_from_this();
    co_await platform::resumeOn(strand_);
    {
        std::lock_guard lock(mutex_);
        // The tokenizer is read under the lock because it is guarded by the mutex.
        if (!tokenizer_ || !modelsLoaded()) co_return nemotronFailure(ASRError::notInitialized());
    }
    // Every whole chunk first, so nothing appended is left undecoded.
    if (auto s = co_await chunkLoop(); !s) co_return platform::fail(s.error());
    auto length = chunkLength(config());
    if (!length) co_return platform::fail(length.error());
    // Captures a raw this; keep above holds the manager alive while finishSharedBuffer runs it.
    StreamingAsrUtils::ChunkProcessor processor = [this](std::vector<float> samples) {
        return chunkForFinish(std::move(samples));
    };
    // Given the mutex and buffer so it can take the remainder under the same lock that guards
    // appends.
    auto finished = co_await StreamingAsrUtils::finishSharedBuffer(&mutex_, &audioBuffer_,
                                                                   static_cast<int>(*length), std::move(processor));
    if (!finished) co_return platform::fail(finished.error());
    std::lock_guard lock(mutex_);
    if (!tokenizer_) co_return std::string();  // cleaned up meanwhile
    // Decoded and cleared under one lock, so no chunk's tokens can land between the read and the
    // clear.
    std::string transcript = tokenizer_->decode(accumulatedTokenIds_);
    accumulatedTokenIds_.clear();
    co_return transcript;
}

// The models, tokenizer, config and partial callback survive. A failed rebuild is only logged and
// leaves state_ empty, so later chunks report not-initialised.
void StreamingNemotronAsrManager::resetNow() {
    {
        std::lock_guard lock(mutex_);
        audioBuffer_.clear();
        accumulatedTokenIds_.clear();
    }
    processedChunks_.store(0);
    if (auto s = resetStatesNow(); !s) logger_.error("Failed to reset states: " + s.error().description);
}

Task<void> StreamingNemotronAsrManager::reset() {
    auto keep = shared_from_this();
    co_await platform::resumeOn(strand_);
    resetNow();
}

Task<void> StreamingNemotronAsrManager::cleanup() {
    auto keep = shared_from_this();
    co_await platform::resumeOn(strand_);
    resetNow();
    // resetNow has already raised generation_, so a chunk suspended in a prediction finds itself
    // stale on resume and returns before committing.
    preprocessor_.reset();
    encoder_.reset();
    decoder_.reset();
    joint_.reset();
    {
        std::lock_guard lock(mutex_);
        tokenizer_.reset();
        // With the models and tokenizer gone, processAudio, processBufferedAudio and finish report
        // not-initialised until a load succeeds.
        state_.reset();
    }
    logger_.info("StreamingNemotronAsrManager resources cleaned up");
}

std::string StreamingNemotronAsrManager::currentTranscript() const {
    std::lock_guard lock(mutex_);
    // Empty without a tokenizer; otherwise the text of every token since the last finish or reset.
    return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : std::string();
}

std::size_t StreamingNemotronAsrManager::bufferedSampleCount() const {
    std::lock_guard lock(mutex_);
    return audioBuffer_.size();
}

std::vector<std::int64_t> StreamingNemotronAsrManager::accumulatedTokenIds() const {
    std::lock_guard lock(mutex_);
    return accumulatedTokenIds_;
}

std::optional<StreamingNemotronAsrManager::StreamState> StreamingNemotronAsrManager::streamState() const {
    std::lock_guard lock(mutex_);
    // A copy, so tests can inspect it without holding the lock.
    return state_;
}

}  // namespace auralith
