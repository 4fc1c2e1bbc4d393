#pragma once

// Live transcription with the whole-utterance transducer recogniser: the
// stream is cut into fixed chunks, each recognised with some audio before
// (left context) and after it (right context) as one window; the
// prediction-network state is carried from window to window and tokens that
// repeat the end of the previous output are removed at the seams. Every
// window's text goes out as an update, confirmed (final) or volatile.
//
// A published model set decodes only the chunk's own frames of each window:
// the context is heard by the encoder but not transcribed again, and the
// decoder carries on from where the previous chunk ended, so nothing is
// recognised twice or dropped at a seam. Its windows are not padded. Chunks
// and left contexts of whole 80 ms frames keep the seams exact.
//
// Operations run on the recogniser's strand; a wait (on the AsrManager, the
// keyword spotter, the recognition loop) lets other operations run. The
// recognition loop is one background task reading the input channel that
// `streamAudio` feeds from any thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Auralith/asr/AsrManager.h"
#include "Auralith/asr/AsrModels.h"
#include "Auralith/asr/TdtDecoderState.h"
#include "Auralith/asr/vocabulary/CtcKeywordSpotter.h"
#include "Auralith/asr/vocabulary/CtcModels.h"
#include "Auralith/asr/vocabulary/CustomVocabulary.h"
#include "Auralith/asr/vocabulary/VocabularyRescorer.h"
#include "Auralith/foundation/ASRResult.h"
#include "Auralith/foundation/AppLogger.h"
#include "Auralith/foundation/AudioConverter.h"
#include "Auralith/foundation/AudioSampleSource.h"
#include "platform/audio/AudioMedia.h"
#include "platform/audio/PcmBuffer.h"
#include "platform/runtime/Channel.h"
#include "platform/runtime/Strand.h"
#include "platform/runtime/Task.h"
#include "platform/values/Date.h"

namespace auralith {

struct SlidingWindowAsrConfig {
    double chunkSeconds = 15.0;
    double hypothesisChunkSeconds = 2.0;  // kept with the configuration; recognition does not read it
    double leftContextSeconds = 10.0;
    double rightContextSeconds = 2.0;
    double minContextForConfirmation = 10.0;
    double confirmationThreshold = 0.85;

    // 15 s chunks with 10 s left and 2 s right context.
    static const SlidingWindowAsrConfig& defaultValue();
    // 11 s chunks with 2 s left and 2 s right context.
    static const SlidingWindowAsrConfig& shortContext();
    // The chunk length and threshold given, the rest filled in.
    static SlidingWindowAsrConfig withChunkAndThreshold(double chunkSeconds, double confirmationThreshold);
    static SlidingWindowAsrConfig withThresholdAndChunk(double confirmationThreshold, double chunkSeconds);

    friend bool operator==(const SlidingWindowAsrConfig&, const SlidingWindowAsrConfig&) = default;
};

struct SlidingWindowTranscriptionUpdate {
    std::string text;
    bool isConfirmed = false;
    float confidence = 0;
    platform::Date timestamp;
    std::vector<std::int64_t> tokenIds;
    std::vector<TokenTiming> tokenTimings;  // seconds from the start of the stream

    std::vector<std::string> tokens() const;
};

struct SlidingWindowAsrError {
    enum class Case {
        streamAlreadyExists,
        audioBufferProcessingFailed,
        audioConversionFailed,
        modelProcessingFailed,
        invalidConfiguration,
        modelsNotLoaded,
        bufferOverflow,
    };
    Case kind = Case::modelsNotLoaded;
    AudioSource source = AudioSource::microphone;     // streamAlreadyExists
    std::shared_ptr<const platform::Error> underlying;  // the three failures
    std::string message;                              // invalidConfiguration

    static SlidingWindowAsrError streamAlreadyExists(AudioSource source) {
        return {Case::streamAlreadyExists, source, {}, {}};
    }
    static SlidingWindowAsrError audioBufferProcessingFailed(platform::Error underlying);
    static SlidingWindowAsrError audioConversionFailed(platform::Error underlying);
    static SlidingWindowAsrError modelProcessingFailed(platform::Error underlying);
    static SlidingWindowAsrError invalidConfiguration(std::string message) {
        return {Case::invalidConfiguration, AudioSource::microphone, {}, std::move(message)};
    }
    static SlidingWindowAsrError modelsNotLoaded() { return {Case::modelsNotLoaded, AudioSource::microphone, {}, {}}; }
    static SlidingWindowAsrError bufferOverflow() { return {Case::bufferOverflow, AudioSource::microphone, {}, {}}; }

    std::string description() const;
};

inline constexpr const char* kSlidingWindowAsrErrorDomain = "SlidingWindowAsrError";
// Domain "SlidingWindowAsrError", code = the case's position, the cause kept as the underlying error.
platform::Error toError(const SlidingWindowAsrError& error);
bool isSlidingWindowAsrError(const platform::Error& error, SlidingWindowAsrError::Case kind);

// "microphone" or "system".
std::string_view caseName(AudioSource source);

struct SlidingWindowAsrDependencies {
    platform::Executor* executor = nullptr;  // the strand's base and the loop's executor; default: the worker pool
    AsrManagerDependencies asr;              // for the AsrManager each `initialize` makes
    platform::AudioMedia* media = nullptr;   // the input converter's; default: the system's
    std::optional<AsrModelSource> modelSource;  // for loadModels; required there
    std::optional<platform::Environment> environment;  // where the CTC tokenizer is found; default: the process
};

class SlidingWindowAsrManager : public std::enable_shared_from_this<SlidingWindowAsrManager> {
public:
    using Dependencies = SlidingWindowAsrDependencies;
    static constexpr int kSampleRate = 16000;
    static constexpr int kModelSamples = AsrManager::kMaxModelSamples;
    static constexpr int kMaxOverlap = 12;

