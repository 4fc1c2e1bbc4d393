/*
 * Builds the embedding extractor and gives it the model calls that the extraction run relies on.
 * create reads both models' descriptions once to fix the FBANK input shape, the audio sample
 * count, the weight shape and frame count, the batch limit and the minimum embedding length. If a
 * named input or output is absent, create fails with modelNotLoaded. The remaining methods build
 * aligned inputs from those shapes, run FBANK batches and embedding predictions through zero-copy
 * feature providers, and warm both models up with one call each.
 */
#include "Auralith/diarization/offline/OfflineEmbeddingExtractor.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "Auralith/diarization/offline/OfflineProfiling.h"
#include "Auralith/foundation/ZeroCopyFeatureProvider.h"

namespace auralith {

namespace ml = platform::ml;

namespace {

// An index past the end of defaults reuses its last entry; empty defaults give 1.
std::int64_t defaultAt(const ml::Shape& defaults, std::size_t i) {
    if (defaults.empty()) return 1;
    return i < defaults.size() ? defaults[i] : defaults.back();
}

// Non-positive entries, which mark flexible dimensions, take the default at the same position, and
// every result is at least 1. Example: entries [1,-1,0] with defaults [1,1,160000] become
// [1,1,160000].
ml::Shape fromEntries(const ml::Shape& entries, const ml::Shape& defaults) {
    ml::Shape out(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        out[i] = std::max<std::int64_t>(1, entries[i] >= 1 ? entries[i] : defaultAt(defaults, i));
    return out;
}

// [1, …, 1, last] of the given length.
ml::Shape onesThen(std::size_t length, std::int64_t last) {
    ml::Shape shape(length, 1);
    shape.back() = last;
    return shape;
}

std::string joined(const ml::Shape& shape) { return fmt::format("{}", fmt::join(shape, "×")); }

}  // namespace

// Uses the last dimension when it is fixed, otherwise the one before it, otherwise fallback.
// Example: [1,80000,-1] gives 80000.
std::int64_t preferredLastDimension(const ml::MultiArrayConstraint& constraint, std::int64_t fallback) {
    const auto& shape = constraint.shape;
    if (shape.empty()) return fallback;
    if (shape.back() >= 1) return shape.back();
    if (shape.size() >= 2 && shape[shape.size() - 2] >= 1) return shape[shape.size() - 2];
    return fallback;
}

// Uses the same source order as resolvedShape. It can return 0, which create raises to a minimum
// rank of 3 for audio and 2 for weights.
std::size_t constraintRank(const ml::MultiArrayConstraint& constraint) {
    const auto& enumerated = constraint.shapeConstraint.enumeratedShapes;
    if (!enumerated.empty() && !enumerated.front().empty()) return enumerated.front().size();
    if (!constraint.shape.empty()) return constraint.shape.size();
    return constraint.shapeConstraint.sizeRangeForDimension.size();
}

// Only the first enumerated shape is used. Size ranges contribute their lower bounds, and with no
// shape information the defaults are used, each raised to at least 1.
ml::Shape resolvedShape(const ml::MultiArrayConstraint& constraint, const ml::Shape& defaults) {
    const auto& enumerated = constraint.shapeConstraint.enumeratedShapes;
    if (!enumerated.empty() && !enumerated.front().empty()) return fromEntries(enumerated.front(), defaults);
    if (!constraint.shape.empty()) return fromEntries(constraint.shape, defaults);
    const auto& ranges = constraint.shapeConstraint.sizeRangeForDimension;
    if (!ranges.empty()) {
        ml::Shape lower;
        for (const auto& range : ranges) lower.push_back(range.lowerBound);
        return fromEntries(lower, defaults);
    }
    ml::Shape out = defaults;
    for (auto& d : out) d = std::max<std::int64_t>(1, d);
    return out;
}

// memoryOptimizer_ is held through a shared_ptr, so copies of the extractor share one pool.
OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(ml::Model fbankModel, ml::Model embeddingModel,
                                                     PLDATransform pldaTransform, OfflineDiarizerConfig config)
    : fbankModel_(std::move(fbankModel)),
      embeddingModel_(std::move(embeddingModel)),
      pldaTransform_(std::move(pldaTransform)),
      config_(std::move(config)),
      logger_("OfflineEmbedding"),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

platform::Result<OfflineEmbeddingExtractor> OfflineEmbeddingExtractor::create(ml::Model fbankModel,
                                                                              ml::Model embeddingModel,
                                                                              PLDATransform pldaTransform,
                                                                              OfflineDiarizerConfig config) {
    OfflineEmbeddingExtractor e(std::move(fbankModel), std::move(embeddingModel), std::move(pldaTransform),
                                std::move(config));
    // Logs the text and turns it into a modelNotLoaded error for create to return.
    auto broken = [&](const char* text) {
        e.logger_.error(text);
        return platform::fail(toError(OfflineDiarizationError::modelNotLoaded(text)));
    };
    const auto& section = e.config_.segmentation;
    // Saturating, so a window of no finite length cannot overflow here.
    const double windowProduct = section.windowDurationSeconds * static_cast<double>(section.sampleRate);
    // A NaN or negative product fails both comparisons and becomes 0.
    const std::int64_t windowSamples =
        windowProduct >= 9.2e18 ? INT64_MAX : (windowProduct > 0 ? static_cast<std::int64_t>(windowProduct) : 0);

    const auto& fbank = e.fbankModel_.modelDescription();
    const auto& embedding = e.embeddingModel_.modelDescription();
    const auto* audio = fbank.input(fbankInputName);
    if (!audio || !audio->multiArrayConstraint)
        return broken("FBANK model is missing `audio` multiarray input; required for offline pipeline");
    // The model's preferred length is clamped to [1, windowSamples]. A flexible audio dimension
    // therefore takes the whole window, and a zero-length window still gives 1.
    e.audioSampleCount_ =
        std::max<std::int64_t>(1, std::min(preferredLastDimension(*audio->multiArrayConstraint, windowSamples),
                                           windowSamples));
    // The default shape has rank at least 3 and ends in audioSampleCount_, e.g. [1,1,160000].
    e.fbankInputShape_ = resolvedShape(*audio->multiArrayConstraint,
                                       onesThen(std::max<std::size_t>(constraintRank(*audio->multiArrayConstraint), 3),
                                                e.audioSampleCount_));
    const auto* fbankOut = fbank.output(fbankOutputName);
    if (!fbankOut || fbankOut->type != ml::FeatureType::multiArray)
        return broken("FBANK model missing `fbank_features` multiarray output");
    const auto* features = embedding.input(fbankFeatureName);
    if (!features || features->type != ml::FeatureType::multiArray)
        return broken("Embedding model missing `fbank_features` multiarray input");
    const auto* weights = embedding.input(weightInputName);
    if (!weights || !weights->multiArrayConstraint)
        return broken("Embedding model missing `weights` multiarray input");
    // Kept at 1 or more; processChunk resamples every mask to this length.
    e.weightFrameCount_ =
        std::max<std::int64_t>(1, preferredLastDimension(*weights->multiArrayConstraint, defaultWeightFrames));
    e.weightInputShape_ =
        resolvedShape(*weights->multiArrayConstraint,
                      onesThen(std::max<std::size_t>(constraintRank(*weights->multiArrayConstraint), 2),
                               e.weightFrameCount_));
    // batchSize is raised to 1 and then capped at maxModelBatch.
    e.modelBatchLimit_ = std::min<std::int64_t>(std::max<std::int64_t>(e.config_.embedding.batchSize, 1), maxModelBatch);
    const auto* output = embedding.output(embeddingOutputName);
    if (!output) return broken("Embedding model missing `embedding` multiarray output");
    // A fixed declared shape tells how many values a whole embedding has.
    if (output->multiArrayConstraint && !output->multiArrayConstraint->shape.empty()) {
        // Any flexible dimension makes the count 0, which disables the length check in
        // runEmbedding. Example: [1,256] gives 256, and [1,-1] gives 0.
        std::int64_t count = 1;
        for (auto d : output->multiArrayConstraint->shape) count = d >= 1 ? count * d : 0;
        e.minEmbeddingCount_ = count;
    }

    e.logger_.debug(fmt::format(
        "Offline embedding configured with FBANK input {}[{}] → {}; embedding consumes {} + {}[{}] (frames={}), "
        "maxBatch={}, output={}",
        fbankInputName, joined(e.fbankInputShape_), fbankOutputName, fbankFeatureName, weightInputName,
        joined(e.weightInputShape_), e.weightFrameCount_, e.modelBatchLimit_, embeddingOutputName));
    return e;
}

// Copies at most min(array count, audioSampleCount_, samples) leading values into a fresh aligned
// array.
platform::Result<ml::MultiArray> OfflineEmbeddingExtractor::makeFbankInput(std::span<const float> samples) const {
    auto array = memoryOptimizer_->createAlignedArray(fbankInputShape_, ml::DataType::float32);
    if (!array) return array;
    const auto n = std::min<std::int64_t>({array->count(), audioSampleCount_, static_cast<std::int64_t>(samples.size())});
    memoryOptimizer_->copyFloats(samples.first(static_cast<std::size_t>(n)), *array, 0, false);
    return array;
}

platform::Result<ml::MultiArray> OfflineEmbeddingExtractor::makeWeightInput(std::span<const float> weights) const {
    auto array = memoryOptimizer_->createAlignedArray(weightInputShape_, ml::DataType::float32);
    if (!array) return array;
    const auto n =
        std::min<std::int64_t>({array->count(), weightFrameCount_, static_cast<std::int64_t>(weights.size())});
    memoryOptimizer_->copyFloats(weights.first(static_cast<std::size_t>(n)), *array, 0, false);
    return array;
}

// One feature provider per input, so result i belongs to input i. A count mismatch or a
// non-float32 output fails the whole batch.
platform::Result<std::vector<ml::MultiArray>> OfflineEmbeddingExtractor::runFbankBatch(
    const std::vector<ml::MultiArray>& inputs) const {
    std::vector<ml::MultiArray> outputs;
    if (inputs.empty()) return outputs;
    std::vector<std::shared_ptr<const ml::FeatureProvider>> providers;
    providers.reserve(inputs.size());
    for (const auto& input : inputs) {
        ml::FeatureMap map;
        map.emplace(fbankInputName, input);
        providers.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::move(map)));
    }
    auto results = fbankModel_.predictions(ml::ArrayBatchProvider(std::move(providers)), ml::PredictionOptions{});
    if (!results) return platform::fail(results.error());
    if (results->size() != inputs.size())
        return platform::fail(processingFailedError(fmt::format("FBANK batch produced {} outputs for {} inputs", results->size(),
                                                 inputs.size())));
    outputs.reserve(results->size());
    for (std::size_t i = 0; i < results->size(); ++i) {
        auto array = ml::multiArrayFeature((*results)[i], fbankOutputName);
        if (!array)
            return platform::fail(processingFailedError(fmt::format("FBANK model missing {} output at batch index {}",
                                                     fbankOutputName, i)));
        // The embedding model reads these as float32 features; anything else
        // would be misread there.
        if (array->dataType() != ml::DataType::float32 || array->count() < 1)
            return platform::fail(processingFailedError(fmt::format("FBANK output {} at batch index {} is not float32 {}",
                                                     fbankOutputName, i, ml::shapeText(array->shape()))));
        outputs.push_back(*array);
    }
    return outputs;
}

