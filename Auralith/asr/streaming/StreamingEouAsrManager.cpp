/*
 * Implements the end-of-utterance streaming engine. Missing models are fetched into a cache folder
 * and loaded; audio is then buffered, cut into overlapping windows and run through a cache-aware
 * encoder and an RNN-T decoder. Asynchronous operations hop onto a strand and keep a shared_ptr to
 * the manager alive while they run. The mutex guards the audio buffer, token history, callbacks,
 * tokenizer, decoder pointer and caches, which immediate calls read from other threads. A
 * generation counter, bumped by reset, reload and cache reset, lets a chunk whose prediction
 * outlived such a change discard its result instead of committing it.
 */
#include "Auralith/asr/streaming/StreamingEouAsrManager.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Auralith/asr/ASRError.h"
#include "Auralith/foundation/ModelNames.h"
#include "platform/values/Files.h"

namespace auralith {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using platform::Result;
using platform::Status;
using platform::Task;

namespace {

std::unexpected<platform::Error> asrFailure(const ASRError& error) { return platform::fail(toError(error)); }

// Takes a pointer so the lambda in downloadsFrom can capture it by value. The DownloadUtils must
// outlive every task this returns.
Task<Status> downloadThrough(DownloadUtils* downloads, Repo repo, fs::path directory,
                             DownloadUtils::ProgressHandler progress) {
    co_return co_await downloads->downloadRepo(repo, std::move(directory), std::nullopt, std::move(progress));
}

}  // namespace

// Returns the repo folder under base at once when every required name already exists there.
// Otherwise it downloads the repo into base and returns the same folder. A base that failed to
// resolve is passed on unchanged.
Task<Result<fs::path>> fetchStreamingModels(const StreamingEouDependencies* dependencies, Result<fs::path> base,
                                            Repo repo, ModelNameSet required, std::string family,
                                            const AppLogger* logger, DownloadUtils::ProgressHandler progress) {
    if (!base) co_return platform::fail(base.error());
    const fs::path modelFolder = *base / std::string(repo.folderName());
    bool allPresent = true;
    for (const auto& name : required) {
        std::error_code ec;
        // A file-system error from exists counts as missing, so it leads to a download rather than
        // a failure.
        if (!fs::exists(modelFolder / name, ec)) {
            allPresent = false;
            break;
        }
    }
    if (allPresent) {
        logger->info(fmt::format("Using cached {} models at {}", family, modelFolder.string()));
        co_return modelFolder;
    }
    logger->info(fmt::format("Downloading {} models to {}...", family, base->string()));
    // Without a download function, missing models are an error instead of a download.
    if (!dependencies->download) co_return asrFailure(ASRError::processingFailed("No model download service is available"));
    auto downloaded = co_await dependencies->download(repo, *base, std::move(progress));
    if (!downloaded) co_return platform::fail(downloaded.error());
    co_return modelFolder;
}

// The lambda holds a raw pointer to downloads, so that object must outlive the returned function.
StreamingRepoDownload StreamingEouDependencies::downloadsFrom(DownloadUtils& downloads) {
    return [d = &downloads](Repo repo, fs::path directory, DownloadUtils::ProgressHandler progress) {
        return downloadThrough(d, repo, std::move(directory), std::move(progress));
    };
}

// strand_ runs on the injected executor when one is given, and on the shared prediction executor
// otherwise. Every asynchronous method hops onto it before touching the models.
StreamingEouAsrManager::StreamingEouAsrManager(ml::ModelConfiguration configuration, StreamingChunkSize chunkSize,
                                               int eouDebounceMs, bool debugFeatures, Dependencies dependencies)
    : chunkSize_(chunkSize),
      debugFeatures_(debugFeatures),
      dependencies_(std::move(dependencies)),
      strand_(dependencies_.executor ? *dependencies_.executor : ml::predictionExecutor()),
      eouDebounceMs_(eouDebounceMs),
      configuration_(configuration) {
    logger_.info(fmt::format("Initialized with chunk size: {}ms, EOU debounce: {}ms", chunkMs(chunkSize), eouDebounceMs));
}

// Always hands out a shared_ptr owner, which the coroutine methods need for shared_from_this.
std::shared_ptr<StreamingEouAsrManager> StreamingEouAsrManager::create(ml::ModelConfiguration configuration,
                                                                       StreamingChunkSize chunkSize, int eouDebounceMs,
                                                                       bool debugFeatures, Dependencies dependencies) {
    return std::shared_ptr<StreamingEouAsrManager>(
        new StreamingEouAsrManager(configuration, chunkSize, eouDebounceMs, debugFeatures, std::move(dependencies)));
}

Result<fs::path> StreamingEouAsrManager::defaultModelsDirectory(const platform::Environment& environment) {
    auto models = StreamingAsrUtils::modelsDirectory(environment);
    if (!models) return platform::fail(models.error());
    return *models / "parakeet-eou-streaming";
}

// ms1280, and any value outside the three cases, falls through to the 1280 ms repo.
Repo StreamingEouAsrManager::repoFor(StreamingChunkSize chunkSize) {
    switch (chunkSize) {
        case StreamingChunkSize::ms160: return Repo::parakeetEou160;
        case StreamingChunkSize::ms320: return Repo::parakeetEou320;
        case StreamingChunkSize::ms1280: break;
    }
    return Repo::parakeetEou1280;
}

std::string StreamingEouAsrManager::displayName() const {
    return fmt::format("Parakeet EOU 120M ({}ms)", chunkMs(chunkSize_));
}

// Copied under the lock because downloadAndLoadModels may replace the stored configuration.
ml::ModelConfiguration StreamingEouAsrManager::configuration() const {
    std::lock_guard lock(mutex_);
    return configuration_;
}

void StreamingEouAsrManager::setEouCallback(TextCallback callback) {
    std::lock_guard lock(mutex_);
    eouCallback_ = std::move(callback);
}

// Callbacks are copied out under the lock before they are invoked, so replacing one does not
// affect a call already under way.
void StreamingEouAsrManager::setPartialCallback(TextCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

// ---- Loading

Task<Status> StreamingEouAsrManager::loadModels(fs::path folder) {
    // keep holds the manager alive across the hop to the strand and the whole load.
    auto keep = shared_from_this();
    co_await platform::resumeOn(strand_);
    co_return co_await loadModelsOnStrand(std::move(folder));
}

// Loads the encoder, decoder and joint in that order, then the vocabulary, then builds the RNN-T
// decoder, which needs both the decoder and joint models. Each failure returns at once. On
// success, the caches are rebuilt to zero and any buffered audio is dropped before the generation
// changes.
Task<Status> StreamingEouAsrManager::loadModelsOnStrand(fs::path folder) {
    logger_.info(fmt::format("Loading CoreML models from {}...", folder.string()));
    const auto configuration = this->configuration();
    auto load = [&](std::string_view name) { return ml::Model::load(folder / std::string(name), configuration); };
    auto encoder = load(ModelNames::ParakeetEOU::encoderFile);
    if (!encoder) co_return platform::fail(encoder.error());
    streamingEncoder_ = std::move(*encoder);
    auto decoder = load(ModelNames::ParakeetEOU::decoderFile);
    if (!decoder) co_return platform::fail(decoder.error());
    decoder_ = std::move(*decoder);
    auto joint = load(ModelNames::ParakeetEOU::jointFile);
    if (!joint) co_return platform::fail(joint.error());
    joint_ = std::move(*joint);
    auto tokenizer = Tokenizer::fromFile(folder / std::string(ModelNames::ParakeetEOU::vocab));
    if (!tokenizer) co_return platform::fail(tokenizer.error());
    {
        std::lock_guard lock(mutex_);
        tokenizer_ = std::make_shared<const Tokenizer>(std::move(*tokenizer));
    }
    auto rnnt = RnntDecoder::make(*decoder_, *joint_);
    if (!rnnt) co_return platform::fail(rnnt.error());
    {
        std::lock_guard lock(mutex_);
        rnntDecoder_ = std::make_shared<RnntDecoder>(std::move(*rnnt));
    }
    // Fresh zero caches, so the new models do not continue from the previous encoder state.
    if (auto s = resetEncoderCachesNow(); !s) co_return s;
    {
        std::lock_guard lock(mutex_);
        audioBuffer_.clear();
    }
    ++generation_;  // a chunk waiting on the old models is dropped
    logger_.info("Models loaded successfully.");
    co_return platform::ok();
}

// A given configuration replaces the stored one before loading, so later loads use it too. Without
// a base directory, the engine's default folder is used, and a failure to resolve it comes back
// through fetchStreamingModels.
Task<Status> StreamingEouAsrManager::downloadAndLoadModels(std::optional<fs::path> baseDirectory,
                                                           std::optional<ml::ModelConfiguration> configuration,
                                                           DownloadUtils::ProgressHandler progress) {
    auto keep = shared_from_this();
    co_await platform::resumeOn(strand_);
    if (configuration) {
        std::lock_guard lock(mutex_);
        configuration_ = *configuration;
    }
    // Named first: g++ 12 mishandles temporaries that live across a co_await.
    Result<fs::path> base = baseDirectory ? Result<fs::path>(*baseDirectory) : defaultModelsDirectory(dependencies_.environment);
    std::string family = "Parakeet EOU";
    auto modelFolder = co_await fetchStreamingModels(&dependencies_, std::move(base), repoFor(chunkSize_), ModelNames::ParakeetEOU::requiredModels(),
                                                     std::move(family), &logger_, std::move(progress));
    if (!modelFolder) co_return platform::fail(modelFolder.error());
    co_return co_await loadModelsOnStrand(*modelFolder);
}

Task<Status> StreamingEouAsrManager::loadModels() { return downloadAndLoadModels(); }

Status StreamingEouAsrManager::resetEncoderCachesNow() {
    // The pre-encode cache is shaped {1, 128, preEncodeCache}, for example {1, 128, 9} for ms320.
    // The other three caches use the fixed shapes.
    auto pre = EncoderCacheManager::createZeroArray({1, 128, preEncodeCache(chunkSize_)}, ml::DataType::float32);
    if (!pre) return platform::fail(pre.error());
    {
        std::lock_guard lock(mutex_);
        if (caches_) caches_->preCache = *pre;
    }
    const auto& shapes = EncoderCacheManager::parakeetEouCaches();
    auto initial = EncoderCacheManager::createInitialCaches(shapes.channelShape, shapes.timeShape, shapes.lenShape);
    if (!initial) return platform::fail(initial.error());
    std::lock_guard lock(mutex_);
    caches_ = Caches{std::move(*pre), std::move(initial->channel), std::move(initial->time), std::move(initial->length)};
    return platform::ok();
}

// Bumping the generation before rebuilding the caches makes any chunk still awaiting its encoder
// drop its result instead of committing onto the fresh caches.
Task<Status> StreamingEouAsrManager::resetEncoderCaches() {
    auto keep = shared_from_this();
    co_await platform::resumeOn(strand_);
    ++generation_;
    co_return resetEncoderCachesNow();
}

// ---- Streaming

Status StreamingEouAsrManager::appendAudio(const platform::PcmBuffer& buffer) {
    // Resampling runs outside the lock and only the insert is guarded, so this may run on any
    // thread while the strand decodes.
    auto samples = audioConverter_.resampleBuffer(buffer);
    if (!samples) return platform::fail(samples.error());
    std::lock_guard lock(mutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples->begin(), samples->end());
    return platform::ok();
}

void StreamingEouAsrManager::appendSilence(double seconds) {
    // The sample count is seconds × kSampleRate, truncated toward zero. A negative, NaN or
    // too-large count appends nothing and reports nothing.
    const double count = std::trunc(seconds * kSampleRate);
    // Beyond this no buffer could hold it anyway; NaN fails every comparison.
    constexpr double kMaxSamples = static_cast<double>(std::numeric_limits<std::int32_t>::max());
    if (!(count >= 0 && count <= kMaxSamples)) return;
    std::lock_guard lock(mutex_);
    audioBuffer_.insert(audioBuffer_.end(), static_cast<std::size_t>(count), 0.0f);
}

// Appends on the caller's thread before the hop, so the samples are buffered before this task gets
// the strand. The returned string is always empty; text arrives through the callbacks.
Task<Result<std::string>> StreamingEouAsrManager::processAudio(platform::PcmBuffer buffer) {
    auto keep = shared_from_this();
    if (auto s = appendAudio(buffer); !s) co_return platform::fail(s.error());
    co_await platform::resumeOn(strand_);
    if (auto s = co_await windowLoop(); !s) co_return platform::fail(s.error());
    co_return std::string();
}

Task<Status> StreamingEouAsrManager::processBufferedAudio() {
    auto keep = shared_from_this();
    co_await platform::resumeOn(strand_);
    co_return co_await windowLoop();
}

// Decodes overlapping windows: each pass copies chunkSamples from the front but removes only
// shiftSamples. For ms320 (window 10080, shift 5120) with 15200 buffered, one window runs and 5120
// are removed, leaving 10080. A second window then runs, leaving 4960, and the loop stops.
Task<Status> StreamingEouAsrManager::windowLoop() {
    const auto window = static_cast<std::size_t>(chunkSamples(chunkSize_));
    const auto shift = static_cast<std::size_t>(shiftSamples(chunkSize_));
    for (;;) {
        std::vector<float> chunk;
        {
            std::lock_guard lock(mutex_);
            // Fewer samples than one window: the rest waits for more audio or for finish.
            if (audioBuffer_.size() < window) break;
            chunk.assign(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(window));
        }
        auto processed = co_await runChunk(std::move(chunk));
        if (!processed) co_return platform::fail(processed.error());
        if (!*processed) break;  // the stream was reset or reloaded meanwhile
        std::lock_guard lock(mutex_);
        // Measured again: other operations may have run during the wait.
        audioBuffer_.erase(audioBuffer_.begin(),
                           audioBuffer_.begin() + static_cast<std::ptrdiff_t>(std::min(audioBuffer_.size(), shift)));
    }
    co_return platform::ok();
}

// Decodes exactly the given samples and leaves the buffer alone. A result dropped because of a
// reset still counts as success.
Task<Status> StreamingEouAsrManager::processChunk(std::vector<float> samples) {
    auto keep = shared_from_this();
    co_await platform::resumeOn(strand_);
    auto processed = co_await runChunk(std::move(samples));
    if (!processed) co_return platform::fail(processed.error());
    co_return platform::ok();
}

// Snapshots the encoder, caches and decoder pointer before the await, so the prediction uses one
// consistent set. The result is false when the stream changed during the prediction and true once
// the chunk is committed.
Task<Result<bool>> StreamingEouAsrManager::runChunk(std::vector<float> samples) {
    if (!streamingEncoder_ || !caches_ || !rnntDecoder_) co_return asrFailure(ASRError::notInitialized());
    const std::uint64_t generation = generation_;
    const ml::Model encoder = *streamingEncoder_;
    const Caches caches = *caches_;
    const auto rnnt = rnntDecoder_;

    // Mel-major features; each chunk starts its pre-emphasis afresh.
    auto mel = melProcessor_.computeFlatTransposed(samples, 0.0f);
    const int frames = mel.frameCount;
    const int nMels = melProcessor_.nMels();
    auto features = ml::MultiArray::make({1, nMels, frames}, ml::DataType::float32);
    if (!features) co_return platform::fail(features.error());
    if (frames > 0) {
        float* out = features->dataAs<float>();
        // When the rows are unpadded, the copy is one contiguous run of nMels·frames values.
        // Otherwise row m is read at m·paddedFrameCount and written at m·frames.
        if (mel.paddedFrameCount == frames) {
            std::copy(mel.features.begin(), mel.features.begin() + static_cast<std::ptrdiff_t>(nMels) * frames, out);
        } else {
            for (int m = 0; m < nMels; ++m)
                std::copy_n(mel.features.begin() + static_cast<std::ptrdiff_t>(m) * mel.paddedFrameCount, frames,
                            out + static_cast<std::ptrdiff_t>(m) * frames);
        }
    }
    auto length = ml::MultiArray::make({1}, ml::DataType::int32);
    if (!length) co_return platform::fail(length.error());
    *length->dataAs<std::int32_t>() = frames;

    // These keys must match the encoder model's input names.
    ml::DictionaryFeatureProvider input({{"audio_signal", *features},
                                         {"audio_length", *length},
                                         {"pre_cache", caches.preCache},
                                         {"cache_last_channel", caches.cacheLastChannel},
                                         {"cache_last_time", caches.cacheLastTime},
                                         {"cache_last_channel_len", caches.cacheLastChannelLen}});
    auto output = co_await encoder.predictionAsync(input);
    // This check comes before the error check, so a reset or reload during the await makes even a
    // failed prediction a silent drop. Comparing the decoder pointer catches a reload that
    // replaced the decoder.
    if (generation != generation_ || !rnntDecoder_ || rnntDecoder_ != rnnt) co_return false;
    if (!output) co_return platform::fail(output.error());

    // Staged: committed only together with this chunk's tokens.
    Caches next = caches;
    // A cache output missing from the prediction leaves the previous tensor in place.
    if (auto a = ml::multiArrayFeature(*output, "new_pre_cache")) next.preCache = *a;
    if (auto a = ml::multiArrayFeature(*output, "new_cache_last_channel")) next.cacheLastChannel = *a;
    if (auto a = ml::multiArrayFeature(*output, "new_cache_last_time")) next.cacheLastTime = *a;
    if (auto a = ml::multiArrayFeature(*output, "new_cache_last_channel_len")) next.cacheLastChannelLen = *a;
    auto encoded = ml::multiArrayFeature(*output, "encoded_output");
    if (!encoded) co_return asrFailure(ASRError::processingFailed("Missing encoder output"));

    // The decoder's recurrent state is put back when decoding fails half way.
    const RnntDecoder before = *rnnt;
    // Decodes encoderFrames encoder frames for this chunk, for example 4 for ms320 and 16 for
    // ms1280.
    auto result = rnnt->decode(*encoded, 0, encoderFrames(chunkSize_), false);
    if (!result) {
        *rnnt = before;
        co_return platform::fail(result.error());
    }

    TextCallback partial;
    std::string partialText;
    {
        std::lock_guard lock(mutex_);
        caches_ = next;
        if (debugFeatures_) debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), mel.features.begin(), mel.features.end());
        accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), result->tokenIds.begin(), result->tokenIds.end());
        if (!result->tokenIds.empty() && partialCallback_ && tokenizer_) {
            partial = partialCallback_;
            partialText = tokenizer_->decode(accumulatedTokenIds_);
        }
    }
    if (partial) partial(partialText);

    // Advances by shiftSamples, not the window, so for ms320 the sample clock grows by 5120 per
    // chunk, including the padded chunk from finish.
    const std::int64_t total = totalSamplesProcessed_.fetch_add(shiftSamples(chunkSize_)) + shiftSamples(chunkSize_);
    const int chunkIndex = processedChunks_.load();
    // Any chunk with new tokens, or without an end-of-utterance flag, restarts the debounce.
    if (!result->eouDetected || !result->tokenIds.empty()) {
        eouFirstDetectedAt_.reset();
    } else {
        if (!eouFirstDetectedAt_) {
            eouFirstDetectedAt_ = total;
            logger_.debug(fmt::format("EOU candidate at chunk {}, starting debounce timer", chunkIndex));
        }
        // Elapsed time runs from the sample total at the first candidate chunk, which itself gives
        // 0 ms, so a zero debounce confirms at once. At 16 kHz with ms320, three later chunks give
        // 15360·1000/16000 = 960 ms.
        const std::int64_t elapsedMs = (total - *eouFirstDetectedAt_) * 1000 / kSampleRate;
        // eouDetected_ stays set, so the callback fires once until resetNow clears it.
        if (elapsedMs >= eouDebounceMs_.load() && !eouDetected_.load()) {
            eouDetected_.store(true);
            logger_.info(fmt::format("EOU confirmed at chunk {} after {}ms silence", chunkIndex, elapsedMs));
            TextCallback callback;
            std::string text;
            {
                std::lock_guard lock(mutex_);
                if (eouCallback_ && tokenizer_) {
                    callback = eouCallback_;
                    text = tokenizer_->decode(accumulatedTokenIds_);
                }
            }
            if (callback) callback(text);
        }
    }
    // Only committed chunks are counted; dropped ones returned earlier.
    processedChunks_.fetch_add(1);
    co_return true;
}

