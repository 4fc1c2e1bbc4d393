/*
 * Feeds a speaker's voice-prompt frames through the Magpie decoder so its KV cache holds them
 * before generation starts. prefill sends the whole [1, contextLength, dModel] prompt through a
 * separate model in one prediction and hands the output to the cache. prefillStepwise sends one
 * [1, 1, dModel] frame per call of the stored decoderStep model, letting the cache add its inputs
 * and take in each output in turn. Both check the flat context first and copy floats through
 * copyFloats. makeUnconditionalEncoderInputs builds the zeroed encoder output and mask for the
 * branch without text.
 */
#include "Auralith/tts/magpie/MagpiePrefill.h"

#include <algorithm>
#include <stdexcept>

namespace auralith {

namespace ml = platform::ml;
using platform::Result;
using platform::Status;

namespace {

// Rejects negative sizes and any span whose length is not exactly contextLength × dModel; for
// example 3 frames of 4 floats need 12 values, and 11 or 13 throw.
void requireContext(std::span<const float> context, std::int64_t contextLength, std::int64_t dModel) {
    if (contextLength < 0 || dModel < 0 || static_cast<std::int64_t>(context.size()) != contextLength * dModel)
        throw std::invalid_argument("MagpiePrefill: the speaker context must hold contextLength x dModel floats");
}

}  // namespace

// Calling logger() here builds its static instance when the first MagpiePrefill is made rather
// than at the first log line.
MagpiePrefill::MagpiePrefill(ml::Model decoderStep) : decoderStep(std::move(decoderStep)) { logger(); }

const AppLogger& MagpiePrefill::logger() {
    static const AppLogger instance("MagpiePrefill");
    return instance;
}

void MagpiePrefill::copyFloats(std::span<const float> values, const ml::MultiArray& destination) {
    // Type, density and size are checked before the raw pointer copy so the write cannot run past
    // the array; elements beyond values.size() keep their earlier contents.
    if (destination.dataType() != ml::DataType::float32 || !destination.isDense() ||
        destination.count() < static_cast<std::int64_t>(values.size()))
        throw std::invalid_argument("MagpiePrefill::copyFloats needs a dense float32 array large enough");
    std::copy(values.begin(), values.end(), destination.dataAs<float>());
}

Status MagpiePrefill::prefill(const ml::Model& prefillModel, std::span<const float> speakerContext,
                              std::int64_t contextLength, std::int64_t dModel, const ml::MultiArray& encoderOutput,
                              const ml::MultiArray& encoderMask, MagpieKvCache& cache) const {
    requireContext(speakerContext, contextLength, dModel);
    // A single batch holding every prompt frame in one tensor, filled row after row from the flat
    // span.
    auto embed = ml::MultiArray::make({1, contextLength, dModel}, ml::DataType::float32);
    if (!embed) return platform::fail(embed.error());
    copyFloats(speakerContext, *embed);
    const ml::DictionaryFeatureProvider inputs{
        {"audio_embed", *embed}, {"encoder_output", encoderOutput}, {"encoder_mask", encoderMask}};
    auto output = prefillModel.prediction(inputs);
    if (!output) return platform::fail(output.error());
    // The cache takes the prefill outputs and is told how many positions they cover.
    return cache.loadFromPrefill(*output, contextLength);
}

Status MagpiePrefill::prefillStepwise(std::span<const float> speakerContext, std::int64_t contextLength,
                                      std::int64_t dModel, const ml::MultiArray& encoderOutput,
                                      const ml::MultiArray& encoderMask, MagpieKvCache& cache) const {
    requireContext(speakerContext, contextLength, dModel);
    ml::DictionaryFeatureProvider inputs;
    for (std::int64_t t = 0; t < contextLength; ++t) {
        // A fresh array per frame: the model may still hold the previous one.
        auto embed = ml::MultiArray::make({1, 1, dModel}, ml::DataType::float32);
        if (!embed) return platform::fail(embed.error());
        // Frame t starts at float t × dModel; with dModel 4, frame 2 is floats 8 to 11.
        copyFloats(speakerContext.subspan(static_cast<std::size_t>(t * dModel), static_cast<std::size_t>(dModel)),
                   *embed);
        // The same map is reused every frame: insert_or_assign keeps one entry per name, and
        // addInputs then lets the cache put its own entries into it before the prediction.
        auto& features = inputs.mutableFeatures();
        features.insert_or_assign("audio_embed", ml::FeatureValue(*embed));
        features.insert_or_assign("encoder_output", ml::FeatureValue(encoderOutput));
        features.insert_or_assign("encoder_mask", ml::FeatureValue(encoderMask));
        cache.addInputs(features);
        auto output = decoderStep.prediction(inputs);
        if (!output) return platform::fail(output.error());
        // Each output updates the cache before the next frame is sent; returning at the first
        // failure leaves it holding only the earlier frames.
        if (auto updated = cache.update(*output); !updated) return updated;
    }
    logger().info("Prefill complete: position = " + std::to_string(cache.currentPosition()));
    return platform::ok();
}

Result<std::pair<ml::MultiArray, ml::MultiArray>> MagpiePrefill::makeUnconditionalEncoderInputs(
    const ml::Shape& encoderOutputShape, std::int64_t textLength) {
    // Both arrays come zero-filled.
    auto output = ml::MultiArray::make(encoderOutputShape, ml::DataType::float32);
    if (!output) return platform::fail(output.error());
    auto mask = ml::MultiArray::make({1, textLength}, ml::DataType::float32);
    if (!mask) return platform::fail(mask.error());
    // The decoder attends to one empty text position.
    if (textLength > 0) mask->setAt({0, 0}, 1.0);
    return std::pair{std::move(*output), std::move(*mask)};
}

}  // namespace auralith
