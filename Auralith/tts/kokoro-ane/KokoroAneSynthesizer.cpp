/*
 * Runs the seven Kokoro stage models in a fixed chain to turn token ids, two 128-value style
 * vectors and a speed into audio samples. synthesize builds its input arrays once. For each stage
 * it then fetches that stage's model from the store, runs it through runStage, and pulls named
 * outputs with outputArray or convertedOutput. runStage casts every input to the type the model
 * declares and records the prediction time. frameDurations turns postAlbert's durations into
 * integer frame counts, whose sum is checked against the frame cap before alignment runs. Every
 * failure comes back as a Result error and stops the chain at that point.
 */
#include "Auralith/tts/kokoro-ane/KokoroAneSynthesizer.h"

#include <cassert>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace auralith {

using platform::ml::DataType;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureMap;
using platform::ml::Model;
using platform::ml::MultiArray;

namespace {

using Inputs = std::vector<std::pair<std::string, MultiArray>>;

// `array` in the element type the model declares for the input `name`.
platform::Result<MultiArray> asDeclared(const Model& model, const std::string& name, const MultiArray& array) {
    // A missing input description, an input without an array constraint, or an element type that
    // already matches all return the array as given, so only a declared type that differs causes a
    // conversion.
    const auto* feature = model.modelDescription().input(name);
    if (!feature || !feature->multiArrayConstraint || feature->multiArrayConstraint->dataType == array.dataType())
        return array;
    const auto declared = feature->multiArrayConstraint->dataType;
    // Float targets go through the shared converters with their dense fast paths; any other
    // declared type gets a fresh array of that type filled by copyFrom.
    if (declared == DataType::float16) return toFloat16(array.shape(), array);
    if (declared == DataType::float32) return toFloat32(array.shape(), array);
    auto converted = MultiArray::make(array.shape(), declared);
    if (!converted) return converted;
    if (auto copied = converted->copyFrom(array); !copied) return platform::fail(copied.error());
    return converted;
}

// Converts each input to its declared type, predicts, and writes the elapsed milliseconds into
// *slot. The clock starts after conversion, so the time covers only the prediction. On failure the
// slot is left untouched and the error becomes predictionFailed naming the stage, with the model's
// error kept as the underlying cause.
platform::Task<platform::Result<DictionaryFeatureProvider>> runStage(KokoroAneStage stage, Model model, Inputs inputs,
                                                                     double* slot) {
    FeatureMap features;
    for (auto& [name, array] : inputs) {
        auto value = asDeclared(model, name, array);
        // The first input that cannot be converted ends the stage before any prediction runs.
        if (!value) co_return platform::fail(value.error());
        features.emplace(name, std::move(*value));
    }
    const auto start = std::chrono::steady_clock::now();
    auto output = co_await model.predictionAsync(DictionaryFeatureProvider(std::move(features)));
    if (!output)
        co_return platform::fail(
            toError(KokoroAneError::predictionFailed(std::string(rawValue(stage)), std::move(output.error()))));
    *slot = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    co_return std::move(*output);
}

platform::Result<MultiArray> outputArray(const DictionaryFeatureProvider& provider, const std::string& name,
                                         KokoroAneStage stage) {
    // An output the provider cannot give as a multi-array is reported as unexpectedOutputShape
    // with nil as what was got, for example expected MLMultiArray for 't_en', got nil.
    auto array = platform::ml::multiArrayFeature(provider, name);
    if (!array)
        return platform::fail(toError(
            KokoroAneError::unexpectedOutputShape(std::string(rawValue(stage)), "MLMultiArray for '" + name + "'", "nil")));
    return *array;
}

// Target element type for convertedOutput: half gives float16, single gives float32.
enum class Copy { half, single };

// Fetches a named output and copies it into a new array of the chosen float type with the same
// shape.
platform::Result<MultiArray> convertedOutput(const DictionaryFeatureProvider& provider, const std::string& name,
                                             KokoroAneStage stage, Copy copy) {
    auto array = outputArray(provider, name, stage);
    if (!array) return array;
    return copy == Copy::half ? toFloat16(array->shape(), *array) : toFloat32(array->shape(), *array);
}

}  // namespace

