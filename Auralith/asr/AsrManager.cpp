/*
 * Recognises speech in audio. Each window goes through the preprocessor (and the encoder when the
 * model set has one) on the worker executor, and is then decoded by the TDT decoder into tokens,
 * text, confidence and per-token timings. The transcribe entry points take samples, a PCM buffer
 * or a file. Audio up to kMaxModelSamples runs as one zero-padded window; longer audio is handed
 * to ChunkProcessor, with a progress session opened before and closed after. Large files are read
 * through a disk-backed source instead of memory. The installed models sit behind mutex_ and are
 * copied into a ModelSnapshot when a run starts, so install or cleanup does not change a run
 * already under way. Coroutines hop back to strand_ after each awaited child task, and decoding
 * starts there.
 */
#include "Auralith/asr/AsrManager.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "Auralith/asr/ASRError.h"
#include "Auralith/asr/ChunkProcessor.h"
#include "Auralith/asr/SequenceMatching.h"
#include "Auralith/asr/TdtDecoderV3.h"
#include "platform/text/Unicode.h"

namespace auralith {

namespace ml = platform::ml;
using platform::Result;
using platform::Task;

namespace {

// Seconds covered by one encoder frame in the timings; for example, frame 25 starts at 25 × 0.08 =
// 2.0 s.
constexpr double kFrameSeconds = 0.08;
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Wraps an ASRError as the failure branch of a Result, so coroutines can co_return it directly.
std::unexpected<platform::Error> asrFailure(const ASRError& error) {
    return platform::fail(toError(error));
}

// resumeOn, except that a coroutine already running on `target` carries on
// without a round trip through its queue: a window passes the strand many
// times, mostly right after a child task has brought it back there.
struct StayOrResumeOn {
    // The executor the coroutine must continue on. It is written into the promise before the hop
    // decision, so it is updated even when no move happens.
    platform::Executor* target;
    // This always goes through await_suspend, because the promise's executor must be set even when
    // the coroutine is already on the target.
    bool await_ready() const noexcept { return false; }
    template <platform::detail::TaskPromise P>
    bool await_suspend(std::coroutine_handle<P> h) {
        h.promise().executor = target;
        // Returning false resumes the coroutine at once on the current thread, skipping the queue.
        if (target->isCurrent()) return false;
        // Otherwise the handle is queued on the target, and the coroutine continues there later.
        target->post([h] { h.resume(); });
        return true;
    }
    void await_resume() const noexcept {}
};
StayOrResumeOn stayOrResumeOn(platform::Executor& target) { return StayOrResumeOn{&target}; }

}  // namespace

// One cache serves every manager created without a cache of its own. It is made on the first call
// and bound to the prediction executor.
std::shared_ptr<MLArrayCache> AsrManager::sharedArrayCache() {
    static const auto cache = std::make_shared<MLArrayCache>(ml::predictionExecutor());
    return cache;
}

// Each dependency that was not given falls back to the prediction executor or to the shared cache.
// The strand and the progress emitter both use the given executor when there is one.
AsrManager::AsrManager(ASRConfig config, Dependencies dependencies)
    : config_(std::move(config)),
      dependencies_(dependencies),
      audioConverter_(AudioConverter::defaultTargetFormat()),
      workers_(dependencies.workers ? dependencies.workers : &ml::predictionExecutor()),
      arrayCache_(dependencies.arrayCache ? dependencies.arrayCache : sharedArrayCache()),
      strand_(dependencies.executor ? *dependencies.executor : ml::predictionExecutor()),
      progressEmitter_(std::make_shared<ProgressEmitter>(dependencies.executor ? *dependencies.executor
                                                                               : ml::predictionExecutor())) {}

namespace {

// Allocates ahead the arrays every window needs: a full-size audio buffer, a one-element int32
// length, and a float32 hidden state of shape 2 × 1 × kHiddenSize.
Task<void> prewarmCache(std::shared_ptr<MLArrayCache> cache) {
    std::vector<std::pair<ml::Shape, ml::DataType>> shapes;
    shapes.emplace_back(ml::Shape{1, AsrManager::kMaxModelSamples}, ml::DataType::float32);
    shapes.emplace_back(ml::Shape{1}, ml::DataType::int32);
    shapes.emplace_back(ml::Shape{2, 1, TdtDecoderState::kHiddenSize}, ml::DataType::float32);
    co_await cache->prewarm(std::move(shapes));
}

// Opens the progress session early and throws away the returned channel; the session itself is
// what matters here.
Task<void> openSession(std::shared_ptr<ProgressEmitter> emitter) { (void)co_await emitter->ensureSession(); }

Task<void> clearCache(std::shared_ptr<MLArrayCache> cache) { co_await cache->clear(); }

}  // namespace

// A manager is only built here, inside a shared_ptr, because chunked runs pass shared_from_this
// and the progress handler locks a weak reference to it.
std::shared_ptr<AsrManager> AsrManager::create(ASRConfig config, std::optional<AsrModels> models,
                                               Dependencies dependencies) {
    std::shared_ptr<AsrManager> manager(new AsrManager(std::move(config), std::move(dependencies)));
    // Any given models are installed before the background tasks start.
    if (models) manager->install(std::move(*models));
    // Prewarming and session opening run on the workers in the background; create returns without
    // waiting for either.
    platform::spawn(*manager->workers_, prewarmCache(manager->arrayCache_));
    platform::spawn(*manager->workers_, openSession(manager->progressEmitter_));
    return manager;
}

// Replaces every model field and the vocabulary under one lock, so a snapshot never mixes two
// model sets.
void AsrManager::install(AsrModels models) {
    std::lock_guard lock(mutex_);
    preprocessorModel_ = models.preprocessor;
    encoderModel_ = models.encoder;
    decoderModel_ = models.decoder;
    jointModel_ = models.joint;
    // The vocabulary is copied into a new immutable shared object. Snapshots and the text helpers
    // keep their old copy alive if install runs again mid-run.
    vocabulary_ = std::make_shared<const AsrVocabulary>(models.vocabulary);
    asrModels_ = std::move(models);
}

// Each model accessor returns a copy made while holding the lock.
std::optional<ml::Model> AsrManager::preprocessorModel() const {
    std::lock_guard lock(mutex_);
    return preprocessorModel_;
}
std::optional<ml::Model> AsrManager::encoderModel() const {
    std::lock_guard lock(mutex_);
    return encoderModel_;
}
std::optional<ml::Model> AsrManager::decoderModel() const {
    std::lock_guard lock(mutex_);
    return decoderModel_;
}
std::optional<ml::Model> AsrManager::jointModel() const {
    std::lock_guard lock(mutex_);
    return jointModel_;
}
std::optional<AsrModels> AsrManager::asrModels() const {
    std::lock_guard lock(mutex_);
    return asrModels_;
}
AsrVocabulary AsrManager::vocabulary() const {
    std::lock_guard lock(mutex_);
    return *vocabulary_;
}

// Copies the models and the vocabulary pointer under one lock. When a model set is installed, it
// also copies that set's version and published interface, so a run works from one consistent set.
AsrManager::ModelSnapshot AsrManager::snapshot() const {
    std::lock_guard lock(mutex_);
    // The version stays empty and published stays null until a model set is found just below.
    ModelSnapshot s{preprocessorModel_, encoderModel_, decoderModel_, jointModel_, std::nullopt, vocabulary_, nullptr};
    if (asrModels_) {
        s.version = asrModels_->version;
        s.published = asrModels_->published;
    }
    return s;
}

// Moves onto the strand before installing, like the other entry points; install also takes the
// lock itself.
Task<void> AsrManager::initialize(AsrModels models) {
    co_await stayOrResumeOn(strand_);
    logger_.info("Loading AsrManager with provided models");
    install(std::move(models));
    logger_.info("AsrManager loaded successfully with provided models");
}

namespace {

// The decoder and joint models are always required. A published set also needs the encoder. A set
// with no version, or the tdtCtc110m version, needs only the preprocessor. Every other version
// needs both the preprocessor and the encoder.
bool available(const AsrManager::ModelSnapshot& s) {
    if (!s.decoder || !s.joint) return false;
    if (s.published) return s.encoder.has_value();
    if (!s.version || *s.version == AsrModelVersion::tdtCtc110m) return s.preprocessor.has_value();
    return s.preprocessor && s.encoder;
}

}  // namespace

bool AsrManager::isAvailable() const { return available(snapshot()); }

// Returns 2 layers when no model set is installed.
int AsrManager::decoderLayerCount() const {
    std::lock_guard lock(mutex_);
    return asrModels_ ? asrModels_->version.decoderLayers() : 2;
}

// Returns the channel of the current progress session, opening a session first if none is open.
Task<platform::Channel<double>> AsrManager::progressStream() { co_return co_await progressEmitter_->ensureSession(); }

// Clears only the array cache, in the background; the models stay loaded.
void AsrManager::reset() { platform::spawn(*workers_, clearCache(arrayCache_)); }

// Drops the models under the lock but leaves the vocabulary pointer as it is. The cache clear is
// started and not awaited.
void AsrManager::cleanup() {
    {
        std::lock_guard lock(mutex_);
        asrModels_.reset();
        preprocessorModel_.reset();
        encoderModel_.reset();
        decoderModel_.reset();
        jointModel_.reset();
    }
    platform::spawn(*workers_, clearCache(arrayCache_));
    logger_.info("AsrManager resources cleaned up");
}

// Text made only of whitespace counts as blank, which later gives it the lowest confidence.
bool AsrManager::isBlankText(std::string_view text) { return platform::text::trimmedView(text).empty(); }

// ---- Text, confidence, timings, duplicates

std::string AsrManager::tokensToText(const std::vector<int>& ids) const {
    // The pointer is copied under the lock and the text is built outside it, so building the text
    // never holds mutex_.
    std::shared_ptr<const AsrVocabulary> vocabulary;
    {
        std::lock_guard lock(mutex_);
        vocabulary = vocabulary_;
    }
    return tokensToText(ids, *vocabulary);
}

// Ids missing from the vocabulary are skipped without notice. The pieces are joined first, then
// replaceWordStarts runs once over the whole string, and only its two ends are trimmed.
std::string AsrManager::tokensToText(const std::vector<int>& ids, const AsrVocabulary& vocabulary) {
    if (ids.empty()) return {};
    std::string joined;
    for (int id : ids)
        if (auto it = vocabulary.find(id); it != vocabulary.end()) joined += it->second;
    // Space separators and tabs, not line breaks.
    return platform::text::trim(replaceWordStarts(std::move(joined)), platform::text::CharacterSet::whitespaces);
}

// Blank text scores 0.1. A missing or mismatched confidence list scores 0.5. Otherwise the score
// is the mean clamped to [0.1, 1]: 0.9, 0.6 and 0.03 give 0.51, while 0.05 and 0.05 give 0.1.
float AsrManager::calculateConfidence(int tokenCount, bool isEmpty, const std::vector<float>& confidences) const {
    if (isEmpty) return 0.1f;
    // A token count of 0 always lands here, whether the list is empty or not, so the division
    // below never divides by zero.
    if (confidences.empty() || static_cast<int>(confidences.size()) != tokenCount) {
        logger_.warning("Expected token confidences but got none - this should not happen");
        return 0.5f;
    }
    float sum = 0;
    for (float c : confidences) sum += c;
    return std::max(std::min(sum / static_cast<float>(tokenCount), 1.0f), 0.1f);
}

std::vector<TokenTiming> AsrManager::createTokenTimings(const std::vector<int>& tokenIds,
                                                        const std::vector<int>& frameIndices,
                                                        const std::vector<float>& confidences,
                                                        const std::vector<int>& durations) const {
    std::shared_ptr<const AsrVocabulary> vocabulary;
    {
        std::lock_guard lock(mutex_);
        vocabulary = vocabulary_;
    }
    return createTokenTimings(tokenIds, frameIndices, confidences, durations, *vocabulary);
}

// Returns no timings unless the ids, frames and confidences have the same non-zero length.
// Durations may be empty or of any length, and the shortest list bounds the loop.
std::vector<TokenTiming> AsrManager::createTokenTimings(const std::vector<int>& tokenIds,
                                                        const std::vector<int>& frameIndices,
                                                        const std::vector<float>& confidences,
                                                        const std::vector<int>& durations,
                                                        const AsrVocabulary& vocabulary) {
    std::vector<TokenTiming> timings;
    if (tokenIds.empty() || frameIndices.size() != tokenIds.size() || confidences.size() != tokenIds.size())
        return timings;
    const bool hasDurations = !durations.empty();
    // With no durations every entry gets 0, which sends each token to the gap-based end time
    // below.
    const std::vector<int> usedDurations = hasDurations ? durations : std::vector<int>(tokenIds.size(), 0);

    struct Entry {
        int id, frame;
        float confidence;
        int duration;
    };
    std::vector<Entry> entries;
    const std::size_t n = std::min({tokenIds.size(), frameIndices.size(), confidences.size(), usedDurations.size()});
    for (std::size_t i = 0; i < n; ++i) entries.push_back({tokenIds[i], frameIndices[i], confidences[i], usedDurations[i]});
    // The stable sort by frame keeps emission order among tokens that share a frame.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.frame < b.frame; });

    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        const double start = static_cast<double>(e.frame) * kFrameSeconds;
        double end;
        // A positive duration sets the end, which is at least one frame after the start: duration
        // 3 at frame 10 spans 0.8 s to 1.04 s.
        if (hasDurations && e.duration > 0) {
            end = start + std::max(static_cast<double>(e.duration) * kFrameSeconds, kFrameSeconds);
        } else {
            // Without a duration, a token lasts one frame or until the next token starts,
            // whichever is later: frame 10 followed by frame 14 ends at 1.12 s.
            end = start + kFrameSeconds;
            if (i + 1 < entries.size()) end = std::max(end, static_cast<double>(entries[i + 1].frame) * kFrameSeconds);
        }
        end = std::max(end, start + 0.001);
        auto piece = vocabulary.find(e.id);
        // Ids missing from the vocabulary still get a timing, shown as token_ followed by the id,
        // whereas tokensToText drops them.
        std::string text = piece != vocabulary.end() ? piece->second : "token_" + std::to_string(e.id);
        timings.push_back({replaceWordStarts(std::move(text)), e.id, start, end, e.confidence});
    }
    return timings;
}

