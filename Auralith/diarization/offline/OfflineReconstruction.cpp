#include "Auralith/diarization/offline/OfflineReconstruction.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace auralith {

namespace {

void sortByStart(std::vector<TimedSpeakerSegment>& segments) {
    // Reconstruction's segments mostly come sorted already.
    const auto ordered = std::adjacent_find(segments.begin(), segments.end(), [](const auto& a, const auto& b) {
                             return !(a.startTimeSeconds() <= b.startTimeSeconds());
                         }) == segments.end();
    if (ordered) return;
    std::stable_sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) {
        return a.startTimeSeconds() < b.startTimeSeconds();
    });
}

// std::round without the library call, which cost more than the rest of a
// chunk frame's work: below 2^52 the fraction x - trunc(x) is exact, so
// comparing it with one half rounds exactly as std::round does.
double roundHalfAway(double x) {
    if (!(std::fabs(x) < 0x1p52)) return std::round(x);
    const double whole = static_cast<double>(static_cast<std::int64_t>(x));
    const double fraction = x - whole;
    return fraction >= 0.5 ? whole + 1 : fraction <= -0.5 ? whole - 1 : whole;
}

// std::nearbyint without the library call: adding and taking away 2^52
// leaves a positive x below 2^52 rounded to an integer in the current
// rounding mode, as std::nearbyint does.
double nearbyInteger(double x) {
    if (!(x > 0 && x < 0x1p52)) return std::nearbyint(x);
    return (x + 0x1p52) - 0x1p52;
}

// The r strongest clusters of a frame into `order`, strongest first, equal
// sums in ascending cluster order. Sums are never NaN (only weights above 0
// are added), so that order is total and any way of finding them agrees.
void strongestClusters(const double* sums, std::size_t clusters, std::size_t r, std::vector<std::size_t>& order) {
    order.clear();
    if (r == 0) return;
    if (r <= 4) {
        // One pass keeping the best r so far (r never exceeds the clusters);
        // a later cluster passes a kept one only with a larger sum. Cheaper
        // than sorting for 3 local speakers.
        std::array<std::size_t, 4> best{};
        std::size_t kept = 0;
        double weakest = 0;  // the last kept sum, once r are kept
        for (std::size_t c = 0; c < clusters; ++c) {
            const double sum = sums[c];
            if (kept == r) {
                if (!(sum > weakest)) continue;
                --kept;
            }
            std::size_t at = kept;
            for (; at > 0 && sum > sums[best[at - 1]]; --at) best[at] = best[at - 1];
            best[at] = c;
            if (++kept == r) weakest = sums[best[r - 1]];
        }
        order.assign(best.begin(), best.begin() + static_cast<long>(r));
        return;
    }
    order.resize(clusters);
    for (std::size_t c = 0; c < clusters; ++c) order[c] = c;
    std::partial_sort(order.begin(), order.begin() + static_cast<long>(r), order.end(),
                      [&](std::size_t a, std::size_t b) { return sums[a] > sums[b] || (sums[a] == sums[b] && a < b); });
    order.resize(r);
}

// Every chunk frame's sums on the recording's frame grid.
struct FrameGrid {
    std::size_t frames = 0;
    std::size_t clusters = 0;
    std::vector<double> activitySum;
    std::vector<std::uint32_t> activityCount;
    std::vector<double> totalActivity, contributions;

    FrameGrid(std::size_t frames, std::size_t clusters)
        : frames(frames),
          clusters(clusters),
          activitySum(frames * clusters, 0.0),
          activityCount(frames * clusters, 0),
          totalActivity(frames, 0.0),
          contributions(frames, 0.0) {}

    // The global frames of a chunk's first `count` frames.
    void framesOf(double offset, double e, std::size_t count, std::vector<std::size_t>& out) const {
        out.resize(count);
        const double last = static_cast<double>(frames - 1);
        for (std::size_t k = 0; k < count; ++k) {
            const double position = roundHalfAway((offset + e * static_cast<double>(k)) / e);
            out[k] = static_cast<std::size_t>(std::clamp(position, 0.0, last));
        }
    }
};

// Adds one chunk's rows of local speaker weights.
class RowsAdder {
public:
    explicit RowsAdder(std::size_t clusters) : perCluster_(clusters) {}

