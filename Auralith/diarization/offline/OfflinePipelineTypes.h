#pragma once

// The records that pass between the stages of one offline diarization run.
// Plain data, fixed at construction; shapes are not checked here.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "Auralith/diarization/offline/FrameRows.h"

namespace auralith {

// Everything the segmentation model said about the whole recording.
class SegmentationOutput {
public:
    SegmentationOutput(std::vector<FrameRows> logProbs, std::vector<FrameRows> speakerWeights,
                       std::int64_t numChunks, std::int64_t numFrames, std::int64_t numSpeakers,
                       std::vector<double> chunkOffsets, double frameDuration)
        : logProbs_(std::move(logProbs)),
          speakerWeights_(std::move(speakerWeights)),
          numChunks_(numChunks),
          numFrames_(numFrames),
          numSpeakers_(numSpeakers),
          chunkOffsets_(std::move(chunkOffsets)),
          frameDuration_(frameDuration) {}

    // Per chunk and frame, the log-probability of every powerset class.
    const std::vector<FrameRows>& logProbs() const { return logProbs_; }
    // Per chunk and frame, 1.0 for each speaker slot of the most probable class, else 0.0.
    const std::vector<FrameRows>& speakerWeights() const { return speakerWeights_; }
    std::int64_t numChunks() const { return numChunks_; }
    std::int64_t numFrames() const { return numFrames_; }
    std::int64_t numSpeakers() const { return numSpeakers_; }
    // Seconds: window start sample ÷ sample rate.
    const std::vector<double>& chunkOffsets() const { return chunkOffsets_; }
    // Seconds: window duration ÷ frames per chunk.
    double frameDuration() const { return frameDuration_; }

private:
    std::vector<FrameRows> logProbs_;
    std::vector<FrameRows> speakerWeights_;
    std::int64_t numChunks_;
    std::int64_t numFrames_;
    std::int64_t numSpeakers_;
    std::vector<double> chunkOffsets_;
    double frameDuration_;
};

// One analysis window, handed on while segmentation still runs.
class SegmentationChunk {
public:
    SegmentationChunk(std::int64_t chunkIndex, double chunkOffsetSeconds, double frameDuration, FrameRows logProbs,
                      FrameRows speakerWeights)
        : chunkIndex_(chunkIndex),
          chunkOffsetSeconds_(chunkOffsetSeconds),
          frameDuration_(frameDuration),
          logProbs_(std::move(logProbs)),
          speakerWeights_(std::move(speakerWeights)) {}

    std::int64_t chunkIndex() const { return chunkIndex_; }
    double chunkOffsetSeconds() const { return chunkOffsetSeconds_; }
    double frameDuration() const { return frameDuration_; }
    const FrameRows& logProbs() const { return logProbs_; }
    const FrameRows& speakerWeights() const { return speakerWeights_; }
    // The weights of a chunk that is done with, taken without a copy.
    FrameRows takeSpeakerWeights() && { return std::move(speakerWeights_); }

private:
    std::int64_t chunkIndex_;
    double chunkOffsetSeconds_;
    double frameDuration_;
    FrameRows logProbs_;
    FrameRows speakerWeights_;
};

// One local speaker of one chunk with its embedding and PLDA projection.
struct TimedEmbedding {
    std::int64_t chunkIndex = 0;
    std::int64_t speakerIndex = 0;
    std::int64_t startFrame = 0;  // first frame whose mask exceeds 0.001 (0 when none does)
    std::int64_t endFrame = 0;    // last such frame, inclusive (startFrame when none does)
    std::vector<float> frameWeights;
    double startTime = 0;  // chunk offset + startFrame × frame duration
    double endTime = 0;    // chunk offset + (endFrame + 1) × frame duration
    std::vector<float> embedding256;
    std::vector<double> rho128;
};

// The frame span and times of a mask, as a TimedEmbedding carries them.
struct TimedEmbeddingSpan {
    std::int64_t startFrame = 0;
    std::int64_t endFrame = 0;
    double startTime = 0;
    double endTime = 0;
};
TimedEmbeddingSpan timedEmbeddingSpan(const std::vector<float>& frameWeights, double chunkOffsetSeconds,
                                      double frameDuration);

// The result of the VBx clustering.
class VBxOutput {
public:
    VBxOutput(std::vector<std::vector<double>> gamma, std::vector<double> pi,
              std::vector<std::vector<std::int64_t>> hardClusters, std::vector<std::vector<double>> centroids,
              std::int64_t numClusters, std::vector<double> elbos, bool wasAdjusted = false,
              std::optional<std::int64_t> originalClusterCount = std::nullopt)
        : wasAdjusted(wasAdjusted),
          originalClusterCount(originalClusterCount),
          gamma_(std::move(gamma)),
          pi_(std::move(pi)),
          hardClusters_(std::move(hardClusters)),
          centroids_(std::move(centroids)),
          numClusters_(numClusters),
          elbos_(std::move(elbos)) {}

    const std::vector<std::vector<double>>& gamma() const { return gamma_; }
    const std::vector<double>& pi() const { return pi_; }
    // One label list (the hard label of every input embedding), or none for no input.
    const std::vector<std::vector<std::int64_t>>& hardClusters() const { return hardClusters_; }
    // Empty unless the speaker count was re-clustered.
    const std::vector<std::vector<double>>& centroids() const { return centroids_; }
    std::int64_t numClusters() const { return numClusters_; }
    const std::vector<double>& elbos() const { return elbos_; }

    bool wasAdjusted = false;
    std::optional<std::int64_t> originalClusterCount;

private:
    std::vector<std::vector<double>> gamma_;
    std::vector<double> pi_;
    std::vector<std::vector<std::int64_t>> hardClusters_;
    std::vector<std::vector<double>> centroids_;
    std::int64_t numClusters_;
    std::vector<double> elbos_;
};

}  // namespace auralith