// Removes tokens at the front of current that repeat the end of previous, and returns the rest
// with the count removed. There are three stages: a repeated boundary token at the seam, then an
// exact suffix-prefix overlap of at most maxOverlap, then a duplicate-run search.
std::pair<std::vector<int>, int> AsrManager::removeDuplicateTokenSequence(const std::vector<int>& previous,
                                                                          const std::vector<int>& current,
                                                                          int maxOverlap) const {
    std::vector<int> trimmed = current;
    int removed = 0;
    // A single leading token equal to previous's last token is dropped only if it is in
    // kBoundaryTokens. For example, previous ending in 7 and current [7, 9], with 7 a boundary
    // token, leaves [9] with 1 removed.
    if (!previous.empty() && !trimmed.empty() && previous.back() == trimmed.front() &&
        std::find(std::begin(kBoundaryTokens), std::end(kBoundaryTokens), trimmed.front()) !=
            std::end(kBoundaryTokens)) {
        trimmed.erase(trimmed.begin());
        removed = 1;
    }
    // The matchers work on int64 sequences, so both lists are widened; curr already lacks any
    // boundary token dropped above.
    const std::vector<std::int64_t> prev(previous.begin(), previous.end());
    const std::vector<std::int64_t> curr(trimmed.begin(), trimmed.end());
    // An exact overlap wins. Its length is counted on the already trimmed list, so the returned
    // count adds the boundary removal: an overlap of 3 after one dropped token reports 4.
    if (auto overlap = findSuffixPrefixOverlap(prev, curr, maxOverlap)) {
        logger_.debug(fmt::format("Found exact suffix-prefix overlap of length {}", overlap->length));
        trimmed.erase(trimmed.begin(), trimmed.begin() + overlap->length);
        return {std::move(trimmed), static_cast<int>(overlap->length) + removed};
    }
    const int boundarySearch = config_.tdtConfig().boundarySearchFrames;
    // The third argument never exceeds 15 or the length of previous; the fourth is the configured
    // boundarySearchFrames.
    const auto run = findDuplicateRun(prev, curr, std::min<std::int64_t>(static_cast<std::int64_t>(prev.size()), 15),
                                      boundarySearch);
    if (!run) return {std::move(trimmed), removed};
    logger_.debug(fmt::format("Found duplicate sequence length={} at currStart={} (boundarySearch={})", run->length,
                              run->rightStartIndex, boundarySearch));
    // Everything up to the end of the run is dropped, including tokens before it: a run of length
    // 4 starting at index 2 drops 6 tokens.
    const auto drop = run->rightStartIndex + run->length;
    trimmed.erase(trimmed.begin(), trimmed.begin() + drop);
    return {std::move(trimmed), static_cast<int>(drop) + removed};
}

