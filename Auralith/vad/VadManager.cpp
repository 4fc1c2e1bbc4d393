/*
 * Loads a voice-activity model through DownloadUtils, or takes one given, and keeps it under
 * modelMutex_. Each chunk is fed to the model with the recurrent hidden and cell state and the
 * previous chunk's tail as context, and the state it returns is threaded into the next chunk.
 * Batch calls split samples into chunkSize pieces, then speechSampleRanges turns the probabilities
 * into ranges with thresholds, minimum durations, maximum-speech splits and padding. streamStep
 * applies a lighter form of those rules one chunk at a time. Each asynchronous call that loads or
 * runs the model first resumes on strand_, where the pooled input arrays and inputs_ reused by
 * every prediction are touched.
 */
#include "Auralith/vad/VadManager.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "Auralith/foundation/CacheRoots.h"
#include "Auralith/foundation/ModelNames.h"
#include "Auralith/foundation/Repo.h"

namespace auralith {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using platform::Result;
using platform::Status;
using platform::Task;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// seconds × 16000 truncated toward zero; the configuration keeps it in range.
std::int64_t samplesOf(double seconds) {
    // Truncation toward zero: 0.25 s gives 4000 samples. The bounds are 2^63 as doubles, and the
    // negated comparisons also send NaN to the maximum instead of into an undefined cast.
    const double v = std::trunc(seconds * VadConstants::sampleRate);
    if (!(v < 9223372036854775808.0)) return std::numeric_limits<std::int64_t>::max();
    if (!(v >= -9223372036854775808.0)) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// The output of that name: exactly, else the first name (in the
// prediction's order) whose lower-case form contains the lower-case name.
std::optional<ml::MultiArray> findOutput(const ml::DictionaryFeatureProvider& outputs, std::string_view name) {
    const auto& features = outputs.features();
    // An exact name whose value is not an array does not end the search; the substring pass below
    // still runs.
    if (auto it = features.find(name); it != features.end())
        if (const auto* array = it->second.multiArrayIf()) return *array;
    auto lower = [](std::string_view s) {
        std::string out(s);
        std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
        return out;
    };
    const std::string wanted = lower(name);
    for (const auto& [featureName, value] : features) {
        // Only the first name containing the wanted text is considered: if its value is not an
        // array, the result is empty even when a later name would match.
        if (lower(featureName).find(wanted) == std::string::npos) continue;
        if (const auto* array = value.multiArrayIf()) return *array;
        return std::nullopt;
    }
    return std::nullopt;
}

// The first `count` elements from the array's first one, as 32-bit floats.
std::vector<float> firstFloats(const ml::MultiArray& array, std::size_t count) {
    // Reads no further than the array's storage, so a smaller output gives a shorter vector, e.g.
    // 64 stored elements with count 128 give 64 floats.
    const std::size_t n = std::min<std::size_t>(count, static_cast<std::size_t>(array.storageElements()));
    // float32 storage is copied directly; other types are converted one element at a time through
    // getFloat.
    if (array.dataType() == ml::DataType::float32) return std::vector<float>(array.dataAs<float>(), array.dataAs<float>() + n);
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = array.getFloat(static_cast<std::int64_t>(i));
    return out;
}

// Elements [offset, offset + length) of a pooled float32 array: `values`
// first, zeros after them. The pooled arrays of these shapes are dense, so
// this is two vector operations; other layouts go element by element.
void fillFrom(const ml::MultiArray& array, std::int64_t offset, std::span<const float> values, std::int64_t length) {
    // Callers pass values no longer than length and a range inside the array; the dense path
    // writes through a raw pointer with no bounds check.
    if (array.isDense()) {
        float* out = array.dataAs<float>() + offset;
        std::copy(values.begin(), values.end(), out);
        std::fill(out + values.size(), out + length, 0.0f);
        return;
    }
    for (std::int64_t i = 0; i < length; ++i)
        array.setLogical(offset + i, i < static_cast<std::int64_t>(values.size()) ? values[static_cast<std::size_t>(i)] : 0.0f);
}

}  // namespace

// Without an executor in dependencies, work is serialised on a strand over the shared prediction
// executor.
VadManager::VadManager(VadConfig config, Dependencies dependencies)
    : config_(config),
      dependencies_(std::move(dependencies)),
      audioConverter_(AudioConverter::defaultTargetFormat()),
      strand_(dependencies_.executor ? *dependencies_.executor : ml::predictionExecutor()) {}

Task<Result<std::shared_ptr<VadManager>>> VadManager::create(VadConfig config, Dependencies dependencies,
                                                             ProgressHandler progress) {
    return createLoaded(config, std::nullopt, std::move(dependencies), std::move(progress));
}

Task<Result<std::shared_ptr<VadManager>>> VadManager::create(VadConfig config, fs::path directory,
                                                             Dependencies dependencies, ProgressHandler progress) {
    return createLoaded(config, std::move(directory), std::move(dependencies), std::move(progress));
}

// A nullopt directory makes loadModel use defaultModelsDirectory; the manager is returned only
// once its model loaded, and a load error is passed through with the new manager dropped.
Task<Result<std::shared_ptr<VadManager>>> VadManager::createLoaded(VadConfig config,
                                                                   std::optional<fs::path> directory,
                                                                   Dependencies dependencies,
                                                                   ProgressHandler progress) {
    const auto start = Clock::now();
    std::shared_ptr<VadManager> manager(new VadManager(config, std::move(dependencies)));
    auto loaded = co_await manager->loadModel(std::move(directory), std::move(progress));
    if (!loaded) co_return platform::fail(loaded.error());
    manager->logger_.info(fmt::format("VAD system initialized in {:.2f}s", secondsSince(start)));
    co_return manager;
}

// Without a model, isAvailable is false and every chunk call fails with notInitialized until a
// model is loaded.
std::shared_ptr<VadManager> VadManager::unloaded(VadConfig config, Dependencies dependencies) {
    return std::shared_ptr<VadManager>(new VadManager(config, std::move(dependencies)));
}

std::shared_ptr<VadManager> VadManager::withModel(VadConfig config, ml::Model vadModel, Dependencies dependencies) {
    std::shared_ptr<VadManager> manager(new VadManager(config, std::move(dependencies)));
    // No lock is taken because the manager has not yet been handed to anyone.
    manager->vadModel_ = std::move(vadModel);
    manager->logger_.info("VAD initialized with provided model");
    return manager;
}

bool VadManager::isAvailable() const {
    std::lock_guard lock(modelMutex_);
    return vadModel_.has_value();
}

// Returned by value under the lock, so a later loadModel does not change the model a caller is
// already running.
std::optional<ml::Model> VadManager::vadModel() const {
    std::lock_guard lock(modelMutex_);
    return vadModel_;
}

// loadModel appends "Models" again, so the default base resolves back to the package's own models
// directory.
fs::path VadManager::defaultModelsDirectory(const platform::Environment& environment) {
    // The package's models directory is "<Application Support>/Auralith/Models".
    return MLModelConfigurationUtils::defaultModelsDirectory(environment).parent_path();
}

// ---- Loading

Task<Status> VadManager::loadModel(std::optional<fs::path> directory, ProgressHandler progress) {
    co_await platform::resumeOn(strand_);
    const fs::path base = directory ? *directory : defaultModelsDirectory(dependencies_.environment);
    const fs::path modelsDirectory = base / "Models";
    DownloadUtils* downloads = dependencies_.downloads;
    // A missing downloader fails the same way as a missing model file below.
    if (!downloads) {
        logger_.error("Failed to load VAD model from downloaded models");
        co_return platform::fail(toError(VadError::modelLoadingFailed()));
    }
    const auto& required = ModelNames::VAD::requiredModels();
    const std::vector<std::string> names(required.begin(), required.end());

    // loadModels describes the host once per process before it loads.
    auto models = co_await downloads->loadModelsRepairingOnce(dependencies_.loadModels, Repo::vad, names,
                                                              modelsDirectory, config_.computeUnits, std::nullopt,
                                                              progress);
    // Returns to strand_ after the awaited load, wherever that load completed, before the model is
    // installed.
    co_await platform::resumeOn(strand_);
    if (!models) co_return platform::fail(models.error());

    // Only the entry named sileroVadFile is kept; any other loaded model is ignored.
    auto found = models->find(ModelNames::VAD::sileroVadFile);
    if (found == models->end()) {
        logger_.error("Failed to load VAD model from downloaded models");
        co_return platform::fail(toError(VadError::modelLoadingFailed()));
    }
    {
        std::lock_guard lock(modelMutex_);
        vadModel_ = found->second;
    }
    logger_.info("VAD model loaded successfully");
    co_return platform::ok();
}

// ---- Chunks

Result<VadManager::UnifiedOutput> VadManager::runUnifiedModel(std::span<const float> chunk,
                                                              std::span<const float> hidden,
                                                              std::span<const float> cell,
                                                              std::span<const float> context,
                                                              const ml::Model& model) {
    // Pool keys, separate from the model's input names used further down.
    static const std::string kAudioKey = "vad_audio_input", kHiddenKey = "vad_hidden_state",
                             kCellKey = "vad_cell_state";
    static const ml::Shape kAudioShape{1, modelInputSize}, kStateShape{1, stateSize};
    // The pool hands back the same arrays for the same key and shape, so every chunk reuses them.
    auto audio = memoryOptimizer_.getPooledBuffer(kAudioKey, kAudioShape, ml::DataType::float32);
    if (!audio) return platform::fail(audio.error());
    auto hiddenInput = memoryOptimizer_.getPooledBuffer(kHiddenKey, kStateShape, ml::DataType::float32);
    if (!hiddenInput) return platform::fail(hiddenInput.error());
    auto cellInput = memoryOptimizer_.getPooledBuffer(kCellKey, kStateShape, ml::DataType::float32);
    if (!cellInput) return platform::fail(cellInput.error());

    // The pooled arrays still hold the previous chunk: every element is rewritten.
    fillFrom(*audio, 0, context.first(std::min<std::size_t>(context.size(), contextSize)), contextSize);
    fillFrom(*audio, contextSize, chunk.first(std::min<std::size_t>(chunk.size(), chunkSize)), chunkSize);
    fillFrom(*hiddenInput, 0, hidden.first(std::min<std::size_t>(hidden.size(), stateSize)), stateSize);
    fillFrom(*cellInput, 0, cell.first(std::min<std::size_t>(cell.size(), stateSize)), stateSize);

    // The provider over the pooled arrays is made once and kept with them.
    auto& features = inputs_.mutableFeatures();
    auto holds = [&](const char* name, const ml::MultiArray& array) {
        auto it = features.find(name);
        return it != features.end() && it->second.multiArrayIf() && it->second.multiArrayIf()->isSameArray(array);
    };
    // The map is rebuilt only when the pool returns a different array for one of the three names,
    // so repeated calls reuse it as it is.
    if (!holds("audio_input", *audio) || !holds("hidden_state", *hiddenInput) || !holds("cell_state", *cellInput))
        features = {{"audio_input", *audio}, {"hidden_state", *hiddenInput}, {"cell_state", *cellInput}};
    auto outputs = model.prediction(inputs_);
    if (!outputs) return platform::fail(outputs.error());

    // The substring fallback in findOutput also accepts output names with extra text around the
    // expected one.
    auto probability = findOutput(*outputs, "vad_output");
    if (!probability || probability->count() < 1) {
        logger_.error("No vad output found");
        return platform::fail(toError(VadError::modelProcessingFailed("No VAD output")));
    }
    auto newHidden = findOutput(*outputs, "new_hidden_state");
    if (!newHidden) {
        logger_.error("No new hidden state output found");
        return platform::fail(toError(VadError::modelProcessingFailed("No new hidden state output")));
    }
    auto newCell = findOutput(*outputs, "new_cell_state");
    if (!newCell) {
        logger_.error("No new cell state output found");
        return platform::fail(toError(VadError::modelProcessingFailed("No new cell state output")));
    }
    // The probability is element 0 of its output; the new states are cut to stateSize floats for
    // the next chunk.
    return UnifiedOutput{static_cast<float>(probability->get(0)), firstFloats(*newHidden, stateSize),
                         firstFloats(*newCell, stateSize)};
}

Result<VadResult> VadManager::processChunkNow(std::span<const float> chunk, const VadState* inputState) {
    // A copy taken under the lock, so the prediction runs without holding modelMutex_.
    auto model = vadModel();
    if (!model) return platform::fail(toError(VadError::notInitialized()));
    const auto start = Clock::now();
    // A null inputState starts from VadState::zero(); when a state is given, zero stays empty and
    // unused.
    const VadState zero = inputState ? VadState{} : VadState::zero();
    const VadState& state = inputState ? *inputState : zero;

    // Exactly 4096 samples: longer chunks are cut, shorter ones continue
    // with their last sample (zeros when empty).
    std::vector<float> extended;
    std::span<const float> samples = chunk;
    if (chunk.size() > static_cast<std::size_t>(chunkSize)) {
        samples = chunk.first(chunkSize);
    } else if (chunk.size() < static_cast<std::size_t>(chunkSize)) {
        extended.assign(chunk.begin(), chunk.end());
        // For example, 1000 samples ending in 0.2 get 3096 copies of 0.2 appended.
        extended.resize(chunkSize, chunk.empty() ? 0.0f : chunk.back());
        samples = extended;
    }
    // The last contextSize samples of the normalised chunk become the next context, so a short
    // chunk's context includes its repeated padding.
    std::vector<float> nextContext(samples.end() - contextSize, samples.end());

    auto output = runUnifiedModel(samples, state.hiddenState, state.cellState, state.context, *model);
    if (!output) {
        logger_.error("Model processing failed: " + output.error().description);
        return platform::fail(toError(VadError::modelProcessingFailed(output.error().description)));
    }
    // The speech flag compares with config_.defaultThreshold, not with the segmentation thresholds
    // that buildSegments and streamStep derive.
    return VadResult{output->probability, output->probability >= config_.defaultThreshold, secondsSince(start),
                     VadState{std::move(output->hiddenState), std::move(output->cellState), std::move(nextContext)}};
}

Result<std::vector<VadResult>> VadManager::processSamplesInChunks(std::span<const float> samples) {
    std::vector<VadResult> results;
    // Empty input returns before any model call, so it succeeds even without a model.
    if (samples.empty()) return results;
    // Ceiling division: 10000 samples need 3 chunks of 4096, 4096 and 1808, the last extended by
    // processChunkNow.
    results.reserve((samples.size() + chunkSize - 1) / chunkSize);
    const VadState zero = VadState::zero();
    for (std::size_t at = 0; at < samples.size(); at += chunkSize) {
        const std::size_t n = std::min<std::size_t>(chunkSize, samples.size() - at);
        // Each chunk continues from the state of the one before (kept in the list, not copied).
        auto result = processChunkNow(samples.subspan(at, n), results.empty() ? &zero : &results.back().outputState);
        // The first failing chunk fails the whole call, and earlier results are discarded.
        if (!result) return platform::fail(result.error());
        results.push_back(std::move(*result));
    }
    return results;
}

Task<Result<VadResult>> VadManager::processChunk(std::vector<float> chunk, std::optional<VadState> inputState) {
    co_await platform::resumeOn(strand_);
    co_return processChunkNow(chunk, inputState ? &*inputState : nullptr);
}

Task<Result<std::vector<VadResult>>> VadManager::process(std::vector<float> samples) {
    co_await platform::resumeOn(strand_);
    co_return processSamplesInChunks(samples);
}

Task<Result<std::vector<VadResult>>> VadManager::process(fs::path url) {
    co_await platform::resumeOn(strand_);
    // Converted by audioConverter_ to its target format before chunking.
    auto samples = audioConverter_.resampleAudioFile(url);
    if (!samples) co_return platform::fail(samples.error());
    co_return processSamplesInChunks(*samples);
}

Task<Result<std::vector<VadResult>>> VadManager::process(platform::PcmBuffer buffer) {
    co_await platform::resumeOn(strand_);
    auto samples = audioConverter_.resampleBuffer(buffer);
    if (!samples) co_return platform::fail(samples.error());
    co_return processSamplesInChunks(*samples);
}

// ---- Segments

Task<Result<std::vector<VadSegment>>> VadManager::detectSpeechSegments(std::vector<float> samples,
                                                                       VadSegmentationConfig config) {
    co_await platform::resumeOn(strand_);
    auto results = processSamplesInChunks(samples);
    if (!results) co_return platform::fail(results.error());
    // The true sample count lets the last segment end at the input's end and not at the end of the
    // padded final chunk.
    co_return buildSegments(*results, static_cast<std::int64_t>(samples.size()), config);
}

Task<Result<std::vector<std::vector<float>>>> VadManager::extractSpeechAudio(std::vector<float> samples,
                                                                             VadSegmentationConfig config) {
    co_await platform::resumeOn(strand_);
    auto results = processSamplesInChunks(samples);
    if (!results) co_return platform::fail(results.error());
    const auto total = static_cast<std::int64_t>(samples.size());
    std::vector<std::vector<float>> audio;
    for (const auto& segment : buildSegments(*results, total, config)) {
        // Segment seconds are turned back into sample indices by truncation and clamped to the
        // input.
        const std::int64_t start = std::clamp<std::int64_t>(samplesOf(segment.startTime), 0, total);
        const std::int64_t end = std::clamp<std::int64_t>(samplesOf(segment.endTime), 0, total);
        // An empty vector is still appended, so the i-th audio always matches the i-th segment.
        if (end <= start) {
            audio.emplace_back();
        } else {
            audio.emplace_back(samples.begin() + start, samples.begin() + end);
        }
    }
    co_return audio;
}

std::vector<VadSegment> VadManager::buildSegments(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                                  const VadSegmentationConfig& config) const {
    std::vector<VadSegment> segments;
    if (results.empty() || totalSamples < 1) return segments;
    // The speech threshold comes from the call's config together with the manager's config_.
    const float threshold = VadThresholds::derive(config, config_).speech;
    std::vector<float> probabilities;
    probabilities.reserve(results.size());
    for (const auto& r : results) probabilities.push_back(r.probability);
    for (const auto& range : speechSampleRanges(probabilities, totalSamples, config, threshold)) {
        const std::int64_t start = std::clamp<std::int64_t>(range.start, 0, totalSamples);
        const std::int64_t end = std::clamp<std::int64_t>(range.end, start, totalSamples);
        // Sample indices become seconds, e.g. 4096 gives 0.256 s.
        segments.push_back({double(start) / sampleRate, double(end) / sampleRate});
    }
    return segments;
}

std::vector<VadManager::SampleRange> VadManager::speechSampleRanges(std::span<const float> probabilities,
                                                                    std::int64_t totalSamples,
                                                                    const VadSegmentationConfig& config,
                                                                    float threshold) {
    // A silence long enough to split at: its first sample, its length in samples and the lowest
    // probability seen during it.
    struct CandidateSilence {
        std::int64_t start = 0;
        std::int64_t duration = 0;
        float minProbability = 0;
    };
    const std::int64_t minSpeech = samplesOf(config.minSpeechDuration);
    const std::int64_t minSilence = samplesOf(config.minSilenceDuration);
    const std::int64_t pad = samplesOf(config.speechPadding);
    const std::int64_t minSilenceAtMax = samplesOf(config.minSilenceAtMaxSpeech);
    const bool limited = !std::isinf(config.maxSpeechDuration);
    // For example, 30 s with 0.1 s padding gives 480000 minus 4096 minus 3200 = 472704 samples; an
    // infinite maximum disables splitting, and the value never goes below zero.
    const std::int64_t maxSpeech =
        limited ? std::max<std::int64_t>(0, samplesOf(config.maxSpeechDuration) - chunkSize - 2 * pad) : 0;
    // Chunks below this count as silence; those between it and threshold neither start nor end
    // one.
    const float negative = config.resolvedNegativeThreshold(threshold);

    // triggered marks open speech from speechStart; tempEnd is the first sample of a pending
    // silence and minProb its lowest probability.
    bool triggered = false;
    std::int64_t speechStart = 0;
    std::optional<std::int64_t> tempEnd;
    std::optional<float> minProb;
    std::vector<CandidateSilence> candidates;
    std::vector<SampleRange> ranges;

    auto clearSilence = [&] {
        tempEnd.reset();
        minProb.reset();
    };
    // A silence that has lasted minSilence closes the speech at its start.
    auto closeOnLongSilence = [&](std::int64_t cur) {
        // With minSilence 1600 (0.1 s), a silence starting at chunk 5 (sample 20480) closes at
        // chunk 6 (24576), and the speech ends at 20480.
        if (cur - *tempEnd < minSilence) return;
        // Speech shorter than minSpeech is dropped, but the state is still reset.
        if (speechStart < *tempEnd && *tempEnd - speechStart >= minSpeech)
            ranges.push_back({speechStart, std::min(*tempEnd, totalSamples)});
        triggered = false;
        clearSilence();
        candidates.clear();
    };
    auto chooseSplit = [&]() -> std::optional<CandidateSilence> {
        auto longest = [&](bool onlyQualifying) -> std::optional<CandidateSilence> {
            std::optional<CandidateSilence> best;
            for (const auto& c : candidates) {
                if (onlyQualifying && !(c.minProbability <= config.silenceThresholdForSplit)) continue;
                if (!best || c.duration > best->duration) best = c;  // the earliest wins ties
            }
            return best;
        };
        // Prefers the longest silence whose lowest probability reached silenceThresholdForSplit;
        // otherwise the longest of all, or the most recent one when
        // useMaxPossibleSilenceAtMaxSpeech is off.
        if (auto qualifying = longest(true)) return qualifying;
        if (candidates.empty()) return std::nullopt;
        if (config.useMaxPossibleSilenceAtMaxSpeech) return longest(false);
        return candidates.back();
    };

    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        const float p = probabilities[i];
        // Each probability stands for the chunk starting at i times chunkSize, so every position
        // below is a chunk start.
        const std::int64_t cur = static_cast<std::int64_t>(i) * chunkSize;
        const bool belowNegative = p < negative;  // false for NaN

        if (p >= threshold) {
            // A pending silence longer than minSilenceAtMax that this speech chunk ends becomes a
            // split candidate ending at cur.
            if (tempEnd && cur - *tempEnd > minSilenceAtMax)
                candidates.push_back({*tempEnd, cur - *tempEnd, minProb.value_or(p)});
            // The chunk that opens speech skips the maximum-speech check.
            if (!triggered) {
                triggered = true;
                speechStart = cur;
                clearSilence();
                continue;
            }
            clearSilence();
        } else if (!triggered) {
            continue;
        }

        if (limited && cur - speechStart > maxSpeech) {
            const auto candidate = chooseSplit();
            // Without a candidate the speech is cut at the current chunk's start.
            const std::int64_t splitEnd = candidate ? candidate->start : cur;
            if (speechStart < splitEnd && splitEnd - speechStart >= minSpeech)
                ranges.push_back({speechStart, std::min(splitEnd, totalSamples)});
            candidates.clear();
            // Candidates are recorded with their end at the chunk that ended them, so one ending
            // at cur leaves nothing to continue: speech closes, and the next speech chunk reopens
            // it.
            if (!candidate || candidate->start + candidate->duration >= cur) {
                triggered = false;
                clearSilence();
                continue;
            }
            // Speech went on after the chosen silence.
            speechStart = candidate->start + candidate->duration;
            // The current chunk decides what follows: speech or an in-between probability clears
            // the pending silence, while a silent chunk starts a new one at cur.
            if (!belowNegative) {
                clearSilence();
                continue;
            }
            tempEnd = cur;
            minProb = p;
            // With minSilence above zero this cannot close yet, since the silence has just
            // started.
            closeOnLongSilence(cur);
            continue;
        }

        if (!belowNegative) continue;  // a pending silence stays pending
        // The silence starts at the first silent chunk and keeps that start through later silent
        // chunks.
        if (!tempEnd) tempEnd = cur;
        minProb = minProb ? std::min(*minProb, p) : p;
        closeOnLongSilence(cur);
    }
    // Speech still open at the end runs to totalSamples if it is long enough.
    if (triggered && speechStart < totalSamples && totalSamples - speechStart >= minSpeech)
        ranges.push_back({speechStart, totalSamples});

