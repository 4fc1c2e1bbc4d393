/*
 * Connects a greedy TDT decode to its models. EncoderFrameView checks an encoder output's layout
 * once and then copies single frames through its strides into the encoder step buffer that
 * TdtInferenceBuffers allocates for the whole decode. runJointPrepared or runJointOnSteps then
 * runs the joint network on the ReusableJointInputProvider that wraps those same buffers, and
 * reads its one-element outputs. decideFromScores instead picks the token and duration by argmax
 * from raw scores. predictionOptions and jointOutputs_ are shared state that each run overwrites,
 * so a decision must be read before the next run, and the decoder step buffer must already hold
 * the current projection before any joint run.
 */
#include "Auralith/asr/TdtModelInference.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "Auralith/asr/ASRError.h"
#include "Auralith/foundation/ANEMemory.h"
#include "platform/accel/Blas.h"
#include "platform/accel/Vector.h"

namespace auralith {

using platform::ml::DataType;
using platform::ml::MultiArray;

namespace {

// Every validation failure in this file goes through this helper, so each surfaces as an ASRError
// processingFailed converted to a platform Error.
platform::Error processingFailed(std::string message) { return toError(ASRError::processingFailed(std::move(message))); }

// Bounds sizes and strides before the strided copies below; for example, a stride of 2^31 fails
// this check.
bool fitsInt32(std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

// Reads a named output into `out` (reusing its capacity), in storage order.
// Returns false (and leaves `out` empty) when the output is absent or not an array.
template <class T>
platform::Result<bool> readInto(const platform::ml::FeatureProvider& outputs, std::string_view name, DataType expected,
                                std::optional<std::vector<T>>& out) {
    // A missing feature and a feature that is not an array both end up as nullopt here, so both
    // are treated as "absent" rather than as errors.
    auto value = outputs.featureValue(name);
    std::optional<MultiArray> array = value ? value->multiArrayValue() : std::nullopt;
    if (!array) {
        out.reset();
        return false;
    }
    // Unlike absence, a present array with the wrong element type is an error; the message names
    // the expected type.
    if (array->dataType() != expected)
        return platform::fail(processingFailed(fmt::format("Expected {} for {}, got {}",
                                                           expected == DataType::int32 ? "Int32" : "Float32", name,
                                                           platform::ml::rawValue(array->dataType()))));
    // The existing vector is kept if there is one, so its capacity carries over from one decode
    // step to the next.
    if (!out) out.emplace();
    // Reads raw storage order, capped at the backing storage; for example, a count of 10 over 8
    // stored elements reads 8.
    const std::int64_t n = std::min(array->count(), array->storageElements());
    out->resize(static_cast<std::size_t>(n));
    // The int32 values are converted to int one at a time; the float path can use memcpy because
    // the element type was checked to be float32 above.
    if constexpr (std::is_same_v<T, int>) {
        const auto* p = array->dataAs<std::int32_t>();
        for (std::int64_t i = 0; i < n; ++i) (*out)[static_cast<std::size_t>(i)] = p[i];
    } else {
        const auto* p = array->dataAs<float>();
        std::memcpy(out->data(), p, static_cast<std::size_t>(n) * sizeof(float));
    }
    return true;
}

// The first element of a one-element output, whatever its element type
// (read directly for the types the joint's contract names).
double firstElement(const MultiArray& array) {
    // Reads element 0 straight from storage for int32 and float32; any other type goes through
    // get(0). Callers check that the count is 1 first.
    switch (array.dataType()) {
        case DataType::int32: return *array.dataAs<std::int32_t>();
        case DataType::float32: return *array.dataAs<float>();
        default: return array.get(0);
    }
}

}  // namespace

// MARK: EncoderFrameView

platform::Result<EncoderFrameView> EncoderFrameView::make(const MultiArray& encoderOutput, std::int64_t validLength,
                                                          int expectedHiddenSize) {
    const auto& shape = encoderOutput.shape();
    // Only rank 3 with batch 1 is accepted. Which of axes 1 and 2 holds the hidden values is
    // decided next.
    if (shape.size() != 3)
        return platform::fail(processingFailed("Invalid encoder output shape: " + platform::ml::shapeText(shape)));
    if (shape[0] != 1) return platform::fail(processingFailed(fmt::format("Unsupported batch dimension: {}", shape[0])));
    EncoderFrameView view;
    // Axis 1 is tested first, so if both axes match, as in [1,1024,1024] with hidden 1024, axis 1
    // is taken as hidden and axis 2 as time.
    if (shape[1] == expectedHiddenSize) {
        view.hiddenAxis = 1;
        view.timeAxis = 2;
    } else if (shape[2] == expectedHiddenSize) {
        view.hiddenAxis = 2;
        view.timeAxis = 1;
    } else {
        return platform::fail(processingFailed(fmt::format("Encoder hidden size mismatch: {}, expected {}",
                                                           platform::ml::shapeText(shape), expectedHiddenSize)));
    }
    // Strides are counted in elements, because copyFrame adds them to a float pointer.
    const auto& strides = encoderOutput.strides();
    view.timeStride = strides[static_cast<std::size_t>(view.timeAxis)];
    view.hiddenStride = strides[static_cast<std::size_t>(view.hiddenAxis)];
    // The frame count is capped by validLength. For example, shape [1,1024,200] with validLength
    // 150 gives 150 frames, and a validLength of 0 or less fails.
    const std::int64_t frames = std::min(shape[static_cast<std::size_t>(view.timeAxis)], validLength);
    if (frames < 1) return platform::fail(processingFailed("Encoder output has no frames"));
    if (encoderOutput.dataType() != DataType::float32)
        return platform::fail(processingFailed(
            fmt::format("Unsupported encoder output type: {}", platform::ml::rawValue(encoderOutput.dataType()))));
    view.hiddenSize = expectedHiddenSize;
    // Clamped so the int count cannot overflow for a very long time axis.
    view.count = static_cast<int>(std::min<std::int64_t>(frames, std::numeric_limits<int>::max()));
    view.array = encoderOutput;
    // The base pointer is fetched once here, so copyFrame does no array lookups per frame.
    view.basePointer = encoderOutput.dataAs<float>();
    view.timeBaseOffset = 0;
    return view;
}

platform::Status EncoderFrameView::copyFrame(std::int64_t index, float* destination,
                                             std::int64_t destinationStride) const {
    // Rejects negative indexes and any index at or beyond the usable count, not the full length of
    // the time axis.
    if (index < 0 || index >= count)
        return platform::fail(processingFailed(fmt::format("Encoder frame index out of range: {}", index)));
    // For [1,H,T] with strides [H*T,T,1], frame 5 starts at element 5 and its values lie T
    // elements apart.
    const std::int64_t start = index * timeStride + timeBaseOffset;
    // A zero stride would repeat a single element across the whole frame, so it is refused.
    if (hiddenStride == 0) return platform::fail(processingFailed("Invalid hidden stride: 0"));
    if (!fitsInt32(hiddenSize)) return platform::fail(processingFailed("Hidden size exceeds supported range"));
    if (!fitsInt32(hiddenStride)) return platform::fail(processingFailed("Hidden stride exceeds supported range"));
    if (!fitsInt32(destinationStride))
        return platform::fail(processingFailed("Destination stride exceeds supported range"));
    const float* source = basePointer + start;
    // When both sides are contiguous, a byte move is enough; memmove tolerates overlap, and the
    // copy is skipped when source and destination are the same pointer.
    if (hiddenStride == 1 && destinationStride == 1) {
        if (source != destination)
            std::memmove(destination, source, static_cast<std::size_t>(hiddenSize) * sizeof(float));
    } else {
        // In every other case, hiddenSize elements are copied, each side stepping by its own
        // stride.
        platform::accel::copy(static_cast<std::size_t>(hiddenSize), source, hiddenStride, destination,
                              destinationStride);
    }
    return platform::ok();
}

// MARK: ReusableJointInputProvider

std::vector<std::string> ReusableJointInputProvider::featureNames() const { return {"encoder_step", "decoder_step"}; }

std::optional<platform::ml::FeatureValue> ReusableJointInputProvider::featureValue(std::string_view name) const {
    // Wraps the two arrays that were given at construction, so anything written into them in place
    // shows up in the next prediction.
    if (name == "encoder_step") return platform::ml::FeatureValue(encoderStep_);
    if (name == "decoder_step") return platform::ml::FeatureValue(decoderStep_);
    return std::nullopt;
}

// MARK: NamedInputProvider

void NamedInputProvider::set(std::string name, MultiArray array) {
    // Linear search: setting an existing name replaces its array where it stands, so names stay
    // unique.
    for (auto& [n, a] : entries_)
        if (n == name) {
            a = std::move(array);
            return;
        }
    entries_.emplace_back(std::move(name), std::move(array));
}

// The names come back sorted, whatever order they were set in.
std::vector<std::string> NamedInputProvider::featureNames() const {
    std::vector<std::string> names;
    for (const auto& [n, a] : entries_) names.push_back(n);
    std::sort(names.begin(), names.end());
    return names;
}

// Returns the array stored under the name; because set keeps names unique, at most one entry can
// match.
std::optional<platform::ml::FeatureValue> NamedInputProvider::featureValue(std::string_view name) const {
    for (const auto& [n, a] : entries_)
        if (n == name) return platform::ml::FeatureValue(a);
    return std::nullopt;
}

// MARK: TdtInferenceBuffers

platform::Result<TdtInferenceBuffers> TdtInferenceBuffers::make(int hiddenSize) {
    TdtInferenceBuffers b;
    // Each allocation is checked in turn, and the first failure is returned; the partly built
    // buffers are discarded.
    auto target = MultiArray::make({1, 1}, DataType::int32);
    if (!target) return platform::fail(target.error());
    auto length = MultiArray::make({1}, DataType::int32);
    if (!length) return platform::fail(length.error());
    length->set(0, 1);
    auto encoderStep = ANEMemoryUtils::createAlignedArray({1, hiddenSize, 1}, DataType::float32, true);
    if (!encoderStep) return platform::fail(encoderStep.error());
    auto decoderStep = ANEMemoryUtils::createAlignedArray({1, TdtModelInference::kDecoderHiddenSize, 1},
                                                          DataType::float32, true);
    if (!decoderStep) return platform::fail(decoderStep.error());
    auto tokenId = MultiArray::make({1, 1, 1}, DataType::int32);
    if (!tokenId) return platform::fail(tokenId.error());
    auto tokenProb = MultiArray::make({1, 1, 1}, DataType::float32);
    if (!tokenProb) return platform::fail(tokenProb.error());
    auto duration = MultiArray::make({1, 1, 1}, DataType::int32);
    if (!duration) return platform::fail(duration.error());
    b.target = std::move(*target);
    b.targetLength = std::move(*length);
    b.encoderStep = std::move(*encoderStep);
    b.decoderStep = std::move(*decoderStep);
    b.tokenIdBacking = std::move(*tokenId);
    b.tokenProbBacking = std::move(*tokenProb);
    b.durationBacking = std::move(*duration);
    // The pointer and the axis-1 stride of [1,hidden,1] are cached so that copyFrame can write a
    // frame straight into this array.
    b.encoderStepPointer = b.encoderStep.dataAs<float>();
    b.encoderStepStride = b.encoderStep.strides()[1];
    // The provider gets the same encoderStep and decoderStep arrays that the buffers hold, so
    // refilling the buffers changes the joint's inputs.
    b.jointInput = std::make_shared<ReusableJointInputProvider>(b.encoderStep, b.decoderStep);
    auto pendingHidden = MultiArray::make({2, 1, TdtModelInference::kDecoderHiddenSize}, DataType::float32);
    if (!pendingHidden) return platform::fail(pendingHidden.error());
    auto pendingCell = MultiArray::make({2, 1, TdtModelInference::kDecoderHiddenSize}, DataType::float32);
    if (!pendingCell) return platform::fail(pendingCell.error());
    b.pendingHidden = std::move(*pendingHidden);
    b.pendingCell = std::move(*pendingCell);
    return b;
}

// MARK: TdtModelInference

void TdtModelInference::setOutputBackings(
    std::initializer_list<std::pair<std::string_view, MultiArray>> backings) {
    // Two sets match when they have the same size and every name maps to the identical array
    // (isSameArray), whatever the contents.
    const auto matches = [&](const Backings& set) {
        if (set.size() != backings.size()) return false;
        for (const auto& [name, array] : backings) {
            auto it = set.find(name);
            if (it == set.end() || !it->second.isSameArray(array)) return false;
        }
        return true;
    };
    auto& current = predictionOptions.outputBackings;
    // The usual case: the same set as last run, so nothing changes.
    if (matches(current)) return;
    // Swapping puts the old current set into the spare's slot, so switching sets allocates no map.
    for (auto& spare : spareBackings_) {
        if (matches(spare)) {
            current.swap(spare);
            return;
        }
    }
    // A new set: keep the current one aside for a later switch back (a few at most).
    if (!current.empty()) {
        // At most four spares are kept, and the oldest one at the front is dropped; a fifth
        // distinct set evicts the first one saved.
        if (spareBackings_.size() >= 4) spareBackings_.erase(spareBackings_.begin());
        spareBackings_.push_back(std::move(current));
    }
    // A moved-from map is valid but in an unspecified state, so it is emptied before being
    // refilled.
    current.clear();
    for (const auto& [name, array] : backings) current.emplace(std::string(name), array);
}

platform::Result<MultiArray> TdtModelInference::normalizeDecoderProjection(
    const MultiArray& projection, const std::optional<MultiArray>& destination) {
    // Same rank, batch and type checks as for the encoder output.
    const auto& shape = projection.shape();
    if (shape.size() != 3)
        return platform::fail(processingFailed("Invalid decoder projection rank: " + platform::ml::shapeText(shape)));
    if (shape[0] != 1)
        return platform::fail(processingFailed(fmt::format("Unsupported decoder batch dimension: {}", shape[0])));
    if (projection.dataType() != DataType::float32)
        return platform::fail(processingFailed(
            fmt::format("Unsupported decoder projection type: {}", platform::ml::rawValue(projection.dataType()))));
    std::size_t hiddenAxis = 0, timeAxis = 0;
    // Here axis 2 is tested first. [1,640,640] therefore treats axis 1 as time, and then fails the
    // time-axis check.
    if (shape[2] == kDecoderHiddenSize) {
        hiddenAxis = 2;
        timeAxis = 1;
    } else if (shape[1] == kDecoderHiddenSize) {
        hiddenAxis = 1;
        timeAxis = 2;
    } else {
        return platform::fail(
            processingFailed("Decoder projection hidden size mismatch: " + platform::ml::shapeText(shape)));
    }
    if (shape[timeAxis] != 1)
        return platform::fail(
            processingFailed("Decoder projection time axis must be 1: " + platform::ml::shapeText(shape)));
    MultiArray target;
    if (destination) {
        const auto& d = destination->shape();
        // The destination must be exactly float32 [1,640,1]; no other layout is accepted.
        static constexpr std::int64_t kStepShape[] = {1, kDecoderHiddenSize, 1};
        if (destination->dataType() != DataType::float32 || !std::ranges::equal(d, kStepShape))
            return platform::fail(
                processingFailed(fmt::format("Prepared decoder step shape mismatch: {}", fmt::join(d, "x"))));
        target = *destination;
    } else {
        auto made = ANEMemoryUtils::createAlignedArray({1, kDecoderHiddenSize, 1}, DataType::float32, true);
        if (!made) return platform::fail(made.error());
        target = std::move(*made);
    }
    // The source steps along whichever axis was found to hold the hidden values, and the
    // destination steps along its axis 1.
    const std::int64_t sourceStride = projection.strides()[hiddenAxis];
    const std::int64_t destinationStride = target.strides()[1];
    if (!fitsInt32(destinationStride))
        return platform::fail(processingFailed("Decoder destination stride exceeds supported range"));
    if (!fitsInt32(sourceStride))
        return platform::fail(processingFailed("Decoder projection stride exceeds supported range"));
    // Exactly kDecoderHiddenSize values are copied, with each side using its own stride.
    platform::accel::copy(kDecoderHiddenSize, projection.dataAs<float>(), sourceStride, target.dataAs<float>(),
                          destinationStride);
    return target;
}

platform::Status TdtModelInference::runJointPrepared(const EncoderFrameView& view, std::int64_t frameIndex,
                                                     const TdtInferenceBuffers& buffers,
                                                     const platform::ml::Model& jointModel, bool withTopK,
                                                     JointDecision& decision) {
    // A failed frame copy returns before the model runs.
    if (auto copied = view.copyFrame(frameIndex, buffers.encoderStepPointer, buffers.encoderStepStride); !copied)
        return copied;
    return runJointOnSteps(buffers, jointModel, withTopK, decision);
}

platform::Status TdtModelInference::runJointOnSteps(const TdtInferenceBuffers& buffers,
                                                    const platform::ml::Model& jointModel, bool withTopK,
                                                    JointDecision& decision) {
    // The same three backings are used on every step, so after the first run setOutputBackings
    // returns early.
    setOutputBackings({{"token_id", buffers.tokenIdBacking},
                       {"token_prob", buffers.tokenProbBacking},
                       {"duration", buffers.durationBacking}});
    // The prediction overwrites jointOutputs_, which replaces the previous step's outputs.
    if (auto ran = jointModel.prediction(*buffers.jointInput, predictionOptions, jointOutputs_); !ran) return ran;
    const auto* outputs = &jointOutputs_;
    // Straight from the output map: no new handles on the hot path.
    const auto& produced = jointOutputs_.features();
    // Returns nullptr when the name is missing or its value is not an array.
    auto arrayOf = [&](std::string_view name) -> const MultiArray* {
        auto it = produced.find(name);
        return it == produced.end() ? nullptr : it->second.multiArrayIf();
    };
    const MultiArray* tokenId = arrayOf("token_id");
    if (!tokenId) return platform::fail(processingFailed("Joint decision output missing token_id"));
    const MultiArray* tokenProb = arrayOf("token_prob");
    if (!tokenProb) return platform::fail(processingFailed("Joint decision output missing token_prob"));
    const MultiArray* duration = arrayOf("duration");
    if (!duration) return platform::fail(processingFailed("Joint decision output missing duration"));
    // Each output must hold exactly one element, because firstElement reads only element 0.
    if (tokenId->count() != 1 || tokenProb->count() != 1 || duration->count() != 1)
        return platform::fail(processingFailed("Joint decision returned unexpected tensor shapes"));
    // The int values pass through double on the way from firstElement.
    decision.token = static_cast<int>(firstElement(*tokenId));
    decision.probability = static_cast<float>(firstElement(*tokenProb));
    decision.durationBin = static_cast<int>(firstElement(*duration));
    // Both top-K lists are reset so that no list from an earlier step is left behind.
    if (!withTopK) {
        decision.topKIds.reset();
        decision.topKLogits.reset();
        return platform::ok();
    }
    // Absent top-K outputs leave the lists empty without an error; a wrong element type fails.
    auto ids = readInto(*outputs, "top_k_ids", DataType::int32, decision.topKIds);
    if (!ids) return platform::fail(ids.error());
    auto logits = readInto(*outputs, "top_k_logits", DataType::float32, decision.topKLogits);
    if (!logits) return platform::fail(logits.error());
    // Exactly one of the two being present fails; both absent is accepted.
    if (*ids != *logits)
        return platform::fail(
            processingFailed("Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)"));
    // When both lists are present, they must have the same length.
    if (*ids && decision.topKIds->size() != decision.topKLogits->size())
        return platform::fail(processingFailed(fmt::format("Joint decision top-K length mismatch: {} vs {}",
                                                           decision.topKIds->size(), decision.topKLogits->size())));
    return platform::ok();
}

platform::Status TdtModelInference::decideFromScores(const MultiArray& scores, int tokenCount, int durationCount,
                                                     bool withTopK, JointDecision& decision) {
    // Summed in 64 bits so that two large ints cannot overflow.
    const std::int64_t expected = std::int64_t{tokenCount} + durationCount;
    // Counts below 1 are rejected as well, so both argmax ranges below are non-empty.
    if (scores.count() != expected || scores.dataType() != DataType::float32 || tokenCount < 1 || durationCount < 1)
        return platform::fail(processingFailed(fmt::format("Joint scores have {} values of {}, expected {} float32",
                                                           scores.count(), platform::ml::dataTypeName(scores.dataType()),
                                                           expected)));
    // Exports hand out dense scores; anything else is read element by element.
    std::vector<float> copied;
    const float* s = scores.dataAs<float>();
    // A non-dense array is converted into a local copy; s points into it until the function
    // returns.
    if (!scores.isDense()) {
        copied = scores.toFloats();
        s = copied.data();
    }
    const std::span<const float> tokens(s, static_cast<std::size_t>(tokenCount));
    // With tokenCount 4 and durationCount 3, tokens are s[0..3] and durations are s[4..6].
    const auto best = platform::accel::argmax(tokens);
    const auto bestDuration = platform::accel::argmax(std::span<const float>(s + tokenCount,
                                                                             static_cast<std::size_t>(durationCount)));
    decision.token = static_cast<int>(best->index);
    decision.durationBin = static_cast<int>(bestDuration->index);
    double sum = 0;
    // Subtracting the maximum keeps each term at or below 1, and the best term is exactly 1, so
    // the sum is at least 1. Scores [2,0,0] give a sum of about 1.271 and a probability of about
    // 0.787. A non-finite sum gives 0.
    for (float v : tokens) sum += std::exp(static_cast<double>(v) - best->value);
    decision.probability = sum > 0 && std::isfinite(sum) ? static_cast<float>(1.0 / sum) : 0.0f;
    if (!withTopK) {
        decision.topKIds.reset();
        decision.topKLogits.reset();
        return platform::ok();
    }
    // With fewer than kTopK tokens, all of them are returned.
    const auto k = static_cast<std::size_t>(std::min(kTopK, tokenCount));
    if (!decision.topKIds) decision.topKIds.emplace();
    auto& ids = *decision.topKIds;
    // Ids 0..tokenCount-1 are partially sorted by score, highest first with the lower id first on
    // ties; only the first k are kept.
    ids.resize(static_cast<std::size_t>(tokenCount));
    for (int i = 0; i < tokenCount; ++i) ids[static_cast<std::size_t>(i)] = i;
    std::partial_sort(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(k), ids.end(),
                      [&](int a, int b) { return tokens[a] > tokens[b] || (tokens[a] == tokens[b] && a < b); });
    ids.resize(k);
    if (!decision.topKLogits) decision.topKLogits.emplace();
    decision.topKLogits->resize(k);
    // The logits follow the same order as ids.
    for (std::size_t i = 0; i < k; ++i) (*decision.topKLogits)[i] = tokens[static_cast<std::size_t>(ids[i])];
    return platform::ok();
}

platform::Status TdtModelInference::runScoresJoint(
    const platform::ml::Model& graph, const platform::ml::FeatureProvider& inputs,
    std::initializer_list<std::pair<std::string_view, MultiArray>> backings, std::string_view scoresName,
    int tokenCount, int durationCount, bool withTopK, JointDecision& decision) {
    // The caller's backings are installed before the graph runs.
    setOutputBackings(backings);
    if (auto ran = graph.prediction(inputs, predictionOptions, jointOutputs_); !ran) return ran;
    const auto& produced = jointOutputs_.features();
    auto it = produced.find(scoresName);
    // A missing scores output and a non-array scores output both fail.
    const MultiArray* scores = it == produced.end() ? nullptr : it->second.multiArrayIf();
    if (!scores) return platform::fail(processingFailed("Joint output missing " + std::string(scoresName)));
    return decideFromScores(*scores, tokenCount, durationCount, withTopK, decision);
}

platform::Result<std::optional<std::vector<int>>> TdtModelInference::readOptionalInt32Array(
    const platform::ml::FeatureProvider& outputs, std::string_view name) {
    std::optional<std::vector<int>> out;
    // A missing or non-array output yields success holding nullopt; only a wrong element type
    // returns an error.
    if (auto r = readInto(outputs, name, DataType::int32, out); !r) return platform::fail(r.error());
    return out;
}

platform::Result<std::optional<std::vector<float>>> TdtModelInference::readOptionalFloat32Array(
    const platform::ml::FeatureProvider& outputs, std::string_view name) {
    std::optional<std::vector<float>> out;
    if (auto r = readInto(outputs, name, DataType::float32, out); !r) return platform::fail(r.error());
    return out;
}

}  // namespace auralith
