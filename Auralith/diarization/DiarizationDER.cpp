/*
 * Scores a speaker diarization hypothesis against a reference as a diarization error rate, working
 * on a frame grid of `frameStep` seconds. Speaker labels get dense indices, segments are painted
 * into per-frame speaker bit rows, and the frames are walked as runs over which no row changes.
 * The runs first give the overlap of every hypothesis and reference speaker pair. The Hungarian
 * assignment turns that overlap into a one-to-one speaker mapping. The runs then give the missed,
 * false-alarm and confused speaker frames, with frames in the collar around reference boundaries
 * left out, and the totals are turned back into seconds.
 */
#include "Auralith/diarization/DiarizationDER.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Auralith/diarization/DiarizerError.h"

namespace auralith {
namespace {

// Gives each distinct label a dense index in order of first appearance; `labels[i]` is the label
// of index i.
struct LabelIndex {
    std::vector<std::string> labels;
    std::unordered_map<std::string, std::size_t> index;

    std::size_t of(const std::string& label) {
        // try_emplace inserts only a new label, with the next free index, so a repeated label
        // returns its first index and `labels` grows in step with `index`.
        auto [it, inserted] = index.try_emplace(label, labels.size());
        if (inserted) labels.push_back(label);
        return it->second;
    }
};

// Nearest frame, exact halves going down, clamped to 0 ... frames (in
// floating point, so that a start far before 0 cannot overflow the integer).
std::int64_t clampedFrame(double seconds, double step, std::int64_t frames) {
    // ceil(x - 0.5) rounds to the nearest frame with halves going down: 1.25 s at a 0.5 s step
    // gives 2.5 - 0.5 = 2, so frame 2.
    const double frame = std::ceil(seconds / step - 0.5);
    return static_cast<std::int64_t>(std::clamp(frame, 0.0, static_cast<double>(frames)));
}

// The two frame-major grids in one allocation: the reference speakers'
// flags (one bit each, `refWords` words per frame), then the hypothesis
// speakers' flags. Consecutive frames mostly share their rows, so the
// counting works on runs of frames with unchanged rows.
struct FrameTable {
    std::int64_t frames;
    // 64-bit words per reference row: 65 speakers need 2.
    std::size_t refWords;
    std::size_t hypWords;
    std::vector<std::uint64_t> words;

    // Every flag starts cleared; the reference rows of all frames come first, then the hypothesis
    // rows.
    FrameTable(std::int64_t frames, std::size_t refSpeakers, std::size_t hypSpeakers)
        : frames(frames),
          refWords((refSpeakers + 63) / 64),
          hypWords((hypSpeakers + 63) / 64),
          words(static_cast<std::size_t>(frames) * (refWords + hypWords), 0) {}

    std::uint64_t* refGrid() { return words.data(); }
    std::uint64_t* hypGrid() { return words.data() + static_cast<std::size_t>(frames) * refWords; }
    const std::uint64_t* ref(std::int64_t t) const { return words.data() + static_cast<std::size_t>(t) * refWords; }
    const std::uint64_t* hyp(std::int64_t t) const {
        return words.data() + static_cast<std::size_t>(frames) * refWords + static_cast<std::size_t>(t) * hypWords;
    }

