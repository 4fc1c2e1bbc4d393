/*
 * Runs the segmentation model over the whole audio in overlapping fixed-size windows and turns its
 * outputs into a SegmentationOutput. process first runs one zeroed warm-up prediction, then
 * repeatedly collects up to maxBatchWindows window starts and fills one pooled input array per
 * batch through WindowReader. For each batch it predicts, picks the output array and hands the
 * scores to decodePowersetBatch, which accumulates everything into one PowersetDecodingState.
 * Cancellation is polled around each prediction, and preparation and prediction times are summed
 * for a closing timing log.
 */
#include "Auralith/diarization/offline/OfflineSegmentationProcessor.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "Auralith/diarization/offline/OfflineProfiling.h"
#include "Auralith/foundation/ZeroCopyFeatureProvider.h"

namespace auralith {

namespace ml = platform::ml;
using Clock = std::chrono::steady_clock;

namespace {

// Fills model input rows with windows of the audio. A window at `start` is
// read in full, or, when it follows the previous one by one step shorter than
// the window, made from the previous row shifted by the step with only the
// new samples read from the source. Rows are written in place (no window is
// staged in between); the previous row stays valid because its array stays
// in the pool, and the reader keeps a handle on it.
class WindowReader {
public:
    // total is the number of samples in the source, chunk the samples per window, and step the
    // distance between window starts.
    WindowReader(const AudioSampleSource& source, std::int64_t total, std::int64_t chunk, std::int64_t step)
        : source_(source), total_(total), chunk_(chunk), step_(step) {}

    // Only a start exactly one step after the previous call's start takes the shifted path, and
    // only when windows overlap (step < chunk). For example, with chunk 10 and step 4, start 4
    // after start 0 reuses samples 4 to 9 and reads only samples 10 to 13.
    void fill(std::int64_t start, const ml::MultiArray& array, float* row) {
        if (previousRow_ && step_ < chunk_ && start == previousStart_ + step_)
            advanceWindow(start, row);
        else
            readWindow(start, row);
        previousArray_ = array;
        previousRow_ = row;
        previousStart_ = start;
    }

private:
    void readWindow(std::int64_t start, float* row) const {
        // Windows past the end read only what remains and are padded with zeros: with total 100,
        // chunk 20 and start 90, 10 samples are read and 10 zeroed; a start at or past the end
        // reads none.
        const std::int64_t count = std::max<std::int64_t>(0, std::min(total_ - start, chunk_));
        if (count > 0) source_.copySamples(row, start, count);
        std::fill(row + count, row + chunk_, 0.0f);
    }

    void advanceWindow(std::int64_t start, float* row) const {
        const std::int64_t kept = chunk_ - step_;
        // memmove stays correct even if row and previousRow_ overlap.
        std::memmove(row, previousRow_ + step_, static_cast<std::size_t>(kept) * sizeof(float));
        float* fresh = row + kept;
        // The new samples begin right after the kept ones, at start + kept, which is the previous
        // window's end; near the end of the audio fewer than step samples are read and the rest is
        // zeroed.
        const std::int64_t position = start + kept;
        const std::int64_t available = total_ - position;
        std::int64_t read = 0;
        if (available > 0) {
            read = std::min(available, step_);
            source_.copySamples(fresh, position, read);
        }
        std::fill(fresh + read, fresh + step_, 0.0f);
    }

    // Held by reference, so the source must outlive the reader.
    const AudioSampleSource& source_;
    std::int64_t total_;
    std::int64_t chunk_;
    std::int64_t step_;
    ml::MultiArray previousArray_;
    // Null until the first fill, which forces that first window to be read in full.
    const float* previousRow_ = nullptr;
    std::int64_t previousStart_ = 0;
};

// "segments", else "log_probs", else the first array output in name order.
std::optional<ml::MultiArray> segmentationOutput(const ml::DictionaryFeatureProvider& outputs) {
    for (const char* name : {"segments", "log_probs"})
        if (auto array = ml::multiArrayFeature(outputs, name)) return array;
    for (const auto& name : outputs.featureNames())
        if (auto array = ml::multiArrayFeature(outputs, name)) return array;
    return std::nullopt;
}

// Formats names as a bracketed, comma-separated list of quoted strings for error text.
std::string quotedNames(const std::vector<std::string>& names) {
    std::vector<std::string> quoted;
    for (const auto& name : names) quoted.push_back("\"" + name + "\"");
    return fmt::format("[{}]", fmt::join(quoted, ", "));
}

}  // namespace

OfflineSegmentationProcessor::OfflineSegmentationProcessor()
    : logger_("OfflineSegmentation"),
      signposter_(kDiarizationSubsystem, Signposter::kPointsOfInterest),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()),
      powerset_(SegmentationPowerset::table()) {}

