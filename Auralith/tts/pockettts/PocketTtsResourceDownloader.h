#pragma once

// Makes PocketTTS files available in the model cache, fetching them from the
// model hub's "pocket-tts-coreml" repository on first use:
//
//   <root>/Models/pocket-tts/v2/<language>/   a language pack (its models and "constants_bin")
//   <root>/Models/pocket-tts/mimi_encoder.mlmodelc   the voice-cloning encoder
//
// <root> is the caller's directory or the synthesis cache root. After a pack
// download the language-model step of the other precision is deleted, so a
// pack holds one variant. Voices missing from a pack are fetched one by one.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "Auralith/foundation/AppLogger.h"
#include "Auralith/foundation/DownloadUtils.h"
#include "Auralith/foundation/ModelRegistry.h"
#include "Auralith/tts/pockettts/PocketTtsConstantsLoader.h"
#include "Auralith/tts/pockettts/PocketTtsTypes.h"
#include "platform/http/HttpClient.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Task.h"

namespace auralith {

// The hub services of the package, owned by the composition root: the
// repository downloads, the registry (hub address, environment) and the
// shared download session.
struct PocketTtsDownloadServices {
    DownloadUtils& downloads;
    const ModelRegistry& registry;
    platform::HttpClient& session;
};

namespace PocketTtsResourceDownloader {

const AppLogger& logger();

// The repository folder: <root>/Models/pocket-tts, root = `directory` or the
// synthesis cache root (created when missing).
platform::Result<std::filesystem::path> repositoryFolder(const std::optional<std::filesystem::path>& directory,
                                                         const platform::Environment& environment);

// The language directory, downloading the pack when a required entry of the
// precision is missing; the progress handler goes to the folder download.
platform::Task<platform::Result<std::filesystem::path>> ensureModels(
    PocketTtsDownloadServices services, std::optional<std::filesystem::path> directory, PocketTtsLanguage language,
    PocketTtsPrecision precision, DownloadUtils::ProgressHandler progress = {});

platform::Task<platform::Result<std::filesystem::path>> ensureMimiEncoder(
    PocketTtsDownloadServices services, std::optional<std::filesystem::path> directory);

// The voice from the pack's "constants_bin", fetched first when it is not there.
platform::Task<platform::Result<PocketTtsVoiceData>> ensureVoice(PocketTtsDownloadServices services,
                                                                 std::string name,
                                                                 std::filesystem::path languageDirectory,
                                                                 PocketTtsLanguage language);

// Deletes one entry (file or folder) of a language directory.
using ItemRemover = std::function<platform::Status(const std::filesystem::path&)>;
platform::Status removeItem(const std::filesystem::path& item);

// Deletes the other precision's LM step files; a failure is logged and skipped.
void removeOtherPrecisionFiles(const std::filesystem::path& languageDirectory, PocketTtsPrecision precision,
                               const ItemRemover& remove = removeItem);

}  // namespace PocketTtsResourceDownloader

}  // namespace auralith