    // The first range starts pad earlier; between neighbours each side gets pad, or half the gap
    // when the gap is under 2 times pad, e.g. pad 1600 and gap 2001 give 1000 each, leaving one
    // sample between them; the last range ends pad later, capped at totalSamples.
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        auto& range = ranges[k];
        if (k == 0) range.start = std::max<std::int64_t>(0, range.start - pad);
        if (k + 1 < ranges.size()) {
            auto& next = ranges[k + 1];
            const std::int64_t gap = next.start - range.end;
            const std::int64_t extension = gap < 2 * pad ? gap / 2 : pad;
            range.end = std::min(range.end + extension, totalSamples);
            next.start = std::max<std::int64_t>(0, next.start - extension);
        } else {
            range.end = std::min(range.end + pad, totalSamples);
        }
    }
    std::vector<SampleRange> out;
    for (auto range : ranges) {
        // After padding, ranges are clamped to the input again and empty ones are dropped.
        range.start = std::clamp<std::int64_t>(range.start, 0, totalSamples);
        range.end = std::clamp<std::int64_t>(range.end, range.start, totalSamples);
        if (range.start < range.end) out.push_back(range);
    }
    return out;
}

// ---- Streaming

Task<Result<VadStreamResult>> VadManager::streamStep(std::vector<float> chunk, VadStreamState state,
                                                     VadSegmentationConfig config, bool returnSeconds,
                                                     int timeResolution) {
    co_await platform::resumeOn(strand_);
    // On failure the error is returned and no next state is produced; the caller keeps the state
    // it passed.
    auto result = processChunkNow(chunk, &state.modelState);
    if (!result) co_return platform::fail(result.error());

    const float p = result->probability;
    // n is the chunk's real length, not chunkSize, so processedSamples counts only samples
    // actually given.
    const auto n = static_cast<std::int64_t>(chunk.size());
    const std::int64_t end = state.processedSamples + n;
    const VadThresholds thresholds = VadThresholds::derive(config, config_);
    const std::int64_t pad = samplesOf(config.speechPadding);
    const std::int64_t minSilence = samplesOf(config.minSilenceDuration);

    VadStreamState next = state;
    next.modelState = std::move(result->outputState);
    next.processedSamples = end;
    std::optional<VadStreamEvent> event;
    // A speech chunk ends any pending silence even when speech is already open.
    if (p >= thresholds.speech) {
        next.tempEndSample.reset();
        if (!state.triggered) {
            // Start of this chunk minus padding, floored at 0: processed 8192, n 4096 and pad 1600
            // give end 12288 and an event at 6592.
            event = VadStreamEvent{VadStreamEvent::Kind::speechStart, std::max<std::int64_t>(0, end - pad - n), {}};
            next.triggered = true;
        }
    } else if (p < thresholds.negative && state.triggered) {
        // The silence is timed from the end of its first silent chunk.
        if (!next.tempEndSample) next.tempEndSample = end;
        if (end - *next.tempEndSample >= minSilence) {
            event = VadStreamEvent{VadStreamEvent::Kind::speechEnd,
                                   std::max<std::int64_t>(0, *next.tempEndSample + pad - n), {}};
            next.triggered = false;
            next.tempEndSample.reset();
        }
    }
    if (event && returnSeconds) {
        // Rounds to timeResolution decimal places, e.g. sample 6592 is 0.412 s and becomes 0.41
        // with resolution 2.
        const double scale = std::pow(10.0, timeResolution);
        event->time = std::round(double(event->sampleIndex) / sampleRate * scale) / scale;
    }
    co_return VadStreamResult{std::move(next), event, p};
}

}  // namespace auralith
