#include "Auralith/diarization/DiarizationDER.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "Auralith/diarization/DiarizerError.h"

namespace auralith {
namespace {

struct LabelIndex {
    std::vector<std::string> labels;
    std::unordered_map<std::string, std::size_t> index;

    std::size_t of(const std::string& label) {
        auto [it, inserted] = index.try_emplace(label, labels.size());
        if (inserted) labels.push_back(label);
        return it->second;
    }
};

// Nearest frame, exact halves going down.
std::int64_t nearestFrame(double seconds, double step) {
    return static_cast<std::int64_t>(std::ceil(seconds / step - 0.5));
}

// Frame-major flags: grid[t * speakers + s].
void fillGrid(std::span<const DERSpeakerSegment> segments, const std::vector<std::size_t>& speakerOf,
              std::size_t speakers, std::int64_t frames, double step, std::vector<std::uint8_t>& grid) {
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const auto& seg = segments[i];
        if (!(seg.start < seg.end)) continue;
        std::int64_t first = std::max<std::int64_t>(nearestFrame(seg.start, step), 0);
        std::int64_t last = std::min<std::int64_t>(frames, nearestFrame(seg.end, step));
        for (std::int64_t t = first; t < last; ++t) grid[static_cast<std::size_t>(t) * speakers + speakerOf[i]] = 1;
    }
}

// Minimum-cost assignment, potential-based Hungarian method: rows join one
// by one; each augmenting step takes the unvisited column of smallest
// reduced cost, the lowest index winning ties. Returns the column of each row.
std::vector<std::size_t> hungarian(const std::vector<std::int64_t>& cost, std::size_t n) {
    constexpr std::int64_t kInfinity = (std::int64_t{1} << 61) - 1;
    // 1-based with a virtual column 0.
    std::vector<std::int64_t> u(n + 1, 0), v(n + 1, 0);
    std::vector<std::size_t> p(n + 1, 0), way(n + 1, 0);
    for (std::size_t i = 1; i <= n; ++i) {
        p[0] = i;
        std::size_t j0 = 0;
        std::vector<std::int64_t> minv(n + 1, kInfinity);
        std::vector<bool> used(n + 1, false);
        do {
            used[j0] = true;
            std::size_t i0 = p[j0], j1 = 0;
            std::int64_t delta = kInfinity;
            for (std::size_t j = 1; j <= n; ++j) {
                if (used[j]) continue;
                std::int64_t cur = cost[(i0 - 1) * n + (j - 1)] - u[i0] - v[j];
                if (cur < minv[j]) {
                    minv[j] = cur;
                    way[j] = j0;
                }
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                }
            }
            for (std::size_t j = 0; j <= n; ++j) {
                if (used[j]) {
                    u[p[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
        } while (p[j0] != 0);
        do {
            std::size_t j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    std::vector<std::size_t> columnOfRow(n, 0);
    for (std::size_t j = 1; j <= n; ++j)
        if (p[j] != 0) columnOfRow[p[j] - 1] = j - 1;
    return columnOfRow;
}

}  // namespace

platform::Result<DERResult> DiarizationDER::compute(std::span<const DERSpeakerSegment> reference,
                                                    std::span<const DERSpeakerSegment> hypothesis, double frameStep,
                                                    double collar) {
    if (!(frameStep > 0) || !std::isfinite(frameStep))
        return platform::fail(toError(DiarizerError::processingFailed("Frame step must be greater than 0")));
    if (!(collar >= 0))
        return platform::fail(toError(DiarizerError::processingFailed("Collar must not be negative")));

    LabelIndex refLabels, hypLabels;
    std::vector<std::size_t> refSpeaker, hypSpeaker;
    refSpeaker.reserve(reference.size());
    hypSpeaker.reserve(hypothesis.size());
    double latestEnd = 0;
    bool any = false;
    for (const auto& seg : reference) {
        refSpeaker.push_back(refLabels.of(seg.speaker));
        latestEnd = any ? std::max(latestEnd, seg.end) : seg.end;
        any = true;
    }
    for (const auto& seg : hypothesis) {
        hypSpeaker.push_back(hypLabels.of(seg.speaker));
        latestEnd = any ? std::max(latestEnd, seg.end) : seg.end;
        any = true;
    }
    const std::size_t R = refLabels.labels.size();
    const std::size_t H = hypLabels.labels.size();
    const double frameCount = std::ceil(latestEnd / frameStep) + 1;
    if (std::isnan(frameCount) || frameCount < 1 || (R == 0 && H == 0)) return DERResult{};
    if (!std::isfinite(frameCount))
        return platform::fail(toError(DiarizerError::processingFailed("Segment times must be finite")));
    const auto T = static_cast<std::int64_t>(frameCount);

    std::vector<std::uint8_t> refGrid(static_cast<std::size_t>(T) * R, 0);
    std::vector<std::uint8_t> hypGrid(static_cast<std::size_t>(T) * H, 0);
    fillGrid(reference, refSpeaker, R, T, frameStep, refGrid);
    fillGrid(hypothesis, hypSpeaker, H, T, frameStep, hypGrid);

    // overlap[h * R + r]
    std::vector<std::int64_t> overlap(H * R, 0);
    for (std::int64_t t = 0; t < T; ++t) {
        const std::uint8_t* ref = refGrid.data() + static_cast<std::size_t>(t) * R;
        const std::uint8_t* hyp = hypGrid.data() + static_cast<std::size_t>(t) * H;
        for (std::size_t h = 0; h < H; ++h) {
            if (!hyp[h]) continue;
            for (std::size_t r = 0; r < R; ++r) overlap[h * R + r] += ref[r];
        }
    }

    const std::size_t N = std::max(H, R);
    const std::int64_t M = overlap.empty() ? 0 : *std::max_element(overlap.begin(), overlap.end());
    std::vector<std::int64_t> cost(N * N, M);
    for (std::size_t h = 0; h < H; ++h)
        for (std::size_t r = 0; r < R; ++r) cost[h * N + r] = M - overlap[h * R + r];
    const auto assigned = hungarian(cost, N);
    constexpr std::size_t kUnmapped = static_cast<std::size_t>(-1);
    std::vector<std::size_t> mappedRef(H, kUnmapped);
    for (std::size_t h = 0; h < H; ++h) {
        std::size_t r = assigned[h];
        if (r < R && overlap[h * R + r] > 0) mappedRef[h] = r;
    }

    std::vector<std::uint8_t> scored(static_cast<std::size_t>(T), 1);
    if (collar > 0) {
        auto exclude = [&](double boundary) {
            double lo = std::floor((boundary - collar / 2) / frameStep);
            double hi = std::ceil((boundary + collar / 2) / frameStep);
            auto first = static_cast<std::int64_t>(std::clamp(lo, 0.0, frameCount));
            auto last = static_cast<std::int64_t>(std::clamp(hi, 0.0, frameCount));
            for (std::int64_t t = first; t < last; ++t) scored[static_cast<std::size_t>(t)] = 0;
        };
        for (const auto& seg : reference) {
            if (!(seg.start < seg.end)) continue;
            exclude(seg.start);
            exclude(seg.end);
        }
    }

    std::int64_t missed = 0, falseAlarm = 0, confusion = 0, refFrames = 0;
    for (std::int64_t t = 0; t < T; ++t) {
        if (!scored[static_cast<std::size_t>(t)]) continue;
        const std::uint8_t* ref = refGrid.data() + static_cast<std::size_t>(t) * R;
        const std::uint8_t* hyp = hypGrid.data() + static_cast<std::size_t>(t) * H;
        std::int64_t nRef = 0, nHyp = 0, correct = 0;
        for (std::size_t r = 0; r < R; ++r) nRef += ref[r];
        for (std::size_t h = 0; h < H; ++h) {
            if (!hyp[h]) continue;
            ++nHyp;
            if (mappedRef[h] != kUnmapped && ref[mappedRef[h]]) ++correct;
        }
        missed += std::max<std::int64_t>(nRef - nHyp, 0);
        falseAlarm += std::max<std::int64_t>(nHyp - nRef, 0);
        confusion += std::min(nRef, nHyp) - correct;
        refFrames += nRef;
    }

    DERResult result;
    result.miss = static_cast<double>(missed) * frameStep;
    result.falseAlarm = static_cast<double>(falseAlarm) * frameStep;
    result.confusion = static_cast<double>(confusion) * frameStep;
    result.totalRefSpeech = static_cast<double>(refFrames) * frameStep;
    result.der = result.totalRefSpeech > 0
                     ? (result.confusion + (result.falseAlarm + result.miss)) / result.totalRefSpeech
                     : 0;
    for (std::size_t h = 0; h < H; ++h)
        if (mappedRef[h] != kUnmapped) result.mapping[hypLabels.labels[h]] = refLabels.labels[mappedRef[h]];
    return result;
}

}  // namespace auralith
