#pragma once

// The Cohere encoder-decoder recogniser: a 35-second window of log-mel
// features goes through the audio encoder once; the decoder then runs one
// token per step, forced through the language's prompt and then greedy (with
// a repetition penalty and a no-repeat n-gram ban). The decoder keeps no
// state: its sixteen key/value caches are model inputs, and each step's
// updated caches (its outputs) are handed to the next step as they are.
// Longer audio is transcribed in overlapping 35-second windows whose token
// sequences are joined where they overlap.
//
// The pipeline holds only its mel front end; the models are loaded once by
// `loadModels` and passed to every call. Its operations run one at a time on
// its own strand; each call keeps all its state to itself.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Auralith/asr/cohere/CohereAsrConfig.h"
#include "Auralith/asr/cohere/CohereMelSpectrogram.h"
#include "Auralith/foundation/AppLogger.h"
#include "platform/accel/Half.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"

namespace auralith {

// Which cache-external decoder a model set holds.
class CohereDecoderVariant {
public:
    enum Value : int { v2, v1 };
    constexpr CohereDecoderVariant(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // "cohere_decoder_cache_external_v2.mlmodelc" or "cohere_decoder_cache_external.mlmodelc".
    std::string_view fileName() const;
    // v2: a fixed 108-position self-attention mask; v1: one that grows with the step.
    bool usesFixedLengthMask() const { return value_ == v2; }
    std::string_view caseName() const { return value_ == v2 ? "v2" : "v1"; }

private:
    Value value_;
};

struct CohereLoadedModels {
    platform::ml::Model encoder;
    platform::ml::Model decoder;  // copies share the loaded models
    std::map<std::int64_t, std::string> vocabulary;
    CohereDecoderVariant decoderVariant = CohereDecoderVariant::v2;
};

class CoherePipeline {
public:
    using DecoderVariant = CohereDecoderVariant;
    using LoadedModels = CohereLoadedModels;

    struct TranscriptionResult {
        std::string text;
        std::vector<int> tokenIds;  // without prompt and end-of-text token
        double encoderSeconds = 0;
        double decoderSeconds = 0;
        double totalSeconds = 0;
    };

    struct EncoderOutput {
        platform::ml::MultiArray hiddenStates;  // [1, E, width]
        int encoderLength = 0;                  // the positions that hold real audio
    };

    static constexpr int kMelFrames = 3500;
    static constexpr int kEncoderFramesPerWindow = 438;
    static constexpr int kPromptLength = 10;
    static constexpr int kWindowStride = 480000;
    static constexpr int kMergeWindow = 32;
    static constexpr int kMergeMinOverlap = 4;

    // `executor` is what the pipeline's strand runs on (default: the
    // prediction worker pool).
    explicit CoherePipeline(CohereMelSpectrogram melExtractor, platform::Executor* executor = nullptr);

    const CohereMelSpectrogram& melExtractor() const;

    // The encoder "cohere_encoder.mlmodelc", the variant's decoder and
    // "vocab.json" from the three folders (which may be the same).
    static platform::Task<platform::Result<LoadedModels>> loadModels(std::filesystem::path encoderDirectory,
                                                                     std::filesystem::path decoderDirectory,
                                                                     std::filesystem::path vocabularyDirectory,
                                                                     DecoderVariant variant,
                                                                     platform::ml::ComputeUnits computeUnits);

    // Up to 35 s of 16 kHz mono samples; what lies beyond is not transcribed.
    platform::Task<platform::Result<TranscriptionResult>> transcribe(std::vector<float> audio, LoadedModels models,
                                                                     CohereLanguage language, int maxNewTokens,
                                                                     float repetitionPenalty,
                                                                     int noRepeatNgramSize) const;
    // Any length: overlapping 35-second windows, 30 s apart.
    platform::Task<platform::Result<TranscriptionResult>> transcribeLong(std::vector<float> audio,
                                                                         LoadedModels models, CohereLanguage language,
                                                                         int maxNewTokens, float repetitionPenalty,
                                                                         int noRepeatNgramSize) const;

    // One encoder pass over 128 rows of at least 3500 mel values.
    platform::Result<EncoderOutput> encode(const std::vector<std::vector<float>>& mel, int validFrames,
                                           const platform::ml::Model& encoder) const;
    // The generated ids (without prompt and end-of-text token).
    platform::Result<std::vector<int>> decode(const platform::ml::MultiArray& hiddenStates, int encoderLength,
                                              CohereLanguage language, int maxNewTokens, int noRepeatNgramSize,
                                              const platform::ml::Model& decoder, bool fixedLengthMask,
                                              float repetitionPenalty) const;

    // max(1, min(encoderFrames, ceil(melValidFrames × encoderFramesPerWindow / melFrames))).
    static int validEncoderLength(int melValidFrames, int encoderFrames, int melFrames, int encoderFramesPerWindow);
    static std::string detokenize(std::span<const int> tokenIds, const std::map<std::int64_t, std::string>& vocabulary);
    // `a` followed by `b` without the longest run (at least `minOverlap` ids)
    // that a's last `window` ids and b's first `window` ids share.
    static std::vector<int> mergeOverlappingTokens(const std::vector<int>& a, const std::vector<int>& b, int window,
                                                   int minOverlap);

    // Category "CoherePipeline", the package's default subsystem.
    static const AppLogger& logger();

private:
    struct Impl;
    explicit CoherePipeline(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    static platform::Task<platform::Result<TranscriptionResult>> run(std::shared_ptr<const Impl> impl,
                                                                     std::vector<float> audio, LoadedModels models,
                                                                     CohereLanguage language, int maxNewTokens,
                                                                     float repetitionPenalty, int noRepeatNgramSize,
                                                                     bool longAudio);
    std::shared_ptr<const Impl> impl_;
};

// The decoding rules of one step, on a score vector (exposed for tests).
namespace cohere_decoding {
// Each distinct id of `history` inside `scores`: v ≥ 0 becomes v / penalty,
// v < 0 becomes v × penalty. Nothing when penalty is 1 or the history is empty.
void applyRepetitionPenalty(std::span<float> scores, std::span<const int> history, float penalty);
// The same with a scratch of flags (zero on entry and on return) that a
// decode keeps from step to step.
void applyRepetitionPenalty(std::span<float> scores, std::span<const int> history, float penalty,
                            std::vector<std::uint8_t>& seen);
// Bans (score −1e9) every id that would repeat an n-gram of size `n` of `history`.
void banRepeatedNgrams(std::span<float> scores, std::span<const int> history, int n);

// A step's choice from Float16 scores: the index of the highest score after
// the penalty and the ban, the lowest among equals, NaN never winning (0 when
// no score is a number), exactly as widening the row, applying both rules
// and taking the arg-max. Only ids of the history can change, so the rest of
// the row is compared as half-float bit patterns and never widened. Its
// buffers are kept from call to call: a decode makes one for all its steps.
class HalfScoreChooser {
public:
    int choose(std::span<const platform::accel::Half> logits, std::span<const int> history, float penalty,
               int ngramSize);

private:
    std::vector<float> scores_;  // only ids of the history are ever filled
    std::vector<std::uint8_t> touched_;  // 0xff for each id of the history, cleared after each call
    std::vector<std::uint8_t> dirty_;
    std::vector<int> ids_;  // the history's ids inside the row, with their scores
    std::vector<platform::accel::Half> idHalves_;
    std::vector<float> idScores_;
};
}  // namespace cohere_decoding

}  // namespace auralith
