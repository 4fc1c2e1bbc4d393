// The run of the embedding stage over a whole recording: windows into FBANK
// batches, per-speaker masks into embeddings, embeddings into PLDA batches.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <string>

#include <fmt/format.h>

#include "Auralith/diarization/offline/LinearResamplingPlan.h"
#include "Auralith/diarization/offline/OfflineProfiling.h"
#include "Auralith/diarization/offline/OfflineEmbeddingExtractor.h"

namespace auralith {

namespace ml = platform::ml;
using Clock = std::chrono::steady_clock;

namespace {

// Turns a recording and its segmentation chunks into PLDA-projected speaker embeddings. Chunks
// arrive on a channel. Each chunk gets one FBANK input, cut as a view of the shared WindowStrip
// when it can be, or copied into its own buffer when it cannot. Inputs queue until a full FBANK
// batch is ready. runFbank then hands each chunk's features to processChunk, which builds one
// weight mask per speaker slot and either reuses a cached embedding or runs the embedding model.
// Embeddings queue until runPlda projects a full batch. The lambdas share counters, timers, the
// cache, the resampling plans and the strip by reference. The strip may be re-anchored only after
// the batch whose inputs view it has run.
float sum(std::span<const float> values) { return std::accumulate(values.begin(), values.end(), 0.0f); }

// Reads a.size() entries of b, so b must be at least as long as a; reuses only calls it on vectors
// of equal size.
float dot(std::span<const float> a, std::span<const float> b) {
    float total = 0;
    for (std::size_t i = 0; i < a.size(); ++i) total += a[i] * b[i];
    return total;
}

// Entry i belongs to fbankInputs[i]. It carries the offset and frame duration already resolved by
// the main loop, so processChunk does not repeat the fallbacks.
struct ChunkBatchInfo {
    std::int64_t chunkIndex;
    double chunkOffsetSeconds;
    double frameDuration;
    SegmentationChunk chunk;  // moved in from the stream, not copied
};

// The last mask for which the embedding model actually ran in a speaker slot, together with its
// result.
struct CachedSpeakerEmbedding {
    std::vector<float> mask;
    std::vector<float> embedding;
};

// The windows of one FBANK batch usually overlap (by four fifths with the
// default step), so they are cut side by side from one strip of the audio,
// each input a view of the strip: a sample is read once a batch rather than
// once for every window that holds it. The strip starts at the batch's first
// window and grows as later windows reach further; it is refilled once the
// batch has run.
class WindowStrip {
public:
    // Room for one full input per batch slot laid end to end. With 5 windows of 80000 floats that
    // is 400000 floats. Overlapping windows fit well inside this, and a window that would pass the
    // end falls back to its own buffer.
    WindowStrip(const AudioSampleSource& source, std::int64_t totalSamples, ml::Shape inputShape,
                std::int64_t windows)
        : source_(source),
          total_(totalSamples),
          shape_(std::move(inputShape)),
          count_(ml::elementCount(shape_)),
          capacity_(std::max<std::int64_t>(windows, 1) * count_) {}

    // The input of the window at `start` holding its first `n` samples and
    // zeros after them, or nothing when the strip cannot serve it: a window
    // before the strip's start or beyond its end, off the 64-byte grid that
    // aligned inputs keep, or one whose zeros would have to cover audio.
    platform::Result<std::optional<ml::MultiArray>> input(std::int64_t start, std::int64_t n) {
        // The first input after a restart anchors the strip at its own start and forgets
        // everything filled before.
        if (!begun_) {
            origin_ = start;
            filled_ = 0;
            begun_ = true;
        }
        // at is the window's offset inside the strip. For example, a window 100 samples after the
        // origin fails the grid test, because 100 % 16 = 4.
        const std::int64_t at = start - origin_;
        // Past the audio the strip holds zeros, so an input ending there has its own.
        const bool zerosAfter = n == count_ || start + n == total_;
        if (at < 0 || at % kAlignment != 0 || at + count_ > capacity_ || !zerosAfter)
            return std::optional<ml::MultiArray>{};
        // Allocated on the first input the strip can serve, then reused for every later batch.
        if (!strip_) {
            // Kept for the whole run: lasting memory, handed back when the run ends.
            auto made = ANEMemoryOptimizer::createLastingArray({capacity_}, ml::DataType::float32);
            if (!made) return platform::fail(made.error());
            strip_ = *made;
        }
        // Only the new tail [filled_, need) is written, so earlier views in the batch keep their
        // data. Example: origin 0, total 1000, filled 800, need 1200 gives audioEnd = clamp(1000,
        // 800, 1200) = 1000, which copies 200 samples and zeroes 200.
        const std::int64_t need = at + count_;
        if (need > filled_) {
            float* values = strip_.dataAs<float>();
            const std::int64_t audioEnd = std::clamp(total_ - origin_, filled_, need);
            if (audioEnd > filled_) source_.copySamples(values + filled_, origin_ + filled_, audioEnd - filled_);
            std::fill(values + audioEnd, values + need, 0.0f);
            filled_ = need;
        }
        // The view shares the strip's memory. The strip must not be refilled from a new origin
        // until this batch has run, which is why runFbank calls restart only after processing its
        // chunks.
        auto view = ml::MultiArray::view(strip_, shape_, ml::denseStrides(shape_), at);
        if (!view) return platform::fail(view.error());
        return std::optional<ml::MultiArray>(std::move(*view));
    }

