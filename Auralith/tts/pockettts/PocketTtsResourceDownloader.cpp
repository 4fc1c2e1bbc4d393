/*
 * Locates the PocketTTS cache folder and makes sure a language pack, the Mimi encoder and voice
 * prompt files are in it, downloading only what is missing. The folder is the caller's directory
 * if one is given, else the TTS cache root from the environment, followed by the models folder and
 * the PocketTTS repository folder. ensureModels returns the language directory that ensureVoice
 * then takes. Each task returns a Result and stops at its first failure. All steps log through one
 * shared logger.
 */
#include "Auralith/tts/pockettts/PocketTtsResourceDownloader.h"

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "Auralith/foundation/AssetDownloader.h"
#include "Auralith/foundation/CacheRoots.h"
#include "Auralith/foundation/ModelNames.h"
#include "Auralith/foundation/Repo.h"
#include "platform/values/Files.h"

namespace auralith::PocketTtsResourceDownloader {

namespace fs = std::filesystem;

namespace {

using Names = ModelNames::PocketTTS;

// The LM step files of the precision not in use.
std::array<std::string, 2> otherPrecisionFiles(PocketTtsPrecision precision) {
    // For fp16 the files named from flowlmStepV2 are the other variant, otherwise those named from
    // flowlmStep; both the .mlmodelc and .mlpackage forms are listed.
    const std::string_view other = precision == PocketTtsPrecision::fp16 ? Names::flowlmStepV2 : Names::flowlmStep;
    return {std::string(other) + ".mlmodelc", std::string(other) + ".mlpackage"};
}

}  // namespace

const AppLogger& logger() {
    // A function-local static, built once on first use and shared by every later call.
    static const AppLogger instance("PocketTtsResourceDownloader");
    return instance;
}

platform::Result<fs::path> repositoryFolder(const std::optional<fs::path>& directory,
                                            const platform::Environment& environment) {
    fs::path root;
    // An explicit directory wins and the environment is then not consulted, so this can fail only
    // when the cache root lookup fails.
    if (directory) {
        root = *directory;
    } else {
        auto cacheRoot = ttsCacheRoot(environment);
        if (!cacheRoot) return platform::fail(cacheRoot.error());
        root = *cacheRoot;
    }
    return root / PocketTtsConstants::modelsDirectoryName / Repo(Repo::pocketTts).folderName();
}

platform::Status removeItem(const fs::path& item) {
    std::error_code ec;
    // The error_code overload reports failure in ec instead of throwing; a path that does not
    // exist is not an error for remove_all.
    fs::remove_all(item, ec);
    if (ec)
        return platform::fail(platform::fileError(platform::FileErrorCode::writeFailed, "Cannot remove", item, ec.message()));
    return platform::ok();
}

void removeOtherPrecisionFiles(const fs::path& languageDirectory, PocketTtsPrecision precision,
                               const ItemRemover& remove) {
    for (const auto& name : otherPrecisionFiles(precision)) {
        const fs::path item = languageDirectory / name;
        // Absent files are skipped, and a failed removal is only logged as a warning, so this
        // cleanup never fails its caller.
        if (!existsAt(item)) continue;
        if (auto removed = remove(item); removed)
            logger().info("Removed unused PocketTTS variant on disk: " + name);
        else
            logger().warning("Failed to remove unused PocketTTS variant " + name + ": " + removed.error().description);
    }
}

platform::Task<platform::Result<fs::path>> ensureModels(PocketTtsDownloadServices services,
                                                        std::optional<fs::path> directory, PocketTtsLanguage language,
                                                        PocketTtsPrecision precision,
                                                        DownloadUtils::ProgressHandler progress) {
    auto repository = repositoryFolder(directory, services.registry.environment());
    if (!repository) co_return platform::fail(repository.error());
    const std::string subdirectory = modelPackPath(language);
    const fs::path languageDirectory = *repository / subdirectory;
    const std::string languageName(rawValue(language));
    const std::string precisionName(name(precision));

    // The required entries are checked in order, stopping at the first missing one; any gap
    // triggers a download of the whole language subdirectory rather than of single files.
    bool complete = true;
    for (const auto& entry : Names::requiredModels(precision))
        if (!existsAt(languageDirectory / entry)) {
            complete = false;
            break;
        }
    // A complete pack returns at once, without touching the network or removing the
    // other-precision files.
    if (complete) {
        logger().info("PocketTTS " + languageName + " (" + precisionName + ") models found in cache");
        co_return languageDirectory;
    }

    logger().info("Downloading PocketTTS " + languageName + " (" + precisionName +
                  ") language pack from HuggingFace (" + subdirectory + ")...");
    auto downloaded =
        co_await services.downloads.downloadSubdirectory(Repo::pocketTts, subdirectory, *repository, std::move(progress));
    // A failed download is returned as it is, and the other-precision cleanup is skipped.
    if (!downloaded) co_return platform::fail(downloaded.error());
    // A missing entry shows when the store loads it; only the other variant goes here.
    removeOtherPrecisionFiles(languageDirectory, precision);
    co_return languageDirectory;
}

platform::Task<platform::Result<fs::path>> ensureMimiEncoder(PocketTtsDownloadServices services,
                                                             std::optional<fs::path> directory) {
    auto repository = repositoryFolder(directory, services.registry.environment());
    if (!repository) co_return platform::fail(repository.error());
    // The encoder sits at repository level, not inside a language directory, so one copy serves
    // every language.
    const fs::path target = *repository / Names::mimiEncoderFile;
    if (existsAt(target)) {
        logger().info("Mimi encoder found in cache");
        co_return target;
    }
    // The repository folder is created before downloading, since nothing may have been stored in
    // it yet.
    if (auto made = createFolders(*repository); !made) co_return platform::fail(made.error());
    logger().info("Downloading Mimi encoder for voice cloning...");
    auto downloaded =
        co_await services.downloads.downloadSubdirectory(Repo::pocketTts, std::string(Names::mimiEncoderFile), *repository);
    if (!downloaded) co_return platform::fail(downloaded.error());
    // The hub may list the folder without the bundle in it.
    if (!existsAt(target))
        co_return platform::fail(toError(PocketTTSError::downloadFailed("Failed to download Mimi encoder model")));
    co_return target;
}

platform::Task<platform::Result<PocketTtsVoiceData>> ensureVoice(PocketTtsDownloadServices services, std::string name,
                                                                 fs::path languageDirectory,
                                                                 PocketTtsLanguage language) {
    // The sanitized name builds the file name and URL; a name that sanitizes to nothing fails
    // before any path is used.
    const std::string voice = PocketTtsConstantsLoader::sanitizedVoiceName(name);
    if (voice.empty()) co_return platform::fail(toError(PocketTTSError::processingFailed("Invalid voice name: " + name)));
    const std::string fileName = voice + ".safetensors";
    const fs::path local = languageDirectory / Names::constantsBinDir / fileName;
    const auto loadLocal = [&]() -> platform::Result<PocketTtsVoiceData> {
        auto loaded = PocketTtsConstantsLoader::loadVoice(name, languageDirectory);
        if (!loaded) return platform::fail(toError(loaded.error()));
        return std::move(*loaded);
    };
    // A voice file already on disk is loaded with no network call; the download path ends in the
    // same loader, so both return the same form.
    if (existsAt(local)) co_return loadLocal();

    const std::string languageName(rawValue(language));
    // The registry resolves the URL from the repository's raw value and the file's path inside the
    // language pack.
    auto url = services.registry.resolveModel(Repo(Repo::pocketTts).rawValue(),
                                              modelPackPath(language) + "/constants_bin/" + fileName);
    if (!url) co_return platform::fail(url.error());
    logger().info("Downloading voice '" + voice + "' for " + languageName + " from HuggingFace (" + fileName + ")...");
    const std::string description = voice + " voice prompt (" + languageName + ")";
    auto body = co_await AssetDownloader::fetchData(*url, description, services.session, logger());
    if (!body) co_return platform::fail(body.error());
    // Written atomically, so an interrupted write leaves no partial file that the existsAt check
    // would accept on the next call.
    if (auto written = AssetDownloader::writeDataAtomically(*body, local); !written)
        co_return platform::fail(written.error());
    // Size in whole KB by integer division; for example 1,500,000 bytes logs as 1464 KB.
    logger().info(fmt::format("Downloaded voice '{}' ({} KB)", voice, body->size() / 1024));
    co_return loadLocal();
}

}  // namespace auralith::PocketTtsResourceDownloader
