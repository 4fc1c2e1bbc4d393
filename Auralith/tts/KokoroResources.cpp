/*
 * Fetches and caches the Kokoro side files under the speech cache root's "Models/kokoro" folder
 * and loads the phoneme vocabulary into memory. `KokoroVocabulary` runs on its strand:
 * `getVocabulary` calls `load` only while nothing is loaded, `load` calls `download` when the file
 * is absent, and `parseAndStore` swaps the parsed map in under the mutex. `LexiconAssetManager`
 * and the voice-embedding calls go through the static `TtsResourceDownloader` helpers. In each of
 * these, an existing file on disk is used as is, without a request, and downloads are written with
 * `AssetDownloader::writeDataAtomically`.
 */
#include "Auralith/tts/KokoroResources.h"

#include <nlohmann/json.hpp>

#include "Auralith/foundation/AssetDownloader.h"
#include "Auralith/foundation/CacheRoots.h"
#include "Auralith/tts/Seq2SeqSupport.h"
#include "Auralith/tts/TtsCore.h"
#include "platform/values/Files.h"
#include "platform/values/Json.h"

namespace auralith {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVocabularyFile = "vocab_index.json";

// Every Kokoro file sits in this folder under the cache root; `ensureKokoroAsset` builds the same
// "Models/kokoro" path by hand, so the two must stay in step.
fs::path kokoroFolderUnder(const fs::path& root) { return root / "Models" / "kokoro"; }

// `ttsCacheRoot` + `relative`, created with its parents.
platform::Result<fs::path> ensureCacheFolder(const platform::Environment& environment, const fs::path& relative) {
    auto root = ttsCacheRoot(environment);
    // A missing cache root fails the whole call before any folder is made.
    if (!root) return platform::fail(root.error());
    const fs::path folder = *root / relative;
    if (auto made = createFolders(folder); !made) return platform::fail(made.error());
    return folder;
}

// Descriptors from here write through `writeDataAtomically`.
AssetDownloader::Descriptor dataDescriptor(std::string description, platform::Url remote, fs::path destination) {
    return {std::move(description), std::move(remote), std::move(destination), true,
            AssetDownloader::TransferMode::data(AssetDownloader::writeDataAtomically)};
}

}  // namespace

// ---- KokoroVocabulary ----------------------------------------------------------

KokoroVocabulary::KokoroVocabulary(platform::Executor& executor, const ModelRegistry& registry,
                                   platform::HttpClient& session)
    : registry_(registry), session_(session), strand_(executor) {}

// Returns a copy taken under the lock, so callers never hold a reference into `vocabulary_` while
// `parseAndStore` replaces it.
KokoroVocabularyMap KokoroVocabulary::vocabulary() const {
    std::lock_guard lock(mutex_);
    return vocabulary_;
}

bool KokoroVocabulary::isLoaded() const {
    std::lock_guard lock(mutex_);
    return isLoaded_;
}

platform::Task<platform::Result<KokoroVocabularyMap>> KokoroVocabulary::getVocabulary() {
    co_await platform::resumeOn(strand_);
    // The check and the load are not atomic: another coroutine on the strand can load while this
    // one awaits, and the last `parseAndStore` to finish decides the map.
    if (!isLoaded()) {
        if (auto loaded = co_await load(); !loaded) co_return platform::fail(loaded.error());
    }
    // Read again after loading, so the returned map is whatever was stored last, not necessarily
    // this call's own parse.
    co_return vocabulary();
}

platform::Task<platform::Status> KokoroVocabulary::load() {
    co_await platform::resumeOn(strand_);
    auto root = ttsCacheRoot(registry_.environment());
    if (!root) co_return platform::fail(root.error());
    const fs::path file = kokoroFolderUnder(*root) / kVocabularyFile;
    // The error_code overload keeps `exists` from throwing; on an error it yields false, so an
    // unreadable path is treated as missing and a download is tried.
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        logger_.info("Vocabulary file not found in cache, downloading...");
        if (auto downloaded = co_await download(*root); !downloaded) co_return platform::fail(downloaded.error());
    }
    // Runs even when the map is already loaded, so each `load` rereads the file and replaces the
    // map.
    co_return parseAndStore(file);
}

