#pragma once

// Finds custom-vocabulary terms in 16 kHz audio by CTC alignment: the CTC
// model set turns the audio (in 15-second windows overlapping by 2 s, the
// overlap averaged) into per-frame log-probabilities, and a dynamic
// programme aligns each term's token ids against the frames.

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "Auralith/asr/vocabulary/CtcModels.h"
#include "Auralith/asr/vocabulary/CustomVocabulary.h"
#include "Auralith/foundation/AppLogger.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Task.h"

namespace auralith {

using CtcFrames = std::vector<std::vector<float>>;

struct CtcLogProbResult {
    CtcFrames logProbs;
    double frameDuration = 0;
    int totalFrames = 0;
    int audioSamplesUsed = 0;
};

struct KeywordDetection {
    CustomVocabularyTerm term;
    float score = 0;
    int totalFrames = 0;
    int startFrame = 0;
    int endFrame = 0;
    double startTime = 0;
    double endTime = 0;
};

struct SpotKeywordsResult {
    std::vector<KeywordDetection> detections;
    CtcFrames logProbs;
    double frameDuration = 0;
    int totalFrames = 0;
};

struct CtcDetectionCandidate {
    float score = 0;
    int startFrame = 0;
    int endFrame = 0;
    friend bool operator==(const CtcDetectionCandidate&, const CtcDetectionCandidate&) = default;
};

struct CtcWindowAlignment {
    int startFrame = 0;
    int endFrame = 0;
    float score = 0;
};

class CtcKeywordSpotter {
public:
    using CtcLogProbResult = auralith::CtcLogProbResult;
    using KeywordDetection = auralith::KeywordDetection;
    using SpotKeywordsResult = auralith::SpotKeywordsResult;

    CtcKeywordSpotter(CtcModels models, int blankId);

    static constexpr int sampleRate = 16000;
    static constexpr int maxModelSamples = 240000;
    static constexpr int chunkOverlapSamples = 32000;
    static constexpr bool debugMode = false;
    static constexpr float temperature = 1.0f;
    static constexpr float blankBias = 0.0f;
    // The most negative finite float: a cell no path reaches.
    static constexpr float NEG = -std::numeric_limits<float>::max();
    // The floor of a probability before its logarithm is taken.
    static constexpr float probabilityFloor = 1e-10f;

    const CtcModels& models() const { return models_; }
    int blankId() const { return blankId_; }

    platform::Task<platform::Result<SpotKeywordsResult>> spotKeywords(
        std::vector<float> samples, CustomVocabularyContext vocabulary,
        std::optional<float> minScore = std::nullopt) const;
    static SpotKeywordsResult spotKeywordsFromLogProbs(const CtcFrames& logProbs,
                                                       const CustomVocabularyContext& vocabulary,
                                                       std::optional<float> minScore, double frameDuration);

    platform::Task<platform::Result<CtcLogProbResult>> computeLogProbs(std::vector<float> samples) const;
    // One window of at most `maxModelSamples` samples.
    platform::Task<platform::Result<CtcLogProbResult>> computeWindowLogProbs(std::vector<float> samples) const;
    // The window starts of `sampleCount` samples: 0, stride, ... until a
    // window's unclamped end reaches the count.
    static std::vector<std::pair<int, int>> planWindows(int sampleCount);
    // Joins window results, the overlap frames averaged.
    static CtcLogProbResult joinWindows(const std::vector<CtcLogProbResult>& windows, int sampleCount);
    // Keeps the frames that `n` samples of a padded window cover.
    static CtcFrames trimToValidFrames(CtcFrames rows, int n);

    static CtcWindowAlignment bestAlignmentInWindow(const CtcFrames& logProbs, const std::vector<int>& tokenIds,
                                                    int startFrame, int endFrame);
    static std::vector<CtcDetectionCandidate> findDetections(const CtcFrames& logProbs, const std::vector<int>& tokenIds,
                                                             bool merge, float threshold);
    static CtcFrames logSoftmaxRows(const CtcFrames& rows, int blankIndex, float temperature, float blankBias);
    static std::vector<float> logSoftmax(std::span<const float> row, float temperature);

    // The alignment tables over frames [begin, end) (S, B, E, each (T+1)×(K+1)).
    struct AlignmentTables {
        int T = 0;
        int K = 0;
        std::vector<float> S;
        std::vector<int> B;
        std::vector<int> E;
        float divisor = 1;
        float s(int t, int j) const { return S[static_cast<std::size_t>(t) * (K + 1) + j]; }
        int b(int t, int j) const { return B[static_cast<std::size_t>(t) * (K + 1) + j]; }
        int e(int t, int j) const { return E[static_cast<std::size_t>(t) * (K + 1) + j]; }
    };
    static AlignmentTables alignmentTables(const CtcFrames& frames, int begin, int end, const std::vector<int>& ids);

private:
    static platform::Task<platform::Result<CtcLogProbResult>> computeChunked(CtcKeywordSpotter self,
                                                                             std::vector<float> samples);
    static platform::Task<platform::Result<CtcLogProbResult>> computeWindow(CtcKeywordSpotter self,
                                                                            std::vector<float> samples);

    AppLogger logger_;
    CtcModels models_;
    int blankId_;
};

}  // namespace auralith
