/*
 * Runs one text chunk through a Kokoro model and returns its audio samples with the time the
 * prediction took. synthesizeChunk checks its arguments before it loads the model, rents every
 * input array from the context's pool, and fits the token ids to the model's fixed token count. It
 * returns each array to the pool right after the prediction, before any output is read. The usable
 * audio length comes from the summed predicted durations when the model reports them, then from a
 * tail trim for the five-second variant.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "Auralith/tts/KokoroChunker.h"
#include "Auralith/tts/KokoroLexicon.h"
#include "Auralith/tts/KokoroModels.h"
#include "Auralith/tts/TtsCore.h"
#include "platform/values/Number.h"

namespace auralith {

namespace ml = platform::ml;
using platform::Result;
using platform::Task;

namespace {

// Joins the chunk's words with single spaces, for error messages only.
std::string joinedWords(const TextChunk& chunk) {
    std::string words;
    for (const auto& word : chunk.words) words += (words.empty() ? "" : " ") + word;
    return words;
}

// Copies int32 values into the front of the array, widening them when the model declared int64;
// any other type is written as int32. Elements past values.size() keep their old contents, so
// callers clear the array first.
void writeIntegers(const ml::MultiArray& array, std::span<const std::int32_t> values) {
    if (array.dataType() == ml::DataType::int64)
        std::copy(values.begin(), values.end(), array.dataAs<std::int64_t>());
    else
        std::copy(values.begin(), values.end(), array.dataAs<std::int32_t>());
}

// Quotes and comma-joins the output names in the order featureNames gives them, e.g. ["audio",
// "pred_dur"].
std::string featureList(const ml::DictionaryFeatureProvider& outputs) {
    std::string list;
    for (const auto& name : outputs.featureNames()) list += (list.empty() ? "\"" : ", \"") + name + "\"";
    return "[" + list + "]";
}

}  // namespace

Task<Result<KokoroSynthesizer::ChunkSynthesis>> KokoroSynthesizer::synthesizeChunk(
    KokoroSynthesisContext context, const TextChunk& chunk, std::vector<std::int32_t> inputIds, Variant variant,
    int targetTokens, std::vector<float> embedding) {
    const AppLogger& log = KokoroSynthesizer::logger();
    // Both argument checks come before the model load, so bad input never loads a model or rents
    // from the pool.
    if (inputIds.empty())
        co_return platform::fail(
            toError(TTSError::processingFailed("No input IDs generated for chunk: " + joinedWords(chunk))));
    if (targetTokens <= 0)
        co_return platform::fail(toError(TTSError::processingFailed(
            fmt::format("Invalid targetTokens ({}) for chunk: {}", targetTokens, joinedWords(chunk)))));
    auto model = co_await KokoroSynthesizer::model(context, variant);
    if (!model) co_return platform::fail(model.error());
    if (!context.arrayPool)
        co_return platform::fail(toError(TTSError::processingFailed("KokoroSynthesizer requires an array pool context.")));
    MultiArrayPool& pool = *context.arrayPool;

    const auto width = static_cast<std::int64_t>(embedding.size());
    ml::Shape styleShape{1, width};
    auto style = co_await pool.rent(styleShape, ml::DataType::float32, false);
    if (!style) co_return platform::fail(style.error());
    std::copy(embedding.begin(), embedding.end(), style->dataAs<float>());

    const std::size_t n = inputIds.size();
    const auto T = static_cast<std::size_t>(targetTokens);
    // Fits the ids to exactly T tokens: 10 ids with T=8 keep the first eight, and 5 ids with T=8
    // gain three trailing zeros.
    if (n > T) {
        log.warning(fmt::format("input_ids length ({}) exceeds targetTokens={} for chunk '{}' \u2014 truncating", n, T,
                                chunk.text));
        inputIds.resize(T);
    } else if (n < T) {
        log.debug(fmt::format("input_ids length ({}) below targetTokens={} for chunk '{}' \u2014 padding with zeros", n,
                              T, chunk.text));
        inputIds.resize(T, 0);
    }

    const ml::Shape tokenShape{1, static_cast<std::int64_t>(T)};
    // The id and mask arrays take whichever integer type the model declares for each input, and
    // writeIntegers follows that type.
    auto ids = co_await pool.rent(tokenShape, declaredIntegerType(*model, "input_ids"), false);
    if (!ids) co_return platform::fail(ids.error());
    auto mask = co_await pool.rent(tokenShape, declaredIntegerType(*model, "attention_mask"), false);
    if (!mask) co_return platform::fail(mask.error());
    ml::Shape phaseShape{1, 9};
    auto phases = co_await pool.rent(phaseShape, ml::DataType::float32, true);
    if (!phases) co_return platform::fail(phases.error());
    std::optional<ml::MultiArray> noise;
    // Noise is built only for models that declare a source_noise input; its frame count depends on
    // the variant.
    if (model->modelDescription().input("source_noise")) {
        ml::Shape noiseShape{1, sourceNoiseFrames(variant), 9};
        auto rented = co_await pool.rent(noiseShape, ml::DataType::float16, false);
        if (!rented) co_return platform::fail(rented.error());
        fillSourceNoise(*rented);
        noise = std::move(*rented);
    }

    // Pooled arrays can still hold a previous chunk's values, so each is cleared before it is
    // written; the phases stay all zeros.
    MultiArrayPool::clear(*ids);
    writeIntegers(*ids, inputIds);
    MultiArrayPool::clear(*mask);
    // Uses the original length n, so padding gets mask 0: n=5 with T=8 gives 1,1,1,1,1,0,0,0.
    const std::vector<std::int32_t> ones(std::min(T, n), 1);
    writeIntegers(*mask, ones);
    MultiArrayPool::clear(*phases);

    ml::FeatureMap features{{"input_ids", *ids}, {"attention_mask", *mask}, {"ref_s", *style}, {"random_phases", *phases}};
    if (noise) features.insert_or_assign("source_noise", *noise);
    const ml::DictionaryFeatureProvider provider(std::move(features));

    const auto started = std::chrono::steady_clock::now();
    auto outputs = co_await model->predictionAsync(provider);
    const double predictionTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // Back to the pool whether the prediction worked or not.
    if (noise) co_await pool.recycle(*noise, false);
    co_await pool.recycle(*phases, true);
    co_await pool.recycle(*mask, false);
    co_await pool.recycle(*ids, false);
    co_await pool.recycle(*style, false);
    if (!outputs) co_return platform::fail(outputs.error());

    const auto audio = ml::multiArrayFeature(*outputs, "audio");
    if (!audio || audio->count() == 0)
        co_return platform::fail(toError(
            TTSError::processingFailed("Failed to extract 'audio' output. Features: " + featureList(*outputs))));

    // Starts from the full audio count. When pred_dur is present it caps the count at round(sum ×
    // 600), so durations summing to 10 give 6000; a sum that rounds to zero leaves the full count.
    std::int64_t length = audio->count();
    if (const auto durations = ml::multiArrayFeature(*outputs, "pred_dur")) {
        float sum = 0;
        for (std::int64_t i = 0; i < durations->count(); ++i) sum += static_cast<float>(durations->getLogical(i));
        const auto frames = static_cast<std::int64_t>(std::llround(static_cast<double>(sum) * 600.0));
        if (frames > 0) length = std::min(length, frames);
    }
    // The 5-second model's last 100 ms are not speech.
    if (variant == Variant::fiveSecond && length >= 2401 && length <= 107999) length -= 2400;

    // length is at least 1 here, because the audio count is positive and a cap applies only when
    // positive. The trim only shortens lengths from 2401 to 107999, by 2400, so 2401 becomes 1
    // while 2400 and 120000 stay as they are.
    std::vector<float> samples(static_cast<std::size_t>(length));
    // Dense float32 output is copied directly; any other type or layout is read element by
    // element.
    if (audio->dataType() == ml::DataType::float32 && audio->isDense())
        std::copy_n(audio->dataAs<float>(), length, samples.begin());
    else
        for (std::int64_t i = 0; i < length; ++i) samples[i] = static_cast<float>(audio->getLogical(i));

    const auto [mn, mx] = std::minmax_element(samples.begin(), samples.end());
    // A flat signal is only logged; it is still returned as success.
    if (*mx - *mn != 0)
        log.info(fmt::format("Audio range: [{:.4f}, {:.4f}]", *mn, *mx));
    else
        log.warning("Prediction produced constant signal (min=max=" + platform::formatShortest(*mn) + ").");
    co_return ChunkSynthesis{std::move(samples), predictionTime};
}

}  // namespace auralith
