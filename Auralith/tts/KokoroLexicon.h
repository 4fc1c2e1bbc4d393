#pragma once

// The pronunciation dictionary of Kokoro synthesis ("us_lexicon_cache.json":
// lower-case words and case-sensitive words, each mapped to Kokoro phoneme
// tokens), the objects of Kokoro synthesis that exist once per process, and
// the synthesizer's operations around the lexicon: loading it with the tokens
// the vocabulary knows, making sure its file is present, and making sure the
// grapheme-to-phoneme model can serve the words it lacks.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Auralith/foundation/AppLogger.h"
#include "Auralith/foundation/ModelNames.h"
#include "Auralith/foundation/ModelRegistry.h"
#include "Auralith/tts/G2PModel.h"
#include "Auralith/tts/KokoroArrayPool.h"
#include "Auralith/tts/KokoroResources.h"
#include "Auralith/tts/MultilingualG2PModel.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Environment.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Strand.h"
#include "platform/runtime/Task.h"
#include "platform/values/Bytes.h"

namespace auralith {

using LexiconWordMap = std::map<std::string, std::vector<std::string>, std::less<>>;
using KokoroTokenSet = std::set<std::string, std::less<>>;

// Two maps from a word to its phoneme tokens, keeping only allowed tokens.
// Operations run one at a time on the cache's strand; readers get copies.
class KokoroLexiconCache {
public:
    // The decoded file: both members are required.
    struct CachePayload {
        LexiconWordMap lower;
        LexiconWordMap caseSensitive;
        static platform::Result<CachePayload> decode(std::string_view json);
        // "lower" first, then "caseSensitive".
        std::string encode() const;
    };
    struct Statistics {
        std::int64_t entryCount = 0;
        std::int64_t tokenCount = 0;
        std::int64_t characterCount = 0;  // UTF-16 code units of every key and token
    };

    explicit KokoroLexiconCache(platform::Executor& executor);
    virtual ~KokoroLexiconCache() = default;

    LexiconWordMap wordToPhonemes() const;
    LexiconWordMap caseSensitiveWordToPhonemes() const;
    bool isLoaded() const;

    // Loads "<directory>/us_lexicon_cache.json" unless loaded with a
    // non-empty case-sensitive map.
    virtual platform::Task<platform::Status> load(std::filesystem::path directory, KokoroTokenSet allowed);
    virtual platform::Task<Statistics> statistics();
    // Reads, filters and stores one file; false when nothing was stored.
    virtual platform::Task<bool> loadFromFile(std::filesystem::path file, KokoroTokenSet allowed);

private:
    bool loadFromFileOnStrand(const std::filesystem::path& file, const KokoroTokenSet& allowed);

    AppLogger logger_{"KokoroSynthesizer"};
    mutable std::mutex mutex_;
    LexiconWordMap wordToPhonemes_;
    LexiconWordMap caseSensitiveWordToPhonemes_;
    bool isLoaded_ = false;
    platform::Strand strand_;
};

// The objects of Kokoro synthesis that exist once per process; the
// composition root owns one and passes it by reference.
struct KokoroPackageContext {
    KokoroPackageContext(platform::Executor& executor, const ModelRegistry& registry, platform::HttpClient& session);

    const ModelRegistry& registry;
    platform::HttpClient& session;
    G2PModel g2pModel;
    MultilingualG2PModel multilingualG2PModel;
    KokoroVocabulary vocabulary;
    KokoroLexiconCache lexiconCache;
    // The input arrays every whole-model prediction of the process reuses.
    MultiArrayPool multiArrayPool;
};

class KokoroModelCache;
class KokoroLanguageServices;
class TtsCustomLexicon;
struct TextChunk;

// What one synthesis carries down its calls (on whichever thread they run).
// It is passed by value, so a binding reaches the calls and child tasks of
// the operation it was made for and nothing else.
struct KokoroSynthesisContext {
    LexiconAssetManager* lexiconAssets = nullptr;
    KokoroModelCache* modelCache = nullptr;
    MultiArrayPool* arrayPool = nullptr;
    std::shared_ptr<const TtsCustomLexicon> customLexicon;
};

struct KokoroSynthesizer {
    using LexiconCache = KokoroLexiconCache;
    // Where a line for the user's console goes.
    using StandardOutput = std::function<void(std::string_view line)>;

