/*
 * Puts model files on disk through three ensure operations, each checking local paths first and
 * fetching only what is absent. ensureModels resolves the cache base, downloads the whole
 * repository when any required bundle is missing, then fetches the speech embedding table.
 * ensureTextFrontendAssets does the same for the tokenizer folder and the runtime text table.
 * ensureVoice fetches a voice's tensors and metadata one file at a time. Single files are resolved
 * against the registry and moved into place by the asset downloader, after their folder has been
 * created.
 */
#include "Auralith/tts/cosyvoice3/CosyVoice3ResourceDownloader.h"

#include "Auralith/foundation/AssetDownloader.h"
#include "Auralith/foundation/CacheRoots.h"
#include "Auralith/foundation/ModelNames.h"
#include "Auralith/foundation/Repo.h"
#include "Auralith/tts/cosyvoice3/CosyVoice3Constants.h"
#include "platform/text/Unicode.h"

namespace auralith {

namespace fs = std::filesystem;

namespace {

using Names = ModelNames::CosyVoice3;

// Describes one file transfer whose download is moved onto `destination`, replacing anything
// already there.
AssetDownloader::Descriptor fileDescriptor(std::string description, platform::Url remote, fs::path destination) {
    return {std::move(description), std::move(remote), std::move(destination), true,
            AssetDownloader::TransferMode::file(&AssetDownloader::moveReplacingItem)};
}

}  // namespace

const AppLogger& CosyVoice3ResourceDownloader::logger() {
    // A function-local static, built on first use and shared by every call and instance.
    static const AppLogger instance("CosyVoice3ResourceDownloader");
    return instance;
}

bool CosyVoice3ResourceDownloader::isValidVoiceId(const std::string& voiceId) {
    // Keeps only the allowed characters and compares the result with the input, so any other
    // character makes them differ. For example, "ana_2" is kept whole, while "../ana" keeps "ana"
    // and is refused.
    std::u32string kept;
    for (const char32_t c : platform::text::toUtf32(voiceId))
        if (platform::text::isLetter(c) || platform::text::hasNumericType(c) || c == U'-' || c == U'_') kept += c;
    // An empty id keeps nothing and is refused.
    return !kept.empty() && platform::text::fromUtf32(kept) == voiceId;
}

platform::Task<platform::Result<fs::path>> CosyVoice3ResourceDownloader::fetchTable(fs::path repoDirectory,
                                                                                   std::string fileName,
                                                                                   std::string description) const {
    const fs::path local = repoDirectory / Names::Sidecar::embeddingsDir / fileName;
    // An existing file is returned as is, with no network access and no check of its contents.
    if (existsAt(local)) co_return local;
    // The remote path mirrors the local one below the repository: embeddingsDir/fileName.
    auto url = registry_.resolveModel(repository, std::string(Names::Sidecar::embeddingsDir) + "/" + fileName);
    if (!url) co_return platform::fail(url.error());
    co_return co_await AssetDownloader::ensure(fileDescriptor(std::move(description), *url, local), session_,
                                               logger());
}

platform::Task<platform::Result<fs::path>> CosyVoice3ResourceDownloader::ensureModels(
    std::optional<fs::path> directory, DownloadUtils::ProgressHandler progress) const {
    fs::path base;
    // An explicit directory wins; only without one is the cache root looked up, and a failure
    // there is returned.
    if (directory) {
        base = *directory;
    } else {
        auto root = ttsCacheRoot(registry_.environment());
        if (!root) co_return platform::fail(root.error());
        base = *root;
    }
    const fs::path models = base / CosyVoice3Constants::Files::modelsDirectory;
    const fs::path repo = models / std::string(Repo(Repo::cosyvoice3).folderName());

    // A single missing bundle leads to a download of the whole repository into the models folder.
    bool complete = true;
    for (const auto& name : Names::requiredModels())
        if (!existsAt(repo / name)) {
            complete = false;
            break;
        }
    if (complete) {
        logger().info("CosyVoice3 .mlmodelc bundles found in cache");
    } else {
        logger().info("Downloading CosyVoice3 .mlmodelc bundles from HuggingFace...");
        auto downloaded = co_await downloads_.downloadRepo(Repo::cosyvoice3, models, std::nullopt, std::move(progress));
        if (!downloaded) co_return platform::fail(downloaded.error());
    }

    // The embeddings folder must exist before the downloaded table is moved into it, so it is made
    // even when the bundles were already cached.
    if (auto made = createFolders(repo / Names::Sidecar::embeddingsDir); !made) co_return platform::fail(made.error());
    auto table = co_await fetchTable(repo, std::string(Names::Sidecar::speechEmbeddings),
                                     "CosyVoice3 speech embedding table");
    if (!table) co_return platform::fail(table.error());
    // Returns the repository folder, not the table path; the table lies beneath it.
    co_return repo;
}

platform::Task<platform::Result<CosyVoice3ResourceDownloader::TextFrontendPaths>>
CosyVoice3ResourceDownloader::ensureTextFrontendAssets(fs::path repoDirectory) const {
    const fs::path tokenizer = repoDirectory / Names::Sidecar::tokenizerDir;
    bool complete = true;
    // If any of the three tokenizer files is missing, the whole tokenizer subdirectory is
    // downloaded.
    for (const auto name : {Names::Sidecar::vocab, Names::Sidecar::merges, Names::Sidecar::specialTokens})
        if (!existsAt(tokenizer / name)) {
            complete = false;
            break;
        }
    if (!complete) {
        logger().info("Downloading CosyVoice3 tokenizer assets\u2026");
        auto fetched = co_await downloads_.downloadSubdirectory(
            Repo::cosyvoice3, std::string(Names::Sidecar::tokenizerDir), repoDirectory);
        if (!fetched) co_return platform::fail(fetched.error());
    }

    // Made here as well, so this call does not depend on ensureModels having run first.
    if (auto made = createFolders(repoDirectory / Names::Sidecar::embeddingsDir); !made)
        co_return platform::fail(made.error());
    auto table = co_await fetchTable(repoDirectory, std::string(Names::Sidecar::runtimeEmbeddings),
                                     "CosyVoice3 runtime text embedding table (542 MB)");
    if (!table) co_return platform::fail(table.error());
    // The special tokens path is built from the tokenizer folder; that file was among those
    // checked above.
    co_return TextFrontendPaths{tokenizer, *table, tokenizer / Names::Sidecar::specialTokens};
}

platform::Task<platform::Result<fs::path>> CosyVoice3ResourceDownloader::ensureVoice(std::string voiceId,
                                                                                    fs::path repoDirectory) const {
    // Checked before any folder is made: the id becomes part of a path.
    if (!isValidVoiceId(voiceId))
        co_return cosyVoice3Failure(CosyVoice3Error::invalidShape("invalid voice id: " + voiceId));
    const fs::path voices = repoDirectory / Names::Sidecar::voicesDir;
    if (auto made = createFolders(voices); !made) co_return platform::fail(made.error());

    struct Entry {
        std::string fileName;
        const char* label;
    };
    // Tensors first, then metadata, each skipped when present. A failure on the first returns
    // before the second is tried.
    for (const Entry& entry : {Entry{voiceId + ".safetensors", "voice tensors"}, Entry{voiceId + ".json", "voice metadata"}}) {
        const fs::path local = voices / entry.fileName;
        if (existsAt(local)) continue;
        // base + "/" + repository + "/resolve/main/voices/" + file; invalidURL with that text otherwise.
        auto url = registry_.resolveModel(repository, std::string(Names::Sidecar::voicesDir) + "/" + entry.fileName);
        if (!url) co_return platform::fail(url.error());
        auto fetched = co_await AssetDownloader::ensure(
            fileDescriptor(voiceId + " " + entry.label, *url, local), session_, logger());
        if (!fetched) co_return platform::fail(fetched.error());
    }
    // Returns the tensors path; the metadata file sits beside it as "<voiceId>.json".
    co_return voices / (voiceId + ".safetensors");
}

}  // namespace auralith
