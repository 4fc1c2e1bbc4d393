#include "Auralith/asr/ChunkProcessor.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "Auralith/asr/SequenceMatching.h"

namespace auralith {

namespace {

constexpr double kFrameSeconds = 0.08;

double startOf(const ChunkToken& token) { return static_cast<double>(token.timestamp) * kFrameSeconds; }
double endOf(const ChunkToken& token) { return startOf(token) + kFrameSeconds; }

// Both sides' cut at the middle of the gap (or overlap) between them.
std::vector<ChunkToken> midpointMerge(const std::vector<ChunkToken>& left, const std::vector<ChunkToken>& right,
                                      double leftEnd, double rightStart) {
    const double cut = (leftEnd + rightStart) / 2;
    std::vector<ChunkToken> merged;
    for (const auto& token : left)
        if (startOf(token) < cut) merged.push_back(token);
    for (const auto& token : right)
        if (startOf(token) >= cut) merged.push_back(token);
    return merged;
}

void appendRange(std::vector<ChunkToken>& out, const std::vector<ChunkToken>& from, std::int64_t begin,
                 std::int64_t end) {
    begin = std::max<std::int64_t>(begin, 0);
    end = std::min<std::int64_t>(end, static_cast<std::int64_t>(from.size()));
    for (std::int64_t i = begin; i < end; ++i) out.push_back(from[static_cast<std::size_t>(i)]);
}

}  // namespace

std::vector<ChunkToken> ChunkProcessor::mergeChunks(const std::vector<ChunkToken>& left,
                                                    const std::vector<ChunkToken>& right) const {
    if (left.empty()) return right;
    if (right.empty()) return left;

    const double leftEnd = endOf(left.back());
    const double rightStart = startOf(right.front());
    if (leftEnd <= rightStart) {
        std::vector<ChunkToken> joined = left;
        joined.insert(joined.end(), right.begin(), right.end());
        return joined;
    }

    std::vector<IndexedToken> leftWindow, rightWindow;
    for (std::size_t i = 0; i < left.size(); ++i)
        if (endOf(left[i]) > rightStart - overlapSeconds)
            leftWindow.push_back({static_cast<std::int64_t>(i), left[i], startOf(left[i]), endOf(left[i])});
    for (std::size_t j = 0; j < right.size(); ++j)
        if (startOf(right[j]) < leftEnd + overlapSeconds)
            rightWindow.push_back({static_cast<std::int64_t>(j), right[j], startOf(right[j]), endOf(right[j])});

    if (leftWindow.size() <= 1 || rightWindow.size() < 2) return midpointMerge(left, right, leftEnd, rightStart);

    const double tolerance = overlapSeconds * 0.5;
    const std::function<bool(const IndexedToken&, const IndexedToken&)> matches =
        [tolerance](const IndexedToken& a, const IndexedToken& b) {
            return a.token.token == b.token.token && std::abs(a.start - b.start) < tolerance;
        };

    // The longest contiguous run of matches; the first of equally long runs wins.
    std::vector<std::pair<std::int64_t, std::int64_t>> bestRun;
    const auto leftCount = static_cast<std::int64_t>(leftWindow.size());
    const auto rightCount = static_cast<std::int64_t>(rightWindow.size());
    for (std::int64_t i = 0; i < leftCount; ++i) {
        for (std::int64_t j = 0; j < rightCount; ++j) {
            if (!matches(leftWindow[i], rightWindow[j])) continue;
            std::vector<std::pair<std::int64_t, std::int64_t>> run;
            for (std::int64_t k = 0; i + k < leftCount && j + k < rightCount &&
                                     matches(leftWindow[i + k], rightWindow[j + k]);
                 ++k)
                run.emplace_back(i + k, j + k);
            if (run.size() > bestRun.size()) bestRun = std::move(run);
        }
    }

    const auto threshold = std::max<std::size_t>(1, leftWindow.size() / 2);
    if (bestRun.size() >= threshold) return mergeUsingMatches(bestRun, leftWindow, rightWindow, left, right);

    const auto aligned = alignTokenSequences(leftWindow, rightWindow, matches);
    if (aligned.empty()) return midpointMerge(left, right, leftEnd, rightStart);
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    pairs.reserve(aligned.size());
    for (const auto& match : aligned) pairs.emplace_back(match.leftStartIndex, match.rightStartIndex);
    return mergeUsingMatches(pairs, leftWindow, rightWindow, left, right);
}

std::vector<ChunkToken> ChunkProcessor::mergeUsingMatches(
    const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs, const std::vector<IndexedToken>& leftWindow,
    const std::vector<IndexedToken>& rightWindow, const std::vector<ChunkToken>& left,
    const std::vector<ChunkToken>& right) {
    std::vector<ChunkToken> merged;
    if (pairs.empty()) return merged;
    auto leftPos = [&](std::size_t n) { return leftWindow[static_cast<std::size_t>(pairs[n].first)].index; };
    auto rightPos = [&](std::size_t n) { return rightWindow[static_cast<std::size_t>(pairs[n].second)].index; };

    appendRange(merged, left, 0, leftPos(0));
    for (std::size_t n = 0; n < pairs.size(); ++n) {
        // On a match the left copy wins, with its frame, confidence and duration.
        merged.push_back(left[static_cast<std::size_t>(leftPos(n))]);
        if (n + 1 < pairs.size()) {
            const std::int64_t leftGap = std::max<std::int64_t>(0, leftPos(n + 1) - leftPos(n) - 1);
            const std::int64_t rightGap = std::max<std::int64_t>(0, rightPos(n + 1) - rightPos(n) - 1);
            if (rightGap > leftGap)
                appendRange(merged, right, rightPos(n) + 1, rightPos(n + 1));
            else
                appendRange(merged, left, leftPos(n) + 1, leftPos(n + 1));
        }
    }
    appendRange(merged, right, rightPos(pairs.size() - 1) + 1, static_cast<std::int64_t>(right.size()));
    return merged;
}

std::vector<ChunkToken> ChunkProcessor::mergeAll(
    const std::vector<std::optional<std::vector<ChunkToken>>>& chunks) const {
    std::vector<ChunkToken> merged;
    bool started = false;
    for (const auto& chunk : chunks) {
        if (!chunk) continue;
        merged = started ? mergeChunks(merged, *chunk) : *chunk;
        started = true;
    }
    if (merged.size() > 1)
        std::stable_sort(merged.begin(), merged.end(),
                         [](const ChunkToken& a, const ChunkToken& b) { return a.timestamp < b.timestamp; });
    return merged;
}

}  // namespace auralith