    // Fills the package's lexicon cache from the Kokoro model folder, keeping
    // the tokens of the vocabulary (loaded first when needed).
    static platform::Task<platform::Status> loadLexicon(KokoroPackageContext& package);
    // Has the synthesis's lexicon asset manager fetch the lexicon file when missing.
    static platform::Task<platform::Status> ensureLexiconAssets(KokoroSynthesisContext context);
    // When the text holds words the lexicon lacks, makes sure the English
    // grapheme-to-phoneme model loads; under "CI" a failure only prints a line.
    static platform::Task<platform::Status> checkOutOfVocabularyWords(std::string text, KokoroPackageContext& package,
                                                                      StandardOutput standardOutput);
    // Writes the line and a newline to the process's standard output.
    static void writeToStandardOutput(std::string_view line);

    // ---- Whole models (KokoroModels.cpp)
    using Variant = ModelNames::TTS::Variant;
    using NoiseEngine = std::mt19937_64;
    // The last dimension of "input_ids" (124 when unreadable) and of "ref_s" (256).
    static int inputIdsLength(const platform::ml::Model& model);
    static int referenceDimension(const platform::ml::Model& model);
    // The integer type the model declares for the named input: int64 when it says so, else int32.
    static platform::ml::DataType declaredIntegerType(const platform::ml::Model& model, std::string_view name);
    // Values k · 2^−23 − 1 for k drawn uniformly from 0 … 2^24: [−1, 1], both ends included.
    static std::vector<float> generateNoise(std::size_t count);
    static void generateNoise(std::span<float> destination, NoiseEngine& engine);
    static float noiseValue(std::uint32_t k);
    // S of the [1, S, 9] "source_noise" input: 120000 (5 s), 360000 (15 s).
    static int sourceNoiseFrames(Variant variant);
    static platform::Result<platform::ml::MultiArray> makeSourceNoise(Variant variant);
    // Fresh noise, converted to half floats in one pass into the array's storage.
    static void fillSourceNoise(const platform::ml::MultiArray& array);
    // Bytes of every file below the folder (0 when it cannot be read).
    static std::int64_t directorySize(const std::filesystem::path& directory);
    static platform::Error modelCacheMissingError();
    // Through the context's model cache.
    static platform::Task<platform::Status> loadModels(KokoroSynthesisContext context, std::optional<Variant> variant);
    static platform::Task<platform::Result<platform::ml::Model>> model(KokoroSynthesisContext context, Variant variant);

    // ---- Voice embeddings (KokoroVoiceEmbeddings.cpp)
    struct VoiceEmbeddingPayload {
        std::filesystem::path sourceURL;
        std::shared_ptr<const nlohmann::ordered_json> json;
    };
    struct VoiceEmbeddingData {
        std::string voiceID;
        std::vector<float> vector;
        float l2Norm = 0;
    };
    struct VoiceEmbeddingCacheKey {
        std::string voiceID;
        int phonemeCount = 0;
        friend auto operator<=>(const VoiceEmbeddingCacheKey&, const VoiceEmbeddingCacheKey&) = default;
    };
    static std::vector<std::filesystem::path> voiceFileCandidates(std::string_view voiceID,
                                                                  const std::filesystem::path& workingDirectory,
                                                                  const std::filesystem::path& voicesDirectory);
    static platform::Result<VoiceEmbeddingPayload> loadVoicePayload(
        const std::string& voiceID, const std::vector<std::filesystem::path>& candidates);
    static std::optional<std::vector<float>> parseEmbeddingVector(const nlohmann::ordered_json& value);
    static std::optional<std::vector<float>> extractEmbeddingVector(const nlohmann::ordered_json& value,
                                                                    std::string_view voiceID, int count);
    // The vector for the voice and token count, "af_heart" when the voice has none.
    static platform::Result<VoiceEmbeddingData> voiceEmbedding(const std::string& voiceID, int phonemeCount,
                                                               int expectedWidth,
                                                               const platform::Environment& environment);
    // One vector per distinct token count; the first error ends it.
    static platform::Result<std::map<int, VoiceEmbeddingData>> voiceEmbeddingsByTokenCount(
        const std::string& voiceID, std::span<const int> tokenCounts, int expectedWidth,
        const platform::Environment& environment);
    // The vector as a [1, width] "ref_s" array, width from the context's model cache.
    static platform::Task<platform::Result<platform::ml::MultiArray>> voiceEmbeddingArray(
        KokoroSynthesisContext context, std::string voiceID, int phonemeCount, const platform::Environment& environment);
    // Empties both process-wide voice caches (tests start from nothing).
    static void clearVoiceCaches();
    // Whether the voice's file is already held in the payload cache.
    static bool hasCachedVoicePayload(const std::string& voiceID);

