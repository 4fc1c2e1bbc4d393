#pragma once

// Puts on disk every file a CosyVoice3 model set needs: the four compiled
// stage bundles with the speech-token table, the tokenizer files with the
// runtime text table, and the two files of a voice prompt. Presence is a plain
// existence test; a file already there is trusted and never fetched again.
//
// Keeps no state besides the shared logger: it holds the package's download
// service, HTTP session and registry (owned by the composition root). Two calls
// for the same folder may both fetch a missing file; the later move wins.

#include <filesystem>
#include <optional>
#include <string>

#include "Auralith/foundation/AppLogger.h"
#include "Auralith/foundation/DownloadUtils.h"
#include "Auralith/foundation/ModelRegistry.h"
#include "platform/http/HttpClient.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Task.h"

namespace auralith {

class CosyVoice3ResourceDownloader {
public:
    struct TextFrontendPaths {
        std::filesystem::path tokenizerDirectory;
        std::filesystem::path runtimeEmbeddingsFile;
        std::filesystem::path specialTokensFile;
        friend bool operator==(const TextFrontendPaths&, const TextFrontendPaths&) = default;
    };

    static constexpr const char* repository = "Corvexa/CosyVoice3-0.5B-coreml";

    CosyVoice3ResourceDownloader(DownloadUtils& downloads, platform::HttpClient& session, const ModelRegistry& registry)
        : downloads_(downloads), session_(session), registry_(registry) {}
    virtual ~CosyVoice3ResourceDownloader() = default;

    static const AppLogger& logger();

    // <base>/Models/cosyvoice3, where base is `directory` or ~/.cache/auralith.
    virtual platform::Task<platform::Result<std::filesystem::path>> ensureModels(
        std::optional<std::filesystem::path> directory = std::nullopt,
        DownloadUtils::ProgressHandler progress = {}) const;
    virtual platform::Task<platform::Result<TextFrontendPaths>> ensureTextFrontendAssets(
        std::filesystem::path repoDirectory) const;
    // <repo>/voices/<voiceId>.safetensors, with "<voiceId>.json" beside it.
    // Ids other than letters, digits, "-" and "_" are refused with invalidShape.
    virtual platform::Task<platform::Result<std::filesystem::path>> ensureVoice(
        std::string voiceId, std::filesystem::path repoDirectory) const;

    // Letters and digits in the Unicode sense, "-" and "_"; never empty.
    static bool isValidVoiceId(const std::string& voiceId);

    const ModelRegistry& registry() const { return registry_; }

private:
    platform::Task<platform::Result<std::filesystem::path>> fetchTable(std::filesystem::path repoDirectory,
                                                                       std::string fileName,
                                                                       std::string description) const;

    DownloadUtils& downloads_;
    platform::HttpClient& session_;
    const ModelRegistry& registry_;
};

}  // namespace auralith
