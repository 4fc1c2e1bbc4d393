#pragma once

// Who spoke when: cuts audio into chunks, asks the segmentation model which
// of three local speakers talk in each frame, takes one embedding per local
// speaker from the frames where it talks alone, maps each embedding to a
// global speaker in the speaker database, and turns runs of active frames
// into speaker segments. Speaker identities persist across calls.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Auralith/diarization/DiarizationTypes.h"
#include "Auralith/diarization/Speaker.h"
#include "Auralith/diarization/SpeakerManager.h"
#include "Auralith/diarization/segmentation/AudioValidation.h"
#include "Auralith/diarization/segmentation/DiarizerModels.h"
#include "Auralith/diarization/segmentation/EmbeddingExtractor.h"
#include "Auralith/diarization/segmentation/SegmentationProcessor.h"
#include "Auralith/foundation/ANEMemory.h"
#include "Auralith/foundation/AppLogger.h"
#include "platform/runtime/Strand.h"
#include "platform/runtime/Task.h"

namespace auralith {

class DiarizerManager {
public:
    static constexpr double kFrameStepSeconds = 0.016875;
    static constexpr std::int64_t kSegmentationSamples = 160000;
    static constexpr std::size_t kEmbeddingSize = 256;

    // Diarization and the speaker database run on strands over `executor`,
    // which must outlive the manager's operations. Model runs are synchronous
    // inside the operation, so give it a worker executor, not the main thread.
    DiarizerManager(DiarizerConfig config, platform::Executor& executor);

    bool isAvailable() const { return models_.has_value(); }
    void initialize(DiarizerModels models);
    void cleanup();

    AudioValidationResult validateAudio(std::span<const float> samples) const {
        return audioValidation_.validateAudio(samples);
    }
    bool validateEmbedding(std::span<const float> embedding) const {
        return audioValidation_.validateEmbedding(embedding);
    }

    platform::Task<void> initializeKnownSpeakers(std::vector<Speaker> speakers);

    // The embedding of the whole audio as one speaker, as the model gives it (not normalised).
    platform::Result<std::vector<float>> extractEmbedding(std::span<const float> audio);

    // Refuses (processingFailed) a sample rate of 0 or less, a chunk duration
    // of 0 whole seconds and an overlap not below the duration, before chunking.
    // The recording is released in a later job on the executor, after the result.
    platform::Task<platform::Result<DiarizationResult>> diarize(std::vector<float> samples, std::int64_t sampleRate,
                                                                double timeOffset = 0);

    const DiarizerConfig& config() const { return config_; }
    const std::optional<DiarizerModels>& models() const { return models_; }
    const SegmentationProcessor& segmentationProcessor() const { return segmentationProcessor_; }
    // Shared with the caller, who may also set one (or none).
    const std::shared_ptr<EmbeddingExtractor>& embeddingExtractor() const { return embeddingExtractor_; }
    void setEmbeddingExtractor(std::shared_ptr<EmbeddingExtractor> extractor) {
        embeddingExtractor_ = std::move(extractor);
    }
    SpeakerManager& speakerManager() { return speakerManager_; }

private:
    struct ChunkOutcome {
        std::vector<TimedSpeakerSegment> segments;
        double segmentationSeconds = 0;
        double embeddingSeconds = 0;
        double clusteringSeconds = 0;
    };
    // Reused from chunk to chunk of one call.
    struct ChunkBuffers {
        std::vector<float> paddedChunk;  // a short last chunk, zero-padded to the chunk size
        SegmentationProcessor::FrameActivity activity;
        std::vector<std::vector<float>> masks;
    };
    platform::Task<platform::Result<ChunkOutcome>> processChunk(std::span<const float> chunk, double chunkOffset,
                                                                ChunkBuffers& buffers, const DiarizerModels& models);

    AppLogger logger_;
    DiarizerConfig config_;
    platform::Executor& executor_;
    platform::Strand strand_;
    std::optional<DiarizerModels> models_;
    SegmentationProcessor segmentationProcessor_;
    std::shared_ptr<EmbeddingExtractor> embeddingExtractor_;
    AudioValidation audioValidation_;
    ANEMemoryOptimizer memoryOptimizer_;
    SpeakerManager speakerManager_;
};

}  // namespace auralith
