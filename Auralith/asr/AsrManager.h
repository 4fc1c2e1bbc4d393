#pragma once

// The batch recogniser of the Parakeet transducer model sets: one loaded set,
// audio as a buffer, a file or 16 kHz samples in, an ASRResult out. Up to
// 240000 samples (15 s) go through the segment pipeline in one pass; longer
// audio goes to the chunk processor, whose workers are managers too.
//
// A published export runs its feature front end on the host and feeds its
// encoder only the window's actual samples: its time axis is open, so the
// zeros callers pad windows with never reach it.
//
// Operations run one step at a time on the manager's strand; a wait (a
// model prediction, the array cache, the chunk processor) lets other calls
// run in between, so no lock is held across one. A transcription works with
// the model set it found when it started (`ModelSnapshot`), whatever
// `initialize` or `cleanup` do while it waits.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Auralith/asr/ASRConfig.h"
#include "Auralith/asr/AsrModels.h"
#include "Auralith/asr/ParakeetFeatureExtractor.h"
#include "Auralith/asr/TdtDecoderState.h"
#include "Auralith/asr/TdtDecoderV3.h"
#include "Auralith/foundation/ASRResult.h"
#include "Auralith/foundation/AppLogger.h"
#include "Auralith/foundation/AudioConverter.h"
#include "Auralith/foundation/Language.h"
#include "Auralith/foundation/MLArrayCache.h"
#include "Auralith/foundation/ProgressEmitter.h"
#include "platform/audio/PcmBuffer.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Channel.h"
#include "platform/runtime/Strand.h"
#include "platform/runtime/Task.h"

namespace auralith {

// Where a manager runs: its strand's executor, the pool its unawaited tasks
// and chunk workers go to, and the array cache every manager shares.
struct AsrManagerDependencies {
    platform::Executor* executor = nullptr;  // default: the prediction worker pool
    platform::Executor* workers = nullptr;   // default: the prediction worker pool
    std::shared_ptr<MLArrayCache> arrayCache;  // default: AsrManager::sharedArrayCache()
    // Where disk-backed transcriptions stream their samples; the system's
    // temporary folder when absent.
    std::optional<std::filesystem::path> temporaryDirectory;
};

class AsrManager : public std::enable_shared_from_this<AsrManager> {
public:
    static constexpr int kMaxModelSamples = 240000;
    static constexpr int kEncoderFrameSamples = 1280;
    // Token ids the decoder treats as sentence boundaries.
    static constexpr int kBoundaryTokens[] = {7883, 7952, 7948};

    using Dependencies = AsrManagerDependencies;

    // The models, generation and vocabulary one transcription works with.
    struct ModelSnapshot {
        std::optional<platform::ml::Model> preprocessor;
        std::optional<platform::ml::Model> encoder;
        std::optional<platform::ml::Model> decoder;
        std::optional<platform::ml::Model> joint;
        std::optional<AsrModelVersion> version;  // absent: no set installed
        std::shared_ptr<const AsrVocabulary> vocabulary;
        // A published export: features on the host, its graphs fed as it publishes them.
        std::shared_ptr<const PublishedTdtInterface> published;
    };

    using SegmentResult = std::pair<TdtHypothesis, int>;  // hypothesis, encoder sequence length

    // The process-wide cache of model input arrays, on the prediction pool.
    static std::shared_ptr<MLArrayCache> sharedArrayCache();

    // Installs the set (without log lines) when given, then starts, unawaited,
    // the cache pre-warm and the opening of a progress session.
    static std::shared_ptr<AsrManager> create(ASRConfig config = ASRConfig::defaultValue(),
                                              std::optional<AsrModels> models = std::nullopt,
                                              Dependencies dependencies = {});

    AsrManager(const AsrManager&) = delete;
    AsrManager& operator=(const AsrManager&) = delete;

    const ASRConfig& config() const { return config_; }
    const Dependencies& dependencies() const { return dependencies_; }
    const AppLogger& logger() const { return logger_; }

    // ---- The model set
    std::optional<platform::ml::Model> preprocessorModel() const;
    std::optional<platform::ml::Model> encoderModel() const;
    std::optional<platform::ml::Model> decoderModel() const;
    std::optional<platform::ml::Model> jointModel() const;
    std::optional<AsrModels> asrModels() const;
    AsrVocabulary vocabulary() const;
    ModelSnapshot snapshot() const;

