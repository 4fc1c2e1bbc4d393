/*
 * Makes sure each set of StyleTTS2 files is on disk before it is used: the default model bundles,
 * the two bundles of a token bucket, the shared lexicon cache and the G2P assets. Each method
 * first checks which names already exist at their paths. Only when something is missing does it
 * log one line and download through the shared download service. Download failures are rewrapped
 * as StyleTTS2 downloadFailed errors, so callers see one error kind whichever repository failed.
 * The models root comes from root(), which the default-model and G2P steps share.
 */
#include "Auralith/tts/styletts2/StyleTTS2ResourceDownloader.h"

#include <fmt/format.h>

#include "Auralith/foundation/CacheRoots.h"
#include "Auralith/foundation/ModelNames.h"
#include "Auralith/tts/KokoroResources.h"
#include "Auralith/tts/styletts2/StyleTTS2Types.h"

namespace auralith {

namespace fs = std::filesystem;

namespace {

// An empty name set counts as present. Only existence is tested, so a truncated or empty entry
// still passes.
bool allPresent(const fs::path& folder, const ModelNameSet& names) {
    for (const auto& name : names)
        if (!existsAt(folder / name)) return false;
    return true;
}

// The detail is passed through bare; the prefix comes from the StyleTTS2 error itself, so callers
// must not add it again.
platform::Error downloadFailed(std::string detail) {
    return toError(StyleTTS2Error::downloadFailed(std::move(detail)));
}

}  // namespace

// A function-local static, so the logger is built once on first use and shared by every instance.
const AppLogger& StyleTTS2ResourceDownloader::logger() {
    static const AppLogger instance("StyleTTS2ResourceDownloader");
    return instance;
}

// An explicit directory is returned unchecked; otherwise the cache location is derived from the
// registry's environment, and that lookup can fail.
platform::Result<fs::path> StyleTTS2ResourceDownloader::root(const std::optional<fs::path>& directory) const {
    if (directory) return *directory;
    return ttsModelsCacheDirectory(registry_.environment());
}

platform::Task<platform::Result<fs::path>> StyleTTS2ResourceDownloader::ensureModels(
    std::optional<fs::path> directory, DownloadUtils::ProgressHandler progress) const {
    auto base = root(directory);
    if (!base) co_return platform::fail(base.error());
    const fs::path folder = *base / std::string(Repo(Repo::styletts2).folderName());
    // A warm cache returns here without any request; the info line is the only side effect.
    if (allPresent(folder, ModelNames::StyleTTS2::requiredModels())) {
        logger().info("StyleTTS2 default models found in cache at " + folder.string());
        co_return folder;
    }
    logger().info("Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace\u2026");
    // The whole repository is requested with no variant into the base root. The returned folder is
    // not re-checked afterwards, so success relies on the download having filled it.
    auto downloaded = co_await downloads_.downloadRepo(Repo::styletts2, *base, std::nullopt, std::move(progress));
    // Only the inner description is kept, so the message carries the downloadFailed prefix once.
    if (!downloaded) co_return platform::fail(downloadFailed(downloaded.error().description));
    co_return folder;
}

platform::Task<platform::Status> StyleTTS2ResourceDownloader::ensureBucket(std::int64_t bucketSize,
                                                                          fs::path folder) const {
    // Bounding the size before the narrowing cast keeps it within int. Anything outside the range
    // yields an empty set and so noBucketAvailable, as does an in-range size with no bundles, e.g.
    // 100.
    const bool known = bucketSize >= 0 && bucketSize <= 1 << 20;
    const auto names = known ? ModelNames::StyleTTS2::bucketModels(static_cast<int>(bucketSize)) : ModelNameSet{};
    // This refusal happens before any existence check or request, so the folder is never touched
    // or created.
    if (names.empty()) co_return platform::fail(toError(StyleTTS2Error::noBucketAvailable(bucketSize)));
    std::vector<std::string> missing;
    // Only absent bundles are collected. With T=128 and the BERT bundle already present, one
    // bundle is fetched and the log says "(1 bundles)".
    for (const auto& name : names)
        if (!existsAt(folder / name)) missing.push_back(name);
    if (missing.empty()) co_return platform::ok();
    logger().info(fmt::format("Fetching StyleTTS2 bucket T={} ({} bundles)", bucketSize, missing.size()));
    // Fetches run one after another and stop at the first failure; bundles fetched earlier stay on
    // disk for the next call.
    for (const auto& name : missing) {
        // Bucket bundles sit at the top of the repository, outside its model subfolder.
        auto fetched = co_await downloads_.downloadSubdirectory(Repo::styletts2, name, folder);
        if (!fetched)
            co_return platform::fail(downloadFailed(fmt::format("bucket T={} bundle {} \u2014 {}", bucketSize, name,
                                                                fetched.error().description)));
    }
    co_return platform::ok();
}

platform::Task<platform::Result<fs::path>> StyleTTS2ResourceDownloader::ensureLexiconCache() const {
    // Delegates to the Kokoro downloader, so the file lands in the default Kokoro folder whatever
    // root other calls use; the folder containing the file is returned.
    auto file = co_await TtsResourceDownloader::ensureKokoroAsset("us_lexicon_cache.json", registry_, session_);
    if (!file) co_return platform::fail(downloadFailed("us_lexicon_cache.json: " + file.error().description));
    co_return file->parent_path();
}

platform::Task<platform::Status> StyleTTS2ResourceDownloader::ensureG2PAssets(
    std::optional<fs::path> directory, DownloadUtils::ProgressHandler progress) const {
    auto base = root(directory);
    if (!base) co_return platform::fail(base.error());
    const fs::path folder = *base / std::string(Repo(Repo::kokoro).folderName());
    if (allPresent(folder, ModelNames::G2P::requiredModels())) co_return platform::ok();
    logger().info("Downloading kokoro G2P CoreML assets (g2p-only variant) from HuggingFace\u2026");
    // The "g2p-only" variant limits the Kokoro download to the G2P files rather than the whole
    // repository.
    auto downloaded =
        co_await downloads_.downloadRepo(Repo::kokoro, *base, std::string("g2p-only"), std::move(progress));
    if (!downloaded) co_return platform::fail(downloadFailed("kokoro G2P assets: " + downloaded.error().description));
    co_return platform::ok();
}

}  // namespace auralith