// Adapts runChunk to ChunkProcessor: both a committed and a dropped chunk become success.
Task<Status> StreamingEouAsrManager::chunkForFinish(std::vector<float> samples) {
    auto processed = co_await runChunk(std::move(samples));
    if (!processed) co_return platform::fail(processed.error());
    co_return platform::ok();
}

// Decodes every whole window, then pads what is left to one window and decodes that too, then
// returns the transcript and clears the token history. The caches, sample clock and
// end-of-utterance state are left as they are.
Task<Result<std::string>> StreamingEouAsrManager::finish() {
    auto keep = shared_from_this();
    co_await platform::resumeOn(strand_);
    // Every whole window first, so nothing appended is left undecoded.
    if (auto s = co_await windowLoop(); !s) co_return platform::fail(s.error());
    // Captures this directly; keep holds the manager for all of finish.
    StreamingAsrUtils::ChunkProcessor processor = [this](std::vector<float> samples) {
        return chunkForFinish(std::move(samples));
    };
    auto finished = co_await StreamingAsrUtils::finishSharedBuffer(&mutex_, &audioBuffer_,
                                                                   chunkSamples(chunkSize_), std::move(processor));
    if (!finished) co_return platform::fail(finished.error());
    std::lock_guard lock(mutex_);
    // Without a tokenizer, the transcript is empty and the token history is left as is.
    if (!tokenizer_) co_return std::string();
    std::string transcript = tokenizer_->decode(accumulatedTokenIds_);
    accumulatedTokenIds_.clear();
    co_return transcript;
}

