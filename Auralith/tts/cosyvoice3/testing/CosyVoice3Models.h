/*
 * Fakes the four CosyVoice3 model stages in the test model runtime so that synthesis code runs
 * without real models and each output can be traced back to its inputs. cosyVoice3Description
 * gives each stage the feature names, types and shapes its bundle declares; writeCosyVoice3Stage
 * and writeCosyVoice3Stages write bundles that carry a description and a behaviour name.
 * CosyVoice3Fakes::registerWith binds each behaviour name to a lambda that computes outputs by the
 * rules above. The decode, flow and HiFT lambdas capture the fakes object by pointer and read its
 * options at each prediction, so it must outlive their use and option changes take effect on the
 * next prediction.
 */
#pragma once

// The four CosyVoice3 stages as test-runtime fakes with meaning:
//  - prefill: row p of its logits peaks at round(inputs_embeds[p][0]); its
//    caches hold input_len - 1 everywhere;
//  - decode: checks that its cache inputs hold cur_len - 1 (what the previous
//    step wrote; a wrong pair rotation or backing swap breaks this), writes
//    cur_len into its cache outputs, and peaks at tokenAt(cur_len), or at the
//    stop token 6562 once cur_len reaches `stopAtCurLen`; from the step with
//    cur_len `refuseBackingsAfterCurLen` on, its model refuses output backings;
//  - flow: a mel [1, 80, 500] ramp, frame t of bin b = token_total[t / 2] +
//    b / 100, as float32 or float16; num_prompt_mel = 2 · num_prompt_tokens;
//  - HiFT: num_valid_frames · 480 samples, sample k = mel[0][0][k / 480] +
//    (k % 480) / 1000.

#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Auralith/tts/cosyvoice3/CosyVoice3Constants.h"
#include "platform/ml/ModelDescription.h"
#include "platform/ml/TestModelRuntime.h"

namespace auralith::testing {

enum class CosyVoice3Stage { prefill, decode, flow, hift };

// The behaviour name is the only link between a written bundle and the lambda registered for it,
// so both sides must use these same strings.
inline const char* cosyVoice3Behaviour(CosyVoice3Stage stage) {
    switch (stage) {
        case CosyVoice3Stage::prefill: return "cosyvoice3-prefill";
        case CosyVoice3Stage::decode: return "cosyvoice3-decode";
        case CosyVoice3Stage::flow: return "cosyvoice3-flow";
        case CosyVoice3Stage::hift: return "cosyvoice3-hift";
    }
    return "";
}

// One shape, built once on first use, serves every cache feature: layers, batch 1, kv heads,
// maximum kv length, head dimension.
inline const platform::ml::Shape& cosyVoice3CacheShape() {
    using namespace CosyVoice3Constants;
    static const platform::ml::Shape shape{numLayers, 1, numKvHeads, maxKvLength, headDim};
    return shape;
}

// melType changes only flow's "mel" output; HiFT's "mel" input stays float32, so with float16 the
// two stages declare different mel types.
inline platform::ml::ModelDescription cosyVoice3Description(
    CosyVoice3Stage stage, platform::ml::DataType melType = platform::ml::DataType::float32) {
    using namespace platform::ml;
    using namespace CosyVoice3Constants;
    const auto f32 = DataType::float32;
    const auto i32 = DataType::int32;
    ModelDescription d;
    switch (stage) {
        case CosyVoice3Stage::prefill:
            d.inputs = {arrayFeature("inputs_embeds", f32, {1, prefillLength, hiddenSize}),
                        arrayFeature("input_len", i32, {1})};
            d.outputs = {arrayFeature("speech_logits", f32, {1, prefillLength, speechVocabSize}),
                         arrayFeature("kv_k", f32, cosyVoice3CacheShape()),
                         arrayFeature("kv_v", f32, cosyVoice3CacheShape())};
            break;
        case CosyVoice3Stage::decode:
            d.inputs = {arrayFeature("inputs_embeds", f32, {1, 1, hiddenSize}), arrayFeature("cur_len", i32, {1}),
                        arrayFeature("kv_k", f32, cosyVoice3CacheShape()),
                        arrayFeature("kv_v", f32, cosyVoice3CacheShape())};
            d.outputs = {arrayFeature("speech_logits", f32, {1, 1, speechVocabSize}),
                         arrayFeature("kv_k_out", f32, cosyVoice3CacheShape()),
                         arrayFeature("kv_v_out", f32, cosyVoice3CacheShape())};
            break;
        case CosyVoice3Stage::flow:
            d.inputs = {arrayFeature("token_total", i32, {1, flowMaxTokens}),
                        arrayFeature("num_prompt_tokens", i32, {1}),
                        arrayFeature("prompt_feat", f32, {1, hiftMaxFrames, melBins}),
                        arrayFeature("embedding", f32, {1, speakerEmbeddingDim})};
            d.outputs = {arrayFeature("mel", melType, {1, melBins, hiftMaxFrames}),
                         arrayFeature("num_prompt_mel", i32, {1})};
            break;
        case CosyVoice3Stage::hift:
            d.inputs = {arrayFeature("mel", f32, {1, melBins, hiftMaxFrames}),
                        arrayFeature("num_valid_frames", i32, {1})};
            // "audio" is declared with an empty shape list, while the HiFT fake returns a [1, n]
            // array.
            d.outputs = {arrayFeature("audio", f32, {}), arrayFeature("audio_length_samples", i32, {1})};
            break;
    }
    return d;
}

// The peak the decode fake puts at cur_len: varied, so the sampler's
// repetition rule never steps in, and never a stop token.
inline std::int32_t cosyVoice3TokenAt(std::int64_t curLen) { return static_cast<std::int32_t>((curLen * 37 + 11) % 6000); }

// Options are read inside the lambdas at each prediction; decodeMismatches counts failed cache
// checks.
struct CosyVoice3Fakes {
    std::optional<std::int64_t> stopAtCurLen;  // decode emits 6562 at this cur_len
    std::optional<std::int64_t> refuseBackingsAfterCurLen;
    platform::ml::DataType melType = platform::ml::DataType::float32;
    // When set, the HiFT fake reports this many samples whatever "audio" holds.
    std::optional<std::int64_t> hiftReportedLength;
    int decodeMismatches = 0;  // steps whose cache inputs did not hold cur_len - 1