    static bool on(const std::uint64_t* flags, std::size_t speaker) {
        return (flags[speaker / 64] >> (speaker % 64)) & 1U;
    }
    template <class F>
    static void forEachOn(const std::uint64_t* flags, std::size_t count, F&& f) {
        // `left &= left - 1` clears the lowest set bit, so speakers are visited in ascending
        // index, once each.
        for (std::size_t w = 0; w < count; ++w)
            for (std::uint64_t left = flags[w]; left != 0; left &= left - 1)
                f(w * 64 + static_cast<std::size_t>(std::countr_zero(left)));
    }
    static std::int64_t count(const std::uint64_t* flags, std::size_t count) {
        std::int64_t n = 0;
        for (std::size_t w = 0; w < count; ++w) n += std::popcount(flags[w]);
        return n;
    }
    // `speakerOf[i]` is the speaker index of `segments[i]`; each segment sets its bit on frames
    // [first, last).
    static void fill(std::uint64_t* grid, std::size_t rowWords, std::span<const DERSpeakerSegment> segments,
                     const std::vector<std::size_t>& speakerOf, std::int64_t frames, double step) {
        for (std::size_t i = 0; i < segments.size(); ++i) {
            const auto& seg = segments[i];
            // Skips empty, reversed and NaN-timed segments, which `!(start < end)` catches.
            if (!(seg.start < seg.end)) continue;
            const std::int64_t first = clampedFrame(seg.start, step, frames);
            const std::int64_t last = clampedFrame(seg.end, step, frames);
            const std::size_t word = speakerOf[i] / 64;
            const std::uint64_t bit = std::uint64_t{1} << (speakerOf[i] % 64);
            for (std::int64_t t = first; t < last; ++t) grid[static_cast<std::size_t>(t) * rowWords + word] |= bit;
        }
    }

    // Runs of frames over which no segment starts or ends, so that both rows
    // stay the same, as (first frame, length), in order. A row can change only
    // at a segment's first or end frame: the runs come from those frames,
    // marked in a bit per frame, not from comparing the rows of every frame.
    static std::vector<std::pair<std::int64_t, std::int64_t>> runs(std::span<const DERSpeakerSegment> reference,
                                                                   std::span<const DERSpeakerSegment> hypothesis,
                                                                   std::int64_t frames, double step) {
        // frames / 64 + 1 words leave room for bit `frames` itself.
        std::vector<std::uint64_t> cuts(static_cast<std::size_t>(frames) / 64 + 1, 0);
        auto cut = [&](std::int64_t t) {
            cuts[static_cast<std::size_t>(t) / 64] |= std::uint64_t{1} << (static_cast<std::size_t>(t) % 64);
        };
        // Cuts at 0 and at `frames` make the runs cover every frame, from the first frame to the
        // last.
        cut(0);
        cut(frames);
        for (const auto segments : {reference, hypothesis})
            for (const auto& seg : segments) {
                if (!(seg.start < seg.end)) continue;
                cut(clampedFrame(seg.start, step, frames));
                cut(clampedFrame(seg.end, step, frames));
            }
        std::vector<std::pair<std::int64_t, std::int64_t>> out;
        std::int64_t previous = 0;
        for (std::size_t w = 0; w < cuts.size(); ++w)
            for (std::uint64_t left = cuts[w]; left != 0; left &= left - 1) {
                const auto t = static_cast<std::int64_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(left)));
                // A frame cut more than once is one bit, and the check skips the empty run before
                // a cut at 0. With 10 frames and cuts at 2 and 5 the runs are (0, 2), (2, 3), (5,
                // 5).
                if (t > previous) out.emplace_back(previous, t - previous);
                previous = t;
            }
        return out;
    }
};

// Minimum-cost assignment, potential-based Hungarian method: rows join one
// by one; each augmenting step takes the unvisited column of smallest
// reduced cost, the lowest index winning ties. Returns the column of each row.
std::vector<std::size_t> hungarian(const std::vector<std::int64_t>& cost, std::size_t n) {
    constexpr std::int64_t kInfinity = (std::int64_t{1} << 61) - 1;
    // 1-based with a virtual column 0.
    std::vector<std::int64_t> u(n + 1, 0), v(n + 1, 0);
    std::vector<std::size_t> p(n + 1, 0), way(n + 1, 0);
    // Each row joins through an augmenting path grown from the virtual column 0.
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
                // Reduced cost of row i0 against column j under the current potentials.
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
            // Rows of visited columns rise by delta and those columns fall, so every reduced cost
            // stays non-negative; unvisited columns lower their best reduced cost by the same
            // delta.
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
        // Walks back along `way`, moving each column on the path to the row before it, which seats
        // the new row.
        do {
            std::size_t j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    std::vector<std::size_t> columnOfRow(n, 0);
    // `p[j]` is the 1-based row held by column j, 0 when none.
    for (std::size_t j = 1; j <= n; ++j)
        if (p[j] != 0) columnOfRow[p[j] - 1] = j - 1;
    return columnOfRow;
}

}  // namespace