// Rounds the sample count up to whole encoder frames by appending zeros, and returns the samples
// with their new count. Nothing changes when pad is false, when the count is already whole, or at
// 188 frames or more. For example, with F samples per frame, 2.5F samples become 3F.
std::pair<std::vector<float>, int> AsrManager::padAudioToEncoderFrames(std::vector<float> samples, bool pad) {
    const auto count = static_cast<std::int64_t>(samples.size());
    if (pad) {
        const std::int64_t frames = (count + kEncoderFrameSamples - 1) / kEncoderFrameSamples;
        const std::int64_t target = frames * kEncoderFrameSamples;
        if (count < target && frames < 188) {
            samples.resize(static_cast<std::size_t>(target), 0.0f);
            return {std::move(samples), static_cast<int>(target)};
        }
    }
    return {std::move(samples), static_cast<int>(count)};
}

// ---- The segment pipeline

Task<Result<ml::DictionaryFeatureProvider>> AsrManager::preparePreprocessorInput(std::vector<float> samples,
                                                                                 std::optional<int> actualLength) {
    // The frame keeps the samples until the copy is made.
    co_return co_await preparePreprocessorInput(std::span<const float>(samples), actualLength);
}

// Builds the preprocessor's two inputs: the audio in a cache array of shape 1 × count, and a
// length equal to actualLength when given, otherwise count. The caller must hand the audio array
// back to the cache afterwards, as transcribeSegment does.
Task<Result<ml::DictionaryFeatureProvider>> AsrManager::preparePreprocessorInput(std::span<const float> samples,
                                                                                 std::optional<int> actualLength) {
    const auto count = static_cast<std::int64_t>(samples.size());
    // A named shape: g++ 12 cannot keep a braced list alive across co_await.
    ml::Shape shape{1, count};
    // Every element is written just below, so a spare window needs no zeroing.
    auto audio = co_await arrayCache_->getArrayToOverwrite(shape, ml::DataType::float32);
    if (!audio) co_return platform::fail(audio.error());
    std::copy(samples.begin(), samples.end(), audio->dataAs<float>());
    // Not from the cache: on failure the audio array is simply released.
    auto length = ml::MultiArray::make({1}, ml::DataType::int32);
    if (!length) co_return platform::fail(length.error());
    // actualLength lets a window padded with zeros report only its real samples to the model.
    length->dataAs<std::int32_t>()[0] = static_cast<std::int32_t>(actualLength.value_or(static_cast<int>(count)));
    ml::FeatureMap features;
    features.emplace(std::string("audio_signal"), ml::FeatureValue(*audio));
    features.emplace(std::string("audio_length"), ml::FeatureValue(*length));
    co_return ml::DictionaryFeatureProvider(std::move(features));
}

