#pragma once

// One StyleTTS2 utterance: token ids and a reference mel in, 24 kHz mono
// samples out, through the eight stage models of the store in a fixed order
// (text encoder, BERT, reference encoder, diffusion sampler, duration
// predictor, F0/noise/harmonic source, decoder front and upsampler), with the
// style mix, the duration alignment and the frame-rate expansion done here.
//
// Keeps no state of its own beyond the store: every array belongs to the call
// that made it, so calls may overlap. Multi-output stages read their outputs
// in ascending order of their names. A stage output that does not fit what
// the next stage builds fails as that stage's inferenceFailed.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Auralith/foundation/AppLogger.h"
#include "Auralith/tts/styletts2/StyleTTS2ModelStore.h"
#include "Auralith/tts/styletts2/StyleTTS2Types.h"
#include "platform/ml/Model.h"
#include "platform/ml/MultiArray.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Task.h"

namespace auralith {

class StyleTTS2Synthesizer {
public:
    struct BertOutput {
        std::vector<float> embedding;  // L x D, padded positions included
        std::vector<float> prosody;    // C x T
    };
    struct DurationOutput {
        std::vector<float> features;  // T x C2
        platform::ml::MultiArray logits;
    };
    struct F0nOutput {
        std::vector<float> f0;
        std::vector<float> noise;
        std::vector<float> harmonicSource;
    };

    explicit StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store) : store_(std::move(store)) {}

    // `referenceMel` holds 80 x melFrames values, band-major. Seed 0 stands
    // for the noise source's default seed. An empty token list, or a mel that
    // is not 80 x melFrames values with melFrames >= 1, is refused before any
    // model runs.
    platform::Task<platform::Result<std::vector<float>>> synthesize(
        std::vector<std::int32_t> tokenIds, std::vector<float> referenceMel, std::int64_t melFrames,
        std::uint64_t seed = 0, float alpha = StyleTTS2Constants::defaultAlpha,
        float beta = StyleTTS2Constants::defaultBeta) const;

    // The stages, each fetching its model from the store first.
    platform::Task<platform::Result<std::vector<float>>> runTextEncoder(std::vector<std::int32_t> tokenIds) const;
    platform::Task<platform::Result<BertOutput>> runBert(std::vector<std::int32_t> tokenIds, std::int64_t L) const;
    platform::Task<platform::Result<std::vector<float>>> runRefEncoder(std::vector<float> mel, std::int64_t M) const;
    platform::Task<platform::Result<std::vector<float>>> runDiffusionSampler(std::vector<float> embedding,
                                                                             std::int64_t D, std::int64_t L,
                                                                             std::vector<float> referenceStyle,
                                                                             std::uint64_t seed,
                                                                             std::int64_t T) const;
    platform::Task<platform::Result<DurationOutput>> runDurationPredictor(std::vector<float> prosody, std::int64_t C,
                                                                          std::int64_t T,
                                                                          std::vector<float> prosodicStyle) const;
    platform::Task<platform::Result<F0nOutput>> runF0nHarSource(std::vector<float> expanded, std::int64_t C2,
                                                                std::int64_t F,
                                                                std::vector<float> prosodicStyle) const;
    platform::Task<platform::Result<std::vector<float>>> runDecoderPre(std::vector<float> expanded, std::int64_t H,
                                                                       std::int64_t F, std::vector<float> f0,
                                                                       std::vector<float> noise,
                                                                       std::vector<float> acousticStyle) const;
    platform::Task<platform::Result<std::vector<float>>> runDecoderUpsample(std::vector<float> xPre,
                                                                            std::int64_t channels,
                                                                            std::int64_t frames,
                                                                            std::vector<float> acousticStyle,
                                                                            std::vector<float> harmonicSource) const;

    // The output names of the model's description in ascending order.
    static std::vector<std::string> sortedOutputNames(const platform::ml::Model& model);
    // The duration features (T x C2, token-major) and the text features (H x T)
    // times the alignment (T x F), each row then shifted one frame right.
    struct Expanded {
        std::vector<float> durationFeatures;  // C2 x F
        std::vector<float> textFeatures;      // H x F
    };
    static platform::Result<Expanded> expand(std::span<const float> durationFeatures, std::span<const float> textFeatures,
                                             std::int64_t T, std::span<const float> alignment, std::int64_t F);

    const std::shared_ptr<StyleTTS2ModelStore>& store() const { return store_; }

private:
    AppLogger logger_{"StyleTTS2Synthesizer"};
    std::shared_ptr<StyleTTS2ModelStore> store_;
};

}  // namespace auralith