platform::Result<DERResult> DiarizationDER::compute(std::span<const DERSpeakerSegment> reference,
                                                    std::span<const DERSpeakerSegment> hypothesis, double frameStep,
                                                    double collar) {
    // `!(x > 0)` also turns away NaN, and the second test turns away infinity.
    if (!(frameStep > 0) || !std::isfinite(frameStep))
        return platform::fail(toError(DiarizerError::processingFailed("Frame step must be greater than 0")));
    if (!(collar >= 0))
        return platform::fail(toError(DiarizerError::processingFailed("Collar must not be negative")));

    LabelIndex refLabels, hypLabels;
    std::vector<std::size_t> refSpeaker, hypSpeaker;
    refSpeaker.reserve(reference.size());
    hypSpeaker.reserve(hypothesis.size());
    // The first segment sets `latestEnd` even when its end is negative.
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
    // Frames from 0 through the latest end: 2.2 s at a 0.5 s step gives ceil(4.4) + 1 = 6 frames.
    const double frameCount = std::ceil(latestEnd / frameStep) + 1;
    // A NaN end, an end far enough below 0, or no speakers give the all-zero result rather than an
    // error.
    if (std::isnan(frameCount) || frameCount < 1 || (R == 0 && H == 0)) return DERResult{};
    if (!std::isfinite(frameCount))
        return platform::fail(toError(DiarizerError::processingFailed("Segment times must be finite")));
    const auto T = static_cast<std::int64_t>(frameCount);

    FrameTable table(T, R, H);
    FrameTable::fill(table.refGrid(), table.refWords, reference, refSpeaker, T, frameStep);
    FrameTable::fill(table.hypGrid(), table.hypWords, hypothesis, hypSpeaker, T, frameStep);

    // overlap[h * R + r]
    std::vector<std::int64_t> overlap(H * R, 0);
    const auto runs = FrameTable::runs(reference, hypothesis, T, frameStep);
    // Rows are constant within a run, so its first frame stands for all of it: each pair on there
    // gains the run's length.
    for (const auto& [t, length] : runs)
        FrameTable::forEachOn(table.hyp(t), table.hypWords, [&](std::size_t h) {
            FrameTable::forEachOn(table.ref(t), table.refWords, [&](std::size_t r) { overlap[h * R + r] += length; });
        });

    // Square in max(H, R); padding cells keep cost M, the cost of no overlap.
    const std::size_t N = std::max(H, R);
    const std::int64_t M = overlap.empty() ? 0 : *std::max_element(overlap.begin(), overlap.end());
    std::vector<std::int64_t> cost(N * N, M);
    for (std::size_t h = 0; h < H; ++h)
        for (std::size_t r = 0; r < R; ++r) cost[h * N + r] = M - overlap[h * R + r];
    const auto assigned = hungarian(cost, N);
    constexpr std::size_t kUnmapped = static_cast<std::size_t>(-1);
    std::vector<std::size_t> mappedRef(H, kUnmapped);
    for (std::size_t h = 0; h < H; ++h) {
        // A hypothesis speaker given a padding column, or a reference it never overlaps, stays
        // unmapped and can never count as correct.
        std::size_t r = assigned[h];
        if (r < R && overlap[h * R + r] > 0) mappedRef[h] = r;
    }

    // Frames left out around reference boundaries, as merged [first, last) intervals.
    std::vector<std::pair<std::int64_t, std::int64_t>> excluded;
    if (collar > 0) {
        auto exclude = [&](double boundary) {
            // Each boundary removes frames floor((b - c/2) / step) up to ceil((b + c/2) / step): b
            // = 1.0, c = 0.5, step 0.25 removes [3, 5).
            const double lo = std::floor((boundary - collar / 2) / frameStep);
            const double hi = std::ceil((boundary + collar / 2) / frameStep);
            const auto first = static_cast<std::int64_t>(std::clamp(lo, 0.0, frameCount));
            const auto last = static_cast<std::int64_t>(std::clamp(hi, 0.0, frameCount));
            if (first < last) excluded.emplace_back(first, last);
        };
        for (const auto& seg : reference) {
            if (!(seg.start < seg.end)) continue;
            exclude(seg.start);
            exclude(seg.end);
        }
        // Sorted by start, then merged in place where an interval overlaps or touches the one
        // before it, so the scoring loop sees disjoint intervals in order.
        std::sort(excluded.begin(), excluded.end());
        std::size_t merged = 0;
        for (const auto& interval : excluded) {
            if (merged > 0 && interval.first <= excluded[merged - 1].second)
                excluded[merged - 1].second = std::max(excluded[merged - 1].second, interval.second);
            else
                excluded[merged++] = interval;
        }
        excluded.resize(merged);
    }

    std::int64_t missed = 0, falseAlarm = 0, confusion = 0, refFrames = 0;
    std::size_t nextExcluded = 0;
    for (const auto& [t, length] : runs) {
        // Runs and exclusions both go forward in time: skip exclusions that end before this run.
        while (nextExcluded < excluded.size() && excluded[nextExcluded].second <= t) ++nextExcluded;
        std::int64_t scored = length;
        // The intervals are disjoint, so each excluded frame of this run is subtracted once.
        for (std::size_t e = nextExcluded; e < excluded.size() && excluded[e].first < t + length; ++e)
            scored -= std::min(t + length, excluded[e].second) - std::max(t, excluded[e].first);
        // A run lying wholly inside the collar adds nothing.
        if (scored == 0) continue;
        const std::uint64_t* ref = table.ref(t);
        const std::uint64_t* hyp = table.hyp(t);
        const std::int64_t nRef = FrameTable::count(ref, table.refWords);
        const std::int64_t nHyp = FrameTable::count(hyp, table.hypWords);
        std::int64_t correct = 0;
        // A hypothesis speaker is correct when its mapped reference speaker is on in the same
        // frame.
        FrameTable::forEachOn(hyp, table.hypWords, [&](std::size_t h) {
            if (mappedRef[h] != kUnmapped && FrameTable::on(ref, mappedRef[h])) ++correct;
        });
        // Per frame, extra reference speakers are missed, extra hypothesis speakers are false
        // alarms, and paired speakers that are not correct are confusion. Two references against
        // one correct hypothesis give miss 1, false alarm 0, confusion 0.
        missed += scored * std::max<std::int64_t>(nRef - nHyp, 0);
        falseAlarm += scored * std::max<std::int64_t>(nHyp - nRef, 0);
        confusion += scored * (std::min(nRef, nHyp) - correct);
        refFrames += scored * nRef;
    }

    DERResult result;
    result.miss = static_cast<double>(missed) * frameStep;
    result.falseAlarm = static_cast<double>(falseAlarm) * frameStep;
    result.confusion = static_cast<double>(confusion) * frameStep;
    result.totalRefSpeech = static_cast<double>(refFrames) * frameStep;
    // With no scored reference speech the rate is 0, not a division by zero.
    result.der = result.totalRefSpeech > 0
                     ? (result.confusion + (result.falseAlarm + result.miss)) / result.totalRefSpeech
                     : 0;
    // Only mapped hypothesis labels appear in the mapping.
    for (std::size_t h = 0; h < H; ++h)
        if (mappedRef[h] != kUnmapped) result.mapping[hypLabels.labels[h]] = refLabels.labels[mappedRef[h]];
    return result;
}

}  // namespace auralith
