/*
 * Measures how far apart speaker embeddings are, decides whether a segment joins a speaker, checks
 * and blends embeddings, and keeps bounded per-speaker histories. Every distance is built from
 * sums that laneSums or laneDots gather in eight lanes added in one fixed order, so
 * cosineDistance, both nearestSpeaker overloads and embeddingSquares feed distanceFromSums the
 * same sums for the same vectors. A new speaker goes through validateSpeakerCreation and then
 * makeSpeaker. An update checks the new embedding, normalises it, appends it to a capped history
 * and blends it in with updateEmbedding. The only state kept between calls is the logger.
 */
#include "Auralith/diarization/SpeakerUtilities.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "Auralith/diarization/EmbeddingMath.h"
#include "Auralith/diarization/SpeakerHistory.h"
#include "Auralith/foundation/AppLogger.h"
#include "platform/values/Number.h"

namespace auralith {

namespace {

// Returned for inputs that cannot be compared and used as the starting best distance in both
// searches, so any finite distance replaces it; if every candidate is infinite, the speaker stays
// null.
constexpr float kInfinity = std::numeric_limits<float>::infinity();
// The minimum magnitude used by the update, creation and history routines; checkEmbeddingQuality
// needs the magnitude strictly above it.
constexpr float kQualityMagnitude = 0.1f;
// The history cap for processEmbeddingUpdate only; appendRawEmbedding takes its cap from the
// caller.
constexpr std::int64_t kUpdateHistoryCap = 50;

// A function-local static, so the logger is built once, on first use.
const AppLogger& logger() {
    static const AppLogger instance("SpeakerUtilities");
    return instance;
}


// dot is the dot product, sa the sum of squares of a (zero when it was not asked for), and sb the
// sum of squares of b.
struct Sums {
    float dot, sa, sb;
};

// Eight lanes of partial sums, lane k taking the elements i with i % 8 == k
// in order, then the lanes added 0 to 7: no sum waits on the one before it,
// and the result is the same whether the lanes run as vectors or one by one.
// GCC's vector extension keeps the lanes in registers at this optimisation
// level, where the plain loop stays scalar.
constexpr std::size_t kDistanceLanes = 8;
// Lanes 0-3 and 4-7 as two vectors of the register width every x86-64 has:
// wider GCC vectors without AVX stay in memory between iterations.
using Quad = float __attribute__((vector_size(4 * sizeof(float))));

// Adds lanes 0 to 7 in this fixed order. Changing the order would change the low bits, and the
// distances from the two nearestSpeaker overloads could then differ.
float addLanes(const float (&lanes)[kDistanceLanes]) {
    float sum = 0;
    for (std::size_t k = 0; k < kDistanceLanes; ++k) sum += lanes[k];
    return sum;
}

// The dot product of a and b and the sum of squares of b (of a too when asked).
template <bool WithA>
Sums laneSums(const float* pa, const float* pb, std::size_t n) {
    // Vectors while whole groups of eight remain, kept in registers; the tail lane by lane.
    Quad dot0 = {}, dot1 = {}, sa0 = {}, sa1 = {}, sb0 = {}, sb1 = {};
    // After the loop, i is the first index not covered by a whole group of eight. For n = 20 the
    // groups start at 0 and 8, so i = 16 and elements 16 to 19 go to lanes 0 to 3.
    std::size_t i = 0;
    for (; i + kDistanceLanes <= n; i += kDistanceLanes) {
        Quad x0, x1, y0, y1;
        // Loading through memcpy assumes no alignment of the float pointers and breaks no aliasing
        // rules.
        std::memcpy(&x0, pa + i, sizeof x0);
        std::memcpy(&x1, pa + i + 4, sizeof x1);
        std::memcpy(&y0, pb + i, sizeof y0);
        std::memcpy(&y1, pb + i + 4, sizeof y1);
        dot0 += x0 * y0;
        dot1 += x1 * y1;
        if constexpr (WithA) {
            sa0 += x0 * x0;
            sa1 += x1 * x1;
        }
        sb0 += y0 * y0;
        sb1 += y1 * y1;
    }
    // The vector lanes are spilled to arrays so the tail can keep adding into the same lane k that
    // a full group would have used.
    float dot[kDistanceLanes], sa[kDistanceLanes], sb[kDistanceLanes];
    std::memcpy(dot, &dot0, sizeof dot0);
    std::memcpy(dot + 4, &dot1, sizeof dot1);
    std::memcpy(sa, &sa0, sizeof sa0);
    std::memcpy(sa + 4, &sa1, sizeof sa1);
    std::memcpy(sb, &sb0, sizeof sb0);
    std::memcpy(sb + 4, &sb1, sizeof sb1);
    // k counts from 0 at the first tail element and stays below 8 because fewer than eight
    // elements remain.
    for (std::size_t k = 0; i < n; ++i, ++k) {
        dot[k] += pa[i] * pb[i];
        if constexpr (WithA) sa[k] += pa[i] * pa[i];
        sb[k] += pb[i] * pb[i];
    }
    // With WithA false, sa comes back as zero. Callers then supply the embedding's own sum of
    // squares.
    return {addLanes(dot), WithA ? addLanes(sa) : 0.0f, addLanes(sb)};
}

// The dot products of a with K rows b[0..K-1], each summed in the lanes of
// laneSums (so each gets the bits laneSums gives it). With the rows' sums of
// squares known, the work per row is half that of laneSums; K rows at a time
// give the vector units K independent pairs of chains where one row would
// leave them waiting on the latency of its own two.
template <std::size_t K>
void laneDots(const float* pa, const float* const (&pb)[K], std::size_t n, float (&out)[K]) {
    // Each row keeps its own pair of accumulators, so the chains of different rows do not wait on
    // each other.
    Quad dot0[K] = {}, dot1[K] = {};
    std::size_t i = 0;
    for (; i + kDistanceLanes <= n; i += kDistanceLanes) {
        Quad x0, x1;
        std::memcpy(&x0, pa + i, sizeof x0);
        std::memcpy(&x1, pa + i + 4, sizeof x1);
#pragma GCC unroll 4
        // Every row reuses the x0 and x1 already loaded for this group. Only the row's values are
        // loaded again.
        for (std::size_t r = 0; r < K; ++r) {
            Quad y0, y1;
            std::memcpy(&y0, pb[r] + i, sizeof y0);
            std::memcpy(&y1, pb[r] + i + 4, sizeof y1);
            dot0[r] += x0 * y0;
            dot1[r] += x1 * y1;
        }
    }
    for (std::size_t r = 0; r < K; ++r) {
        float dot[kDistanceLanes];
        std::memcpy(dot, &dot0[r], sizeof dot0[r]);
        std::memcpy(dot + 4, &dot1[r], sizeof dot1[r]);
        // j starts where the vector loop stopped, and k from lane 0, matching the tail handling in
        // laneSums.
        for (std::size_t j = i, k = 0; j < n; ++j, ++k) dot[k] += pa[j] * pb[r][j];
        out[r] = addLanes(dot);
    }
}

// The distance from the sums; infinity (with the warning) for a zero-magnitude side.
float distanceFromSums(float dot, float sa, float sb) {
    // The negated comparisons also send a NaN sum down this path, so it yields infinity rather
    // than a NaN distance.
    if (!(sa > 0) || !(sb > 0)) {
        logger().warning("Zero magnitude embedding detected");
        return kInfinity;
    }
    // Embeddings the database keeps are unit length; skip the roots and the division for them.
    const float s = (std::fabs(sa - 1) <= 0.001f && std::fabs(sb - 1) <= 0.001f)
                        ? dot
                        : dot / (std::sqrt(sa) * std::sqrt(sb));
    // Rounding can push s just outside [-1, 1]: at or below -1 gives the maximum of 2, and
    // std::min caps s at 1 so the distance is never negative. For example, s = 1.0000001 gives 0.
    if (s <= -1) return 2;
    return 1 - std::min(s, 1.0f);
}

// Requires a non-empty a and equal lengths. The error is logged for each rejected pair, including
// each skipped speaker in a search.
bool comparable(std::span<const float> a, std::span<const float> b) {
    if (!a.empty() && a.size() == b.size()) return true;
    logger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) + ", b.count=" + std::to_string(b.size()));
    return false;
}

}  // namespace