// If the preprocessor output already holds every encoder input, it is passed on unchanged.
// Otherwise each input is taken from that output, or else from the preprocessor's own input. A
// missing input fails with both sets of names, sorted, in the message.
Result<std::shared_ptr<const ml::FeatureProvider>> AsrManager::prepareEncoderInput(
    const ml::Model& encoder, std::shared_ptr<const ml::FeatureProvider> preprocessorOutput,
    const ml::FeatureProvider& preprocessorInput) {
    const auto& inputs = encoder.modelDescription().inputs;
    const bool complete = std::all_of(inputs.begin(), inputs.end(), [&](const ml::FeatureDescription& d) {
        return preprocessorOutput->featureValue(d.name).has_value();
    });
    if (complete) return preprocessorOutput;

    auto sortedNames = [](const ml::FeatureProvider& provider) {
        auto names = provider.featureNames();
        std::sort(names.begin(), names.end());
        return fmt::format("{}", fmt::join(names, ", "));
    };
    ml::FeatureMap features;
    for (const auto& d : inputs) {
        auto value = preprocessorOutput->featureValue(d.name);
        // For example, an encoder that also needs audio_length gets it from the preprocessor input
        // when the preprocessor did not output it.
        if (!value) value = preprocessorInput.featureValue(d.name);
        if (!value)
            return asrFailure(ASRError::processingFailed("Missing required encoder input: " + d.name +
                                                         ". Available inputs: " + sortedNames(*preprocessorOutput) +
                                                         ", fallback inputs: " + sortedNames(preprocessorInput)));
        features.emplace(d.name, *value);
    }
    return std::make_shared<const ml::DictionaryFeatureProvider>(std::move(features));
}

// Both non-snapshot overloads take the snapshot at the call, so the whole segment uses the models
// installed at that moment.
Task<Result<AsrManager::SegmentResult>> AsrManager::transcribeSegment(
    std::vector<float> samples, std::optional<int> actualLength, std::optional<int> actualAudioFrames,
    TdtDecoderState* decoderState, int contextFrameAdjustment, int globalFrameOffset, bool isLastChunk,
    std::optional<Language> language) {
    co_return co_await transcribeSegment(snapshot(), std::move(samples), actualLength, actualAudioFrames,
                                         decoderState, contextFrameAdjustment, globalFrameOffset, isLastChunk,
                                         language);
}