    platform::Task<void> initialize(AsrModels models);
    bool isAvailable() const;
    int decoderLayerCount() const;
    // The current progress stream, opening a session when none is open.
    platform::Task<platform::Channel<double>> progressStream();
    // Empties the array cache (unawaited); models and states stay.
    void reset();
    // Uninstalls the set and releases the models; the vocabulary stays.
    void cleanup();

    // ---- Transcription
    platform::Task<platform::Result<ASRResult>> transcribe(std::vector<float> samples, TdtDecoderState* decoderState,
                                                           std::optional<Language> language = std::nullopt);
    platform::Task<platform::Result<ASRResult>> transcribe(platform::PcmBuffer buffer, TdtDecoderState* decoderState,
                                                           std::optional<Language> language = std::nullopt);
    platform::Task<platform::Result<ASRResult>> transcribe(std::filesystem::path url, TdtDecoderState* decoderState,
                                                           std::optional<Language> language = std::nullopt);
    platform::Task<platform::Result<ASRResult>> transcribeDiskBacked(std::filesystem::path url,
                                                                     std::optional<Language> language = std::nullopt);

    // Vocabulary pieces of the ids joined, word-start marks as blanks, trimmed.
    std::string tokensToText(const std::vector<int>& ids) const;
    static std::string tokensToText(const std::vector<int>& ids, const AsrVocabulary& vocabulary);

    // Whether nothing is left once white space and line breaks are trimmed.
    static bool isBlankText(std::string_view text);

    // ---- The segment pipeline
    // "audio_signal" float32 [1, n] from the shared cache and "audio_length"
    // int32 [1] (the actual length when given, else n).
    platform::Task<platform::Result<platform::ml::DictionaryFeatureProvider>> preparePreprocessorInput(
        std::vector<float> samples, std::optional<int> actualLength);
    // The same from samples the caller keeps unchanged until the task completes.
    platform::Task<platform::Result<platform::ml::DictionaryFeatureProvider>> preparePreprocessorInput(
        std::span<const float> samples, std::optional<int> actualLength);

    // One window (already padded by the caller) through preprocessor,
    // encoder and decoder, with the set in force now or the given snapshot.
    // `decoderState` is borrowed and updated in place.
    platform::Task<platform::Result<SegmentResult>> transcribeSegment(
        std::vector<float> samples, std::optional<int> actualLength, std::optional<int> actualAudioFrames,
        TdtDecoderState* decoderState, int contextFrameAdjustment, int globalFrameOffset, bool isLastChunk,
        std::optional<Language> language);
    platform::Task<platform::Result<SegmentResult>> transcribeSegment(
        ModelSnapshot models, std::vector<float> samples, std::optional<int> actualLength,
        std::optional<int> actualAudioFrames, TdtDecoderState* decoderState, int contextFrameAdjustment,
        int globalFrameOffset, bool isLastChunk, std::optional<Language> language);
    // The same on samples the caller keeps unchanged until the task completes,
    // so that a caller reusing one window buffer copies nothing of its own.
    platform::Task<platform::Result<SegmentResult>> transcribeSegment(
        std::span<const float> samples, std::optional<int> actualLength, std::optional<int> actualAudioFrames,
        TdtDecoderState* decoderState, int contextFrameAdjustment, int globalFrameOffset, bool isLastChunk,
        std::optional<Language> language);
    platform::Task<platform::Result<SegmentResult>> transcribeSegment(
        ModelSnapshot models, std::span<const float> samples, std::optional<int> actualLength,
        std::optional<int> actualAudioFrames, TdtDecoderState* decoderState, int contextFrameAdjustment,
        int globalFrameOffset, bool isLastChunk, std::optional<Language> language);

    // The preprocessor output itself when it has every encoder input; else a
    // provider taking each from the output, then from the preprocessor input.
    static platform::Result<std::shared_ptr<const platform::ml::FeatureProvider>> prepareEncoderInput(
        const platform::ml::Model& encoder, std::shared_ptr<const platform::ml::FeatureProvider> preprocessorOutput,
        const platform::ml::FeatureProvider& preprocessorInput);

