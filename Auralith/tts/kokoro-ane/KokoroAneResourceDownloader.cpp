/*
 * Fills the Kokoro model cache on demand and fetches only what is missing. Each ensure method
 * first resolves a folder, from the given directory or from the cache root in the registry's
 * environment, and returns early when existsAt finds every needed file. Whole repositories go
 * through downloads_: checkBundlesCanRunHere must pass before downloadRepo, so bundles for an
 * absent runtime are never transferred. Single files go through fetchToFile, which resolves a URL
 * with registry_, fetches with session_ and writes atomically. A failure in the Mandarin pinyin
 * assets is an error, while a failure in the jieba or g2pW assets is logged and gives nullopt.
 */
#include "Auralith/tts/kokoro-ane/KokoroAneResourceDownloader.h"

#include <array>

#include <fmt/format.h>

#include "Auralith/foundation/AssetDownloader.h"
#include "Auralith/foundation/CacheRoots.h"
#include "Auralith/foundation/ModelNames.h"
#include "platform/text/Unicode.h"

namespace auralith {

namespace fs = std::filesystem;
using C = KokoroAneConstants;
using Asset = KokoroAneResourceDownloader::MandarinAsset;

namespace {

// The tables fix the fetch order. For jieba and g2pW, the first asset that fails stops the assets
// after it.
constexpr std::array<Asset, 2> kPinyinAssets = {Asset{C::pinyinPhrasesFile, C::pinyinPhrasesRemoteFile},
                                                Asset{C::pinyinSingleFile, C::pinyinSingleRemoteFile}};
constexpr std::array<Asset, 3> kJiebaAssets = {Asset{C::jiebaStartFile, C::jiebaStartRemoteFile},
                                               Asset{C::jiebaTransFile, C::jiebaTransRemoteFile},
                                               Asset{C::jiebaEmitFile, C::jiebaEmitRemoteFile}};
constexpr std::array<Asset, 2> kG2pwAssets = {Asset{C::g2pwVocabFile, C::g2pwVocabRemoteFile},
                                              Asset{C::polyphoneCatalogFile, C::polyphoneCatalogRemoteFile}};

// An existing directory returns ok at once. Any failure to create one, whatever its cause, is
// reported as error 513 "fileWriteNoPermission" in NSCocoaErrorDomain with the system message
// attached.
platform::Status createFolder(const fs::path& folder) {
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return platform::ok();
    fs::create_directories(folder, ec);
    if (ec)
        return platform::fail(platform::Error::make("NSCocoaErrorDomain", 513, "fileWriteNoPermission",
                                                    "Could not create " + folder.string() + ": " + ec.message()));
    return platform::ok();
}

}  // namespace

// A function-local static, so the logger is built once, on first use.
const AppLogger& KokoroAneResourceDownloader::logger() {
    static const AppLogger instance("KokoroAneResourceDownloader");
    return instance;
}

// Propagates the cache root's error, or appends modelsFolderName ("Models") to the root.
platform::Result<fs::path> KokoroAneResourceDownloader::defaultCacheDirectory() const {
    auto root = ttsCacheRoot(registry_.environment());
    if (!root) return platform::fail(root.error());
    return *root / modelsFolderName;
}

// A given directory wins as it stands, and is not checked for existence.
platform::Result<fs::path> KokoroAneResourceDownloader::base(const std::optional<fs::path>& directory) const {
    if (directory) return *directory;
    return defaultCacheDirectory();
}

// Keeps "_", letters and characters with a Unicode numeric type, and drops everything else,
// including "/", "." and spaces. So "af heart!" gives "afheart", "../../x" gives "x" and "***"
// gives an empty string.
std::string KokoroAneResourceDownloader::cleanVoiceName(std::string_view voice) {
    std::string name;
    for (const char32_t c : platform::text::toUtf32(voice))
        if (c == U'_' || platform::text::isLetter(c) || platform::text::hasNumericType(c))
            platform::text::appendUtf8(name, c);
    return name;
}

// The check stops at the first missing required name. A complete folder is logged and returned
// without any request. Otherwise the runtime check runs before any transfer, and downloadRepo is
// called with no filter, unlike the "g2p-only" calls for the shared files. The folder path is
// fixed before the download, and only the download's success is used.
platform::Task<platform::Result<fs::path>> KokoroAneResourceDownloader::ensureModels(
    KokoroAneVariant variant, std::optional<fs::path> directory, DownloadUtils::ProgressHandler progress) const {
    auto root = base(directory);
    if (!root) co_return platform::fail(root.error());
    const Repo r = repo(variant);
    const fs::path folder = *root / std::string(r.folderName());
    bool complete = true;
    for (const auto& name : ModelNames::getRequiredModelNames(r))
        if (!existsAt(folder / name)) {
            complete = false;
            break;
        }
    if (complete) {
        logger().info(fmt::format("Ostrel Kokoro models ({}) found in cache at {}", rawValue(variant), folder.string()));
        co_return folder;
    }
    // Nothing is fetched for models that could not run here anyway.
    if (auto runnable = co_await downloads_.checkBundlesCanRunHere(r, *root); !runnable)
        co_return platform::fail(runnable.error());
    logger().info(fmt::format("Downloading Ostrel Kokoro models ({}) from HuggingFace...", rawValue(variant)));
    auto downloaded = co_await downloads_.downloadRepo(r, *root, std::nullopt, std::move(progress));
    if (!downloaded) co_return platform::fail(downloaded.error());
    co_return folder;
}

platform::Task<platform::Status> KokoroAneResourceDownloader::ensureSharedEnglishG2PAssets(
    std::optional<fs::path> directory, DownloadUtils::ProgressHandler progress) const {
    auto root = base(directory);
    if (!root) co_return platform::fail(root.error());
    // The shared files live in the plain kokoro repository's folder and not in a variant's folder.
    // The "g2p-only" filter given to both the check and the download keeps the variant's files
    // out.
    const fs::path folder = *root / std::string(Repo(Repo::kokoro).folderName());
    bool complete = true;
    for (const auto& name : ModelNames::G2P::requiredModels())
        if (!existsAt(folder / name)) {
            complete = false;
            break;
        }
    if (complete) co_return platform::ok();
    if (auto runnable = co_await downloads_.checkBundlesCanRunHere(Repo::kokoro, *root, std::string("g2p-only"));
        !runnable)
        co_return runnable;
    logger().info("Downloading shared kokoro G2P assets from HuggingFace...");
    co_return co_await downloads_.downloadRepo(Repo::kokoro, *root, std::string("g2p-only"), std::move(progress));
}

// The body is fully fetched before anything is written, and a failed fetch returns before the
// write, so the target is left as it was. On success, the result is the body's byte count.
platform::Task<platform::Result<std::size_t>> KokoroAneResourceDownloader::fetchToFile(std::string remotePath,
                                                                                    std::string description,
                                                                                    fs::path target) const {
    auto url = registry_.resolveModel(C::repository, remotePath);
    if (!url) co_return platform::fail(url.error());
    auto body = co_await AssetDownloader::fetchData(*url, std::move(description), session_, logger());
    if (!body) co_return platform::fail(body.error());
    if (auto written = AssetDownloader::writeDataAtomically(*body, target); !written)
        co_return platform::fail(written.error());
    co_return body->size();
}

platform::Task<platform::Result<fs::path>> KokoroAneResourceDownloader::ensureVoicePack(std::string voice,
                                                                                     fs::path folder,
                                                                                     KokoroAneVariant variant) const {
    const std::string name = cleanVoiceName(voice);
    // The message carries the voice as given, not the cleaned name.
    if (name.empty()) co_return platform::fail(toError(KokoroAneError::downloadFailed("Invalid voice name: " + voice)));
    // voicePackFile may put the pack in a subfolder (the Mandarin variant uses "voices/"), so the
    // parent folder is created. An existing file is returned without its content being checked.
    const std::string file = voicePackFile(variant, name);
    const fs::path target = folder / file;
    if (existsAt(target)) co_return target;
    if (auto made = createFolder(target.parent_path()); !made) co_return platform::fail(made.error());
    logger().info(fmt::format("Downloading voice pack '{}' ({}) from HuggingFace...", name, rawValue(variant)));
    // The remote path is prefixed with the repository's subPath when it has one.
    const auto sub = Repo(repo(variant)).subPath();
    const std::string remote = sub ? std::string(*sub) + "/" + file : file;
    auto bytes = co_await fetchToFile(remote, name + " voice pack", target);
    if (!bytes) co_return platform::fail(bytes.error());
    // Integer division, so a pack of 7 bytes logs "0 KB".
    logger().info(fmt::format("Downloaded voice pack '{}' ({} KB)", name, *bytes / 1024));
    co_return target;
}

// Only the pinyin files are fetched here. Any failure is returned as an error, and files fetched
// before it stay cached.
platform::Task<platform::Result<fs::path>> KokoroAneResourceDownloader::ensureMandarinG2PAssets(fs::path folder) const {
    const fs::path dir = folder / std::string(C::mandarinG2PSubdirectory);
    if (auto made = createFolder(dir); !made) co_return platform::fail(made.error());
    for (const auto& asset : kPinyinAssets) {
        if (existsAt(dir / std::string(asset.localName))) continue;
        logger().info(fmt::format("Downloading Mandarin G2P asset '{}' from {}/{}/...", asset.remoteName,
                                  C::repository, C::mandarinAssetsRemotePath));
        const std::string description = "Mandarin G2P asset " + std::string(asset.remoteName);
        auto bytes = co_await fetchToFile(std::string(C::mandarinAssetsRemotePath) + "/" + std::string(asset.remoteName),
                                          description, dir / std::string(asset.localName));
        if (!bytes) co_return platform::fail(bytes.error());
        logger().info(fmt::format("Cached {} ({} KB)", description, *bytes / 1024));
    }
    co_return dir;
}

// The first asset that fails ends the loop with nullopt, so the later ones are not requested.
// Files already cached are kept, so a later call skips them and retries only what is missing.
platform::Task<std::optional<fs::path>> KokoroAneResourceDownloader::ensureJiebaHmmAssets(fs::path folder) const {
    const fs::path dir = folder / std::string(C::mandarinG2PSubdirectory);
    if (auto made = createFolder(dir); !made) {
        logger().warning("Could not create jieba HMM cache dir: " + made.error().description);
        co_return std::nullopt;
    }
    for (const auto& asset : kJiebaAssets) {
        if (existsAt(dir / std::string(asset.localName))) continue;
        logger().info(fmt::format("Downloading jieba HMM asset '{}' from {}/{}/...", asset.remoteName, C::repository,
                                  C::mandarinAssetsRemotePath));
        const std::string description = "jieba HMM asset " + std::string(asset.remoteName);
        auto bytes = co_await fetchToFile(std::string(C::mandarinAssetsRemotePath) + "/" + std::string(asset.remoteName),
                                          description, dir / std::string(asset.localName));
        if (!bytes) {
            logger().warning(fmt::format("Jieba HMM asset '{}' unavailable ({}); HMM segmentation disabled.",
                                         asset.remoteName, bytes.error().description));
            co_return std::nullopt;
        }
        logger().info(fmt::format("Cached {} ({} KB)", description, *bytes / 1024));
    }
    co_return dir;
}

// After the text assets, the compiled model folder must already exist locally; it is never fetched
// here. Without it the result is nullopt and Mandarin G2P runs on the dictionary only.
platform::Task<std::optional<fs::path>> KokoroAneResourceDownloader::ensureG2pwAssets(fs::path folder) const {
    const fs::path dir = folder / std::string(C::g2pwSubdirectory);
    if (auto made = createFolder(dir); !made) {
        logger().info("g2pW assets unavailable (could not create cache dir: " + made.error().description + ")");
        co_return std::nullopt;
    }
    for (const auto& asset : kG2pwAssets) {
        if (existsAt(dir / std::string(asset.localName))) continue;
        const std::string description = "Mandarin g2pW asset " + std::string(asset.remoteName);
        auto bytes = co_await fetchToFile(std::string(C::g2pwRemotePath) + "/" + std::string(asset.remoteName),
                                          description, dir / std::string(asset.localName));
        if (!bytes) {
            logger().info(fmt::format("g2pW asset '{}' unavailable ({}) \u2014 Mandarin G2P will run dict-only",
                                      asset.remoteName, bytes.error().description));
            co_return std::nullopt;
        }
        logger().info(fmt::format("Cached {} ({} KB)", description, *bytes / 1024));
    }
    const fs::path bundle = dir / std::string(C::g2pwModelFile);
    if (!existsAt(bundle)) {
        logger().info("g2pW CoreML bundle missing at " + bundle.string() + " \u2014 Mandarin G2P will run dict-only");
        co_return std::nullopt;
    }
    co_return dir;
}

}  // namespace auralith