// For example, 0.2 rounds to 0 and is raised to 1, 2.5 gives 3, and -3.0 gives -3 and is raised to
// 1.
platform::Result<std::vector<std::int32_t>> KokoroAneSynthesizer::frameDurations(const std::vector<float>& durations) {
    std::vector<std::int32_t> frames;
    frames.reserve(durations.size());
    for (const float value : durations) {
        const double rounded = std::round(static_cast<double>(value));  // halves away from zero
        // NaN and infinity fail isfinite. The range check is done on the double so that values
        // such as 1e12 are rejected before the cast to int32, where an out-of-range value would be
        // undefined behaviour.
        if (!std::isfinite(rounded) || rounded < std::numeric_limits<std::int32_t>::min() ||
            rounded > std::numeric_limits<std::int32_t>::max())
            return platform::fail(toError(
                KokoroAneError::unexpectedOutputShape("postAlbert", "finite 'duration' values", fmt::format("{}", value))));
        frames.push_back(std::max<std::int32_t>(1, static_cast<std::int32_t>(rounded)));
    }
    return frames;
}

platform::Task<platform::Result<KokoroAneSynthesisResult>> KokoroAneSynthesizer::synthesize(
    std::vector<std::int32_t> inputIds, std::vector<float> styleS, std::vector<float> styleTimbre, float speed,
    std::shared_ptr<KokoroAneModelStore> store, platform::Executor* workers) {
    using Out = KokoroAneSynthesisResult;
    // Both style vectors must hold exactly 128 values. Only debug builds assert this; otherwise a
    // wrong size fails later as a value-count error from the array builders.
    assert(styleS.size() == 128 && styleTimbre.size() == 128);
    // When workers is given, everything after this line runs on it; otherwise the coroutine
    // continues wherever it was resumed.
    if (workers) co_await platform::resumeOn(*workers);
// Binds expr to var and returns its error from the coroutine if it failed, so each step below
// either yields a value or ends the synthesis.
#define KOKORO_TRY(var, expr)                                  \
    auto var = (expr);                                         \
    if (!var) co_return platform::fail(std::move(var.error()))

    const auto n = static_cast<std::int64_t>(inputIds.size());
    // The attention mask marks every one of the n tokens with 1.
    const std::vector<std::int32_t> ones(inputIds.size(), 1);
    // For example, five ids give int32 arrays of shape {1, 5} for both ids and mask.
    KOKORO_TRY(ids, makeInt32Array({1, n}, inputIds));
    KOKORO_TRY(mask, makeInt32Array({1, n}, ones));
    KOKORO_TRY(styleHalf, makeFloat16Array({1, 128}, styleS));
    // The timbre is built in both precisions: noise receives the float32 copy and vocoder the
    // float16 one.
    KOKORO_TRY(timbre32, makeFloat32Array({1, 128}, styleTimbre));
    KOKORO_TRY(timbre16, makeFloat16Array({1, 128}, styleTimbre));
    // Speed is a one-element float16 array, so a speed of 1.1 reaches postAlbert as 1.099609375.
    KOKORO_TRY(speedHalf, makeFloat16Array({1}, std::span<const float>(&speed, 1)));

    KokoroAneStageTimings timings;
    using S = KokoroAneStage;

    // Each model is fetched just before its stage runs, so a failed fetch ends synthesis before
    // that stage predicts.
    KOKORO_TRY(albert, co_await store->model(S::albert));
    Inputs albertIn;
    albertIn.emplace_back("input_ids", *ids);
    albertIn.emplace_back("attention_mask", *mask);
    KOKORO_TRY(albertOut, co_await runStage(S::albert, *albert, std::move(albertIn), &timings.albert));
    KOKORO_TRY(bertDur, convertedOutput(*albertOut, "bert_dur", S::albert, Copy::half));

    KOKORO_TRY(postAlbert, co_await store->model(S::postAlbert));
    Inputs postAlbertIn;
    postAlbertIn.emplace_back("bert_dur", *bertDur);
    postAlbertIn.emplace_back("input_ids", *ids);
    postAlbertIn.emplace_back("style_s", *styleHalf);
    postAlbertIn.emplace_back("speed", *speedHalf);
    postAlbertIn.emplace_back("attention_mask", *mask);
    KOKORO_TRY(postOut, co_await runStage(S::postAlbert, *postAlbert, std::move(postAlbertIn), &timings.postAlbert));
    // duration is read in whatever type postAlbert produces; floatArray turns it into floats for
    // rounding.
    KOKORO_TRY(durationArray, outputArray(*postOut, "duration", S::postAlbert));
    KOKORO_TRY(frames, frameDurations(floatArray(*durationArray)));
    // The sum is 64-bit, so many per-token counts near the int32 limit cannot overflow before the
    // cap check.
    std::int64_t frameCount = 0;
    for (const auto f : *frames) frameCount += f;
    // A total equal to the cap passes: 1000 + 1000 gives 2000 and succeeds, while 1000 + 1001
    // gives 2001 and fails. The check comes before d and t_en are read and before alignment runs.
    if (frameCount > KokoroAneConstants::maxAcousticFrames)
        co_return platform::fail(
            toError(KokoroAneError::acousticFramesExceedCap(frameCount, KokoroAneConstants::maxAcousticFrames)));
    // pred_dur carries one rounded count per token, as int32 of shape {1, n}.
    KOKORO_TRY(predDur, makeInt32Array({1, static_cast<std::int64_t>(frames->size())}, *frames));
    KOKORO_TRY(d, convertedOutput(*postOut, "d", S::postAlbert, Copy::half));
    KOKORO_TRY(tEn, convertedOutput(*postOut, "t_en", S::postAlbert, Copy::half));

    KOKORO_TRY(alignment, co_await store->model(S::alignment));
    Inputs alignmentIn;
    alignmentIn.emplace_back("pred_dur", *predDur);
    alignmentIn.emplace_back("d", *d);
    alignmentIn.emplace_back("t_en", *tEn);
    KOKORO_TRY(alignOut, co_await runStage(S::alignment, *alignment, std::move(alignmentIn), &timings.alignment));
    KOKORO_TRY(en, convertedOutput(*alignOut, "en", S::alignment, Copy::half));
    KOKORO_TRY(asr, convertedOutput(*alignOut, "asr", S::alignment, Copy::half));

    KOKORO_TRY(prosody, co_await store->model(S::prosody));
    Inputs prosodyIn;
    prosodyIn.emplace_back("en", *en);
    prosodyIn.emplace_back("style_s", *styleHalf);
    KOKORO_TRY(prosodyOut, co_await runStage(S::prosody, *prosody, std::move(prosodyIn), &timings.prosody));
    // F0 and N stay in their output type here because F0 is needed twice: as float32 for noise and
    // as float16 for vocoder.
    KOKORO_TRY(f0, outputArray(*prosodyOut, "F0", S::prosody));
    KOKORO_TRY(nPred, outputArray(*prosodyOut, "N", S::prosody));

    KOKORO_TRY(noise, co_await store->model(S::noise));
    KOKORO_TRY(f0Single, toFloat32(f0->shape(), *f0));
    Inputs noiseIn;
    noiseIn.emplace_back("F0_curve", *f0Single);
    noiseIn.emplace_back("style_timbre", *timbre32);
    KOKORO_TRY(noiseOut, co_await runStage(S::noise, *noise, std::move(noiseIn), &timings.noise));
    KOKORO_TRY(xSource0, convertedOutput(*noiseOut, "x_source_0", S::noise, Copy::half));
    KOKORO_TRY(xSource1, convertedOutput(*noiseOut, "x_source_1", S::noise, Copy::half));
    KOKORO_TRY(f0Half, toFloat16(f0->shape(), *f0));
    KOKORO_TRY(nHalf, toFloat16(nPred->shape(), *nPred));

    KOKORO_TRY(vocoder, co_await store->model(S::vocoder));
    Inputs vocoderIn;
    vocoderIn.emplace_back("asr", *asr);
    vocoderIn.emplace_back("F0_curve", *f0Half);
    vocoderIn.emplace_back("N_pred", *nHalf);
    vocoderIn.emplace_back("x_source_0", *xSource0);
    vocoderIn.emplace_back("x_source_1", *xSource1);
    vocoderIn.emplace_back("style_timbre", *timbre16);
    KOKORO_TRY(vocoderOut, co_await runStage(S::vocoder, *vocoder, std::move(vocoderIn), &timings.vocoder));
    // x_pre is turned into float32 for the tail stage.
    KOKORO_TRY(xPre, convertedOutput(*vocoderOut, "x_pre", S::vocoder, Copy::single));

    KOKORO_TRY(tail, co_await store->model(S::tail));
    Inputs tailIn;
    tailIn.emplace_back("x_pre", *xPre);
    KOKORO_TRY(tailOut, co_await runStage(S::tail, *tail, std::move(tailIn), &timings.tail));
    KOKORO_TRY(audio, outputArray(*tailOut, "audio", S::tail));
#undef KOKORO_TRY

    Out result;
    // floatArray reads audio of any numeric type and stride layout into a dense float vector.
    result.samples = floatArray(*audio);
    result.sampleRate = KokoroAneConstants::sampleRate;
    result.encoderTokens = static_cast<int>(n);
    result.acousticFrames = static_cast<int>(frameCount);
    result.timings = timings;
    co_return result;
}

}  // namespace auralith