    void add(FrameGrid& grid, const FrameRows& chunk, const std::vector<std::int64_t>& map, double offset,
             double e) {
        const std::size_t clusters = grid.clusters;
        grid.framesOf(offset, e, chunk.size(), frameOf_);
        for (std::size_t k = 0; k < chunk.size(); ++k) {
            const std::size_t f = frameOf_[k];
            const auto w = chunk[k];
            // Only the clusters this frame's local speakers map to are touched.
            touched_.clear();
            for (std::size_t l = 0; l < std::min(map.size(), w.size()); ++l) {
                if (map[l] < 0 || map[l] >= static_cast<std::int64_t>(clusters)) continue;
                const auto c = static_cast<std::size_t>(map[l]);
                if (std::find(touched_.begin(), touched_.end(), c) == touched_.end()) {
                    touched_.push_back(c);
                    perCluster_[c] = 0;
                }
                perCluster_[c] = std::max(perCluster_[c], static_cast<double>(w[l]));
            }
            double total = 0;
            for (const float value : w) total += value;
            grid.totalActivity[f] += total;
            grid.contributions[f] += 1;
            for (const std::size_t c : touched_) {
                if (perCluster_[c] > 0) {
                    grid.activitySum[f * clusters + c] += perCluster_[c];
                    grid.activityCount[f * clusters + c] += 1;
                }
            }
        }
    }

private:
    std::vector<double> perCluster_;
    std::vector<std::size_t> touched_;
    std::vector<std::size_t> frameOf_;
};

