/*
 * Turns one text into 24 kHz WAV audio with the Kokoro models. synthesizeDetailed makes lexicon,
 * voice and model resources ready and cuts the text into chunks. It encodes each chunk's phonemes
 * as ids framed by 0s, picks the 5- or 15-second variant for each with chooseVariant, preallocates
 * pooled arrays, and runs one child task per chunk on the worker executor, at most
 * maxConcurrentPredictions at a time. Children report through a channel, tagged with their index;
 * the results are sorted, joined by stitch, then normalised, filtered, speed-adjusted and encoded
 * by finish. The first failure stops every child through one shared stop source and awaits them
 * all before returning.
 */
#include "Auralith/tts/KokoroSynthesisPipeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <unordered_set>

#include "Auralith/foundation/AudioConverter.h"
#include "Auralith/foundation/CacheRoots.h"
#include "Auralith/tts/AudioPostProcessor.h"
#include "Auralith/tts/KokoroArrayPool.h"
#include "Auralith/tts/TtsCore.h"
#include "platform/runtime/Channel.h"
#include "platform/text/Unicode.h"

namespace auralith {

namespace ml = platform::ml;
using platform::Result;
using platform::Task;
using Synth = KokoroSynthesizer;

namespace {

// Output rate of every chunk; stitch relies on it for pause lengths (24 samples per millisecond)
// and for the logged durations.
constexpr double kSampleRate = 24000.0;
// Longest overlap between two chunks joined without a pause: 192 samples, which is 8 ms at 24 kHz.
constexpr std::size_t kCrossfadeSamples = 192;
// Used only to turn sample counts into the frame counts that are logged; 600 samples is 25 ms.
constexpr int kSamplesPerFrame = 600;
// Upper bound on the automatic short threshold, so a chunk of more than 71 ids goes to the
// 15-second model even when the 5-second capacity is larger.
constexpr int kShortThresholdCap = 71;

// Wraps a message as a processingFailed TTS error; the tests show its description gains the prefix
// "Processing failed: ".
platform::Error failure(std::string message) { return toError(TTSError::processingFailed(std::move(message))); }

// What a chunk's child task hands back: its index and its audio or error.
using ChunkOutcome = std::pair<int, Result<Synth::ChunkSynthesis>>;

// Child task for chunk k of count. It sends exactly one outcome on every path, cancelled or not,
// because the collector in synthesizeDetailed counts received outcomes against children started.
// entry points into the caller's entries vector, which is filled before any child starts.
Task<void> runChunk(KokoroSynthesisContext context, platform::Channel<ChunkOutcome> done, int k, int count,
                    const Synth::ChunkEntry* entry, std::vector<float> embedding) {
    // A child cancelled before it runs reports a cancelled error instead of predicting, so the
    // collector still receives its outcome.
    const auto stop = co_await platform::currentStopToken();
    if (stop.stop_requested()) {
        done.send({k, platform::fail(platform::Error::cancelled())});
        co_return;
    }
    const AppLogger& log = Synth::logger();
    const auto& t = entry->template_;
    log.info(fmt::format("Processing chunk {}/{}: {} words", k + 1, count, t.wordCount));
    log.info(fmt::format("Chunk {} text: '{}'", k + 1, t.text));
    log.info(fmt::format("Chunk {} using Kokoro {} model", k + 1, ttsVariantLabel(t.variant)));
    // The index k travels with the result because children finish in any order.
    auto result = co_await Synth::synthesizeChunk(std::move(context), entry->chunk, entry->inputIds, t.variant,
                                                  t.targetTokens, std::move(embedding));
    done.send({k, std::move(result)});
}

// Token length the model cache reports for one variant; fails when the context carries no model
// cache.
Task<Result<int>> capacityOf(KokoroSynthesisContext context, Synth::Variant variant) {
    if (!context.modelCache) co_return platform::fail(Synth::modelCacheMissingError());
    co_return co_await context.modelCache->tokenLength(variant);
}

}  // namespace

// One logger shared by every call, created on first use.
const AppLogger& KokoroSynthesizer::logger() {
    static const AppLogger instance("KokoroSynthesizer");
    return instance;
}

std::string_view KokoroSynthesizer::preferenceLabel(std::optional<Variant> preference) {
    return preference ? ttsVariantLabel(*preference) : std::string_view("automatic");
}

// ---- Capacities and encoding

Task<Result<Synth::TokenCapacities>> KokoroSynthesizer::tokenCapacities(KokoroSynthesisContext context,
                                                                        std::optional<Variant> preference) {
    // With an explicit preference only that variant is asked, and its capacity fills both fields,
    // so capacity() gives the same number whichever variant is then chosen.
    if (preference) {
        auto capacity = co_await capacityOf(context, *preference);
        if (!capacity) co_return platform::fail(capacity.error());
        co_return TokenCapacities{*capacity, *capacity};
    }
    // Without a preference both variants are asked at once; allOf keeps push order, so found[0] is
    // the short capacity and found[1] the long one.
    std::vector<Task<Result<int>>> both;
    both.push_back(capacityOf(context, Variant::fiveSecond));
    both.push_back(capacityOf(context, Variant::fifteenSecond));
    auto found = co_await platform::allOf(std::move(both));
    // The first failure in that order is returned, even if the other lookup succeeded.
    for (auto& capacity : found)
        if (!capacity) co_return platform::fail(capacity.error());
    co_return TokenCapacities{*found[0], *found[1]};
}

Task<Result<int>> KokoroSynthesizer::tokenCapacity(KokoroSynthesisContext context, std::optional<Variant> preference) {
    auto capacities = co_await tokenCapacities(std::move(context), preference);
    if (!capacities) co_return platform::fail(capacities.error());
    // Only an explicit five-second preference reads short_; no preference yields the long
    // capacity, the largest chunk any variant can take.
    co_return preference == Variant::fiveSecond ? capacities->short_ : capacities->long_;
}

// Builds model input ids: a 0, the id of each phoneme the vocabulary knows, then a 0. Unknown
// phonemes are logged and dropped, so phonemes {a, b, x} with x unknown give {0, id(a), id(b), 0},
// length 4. An empty list gives {0, 0}.
std::vector<std::int32_t> KokoroSynthesizer::encode(const std::vector<std::string>& phonemes,
                                                    const KokoroVocabularyMap& vocabulary) {
    std::vector<std::int32_t> ids;
    ids.reserve(phonemes.size() + 2);
    ids.push_back(0);
    for (const auto& token : phonemes) {
        if (auto it = vocabulary.find(token); it != vocabulary.end())
            ids.push_back(it->second);
        else
            logger().warning("Missing phoneme in vocab: '" + token + "'");
    }
    ids.push_back(0);
    return ids;
}

Task<Result<std::vector<std::int32_t>>> KokoroSynthesizer::tokenize(KokoroPackageContext& package,
                                                                    std::vector<std::string> phonemes) {
    // The vocabulary is loaded only when not yet loaded; a failed load ends the call with its
    // error.
    if (!package.vocabulary.isLoaded())
        if (auto loaded = co_await package.vocabulary.load(); !loaded) co_return platform::fail(loaded.error());
    co_return encode(phonemes, package.vocabulary.vocabulary());
}

// n counts the ids including both framing 0s. An explicit preference is kept or fails, never
// swapped. Without one, n above the long capacity fails, n up to min(short, 71) takes the short
// model, and anything between is promoted with a notice. For capacities {100, 200}: 71 is short,
// 72 is promoted, 201 fails; for {16, 48}, 17 is promoted.
Result<Synth::Variant> KokoroSynthesizer::chooseVariant(int n, std::optional<Variant> preference,
                                                        const TokenCapacities& capacities) {
    if (preference == Variant::fiveSecond) {
        if (n <= capacities.short_) return Variant::fiveSecond;
        return platform::fail(failure(fmt::format("Chunk token count {} exceeds 5s capacity {}", n, capacities.short_)));
    }
    if (preference == Variant::fifteenSecond) {
        if (n <= capacities.long_) return Variant::fifteenSecond;
        return platform::fail(failure(fmt::format("Chunk token count {} exceeds 15s capacity {}", n, capacities.long_)));
    }
    // Automatic choice: the long capacity is the hard limit.
    if (n > capacities.long_)
        return platform::fail(failure(fmt::format("Chunk token count {} exceeds supported capacities (short={}, long={})",
                                                  n, capacities.short_, capacities.long_)));
    const int threshold = std::min(capacities.short_, kShortThresholdCap);
    if (n <= threshold) return Variant::fiveSecond;
    logger().notice(fmt::format(
        "Promoting chunk to Kokoro 15s variant: token count {} exceeds short threshold={} (short capacity={}, long "
        "capacity={})",
        n, threshold, capacities.short_, capacities.long_));
    return Variant::fifteenSecond;
}

// ---- Joining and finishing

std::vector<float> KokoroSynthesizer::stitch(const std::vector<ChunkSynthesisResult>& results,
                                             const std::vector<ChunkInfoTemplate>& templates,
                                             std::vector<std::vector<float>>& chunkArrays) {
    // Joins chunk audio in the order of results, which the caller sorts by index. Each chunk's raw
    // samples are also copied into chunkArrays[index] when that slot exists. The first chunk is
    // appended whole; each later one follows the previous chunk's pause, or is crossfaded into the
    // audio so far when that pause is not positive.
    const AppLogger& log = logger();
    std::size_t total = 0;
    // Reserves the sum of chunk lengths; pauses can grow past it and crossfades end below it.
    for (const auto& result : results) total += result.samples.size();
    std::vector<float> out;
    out.reserve(total);
    for (const auto& result : results) {
        const auto index = static_cast<std::size_t>(result.index);
        const auto& samples = result.samples;
        if (index < chunkArrays.size()) chunkArrays[index] = samples;
        log.info(fmt::format("Chunk {} model prediction latency: {:.3f}s", index + 1, result.predictionTime));
        log.info(fmt::format("Chunk {} duration: {:.3f}s ({} frames)", index + 1,
                             static_cast<double>(samples.size()) / kSampleRate, samples.size() / kSamplesPerFrame));
        // Tested on the chunk's own index, not its position in results.
        if (index == 0) {
            out.insert(out.end(), samples.begin(), samples.end());
            continue;
        }
        // The gap before chunk i is the pauseAfterMs of chunk i - 1; without a template for it
        // there is no pause.
        const std::int64_t pause = index - 1 < templates.size() ? templates[index - 1].pauseAfterMs : 0;
        if (pause >= 1) {
            // Zeros at 24 samples per millisecond: 250 ms adds 6000 silent samples, and the chunk
            // then follows unchanged.
            out.resize(out.size() + static_cast<std::size_t>(std::floor(static_cast<double>(pause) * 24.0)), 0.0f);
            out.insert(out.end(), samples.begin(), samples.end());
            continue;
        }
        // The overlap h is no longer than either side or 192 samples; a 300-sample tail and a
        // 100-sample chunk give h = 100, so the join adds 100 - 100 new samples.
        const std::size_t h = std::min({out.size(), samples.size(), kCrossfadeSamples});
        // An empty side leaves nothing to fade.
        if (h == 0) {
            out.insert(out.end(), samples.begin(), samples.end());
            continue;
        }
        const std::size_t start = out.size() - h;
        for (std::size_t j = 0; j < h; ++j) {
            // Linear ramp over the h overlapped samples: at j = 0 the old audio is alone, at j = h
            // - 1 the new chunk is. h = 1 would divide by zero, so the single new sample replaces
            // the last old one. With h = 100, j = 50 mixes 49/99 old with 50/99 new.
            const float fadeIn = h == 1 ? 1.0f : static_cast<float>(j) / static_cast<float>(h - 1);
            const float fadeOut = 1.0f - fadeIn;
            out[start + j] = out[start + j] * fadeOut + samples[j] * fadeIn;
        }
        // The chunk's overlapped head is already mixed in, so only its rest is appended.
        out.insert(out.end(), samples.begin() + static_cast<std::ptrdiff_t>(h), samples.end());
    }
    return out;
}

// Changes speed by repeating or dropping whole samples with no interpolation: slower speeds repeat
// each sample, faster ones keep every step-th sample starting from the first.
std::vector<float> KokoroSynthesizer::adjustSamples(std::span<const float> samples, float speed) {
    // A speed that is not a number changes nothing.
    if (std::isnan(speed)) return {samples.begin(), samples.end()};
    // Speeds below 0.1, negative ones included, act as 0.1.
    const float s = std::max(speed, 0.1f);
    // Within 0.01 of 1 the samples are copied unchanged, so 1.005 keeps its length.
    if (std::fabs(s - 1.0f) < 0.01f) return {samples.begin(), samples.end()};
    if (s < 1.0f) {
        // Each sample is repeated round(1/s) times: 0.5 gives 2 copies, 0.3 gives 3, 0.1 gives 10.
        const auto repeat = std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(1.0f / s)));
        std::vector<float> out;
        out.reserve(samples.size() * repeat);
        for (float value : samples) out.insert(out.end(), repeat, value);
        return out;
    }
    // Any step past the end keeps the first sample alone (and an infinite speed stays defined).
    const auto step = s >= static_cast<float>(samples.size()) + 1.0f ? samples.size() + 1 : static_cast<std::size_t>(s);
    // A step of 1, which any speed from 1.01 up to just below 2 gives (1.5 for instance), leaves
    // the samples unchanged.
    if (step < 2) return {samples.begin(), samples.end()};
    std::vector<float> out;
    out.reserve(samples.size() / step + 1);
    for (std::size_t i = 0; i < samples.size(); i += step) out.push_back(samples[i]);
    return out;
}