    // Registers all four behaviours on `runtime`; decode also keeps a reference to `runtime`, so
    // the runtime must outlive that behaviour.
    void registerWith(platform::ml::TestModelRuntime& runtime) {
        using namespace platform::ml;
        using namespace CosyVoice3Constants;
        runtime.registerBehaviour(cosyVoice3Behaviour(CosyVoice3Stage::prefill), [](const TestPrediction& p)
                                                                                    -> platform::Result<FeatureMap> {
            const auto embeds = p.input("inputs_embeds");
            const auto len = static_cast<std::int64_t>(p.input("input_len").get(0));
            auto logits = MultiArray::make({1, prefillLength, speechVocabSize}, DataType::float32);
            auto k = MultiArray::make(cosyVoice3CacheShape(), DataType::float32);
            auto v = MultiArray::make(cosyVoice3CacheShape(), DataType::float32);
            if (!logits || !k || !v) return platform::fail(mlError(MLErrorCode::generic, "alloc"));
            logits->zero();
            // Row p peaks at the rounded first embedding value: 12.4 puts logit 100 at token 12
            // and leaves that row's other logits at 0; a value outside [0, speechVocabSize) leaves
            // the whole row zero.
            for (int row = 0; row < prefillLength; ++row) {
                const auto peak = static_cast<std::int64_t>(std::lround(embeds.getAt({0, row, 0})));
                if (peak >= 0 && peak < speechVocabSize) logits->setAt({0, row, peak}, 100.0);
            }
            // Filling with input_len - 1 means a first decode step whose cur_len equals input_len
            // finds exactly the value its check expects, e.g. input_len 10 writes 9 and cur_len 10
            // expects 9.
            std::fill_n(k->dataAs<float>(), k->count(), static_cast<float>(len - 1));
            std::fill_n(v->dataAs<float>(), v->count(), static_cast<float>(len - 1));
            return FeatureMap{{"speech_logits", *logits}, {"kv_k", *k}, {"kv_v", *v}};
        });
        runtime.registerBehaviour(cosyVoice3Behaviour(CosyVoice3Stage::decode), [this, &runtime](const TestPrediction& p)
                                                                                   -> platform::Result<FeatureMap> {
            const auto curLen = static_cast<std::int64_t>(p.input("cur_len").get(0));
            // Refusal is switched on only when cur_len equals the option exactly, so a run that
            // never reaches that cur_len never turns it on.
            if (refuseBackingsAfterCurLen && curLen == *refuseBackingsAfterCurLen)
                runtime.rejectOutputBackings(cosyVoice3Behaviour(CosyVoice3Stage::decode));
            const auto kIn = p.input("kv_k");
            const auto vIn = p.input("kv_v");
            const float expected = static_cast<float>(curLen - 1);
            // Sampled positions: first, last and a few between, in both arrays.
            for (const auto& array : {kIn, vIn}) {
                const std::int64_t n = array.count();
                for (const std::int64_t i : {std::int64_t{0}, n / 3, n / 2, n - 1})
                    if (array.getLogical(i) != expected) {
                        // The counter is raised before the failure is returned, so tests can see
                        // the mismatch even when the caller handles the error.
                        ++decodeMismatches;
                        return platform::fail(mlError(MLErrorCode::generic, "decode: stale cache at cur_len " +
                                                                      std::to_string(curLen)));
                    }
            }
            auto logits = MultiArray::make({1, 1, speechVocabSize}, DataType::float32);
            auto k = MultiArray::make(cosyVoice3CacheShape(), DataType::float32);
            auto v = MultiArray::make(cosyVoice3CacheShape(), DataType::float32);
            if (!logits || !k || !v) return platform::fail(mlError(MLErrorCode::generic, "alloc"));
            logits->zero();
            // The >= keeps the stop token coming on every step at or after stopAtCurLen, not only
            // the first.
            const bool stop = stopAtCurLen && curLen >= *stopAtCurLen;
            // Logits have shape [1, 1, vocab], so the flat index set here is the token id itself.
            logits->set(stop ? eosToken : cosyVoice3TokenAt(curLen), 100.0);
            // Writing cur_len makes the next step, with cur_len + 1, expect exactly this value.
            std::fill_n(k->dataAs<float>(), k->count(), static_cast<float>(curLen));
            std::fill_n(v->dataAs<float>(), v->count(), static_cast<float>(curLen));
            return FeatureMap{{"speech_logits", *logits}, {"kv_k_out", *k}, {"kv_v_out", *v}};
        });
        runtime.registerBehaviour(cosyVoice3Behaviour(CosyVoice3Stage::flow), [this](const TestPrediction& p)
                                                                                 -> platform::Result<FeatureMap> {
            const auto tokens = p.input("token_total");
            const auto prompt = static_cast<std::int64_t>(p.input("num_prompt_tokens").get(0));
            auto mel = MultiArray::make({1, melBins, hiftMaxFrames}, melType);
            auto count = MultiArray::make({1}, DataType::int32);
            if (!mel || !count) return platform::fail(mlError(MLErrorCode::generic, "alloc"));
            // Frame t of every bin reads token t / tokenMelRatio, so frames 0 and 1 both come from
            // token 0 when the ratio is 2; bin b adds b / 100, so bin 0 holds the token value.
            for (int b = 0; b < melBins; ++b)
                for (int t = 0; t < hiftMaxFrames; ++t)
                    mel->setAt({0, b, t}, tokens.getAt({0, t / tokenMelRatio}) + b / 100.0);
            // With 5 prompt tokens and a ratio of 2 this reports 10 prompt mel frames.
            count->set(0, static_cast<double>(prompt * tokenMelRatio));
            return FeatureMap{{"mel", *mel}, {"num_prompt_mel", *count}};
        });
        runtime.registerBehaviour(cosyVoice3Behaviour(CosyVoice3Stage::hift), [this](const TestPrediction& p)
                                                                                 -> platform::Result<FeatureMap> {
            const auto mel = p.input("mel");
            const auto frames = static_cast<std::int64_t>(p.input("num_valid_frames").get(0));
            // 3 valid frames give 3 × samplesPerFrame samples; sample k reads frame k /
            // samplesPerFrame of bin 0 and adds (k % samplesPerFrame) / 1000.
            const std::int64_t n = frames * samplesPerFrame;
            auto audio = MultiArray::make({1, n}, DataType::float32);
            auto length = MultiArray::make({1}, DataType::int32);
            if (!audio || !length) return platform::fail(mlError(MLErrorCode::generic, "alloc"));
            for (std::int64_t k = 0; k < n; ++k)
                audio->set(k, mel.getAt({0, 0, k / samplesPerFrame}) + static_cast<double>(k % samplesPerFrame) / 1000.0);
            // The override changes only the reported length; the audio array still holds all n
            // computed samples.
            length->set(0, static_cast<double>(hiftReportedLength ? *hiftReportedLength : n));
            return FeatureMap{{"audio", *audio}, {"audio_length_samples", *length}};
        });
    }
};

// The sample the HiFT fake writes at k for a window whose bin 0 holds `frameValue`.
inline float cosyVoice3HiftSample(double frameValue, std::int64_t k) {
    // Repeats the HiFT fake's formula in double and narrows once at the end, the same way the
    // fake's float32 audio array stores it, so expected samples compare equal.
    return static_cast<float>(frameValue + static_cast<double>(k % CosyVoice3Constants::samplesPerFrame) / 1000.0);
}

inline platform::Status writeCosyVoice3Stage(const std::filesystem::path& bundle, CosyVoice3Stage stage,
                                             bool package = false,
                                             platform::ml::DataType melType = platform::ml::DataType::float32) {
    return platform::ml::writeTestModelBundle(bundle, cosyVoice3Description(stage, melType),
                                              cosyVoice3Behaviour(stage), package);
}

// The four compiled stages at the top of `folder` and a speech table at
// folder/embeddings (written by the caller when its content matters).
inline platform::Status writeCosyVoice3Stages(const std::filesystem::path& folder,
                                              platform::ml::DataType melType = platform::ml::DataType::float32) {
    // These names match the ones the fixture's loadStages loads from the same folder.
    const std::pair<CosyVoice3Stage, const char*> stages[] = {
        {CosyVoice3Stage::prefill, "LLM-Prefill-T256-M768-fp16.mlmodelc"},
        {CosyVoice3Stage::decode, "LLM-Decode-M768-fp16.mlmodelc"},
        {CosyVoice3Stage::flow, "Flow-N250-fp16.mlmodelc"},
        {CosyVoice3Stage::hift, "HiFT-T500-fp16.mlmodelc"}};
    for (const auto& [stage, name] : stages)
        if (auto written = writeCosyVoice3Stage(folder / name, stage, false, melType); !written) return written;
    return platform::ok();
}

}  // namespace auralith::testing
