/*
 * Runs streaming speech recognition over overlapping windows. Buffers sent to streamAudio queue in
 * a channel; a recognition loop resumed on the strand resamples them into a sample buffer. Each
 * time the chunk plus right context has arrived, a window with left context is transcribed by
 * AsrManager. Each window's tokens advance a shared decoder state, are shifted to stream frames,
 * may be rescored against a custom vocabulary, and fold into confirmed and volatile transcripts
 * sent to the latest updates channel. loadModels or initialize must come before start; finish
 * drains the input, flushes the rest and returns the text. Values read by callers are guarded by
 * mutex_.
 */
#include "Auralith/asr/slidingwindow/SlidingWindowAsrManager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "Auralith/asr/ASRError.h"
#include "platform/ml/Model.h"
#include "platform/values/Number.h"

namespace auralith {

using platform::Error;
using platform::Result;
using platform::Status;
using platform::Task;

// ---- Configuration and values

const SlidingWindowAsrConfig& SlidingWindowAsrConfig::defaultValue() {
    static const SlidingWindowAsrConfig config{15.0, 2.0, 10.0, 2.0, 10.0, 0.85};
    return config;
}

const SlidingWindowAsrConfig& SlidingWindowAsrConfig::shortContext() {
    static const SlidingWindowAsrConfig config{11.0, 1.0, 2.0, 2.0, 10.0, 0.8};
    return config;
}

// The second field is half the chunk, capped at 1 second; other fields are fixed. Example: chunk
// 1.5 gives 0.75, and chunk 4 gives 1.0.
SlidingWindowAsrConfig SlidingWindowAsrConfig::withChunkAndThreshold(double chunkSeconds, double confirmationThreshold) {
    return {chunkSeconds, std::min(chunkSeconds * 0.5, 1.0), 10.0, 2.0, 10.0, confirmationThreshold};
}

// Same config, with the two arguments taken in the opposite order.
SlidingWindowAsrConfig SlidingWindowAsrConfig::withThresholdAndChunk(double confirmationThreshold, double chunkSeconds) {
    return withChunkAndThreshold(chunkSeconds, confirmationThreshold);
}

// One token string per timing, in timing order.
std::vector<std::string> SlidingWindowTranscriptionUpdate::tokens() const {
    std::vector<std::string> out;
    out.reserve(tokenTimings.size());
    for (const auto& timing : tokenTimings) out.push_back(timing.token);
    return out;
}

// Any source other than microphone is named system.
std::string_view caseName(AudioSource source) {
    return source == AudioSource::microphone ? "microphone" : "system";
}

namespace {
// These names become the Error's caseName; the final return is reached only for a value outside
// the enum.
const char* errorCaseName(SlidingWindowAsrError::Case c) {
    using C = SlidingWindowAsrError::Case;
    switch (c) {
        case C::streamAlreadyExists: return "streamAlreadyExists";
        case C::audioBufferProcessingFailed: return "audioBufferProcessingFailed";
        case C::audioConversionFailed: return "audioConversionFailed";
        case C::modelProcessingFailed: return "modelProcessingFailed";
        case C::invalidConfiguration: return "invalidConfiguration";
        case C::modelsNotLoaded: return "modelsNotLoaded";
        case C::bufferOverflow: return "bufferOverflow";
    }
    return "unknown";
}

// Held through a shared pointer, so copies of an error share one cause.
std::shared_ptr<const Error> keep(Error e) { return std::make_shared<const Error>(std::move(e)); }

// "<case>(<description>)", with the cause's case when there is one.
std::string render(const Error& error) {
    std::string text = error.caseName + "(";
    if (error.underlying) text += error.underlying->caseName + ": ";
    return text + error.description + ")";
}

std::string joinNonEmpty(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + " " + b;
}
}  // namespace

// The wrapping factories fix the source to microphone; source appears only in the
// streamAlreadyExists description.
SlidingWindowAsrError SlidingWindowAsrError::audioBufferProcessingFailed(Error underlying) {
    return {Case::audioBufferProcessingFailed, AudioSource::microphone, keep(std::move(underlying)), {}};
}
SlidingWindowAsrError SlidingWindowAsrError::audioConversionFailed(Error underlying) {
    return {Case::audioConversionFailed, AudioSource::microphone, keep(std::move(underlying)), {}};
}
SlidingWindowAsrError SlidingWindowAsrError::modelProcessingFailed(Error underlying) {
    return {Case::modelProcessingFailed, AudioSource::microphone, keep(std::move(underlying)), {}};
}

// Wrapped cases append the cause's description, or nothing when there is no cause;
// invalidConfiguration uses its own message instead.
std::string SlidingWindowAsrError::description() const {
    const std::string cause = underlying ? underlying->description : std::string();
    switch (kind) {
        case Case::streamAlreadyExists: return "A stream already exists for source: " + std::string(caseName(source));
        case Case::audioBufferProcessingFailed: return "Audio buffer processing failed: " + cause;
        case Case::audioConversionFailed: return "Audio conversion failed: " + cause;
        case Case::modelProcessingFailed: return "Model processing failed: " + cause;
        case Case::invalidConfiguration: return "Invalid configuration: " + message;
        case Case::modelsNotLoaded: return "ASR models have not been loaded";
        case Case::bufferOverflow: return "Audio buffer overflow occurred";
    }
    return {};
}

// The case's integer value becomes the error code, which isSlidingWindowAsrError and
// attemptErrorRecovery compare against, so reordering Case changes every code.
Error toError(const SlidingWindowAsrError& error) {
    return Error::make(kSlidingWindowAsrErrorDomain, static_cast<int>(error.kind), errorCaseName(error.kind),
                       error.description(), error.underlying);
}

bool isSlidingWindowAsrError(const Error& error, SlidingWindowAsrError::Case kind) {
    return error.is(kSlidingWindowAsrErrorDomain, static_cast<int>(kind));
}

// ---- The recogniser

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrManager::create(SlidingWindowAsrConfig config,
                                                                         Dependencies dependencies) {
    // Always owned by a shared_ptr, because the async methods call shared_from_this to stay alive
    // across suspensions.
    return std::shared_ptr<SlidingWindowAsrManager>(new SlidingWindowAsrManager(config, std::move(dependencies)));
}

// audioConverter_ and strand_ read dependencies_ after it is moved in, so dependencies_ must stay
// declared before them. A missing media or executor falls back to the process-wide default. The
// executor pointer is then filled in, so later code can dereference it unchecked.
SlidingWindowAsrManager::SlidingWindowAsrManager(SlidingWindowAsrConfig config, Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      audioConverter_(AudioConverter::defaultTargetFormat(), false,
                      dependencies_.media ? *dependencies_.media : platform::systemAudioMedia()),
      config_(config),
      strand_(dependencies_.executor ? *dependencies_.executor : platform::ml::predictionExecutor()) {
    if (!dependencies_.executor) dependencies_.executor = &platform::ml::predictionExecutor();
    logger_.info("Initialized SlidingWindowAsrManager with config: chunk=" + platform::formatShortest(config_.chunkSeconds) +
                 "s left=" + platform::formatShortest(config_.leftContextSeconds) +
                 "s right=" + platform::formatShortest(config_.rightContextSeconds) + "s");
}

// Finishing the input channel lets a loop blocked on it end.
SlidingWindowAsrManager::~SlidingWindowAsrManager() { inputSequence_.finish(); }

std::string SlidingWindowAsrManager::volatileTranscript() const {
    std::lock_guard lock(mutex_);
    return volatileTranscript_;
}
std::string SlidingWindowAsrManager::confirmedTranscript() const {
    std::lock_guard lock(mutex_);
    return confirmedTranscript_;
}
AudioSource SlidingWindowAsrManager::audioSource() const {
    std::lock_guard lock(mutex_);
    return audioSource_;
}
bool SlidingWindowAsrManager::hasAsrManager() const {
    std::lock_guard lock(mutex_);
    return hasAsrManager_;
}
bool SlidingWindowAsrManager::isVocabularyBoostingConfigured() const {
    std::lock_guard lock(mutex_);
    return boostingConfigured_;
}
std::optional<ContextBiasingConstants::VocabSizeConfig> SlidingWindowAsrManager::vocabSizeConfig() const {
    std::lock_guard lock(mutex_);
    return vocabSizeConfig_;
}

// Fetches and loads the v3 models with an int8 encoder from the model source, then hands them to
// initialize; a download or load error is returned unchanged.
Task<Status> SlidingWindowAsrManager::loadModels(std::optional<std::filesystem::path> directory,
                                                 DownloadUtils::ProgressHandler progress) {
    auto self = shared_from_this();
    co_await platform::resumeOn(strand_);
    logger_.info("Loading ASR models...");
    if (!dependencies_.modelSource)
        co_return platform::fail(toError(SlidingWindowAsrError::invalidConfiguration("no model source to load from")));
    auto downloaded = co_await AsrModels::download(*dependencies_.modelSource, std::move(directory), false,
                                                   AsrModelVersion::v3, ParakeetEncoderPrecision::int8, progress);
    if (!downloaded) co_return platform::fail(downloaded.error());
    auto loaded = co_await AsrModels::load(*dependencies_.modelSource, *downloaded, std::nullopt, AsrModelVersion::v3,
                                           ParakeetEncoderPrecision::int8, progress);
    if (!loaded) co_return platform::fail(loaded.error());
    co_return co_await initialize(std::move(*loaded));
}

// hasAsrManager_ becomes true before the models finish initialising. The local copy keeps the
// manager alive through the await even if cleanup resets asrManager_. The second resumeOn brings
// the coroutine back to the strand.
Task<Status> SlidingWindowAsrManager::initialize(AsrModels models) {
    auto self = shared_from_this();
    co_await platform::resumeOn(strand_);
    logger_.info("Loading SlidingWindowAsrManager with provided models");
    asrManager_ = AsrManager::create(ASRConfig::defaultValue(), std::nullopt, dependencies_.asr);
    {
        std::lock_guard lock(mutex_);
        hasAsrManager_ = true;
    }
    auto manager = asrManager_;
    co_await manager->initialize(std::move(models));
    co_await platform::resumeOn(strand_);
    logger_.info("SlidingWindowAsrManager loaded successfully");
    co_return platform::ok();
}

// The layer count comes from the manager when one exists; otherwise it is 2.
Result<TdtDecoderState> SlidingWindowAsrManager::makeDecoderState() const {
    return TdtDecoderState::make(asrManager_ ? asrManager_->decoderLayerCount() : 2);
}

// Requires loaded models and no running loop. It resets the decoder and segment bookkeeping, then
// spawns the loop on the executor, reading inputSequence_. The sample buffer and window positions
// are left as they are; reset clears those.
Task<Status> SlidingWindowAsrManager::start(AudioSource source) {
    auto self = shared_from_this();
    co_await platform::resumeOn(strand_);
    if (!asrManager_) co_return platform::fail(toError(ASRError::notInitialized()));
    // One reader per input channel: a second loop would split the stream.
    if (auto running = recognizerTask(); running.valid() && !running.done())
        co_return platform::fail(toError(SlidingWindowAsrError::invalidConfiguration(
            "a recognition task is already running for source: " + std::string(caseName(audioSource())))));
    logger_.info("Starting sliding-window ASR engine for source: " + std::string(caseName(source)) + "...");
    {
        std::lock_guard lock(mutex_);
        audioSource_ = source;
    }
    auto state = makeDecoderState();
    if (state) decoderState_ = std::move(*state);
    else decoderState_.reset();  // each window then reports the missing state
    segmentIndex_ = 0;
    lastProcessedFrame_ = 0;
    accumulatedTokens_.clear();
    startTime_ = platform::Date::now();
    {
        std::lock_guard lock(mutex_);
        recognizerTask_ = platform::spawn(*dependencies_.executor, recognitionLoop(self, inputSequence_));
    }
    logger_.info("Sliding-window ASR engine started successfully");
    co_return platform::ok();
}

// Buffers wait in the channel until the recognition loop reads them.
void SlidingWindowAsrManager::streamAudio(platform::PcmBuffer buffer) { inputSequence_.send(std::move(buffer)); }

// Each call replaces the stored channel, so only the most recent caller receives window updates.
platform::Channel<SlidingWindowTranscriptionUpdate> SlidingWindowAsrManager::transcriptionUpdates() {
    platform::Channel<SlidingWindowTranscriptionUpdate> updates;
    {
        std::lock_guard lock(mutex_);
        updateContinuation_ = updates;
    }
    // When this stream's consumer stops, a background job forgets the
    // current stream (whichever it is by then), as long as we live.
    std::weak_ptr<SlidingWindowAsrManager> weak = weak_from_this();
    platform::Executor* executor = dependencies_.executor;
    updates.onConsumerStopped([weak, executor] {
        executor->post([weak] {
            if (auto self = weak.lock()) {
                std::lock_guard lock(self->mutex_);
                self->updateContinuation_.reset();
            }
        });
    });
    return updates;
}

// Closing the input lets the loop flush the remaining audio before the await returns. With
// boosting configured, the joined transcripts carry the rescored text. Otherwise the accumulated
// tokens are decoded as one sequence, and the joined transcripts are used only when there are no
// tokens or no manager.
Task<Result<std::string>> SlidingWindowAsrManager::finish() {
    auto self = shared_from_this();
    co_await platform::resumeOn(strand_);
    logger_.info("Finishing sliding-window ASR...");
    inputSequence_.finish();
    if (auto task = recognizerTask(); task.valid()) {
        co_await task;
        co_await platform::resumeOn(strand_);
    }
    std::string text;
    const std::string confirmed = confirmedTranscript();
    const std::string volatileText = volatileTranscript();
    if (customVocabulary_ && vocabularyRescorer_) text = joinNonEmpty(confirmed, volatileText);
    else if (!accumulatedTokens_.empty() && asrManager_) text = asrManager_->tokensToText(accumulatedTokens_);
    else text = joinNonEmpty(confirmed, volatileText);
    logger_.info(fmt::format("Final transcription: {} characters", text.size()));
    co_return text;
}

// Clears the text, the sample buffer and the window positions, and rebuilds the decoder state only
// when models are loaded. The recognition loop and the updates channel keep running.
Task<void> SlidingWindowAsrManager::reset() {
    auto self = shared_from_this();
    co_await platform::resumeOn(strand_);
    {
        std::lock_guard lock(mutex_);
        volatileTranscript_.clear();
        confirmedTranscript_.clear();
    }
    processedChunks_ = 0;
    startTime_ = platform::Date::now();
    sampleBuffer_.clear();
    bufferStartIndex_ = 0;
    nextWindowCenterStart_ = 0;
    if (asrManager_) {
        auto state = makeDecoderState();
        if (state) decoderState_ = std::move(*state);
        else decoderState_.reset();
    }
    segmentIndex_ = 0;
    lastProcessedFrame_ = 0;
    accumulatedTokens_.clear();
    logger_.info("SlidingWindowAsrManager reset for source: " + std::string(caseName(audioSource())));
}

// cancel stops the loop and ends the updates channel before the models are released and
// hasAsrManager_ turns false.
Task<void> SlidingWindowAsrManager::cleanup() {
    auto self = shared_from_this();
    co_await platform::resumeOn(strand_);
    cancel();
    if (asrManager_) asrManager_->cleanup();
    asrManager_.reset();
    {
        std::lock_guard lock(mutex_);
        hasAsrManager_ = false;
    }
    logger_.info("SlidingWindowAsrManager resources cleaned up");
}

// Runs on whatever thread calls it: the task and channel are copied under the lock and acted on
// after it is released. The stored channel is finished but kept.
void SlidingWindowAsrManager::cancel() {
    inputSequence_.finish();
    platform::JoinHandle<void> task;
    std::optional<platform::Channel<SlidingWindowTranscriptionUpdate>> updates;
    {
        std::lock_guard lock(mutex_);
        task = recognizerTask_;
        updates = updateContinuation_;
    }
    if (task.valid()) task.cancel();
    if (updates) updates->finish();
    logger_.info("SlidingWindowAsrManager cancelled");
}

// ---- The recognition loop and its windows

Task<void> SlidingWindowAsrManager::recognitionLoop(std::shared_ptr<SlidingWindowAsrManager> self,
                                                    platform::Channel<platform::PcmBuffer> input) {
    co_await platform::resumeOn(self->strand_);
    self->logger_.info("Recognition task started, waiting for audio...");
    for (;;) {
        auto next = co_await input.next();
        // The channel wakes us on the strand already; a hop per buffer would
        // cost more than the buffer's own work.
        if (!self->strand_.isCurrent()) co_await platform::resumeOn(self->strand_);
        // A cancellation while waiting ends the input as a close does.
        if (!next || !*next) break;
        // A failed resample is logged and recovered from, and the loop moves on to the next
        // buffer. A cancellation returns at once, without flushing.
        auto samples = self->audioConverter_.resampleBuffer(**next);
        if (!samples) {
            const auto stop = co_await platform::currentStopToken();
            if (samples.error().isCancellation() || stop.stop_requested()) co_return;
            const Error wrapped = toError(SlidingWindowAsrError::audioBufferProcessingFailed(samples.error()));
            self->logger_.error("Audio buffer processing error: " + wrapped.description);
            self->attemptErrorRecovery(wrapped);
            continue;
        }
        co_await self->appendAndProcess(std::move(*samples));
    }
    // Reached only when the input ends, not on cancellation, so the audio no full window covered
    // is still decoded.
    co_await self->flushRemainingAudio();
    self->logger_.info("Recognition task completed");
}

// Drops the samples before the next window's left context; bufferStartIndex_ stays the stream
// index of sampleBuffer_[0]. Example: L = 160000 with the next centre at 480000 keeps from 320000,
// so with bufferStartIndex_ at 160000, 160000 samples are erased.
void SlidingWindowAsrManager::trimBuffer() {
    const auto L = static_cast<std::int64_t>(config_.leftContextSeconds * kSampleRate);
    const std::int64_t keep = std::max<std::int64_t>(0, nextWindowCenterStart_ - L);
    const std::int64_t drop = keep - bufferStartIndex_;
    if (drop > 0 && drop <= static_cast<std::int64_t>(sampleBuffer_.size())) {
        sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + drop);
        bufferStartIndex_ += drop;
    }
}

// Decodes every window the buffer now covers. The centre chunk C plus right context R must have
// arrived, and the window starts L before the centre, clamped at 0. Example: C = 16000, L = 32000,
// R = 16000 and a centre at 48000 wait for 80000 samples, then decode samples 16000..80000 with
// the chunk 48000..64000.
Task<void> SlidingWindowAsrManager::appendAndProcess(std::vector<float> samples) {
    sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
    for (;;) {
        const auto C = static_cast<std::int64_t>(config_.chunkSeconds * kSampleRate);
        const auto L = static_cast<std::int64_t>(config_.leftContextSeconds * kSampleRate);
        const auto R = static_cast<std::int64_t>(config_.rightContextSeconds * kSampleRate);
        const std::int64_t windowEnd = nextWindowCenterStart_ + C + R;
        if (receivedSamples() < windowEnd) break;
        const std::int64_t windowStart = std::max<std::int64_t>(0, nextWindowCenterStart_ - L);
        const std::int64_t from = std::max<std::int64_t>(0, windowStart - bufferStartIndex_);
        const std::int64_t to = windowEnd - bufferStartIndex_;
        // from >= to means the window lies wholly before the kept buffer; stopping avoids an empty
        // or reversed slice.
        if (from >= to) break;
        std::vector<float> window(sampleBuffer_.begin() + from, sampleBuffer_.begin() + to);
        co_await processWindow(std::move(window), windowStart, nextWindowCenterStart_, nextWindowCenterStart_ + C,
                               false);
        nextWindowCenterStart_ += C;
        trimBuffer();
        // Without progress (a chunk length under one sample) the loop would never end.
        if (C <= 0) break;
    }
}

// Final windows take no right context, and the last centre is shorter than C when less audio
// remains; the window that reaches the last received sample is flagged last. Example: 40000
// remaining samples with C = 16000 give centres of 16000, 16000 and 8000.
Task<void> SlidingWindowAsrManager::flushRemainingAudio() {
    std::int64_t end = receivedSamples();
    while (nextWindowCenterStart_ < end) {
        const auto C = static_cast<std::int64_t>(config_.chunkSeconds * kSampleRate);
        const auto L = static_cast<std::int64_t>(config_.leftContextSeconds * kSampleRate);
        const std::int64_t len = std::min(end - nextWindowCenterStart_, C);
        if (len <= 0) break;
        const std::int64_t windowStart = std::max<std::int64_t>(0, nextWindowCenterStart_ - L);
        const std::int64_t centerEnd = nextWindowCenterStart_ + len;
        const std::int64_t from = std::max<std::int64_t>(0, windowStart - bufferStartIndex_);
        const std::int64_t to = centerEnd - bufferStartIndex_;
        // Also stops when the slice would run past the samples held.
        if (from >= to || to > static_cast<std::int64_t>(sampleBuffer_.size())) break;
        std::vector<float> window(sampleBuffer_.begin() + from, sampleBuffer_.begin() + to);
        co_await processWindow(std::move(window), windowStart, nextWindowCenterStart_, centerEnd, centerEnd >= end);
        nextWindowCenterStart_ += len;
        trimBuffer();
        end = receivedSamples();
    }
}

// Transcribes one window and commits the decoder state only on success. It then maps token frames
// to stream frames, updates the transcripts and sends an update.
Task<void> SlidingWindowAsrManager::processWindow(std::vector<float> window, std::int64_t windowStart,
                                                  std::int64_t chunkStart, std::int64_t chunkEnd, bool isLastChunk) {
    platform::Executor& clock = *dependencies_.executor;
    const auto began = clock.now();
    if (!decoderState_) {
        logger_.error("Decoder state not initialized");
        co_return;
    }
    if (!asrManager_) co_return;
    auto manager = asrManager_;

    constexpr int kFrame = AsrManager::kEncoderFrameSamples;
    const bool published = manager->snapshot().published != nullptr;
    std::vector<float> samples;
    int validLength = 0;
    int frames = 0;
    int firstFrame = 0;
    if (published) {
        // The encoder hears the whole window; the decoder takes the chunk's frames only.
        validLength = static_cast<int>(window.size());
        // firstFrame skips the left-context frames, using floor division. frames counts up to the
        // chunk's end, or every frame rounded up for the last chunk.
        firstFrame = static_cast<int>((chunkStart - windowStart) / kFrame);
        frames = isLastChunk ? (validLength + kFrame - 1) / kFrame : static_cast<int>((chunkEnd - windowStart) / kFrame);
        samples = window;
    } else {
        // Without a published snapshot the whole window is decoded, padded to whole encoder frames
        // and to at least kModelSamples; validLength marks where real audio ends.
        auto [padded, length] = AsrManager::padAudioToEncoderFrames(window, accumulatedTokens_.empty());
        if (padded.size() < static_cast<std::size_t>(kModelSamples)) padded.resize(kModelSamples, 0.0f);
        validLength = length;
        frames = (validLength + kFrame - 1) / kFrame;
        samples = std::move(padded);
    }
    // Decoding works on a copy, so a failed or cancelled window leaves decoderState_ untouched.
    TdtDecoderState state = *decoderState_;
    auto segment = co_await manager->transcribeSegment(std::move(samples), validLength, frames, &state, firstFrame, 0,
                                                       isLastChunk, std::nullopt);
    const auto stop = co_await platform::currentStopToken();
    if (!segment) {
        if (segment.error().isCancellation() || stop.stop_requested()) co_return;
        const Error wrapped = toError(SlidingWindowAsrError::modelProcessingFailed(segment.error()));
        logger_.error("Model processing error: " + wrapped.description);
        attemptErrorRecovery(wrapped);
        co_return;
    }
    if (stop.stop_requested()) co_return;
    const TdtHypothesis& hypothesis = segment->first;
    std::vector<int> tokens = hypothesis.ySequence;
    std::vector<int> frameIndices = hypothesis.timestamps;
    std::vector<float> confidences = hypothesis.tokenConfidences;
    // Pads to one frame and one confidence per token, repeating the last frame (0 when there is
    // none) with confidence 1.
    frameIndices.resize(tokens.size(), frameIndices.empty() ? 0 : frameIndices.back());
    confidences.resize(tokens.size(), 1.0f);
    // Published windows never decode a frame twice, so a repeat at a seam is speech.
    if (!published && !accumulatedTokens_.empty() && !tokens.empty()) {
        // Tokens repeated from earlier windows are dropped from the front, and the same number of
        // frames and confidences go with them, capped at the frames present.
        auto [kept, removed] = manager->removeDuplicateTokenSequence(accumulatedTokens_, tokens, kMaxOverlap);
        if (removed >= 1) {
            const auto cut = std::min<std::size_t>(static_cast<std::size_t>(removed), frameIndices.size());
            frameIndices.erase(frameIndices.begin(), frameIndices.begin() + cut);
            confidences.erase(confidences.begin(), confidences.begin() + cut);
        }
        tokens = std::move(kept);
    }
    decoderState_ = state;
    // Window frames count from windowStart, so adding its whole frame count makes them
    // stream-relative.
    const int shift = static_cast<int>(windowStart / AsrManager::kEncoderFrameSamples);
    if (shift != 0)
        for (int& f : frameIndices) f += shift;
    const double processingTime = std::chrono::duration<double>(clock.now() - began).count();

    // Checked again because cleanup may have reset the manager during the awaits; the local copy
    // is still used for the calls below.
    if (!asrManager_) co_return;
    std::string text = manager->tokensToText(tokens);
    auto tokenTimings = manager->createTokenTimings(tokens, frameIndices, confidences, {});
    const float confidence =
        manager->calculateConfidence(static_cast<int>(tokens.size()), AsrManager::isBlankText(text), confidences);

    // accumulatedTokens_ feeds later duplicate removal and finish's final text.
    accumulatedTokens_.insert(accumulatedTokens_.end(), tokens.begin(), tokens.end());
    int largest = 0;
    for (int f : frameIndices) largest = std::max(largest, f);
    lastProcessedFrame_ = std::max<std::int64_t>(lastProcessedFrame_, largest);
    segmentIndex_ += 1;
    processedChunks_ += 1;
    logger_.debug(fmt::format("Chunk {}: '{}', time: {:.3f}s)", processedChunks_, text, processingTime));

    const double received = static_cast<double>(receivedSamples()) / 16000.0;
    // Confirmation needs both the confidence threshold and enough received audio. Example: with
    // threshold 0.85 and a 2-second minimum, a 0.9 window after 1.5 s stays volatile.
    const bool shouldConfirm = confidence >= config_.confirmationThreshold && received >= config_.minContextForConfirmation;

    if (shouldConfirm && customVocabulary_ && vocabularyRescorer_ && asrManager_) {
        // Token times count from the stream's start, the spotter's frames from the window's.
        std::vector<TokenTiming> windowTimings = tokenTimings;
        const double offset = static_cast<double>(windowStart) / 16000.0;
        for (auto& t : windowTimings) {
            t.startTime -= offset;
            t.endTime -= offset;
        }
        // window is the full window including left context, matching the shifted timings; a failed
        // or unchanged rescoring keeps the model's text.
        auto rescored = co_await applyVocabularyRescoring(text, std::move(windowTimings), window);
        if (rescored) text = rescored->text;
    }

    updateTranscripts(WindowResult{text, confidence}, shouldConfirm);

    SlidingWindowTranscriptionUpdate update{text, shouldConfirm, confidence, platform::Date::now(),
                                            std::vector<std::int64_t>(tokens.begin(), tokens.end()),
                                            std::move(tokenTimings)};
    // Copied under the lock and sent outside it, so a slow consumer never holds mutex_.
    std::optional<platform::Channel<SlidingWindowTranscriptionUpdate>> updates;
    {
        std::lock_guard lock(mutex_);
        updates = updateContinuation_;
    }
    if (updates) updates->send(std::move(update));
}

// shouldConfirm changes only the log line here. Example: after windows A then B, confirmed is "A"
// and volatile is "B".
void SlidingWindowAsrManager::updateTranscripts(const WindowResult& result, bool shouldConfirm) {
    const double received = static_cast<double>(receivedSamples()) / 16000.0;
    {
        // Windows tile the stream: the text the new window follows is final
        // either way, so it is never lost when the new one stays volatile.
        std::lock_guard lock(mutex_);
        if (!volatileTranscript_.empty()) confirmedTranscript_ = joinNonEmpty(confirmedTranscript_, volatileTranscript_);
        volatileTranscript_ = result.text;
    }
    const std::string confidence = platform::formatShortest(result.confidence);
    if (shouldConfirm) {
        logger_.debug(fmt::format("CONFIRMED ({}, {:.1f}s context): promoted to confirmed; new volatile '{}'",
                                  confidence, received, result.text));
    } else {
        const std::string reason = received >= config_.minContextForConfirmation
                                       ? std::string("low confidence")
                                       : fmt::format("insufficient context ({:.1f}s)", received);
        logger_.debug(fmt::format("VOLATILE ({}): {} - updated volatile '{}'", confidence, reason, result.text));
    }
}

// Errors from other domains reset the decoder state. Of this domain's cases only
// modelProcessingFailed does; the rest only log.
void SlidingWindowAsrManager::attemptErrorRecovery(const Error& error) {
    logger_.warning("Attempting error recovery for: " + render(error));
    using C = SlidingWindowAsrError::Case;
    if (error.domain != kSlidingWindowAsrErrorDomain) {
        resetDecoderState();
        return;
    }
    switch (static_cast<C>(error.code)) {
        case C::streamAlreadyExists: logger_.error("Stream already exists - cannot recover automatically"); break;
        case C::audioBufferProcessingFailed: logger_.info("Recovering from audio buffer error"); break;
        case C::audioConversionFailed: logger_.info("Recovering from audio conversion error"); break;
        case C::modelProcessingFailed:
            logger_.info("Recovering from model processing error - resetting decoder state");
            resetDecoderState();
            break;
        case C::invalidConfiguration: logger_.error("Configuration error cannot be recovered automatically"); break;
        case C::modelsNotLoaded: logger_.error("Models not loaded - cannot recover automatically"); break;
        case C::bufferOverflow: logger_.info("Buffer overflow handled automatically"); break;
        default: resetDecoderState(); break;
    }
}

void SlidingWindowAsrManager::resetDecoderState() {
    // Without models there is no layer count to rebuild from, so the state is left as it is.
    if (!asrManager_) return;
    auto state = makeDecoderState();
    if (!state) {
        // Without a state every window reports it; nothing else can be done here.
        decoderState_.reset();
        logger_.error("Decoder state reset failed: " + state.error().description);
        return;
    }
    decoderState_ = std::move(*state);
    logger_.info("Successfully reset decoder state during error recovery");
}

// ---- Vocabulary boosting

Task<Status> SlidingWindowAsrManager::configureVocabularyBoosting(CustomVocabularyContext vocabulary,
                                                                  CtcModels ctcModels,
                                                                  std::optional<VocabularyRescorer::Config> rescorerConfig) {
    // Stores the vocabulary and a new spotter, picks size settings from the term count, then
    // builds the rescorer from a copy of the spotter and the CTC variant's cache directory. A
    // failed creation returns its error without setting vocabularyRescorer_ or
    // boostingConfigured_, though customVocabulary_ and ctcSpotter_ are already replaced.
    auto self = shared_from_this();
    co_await platform::resumeOn(strand_);
    const std::size_t termCount = vocabulary.terms.size();
    customVocabulary_ = vocabulary;
    ctcSpotter_ = std::make_shared<CtcKeywordSpotter>(ctcModels, static_cast<int>(ctcModels.vocabulary.size()));
    {
        std::lock_guard lock(mutex_);
        vocabSizeConfig_ = ContextBiasingConstants::configForVocabSize(termCount);
    }
    const auto environment = dependencies_.environment ? *dependencies_.environment : platform::Environment::fromProcess();
    const auto directory = CtcModels::defaultCacheDirectory(environment, ctcModels.variant);
    auto rescorer = co_await VocabularyRescorer::create(std::make_shared<const CtcKeywordSpotter>(*ctcSpotter_),
                                                        vocabulary, rescorerConfig.value_or(VocabularyRescorer::Config{}),
                                                        directory, environment);
    co_await platform::resumeOn(strand_);
    if (!rescorer) co_return platform::fail(rescorer.error());
    vocabularyRescorer_ = std::make_shared<VocabularyRescorer>(std::move(*rescorer));
    {
        std::lock_guard lock(mutex_);
        boostingConfigured_ = true;
    }
    logger_.info(fmt::format("Vocabulary boosting configured with {} terms (isLargeVocab: {})", termCount,
                             termCount > static_cast<std::size_t>(ContextBiasingConstants::smallVocabThreshold)
                                 ? "true"
                                 : "false"));
    co_return platform::ok();
}

Task<std::optional<VocabularyRescorer::RescoreOutput>> SlidingWindowAsrManager::applyVocabularyRescoring(
    std::string text, std::vector<TokenTiming> tokenTimings, std::vector<float> audioSamples) {
    // Returns nothing, so the caller keeps its text, when boosting is not set up or the audio is
    // empty. The same holds when spotting fails, yields no log probabilities, or changes nothing.
    if (!ctcSpotter_ || !vocabularyRescorer_ || !customVocabulary_ || audioSamples.empty()) co_return std::nullopt;
    auto spotter = ctcSpotter_;
    auto rescorer = vocabularyRescorer_;
    const CustomVocabularyContext vocabulary = *customVocabulary_;
    auto spotted = co_await spotter->spotKeywords(std::move(audioSamples), vocabulary, std::nullopt);
    if (!spotted) {
        logger_.warning("Vocabulary rescoring failed: " + spotted.error().description);
        co_return std::nullopt;
    }
    if (spotted->logProbs.empty()) {
        logger_.debug("Vocabulary rescoring skipped: no log probs from CTC");
        co_return std::nullopt;
    }
    const auto sizeConfig = vocabSizeConfig().value_or(
        ContextBiasingConstants::VocabSizeConfig{ContextBiasingConstants::fallbackMinSimilarity,
                                                 ContextBiasingConstants::defaultCbw});
    // The stricter of the vocabulary's own and the size-based minimum similarity applies; without
    // a size config the fallback constants are used.
    const float minSimilarity = std::max(vocabulary.minSimilarity, sizeConfig.minSimilarity);
    auto output = rescorer->rescore(text, tokenTimings, spotted->logProbs, spotted->frameDuration, sizeConfig.cbw,
                                    ContextBiasingConstants::defaultMarginSeconds, minSimilarity);
    if (!output.wasModified) co_return std::nullopt;
    logger_.info(fmt::format("Vocabulary rescoring applied {} replacement(s) in streaming chunk",
                             output.replacements.size()));
    for (const auto& r : output.replacements)
        if (r.shouldReplace)
            logger_.debug("  '" + r.originalWord + "' \u2192 '" + r.replacementWord.value_or("") + "'");
    co_return output;
}

}  // namespace auralith