Result<Synth::FinishedAudio> KokoroSynthesizer::finish(std::vector<float> stitched,
                                                      std::vector<std::vector<float>> chunkArrays,
                                                      const std::vector<ChunkInfoTemplate>& templates,
                                                      bool applyPostProcessing, float speed) {
    // Normalises to a peak of 1 using the stitched audio's largest magnitude, dividing each chunk
    // array by the same value so the reports stay on the audio's scale. All-zero audio has peak 0
    // and is left as it is, which avoids a division by zero.
    float peak = 0;
    for (float value : stitched) peak = std::max(peak, std::fabs(value));
    if (peak > 0) {
        for (float& value : stitched) value /= peak;
        for (auto& array : chunkArrays)
            for (float& value : array) value /= peak;
    }
    if (applyPostProcessing) {
        // The post-processor runs with the same arguments on the whole audio and, separately, on
        // each chunk array.
        AudioPostProcessor::apply(stitched, static_cast<float>(kSampleRate), -3.0f, false);
        for (auto& array : chunkArrays) AudioPostProcessor::apply(array, static_cast<float>(kSampleRate), -3.0f, false);
    }
    // Away from 1 the whole audio, pauses and crossfades included, and each
    // chunk's own array are changed alike, so the joins are kept.
    const float s = std::max(speed, 0.1f);
    // std::max hands a NaN speed back unchanged, so NaN is caught here and leaves the audio alone;
    // the 0.01 band matches adjustSamples.
    if (!std::isnan(s) && std::fabs(s - 1.0f) >= 0.01f) {
        stitched = adjustSamples(stitched, s);
        for (auto& array : chunkArrays) array = adjustSamples(array, s);
    }
    auto audio = AudioWAV::data(stitched, kSampleRate);
    if (!audio) return platform::fail(audio.error());

    // sampleCount is the length after speed adjustment, so the diagnostics count the samples
    // actually encoded.
    FinishedAudio finished{std::move(*audio), {}, stitched.size()};
    // One report per chunk that has both a template and an array; the arrays are moved into the
    // reports.
    const std::size_t reports = std::min(templates.size(), chunkArrays.size());
    finished.chunks.reserve(reports);
    for (std::size_t k = 0; k < reports; ++k) {
        finished.chunks.push_back(ChunkInfo{templates[k], std::move(chunkArrays[k])});
    }
    return finished;
}