    // The batch has run: what the strip holds may be overwritten.
    void restart() { begun_ = false; }

private:
    static constexpr std::int64_t kAlignment = 16;  // floats in 64 bytes
    const AudioSampleSource& source_;
    std::int64_t total_;
    ml::Shape shape_;
    std::int64_t count_;
    std::int64_t capacity_;
    ml::MultiArray strip_;
    bool begun_ = false;
    std::int64_t origin_ = 0;  // the audio position of the strip's first value
    std::int64_t filled_ = 0;  // values from the start that hold the audio (or zeros past it)
};

// Reuse happens when the cosine similarity of the two masks is at least threshold. When the sizes
// differ, the masks are empty or either norm is zero, reuse happens only for threshold <= 0.
// Example: chosen [1,0] and cached [1,1] give 1 / (1·√2) ≈ 0.707, so with threshold 0.9 the
// embedding is recomputed.
bool reuses(const std::vector<float>& chosen, const std::vector<float>& cached, float threshold) {
    if (chosen.size() != cached.size() || chosen.empty()) return threshold <= 0;
    const float d = dot(chosen, cached);
    const float n = std::sqrt(dot(chosen, chosen)) * std::sqrt(dot(cached, cached));
    if (n > 0) return d / n >= threshold;
    return threshold <= 0;
}

}  // namespace

// Sends one chunk per index whose weight rows are non-empty, keeping index i, so skipped indices
// leave gaps. A missing offset becomes windowDurationSeconds × i, and missing log probabilities
// become empty rows. finish() is always called so the consumer's next() eventually reports the
// end.
void OfflineEmbeddingExtractor::yieldChunks(const SegmentationOutput& segmentation, double windowDurationSeconds,
                                            const platform::Channel<SegmentationChunk>& continuation) {
    const auto& weights = segmentation.speakerWeights();
    const auto& offsets = segmentation.chunkOffsets();
    const auto& logProbs = segmentation.logProbs();
    for (std::int64_t i = 0; i < segmentation.numChunks(); ++i) {
        const auto k = static_cast<std::size_t>(i);
        if (k >= weights.size() || weights[k].empty()) continue;
        continuation.send(SegmentationChunk(i, k < offsets.size() ? offsets[k] : windowDurationSeconds * i,
                                            segmentation.frameDuration(),
                                            k < logProbs.size() ? logProbs[k] : FrameRows{}, weights[k]));
    }
    continuation.finish();
}

platform::Task<platform::Result<std::vector<TimedEmbedding>>> OfflineEmbeddingExtractor::extractEmbeddings(
    std::vector<float> audio, SegmentationOutput segmentation) const {
    // The audio is moved into the source, and every chunk is queued on the channel before
    // extraction begins.
    const ArrayAudioSampleSource source(std::move(audio));
    platform::Channel<SegmentationChunk> chunks;
    yieldChunks(segmentation, config_.segmentation.windowDurationSeconds, chunks);
    auto extracting = extractEmbeddings(source, chunks);
    co_return co_await std::move(extracting);
}

platform::Task<platform::Result<std::vector<TimedEmbedding>>> OfflineEmbeddingExtractor::extractEmbeddings(
    const AudioSampleSource& audioSource, platform::Channel<SegmentationChunk> chunks, Masks masks) const {
    const auto& segmentation = config_.segmentation;
    const auto& section = config_.embedding;
    const double windowSeconds = segmentation.windowDurationSeconds;
    const double sampleRate = static_cast<double>(segmentation.sampleRate);

    std::vector<TimedEmbedding> results;
    // Only a capacity hint: batchSize is clamped to [0, 65536] and multiplied by 8. results can
    // still grow past it.
    results.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(section.batchSize, 0, 1 << 16) * 8));
    // create sets modelBatchLimit_ to at most maxModelBatch. The embedding batch size is forced to
    // at least 1 so the size() == check further down can fire.
    const auto fbankBatchSize = static_cast<std::size_t>(std::min(modelBatchLimit_, maxModelBatch));
    const auto embeddingBatchSize =
        static_cast<std::size_t>(std::max<std::int64_t>(1, std::min(modelBatchLimit_, section.batchSize)));

    const std::int64_t windowSamples = config_.samplesPerWindow();
    std::vector<float> window;  // for the windows the strip does not serve
    const std::int64_t totalSamples = audioSource.sampleCount();
    // The strip is sized for one FBANK batch, matching fbankBatchSize.
    WindowStrip strip(audioSource, totalSamples, fbankInputShape_, static_cast<std::int64_t>(fbankBatchSize));

    Clock::duration fbankTime{}, maskTime{}, resampleTime{}, embeddingTime{}, pldaTime{};
    std::int64_t windows = 0, maskEvaluations = 0, validMasks = 0, fallbackMasks = 0, emptyMasks = 0, skipped = 0,
                 fbankBatches = 0, pldaBatches = 0, pldaOutputs = 0;
    double totalActiveFrames = 0;
    // Keyed by speaker slot j and cleared after every FBANK batch, so reuse only compares the same
    // slot across chunks of one batch.
    std::map<std::int64_t, CachedSpeakerEmbedding> cache;
    const EmbeddingSkipStrategy skipStrategy = section.skipStrategy;
    const bool maskSimilarity = skipStrategy.kind == EmbeddingSkipStrategy::Kind::maskSimilarity;

    // A failed warm-up is only logged; extraction continues.
    if (auto warmed = warmUp(); !warmed)
        logger_.debug("Embedding warmup skipped due to error: " + warmed.error().description);

    std::vector<ml::MultiArray> fbankInputs;
    std::vector<ChunkBatchInfo> fbankInfos;
    std::vector<std::vector<float>> pendingEmbeddings;
    std::vector<TimedEmbedding> pendingRecords;
    // Resampling plans, memoized by (from, to) frame counts across the whole run.
    std::map<std::pair<std::int64_t, std::int64_t>, LinearResamplingPlan> plans;

    // Projects the pending embeddings and completes their records.
    auto runPlda = [&]() -> platform::Task<platform::Status> {
        const auto started = Clock::now();
        auto projecting = pldaTransform_.transform(pendingEmbeddings);
        auto rows = co_await std::move(projecting);
        pldaTime += Clock::now() - started;
        if (!rows) co_return platform::fail(rows.error());
        ++pldaBatches;
        pldaOutputs += static_cast<std::int64_t>(rows->size());
        if (rows->size() != pendingRecords.size())
            co_return platform::fail(processingFailedError(fmt::format("PldaRho batch size mismatch (expected {}, got {})",
                                                        pendingRecords.size(), rows->size())));
        for (std::size_t i = 0; i < pendingRecords.size(); ++i) {
            pendingRecords[i].rho128 = std::move((*rows)[i]);
            results.push_back(std::move(pendingRecords[i]));
        }
        pendingRecords.clear();
        pendingEmbeddings.clear();
        co_return platform::ok();
    };

    // The records of one chunk of a finished FBANK batch.
    auto processChunk = [&](const ChunkBatchInfo& info, const ml::MultiArray& features)
        -> platform::Task<platform::Status> {
        const auto& rows = info.chunk.speakerWeights();
        const auto frames = static_cast<std::int64_t>(rows.size());
        const auto speakers = frames > 0 ? static_cast<std::int64_t>(rows.front().size()) : 0;
        if (frames == 0 || speakers == 0) co_return platform::ok();
        for (const auto& row : rows)
            if (static_cast<std::int64_t>(row.size()) < speakers)
                co_return platform::fail(processingFailedError(fmt::format(
                    "Chunk {} has a frame with {} speaker weights, fewer than the first frame's {}", info.chunkIndex,
                    row.size(), speakers)));
        // Example: minSegmentDurationSeconds 0.5 and frameDuration 0.017 give ceil(29.4) = 30
        // frames. A non-positive frame duration gives 1.
        const float minFrames =
            info.frameDuration > 0
                ? static_cast<float>(std::max(1.0, std::ceil(section.minSegmentDurationSeconds / info.frameDuration)))
                : 1.0f;
        // A frame counts as overlapped when two or more speakers weigh above 0.001.
        std::vector<bool> overlap(static_cast<std::size_t>(frames), false);
        if (section.excludeOverlap)
            for (std::int64_t f = 0; f < frames; ++f) {
                int active = 0;
                for (std::int64_t j = 0; j < speakers; ++j) active += rows[f][j] > 0.001f ? 1 : 0;
                overlap[f] = active >= 2;
            }

        // Plain contiguous buffers from the pool: row f of the first at f ×
        // speakers, row j of the second at j × frames.
        auto rowMajor = memoryOptimizer_->getPooledBuffer(
            fmt::format("offline_embedding_row_major_{}_{}", frames, speakers), {frames, speakers},
            ml::DataType::float32);
        if (!rowMajor) co_return platform::fail(rowMajor.error());
        auto transposed = memoryOptimizer_->getPooledBuffer(
            fmt::format("offline_embedding_transposed_{}_{}", speakers, frames), {speakers, frames},
            ml::DataType::float32);
        if (!transposed) co_return platform::fail(transposed.error());
        float* byFrame = rowMajor->dataAs<float>();
        float* bySpeaker = transposed->dataAs<float>();
        std::fill(byFrame, byFrame + frames * speakers, 0.0f);
        for (std::int64_t f = 0; f < frames; ++f) std::copy_n(rows[f].begin(), speakers, byFrame + f * speakers);
        for (std::int64_t f = 0; f < frames; ++f)
            for (std::int64_t j = 0; j < speakers; ++j) bySpeaker[j * frames + f] = byFrame[f * speakers + j];

        // The exclusive mass must reach 20% of the chunk's frame count. Example: with 100 frames,
        // floor 20 and minFrames 30, an exclusive sum of 25 passes the floor but falls back to the
        // full mask, and a sum of 15 drops the slot.
        const float floor = 0.2f * static_cast<float>(frames);
        for (std::int64_t j = 0; j < speakers; ++j) {
            const auto maskStarted = Clock::now();
            // Counts the slot as empty and still charges its elapsed time to mask preparation.
            auto dropped = [&] {
                maskTime += Clock::now() - maskStarted;
                ++emptyMasks;
            };
            const std::span<const float> full(bySpeaker + j * frames, static_cast<std::size_t>(frames));
            const float fullSum = sum(full);
            // Written as !(x > 0) so that a NaN sum is dropped as well.
            if (!(fullSum > 0)) {
                dropped();
                continue;
            }
            std::vector<float> exclusive(full.begin(), full.end());
            if (section.excludeOverlap)
                for (std::int64_t f = 0; f < frames; ++f)
                    if (overlap[f]) exclusive[f] = 0;
            const float exclusiveSum = sum(exclusive);
            if (exclusiveSum < floor) {
                dropped();
                continue;
            }
            std::vector<float> chosen;
            float active;
            if (exclusiveSum >= minFrames) {
                chosen = std::move(exclusive);
                active = exclusiveSum;
            } else {
                ++fallbackMasks;
                chosen.assign(full.begin(), full.end());
                active = fullSum;
            }
            maskTime += Clock::now() - maskStarted;
            if (!(active > 0)) {
                ++emptyMasks;
                continue;
            }

            const auto resampleStarted = Clock::now();
            std::vector<float> modelWeights;
            // The mask is stretched to the model's frame count when the lengths differ. Example:
            // 589 frames resampled to 500 through a plan built once for (589, 500).
            if (weightFrameCount_ >= 1) {
                if (static_cast<std::int64_t>(chosen.size()) == weightFrameCount_) {
                    modelWeights = chosen;
                } else {
                    const auto key = std::make_pair(static_cast<std::int64_t>(chosen.size()), weightFrameCount_);
                    auto plan = plans.find(key);
                    if (plan == plans.end()) {
                        auto made = LinearResamplingPlan::create(key.first, key.second);
                        if (!made) co_return platform::fail(made.error());
                        plan = plans.emplace(key, std::move(*made)).first;
                    }
                    auto resampled = plan->second.apply(chosen);
                    if (!resampled) co_return platform::fail(resampled.error());
                    modelWeights = std::move(*resampled);
                }
            }
            // Resampling can leave no positive mass; such a slot counts as empty rather than
            // running the model.
            const bool usable = !modelWeights.empty() && sum(modelWeights) > 0;
            resampleTime += Clock::now() - resampleStarted;
            if (!usable) {
                ++emptyMasks;
                continue;
            }

            std::vector<float> embedding;
            // The comparison uses the chosen mask before resampling, against the mask stored when
            // slot j last ran the model.
            const auto cached = maskSimilarity ? cache.find(j) : cache.end();
            if (cached != cache.end() && reuses(chosen, cached->second.mask, skipStrategy.threshold)) {
                embedding = cached->second.embedding;
                ++skipped;
            } else {
                const auto embeddingStarted = Clock::now();
                auto weightInput = makeWeightInput(modelWeights);
                if (!weightInput) co_return platform::fail(weightInput.error());
                auto computed = runEmbedding(features, *weightInput);
                embeddingTime += Clock::now() - embeddingStarted;
                if (!computed) co_return platform::fail(computed.error());
                embedding = std::move(*computed);
                // The cache is updated only after a real computation, so a chain of reuses is
                // always measured against the mask that actually ran.
                if (maskSimilarity) cache[j] = CachedSpeakerEmbedding{chosen, embedding};
            }

            const auto span = timedEmbeddingSpan(chosen, info.chunkOffsetSeconds, info.frameDuration);
            ++validMasks;
            totalActiveFrames += active;
            // The embedding is copied here before being moved into the record on the next line.
            // Reversing these two lines would queue an empty vector for PLDA.
            pendingEmbeddings.push_back(embedding);
            pendingRecords.push_back(TimedEmbedding{info.chunkIndex, j, span.startFrame, span.endFrame,
                                                    masks == Masks::kept ? std::move(chosen) : std::vector<float>{},
                                                    span.startTime, span.endTime, std::move(embedding), {}});
            // A full PLDA batch is projected at once; any remainder waits for the flush after the
            // chunk loop.
            if (pendingEmbeddings.size() == embeddingBatchSize)
                if (auto projected = co_await runPlda(); !projected) co_return projected;
        }
        // Counts every speaker slot, dropped ones included. A chunk that fails midway adds
        // nothing.
        maskEvaluations += speakers;
        co_return platform::ok();
    };

    // Outputs pair one-to-one with fbankInfos, and chunks are processed in order. Inputs are
    // cleared and the strip restarted only after every chunk has used its features.
    auto runFbank = [&]() -> platform::Task<platform::Status> {
        const auto started = Clock::now();
        auto outputs = runFbankBatch(fbankInputs);
        fbankTime += Clock::now() - started;
        if (!outputs) co_return platform::fail(outputs.error());
        ++fbankBatches;
        if (outputs->size() != fbankInfos.size())
            co_return platform::fail(processingFailedError(fmt::format("FBANK batch produced mismatched output count ({} vs {})",
                                                        outputs->size(), fbankInfos.size())));
        for (std::size_t i = 0; i < fbankInfos.size(); ++i)
            if (auto done = co_await processChunk(fbankInfos[i], (*outputs)[i]); !done) co_return done;
        // Clearing the cache here limits reuse to chunks within one FBANK batch.
        if (maskSimilarity) cache.clear();
        fbankInputs.clear();
        fbankInfos.clear();
        strip.restart();
        co_return platform::ok();
    };

    // Cancellation is checked once per received chunk, before any work is done on it.
    const std::stop_token stop = co_await platform::currentStopToken();
    std::optional<SegmentationChunk> current;
    for (;;) {
        {
            // The inner scope ends the channel result's life right after the chunk moves into
            // current.
            auto next = co_await chunks.next();
            if (!next) co_return platform::fail(next.error());
            if (!next->has_value()) break;
            current = std::move(**next);
        }
        const SegmentationChunk& chunk = *current;
        if (stop.stop_requested()) co_return platform::fail(platform::Error::cancelled());
        const auto frames = static_cast<std::int64_t>(chunk.speakerWeights().size());
        if (frames == 0) continue;
        // Example fallback: a 10 s window over 589 frames gives about 0.017 s per frame.
        const double frameDuration =
            chunk.frameDuration() > 0 ? chunk.frameDuration() : windowSeconds / static_cast<double>(frames);
        // A non-finite offset falls back to windowSeconds × chunkIndex.
        const double chunkStart = std::isfinite(chunk.chunkOffsetSeconds())
                                      ? chunk.chunkOffsetSeconds()
                                      : windowSeconds * static_cast<double>(chunk.chunkIndex());
        // Example: an offset of 2.5 s at 16000 Hz starts at sample 40000. With a 160000-sample
        // window, end = min(total, 200000). A start at or past the audio's end gives an empty
        // range and the chunk is skipped.
        const double first = std::round(chunkStart * sampleRate);
        const std::int64_t start =
            first <= 0 ? 0 : (first >= static_cast<double>(totalSamples) ? totalSamples : static_cast<std::int64_t>(first));
        const std::int64_t end = std::min(totalSamples, start + windowSamples);
        if (end <= start) continue;

        // The input takes the first of the window's samples, zeros after them.
        const auto n = std::min<std::int64_t>({ml::elementCount(fbankInputShape_), audioSampleCount_, end - start});
        auto cut = strip.input(start, n);
        if (!cut) co_return platform::fail(cut.error());
        std::optional<ml::MultiArray> input = std::move(*cut);
        // Fallback path: the full window is zero-filled, the audio is copied in, and
        // makeFbankInput takes only the first end - start samples.
        if (!input) {
            window.assign(static_cast<std::size_t>(std::max<std::int64_t>(windowSamples, 0)), 0.0f);
            audioSource.copySamples(window.data(), start, windowSamples);
            auto made = makeFbankInput(std::span<const float>(window).first(static_cast<std::size_t>(end - start)));
            if (!made) co_return platform::fail(made.error());
            input = std::move(*made);
        }
        ++windows;
        fbankInputs.push_back(std::move(*input));
        // The chunk is moved out of current here, so the chunk reference must not be used after
        // this line.
        fbankInfos.push_back(ChunkBatchInfo{chunk.chunkIndex(), chunkStart, frameDuration, std::move(*current)});
        if (fbankInputs.size() == fbankBatchSize)
            if (auto done = co_await runFbank(); !done) co_return platform::fail(done.error());
    }

    // Flushes the partial last FBANK batch, then the remaining PLDA rows it may have queued.
    if (!fbankInputs.empty())
        if (auto done = co_await runFbank(); !done) co_return platform::fail(done.error());
    if (!pendingEmbeddings.empty())
        if (auto done = co_await runPlda(); !done) co_return platform::fail(done.error());

    if (validMasks < 1)
        logger_.debug("Embedding extractor produced no valid speaker masks");
    else
        logger_.debug(fmt::format("Embedding masks generated: {} (meanActiveFrames={:.2f}, fallbackMasks={}, "
                                  "emptyMasks={})",
                                  results.size(), totalActiveFrames / static_cast<double>(validMasks), fallbackMasks,
                                  emptyMasks));

    // Timings are logged only when some stage ran. per returns 0 for a zero count instead of
    // dividing by it.
    if (windows >= 1 || maskEvaluations >= 1 || pldaOutputs >= 1) {
        auto per = [](double total, std::int64_t count) { return count < 1 ? 0.0 : total / static_cast<double>(count); };
        const double F = profilingMilliseconds(fbankTime), M = profilingMilliseconds(maskTime), R = profilingMilliseconds(resampleTime),
                     E = profilingMilliseconds(embeddingTime), P = profilingMilliseconds(pldaTime);
        std::string line = fmt::format(
            "Embedding timings: fbankTotal={:.2f}ms (perWindow={:.3f}ms), maskPrepTotal={:.2f}ms (perEval={:.3f}ms), "
            "resampleTotal={:.2f}ms (perValid={:.3f}ms), embeddingTotal={:.2f}ms (perValid={:.3f}ms), "
            "pldaTotal={:.2f}ms (perValid={:.3f}ms), batches(fbank={}, plda={})",
            F, per(F, windows), M, per(M, maskEvaluations), R, per(R, validMasks), E, per(E, validMasks), P,
            per(P, validMasks), fbankBatches, pldaBatches);
        // Reports reused embeddings against all valid masks.
        if (skipped >= 1) line += fmt::format(", skipped={}/{}", skipped, validMasks);
        logger_.debug(line);
        writeProfilingLog(line);
    }
    co_return results;
}

}  // namespace auralith
