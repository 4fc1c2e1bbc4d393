/*
 * Turns token ids and a reference mel spectrogram into a waveform by running a chain of ML model
 * stages. The order is text encoder, BERT, reference encoder, diffusion sampler, duration
 * predictor, F0/noise/harmonic source, decoder pre and decoder upsample. Each run* method loads
 * its model from store_, builds named input arrays, awaits one prediction and checks the sizes of
 * its outputs. Any failure becomes an error carrying the stage name. synthesize() chains the
 * stages, mixes the sampled and reference styles, expands token-rate features to frame rate with
 * two matrix products, and drops buffers as soon as they are last used. The final waveform has a
 * fixed number of trailing samples trimmed.
 */
#include "Auralith/tts/styletts2/StyleTTS2Synthesizer.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "Auralith/tts/styletts2/StyleTTS2Glue.h"
#include "platform/accel/Blas.h"
#include "platform/ml/Feature.h"

namespace auralith {

using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureMap;
using platform::ml::Model;
using platform::ml::MultiArray;
namespace Arrays = StyleTTS2MultiArray;

namespace {

// The style vector splits into two halves of kHalf values; the prosodic half and the acoustic half
// are each passed as [1, kHalf].
constexpr std::int64_t kStyleDim = StyleTTS2Constants::styleDim;
constexpr std::int64_t kHalf = StyleTTS2Constants::styleHalfDim;
// The decoder_pre output must have this many channels at twice the frame rate, and
// decoder_upsample is fed with the same shape.
constexpr std::int64_t kDecoderChannels = 512;

platform::Error inferenceFailed(std::string_view stage, std::string underlying) {
    return toError(StyleTTS2Error::inferenceFailed(std::string(stage), std::move(underlying)));
}

// Evaluates expr once, binds the result to var for later steps and co_returns its error on
// failure. It only works inside coroutines whose result accepts platform::fail.
#define STYLETTS2_TRY(var, expr) \
    auto var = (expr);           \
    if (!var) co_return platform::fail(std::move(var.error()))

// A stage's inputs under their names; the first array that could not be made fails them all.
platform::Result<FeatureMap> namedInputs(
    std::initializer_list<std::pair<std::string_view, platform::Result<MultiArray>>> arrays) {
    FeatureMap inputs;
    for (const auto& [name, array] : arrays) {
        // All arrays in the initializer list are already built before this loop runs; the first
        // failure simply wins, and the rest are discarded.
        if (!array) return platform::fail(array.error());
        inputs.emplace(name, *array);
    }
    return inputs;
}

// One prediction; its failure becomes the stage's inferenceFailed.
platform::Task<platform::Result<DictionaryFeatureProvider>> predictStage(Model model, FeatureMap inputs,
                                                                         std::string stage) {
    // The model handle is taken by value and the inputs are moved into the provider, so the
    // caller's map is consumed.
    auto output = co_await model.predictionAsync(DictionaryFeatureProvider(std::move(inputs)));
    if (!output) co_return platform::fail(inferenceFailed(stage, output.error().description));
    co_return std::move(*output);
}

// The model's first declared output, flat.
platform::Result<std::vector<float>> singleOutput(const Model& model, const DictionaryFeatureProvider& outputs,
                                                  std::string_view stage) {
    // Only the first declared output is read. A model that declares none and a prediction lacking
    // that value give the same "no output value" error.
    const auto& declared = model.modelDescription().outputs;
    if (declared.empty()) return platform::fail(inferenceFailed(stage, "no output value"));
    auto array = platform::ml::multiArrayFeature(outputs, declared.front().name);
    if (!array) return platform::fail(inferenceFailed(stage, "no output value"));
    return Arrays::toFloatArray(*array);
}

// The model's output names in ascending order, which must be `count` of them;
// checked before the prediction, which could not be read otherwise.
platform::Result<std::vector<std::string>> expectedOutputs(const Model& model, std::string_view stage,
                                                           std::size_t count) {
    // Callers index the outputs by their sorted position. Checking the count before predicting
    // means a mismatched model fails without running.
    auto names = StyleTTS2Synthesizer::sortedOutputNames(model);
    if (names.size() != count)
        return platform::fail(inferenceFailed(stage, fmt::format("expected {} outputs, got {}", count, names.size())));
    return names;
}

// The outputs under `names`, in that order.
platform::Result<std::vector<MultiArray>> readOutputs(const DictionaryFeatureProvider& outputs,
                                                      const std::vector<std::string>& names, std::string_view stage) {
    std::vector<MultiArray> arrays;
    for (const auto& name : names) {
        auto array = platform::ml::multiArrayFeature(outputs, name);
        if (!array) return platform::fail(inferenceFailed(stage, "missing output value(s)"));
        arrays.push_back(std::move(*array));
    }
    return arrays;
}

// `values` must hold `rows` rows of equal length; the row length.
platform::Result<std::int64_t> rowLength(std::size_t values, std::int64_t rows, std::string_view stage,
                                         std::string_view what) {
    // Requires at least one row, a non-empty buffer and an exact split. For example, 1024 values
    // over 4 rows gives 256, while 1000 values over 3 rows fails.
    if (rows < 1 || values == 0 || values % static_cast<std::size_t>(rows) != 0)
        return platform::fail(inferenceFailed(stage, fmt::format("{} of {} values do not divide into {} rows", what,
                                                                 values, rows)));
    return static_cast<std::int64_t>(values / static_cast<std::size_t>(rows));
}

platform::Status checkStyle(const std::vector<float>& style, std::string_view stage) {
    // The style must hold exactly kStyleDim values, since it is later split into two halves.
    if (static_cast<std::int64_t>(style.size()) != kStyleDim)
        return platform::fail(
            inferenceFailed(stage, fmt::format("expected {} style values, got {}", kStyleDim, style.size())));
    return platform::ok();
}

}  // namespace

std::vector<std::string> StyleTTS2Synthesizer::sortedOutputNames(const Model& model) {
    std::vector<std::string> names;
    for (const auto& output : model.modelDescription().outputs) names.push_back(output.name);
    std::sort(names.begin(), names.end());
    return names;
}

platform::Task<platform::Result<std::vector<float>>> StyleTTS2Synthesizer::runTextEncoder(
    std::vector<std::int32_t> tokenIds) const {
    const std::string stage = "text_encoder";
    const auto T = static_cast<std::int64_t>(tokenIds.size());
    STYLETTS2_TRY(model, co_await store_->textEncoder());
    // The single length entry is the token count narrowed to int32; callers keep T within the
    // bucket length.
    const std::int32_t length = static_cast<std::int32_t>(T);
    STYLETTS2_TRY(inputs,
                  namedInputs({{"tokens", Arrays::int32(tokenIds, {1, T})},
                               {"input_lengths", Arrays::int32(std::span(&length, 1), {1})},
                               {"text_mask", Arrays::float32(std::vector<float>(tokenIds.size(), 0.0f), {1, T})}}));
    STYLETTS2_TRY(out, co_await predictStage(*model, std::move(*inputs), stage));
    STYLETTS2_TRY(features, singleOutput(*model, *out, stage));
    // The row length itself is unused; the step only rejects encoder output that does not split
    // evenly into T token rows.
    STYLETTS2_TRY(channels, rowLength(features->size(), T, stage, "text features"));
    co_return std::move(*features);
}

platform::Task<platform::Result<StyleTTS2Synthesizer::BertOutput>> StyleTTS2Synthesizer::runBert(
    std::vector<std::int32_t> tokenIds, std::int64_t L) const {
    const std::string stage = "bert";
    const auto T = static_cast<std::int64_t>(tokenIds.size());
    // The BERT model is chosen by token count, matching the padded length L picked in
    // synthesize().
    STYLETTS2_TRY(model, co_await store_->bertModel(T));
    STYLETTS2_TRY(names, expectedOutputs(*model, stage, 2));
    // Precondition T <= L: the copy and the fill below write T entries into buffers of length L.
    // Padding ids are 0 and the mask is 1 only on the first T positions.
    std::vector<std::int32_t> padded(static_cast<std::size_t>(L), 0), mask(static_cast<std::size_t>(L), 0);
    std::copy(tokenIds.begin(), tokenIds.end(), padded.begin());
    std::fill(mask.begin(), mask.begin() + T, 1);
    STYLETTS2_TRY(inputs, namedInputs({{"tokens", Arrays::int32(padded, {1, L})},
                                       {"attention_mask", Arrays::int32(mask, {1, L})}}));
    STYLETTS2_TRY(out, co_await predictStage(*model, std::move(*inputs), stage));
    STYLETTS2_TRY(arrays, readOutputs(*out, *names, stage));
    // Sorted position 1 is the prosody tensor, which must be 3-d with the padded length L as its
    // last dimension.
    const MultiArray& prosodyArray = (*arrays)[1];
    const auto shape = Arrays::shape(prosodyArray);
    if (shape.size() != 3 || shape[2] != L || shape[0] < 1)
        co_return platform::fail(toError(StyleTTS2Error::invalidTensorShape(
            "bert.d_en", fmt::format("[1, C, {}]", L), platform::ml::shapeText(shape))));
    BertOutput result;
    result.embedding = Arrays::toFloatArray((*arrays)[0]);
    STYLETTS2_TRY(width, rowLength(result.embedding.size(), L, stage, "the BERT embedding"));
    const std::vector<float> prosody = Arrays::toFloatArray(prosodyArray);
    const std::int64_t C = shape[1];
    if (C < 1) co_return platform::fail(inferenceFailed(stage, "prosody features without channels"));
    result.prosody.resize(static_cast<std::size_t>(C * T));
    // Each of the C rows of length L keeps only its first T columns, dropping the padding. With
    // C=2, L=4 and T=3, row 1 is read from offset 4 and written at offset 3. Only the first batch
    // entry is read.
    for (std::int64_t c = 0; c < C; ++c)
        std::copy_n(prosody.begin() + c * L, T, result.prosody.begin() + c * T);
    co_return result;
}

platform::Task<platform::Result<std::vector<float>>> StyleTTS2Synthesizer::runRefEncoder(std::vector<float> mel,
                                                                                        std::int64_t M) const {
    const std::string stage = "ref_encoder";
    STYLETTS2_TRY(model, co_await store_->refEncoder());
    // The reference mel is laid out as nMels rows of M frames.
    STYLETTS2_TRY(inputs, namedInputs({{"mel", Arrays::float32(mel, {1, 1, StyleTTS2Constants::nMels, M})}}));
    STYLETTS2_TRY(out, co_await predictStage(*model, std::move(*inputs), stage));
    STYLETTS2_TRY(style, singleOutput(*model, *out, stage));
    STYLETTS2_TRY(checked, checkStyle(*style, stage));
    co_return std::move(*style);
}

platform::Task<platform::Result<std::vector<float>>> StyleTTS2Synthesizer::runDiffusionSampler(
    std::vector<float> embedding, std::int64_t D, std::int64_t L, std::vector<float> referenceStyle,
    std::uint64_t seed, std::int64_t T) const {
    const std::string stage = "fused_diffusion_sampler";
    STYLETTS2_TRY(model, co_await store_->samplerModel(T));
    // Noise comes from the seeded source in a fixed order: kStyleDim initial values, then 4 x
    // kStyleDim auxiliary ones. Changing the order changes the output for a given seed.
    StyleTTS2NoiseSource noise(seed);
    STYLETTS2_TRY(first, noise.gaussians(kStyleDim));
    STYLETTS2_TRY(aux, noise.gaussians(4 * kStyleDim));
    STYLETTS2_TRY(inputs, namedInputs({{"noise_init", Arrays::float32(*first, {1, 1, kStyleDim})},
                                       {"noises_aux", Arrays::float32(*aux, {4, 1, 1, kStyleDim})},
                                       {"embedding", Arrays::float32(embedding, {1, L, D})},
                                       {"features", Arrays::float32(referenceStyle, {1, kStyleDim})}}));
    STYLETTS2_TRY(out, co_await predictStage(*model, std::move(*inputs), stage));
    STYLETTS2_TRY(style, singleOutput(*model, *out, stage));
    STYLETTS2_TRY(checked, checkStyle(*style, stage));
    co_return std::move(*style);
}

platform::Task<platform::Result<StyleTTS2Synthesizer::DurationOutput>> StyleTTS2Synthesizer::runDurationPredictor(
    std::vector<float> prosody, std::int64_t C, std::int64_t T, std::vector<float> prosodicStyle) const {
    const std::string stage = "duration_predictor";
    STYLETTS2_TRY(model, co_await store_->durationPredictor());
    STYLETTS2_TRY(names, expectedOutputs(*model, stage, 2));
    STYLETTS2_TRY(inputs,
                  namedInputs({{"d_en", Arrays::float32(prosody, {1, C, T})},
                               {"s", Arrays::float32(prosodicStyle, {1, kHalf})},
                               {"text_mask",
                                Arrays::float32(std::vector<float>(static_cast<std::size_t>(T), 0.0f), {1, T})}}));
    STYLETTS2_TRY(out, co_await predictStage(*model, std::move(*inputs), stage));
    STYLETTS2_TRY(arrays, readOutputs(*out, *names, stage));
    // Sorted position 0 becomes flat features; position 1 stays a MultiArray so synthesize() can
    // check the logits' shape.
    DurationOutput result{Arrays::toFloatArray((*arrays)[0]), (*arrays)[1]};
    STYLETTS2_TRY(width, rowLength(result.features.size(), T, stage, "duration features"));
    co_return result;
}

platform::Task<platform::Result<StyleTTS2Synthesizer::F0nOutput>> StyleTTS2Synthesizer::runF0nHarSource(
    std::vector<float> expanded, std::int64_t C2, std::int64_t F, std::vector<float> prosodicStyle) const {
    const std::string stage = "fused_f0n_har_source";
    STYLETTS2_TRY(model, co_await store_->fusedF0nHarSource());
    // The three outputs are assigned to F0nOutput's fields in sorted-name order, so renaming an
    // output in the model changes which field it fills.
    STYLETTS2_TRY(names, expectedOutputs(*model, stage, 3));
    STYLETTS2_TRY(inputs, namedInputs({{"en", Arrays::float32(expanded, {1, C2, F})},
                                       {"s", Arrays::float32(prosodicStyle, {1, kHalf})}}));
    STYLETTS2_TRY(out, co_await predictStage(*model, std::move(*inputs), stage));
    STYLETTS2_TRY(arrays, readOutputs(*out, *names, stage));
    co_return F0nOutput{Arrays::toFloatArray((*arrays)[0]), Arrays::toFloatArray((*arrays)[1]),
                        Arrays::toFloatArray((*arrays)[2])};
}

platform::Task<platform::Result<std::vector<float>>> StyleTTS2Synthesizer::runDecoderPre(
    std::vector<float> expanded, std::int64_t H, std::int64_t F, std::vector<float> f0, std::vector<float> noise,
    std::vector<float> acousticStyle) const {
    const std::string stage = "decoder_pre";
    STYLETTS2_TRY(model, co_await store_->decoderPre());
    STYLETTS2_TRY(inputs, namedInputs({{"asr", Arrays::float32(expanded, {1, H, F})},
                                       {"f0_pred", Arrays::float32(f0, {1, static_cast<std::int64_t>(f0.size())})},
                                       {"n_pred", Arrays::float32(noise, {1, static_cast<std::int64_t>(noise.size())})},
                                       {"ref", Arrays::float32(acousticStyle, {1, kHalf})}}));
    STYLETTS2_TRY(out, co_await predictStage(*model, std::move(*inputs), stage));
    STYLETTS2_TRY(xPre, singleOutput(*model, *out, stage));
    // The output must be exactly 512 x 2F values; for example, F = 100 requires 102400.
    if (static_cast<std::int64_t>(xPre->size()) != kDecoderChannels * 2 * F)
        co_return platform::fail(inferenceFailed(
            stage, fmt::format("expected {} x {} values, got {}", kDecoderChannels, 2 * F, xPre->size())));
    co_return std::move(*xPre);
}

platform::Task<platform::Result<std::vector<float>>> StyleTTS2Synthesizer::runDecoderUpsample(
    std::vector<float> xPre, std::int64_t channels, std::int64_t frames, std::vector<float> acousticStyle,
    std::vector<float> harmonicSource) const {
    const std::string stage = "decoder_upsample";
    STYLETTS2_TRY(model, co_await store_->decoderUpsample());
    STYLETTS2_TRY(inputs,
                  namedInputs({{"x_pre", Arrays::float32(xPre, {1, channels, frames})},
                               {"ref", Arrays::float32(acousticStyle, {1, kHalf})},
                               {"har_source",
                                Arrays::float32(harmonicSource,
                                                {1, 1, static_cast<std::int64_t>(harmonicSource.size())})}}));
    STYLETTS2_TRY(out, co_await predictStage(*model, std::move(*inputs), stage));
    // Only singleOutput's checks apply here; the waveform length is not validated.
    co_return singleOutput(*model, *out, stage);
}

platform::Result<StyleTTS2Synthesizer::Expanded> StyleTTS2Synthesizer::expand(std::span<const float> durationFeatures,
                                                                              std::span<const float> textFeatures,
                                                                              std::int64_t T,
                                                                              std::span<const float> alignment,
                                                                              std::int64_t F) {
    using platform::accel::Transpose;
    const auto refuse = [](std::string expected, std::string got) {
        return platform::fail(toError(StyleTTS2Error::invalidTensorShape("expansion", std::move(expected), std::move(got))));
    };
    constexpr std::int64_t maxSize = std::numeric_limits<std::int32_t>::max();
    // T and F must fit in int32 and be at least 1. Every buffer below is sized from them.
    if (T < 1 || F < 1 || T > maxSize || F > maxSize) return refuse("T and F in 1...2^31 - 1", fmt::format("{} x {}", T, F));
    const auto uT = static_cast<std::size_t>(T), uF = static_cast<std::size_t>(F);
    // The alignment must be exactly T x F, and both feature buffers must divide evenly into T.
    if (durationFeatures.size() % uT != 0 || textFeatures.size() % uT != 0 || alignment.size() / uT != uF ||
        alignment.size() % uT != 0)
        return refuse(fmt::format("T x C2, H x T and T x F values with T = {}, F = {}", T, F),
                      fmt::format("{}, {} and {}", durationFeatures.size(), textFeatures.size(), alignment.size()));
    // With T = 3 and 1920 duration values, C2 = 640; H is derived from the text features in the
    // same way.
    const std::size_t C2 = durationFeatures.size() / uT, H = textFeatures.size() / uT;
    if (C2 > static_cast<std::size_t>(maxSize) || H > static_cast<std::size_t>(maxSize))
        return refuse("channels below 2^31", fmt::format("{} and {}", C2, H));
    Expanded out{std::vector<float>(C2 * uF), std::vector<float>(H * uF)};
    // The duration features are token-major (T x C2): the product reads them
    // transposed rather than transposing a copy first.
    platform::accel::gemm(Transpose::yes, Transpose::no, C2, uF, uT, 1.0f, durationFeatures.data(), C2,
                          alignment.data(), uF, 0.0f, out.durationFeatures.data(), uF);
    // Computes (H x T) times (T x F), giving H x F; the text features are already channel-major.
    platform::accel::gemm(Transpose::no, Transpose::no, H, uF, uT, 1.0f, textFeatures.data(), uT, alignment.data(), uF,
                          0.0f, out.textFeatures.data(), uF);
    // Both expanded buffers are shifted right by one frame in place; a failure in either aborts
    // the expansion.
    if (auto shifted = StyleTTS2GlueOps::shiftRightByOneFrameInPlace(out.durationFeatures, static_cast<std::int64_t>(C2), F);
        !shifted)
        return platform::fail(shifted.error());
    if (auto shifted = StyleTTS2GlueOps::shiftRightByOneFrameInPlace(out.textFeatures, static_cast<std::int64_t>(H), F);
        !shifted)
        return platform::fail(shifted.error());
    return out;
}

platform::Task<platform::Result<std::vector<float>>> StyleTTS2Synthesizer::synthesize(
    std::vector<std::int32_t> tokenIds, std::vector<float> referenceMel, std::int64_t melFrames, std::uint64_t seed,
    float alpha, float beta) const {
    const auto T = static_cast<std::int64_t>(tokenIds.size());
    // Empty text is refused before any model is loaded.
    if (T == 0)
        co_return platform::fail(
            toError(StyleTTS2Error::invalidTensorShape("text_encoder", "[1, T] with T >= 1", "[1, 0]")));
    // The mel must hold exactly nMels x melFrames values, with at least one frame.
    if (melFrames < 1 || referenceMel.size() / static_cast<std::size_t>(StyleTTS2Constants::nMels) !=
                             static_cast<std::size_t>(melFrames) ||
        referenceMel.size() % static_cast<std::size_t>(StyleTTS2Constants::nMels) != 0)
        co_return platform::fail(toError(StyleTTS2Error::invalidTensorShape(
            "ref_encoder", fmt::format("[1, 1, {}, M] with M >= 1", StyleTTS2Constants::nMels),
            fmt::format("{} values for M = {}", referenceMel.size(), melFrames))));

    // Inputs up to the default length use it; longer ones ask the store for a bucket, which fails
    // if none fits. The check below still catches a bucket shorter than T.
    std::int64_t L = StyleTTS2Constants::unbucketedTokenLength;
    if (T > L) {
        STYLETTS2_TRY(bucket, StyleTTS2ModelStore::bucketSize(T));
        L = *bucket;
    }
    if (L < T) co_return platform::fail(toError(StyleTTS2Error::textTooLong(T, L)));

    STYLETTS2_TRY(text, co_await runTextEncoder(tokenIds));
    STYLETTS2_TRY(bert, co_await runBert(tokenIds, L));
    // The token ids are released after their last use to lower peak memory during the later
    // stages.
    tokenIds = {};
    STYLETTS2_TRY(reference, co_await runRefEncoder(std::move(referenceMel), melFrames));
    // Exact, because runBert checked that the embedding splits into L rows.
    const auto D = static_cast<std::int64_t>(bert->embedding.size()) / L;
    STYLETTS2_TRY(predicted, co_await runDiffusionSampler(std::move(bert->embedding), D, L, *reference, seed, T));
    // Mixes the sampled and reference styles by alpha and beta into the prosodic and acoustic
    // halves used by the later stages.
    STYLETTS2_TRY(style, StyleTTS2GlueOps::mixStyle(*predicted, *reference, alpha, beta));

    // Exact, because runBert sized the prosody as C x T.
    const auto C = static_cast<std::int64_t>(bert->prosody.size()) / T;
    STYLETTS2_TRY(duration, co_await runDurationPredictor(std::move(bert->prosody), C, T, style->prosodic));
    // The logits must be 3-d, with T as the middle dimension and at least one entry in the last,
    // before durations are derived from them.
    const auto logitsShape = Arrays::shape(duration->logits);
    if (logitsShape.size() != 3)
        co_return platform::fail(toError(StyleTTS2Error::invalidTensorShape("duration_logits", "[1, T, C]",
                                                                            platform::ml::shapeText(logitsShape))));
    if (logitsShape[1] != T || logitsShape[2] < 1)
        co_return platform::fail(inferenceFailed(
            "duration_predictor", fmt::format("duration logits of shape {} for {} tokens",
                                              platform::ml::shapeText(logitsShape), T)));
    STYLETTS2_TRY(durations, StyleTTS2GlueOps::durations(duration->logits));
    // The alignment is a T x F matrix; its frame count F sets every frame-rate shape below.
    STYLETTS2_TRY(alignment, StyleTTS2GlueOps::alignment(*durations));
    const std::int64_t F = alignment->frames;
    logger_.info(fmt::format("StyleTTS2 alignment: {} tokens \u2192 {} frames", T, F));

    // Both divisions are exact, since the text encoder and duration predictor steps checked
    // divisibility by T.
    const auto H = static_cast<std::int64_t>(text->size()) / T;
    const auto C2 = static_cast<std::int64_t>(duration->features.size()) / T;
    STYLETTS2_TRY(expanded, expand(duration->features, *text, T, alignment->matrix, F));
    // The token-rate buffers and the alignment are freed before the frame-rate stages, which hold
    // the largest tensors.
    duration->features = {};
    *text = {};
    alignment->matrix = {};

    STYLETTS2_TRY(f0n, co_await runF0nHarSource(std::move(expanded->durationFeatures), C2, F, style->prosodic));
    STYLETTS2_TRY(xPre, co_await runDecoderPre(std::move(expanded->textFeatures), H, F, std::move(f0n->f0),
                                               std::move(f0n->noise), style->acoustic));
    // decoder_pre's output is fed in as 512 channels by 2F frames, the shape its own size check
    // enforced.
    STYLETTS2_TRY(waveform, co_await runDecoderUpsample(std::move(*xPre), kDecoderChannels, 2 * F,
                                                        std::move(style->acoustic), std::move(f0n->harmonicSource)));
    const auto trim = static_cast<std::size_t>(StyleTTS2Constants::trailingTrimSamples);
    // A waveform no longer than the trim becomes empty rather than underflowing the size.
    waveform->resize(waveform->size() > trim ? waveform->size() - trim : 0);
    co_return std::move(*waveform);
}

}  // namespace auralith