// ---- The whole text

Task<Result<Synth::SynthesisResult>> KokoroSynthesizer::synthesizeDetailed(KokoroSynthesisContext context,
                                                                         SynthesisServices services,
                                                                         SynthesisRequest request) {
    // Steps run in a fixed order: resources, capacities and chunks, entries, pooled arrays,
    // concurrent predictions, joining and finishing, then diagnostics. A failing step returns its
    // error at once, and no later step runs.
    const AppLogger& log = logger();
    KokoroPackageContext& package = services.package;
    const platform::Environment& environment = package.registry.environment();
    // Without an explicit pool the package's shared pool is used.
    if (!context.arrayPool) context.arrayPool = &package.multiArrayPool;
    MultiArrayPool& pool = *context.arrayPool;
    const StandardOutput standardOutput =
        services.standardOutput ? services.standardOutput : StandardOutput(&KokoroSynthesizer::writeToStandardOutput);

    // 1-9: resources.
    log.info("Starting synthesis: '" + request.text + "'");
    log.info(fmt::format("Input length: {} characters", platform::text::graphemeCount(request.text)));
    log.info(fmt::format("Variant preference requested: {}", preferenceLabel(request.variantPreference)));
    if (auto s = co_await ensureLexiconAssets(context); !s) co_return platform::fail(s.error());
    // The download's result is discarded, so synthesis goes on even when it fails.
    if (!hasCachedVoicePayload(request.voice))
        (void)co_await TtsResourceDownloader::ensureVoiceEmbedding(request.voice, package.registry, package.session);
    const auto language = multilingualG2PLanguageFromVoiceID(request.voice);
    // Only a recognised voice language other than American or British English loads the
    // multilingual G2P models; a voice with no recognised language counts as not other here.
    const bool otherLanguage = language && *language != MultilingualG2PLanguage::americanEnglish &&
                               *language != MultilingualG2PLanguage::britishEnglish;
    if (otherLanguage)
        if (auto s = co_await package.multilingualG2PModel.ensureModelsLoaded(); !s) co_return platform::fail(s.error());
    if (auto s = co_await loadModels(context, request.variantPreference); !s) co_return platform::fail(s.error());
    if (auto s = co_await loadLexicon(package); !s) co_return platform::fail(s.error());
    if (auto s = co_await checkOutOfVocabularyWords(request.text, package, standardOutput); !s)
        co_return platform::fail(s.error());
    // The model cache is required from here on.
    if (!context.modelCache) co_return platform::fail(modelCacheMissingError());
    KokoroModelCache& modelCache = *context.modelCache;
    if (!package.vocabulary.isLoaded())
        if (auto s = co_await package.vocabulary.load(); !s) co_return platform::fail(s.error());
    // This copy of the vocabulary feeds both the chunker's allowed tokens and encode.
    const KokoroVocabularyMap vocabulary = package.vocabulary.vocabulary();

    // 10-15: capacities and chunks.
    auto capacities = co_await tokenCapacities(context, request.variantPreference);
    if (!capacities) co_return platform::fail(capacities.error());
    const auto statistics = co_await package.lexiconCache.statistics();
    if (auto s = co_await loadLexicon(package); !s) co_return platform::fail(s.error());
    // Only non-English voices pass a language to the chunker.
    const std::optional<MultilingualG2PLanguage> chunkerLanguage = otherLanguage ? language : std::nullopt;
    const LexiconWordMap wordToPhonemes = package.lexiconCache.wordToPhonemes();
    const LexiconWordMap caseSensitive = package.lexiconCache.caseSensitiveWordToPhonemes();
    KokoroChunker::VocabularyTokens allowed;
    for (const auto& [token, id] : vocabulary) allowed.insert(token);
    const std::shared_ptr<const TtsCustomLexicon> customLexicon = context.customLexicon;
    // Chunks are cut to the long capacity, the most any variant takes; chooseVariant then decides
    // which variant each one needs.
    auto chunks = co_await KokoroChunker::chunk(
        request.text, wordToPhonemes, caseSensitive, customLexicon.get(), capacities->long_, false, allowed,
        request.phoneticOverrides, chunkerLanguage,
        KokoroChunker::Services{package.g2pModel, package.multilingualG2PModel, services.languageServices});
    if (!chunks) co_return platform::fail(chunks.error());
    if (chunks->empty()) co_return platform::fail(failure("No valid words found in text"));

    // 16: entries.
    std::vector<ChunkEntry> entries;
    entries.reserve(chunks->size());
    // Each chunk is encoded and given a variant and a target equal to that variant's capacity.
    // chooseVariant never returns a variant whose capacity is below n, so tokenCount = min(target,
    // n) is n here. The chunk is moved into its entry and must not be used afterwards.
    for (std::size_t i = 0; i < chunks->size(); ++i) {
        TextChunk& chunk = (*chunks)[i];
        auto ids = encode(chunk.phonemes, vocabulary);
        const int n = static_cast<int>(ids.size());
        auto variant = chooseVariant(n, request.variantPreference, *capacities);
        if (!variant) co_return platform::fail(variant.error());
        const int target = capacities->capacity(*variant);
        ChunkInfoTemplate t{{static_cast<int>(i), chunk.text, static_cast<int>(chunk.words.size()), chunk.words,
                             chunk.atoms, chunk.pauseAfterMs, std::min(target, n), *variant},
                            target};
        entries.push_back(ChunkEntry{std::move(chunk), std::move(ids), std::move(t)});
    }
    const std::size_t count = entries.size();
    log.info(count == 1 ? std::string("Text fits in single chunk") : fmt::format("Text split into {} chunks", count));

    // 17-19: embeddings and pooled arrays.
    auto width = co_await modelCache.resolveReferenceDimension();
    if (!width) co_return platform::fail(width.error());
    // One length per chunk, duplicates included; the embeddings come back keyed by length.
    std::vector<int> lengths;
    for (const auto& entry : entries) lengths.push_back(static_cast<int>(entry.inputIds.size()));
    auto embeddings = services.voiceEmbeddings
                          ? services.voiceEmbeddings(request.voice, lengths, *width)
                          : voiceEmbeddingsByTokenCount(request.voice, lengths, *width, environment);
    if (!embeddings) co_return platform::fail(embeddings.error());
    // At least one slot even when count is 0.
    const int slots = std::max<int>(static_cast<int>(count), 1);
    const ml::Shape phaseShape{1, 9};
    if (auto s = co_await pool.preallocate(phaseShape, ml::DataType::float32, slots, true); !s)
        co_return platform::fail(s.error());
    // Token arrays are grouped by target length, two per chunk of that length: one chunk each with
    // targets 48 and 16 reserves two {1, 48} and two {1, 16} int32 arrays.
    std::map<int, int> groups;
    for (const auto& entry : entries) groups[entry.template_.targetTokens] += 1;
    for (const auto& [target, size] : groups) {
        const ml::Shape tokenShape{1, target};
        if (auto s = co_await pool.preallocate(tokenShape, ml::DataType::int32, 2 * size, false); !s)
            co_return platform::fail(s.error());
    }
    const ml::Shape styleShape{1, *width};
    if (auto s = co_await pool.preallocate(styleShape, ml::DataType::float32, slots, false); !s)
        co_return platform::fail(s.error());

    // 20-22: one child per chunk on the worker pool; the first failure
    // cancels the rest, and every child has ended before this returns.
    std::vector<ChunkInfoTemplate> templates;
    templates.reserve(count);
    for (const auto& entry : entries) templates.push_back(entry.template_);
    log.info(fmt::format("Starting audio inference across {} chunk(s)", count));

    const platform::Channel<ChunkOutcome> done;
    // One stop source for all children; the parent's stop is linked to it, so cancelling the
    // caller cancels every chunk.
    std::stop_source group;
    const std::stop_token parentStop = co_await platform::currentStopToken();
    std::optional<std::stop_callback<std::function<void()>>> link;
    // The callback captures group by reference; link is declared after group, so it is destroyed
    // first.
    if (parentStop.stop_possible()) link.emplace(parentStop, std::function<void()>([&group] { group.request_stop(); }));
    std::vector<platform::JoinHandle<void>> children;
    std::vector<ChunkSynthesisResult> results;
    results.reserve(count);
    std::optional<platform::Error> firstError;
    // A cap of 0 would never start a child, so it is raised to 1.
    const std::size_t cap = std::max<std::size_t>(1, services.maxConcurrentPredictions);
    std::size_t received = 0;
    // Runs count + 1 times: passes 0 to count - 1 may wait and then start chunk k, and the last
    // pass only waits. With cap 2 and five chunks, chunks 1 and 2 start at once, each later start
    // waits for one outcome, and the final pass drains the rest.
    for (std::size_t k = 0; k <= count && !firstError; ++k) {
        // Keep at most `cap` in flight; after the last start, wait for all.
        while (!firstError && received < children.size() && (k == count || children.size() - received >= cap)) {
            auto next = co_await done.next();
            // A failing channel read counts as the first error.
            if (!next) {
                firstError = next.error();
                break;
            }
            auto& [index, outcome] = **next;
            ++received;
            if (!outcome) {
                firstError = outcome.error();
                break;
            }
            // Results arrive in completion order, not chunk order.
            results.push_back(ChunkSynthesisResult{index, std::move(outcome->samples), outcome->predictionTime});
        }
        if (k == count || firstError) break;
        const auto& entry = entries[k];
        const auto length = static_cast<int>(entry.inputIds.size());
        const auto embedding = embeddings->find(length);
        // A missing embedding stops the loop before this chunk starts; children already started
        // are then cancelled below.
        if (embedding == embeddings->end()) {
            firstError = failure(fmt::format("Missing voice embedding for chunk {} with {} tokens", k + 1, length));
            break;
        }
        // The child runs on the worker executor under the group's stop token; k and count serve
        // only logging and the outcome tag.
        children.push_back(platform::spawn(services.workers,
                                           runChunk(context, done, static_cast<int>(k), static_cast<int>(count),
                                                    &entry, embedding->second.vector),
                                           group.get_token()));
    }
    // On any failure every child is asked to stop and each is awaited, so none is still running
    // when the first error is returned.
    if (firstError) {
        group.request_stop();
        for (auto& child : children) co_await child;
        done.stopConsuming();
        co_return platform::fail(*firstError);
    }
    // Every outcome has been received, so the parent-stop link is no longer needed.
    link.reset();
    // stitch needs chunk order.
    std::sort(results.begin(), results.end(), [](const auto& a, const auto& b) { return a.index < b.index; });

    // 23-29: join, finish, report.
    std::vector<std::vector<float>> chunkArrays(count);
    auto stitched = stitch(results, templates, chunkArrays);
    // Chunks that all returned no samples fail the synthesis rather than yielding an empty WAV.
    if (stitched.empty()) co_return platform::fail(failure("Synthesis produced no samples"));
    // Per-chunk prediction times are summed, so with chunks running together the total can exceed
    // the wall time; frames are rounded down per chunk.
    double predictionTime = 0;
    std::size_t frames = 0;
    for (const auto& result : results) {
        predictionTime += result.predictionTime;
        frames += result.samples.size() / kSamplesPerFrame;
    }
    auto finished = finish(std::move(stitched), std::move(chunkArrays), templates, request.applyPostProcessing,
                           request.speed);
    if (!finished) co_return platform::fail(finished.error());
    log.notice(fmt::format("Total model prediction time: {:.3f}s for {} chunk(s), {} total {}", predictionTime, count,
                           frames, frames == 1 ? "frame" : "frames"));

    // 30-31: diagnostics.
    Diagnostics diagnostics;
    std::set<Variant> used;
    for (const auto& t : templates) used.insert(t.variant);
    // Footprints are measured only when a cache root exists, and only for variants some chunk
    // used.
    if (auto root = ttsCacheRoot(environment))
        for (auto variant : used)
            diagnostics.variantFootprints[variant] =
                directorySize(*root / "Models" / "kokoro" / std::string(ModelNames::TTS::bundle(variant)));
    diagnostics.lexiconEntryCount = statistics.entryCount;
    // Estimated as two bytes per lexicon character.
    diagnostics.lexiconEstimatedBytes = 2 * statistics.characterCount;
    // Four bytes per float sample of the finished, speed-adjusted audio.
    diagnostics.audioSampleBytes = 4 * static_cast<std::int64_t>(finished->sampleCount);
    diagnostics.outputWavBytes = static_cast<std::int64_t>(finished->audio.size());
    co_return SynthesisResult{std::move(finished->audio), std::move(finished->chunks), std::move(diagnostics)};
}

Task<Result<platform::Bytes>> KokoroSynthesizer::synthesize(KokoroSynthesisContext context, SynthesisServices services,
                                                            SynthesisRequest request) {
    // Timing covers the whole of synthesizeDetailed; graphemes are counted before the request is
    // moved.
    const auto started = std::chrono::steady_clock::now();
    const auto characters = platform::text::graphemeCount(request.text);
    auto result = co_await synthesizeDetailed(std::move(context), services, std::move(request));
    if (!result) co_return platform::fail(result.error());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    logger().info(fmt::format("Total synthesis time: {:.3f}s for {} characters", seconds, characters));
    // Chunk reports and diagnostics are dropped; only the WAV bytes are returned.
    co_return std::move(result->audio);
}

}  // namespace auralith
