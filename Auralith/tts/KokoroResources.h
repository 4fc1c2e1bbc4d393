#pragma once

// The side files of Kokoro synthesis, taken from the Kokoro model repository
// on the model hub and kept in the per-user speech cache: the phoneme
// vocabulary ("vocab_index.json", held in memory by `KokoroVocabulary`), the
// US English lexicon cache ("us_lexicon_cache.json", put on disk by
// `LexiconAssetManager`), and one embedding file per voice
// ("voices/<id>.json"). `TtsResourceDownloader` fetches all three.
//
// The hub client and registry are the package's shared ones, owned by the
// composition root; the registry also gives the environment (HOME, the hub
// address).

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "Auralith/foundation/AppLogger.h"
#include "Auralith/foundation/ModelRegistry.h"
#include "platform/http/HttpClient.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Strand.h"
#include "platform/runtime/Task.h"
#include "platform/values/Bytes.h"

namespace auralith {

using KokoroVocabularyMap = std::map<std::string, std::int32_t, std::less<>>;

// The phoneme vocabulary: symbol → token id. One per process, owned by the
// composition root. Operations run on its strand and give way while a
// download runs, so two callers may both load; the later result wins.
class KokoroVocabulary {
public:
    KokoroVocabulary(platform::Executor& executor, const ModelRegistry& registry, platform::HttpClient& session);
    virtual ~KokoroVocabulary() = default;

    // Snapshots, readable from any thread.
    KokoroVocabularyMap vocabulary() const;
    bool isLoaded() const;

    // The map, loading it first when not loaded yet.
    virtual platform::Task<platform::Result<KokoroVocabularyMap>> getVocabulary();
    // Reads the file (downloading it when missing) and replaces the map; runs
    // also when already loaded. A failure leaves the map as it was.
    virtual platform::Task<platform::Status> load();
    // Puts "vocab_index.json" into the Kokoro folder under `cacheRoot`.
    virtual platform::Task<platform::Status> download(std::filesystem::path cacheRoot);

private:
    platform::Status parseAndStore(const std::filesystem::path& file);

    AppLogger logger_{"com.auralith.tts", "KokoroVocabulary"};
    const ModelRegistry& registry_;
    platform::HttpClient& session_;
    mutable std::mutex mutex_;
    KokoroVocabularyMap vocabulary_;
    bool isLoaded_ = false;
    platform::Strand strand_;
};

// Puts the lexicon cache on disk when it can. Each Kokoro synthesis manager
// makes its own.
class LexiconAssetManager {
public:
    LexiconAssetManager(platform::Executor& executor, const ModelRegistry& registry, platform::HttpClient& session);
    virtual ~LexiconAssetManager() = default;

    // Never fails: a failed download is logged as a warning.
    virtual platform::Task<void> ensureCoreAssets();

private:
    AppLogger logger_{"com.auralith.tts", "LexiconAssetManager"};
    const ModelRegistry& registry_;
    platform::HttpClient& session_;
    platform::Strand strand_;
};

struct TtsResourceDownloader {
    static const AppLogger& logger();

    // The file's path in the Kokoro folder, fetched from the repository when
    // nothing is there yet.
    static platform::Task<platform::Result<std::filesystem::path>> ensureKokoroAsset(std::string fileName,
                                                                                    const ModelRegistry& registry,
                                                                                    platform::HttpClient& session);
    // The voice's embedding JSON from the repository; nothing is written.
    static platform::Task<platform::Result<platform::Bytes>> fetchVoiceEmbeddingJSON(std::string voiceID,
                                                                                    const ModelRegistry& registry,
                                                                                    platform::HttpClient& session);
    // Done once "<voice folder>/<id>.json" exists.
    static platform::Task<platform::Status> ensureVoiceEmbedding(std::string voiceID, const ModelRegistry& registry,
                                                                 platform::HttpClient& session);

    // Letters, digits and "_" only: such an id is safe in a path and a URL.
    static bool isValidVoiceID(std::string_view voiceID);
};

}  // namespace auralith