// Clears the buffers, counters and end-of-utterance state, rebuilds zero caches, resets the
// decoder's recurrent state, and finally bumps the generation so an in-flight chunk is dropped. An
// error from cache creation is ignored.
void StreamingEouAsrManager::resetNow() {
    {
        std::lock_guard lock(mutex_);
        audioBuffer_.clear();
        accumulatedTokenIds_.clear();
        debugFeatureBuffer_.clear();
    }
    processedChunks_.store(0);
    eouDetected_.store(false);
    eouFirstDetectedAt_.reset();
    totalSamplesProcessed_.store(0);
    (void)resetEncoderCachesNow();
    if (rnntDecoder_) rnntDecoder_->resetState();
    ++generation_;
}

Task<void> StreamingEouAsrManager::reset() {
    auto keep = shared_from_this();
    co_await platform::resumeOn(strand_);
    resetNow();
}

Task<void> StreamingEouAsrManager::cleanup() {
    auto keep = shared_from_this();
    co_await platform::resumeOn(strand_);
    resetNow();
    // After resetNow, the models, decoder, tokenizer and caches are released, so runChunk fails as
    // not initialized until the next load.
    streamingEncoder_.reset();
    decoder_.reset();
    joint_.reset();
    {
        std::lock_guard lock(mutex_);
        rnntDecoder_.reset();
        tokenizer_.reset();
        caches_.reset();
    }
    logger_.info("StreamingEouAsrManager resources cleaned up");
}