Task<Result<AsrManager::SegmentResult>> AsrManager::transcribeSegment(
    std::span<const float> samples, std::optional<int> actualLength, std::optional<int> actualAudioFrames,
    TdtDecoderState* decoderState, int contextFrameAdjustment, int globalFrameOffset, bool isLastChunk,
    std::optional<Language> language) {
    co_return co_await transcribeSegment(snapshot(), samples, actualLength, actualAudioFrames, decoderState,
                                         contextFrameAdjustment, globalFrameOffset, isLastChunk, language);
}

Task<Result<AsrManager::SegmentResult>> AsrManager::transcribeSegment(
    ModelSnapshot models, std::vector<float> samples, std::optional<int> actualLength,
    std::optional<int> actualAudioFrames, TdtDecoderState* decoderState, int contextFrameAdjustment,
    int globalFrameOffset, bool isLastChunk, std::optional<Language> language) {
    // The frame owns the samples for the whole call.
    co_return co_await transcribeSegment(std::move(models), std::span<const float>(samples), actualLength,
                                         actualAudioFrames, decoderState, contextFrameAdjustment, globalFrameOffset,
                                         isLastChunk, language);
}

// There are two paths. A published set decodes features computed on the host from the real samples
// only. Any other set runs the preprocessor on the whole window, padding included. Both paths
// return to the strand before handing back the result.
Task<Result<AsrManager::SegmentResult>> AsrManager::transcribeSegment(
    ModelSnapshot models, std::span<const float> samples, std::optional<int> actualLength,
    std::optional<int> actualAudioFrames, TdtDecoderState* decoderState, int contextFrameAdjustment,
    int globalFrameOffset, bool isLastChunk, std::optional<Language> language) {
    co_await stayOrResumeOn(strand_);
    if (models.published) {
        // Only the actual samples: the graph's time axis is open.
        const auto actual = std::min(samples.size(), static_cast<std::size_t>(actualLength.value_or(
                                                         static_cast<int>(samples.size()))));
        auto result = co_await runPublishedSegment(std::move(models), samples.first(actual), actualAudioFrames,
                                                   decoderState, contextFrameAdjustment, globalFrameOffset,
                                                   isLastChunk, language);
        co_await stayOrResumeOn(strand_);
        co_return result;
    }
    // Taken before the span is copied into the cache array; it is the fallback length when
    // actualLength is absent.
    const int sampleCount = static_cast<int>(samples.size());
    auto input = co_await preparePreprocessorInput(samples, actualLength);
    if (!input) co_return platform::fail(input.error());
    // The audio array is taken out before the input is moved into runSegment, so it can still be
    // returned to the cache afterwards.
    auto audio = *ml::multiArrayFeature(*input, "audio_signal");
    auto result = co_await runSegment(std::move(models), std::move(*input), actualLength, sampleCount,
                                      actualAudioFrames, decoderState, contextFrameAdjustment, globalFrameOffset,
                                      isLastChunk, language);
    // The window goes back to the cache whatever happened.
    co_await arrayCache_->returnArray(std::move(audio));
    // Back on the strand after the cache call, so the caller resumes there.
    co_await stayOrResumeOn(strand_);
    co_return result;
}

namespace {

// The preprocessor, then the encoder when the set has one, in one visit to
// the workers: off the strand, and with no round trip back to it between the
// two calls (a model run on the prediction pool itself stays there).
Task<Result<std::shared_ptr<const ml::FeatureProvider>>> encodeWindow(platform::Executor* workers,
                                                                     ml::Model preprocessor,
                                                                     std::optional<ml::Model> encoder,
                                                                     ml::DictionaryFeatureProvider input,
                                                                     ml::PredictionOptions options) {
    // Everything below runs on the workers, including the optional encoder call.
    co_await platform::resumeOn(*workers);
    auto preprocessed = co_await preprocessor.predictionAsync(input, options);
    if (!preprocessed) co_return platform::fail(preprocessed.error());
    std::shared_ptr<const ml::FeatureProvider> output =
        std::make_shared<const ml::DictionaryFeatureProvider>(std::move(*preprocessed));
    // A set with no encoder uses the preprocessor output directly as the encoder output.
    if (!encoder) co_return output;
    // The original input is passed as the fallback source for encoder inputs the preprocessor did
    // not output.
    auto encoderInput = AsrManager::prepareEncoderInput(*encoder, output, input);
    if (!encoderInput) co_return platform::fail(encoderInput.error());
    // Cancellation is checked between the two model runs, so a stopped task skips the encoder.
    if ((co_await platform::currentStopToken()).stop_requested())
        co_return platform::fail(platform::Error::cancelled());
    auto encoded = co_await encoder->predictionAsync(**encoderInput, std::move(options));
    if (!encoded) co_return platform::fail(encoded.error());
    co_return std::make_shared<const ml::DictionaryFeatureProvider>(std::move(*encoded));
}

}  // namespace