// Computes all three sums in one pass, because neither side's sum of squares is known ahead of
// time.
float SpeakerUtilities::cosineDistance(std::span<const float> a, std::span<const float> b) {
    if (!comparable(a, b)) return kInfinity;
    const auto [dot, sa, sb] = laneSums<true>(a.data(), b.data(), a.size());
    return distanceFromSums(dot, sa, sb);
}

// The checks run in order: empty, then magnitude, then finiteness. A NaN element makes the
// magnitude NaN, which fails the negated comparison, so it is reported as low magnitude. An
// infinite element passes the magnitude test and is caught by the finiteness scan. For example,
// [0.3, 0.4] has magnitude 0.5 and passes with a minimum of 0.1.
bool SpeakerUtilities::checkEmbeddingQuality(std::span<const float> embedding, float minMagnitude) {
    if (embedding.empty()) {
        logger().error("Empty embedding");
        return false;
    }
    float sum = 0;
    for (const float v : embedding) sum += v * v;
    const float magnitude = std::sqrt(sum);
    if (!(minMagnitude < magnitude)) {
        logger().warning("Low magnitude embedding: " + platform::formatShortest(magnitude));
        return false;
    }
    if (std::any_of(embedding.begin(), embedding.end(), [](float v) { return !std::isfinite(v); })) {
        logger().error("Embedding contains NaN or Inf");
        return false;
    }
    return true;
}