std::string StreamingEouAsrManager::currentTranscript() const {
    std::lock_guard lock(mutex_);
    // Decodes the whole token history under the lock on every call.
    return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : std::string();
}

// Writes {"mel_features": [...], "count": n} with the keys in that order, indented by 2. Features
// are only collected when debugFeatures was set, so otherwise the array is empty. Exceptions from
// building or dumping the JSON become a processing error.
Task<Status> StreamingEouAsrManager::dumpDebugFeatures(fs::path url) {
    auto keep = shared_from_this();
    co_await platform::resumeOn(strand_);
    std::string text;
    std::size_t count = 0;
    try {
        nlohmann::ordered_json object;
        {
            std::lock_guard lock(mutex_);
            object["mel_features"] = debugFeatureBuffer_;
            count = debugFeatureBuffer_.size();
        }
        object["count"] = count;
        text = object.dump(2);
    } catch (const std::exception& e) {
        co_return asrFailure(ASRError::processingFailed(fmt::format("Cannot serialise the debug features: {}", e.what())));
    }
    if (auto s = platform::writeFileAtomically(url, text); !s) co_return s;
    logger_.info(fmt::format("Dumped {} features to {}", count, url.string()));
    co_return platform::ok();
}

std::size_t StreamingEouAsrManager::bufferedSampleCount() const {
    std::lock_guard lock(mutex_);
    return audioBuffer_.size();
}

std::vector<std::int64_t> StreamingEouAsrManager::tokenHistory() const {
    std::lock_guard lock(mutex_);
    return accumulatedTokenIds_;
}

std::size_t StreamingEouAsrManager::debugFeatureCount() const {
    std::lock_guard lock(mutex_);
    return debugFeatureBuffer_.size();
}

std::optional<StreamingEouAsrManager::Caches> StreamingEouAsrManager::caches() const {
    std::lock_guard lock(mutex_);
    return caches_;
}

// Returns the shared decoder itself, not a copy; a chunk on the strand may still change its state.
std::shared_ptr<const RnntDecoder> StreamingEouAsrManager::rnntDecoder() const {
    std::lock_guard lock(mutex_);
    return rnntDecoder_;
}

}  // namespace auralith
