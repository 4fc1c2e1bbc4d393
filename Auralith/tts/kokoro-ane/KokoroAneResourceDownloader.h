#pragma once

// Puts the files of the Neural-Engine Kokoro voice into the model cache,
// fetching only what is missing: a variant's stage models and vocabulary
// (whole-repository transfer), the shared English grapheme-to-phoneme files,
// single voice packs and the Mandarin front end's assets (single files,
// written atomically). Nothing is loaded here; before a repository transfer
// the hub's bundles are checked to run here (their manifests only), so none
// is fetched for a runtime this process does not have.
//
// Keeps no state: it holds the package's shared download service, hub client
// and registry (owned by the composition root); the registry's environment
// gives HOME.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Auralith/foundation/AppLogger.h"
#include "Auralith/foundation/DownloadUtils.h"
#include "Auralith/foundation/ModelRegistry.h"
#include "Auralith/tts/kokoro-ane/KokoroAneTypes.h"
#include "platform/http/HttpClient.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Task.h"

namespace auralith {

class KokoroAneResourceDownloader {
public:
    static constexpr std::string_view modelsFolderName = "Models";

    struct MandarinAsset {
        std::string_view localName;
        std::string_view remoteName;
    };

    KokoroAneResourceDownloader(DownloadUtils& downloads, platform::HttpClient& session, const ModelRegistry& registry)
        : downloads_(downloads), session_(session), registry_(registry) {}
    virtual ~KokoroAneResourceDownloader() = default;

    static const AppLogger& logger();

    // <home>/.cache/auralith/Models; creates <home>/.cache/auralith when missing.
    platform::Result<std::filesystem::path> defaultCacheDirectory() const;
    // The variant's cache folder, after fetching the repository when a required name is missing.
    virtual platform::Task<platform::Result<std::filesystem::path>> ensureModels(
        KokoroAneVariant variant, std::optional<std::filesystem::path> directory = std::nullopt,
        DownloadUtils::ProgressHandler progress = {}) const;
    virtual platform::Task<platform::Status> ensureSharedEnglishG2PAssets(
        std::optional<std::filesystem::path> directory = std::nullopt,
        DownloadUtils::ProgressHandler progress = {}) const;
    // The pack file; the name keeps only letters, numbers and "_", so it cannot leave the folder.
    virtual platform::Task<platform::Result<std::filesystem::path>> ensureVoicePack(std::string voice,
                                                                            std::filesystem::path folder,
                                                                            KokoroAneVariant variant) const;
    platform::Task<platform::Result<std::filesystem::path>> ensureMandarinG2PAssets(std::filesystem::path folder) const;
    // Never fail: a failure is logged and gives nothing.
    platform::Task<std::optional<std::filesystem::path>> ensureJiebaHmmAssets(std::filesystem::path folder) const;
    platform::Task<std::optional<std::filesystem::path>> ensureG2pwAssets(std::filesystem::path folder) const;

    // The voice name with everything but letters, numbers and "_" removed.
    static std::string cleanVoiceName(std::string_view voice);

private:
    platform::Result<std::filesystem::path> base(const std::optional<std::filesystem::path>& directory) const;
    // Fetches one repository file into `target` atomically; returns the byte count.
    platform::Task<platform::Result<std::size_t>> fetchToFile(std::string remotePath, std::string description,
                                                              std::filesystem::path target) const;

    DownloadUtils& downloads_;
    platform::HttpClient& session_;
    const ModelRegistry& registry_;
};

}  // namespace auralith
