#pragma once

// Puts on disk what the StyleTTS2 voice loads: the eight default stage
// bundles, the two extra bundles of a token bucket, the US English lexicon
// cache shared with the Kokoro voice and the English G2P files. Only presence
// is checked (anything at a path counts); contents are the loaders' business.
//
// Keeps no state: it holds the package's download service, hub client and
// registry (owned by the composition root); the registry's environment gives
// HOME. Calls may run concurrently; two that fetch the same missing files
// both fetch (the download service skips what has arrived meanwhile).

#include <cstdint>
#include <filesystem>
#include <optional>

#include "Auralith/foundation/AppLogger.h"
#include "Auralith/foundation/DownloadUtils.h"
#include "Auralith/foundation/ModelRegistry.h"
#include "platform/http/HttpClient.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Task.h"

namespace auralith {

class StyleTTS2ResourceDownloader {
public:
    StyleTTS2ResourceDownloader(DownloadUtils& downloads, platform::HttpClient& session, const ModelRegistry& registry)
        : downloads_(downloads), session_(session), registry_(registry) {}
    virtual ~StyleTTS2ResourceDownloader() = default;

    static const AppLogger& logger();

    // <root>/styletts2 once the eight default bundles are there; root is
    // `directory` or the package's model cache.
    virtual platform::Task<platform::Result<std::filesystem::path>> ensureModels(
        std::optional<std::filesystem::path> directory = std::nullopt,
        DownloadUtils::ProgressHandler progress = {}) const;
    // The bucket's BERT and sampler bundles in `folder`; only 64, 128 and 256 have any.
    virtual platform::Task<platform::Status> ensureBucket(std::int64_t bucketSize, std::filesystem::path folder) const;
    // The folder holding "us_lexicon_cache.json": always the default Kokoro
    // folder, whatever models root the caller uses.
    virtual platform::Task<platform::Result<std::filesystem::path>> ensureLexiconCache() const;
    // The three English G2P files in <root>/kokoro.
    virtual platform::Task<platform::Status> ensureG2PAssets(
        std::optional<std::filesystem::path> directory = std::nullopt,
        DownloadUtils::ProgressHandler progress = {}) const;

    const ModelRegistry& registry() const { return registry_; }

private:
    platform::Result<std::filesystem::path> root(const std::optional<std::filesystem::path>& directory) const;

    DownloadUtils& downloads_;
    platform::HttpClient& session_;
    const ModelRegistry& registry_;
};

}  // namespace auralith