// Fails with notInitialized when the snapshot has no preprocessor. Otherwise it checks for
// cancellation, encodes off the strand, and decodes after returning to the strand.
Task<Result<AsrManager::SegmentResult>> AsrManager::runSegment(
    ModelSnapshot models, ml::DictionaryFeatureProvider input, std::optional<int> actualLength, int sampleCount,
    std::optional<int> actualAudioFrames, TdtDecoderState* decoderState, int contextFrameAdjustment,
    int globalFrameOffset, bool isLastChunk, std::optional<Language> language) {
    if (!models.preprocessor) co_return asrFailure(ASRError::notInitialized());
    if ((co_await platform::currentStopToken()).stop_requested())
        co_return platform::fail(platform::Error::cancelled());

    auto encoded = co_await encodeWindow(workers_, *models.preprocessor, models.encoder, std::move(input),
                                         predictionOptions_);
    co_await stayOrResumeOn(strand_);
    if (!encoded) co_return platform::fail(encoded.error());
    const int n = actualLength.value_or(sampleCount);
    // By default the decoder covers the real sample count rounded up to whole encoder frames: 2.5
    // frames' worth of samples decodes 3 frames.
    const int framesToDecode = actualAudioFrames.value_or((n + kEncoderFrameSamples - 1) / kEncoderFrameSamples);
    // This path uses the fixed output names "encoder" and "encoder_length"; the published path
    // takes its names from the interface.
    co_return co_await decodeSegment(std::move(models), std::move(*encoded), "encoder", "encoder_length",
                                     framesToDecode, decoderState, contextFrameAdjustment, globalFrameOffset,
                                     isLastChunk, language);
}

namespace {

// The features of the window on the host, then the published encoder, in one
// visit to the workers.
Task<Result<std::shared_ptr<const ml::FeatureProvider>>> encodePublished(
    platform::Executor* workers, std::shared_ptr<ParakeetFeatureExtractor> extractor, ml::Model encoder,
    std::shared_ptr<const PublishedTdtInterface> interface, std::span<const float> samples,
    ml::PredictionOptions options) {
    // Features are computed on the host. Their third dimension is used as the frame count and
    // written as the length input, in the type the encoder declares for it, or int64 when it
    // declares none.
    co_await platform::resumeOn(*workers);
    auto features = extractor->features(samples);
    if (!features) co_return platform::fail(features.error());
    const auto frames = features->shape()[2];
    const auto* lengthInput = encoder.modelDescription().input(interface->featuresLength);
    const auto lengthType = lengthInput && lengthInput->multiArrayConstraint
                                ? lengthInput->multiArrayConstraint->dataType
                                : ml::DataType::int64;
    auto length = ml::MultiArray::make({1}, lengthType);
    if (!length) co_return platform::fail(length.error());
    length->set(0, static_cast<double>(frames));
    ml::FeatureMap inputs;
    inputs.emplace(interface->features, ml::FeatureValue(*features));
    inputs.emplace(interface->featuresLength, ml::FeatureValue(*length));
    if ((co_await platform::currentStopToken()).stop_requested())
        co_return platform::fail(platform::Error::cancelled());
    auto encoded = co_await encoder.predictionAsync(ml::DictionaryFeatureProvider(std::move(inputs)), std::move(options));
    if (!encoded) co_return platform::fail(encoded.error());
    co_return std::make_shared<const ml::DictionaryFeatureProvider>(std::move(*encoded));
}

}  // namespace

// Made lazily, once, under the lock, and shared by later windows; the returned pointer keeps it
// alive during an encode.
std::shared_ptr<ParakeetFeatureExtractor> AsrManager::featureExtractor() {
    std::lock_guard lock(mutex_);
    if (!featureExtractor_) featureExtractor_ = std::make_shared<ParakeetFeatureExtractor>();
    return featureExtractor_;
}

Task<Result<AsrManager::SegmentResult>> AsrManager::runPublishedSegment(
    ModelSnapshot models, std::span<const float> samples, std::optional<int> actualAudioFrames,
    TdtDecoderState* decoderState, int contextFrameAdjustment, int globalFrameOffset, bool isLastChunk,
    std::optional<Language> language) {
    if (!models.encoder) co_return asrFailure(ASRError::notInitialized());
    // A null state is refused here because the empty hypothesis below is built from it.
    if (!decoderState) co_return asrFailure(ASRError::processingFailed("No decoder state"));
    // Under one hop the front end has no frame: nothing to hear.
    if (ParakeetFeatureExtractor::frameCount(static_cast<std::int64_t>(samples.size())) < 1)
        co_return SegmentResult{TdtHypothesis::empty(*decoderState), 0};
    if ((co_await platform::currentStopToken()).stop_requested())
        co_return platform::fail(platform::Error::cancelled());
    // This copy of the shared pointer keeps the interface alive while its names are passed as
    // views alongside the moved snapshot.
    const auto interface = models.published;
    auto encoded = co_await encodePublished(workers_, featureExtractor(), *models.encoder, interface, samples,
                                            predictionOptions_);
    co_await stayOrResumeOn(strand_);
    if (!encoded) co_return platform::fail(encoded.error());
    const int n = static_cast<int>(samples.size());
    // The span has already been cut to the real samples, so the default frame count covers no
    // padding.
    const int framesToDecode = actualAudioFrames.value_or((n + kEncoderFrameSamples - 1) / kEncoderFrameSamples);
    co_return co_await decodeSegment(std::move(models), std::move(*encoded), interface->encoded,
                                     interface->encodedLength, framesToDecode, decoderState, contextFrameAdjustment,
                                     globalFrameOffset, isLastChunk, language);
}

