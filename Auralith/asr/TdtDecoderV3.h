#pragma once

// The greedy token-and-duration transducer decoder: decodes one chunk of
// encoder output into tokens with frame indices, durations and confidences,
// carrying the prediction network's state from chunk to chunk in the
// caller's TdtDecoderState.

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Auralith/asr/ASRConfig.h"
#include "Auralith/asr/PublishedTdtInterface.h"
#include "Auralith/asr/TdtDecoderState.h"
#include "Auralith/asr/TdtModelInference.h"
#include "Auralith/foundation/AppLogger.h"
#include "Auralith/foundation/Language.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Task.h"

namespace auralith {

// The arguments of one decode. `decoderState` and `vocabulary` are borrowed
// and must outlive the decode's task.
struct TdtDecodeArguments {
    platform::ml::MultiArray encoderOutput;
    int encoderSequenceLength = 0;  // valid frames the encoder reported
    int actualAudioFrames = 0;      // frames that hold real audio
    platform::ml::Model decoderModel;  // the prediction network
    platform::ml::Model jointModel;
    TdtDecoderState* decoderState = nullptr;  // read and, on success, updated
    int contextFrameAdjustment = 0;
    bool isLastChunk = false;
    int globalFrameOffset = 0;
    std::optional<Language> language;
    const std::unordered_map<int, std::string>* vocabulary = nullptr;
    // For a published export: how its decoder and joiner (or decoder-joint)
    // are fed. Such a set decodes the way its exporter's runtimes do: a token
    // of duration 0 keeps the decoder on its frame until the frame has given
    // maxSymbolsPerStep tokens, a token is emitted even when its duration
    // reaches past the last frame, and there is no end-of-stream probe; the
    // prediction network's output for the last token is carried to the next
    // call.
    const PublishedTdtInterface* published = nullptr;
};

class TdtDecoderV3 {
public:
    // Token ids after which the cached predictor output is dropped.
    static constexpr int kPunctuationTokens[] = {7883, 7952, 7948};

    explicit TdtDecoderV3(ASRConfig config, TdtModelInference modelInference = {});

    AppLogger logger{"TDT"};
    ASRConfig config;
    TdtModelInference modelInference;

    // Decodes on the calling task without waiting; checks the task's stop
    // token once per outer iteration, blank-skipping step and end-of-stream
    // step and ends with Error::cancelled() when asked to stop. A failed
    // decode leaves `lastToken` and `timeJump` of the state untouched (its
    // LSTM arrays may have moved on). One decode per decoder at a time.
    platform::Task<platform::Result<TdtHypothesis>> decodeWithTimings(TdtDecodeArguments arguments);

    // The same, synchronously; `stop` is checked where the task checks its token.
    platform::Result<TdtHypothesis> decode(const TdtDecodeArguments& arguments, std::stop_token stop = {});

    // The named output's array, or ASRError.processingFailed(message). The
    // message becomes a string only on failure: every prediction passes here.
    static platform::Result<platform::ml::MultiArray> extractFeatureValue(const platform::ml::FeatureProvider& outputs,
                                                                          std::string_view name,
                                                                          std::string_view message);
    // Replaces a non-blank token whose text (without "▁") is outside the
    // language's script with the best in-script top-K candidate, if any.
    static void applyLanguageFilter(int& token, float& confidence, const std::optional<std::vector<int>>& topKIds,
                                    const std::optional<std::vector<float>>& topKLogits,
                                    std::optional<Language> language,
                                    const std::unordered_map<int, std::string>* vocabulary, int blankId);
    // bins[durationClass], or "Duration bin index out of range: <class>".
    static platform::Result<int> mapDurationBin(int durationClass, const std::vector<int>& bins);
    // A probability as a confidence: not finite → 0, else within [0, 1].
    static float clampedScore(float probability);

private:
    // The step buffers and backings of the last decode, kept for the next
    // (they are refilled before every use); remade when the hidden size changes.
    std::optional<TdtInferenceBuffers> buffers_;
};

}  // namespace auralith
