#pragma once

// Voice activity detection with the Silero model: one loaded model run over
// 16 kHz mono audio in 4096-sample chunks, each after the last 64 samples of
// the chunk before and with the recurrent state of the previous call. On top
// of the chunk operation: speech segments of a recording (hysteresis between
// a speech and an end-of-speech threshold, splitting of long speech at its
// best silence, padding) and start/end events for live audio.
//
// Operations run one at a time on the manager's strand. Conversion and
// prediction never leave it, which is what makes reusing the three pooled
// model input arrays safe; only the waits of loadModel (host report,
// download) let another operation in, and that one sees the previous model.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Auralith/foundation/ANEMemory.h"
#include "Auralith/foundation/AppLogger.h"
#include "Auralith/foundation/AudioConverter.h"
#include "Auralith/foundation/DownloadUtils.h"
#include "Auralith/vad/VadTypes.h"
#include "platform/audio/PcmBuffer.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Environment.h"
#include "platform/runtime/Strand.h"
#include "platform/runtime/Task.h"

namespace auralith {

// What a manager needs from its surroundings.
struct VadManagerDependencies {
    using LoadModels = std::function<platform::Task<platform::Result<DownloadUtils::LoadedModels>>(
        Repo, std::vector<std::string>, std::filesystem::path, platform::ml::ComputeUnits,
        std::optional<std::string>, DownloadUtils::ProgressHandler)>;
    DownloadUtils* downloads = nullptr;      // required to load by name; absent: loading fails
    LoadModels loadModels;                   // default: downloads->loadModels
    platform::Environment environment;       // where Application Support is
    platform::Executor* executor = nullptr;  // the strand's base; default: the prediction worker pool
};

class VadManager : public std::enable_shared_from_this<VadManager> {
public:
    static constexpr int sampleRate = VadConstants::sampleRate;
    static constexpr int chunkSize = VadConstants::chunkSize;
    static constexpr int contextSize = VadConstants::contextSize;
    static constexpr int modelInputSize = VadConstants::modelInputSize;
    static constexpr int stateSize = VadConstants::stateSize;

    using Dependencies = VadManagerDependencies;
    using ProgressHandler = DownloadUtils::ProgressHandler;

    // A sample range of the recording, [start, end).
    struct SampleRange {
        std::int64_t start = 0;
        std::int64_t end = 0;
        friend bool operator==(const SampleRange&, const SampleRange&) = default;
    };

    // Loads the model from the default models directory (downloading it when
    // needed); fails with the load's error.
    static platform::Task<platform::Result<std::shared_ptr<VadManager>>> create(VadConfig config,
                                                                                Dependencies dependencies,
                                                                                ProgressHandler progress = {});
    // Loads the model below `directory` (its "Models" folder).
    static platform::Task<platform::Result<std::shared_ptr<VadManager>>> create(VadConfig config,
                                                                                std::filesystem::path directory,
                                                                                Dependencies dependencies,
                                                                                ProgressHandler progress = {});
    // With a model the caller loaded; nothing is downloaded.
    // A manager without a model, to be loaded later with loadModel.
    static std::shared_ptr<VadManager> unloaded(VadConfig config, Dependencies dependencies);
    static std::shared_ptr<VadManager> withModel(VadConfig config, platform::ml::Model vadModel,
                                                 Dependencies dependencies = {});

    VadManager(const VadManager&) = delete;
    VadManager& operator=(const VadManager&) = delete;

    bool isAvailable() const;
    std::optional<platform::ml::Model> vadModel() const;
    const VadConfig& currentConfig() const { return config_; }
    const AppLogger& logger() const { return logger_; }
    // Application Support with "Auralith" appended.
    static std::filesystem::path defaultModelsDirectory(const platform::Environment& environment);

    // Loads (or downloads) the model into the manager, repairing the
    // repository's cache once when the first attempt fails.
    platform::Task<platform::Status> loadModel(std::optional<std::filesystem::path> directory = std::nullopt,
                                               ProgressHandler progress = {});

    platform::Task<platform::Result<VadResult>> processChunk(std::vector<float> chunk,
                                                             std::optional<VadState> inputState = std::nullopt);
    platform::Task<platform::Result<std::vector<VadResult>>> process(std::vector<float> samples);
    platform::Task<platform::Result<std::vector<VadResult>>> process(std::filesystem::path url);
    platform::Task<platform::Result<std::vector<VadResult>>> process(platform::PcmBuffer buffer);

    platform::Task<platform::Result<std::vector<VadSegment>>> detectSpeechSegments(
        std::vector<float> samples, VadSegmentationConfig config = VadSegmentationConfig::defaultValue());
    platform::Task<platform::Result<std::vector<std::vector<float>>>> extractSpeechAudio(
        std::vector<float> samples, VadSegmentationConfig config = VadSegmentationConfig::defaultValue());

    // One step of live detection; the caller keeps the state. A failed step
    // leaves nothing behind, so the caller's state stays valid.
    platform::Task<platform::Result<VadStreamResult>> streamStep(
        std::vector<float> chunk, VadStreamState state,
        VadSegmentationConfig config = VadSegmentationConfig::defaultValue(), bool returnSeconds = false,
        int timeResolution = 1);

    // The segmentation core on plain numbers; holds no state.
    std::vector<VadSegment> buildSegments(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                          const VadSegmentationConfig& config) const;
    static std::vector<SampleRange> speechSampleRanges(std::span<const float> probabilities,
                                                       std::int64_t totalSamples,
                                                       const VadSegmentationConfig& config, float threshold);

private:
    VadManager(VadConfig config, Dependencies dependencies);

    static platform::Task<platform::Result<std::shared_ptr<VadManager>>> createLoaded(
        VadConfig config, std::optional<std::filesystem::path> directory, Dependencies dependencies,
        ProgressHandler progress);

    // The parts that run inside the strand without leaving it.
    platform::Result<VadResult> processChunkNow(std::span<const float> chunk, const VadState* inputState);
    platform::Result<std::vector<VadResult>> processSamplesInChunks(std::span<const float> samples);
    struct UnifiedOutput {
        float probability = 0;
        std::vector<float> hiddenState;
        std::vector<float> cellState;
    };
    platform::Result<UnifiedOutput> runUnifiedModel(std::span<const float> chunk, std::span<const float> hidden,
                                                    std::span<const float> cell, std::span<const float> context,
                                                    const platform::ml::Model& model);
    std::vector<VadSegment> segmentsOf(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                       const VadSegmentationConfig& config) const;

    AppLogger logger_{"VadManager"};
    VadConfig config_;
    Dependencies dependencies_;
    AudioConverter audioConverter_;
    ANEMemoryOptimizer memoryOptimizer_;
    platform::ml::DictionaryFeatureProvider inputs_;  // over the pooled arrays; used on the strand only
    mutable std::mutex modelMutex_;  // guards vadModel_ for readers outside the strand
    std::optional<platform::ml::Model> vadModel_;
    platform::Strand strand_;
};

}  // namespace auralith