    // Zeros up to whole encoder frames (at most 187 of them) when `pad`.
    static std::pair<std::vector<float>, int> padAudioToEncoderFrames(std::vector<float> samples, bool pad);
    float calculateConfidence(int tokenCount, bool isEmpty, const std::vector<float>& confidences) const;
    std::vector<TokenTiming> createTokenTimings(const std::vector<int>& tokenIds, const std::vector<int>& frameIndices,
                                                const std::vector<float>& confidences,
                                                const std::vector<int>& durations) const;
    static std::vector<TokenTiming> createTokenTimings(const std::vector<int>& tokenIds,
                                                       const std::vector<int>& frameIndices,
                                                       const std::vector<float>& confidences,
                                                       const std::vector<int>& durations,
                                                       const AsrVocabulary& vocabulary);
    // The current ids without the part that repeats the end of the previous ones.
    std::pair<std::vector<int>, int> removeDuplicateTokenSequence(const std::vector<int>& previous,
                                                                  const std::vector<int>& current,
                                                                  int maxOverlap) const;

    // Yields a progress value to the open session, while the manager lives.
    struct ProgressHandler {
        std::weak_ptr<AsrManager> manager;
        platform::Task<void> operator()(double progress) const;
    };
    ProgressHandler progressHandler() { return ProgressHandler{weak_from_this()}; }

private:
    AsrManager(ASRConfig config, Dependencies dependencies);
    void install(AsrModels models);
    platform::Task<platform::Result<ASRResult>> transcribeCore(std::vector<float> samples,
                                                               TdtDecoderState* decoderState,
                                                               std::optional<Language> language);
    platform::Task<platform::Result<ASRResult>> transcribeSinglePass(ModelSnapshot models, std::vector<float> samples,
                                                                     TdtDecoderState* decoderState,
                                                                     std::optional<Language> language);
    platform::Task<platform::Result<SegmentResult>> runSegment(ModelSnapshot models,
                                                               platform::ml::DictionaryFeatureProvider input,
                                                               std::optional<int> actualLength, int sampleCount,
                                                               std::optional<int> actualAudioFrames,
                                                               TdtDecoderState* decoderState,
                                                               int contextFrameAdjustment, int globalFrameOffset,
                                                               bool isLastChunk, std::optional<Language> language);
    platform::Task<platform::Result<ASRResult>> endLongRun(platform::Result<ASRResult> result);
    platform::Task<platform::Result<SegmentResult>> runPublishedSegment(
        ModelSnapshot models, std::span<const float> samples, std::optional<int> actualAudioFrames,
        TdtDecoderState* decoderState, int contextFrameAdjustment, int globalFrameOffset, bool isLastChunk,
        std::optional<Language> language);
    platform::Task<platform::Result<SegmentResult>> decodeSegment(
        ModelSnapshot models, std::shared_ptr<const platform::ml::FeatureProvider> encoderOutput,
        std::string_view encodedName, std::string_view lengthName, int framesToDecode, TdtDecoderState* decoderState,
        int contextFrameAdjustment, int globalFrameOffset, bool isLastChunk, std::optional<Language> language);
    std::shared_ptr<ParakeetFeatureExtractor> featureExtractor();

    AppLogger logger_{"ASR"};
    const ASRConfig config_;
    Dependencies dependencies_;
    AudioConverter audioConverter_;
    platform::Executor* workers_;
    std::shared_ptr<MLArrayCache> arrayCache_;
    platform::Strand strand_;
    std::shared_ptr<ProgressEmitter> progressEmitter_;

    mutable std::mutex mutex_;  // the model fields; never held across a wait
    std::optional<platform::ml::Model> preprocessorModel_;
    std::optional<platform::ml::Model> encoderModel_;
    std::optional<platform::ml::Model> decoderModel_;
    std::optional<platform::ml::Model> jointModel_;
    std::optional<AsrModels> asrModels_;
    std::shared_ptr<const AsrVocabulary> vocabulary_ = std::make_shared<const AsrVocabulary>();
    platform::ml::PredictionOptions predictionOptions_;  // empty output backings, reused
    std::shared_ptr<ParakeetFeatureExtractor> featureExtractor_;  // made for the first published segment
    // Reused by every segment, so its step buffers are made once. A decode
    // runs on the strand without suspending, so only one uses it at a time.
    std::optional<TdtDecoderV3> decoder_;
};

}  // namespace auralith