platform::Status KokoroVocabulary::parseAndStore(const fs::path& file) {
    auto bytes = platform::readFile(file);
    if (!bytes) {
        logger_.error("Failed to read vocabulary at " + file.string() + ": " + bytes.error().description);
        return platform::fail(
            toError(TTSError::processingFailed("Failed to read Kokoro vocabulary: " + bytes.error().description)));
    }
    // A decode failure becomes a null JSON value, so an empty or malformed file takes the same
    // "Unexpected format" path as a JSON array.
    const auto json = platform::decodeJsonSorted(platform::ByteView(*bytes)).value_or(nlohmann::json());
    if (!json.is_object()) {
        logger_.error("Unexpected vocabulary JSON structure");
        return platform::fail(toError(TTSError::processingFailed("Unexpected Kokoro vocabulary format")));
    }
    const auto vocab = json.find("vocab");
    if (vocab == json.end() || !vocab->is_object()) {
        logger_.error("Missing 'vocab' key in vocabulary JSON");
        return platform::fail(toError(TTSError::processingFailed("Missing 'vocab' key in Kokoro vocabulary")));
    }
    bool integerForm = true;
    // The map counts as the integer form only if every id is an integer; an empty "vocab" object
    // stays integer form, and a single float such as 2.9 switches the whole map to the generic
    // form.
    for (const auto& [symbol, id] : vocab->items()) integerForm = integerForm && id.is_number_integer();
    KokoroVocabularyMap map;
    for (const auto& [symbol, id] : vocab->items())
        if (auto value = vocabularyId(id, symbol, !integerForm, logger_)) map.emplace(symbol, *value);
    // Taken before the move below empties `map`.
    const auto count = map.size();
    {
        // Only this block touches shared state, so every earlier failure return leaves the
        // previous map and `isLoaded_` as they were.
        std::lock_guard lock(mutex_);
        vocabulary_ = std::move(map);
        isLoaded_ = true;
    }
    logger_.info("Loaded " + std::to_string(count) + " vocabulary entries from " +
                 (integerForm ? "integer map" : "generic map"));
    return platform::ok();
}

platform::Task<platform::Status> KokoroVocabulary::download(fs::path cacheRoot) {
    co_await platform::resumeOn(strand_);
    const fs::path folder = kokoroFolderUnder(cacheRoot);
    // Makes the folder here because `load` only checks for the file and does not create anything.
    if (auto made = createFolders(folder); !made) co_return platform::fail(made.error());
    auto remote = registry_.resolveModel(TtsConstants::kokoroRepository, kVocabularyFile);
    if (!remote) co_return platform::fail(remote.error());
    auto stored = co_await AssetDownloader::ensure(
        dataDescriptor(std::string(kVocabularyFile), *remote, folder / kVocabularyFile), session_, logger_);
    if (!stored) {
        logger_.error("Failed to download vocabulary: " + stored.error().description);
        co_return platform::fail(
            toError(TTSError::downloadFailed("Failed to obtain Kokoro vocabulary: " + stored.error().description)));
    }
    co_return platform::ok();
}

// ---- LexiconAssetManager -------------------------------------------------------

LexiconAssetManager::LexiconAssetManager(platform::Executor& executor, const ModelRegistry& registry,
                                         platform::HttpClient& session)
    : registry_(registry), session_(session), strand_(executor) {}

platform::Task<void> LexiconAssetManager::ensureCoreAssets() {
    co_await platform::resumeOn(strand_);
    // The returned path is not used; only the failure is reported.
    auto asset = co_await TtsResourceDownloader::ensureKokoroAsset("us_lexicon_cache.json", registry_, session_);
    if (!asset) logger_.warning("Failed to download lexicon cache: " + asset.error().description);
}

// ---- TtsResourceDownloader -----------------------------------------------------