    // ---- One chunk (KokoroChunkInference.cpp)
    struct ChunkSynthesis {
        std::vector<float> samples;  // 24 kHz
        double predictionTime = 0;   // seconds
    };
    static platform::Task<platform::Result<ChunkSynthesis>> synthesizeChunk(KokoroSynthesisContext context,
                                                                            const TextChunk& chunk,
                                                                            std::vector<std::int32_t> inputIds,
                                                                            Variant variant, int targetTokens,
                                                                            std::vector<float> embedding);

    // ---- Whole text (KokoroSynthesisPipeline.h / .cpp)
    struct TokenCapacities;
    struct ChunkDescription;
    struct ChunkInfoTemplate;
    struct ChunkEntry;
    struct ChunkInfo;
    struct Diagnostics;
    struct SynthesisResult;
    struct SynthesisRequest;
    struct SynthesisServices;
    struct ChunkSynthesisResult;
    struct FinishedAudio;
    static const AppLogger& logger();
    // "5s", "15s" or "automatic".
    static std::string_view preferenceLabel(std::optional<Variant> preference);
    static platform::Task<platform::Result<SynthesisResult>> synthesizeDetailed(KokoroSynthesisContext context,
                                                                               SynthesisServices services,
                                                                               SynthesisRequest request);
    // `synthesizeDetailed`'s audio, with the time it took logged.
    static platform::Task<platform::Result<platform::Bytes>> synthesize(KokoroSynthesisContext context,
                                                                       SynthesisServices services,
                                                                       SynthesisRequest request);
    // Through the context's model cache; under automatic choice both are fetched at once.
    static platform::Task<platform::Result<TokenCapacities>> tokenCapacities(KokoroSynthesisContext context,
                                                                            std::optional<Variant> preference);
    static platform::Task<platform::Result<int>> tokenCapacity(KokoroSynthesisContext context,
                                                              std::optional<Variant> preference);
    // The shared vocabulary (loaded first when needed), then `encode`.
    static platform::Task<platform::Result<std::vector<std::int32_t>>> tokenize(KokoroPackageContext& package,
                                                                               std::vector<std::string> phonemes);
    // 0, the id of each known token, 0; an unknown token is skipped with a warning.
    static std::vector<std::int32_t> encode(const std::vector<std::string>& phonemes,
                                            const KokoroVocabularyMap& vocabulary);
    // The variant for a chunk of `n` input ids.
    static platform::Result<Variant> chooseVariant(int n, std::optional<Variant> preference,
                                                   const TokenCapacities& capacities);
    // Joins the results (in index order) into one array, filling
    // `chunkArrays`: silence after a chunk that asks for a pause, else a
    // crossfade of up to 192 samples.
    static std::vector<float> stitch(const std::vector<ChunkSynthesisResult>& results,
                                     const std::vector<ChunkInfoTemplate>& templates,
                                     std::vector<std::vector<float>>& chunkArrays);
    // Speed by repeating (slower) or dropping (faster) samples; pitch changes with it.
    static std::vector<float> adjustSamples(std::span<const float> samples, float speed);
    // Normalised, filtered when asked, sped up or slowed down with its joins
    // kept, encoded as WAV; each chunk's array treated the same way on its own.
    static platform::Result<FinishedAudio> finish(std::vector<float> stitched,
                                                  std::vector<std::vector<float>> chunkArrays,
                                                  const std::vector<ChunkInfoTemplate>& templates,
                                                  bool applyPostProcessing, float speed);
    // Bind one collaborator for the duration of `operation`, which receives
    // the context to pass on: `operation(context)` gives the task to run.
    template <class Operation>
    static auto withLexiconAssets(LexiconAssetManager* assets, KokoroSynthesisContext context, Operation&& operation) {
        context.lexiconAssets = assets;
        return std::forward<Operation>(operation)(std::move(context));
    }
    template <class Operation>
    static auto withModelCache(KokoroModelCache* cache, KokoroSynthesisContext context, Operation&& operation) {
        context.modelCache = cache;
        return std::forward<Operation>(operation)(std::move(context));
    }
    template <class Operation>
    static auto withCustomLexicon(std::shared_ptr<const TtsCustomLexicon> lexicon, KokoroSynthesisContext context,
                                  Operation&& operation) {
        context.customLexicon = std::move(lexicon);
        return std::forward<Operation>(operation)(std::move(context));
    }
    // Trimmed, without bracket characters, each run of white space one blank
    // (SynthesisInput.cpp); fails when nothing is left to speak.
    static platform::Result<std::string> sanitizeInput(std::string_view text);
};

}  // namespace auralith