SpeakerUtilities::AssignmentDecision SpeakerUtilities::decideAssignment(float distance, float duration,
                                                                        const AssignmentConfig& config) {
    const float confidence = 1 - distance;
    if (distance < 0.2f) {
        return {true, !(config.minSpeakerDuration > duration), confidence, "Very high confidence match"};
    }
    if (distance < config.maxDistanceForAssignment && duration >= config.minSegmentDuration) {
        return {true, duration >= config.minSpeakerDuration && distance <= config.maxDistanceForUpdate, confidence,
                "Sufficient confidence and duration"};
    }
    if (distance < config.maxDistanceForAssignment) return {false, false, confidence, "Duration too short"};
    return {false, false, confidence, "Distance too far"};
}

// For an empty embedding, sa is zero, but comparable rejects every speaker anyway, so the result
// is null with infinite distance.
SpeakerUtilities::NearestSpeaker SpeakerUtilities::nearestSpeaker(std::span<const float> embedding,
                                                                  std::span<const Speaker> speakers) {
    // The embedding's own sum of squares once, not once per speaker (the same lanes, so the same value).
    const float sa = embedding.empty() ? 0.0f : laneSums<true>(embedding.data(), embedding.data(), embedding.size()).sa;
    NearestSpeaker best{nullptr, kInfinity};
    for (const Speaker& speaker : speakers) {
        const std::span<const float> other = speaker.currentEmbedding;
        // Speakers of another length are skipped, and each one logs an error.
        if (!comparable(embedding, other)) continue;
        const auto sums = laneSums<false>(embedding.data(), other.data(), embedding.size());
        const float distance = distanceFromSums(sums.dot, sa, sums.sb);
        // The strict < keeps the earlier of two equal distances.
        if (distance < best.distance) best = {&speaker, distance};
    }
    return best;
}

// Zero for an empty embedding; this is the value the second nearestSpeaker overload expects in
// squares.
float SpeakerUtilities::embeddingSquares(std::span<const float> embedding) {
    return embedding.empty() ? 0.0f : laneSums<true>(embedding.data(), embedding.data(), embedding.size()).sa;
}

// squares is indexed directly by speaker position, so it must hold at least one entry per speaker.
// A zero or NaN entry makes that speaker's distance infinite.
SpeakerUtilities::NearestSpeaker SpeakerUtilities::nearestSpeaker(std::span<const float> embedding,
                                                                  std::span<const Speaker> speakers,
                                                                  std::span<const float> squares) {
    const float sa = embeddingSquares(embedding);
    NearestSpeaker best{nullptr, kInfinity};
    // Speakers are considered in index order, whether batched or single, so ties resolve to the
    // earlier speaker as in the other overload.
    const auto consider = [&](std::size_t index, float dot) {
        const float distance = distanceFromSums(dot, sa, squares[index]);
        if (distance < best.distance) best = {&speakers[index], distance};
    };
    // Applies the same test as comparable but without logging, so probing a batch of four logs
    // nothing. A speaker that does not fit is logged later on the single path.
    const auto fits = [&](std::size_t index) {
        return !embedding.empty() && speakers[index].currentEmbedding.size() == embedding.size();
    };
    constexpr std::size_t kRows = 4;
    std::size_t i = 0;
    // For six fitting speakers, 0 to 3 go as a batch and 4 and 5 go singly. If speaker 1 does not
    // fit, speaker 0 goes alone, speaker 1 is logged and skipped, and 2 to 5 go as a batch.
    while (i < speakers.size()) {
        // Four comparable speakers at a time, in order; any other one alone.
        if (i + kRows <= speakers.size() && fits(i) && fits(i + 1) && fits(i + 2) && fits(i + 3)) {
            const float* rows[kRows];
            for (std::size_t r = 0; r < kRows; ++r) rows[r] = speakers[i + r].currentEmbedding.data();
            float dots[kRows];
            laneDots(embedding.data(), rows, embedding.size(), dots);
            for (std::size_t r = 0; r < kRows; ++r) consider(i + r, dots[r]);
            i += kRows;
            continue;
        }
        if (comparable(embedding, speakers[i].currentEmbedding)) {
            const float* row[1] = {speakers[i].currentEmbedding.data()};
            float dot[1];
            laneDots(embedding.data(), row, embedding.size(), dot);
            consider(i, dot[0]);
        }
        ++i;
    }
    return best;
}