template <class AddChunk>
std::vector<TimedSpeakerSegment> reconstructFrom(
    const OfflineReconstruction& self, const SegmentationOutput& segmentation, std::size_t weightCount,
    const std::vector<std::vector<std::int64_t>>& chunkSpeakerMap, const std::vector<std::vector<double>>& centroids,
    AddChunk addChunk) {
    const double e = segmentation.frameDuration();
    if (segmentation.numChunks() < 1 || segmentation.numFrames() < 1 || !(e > 0)) return {};
    const auto numChunks = static_cast<std::size_t>(segmentation.numChunks());
    const auto& offsets = segmentation.chunkOffsets();
    auto offsetOf = [&](std::size_t j) {
        return j < offsets.size() ? offsets[j] : self.config.segmentation.windowDurationSeconds * static_cast<double>(j);
    };

    double horizon = 0;
    for (std::size_t j = 0; j < numChunks; ++j) {
        horizon = std::max(horizon, offsetOf(j) + e * static_cast<double>(segmentation.numFrames()));
    }
    const auto frames = static_cast<std::size_t>(std::max(1.0, std::ceil(horizon / e)));
    const std::size_t clusters = std::max<std::size_t>(1, centroids.size());
    const double gapLimit =
        std::max(self.config.postProcessing.minGapDurationSeconds, self.config.segmentation.minDurationOff);

    // Overlap-add of every chunk frame onto the global grid.
    FrameGrid grid(frames, clusters);
    const auto numSpeakers = static_cast<std::size_t>(std::max<std::int64_t>(segmentation.numSpeakers(), 0));
    const std::vector<std::int64_t> unmapped(numSpeakers, -2);
    for (std::size_t j = 0; j < std::min(numChunks, weightCount); ++j)
        addChunk(grid, j, j < chunkSpeakerMap.size() ? chunkSpeakerMap[j] : unmapped, offsetOf(j));
    const auto& activitySum = grid.activitySum;
    const auto& activityCount = grid.activityCount;
    const auto& totalActivity = grid.totalActivity;
    const auto& contributions = grid.contributions;
    // Mean activity, computed where it is read: 0 where no chunk frame had the cluster.
    auto meanActivity = [&](std::size_t i) {
        return activityCount[i] != 0 ? activitySum[i] / static_cast<double>(activityCount[i]) : 0.0;
    };

    // How many speakers talk in each frame (halves to even), capped by the
    // local speakers and the clusters.
    std::vector<std::size_t> speakerCount(frames, 0);
    const std::size_t cap = std::min(numSpeakers, clusters);
    std::vector<std::int64_t> histogram(cap + 1, 0);  // frames per count
    for (std::size_t f = 0; f < frames; ++f) {
        if (contributions[f] == 0) continue;
        // A NaN weight makes no count (0), not an index past every cluster.
        const double estimate = std::max(0.0, nearbyInteger(totalActivity[f] / contributions[f]));
        speakerCount[f] = static_cast<std::size_t>(std::min(estimate, static_cast<double>(cap)));
        ++histogram[speakerCount[f]];
    }
    std::string text;
    for (std::size_t count = 0; count <= cap; ++count) {
        if (histogram[count] == 0) continue;
        if (!text.empty()) text += ", ";
        text += std::to_string(count) + ":" + std::to_string(histogram[count]);
    }
    if (!text.empty()) self.logger.debug("Speaker-count histogram " + text);

    // Follow the strongest clusters of every frame; open segments stay in
    // the order they were opened, which fixes the order of equal starts.
    std::vector<TimedSpeakerSegment> segments;
    // Every cluster's speaker name and embedding, made once for all its
    // segments. The embedding joins a segment only once it is final: merging
    // and filtering would copy it for twice as many segments as remain.
    std::vector<std::string> names(clusters);
    std::map<std::string, std::vector<float>> embeddings;
    for (std::size_t c = 0; c < clusters; ++c) {
        names[c] = "S" + std::to_string(c + 1);
        auto& embedding = embeddings[names[c]];
        if (c < centroids.size()) {
            embedding.assign(centroids[c].begin(), centroids[c].end());
        } else if (!centroids.empty()) {
            embedding.assign(centroids.front().size(), 0.0f);
        }
    }
    auto emit = [&](std::size_t c, const OfflineReconstruction::Accumulator& a, double end) {
        const double quality =
            a.frameCount > 0 ? std::clamp(a.scoreSum / static_cast<double>(a.frameCount), 0.0, 1.0) : 0.0;
        segments.emplace_back(names[c], std::vector<float>(), static_cast<float>(a.start), static_cast<float>(end),
                              static_cast<float>(quality));
    };
    std::vector<std::pair<std::size_t, OfflineReconstruction::Accumulator>> open;
    std::vector<std::size_t> order;
    std::vector<char> active(clusters, 0);
    for (std::size_t f = 0; f < frames; ++f) {
        const double start = e * static_cast<double>(f);
        for (const std::size_t c : order) active[c] = 0;
        strongestClusters(activitySum.data() + f * clusters, clusters, speakerCount[f], order);
        for (const std::size_t c : order) active[c] = 1;
        // Mostly the open segments are this frame's clusters: each goes on.
        if (open.size() == order.size() &&
            std::all_of(open.begin(), open.end(), [&](const auto& entry) { return active[entry.first] != 0; })) {
            for (auto& [c, accumulator] : open) {
                accumulator.end = start + e;
                accumulator.scoreSum += meanActivity(f * clusters + c);
                accumulator.frameCount += 1;
            }
            continue;
        }
        std::erase_if(open, [&](const auto& entry) {
            if (active[entry.first]) return false;
            if (entry.second.start < start) emit(entry.first, entry.second, start);
            return true;
        });
        for (const std::size_t c : order) {
            const double a = meanActivity(f * clusters + c);
            const auto it = std::find_if(open.begin(), open.end(), [&](const auto& entry) { return entry.first == c; });
            if (it != open.end()) {
                it->second.end = start + e;
                it->second.scoreSum += a;
                it->second.frameCount += 1;
            } else {
                open.emplace_back(c, OfflineReconstruction::Accumulator{start, start + e, a, 1});
            }
        }
    }
    for (const auto& [c, a] : open) {
        if (a.start < a.end) emit(c, a, a.end);
    }
    auto kept = self.filterSegments(self.mergeGaps(std::move(segments), gapLimit));
    for (auto& segment : kept)
        segment = TimedSpeakerSegment(segment.speakerId(), embeddings[segment.speakerId()], segment.startTimeSeconds(),
                                      segment.endTimeSeconds(), segment.qualityScore());
    return kept;
}

}  // namespace

