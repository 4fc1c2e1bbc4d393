/*
 * Transcribes a long recording in overlapping chunks and merges the per-chunk tokens into one
 * result. process cuts the source into whole-frame chunks that share an overlap and spawns each on
 * a free worker from a pool of AsrManager instances. It collects outcomes from a channel in
 * completion order into a vector indexed by chunk. Each chunk is decoded with its own fresh
 * decoder state and given its start as a global frame offset. mergeAll then folds the chunks left
 * to right with mergeChunks, which joins lists that do not overlap and otherwise matches the
 * duplicated tokens in the overlap to decide which side's tokens are kept.
 */
#include "Auralith/asr/ChunkProcessor.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <map>

#include "Auralith/asr/ASRError.h"
#include "platform/runtime/Channel.h"

#include "Auralith/asr/SequenceMatching.h"

namespace auralith {

namespace {

// One encoder frame in seconds; it is used only to turn overlapSeconds into frames and to give
// window entries their times.
constexpr double kEncoderFrameSeconds = 0.08;

// Where tokens lie is decided in whole encoder frames, never in seconds: 0.08
// has no exact binary form, so frame 21 as seconds (1.68) would fall below the
// end of frame 20 (1.6800000000000002) and two lists that merely touch would
// look as if they overlapped.
std::int64_t frameOf(const ChunkToken& token) { return token.timestamp; }
// A token covers exactly one frame: timestamp 20 ends at 21, so a right list starting at 21
// touches it but does not overlap it.
std::int64_t endFrameOf(const ChunkToken& token) { return std::int64_t{token.timestamp} + 1; }
double startOf(const ChunkToken& token) { return static_cast<double>(token.timestamp) * kEncoderFrameSeconds; }
double endOf(const ChunkToken& token) { return startOf(token) + kEncoderFrameSeconds; }
// A span in seconds as frames, without the division's rounding error: a whole
// number of frames stays whole (2.0 s is 25 frames, not 25.000000000000004).
double framesIn(double seconds) { return std::round(seconds / kEncoderFrameSeconds * 1e6) / 1e6; }

// Both sides' cut at the middle of the gap (or overlap) between them, which
// ends at `leftEnd` and starts at `rightStart` (frames); compared doubled to
// stay whole.
std::vector<ChunkToken> midpointMerge(const std::vector<ChunkToken>& left, const std::vector<ChunkToken>& right,
                                      std::int64_t leftEnd, std::int64_t rightStart) {
    // Doubling avoids a half frame. leftEnd 10 and rightStart 7 give 17, so the left keeps frames
    // up to 8 and the right keeps frames from 9. With an even sum such as 16, the frame at the cut
    // goes to the right, so each frame lands on one side only.
    const std::int64_t cutTwice = leftEnd + rightStart;
    std::vector<ChunkToken> merged;
    for (const auto& token : left)
        if (2 * frameOf(token) < cutTwice) merged.push_back(token);
    for (const auto& token : right)
        if (2 * frameOf(token) >= cutTwice) merged.push_back(token);
    return merged;
}

// Clamps both bounds to the list, so a negative bound, a past-the-end bound, or an end before the
// begin appends only what exists.
void appendRange(std::vector<ChunkToken>& out, const std::vector<ChunkToken>& from, std::int64_t begin,
                 std::int64_t end) {
    begin = std::max<std::int64_t>(begin, 0);
    end = std::min<std::int64_t>(end, static_cast<std::int64_t>(from.size()));
    for (std::int64_t i = begin; i < end; ++i) out.push_back(from[static_cast<std::size_t>(i)]);
}

}  // namespace

std::vector<ChunkToken> ChunkProcessor::mergeChunks(const std::vector<ChunkToken>& left,
                                                    const std::vector<ChunkToken>& right) const {
    // An empty side contributes nothing, so the other side is returned whole.
    if (left.empty()) return right;
    if (right.empty()) return left;

    const std::int64_t leftEnd = endFrameOf(left.back());
    const std::int64_t rightStart = frameOf(right.front());
    // The left's last token ends at or before the right's first, so there is no overlap and the
    // lists are simply concatenated.
    if (leftEnd <= rightStart) {
        std::vector<ChunkToken> joined = left;
        joined.insert(joined.end(), right.begin(), right.end());
        return joined;
    }

    // Each window holds the tokens within the overlap span of the other side's edge: left tokens
    // ending after rightStart minus the overlap, and right tokens starting before leftEnd plus it.
    // With a 2.0 s overlap (25 frames) and rightStart 100, left tokens ending after frame 75
    // enter. Each entry keeps its index in its full list.
    const double overlap = framesIn(overlapSeconds);
    std::vector<IndexedToken> leftWindow, rightWindow;
    for (std::size_t i = 0; i < left.size(); ++i)
        if (static_cast<double>(endFrameOf(left[i])) > static_cast<double>(rightStart) - overlap)
            leftWindow.push_back({static_cast<std::int64_t>(i), left[i], startOf(left[i]), endOf(left[i])});
    for (std::size_t j = 0; j < right.size(); ++j)
        if (static_cast<double>(frameOf(right[j])) < static_cast<double>(leftEnd) + overlap)
            rightWindow.push_back({static_cast<std::int64_t>(j), right[j], startOf(right[j]), endOf(right[j])});

    // A left window of at most one token, or a right window of fewer than two, gives too little to
    // match, so the lists are cut at the midpoint.
    if (leftWindow.size() <= 1 || rightWindow.size() < 2) return midpointMerge(left, right, leftEnd, rightStart);

    // Two tokens match when they share an id and lie less than half the overlap apart in frames;
    // with a 2.0 s overlap, that means under 12.5 frames.
    const double tolerance = framesIn(overlapSeconds * 0.5);
    const std::function<bool(const IndexedToken&, const IndexedToken&)> matches =
        [tolerance](const IndexedToken& a, const IndexedToken& b) {
            const std::int64_t apart = frameOf(a.token) - frameOf(b.token);
            return a.token.token == b.token.token && static_cast<double>(apart < 0 ? -apart : apart) < tolerance;
        };

    // The longest contiguous run of matches; the first of equally long runs wins.
    std::vector<std::pair<std::int64_t, std::int64_t>> bestRun;
    const auto leftCount = static_cast<std::int64_t>(leftWindow.size());
    const auto rightCount = static_cast<std::int64_t>(rightWindow.size());
    // Tries every starting pair and extends diagonally while tokens keep matching; the strict
    // comparison below keeps the earliest of equally long runs.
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

    // A run covering at least half the left window, and at least one token, is used on its own;
    // for example, a left window of 7 needs a run of 3.
    const auto threshold = std::max<std::size_t>(1, leftWindow.size() / 2);
    if (bestRun.size() >= threshold) return mergeUsingMatches(bestRun, leftWindow, rightWindow, left, right);

    // Otherwise alignTokenSequences pairs tokens under the same matches test, and each pair is
    // taken by its left and right start indices. No pairs means the midpoint cut.
    const auto aligned = alignTokenSequences(leftWindow, rightWindow, matches);
    if (aligned.empty()) return midpointMerge(left, right, leftEnd, rightStart);
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    pairs.reserve(aligned.size());
    for (const auto& match : aligned) pairs.emplace_back(match.leftStartIndex, match.rightStartIndex);
    return mergeUsingMatches(pairs, leftWindow, rightWindow, left, right);
}

// The pairs index the windows and are mapped back to positions in the full lists, read in order.
// Before the first match the left is kept, and after the last match the right. Between two
// matches, the side with more unmatched tokens wins, with the left winning a tie: a left gap of 1
// and a right gap of 2 keep the right's two tokens.
std::vector<ChunkToken> ChunkProcessor::mergeUsingMatches(
    const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs, const std::vector<IndexedToken>& leftWindow,
    const std::vector<IndexedToken>& rightWindow, const std::vector<ChunkToken>& left,
    const std::vector<ChunkToken>& right) {
    std::vector<ChunkToken> merged;
    // No pairs gives an empty list; mergeChunks only calls this with at least one pair.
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

// Chunks without a result are skipped, and the first present chunk seeds the fold, so each merge
// takes everything merged so far as its left side.
std::vector<ChunkToken> ChunkProcessor::mergeAll(
    const std::vector<std::optional<std::vector<ChunkToken>>>& chunks) const {
    std::vector<ChunkToken> merged;
    bool started = false;
    for (const auto& chunk : chunks) {
        if (!chunk) continue;
        merged = started ? mergeChunks(merged, *chunk) : *chunk;
        started = true;
    }
    // The stable sort puts tokens in frame order while keeping the merged order of tokens that
    // share a frame.
    if (merged.size() > 1)
        std::stable_sort(merged.begin(), merged.end(),
                         [](const ChunkToken& a, const ChunkToken& b) { return a.timestamp < b.timestamp; });
    return merged;
}

}  // namespace auralith

// ---- Transcribing the chunks

namespace auralith {

namespace {

// One finished chunk: index is its slot in the results vector, and workerIndex is the pool slot to
// free again.
struct ChunkOutcome {
    int index = 0;
    int workerIndex = 0;
    platform::Result<ChunkProcessor::TaskResult> result;
};

// Sends the outcome whether the chunk succeeded or failed, so the collector in process hears from
// every chunk that runs to completion.
platform::Task<void> runChunk(platform::Channel<ChunkOutcome> outcomes, int decoderLayers, std::vector<float> samples,
                              std::int64_t leftContext, std::int64_t chunkStart, bool isLastChunk,
                              std::shared_ptr<AsrManager> worker, AsrManager::ModelSnapshot models,
                              std::optional<Language> language, int index, int workerIndex,
                              ChunkProcessor::SegmentTranscriber transcriber) {
    auto result = co_await ChunkProcessor::transcribeChunk(decoderLayers, std::move(samples), leftContext, chunkStart,
                                                           isLastChunk, std::move(worker), std::move(models),
                                                           ChunkProcessor::kMaxModelInput, language, index,
                                                           workerIndex, std::move(transcriber));
    outcomes.send(ChunkOutcome{index, workerIndex, std::move(result)});
}

}  // namespace

// Slot 0 is the given manager, and each further slot is a new AsrManager built from its config,
// models and dependencies. Without models, a pool larger than one cannot be built and nullopt is
// returned.
std::optional<std::vector<std::shared_ptr<AsrManager>>> ChunkProcessor::makeWorkerPool(
    int count, const std::shared_ptr<AsrManager>& manager) const {
    std::vector<std::shared_ptr<AsrManager>> pool{manager};
    if (count <= 1) return pool;
    const auto models = manager->asrModels();
    for (int slot = 1; slot < count; ++slot) {
        if (!models) return std::nullopt;
        pool.push_back(AsrManager::create(manager->config(), *models, manager->dependencies()));
    }
    logger.debug("ChunkProcessor using worker pool of size " + std::to_string(count));
    return pool;
}

platform::Task<platform::Result<ChunkProcessor::TaskResult>> ChunkProcessor::transcribeChunk(
    int decoderLayers, std::vector<float> samples, std::int64_t leftContext, std::int64_t chunkStart,
    bool isLastChunk, std::shared_ptr<AsrManager> worker, AsrManager::ModelSnapshot models,
    std::int64_t maxModelInput, std::optional<Language> language, int index, int workerIndex,
    SegmentTranscriber transcriber) {
    // Each chunk gets a fresh, reset decoder state, so decoding never carries over from another
    // chunk.
    auto state = TdtDecoderState::make(decoderLayers);
    if (!state) co_return platform::fail(state.error());
    state->reset();
    // An empty chunk yields no tokens rather than an error.
    if (samples.empty()) co_return TaskResult{index, {}, workerIndex};

    const auto read = static_cast<std::int64_t>(samples.size());
    // Short input is zero-padded up to the model's fixed input size, while read keeps the true
    // length, which is passed as sampleLength.
    if (read < maxModelInput) samples.resize(static_cast<std::size_t>(maxModelInput), 0.0f);
    // Counts frames of new audio only: the left context is subtracted, and a partial frame rounds
    // up to a whole one.
    const int actualFrames = static_cast<int>(
        std::ceil(static_cast<double>(read - leftContext) / static_cast<double>(kFrameSamples)));
    // The state is passed by pointer; it lives in this coroutine's frame until the awaited
    // transcriber returns. Left context and chunk start are given in whole frames, the start as
    // the global frame offset.
    SegmentCall call{std::move(worker),
                     std::move(models),
                     std::move(samples),
                     static_cast<int>(read),
                     actualFrames,
                     &*state,
                     static_cast<int>(leftContext / kFrameSamples),
                     static_cast<int>(chunkStart / kFrameSamples),
                     isLastChunk,
                     language};
    // A caller may supply its own transcriber; otherwise the worker's transcribeSegment is used.
    if (!transcriber) transcriber = workerSegment;
    auto segment = co_await transcriber(std::move(call));
    if (!segment) co_return platform::fail(segment.error());

    // The segment's first member is the hypothesis, and its second is the encoder sequence length
    // that chunkTokens takes.
    auto tokens = chunkTokens(segment->first, segment->second);
    if (!tokens) co_return platform::fail(tokens.error());
    co_return TaskResult{index, std::move(*tokens), workerIndex};
}

platform::Task<platform::Result<AsrManager::SegmentResult>> ChunkProcessor::workerSegment(SegmentCall call) {
    // Moving the worker into a local keeps it owned by this coroutine frame across the await.
    auto worker = std::move(call.worker);
    co_return co_await worker->transcribeSegment(std::move(call.models), std::move(call.samples), call.sampleLength,
                                                 call.actualAudioFrames, call.decoderState,
                                                 call.contextFrameAdjustment, call.globalFrameOffset,
                                                 call.isLastChunk, call.language);
}

platform::Result<std::vector<ChunkToken>> ChunkProcessor::chunkTokens(const TdtHypothesis& hypothesis,
                                                                      int encoderSequenceLength) {
    std::vector<ChunkToken> tokens;
    // No tokens or no encoder frames give an empty list.
    if (hypothesis.ySequence.empty() || encoderSequenceLength == 0) return tokens;
    const auto count = hypothesis.ySequence.size();
    if (hypothesis.timestamps.size() != count || hypothesis.tokenConfidences.size() != count)
        return platform::fail(
            toError(ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned")));
    // Durations are optional: if their count differs, each token gets duration 0 instead of
    // failing.
    const bool durationsFit = hypothesis.tokenDurations.size() == count;
    for (std::size_t i = 0; i < count; ++i)
        tokens.push_back({hypothesis.ySequence[i], hypothesis.timestamps[i], hypothesis.tokenConfidences[i],
                          durationsFit ? hypothesis.tokenDurations[i] : 0});
    return tokens;
}

platform::Task<platform::Result<ASRResult>> ChunkProcessor::process(std::shared_ptr<AsrManager> manager,
                                                                    AsrManager::ModelSnapshot models,
                                                                    std::chrono::steady_clock::time_point start,
                                                                    ProgressCallback progress,
                                                                    std::optional<Language> language) const {
    // The pool size comes from the configured concurrency, at least 1; if makeWorkerPool cannot
    // build the pool, the single manager is used.
    const int poolSize = std::max(1, manager->config().parallelChunkConcurrency());
    auto pool = makeWorkerPool(poolSize, manager).value_or(std::vector<std::shared_ptr<AsrManager>>{manager});
    // The tdtCtc110m version decodes with one layer of state, and every other version with two.
    const int decoderLayers =
        models.version && *models.version == AsrModelVersion::tdtCtc110m ? 1 : 2;

    const std::int64_t m = melContextSamples;
    // The chunk length leaves room in the model input for the left context and a margin, is at
    // least one frame, and is rounded down to whole frames so chunk starts stay frame-aligned.
    const std::int64_t rawLength = std::max<std::int64_t>(kMaxModelInput - m - kChunkMargin, kFrameSamples);
    const std::int64_t chunkLength = rawLength / kFrameSamples * kFrameSamples;
    // overlapSeconds converts at 16000 samples per second. The overlap is capped at half the chunk
    // and rounded down to whole frames, and the stride (chunk minus overlap) is at least one
    // frame, so the loop always advances.
    const auto overlapSamples = static_cast<std::int64_t>(overlapSeconds * 16000.0);
    const std::int64_t overlapLength = std::min(chunkLength / 2, overlapSamples) / kFrameSamples * kFrameSamples;
    const std::int64_t stride = std::max(chunkLength - overlapLength, kFrameSamples);

    // Every pool slot starts free; a slot is taken when a chunk is spawned and returned when its
    // outcome arrives.
    std::deque<int> freeSlots;
    for (int slot = 0; slot < static_cast<int>(pool.size()); ++slot) freeSlots.push_back(slot);
    // chunkResults gets one entry per spawned chunk, filled by index as outcomes arrive out of
    // order.
    std::vector<std::optional<std::vector<ChunkToken>>> chunkResults;
    std::map<int, platform::JoinHandle<void>> inFlight;
    platform::Channel<ChunkOutcome> outcomes;
    platform::Executor& executor =
        manager->dependencies().workers ? *manager->dependencies().workers : platform::ml::predictionExecutor();
    std::optional<platform::Error> failure;
    const auto stop = co_await platform::currentStopToken();

    std::int64_t chunkStart = 0;
    int chunkIndex = 0;
    while (!failure) {
        // One chunk result, in completion order.
        if (freeSlots.empty() && !inFlight.empty()) {
            // The loop waits only when every slot is busy, so at most pool-size chunks run at
            // once, and the freed slot goes to the chunk spawned next.
            auto next = co_await outcomes.next();
            if (!next) { failure = next.error(); break; }
            auto& outcome = **next;
            inFlight.erase(outcome.index);
            freeSlots.push_back(outcome.workerIndex);
            if (!outcome.result) { failure = outcome.result.error(); break; }
            chunkResults[static_cast<std::size_t>(outcome.index)] = std::move(outcome.result->tokens);
        }
        // Scheduling stops once past the audio, and chunks still running are drained below.
        if (chunkStart >= totalSamples) break;
        if (stop.stop_requested()) { failure = platform::Error::cancelled(); break; }
        const std::int64_t nominalEnd = chunkStart + chunkLength;
        const std::int64_t realEnd = std::min(nominalEnd, totalSamples);
        if (chunkStart >= realEnd) break;
        // The first chunk has no left context. Later chunks read m samples before their start, and
        // transcribeChunk leaves those samples out of the frame count.
        const std::int64_t leftContext = chunkIndex == 0 ? 0 : m;
        const std::int64_t readFrom = chunkStart - leftContext;
        // Room for the zeros the chunk is padded with, so padding does not move it.
        std::vector<float> samples;
        samples.reserve(static_cast<std::size_t>(std::max(kMaxModelInput, realEnd - readFrom)));
        samples.resize(static_cast<std::size_t>(realEnd - readFrom), 0.0f);
        sampleSource->copySamples(samples.data(), readFrom, realEnd - readFrom);

        // Slot 0 is only a fallback: with a non-empty pool a slot is free here, since the wait
        // above runs whenever none is free.
        const int slot = freeSlots.empty() ? 0 : freeSlots.front();
        if (!freeSlots.empty()) freeSlots.pop_front();
        // The placeholder keeps chunkResults indexed by chunkIndex.
        chunkResults.emplace_back(std::nullopt);
        // The last chunk is the one whose nominal end reaches the end of the audio; it may be
        // shorter than chunkLength.
        const bool isLast = nominalEnd >= totalSamples;
        inFlight.emplace(chunkIndex,
                         platform::spawn(executor,
                                         runChunk(outcomes, decoderLayers, std::move(samples), leftContext,
                                                  chunkStart, isLast, pool[static_cast<std::size_t>(slot)], models,
                                                  language, chunkIndex, slot, segmentTranscriber),
                                         stop));
        ++chunkIndex;
        // Progress is the fraction of audio scheduled so far, clamped to [0, 1], and is not
        // reported for the last chunk.
        if (progress && !isLast)
            co_await progress(std::min(std::max(static_cast<double>(realEnd) / static_cast<double>(totalSamples), 0.0),
                                       1.0));
        if (isLast) break;
        // Consecutive chunks start stride apart, so each shares overlapLength samples with the
        // next.
        chunkStart += stride;
    }
    // Drains the chunks still running, stopping on cancellation or at the first failure.
    while (!failure && !inFlight.empty()) {
        if (stop.stop_requested()) { failure = platform::Error::cancelled(); break; }
        auto next = co_await outcomes.next();
        if (!next) { failure = next.error(); break; }
        auto& outcome = **next;
        inFlight.erase(outcome.index);
        if (!outcome.result) { failure = outcome.result.error(); break; }
        chunkResults[static_cast<std::size_t>(outcome.index)] = std::move(outcome.result->tokens);
    }
    if (failure) {
        // The rest are cancelled and waited for; nothing partial is returned.
        for (auto& [index, handle] : inFlight) handle.cancel();
        // Each handle is awaited after cancellation, so no chunk outlives this call.
        for (auto& [index, handle] : inFlight) co_await handle;
        co_return platform::fail(*failure);
    }

    // Every chunk's tokens are in place by now, so the fold sees them in chunk order.
    const auto merged = mergeAll(chunkResults);
    std::vector<int> ids, frames, durations;
    std::vector<float> confidences;
    for (const auto& t : merged) {
        ids.push_back(t.token);
        frames.push_back(t.timestamp);
        confidences.push_back(t.confidence);
        durations.push_back(t.duration);
    }
    const double processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Text and timings are built from the merged ids and the snapshot's vocabulary.
    const std::string text = AsrManager::tokensToText(ids, *models.vocabulary);
    ASRResult result;
    result.text = text;
    result.confidence =
        manager->calculateConfidence(static_cast<int>(ids.size()), AsrManager::isBlankText(text), confidences);
    // The duration is the source length in seconds at the configured sample rate, while the
    // overlap above is converted at 16000.
    result.duration = static_cast<double>(totalSamples) / manager->config().sampleRate();
    result.processingTime = processingTime;
    result.tokenTimings = AsrManager::createTokenTimings(ids, frames, confidences, durations, *models.vocabulary);
    co_return result;
}

}  // namespace auralith