// Only the new embedding's quality is checked; current just needs to be non-empty and the same
// length. alpha weights the current embedding: with 0.8, the result is 80 percent old direction
// before the final normalisation.
std::optional<std::vector<float>> SpeakerUtilities::updateEmbedding(std::span<const float> current,
                                                                    std::span<const float> newEmbedding,
                                                                    float alpha) {
    if (current.empty() || current.size() != newEmbedding.size() ||
        !checkEmbeddingQuality(newEmbedding, kQualityMagnitude)) {
        logger().error("Invalid embeddings for update");
        return std::nullopt;
    }
    const std::vector<float> c = l2Normalize(current);
    const std::vector<float> n = l2Normalize(newEmbedding);
    std::vector<float> blended(c.size());
    for (std::size_t i = 0; i < c.size(); ++i) blended[i] = alpha * c[i] + (1 - alpha) * n[i];
    return l2Normalize(blended);
}

// Members are initialised in declaration order, id before name. The name initialiser therefore
// reads this->id, because the id parameter has already been moved from.
SpeakerUtilities::SpeakerCreationParams::SpeakerCreationParams(std::string id, std::optional<std::string> name,
                                                               float duration, std::vector<float> embedding,
                                                               platform::Date createdAt, platform::Date updatedAt)
    : id(std::move(id)),
      name(name ? std::move(*name) : "Speaker " + this->id),
      duration(duration),
      embedding(std::move(embedding)),
      createdAt(createdAt),
      updatedAt(updatedAt) {}

SpeakerUtilities::SpeakerCreationResult SpeakerUtilities::validateSpeakerCreation(const std::string& id,
                                                                                  std::optional<std::string> name,
                                                                                  std::span<const float> embedding,
                                                                                  float duration,
                                                                                  const AssignmentConfig& config) {
    // The negated comparison also rejects a NaN duration.
    if (!(config.minSpeakerDuration <= duration)) {
        return SpeakerCreationResult::failure("Duration " + platform::formatShortest(duration) + " < minimum " +
                                              platform::formatShortest(config.minSpeakerDuration));
    }
    if (!checkEmbeddingQuality(embedding, kQualityMagnitude)) {
        return SpeakerCreationResult::failure("Invalid embedding: failed quality checks");
    }
    // A single clock reading, so createdAt and updatedAt are equal for a new speaker.
    const platform::Date now = platform::Date::now();
    return SpeakerCreationResult::success(
        SpeakerCreationParams(id, std::move(name), duration, l2Normalize(embedding), now, now));
}

// Logs the reason and returns nothing when validation fails. Otherwise it builds the Speaker from
// the validated, normalised parameters.
std::optional<Speaker> SpeakerUtilities::makeSpeaker(const std::string& id, std::optional<std::string> name,
                                                     std::span<const float> embedding, float duration,
                                                     const AssignmentConfig& config) {
    const auto result = validateSpeakerCreation(id, std::move(name), embedding, duration, config);
    if (!result.isSuccess()) {
        logger().error("Failed to create speaker: " + result.reason());
        return std::nullopt;
    }
    const auto& p = result.params();
    return Speaker(p.id, p.name, p.embedding, p.duration, p.createdAt, p.updatedAt, false);
}