void OfflineSegmentationProcessor::writeProfilingLog(std::string_view message) {
    // Function-local static: one logger is made on first use and shared by all later calls.
    static const AppLogger profilingLogger("OfflineSegmentation");
    writeProfilingLine(message, profilingLogger);
}

platform::Task<platform::Status> OfflineSegmentationProcessor::warmUp(ml::Model model, std::int64_t chunkSize) const {
    // Runs one prediction on a zeroed single-window batch and discards the output, returning only
    // failures. The pool key carries the chunk size, so a different window length gets its own
    // buffer.
    auto input = memoryOptimizer_->getPooledBuffer("offline_segmentation_warmup_" + std::to_string(chunkSize),
                                                   {1, 1, chunkSize}, ml::DataType::float32);
    if (!input) co_return platform::fail(input.error());
    input->zero();
    ml::FeatureMap features;
    features.emplace("audio", *input);
    auto output = co_await model.predictionAsync(ZeroCopyDiarizerFeatureProvider(std::move(features)));
    if (!output) co_return platform::fail(output.error());
    co_return platform::ok();
}

platform::Task<platform::Result<SegmentationOutput>> OfflineSegmentationProcessor::process(
    const AudioSampleSource& audioSource, ml::Model segmentationModel, OfflineDiarizerConfig config,
    SegmentationChunkHandler chunkHandler, ChunkRecords records) const {
    const std::int64_t total = audioSource.sampleCount();
    // Empty audio is reported as no speech detected rather than as a processing failure.
    if (total <= 0) co_return platform::fail(toError(OfflineDiarizationError::noSpeechDetected()));

    const std::int64_t chunkSize = config.samplesPerWindow();
    const std::int64_t stepSize = config.samplesPerStep();
    logger_.debug(fmt::format("Offline segmentation: chunkSize={}, stepSize={}, totalSamples={}", chunkSize,
                              stepSize, total));
    // A configuration that validates always has a window; guard the rest.
    if (chunkSize <= 0) co_return platform::fail(processingFailedError("Segmentation produced no analysis windows"));
    const auto& section = config.segmentation;
    const PowersetDecodingSettings settings{static_cast<double>(section.sampleRate), section.windowDurationSeconds,
                                            section.speechOnsetThreshold};

    PowersetDecodingState state(powerset_.size(), static_cast<bool>(chunkHandler));
    state.keepRecords = records == ChunkRecords::kept;
    if (stepSize > 0) {
        // One chunk per window: the lists grow once instead of doubling.
        const auto windows = static_cast<std::size_t>((total + stepSize - 1) / stepSize);
        if (state.keepRecords) {
            state.logProbs.reserve(windows);
            state.speakerWeights.reserve(windows);
        }
        state.chunkOffsets.reserve(windows);
    }
    // Time spent filling inputs and awaiting predictions, summed over all batches for the timing
    // log.
    Clock::duration preparation{};
    Clock::duration prediction{};
    std::int64_t windowTotal = 0;
    WindowReader reader(audioSource, total, chunkSize, stepSize);
    std::vector<std::int64_t> starts;
    starts.reserve(maxBatchWindows);
    std::int64_t nextStart = 0;
    std::vector<float> scratch;

    // A failed warm-up is only logged; the real batches still run and report their own errors.
    if (auto warmed = co_await warmUp(segmentationModel, chunkSize); !warmed)
        logger_.debug("Segmentation warmup skipped due to error: " + warmed.error().description);
    // The stop token is read once, then polled before each prediction and after each batch is
    // decoded.
    const std::stop_token stop = co_await platform::currentStopToken();
    if (stop.stop_requested()) co_return platform::fail(platform::Error::cancelled());

    // Gathers the next batch: up to maxBatchWindows starts below total, continuing from nextStart
    // across calls.
    auto collect = [&] {
        starts.clear();
        while (nextStart < total && static_cast<std::int64_t>(starts.size()) < maxBatchWindows) {
            starts.push_back(nextStart);
            nextStart += stepSize;
        }
    };
    collect();
    if (starts.empty()) co_return platform::fail(processingFailedError("Segmentation produced no analysis windows"));

    while (!starts.empty()) {
        const auto n = static_cast<std::int64_t>(starts.size());
        // The pool key includes the batch size, so a shorter final batch uses its own {n, 1,
        // chunkSize} buffer.
        auto input = memoryOptimizer_->getPooledBuffer(
            "offline_segmentation_audio_" + std::to_string(n) + "_" + std::to_string(chunkSize), {n, 1, chunkSize},
            ml::DataType::float32);
        if (!input) co_return platform::fail(input.error());
        const auto prepared = Clock::now();
        float* rows = input->dataAs<float>();
        // Rows are addressed by the array's first stride, which need not equal chunkSize.
        const std::int64_t rowStride = input->strides()[0];
        for (std::int64_t i = 0; i < n; ++i)
            reader.fill(starts[static_cast<std::size_t>(i)], *input, rows + i * rowStride);
        preparation += Clock::now() - prepared;
        windowTotal += n;

        ml::FeatureMap features;
        features.emplace("audio", *input);
        const ZeroCopyDiarizerFeatureProvider provider(std::move(features));
        auto interval = signposter_.beginInterval("Segmentation Model Prediction");
        if (stop.stop_requested()) co_return platform::fail(platform::Error::cancelled());
        const auto predicted = Clock::now();
        auto outputs = co_await segmentationModel.predictionAsync(provider);
        prediction += Clock::now() - predicted;
        interval.end();
        if (!outputs) co_return platform::fail(outputs.error());

        auto output = segmentationOutput(*outputs);
        if (!output)
            co_return platform::fail(processingFailedError("Segmentation model missing expected multiarray output. Available: " +
                                            quotedNames(outputs->featureNames())));
        const auto& shape = output->shape();
        // A two-dimensional output answers one window; for more it would
        // leave the other windows' audio out unnoticed.
        if (!(shape.size() == 3 || (shape.size() == 2 && n == 1)))
            co_return platform::fail(processingFailedError("Unexpected segmentation output shape " + ml::shapeText(shape)));
        // The shape reads as [windows, frames, classes], or as [frames, classes] for a single
        // window.
        const std::int64_t batches = shape.size() == 3 ? shape[0] : 1;
        const std::int64_t frames = shape[shape.size() - 2];
        const std::int64_t classes = shape.back();
        if (classes <= 0) co_return platform::fail(processingFailedError("Segmentation model returned no classes"));
        // scratch persists across batches and is passed to readFloat32 along with the expected
        // count, batches × frames × classes values.
        auto scores = ml::readFloat32(*output, batches * frames * classes, scratch);
        if (!scores)
            co_return platform::fail(processingFailedError("Unreadable segmentation output: " + scores.error().description));

        // The batch's window starts travel with the scores, and decoding results accumulate in
        // state across all batches.
        decodePowersetBatch(PowersetBatch{*scores, batches, frames, classes, starts}, settings, powerset_,
                            chunkHandler, state, logger_);
        if (stop.stop_requested()) co_return platform::fail(platform::Error::cancelled());
        collect();
    }

    logPowersetStatistics(state, logger_);
    const double P = profilingMilliseconds(preparation);
    const double Q = profilingMilliseconds(prediction);
    // windowTotal is at least 1 here, because an empty first batch returned earlier, so the
    // per-window divisions are defined.
    const auto W = static_cast<double>(windowTotal);
    const std::string timings = fmt::format(
        "Segmentation timings: windows={} prepareTotal={:.2f}ms (perWindow={:.4f}ms) predictionTotal={:.2f}ms "
        "(perWindow={:.4f}ms)",
        windowTotal, P, P / W, Q, Q / W);
    logger_.debug(timings);
    writeProfilingLog(timings);

    // One chunk per recorded offset. The frame duration is the window length over the last frame
    // count: a 10 s window decoded into 500 frames gives 0.02 s frames.
    const auto numChunks = static_cast<std::int64_t>(state.chunkOffsets.size());
    co_return SegmentationOutput(std::move(state.logProbs), std::move(state.speakerWeights), numChunks,
                                 state.lastFrames, SegmentationPowerset::numSpeakers, std::move(state.chunkOffsets),
                                 section.windowDurationSeconds / static_cast<double>(state.lastFrames));
}

}  // namespace auralith