// A single-input batch; the emptiness check guards front().
platform::Result<ml::MultiArray> OfflineEmbeddingExtractor::runFbank(const ml::MultiArray& input) const {
    auto outputs = runFbankBatch({input});
    if (!outputs) return platform::fail(outputs.error());
    if (outputs->empty()) return platform::fail(processingFailedError("FBANK model produced no output"));
    return outputs->front();
}

// Reads every value the output holds, so an output longer than minEmbeddingCount_ yields a longer
// vector.
platform::Result<std::vector<float>> OfflineEmbeddingExtractor::runEmbedding(const ml::MultiArray& features,
                                                                             const ml::MultiArray& weights) const {
    ml::FeatureMap map;
    map.emplace(fbankFeatureName, features);
    map.emplace(weightInputName, weights);
    auto result = embeddingModel_.prediction(ZeroCopyDiarizerFeatureProvider(std::move(map)), ml::PredictionOptions{});
    if (!result) return platform::fail(result.error());
    auto array = ml::multiArrayFeature(*result, embeddingOutputName);
    if (!array) return platform::fail(processingFailedError(fmt::format("Embedding model missing {} output", embeddingOutputName)));
    const std::int64_t count = array->count();
    if (count < minEmbeddingCount_)
        return platform::fail(processingFailedError(fmt::format("Embedding output {} holds {} of {} values", embeddingOutputName,
                                                 count, minEmbeddingCount_)));
    std::vector<float> scratch;
    auto values = ml::readFloat32(*array, count, scratch);
    if (!values) return platform::fail(processingFailedError("Unreadable embedding output: " + values.error().description));
    return std::vector<float>(values->begin(), values->end());
}

// Runs the FBANK model once and the embedding model once on its features with all-zero weights.
// The results are discarded, and any failure is returned for the caller to log.
platform::Status OfflineEmbeddingExtractor::warmUp() const {
    auto zeros = memoryOptimizer_->createAlignedArray(fbankInputShape_, ml::DataType::float32);
    if (!zeros) return platform::fail(zeros.error());
    auto features = runFbank(*zeros);
    if (!features) return platform::fail(features.error());
    const std::vector<float> silence(static_cast<std::size_t>(weightFrameCount_), 0.0f);
    auto weights = makeWeightInput(silence);
    if (!weights) return platform::fail(weights.error());
    auto embedding = runEmbedding(*features, *weights);
    if (!embedding) return platform::fail(embedding.error());
    return platform::ok();
}

void OfflineEmbeddingExtractor::writeProfilingLog(std::string_view message) {
    // Built on the first call and shared by every later one.
    static const AppLogger profilingLogger("OfflineEmbedding");
    writeProfilingLine(message, profilingLogger);
}

}  // namespace auralith