std::vector<TimedSpeakerSegment> OfflineReconstruction::reconstruct(
    const SegmentationOutput& segmentation, const std::vector<std::vector<std::int64_t>>& chunkSpeakerMap,
    const std::vector<std::vector<double>>& centroids) const {
    const auto& weights = segmentation.speakerWeights();
    RowsAdder rows(std::max<std::size_t>(1, centroids.size()));
    return reconstructFrom(*this, segmentation, weights.size(), chunkSpeakerMap, centroids,
                           [&](FrameGrid& grid, std::size_t j, const std::vector<std::int64_t>& map, double offset) {
                               rows.add(grid, weights[j], map, offset, segmentation.frameDuration());
                           });
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::reconstruct(
    const SegmentationOutput& segmentation, const std::vector<PackedFrameRows>& speakerWeights,
    const std::vector<std::vector<std::int64_t>>& chunkSpeakerMap,
    const std::vector<std::vector<double>>& centroids) const {
    RowsAdder rows(std::max<std::size_t>(1, centroids.size()));
    return reconstructFrom(*this, segmentation, speakerWeights.size(), chunkSpeakerMap, centroids,
                           [&](FrameGrid& grid, std::size_t j, const std::vector<std::int64_t>& map, double offset) {
                               const auto& chunk = speakerWeights[j];
                               const double e = segmentation.frameDuration();
                               // One chunk unpacked at a time: the whole recording's rows never are.
                               if (chunk.packed())
                                   rows.add(grid, chunk.unpack(), map, offset, e);
                               else
                                   rows.add(grid, chunk.rows(), map, offset, e);
                           });
}

std::map<std::string, std::vector<float>> OfflineReconstruction::speakerEmbeddings(
    const std::vector<TimedSpeakerSegment>& segments) {
    std::map<std::string, std::vector<float>> sums;
    std::map<std::string, std::size_t> counts;
    for (const auto& segment : segments) {
        const auto [it, inserted] = sums.try_emplace(segment.speakerId(), segment.embedding());
        if (!inserted) {
            // Only the common length adds up; reconstruction never mixes lengths.
            auto& sum = it->second;
            const auto& values = segment.embedding();
            for (std::size_t i = 0; i < std::min(sum.size(), values.size()); ++i) sum[i] += values[i];
        }
        ++counts[segment.speakerId()];
    }
    for (auto& [speaker, sum] : sums) {
        const float scale = 1.0f / static_cast<float>(counts[speaker]);
        for (auto& value : sum) value *= scale;
    }
    return sums;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::mergeGaps(std::vector<TimedSpeakerSegment> segments,
                                                                  double gapLimit) const {
    if (segments.empty()) return {};
    sortByStart(segments);
    std::vector<TimedSpeakerSegment> merged;
    // The segment being grown: the one it began as, and its end and quality
    // so far. A segment nothing joined is moved on as it is.
    std::size_t first = 0;
    float end = segments.front().endTimeSeconds();
    float quality = segments.front().qualityScore();
    bool joined = false;
    auto finish = [&] {
        auto& segment = segments[first];
        if (!joined) {
            merged.push_back(std::move(segment));
        } else {
            merged.emplace_back(segment.speakerId(), segment.embedding(), segment.startTimeSeconds(), end, quality);
        }
    };
    for (std::size_t i = 1; i < segments.size(); ++i) {
        const auto& next = segments[i];
        const double gap = static_cast<double>(next.startTimeSeconds()) - static_cast<double>(end);
        if (next.speakerId() != segments[first].speakerId() || !(gapLimit >= gap)) {
            finish();
            first = i;
            end = next.endTimeSeconds();
            quality = next.qualityScore();
            joined = false;
            continue;
        }
        const float d1 = end - segments[first].startTimeSeconds();
        const float d2 = next.endTimeSeconds() - next.startTimeSeconds();
        const double total = static_cast<double>(d1) + static_cast<double>(d2);
        const double joinedQuality =
            total > 0 ? (d1 * static_cast<double>(quality) + d2 * static_cast<double>(next.qualityScore())) / total
                      : static_cast<double>((quality + next.qualityScore()) * 0.5f);
        end = std::max(end, next.endTimeSeconds());
        quality = static_cast<float>(std::clamp(joinedQuality, 0.0, 1.0));
        joined = true;
    }
    finish();
    return merged;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::filterSegments(std::vector<TimedSpeakerSegment> segments) const {
    sortByStart(segments);
    const float minimum = std::max(static_cast<float>(config.embedding.minSegmentDurationSeconds),
                                   static_cast<float>(config.segmentation.minDurationOn));
    std::erase_if(segments, [&](const auto& s) { return !(minimum <= s.endTimeSeconds() - s.startTimeSeconds()); });
    return config.postProcessing.exclusiveSegments ? makeExclusive(segments) : segments;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::makeExclusive(
    const std::vector<TimedSpeakerSegment>& segments) const {
    const auto minimum = static_cast<float>(config.embedding.minSegmentDurationSeconds);
    std::vector<TimedSpeakerSegment> kept;
    for (const auto& segment : segments) {
        const float t = segment.startTimeSeconds(), o = segment.endTimeSeconds();
        const float s = kept.empty() ? t : std::max(t, kept.back().endTimeSeconds());
        if (!(o > s && o - s >= minimum)) continue;
        const float ratio = o - t > 0 ? (o - s) / (o - t) : 1.0f;
        float quality = std::min(ratio * segment.qualityScore(), 1.0f);
        if (quality < 0) quality = 0;
        kept.emplace_back(segment.speakerId(), segment.embedding(), s, o, quality);
    }
    return kept;
}

}  // namespace auralith