// Reads the encoded array and its length by the given names. It builds a decoder config whose
// blank id and hidden size come from the model set instead of config_, then runs the TDT decoder
// and returns its hypothesis with the encoder length.
Task<Result<AsrManager::SegmentResult>> AsrManager::decodeSegment(
    ModelSnapshot models, std::shared_ptr<const ml::FeatureProvider> encoderOutput, std::string_view encodedName,
    std::string_view lengthName, int framesToDecode, TdtDecoderState* decoderState, int contextFrameAdjustment,
    int globalFrameOffset, bool isLastChunk, std::optional<Language> language) {
    auto encoderArray = ml::multiArrayFeature(*encoderOutput, encodedName);
    if (!encoderArray) co_return asrFailure(ASRError::processingFailed("Invalid encoder output"));
    auto lengthArray = ml::multiArrayFeature(*encoderOutput, lengthName);
    // A length array with no elements is rejected before the read of element 0.
    if (!lengthArray || lengthArray->count() < 1)
        co_return asrFailure(ASRError::processingFailed("Invalid encoder output length"));
    const int encoderLength = static_cast<int>(lengthArray->getLogical(0));

    if (!models.version || !models.decoder || !models.joint) co_return asrFailure(ASRError::notInitialized());
    const AsrModelVersion version = *models.version;

    TdtConfig tdt = config_.tdtConfig();
    // The configured blank id is replaced per model set: a published set supplies its own, and any
    // other set uses its version's.
    tdt.blankId = models.published ? models.published->blankId() : version.blankId();
    const ASRConfig decoderConfig(config_.sampleRate(), tdt,
                                  models.published ? models.published->hiddenSize : version.encoderHiddenSize(),
                                  config_.parallelChunkConcurrency(), config_.streamingEnabled(),
                                  config_.streamingThreshold());

    TdtDecodeArguments arguments;
    arguments.encoderOutput = *encoderArray;
    arguments.encoderSequenceLength = encoderLength;
    arguments.actualAudioFrames = framesToDecode;
    arguments.decoderModel = *models.decoder;
    arguments.jointModel = *models.joint;
    arguments.decoderState = decoderState;
    arguments.contextFrameAdjustment = contextFrameAdjustment;
    arguments.isLastChunk = isLastChunk;
    arguments.globalFrameOffset = globalFrameOffset;
    // These raw pointers point into the snapshot, which this frame owns until the decoder's await
    // below finishes.
    arguments.published = models.published.get();

    // Only v3 receives the language hint and the vocabulary. ctcZhCn is refused, and the remaining
    // versions log the hint and ignore it.
    switch (version) {
        case AsrModelVersion::v3:
            arguments.language = language;
            arguments.vocabulary = models.vocabulary.get();
            break;
        case AsrModelVersion::ctcZhCn:
            co_return asrFailure(ASRError::processingFailed(
                "CTC-only model .ctcZhCn does not support TDT decoding. Use CtcZhCnManager instead."));
        case AsrModelVersion::tdtJa:
            if (language)
                logger_.debug("Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports "
                              "Latin/Cyrillic only; Japanese output is always kept.");
            break;
        case AsrModelVersion::v2:
        case AsrModelVersion::tdtCtc110m:
            if (language)
                logger_.debug(fmt::format("Ignoring `language` hint: script filtering requires the v3 joint "
                                          "decoder; loaded model is {}.",
                                          version.name()));
            break;
    }

    // The decoder object is kept across segments and only its config is replaced, so later windows
    // reuse the same instance.
    if (decoder_)
        decoder_->config = decoderConfig;
    else
        decoder_.emplace(decoderConfig);
    auto hypothesis = co_await decoder_->decodeWithTimings(std::move(arguments));
    co_await stayOrResumeOn(strand_);
    if (!hypothesis) co_return platform::fail(hypothesis.error());
    co_return SegmentResult{std::move(*hypothesis), encoderLength};
}

// ---- Transcription

Task<Result<ASRResult>> AsrManager::transcribe(std::vector<float> samples, TdtDecoderState* decoderState,
                                               std::optional<Language> language) {
    co_await stayOrResumeOn(strand_);
    // Audio longer than one model window counts as a long run: a progress session is opened before
    // it and closed after it.
    const bool longRun = samples.size() > static_cast<std::size_t>(kMaxModelSamples);
    if (longRun) (void)co_await progressEmitter_->ensureSession();
    auto result = co_await transcribeCore(std::move(samples), decoderState, language);
    if (!longRun) co_return result;
    co_return co_await endLongRun(std::move(result));
}

// Closes the progress session as finished or as failed with the error, then returns the result
// unchanged on the strand.
Task<Result<ASRResult>> AsrManager::endLongRun(Result<ASRResult> result) {
    if (result)
        co_await progressEmitter_->finishSession();
    else
        co_await progressEmitter_->failSession(result.error());
    co_await stayOrResumeOn(strand_);
    co_return result;
}

Task<Result<ASRResult>> AsrManager::transcribeCore(std::vector<float> samples, TdtDecoderState* decoderState,
                                                   std::optional<Language> language) {
    co_await stayOrResumeOn(strand_);
    ModelSnapshot models = snapshot();
    // The snapshot is taken once here, so a later install does not affect this run.
    if (!available(models)) co_return asrFailure(ASRError::notInitialized());
    // The minimum is 0.3 s at the configured rate, which is 4800 samples at 16000 Hz.
    const auto minimum = static_cast<std::size_t>(static_cast<double>(config_.sampleRate()) * 0.3);
    if (samples.size() < minimum) co_return asrFailure(ASRError::invalidAudioData());
    const auto start = std::chrono::steady_clock::now();

    if (samples.size() > static_cast<std::size_t>(kMaxModelSamples)) {
        const auto total = static_cast<std::int64_t>(samples.size());
        ChunkProcessor processor;
        // Longer audio is moved into an in-memory source and processed in chunks; shared_from_this
        // keeps the manager alive throughout.
        processor.sampleSource = std::make_shared<const ArrayAudioSampleSource>(std::move(samples));
        processor.totalSamples = total;
        auto result = co_await processor.process(shared_from_this(), std::move(models), start, progressHandler(),
                                                 language);
        co_await stayOrResumeOn(strand_);
        co_return result;
    }
    co_return co_await transcribeSinglePass(std::move(models), std::move(samples), decoderState, language);
}

