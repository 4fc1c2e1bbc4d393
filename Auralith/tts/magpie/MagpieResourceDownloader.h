#pragma once

// Puts what Magpie synthesis needs into the local model cache: the required
// model folders and "constants" of its repository, the optional decoder
// prefill model, and the tokenizer files of each language asked for (fetched
// one by one into the repository's "tokenizer" folder). Files already present
// are never fetched again, whatever their content.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Auralith/foundation/AppLogger.h"
#include "Auralith/foundation/DownloadUtils.h"
#include "Auralith/foundation/ModelRegistry.h"
#include "Auralith/tts/magpie/MagpieTypes.h"
#include "platform/http/HttpClient.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Task.h"

namespace auralith {

namespace MagpieTokenizerFiles {
// "english_phoneme", "french_chartokenizer", ...
std::string_view prefix(MagpieLanguage language);
// The files the language's tokenizer needs, in the order they are fetched.
std::vector<std::string> files(MagpieLanguage language);
}  // namespace MagpieTokenizerFiles

// The hub services of the package, owned by the composition root: the
// repository downloads, the registry (hub address, environment) and the
// shared download session.
struct MagpieDownloadServices {
    DownloadUtils& downloads;
    const ModelRegistry& registry;
    platform::HttpClient& session;
};

namespace MagpieResourceDownloader {

const AppLogger& logger();

// The repository folder ("magpie-tts" under `directory`, or under the TTS
// model cache). A failed prefill download is logged and skipped.
platform::Task<platform::Result<std::filesystem::path>> ensureAssets(
    MagpieDownloadServices services, std::set<MagpieLanguage> languages,
    std::optional<std::filesystem::path> directory = std::nullopt, bool includePrefill = true,
    DownloadUtils::ProgressHandler progressHandler = {});

// Fetches the language's missing tokenizer files into repo/"tokenizer".
platform::Task<platform::Status> ensureTokenizerFiles(MagpieDownloadServices services, MagpieLanguage language,
                                                      std::filesystem::path repo);

std::filesystem::path constantsDirectory(const std::filesystem::path& repo);
std::filesystem::path tokenizerDirectory(const std::filesystem::path& repo);

}  // namespace MagpieResourceDownloader

}  // namespace auralith