// The history is taken by value and returned in the result. Recalculation is flagged once three or
// more entries remain after capping.
std::optional<SpeakerUtilities::HistoryUpdate> SpeakerUtilities::appendRawEmbedding(
    std::vector<RawEmbedding> history, const platform::Uuid& segmentId, std::span<const float> embedding,
    platform::Date timestamp, std::int64_t maxCount) {
    if (!checkEmbeddingQuality(embedding, kQualityMagnitude)) {
        logger().warning("Invalid embedding for segment " + segmentId.uuidString());
        return std::nullopt;
    }
    history::appendCapped(history, RawEmbedding(segmentId, embedding, timestamp), maxCount);
    const bool recalculate = history.size() >= 3;
    return HistoryUpdate{std::move(history), recalculate};
}

// Removes only the first entry with this segment id; any later duplicates stay. A missing id
// returns the history unchanged with no recalculation.
SpeakerUtilities::HistoryRemoval SpeakerUtilities::removeRawEmbedding(const platform::Uuid& segmentId,
                                                                      std::vector<RawEmbedding> history) {
    const auto it = std::find_if(history.begin(), history.end(),
                                 [&](const RawEmbedding& e) { return e.segmentId() == segmentId; });
    if (it == history.end()) return {std::nullopt, std::move(history), false};
    RawEmbedding removed = *it;
    history.erase(it);
    // Recalculation is asked for only while entries remain.
    const bool recalculate = !history.empty();
    return {std::move(removed), std::move(history), recalculate};
}

// Segments shorter than minDuration, or failing quality, return nothing before the history is
// touched.
std::optional<SpeakerUtilities::SpeakerUpdateResult> SpeakerUtilities::processEmbeddingUpdate(
    std::span<const float> currentMain, std::vector<RawEmbedding> history, std::span<const float> newEmbedding,
    const platform::Uuid& segmentId, float currentDuration, float segmentDuration, float alpha, float minDuration) {
    if (minDuration > segmentDuration) return std::nullopt;
    if (!checkEmbeddingQuality(newEmbedding, kQualityMagnitude)) return std::nullopt;
    const std::vector<float> n = l2Normalize(newEmbedding);
    const platform::Date now = platform::Date::now();
    // Checks the normalised vector again before it is stored in the history.
    if (!checkEmbeddingQuality(n, kQualityMagnitude)) {
        logger().warning("Invalid embedding for segment " + segmentId.uuidString());
        return std::nullopt;
    }
    history::appendCapped(history, RawEmbedding(segmentId, n, now), kUpdateHistoryCap);
    SpeakerUpdateResult result;
    // Can be empty when currentMain is empty or of another length. The result is still returned,
    // with the history appended and the duration added.
    result.updatedMainEmbedding = updateEmbedding(currentMain, n, alpha);
    result.shouldRecalculate = history.size() >= 3;
    result.updatedRawEmbeddings = std::move(history);
    // The total duration grows by the whole segment, whether or not the main embedding could be
    // blended.
    result.updatedDuration = currentDuration + segmentDuration;
    return result;
}

// Joins the two histories under maxCount, keeping the newest entries. mainEmbedding stays empty
// when no average could be formed.
SpeakerUtilities::MergedSpeakerData SpeakerUtilities::mergeSpeakerData(const std::vector<RawEmbedding>& historyA,
                                                                       const std::vector<RawEmbedding>& historyB,
                                                                       std::int64_t maxCount, float durationA,
                                                                       float durationB) {
    MergedSpeakerData merged;
    merged.history = history::joinKeepingNewest(historyA, historyB, maxCount);
    std::vector<float> average;
    if (averageOfLeadingLength(
            merged.history, [](const RawEmbedding& e) -> const std::vector<float>& { return e.embedding(); },
            average)) {
        merged.mainEmbedding = std::move(average);
    }
    // The durations are added as given, independent of how many history entries survived the cap.
    merged.totalDuration = durationA + durationB;
    return merged;
}

// Returns nothing when no average can be formed. Otherwise it returns the vector computed by
// averageOfLeadingLength.
std::optional<std::vector<float>> SpeakerUtilities::averageEmbedding(std::span<const std::vector<float>> embeddings) {
    std::vector<float> average;
    if (!averageOfLeadingLength(
            embeddings, [](const std::vector<float>& e) -> const std::vector<float>& { return e; }, average)) {
        return std::nullopt;
    }
    return average;
}

}  // namespace auralith