Task<Result<ASRResult>> AsrManager::transcribeSinglePass(ModelSnapshot models, std::vector<float> samples,
                                                         TdtDecoderState* decoderState,
                                                         std::optional<Language> language) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t originalCount = samples.size();
    // After rounding to whole encoder frames, the window is zero-filled up to kMaxModelSamples.
    // actualLength is the rounded count, so the model reads the real audio plus less than one
    // frame of zeros.
    auto [padded, actualLength] = padAudioToEncoderFrames(std::move(samples), true);
    if (padded.size() < static_cast<std::size_t>(kMaxModelSamples)) padded.resize(kMaxModelSamples, 0.0f);
    // The vocabulary pointer is kept before the snapshot is moved away, because the text and
    // timings below need it.
    auto vocabulary = models.vocabulary;
    auto segment = co_await transcribeSegment(std::move(models), std::move(padded), actualLength, std::nullopt,
                                              decoderState, 0, 0, true, language);
    if (!segment) co_return platform::fail(segment.error());
    // Processing time is measured from this function's own start, not from transcribeCore's.
    const double processingTime = secondsSince(start);
    const auto& hypothesis = segment->first;
    const std::string text = tokensToText(hypothesis.ySequence, *vocabulary);
    ASRResult result;
    result.confidence = calculateConfidence(static_cast<int>(hypothesis.ySequence.size()), isBlankText(text),
                                            hypothesis.tokenConfidences);
    result.tokenTimings = createTokenTimings(hypothesis.ySequence, hypothesis.timestamps,
                                             hypothesis.tokenConfidences, hypothesis.tokenDurations, *vocabulary);
    result.text = text;
    // Duration uses the count before padding: 24000 samples at 16000 Hz gives 1.5 s.
    result.duration = static_cast<double>(originalCount) / config_.sampleRate();
    result.processingTime = processingTime;
    co_return result;
}

Task<Result<ASRResult>> AsrManager::transcribe(platform::PcmBuffer buffer, TdtDecoderState* decoderState,
                                               std::optional<Language> language) {
    co_await stayOrResumeOn(strand_);
    // Resamples to the converter's target format, then takes the same path as raw samples.
    auto samples = audioConverter_.resampleBuffer(buffer);
    if (!samples) co_return platform::fail(samples.error());
    co_return co_await transcribe(std::move(*samples), decoderState, language);
}

Task<Result<ASRResult>> AsrManager::transcribe(std::filesystem::path url, TdtDecoderState* decoderState,
                                               std::optional<Language> language) {
    co_await stayOrResumeOn(strand_);
    // With streaming on, the output sample count is estimated from the file's length and rate, and
    // a file above streamingThreshold is decoded from disk. For example, a 44100 Hz file of
    // 1,323,000 frames estimates 16000 / 44100 × 1,323,000 = 480,000, which equals the default
    // threshold and so stays in memory.
    if (config_.streamingEnabled()) {
        auto file = audioConverter_.openAudioFile(url);
        if (!file) co_return platform::fail(file.error());
        const double fileRate = (*file)->processingFormat().sampleRate;
        const double estimate =
            std::ceil(static_cast<double>(config_.sampleRate()) / fileRate * static_cast<double>((*file)->length()));
        if (estimate > static_cast<double>(config_.streamingThreshold()))
            co_return co_await transcribeDiskBacked(std::move(url), language);
    }
    auto samples = audioConverter_.resampleAudioFile(url);
    if (!samples) co_return platform::fail(samples.error());
    co_return co_await transcribe(std::move(*samples), decoderState, language);
}

Task<Result<ASRResult>> AsrManager::transcribeDiskBacked(std::filesystem::path url, std::optional<Language> language) {
    co_await stayOrResumeOn(strand_);
    ModelSnapshot models = snapshot();
    if (!available(models)) co_return asrFailure(ASRError::notInitialized());
    const auto start = std::chrono::steady_clock::now();
    AudioSourceFactory factory;
    factory.temporaryDirectory = dependencies_.temporaryDirectory;
    auto made = factory.makeDiskBackedSource(url, config_.sampleRate());
    if (!made) co_return platform::fail(made.error());
    auto source = std::make_shared<const DiskBackedAudioSampleSource>(made->source);
    const std::int64_t total = source->sampleCount();
    // The temporary file is cleaned up before too-short audio is rejected.
    if (total < static_cast<std::int64_t>(static_cast<double>(config_.sampleRate()) * 0.3)) {
        source->cleanup();
        co_return asrFailure(ASRError::invalidAudioData());
    }
    // A progress session is opened only when the file is longer than one model window.
    const bool longRun = total > kMaxModelSamples;
    if (longRun) (void)co_await progressEmitter_->ensureSession();
    ChunkProcessor processor;
    processor.sampleSource = source;
    processor.totalSamples = total;
    auto result =
        co_await processor.process(shared_from_this(), std::move(models), start, progressHandler(), language);
    co_await stayOrResumeOn(strand_);
    // The disk source is cleaned up on the strand, whatever the result.
    source->cleanup();
    if (!longRun) co_return result;
    co_return co_await endLongRun(std::move(result));
}

// Holds the manager weakly, so progress reported after the manager is gone is dropped silently.
Task<void> AsrManager::ProgressHandler::operator()(double progress) const {
    auto owner = manager.lock();
    if (!owner) co_return;
    co_await owner->progressEmitter_->report(progress);
}

}  // namespace auralith