const AppLogger& TtsResourceDownloader::logger() {
    static const AppLogger instance("TtsResourceDownloader");
    return instance;
}

bool TtsResourceDownloader::isValidVoiceID(std::string_view voiceID) {
    if (voiceID.empty()) return false;
    for (const char c : voiceID) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

platform::Task<platform::Result<fs::path>> TtsResourceDownloader::ensureKokoroAsset(std::string fileName,
                                                                                   const ModelRegistry& registry,
                                                                                   platform::HttpClient& session) {
    // The folder is created before the existence check, even when the download later fails.
    auto folder = ensureCacheFolder(registry.environment(), fs::path("Models") / "kokoro");
    if (!folder) co_return platform::fail(folder.error());
    const fs::path destination = *folder / fileName;
    // Checked before `resolveModel`, so a file already on disk needs no valid hub address.
    if (existsAt(destination)) co_return destination;
    auto remote = registry.resolveModel(TtsConstants::kokoroRepository, fileName);
    if (!remote) co_return platform::fail(remote.error());
    auto stored = co_await AssetDownloader::ensure(dataDescriptor(fileName, *remote, destination), session, logger());
    // Any download failure is reported as `modelNotFound`, not `downloadFailed` as in
    // `KokoroVocabulary::download`.
    if (!stored)
        co_return platform::fail(
            toError(TTSError::modelNotFound("Failed to download " + fileName + ": " + stored.error().description)));
    co_return destination;
}

namespace {

// Both voice calls build the same text, so an id rejected by either call gives an identical error.
platform::Error invalidVoiceID(const std::string& voiceID) {
    return toError(TTSError::modelNotFound("Voice embedding JSON unavailable for " + voiceID + ": invalid voice id"));
}

}  // namespace

platform::Task<platform::Result<platform::Bytes>> TtsResourceDownloader::fetchVoiceEmbeddingJSON(
    std::string voiceID, const ModelRegistry& registry, platform::HttpClient& session) {
    // Checked before any URL is built from it.
    if (!isValidVoiceID(voiceID)) co_return platform::fail(invalidVoiceID(voiceID));
    // The remote path mirrors the local layout, "voices/<id>.json" under the Kokoro repository.
    auto remote = registry.resolveModel(TtsConstants::kokoroRepository, "voices/" + voiceID + ".json");
    if (!remote) co_return platform::fail(remote.error());
    auto body = co_await AssetDownloader::fetchData(*remote, voiceID + " voice embedding JSON", session, logger());
    if (!body)
        co_return platform::fail(toError(TTSError::modelNotFound("Voice embedding JSON unavailable for " + voiceID +
                                                                 ": " + body.error().description)));
    logger().info("Downloaded voice embedding JSON for " + voiceID);
    co_return std::move(*body);
}

platform::Task<platform::Status> TtsResourceDownloader::ensureVoiceEmbedding(std::string voiceID,
                                                                            const ModelRegistry& registry,
                                                                            platform::HttpClient& session) {
    // Checked before any path is built from it, so "../x" never leaves the voice folder.
    if (!isValidVoiceID(voiceID)) co_return platform::fail(invalidVoiceID(voiceID));
    // Voice files go in their own "voices" subfolder of the Kokoro folder.
    auto folder = ensureCacheFolder(registry.environment(), fs::path("Models") / "kokoro" / "voices");
    if (!folder) co_return platform::fail(folder.error());
    const fs::path destination = *folder / (voiceID + ".json");
    // An existing file counts as done and is not checked for content.
    if (existsAt(destination)) co_return platform::ok();
    // Validates the id again and maps fetch failures to `modelNotFound`; on failure nothing is
    // written, so no partial file is left.
    auto body = co_await fetchVoiceEmbeddingJSON(voiceID, registry, session);
    if (!body) co_return platform::fail(body.error());
    if (auto written = AssetDownloader::writeDataAtomically(*body, destination); !written)
        co_return platform::fail(written.error());
    logger().info("Voice embedding cached: " + voiceID);
    co_return platform::ok();
}

}  // namespace auralith