    static std::shared_ptr<SlidingWindowAsrManager> create(SlidingWindowAsrConfig config = SlidingWindowAsrConfig::defaultValue(),
                                                           Dependencies dependencies = {});
    ~SlidingWindowAsrManager();

    const SlidingWindowAsrConfig& config() const { return config_; }
    const AppLogger& logger() const { return logger_; }

    // ---- Vocabulary boosting of confirmed windows
    // Fails when the CTC tokenizer cannot be loaded; the vocabulary, spotter
    // and thresholds are replaced all the same.
    platform::Task<platform::Status> configureVocabularyBoosting(
        CustomVocabularyContext vocabulary, CtcModels ctcModels,
        std::optional<VocabularyRescorer::Config> rescorerConfig = std::nullopt);

    // ---- Models
    platform::Task<platform::Status> loadModels(std::optional<std::filesystem::path> directory = std::nullopt,
                                                DownloadUtils::ProgressHandler progress = {});
    platform::Task<platform::Status> initialize(AsrModels models);

    // ---- Streaming
    platform::Task<platform::Status> start(AudioSource source);
    // Never waits; any thread. Dropped once the input is closed.
    void streamAudio(platform::PcmBuffer buffer);
    // A new update stream; only the one made last is fed.
    platform::Channel<SlidingWindowTranscriptionUpdate> transcriptionUpdates();
    platform::Task<platform::Result<std::string>> finish();
    platform::Task<void> reset();
    platform::Task<void> cleanup();
    // Closes the input, cancels the loop, ends the update stream; does not wait.
    void cancel();

    // ---- Readable state
    std::string volatileTranscript() const;
    std::string confirmedTranscript() const;
    AudioSource audioSource() const;
    bool hasAsrManager() const;
    bool isVocabularyBoostingConfigured() const;
    std::optional<ContextBiasingConstants::VocabSizeConfig> vocabSizeConfig() const;

private:
    SlidingWindowAsrManager(SlidingWindowAsrConfig config, Dependencies dependencies);

    struct WindowResult {
        std::string text;
        float confidence = 0;
    };

    static platform::Task<void> recognitionLoop(std::shared_ptr<SlidingWindowAsrManager> self,
                                                platform::Channel<platform::PcmBuffer> input);
    platform::Task<void> appendAndProcess(std::vector<float> samples);
    platform::Task<void> flushRemainingAudio();
    // `chunkStart` and `chunkEnd` bound the new audio of the window (stream
    // positions); the rest is context.
    platform::Task<void> processWindow(std::vector<float> window, std::int64_t windowStart, std::int64_t chunkStart,
                                       std::int64_t chunkEnd, bool isLastChunk);
    void updateTranscripts(const WindowResult& result, bool shouldConfirm);
    platform::Task<std::optional<VocabularyRescorer::RescoreOutput>> applyVocabularyRescoring(
        std::string text, std::vector<TokenTiming> tokenTimings, std::vector<float> audioSamples);
    void attemptErrorRecovery(const platform::Error& error);
    void resetDecoderState();
    platform::Result<TdtDecoderState> makeDecoderState() const;
    void trimBuffer();
    std::int64_t receivedSamples() const { return bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size()); }

    AppLogger logger_{"SlidingWindowASR"};
    Dependencies dependencies_;
    AudioConverter audioConverter_;
    const SlidingWindowAsrConfig config_;
    platform::Channel<platform::PcmBuffer> inputSequence_;
    platform::Strand strand_;

    platform::JoinHandle<void> recognizerTask() const {
        std::lock_guard lock(mutex_);
        return recognizerTask_;
    }

    // Strand state.
    std::shared_ptr<AsrManager> asrManager_;
    std::optional<TdtDecoderState> decoderState_;
    std::int64_t segmentIndex_ = 0;
    std::int64_t lastProcessedFrame_ = 0;
    std::vector<int> accumulatedTokens_;
    std::vector<float> sampleBuffer_;
    std::int64_t bufferStartIndex_ = 0;
    std::int64_t nextWindowCenterStart_ = 0;
    std::optional<platform::Date> startTime_;
    std::int64_t processedChunks_ = 0;
    std::optional<CustomVocabularyContext> customVocabulary_;
    std::shared_ptr<CtcKeywordSpotter> ctcSpotter_;
    std::shared_ptr<VocabularyRescorer> vocabularyRescorer_;
    std::optional<ContextBiasingConstants::VocabSizeConfig> vocabSizeConfig_;

    mutable std::mutex mutex_;  // the readable fields below; never held across a call out
    std::optional<platform::Channel<SlidingWindowTranscriptionUpdate>> updateContinuation_;
    platform::JoinHandle<void> recognizerTask_;
    std::string volatileTranscript_;
    std::string confirmedTranscript_;
    AudioSource audioSource_ = AudioSource::microphone;
    bool hasAsrManager_ = false;
    bool boostingConfigured_ = false;
};

}  // namespace auralith
