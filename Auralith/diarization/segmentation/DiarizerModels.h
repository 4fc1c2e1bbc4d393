#pragma once

// The two models of the segmentation-and-embedding diarizer, with the time
// it took to obtain them.

#include <filesystem>
#include <optional>

#include "Auralith/foundation/DownloadUtils.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Environment.h"

namespace auralith {

struct DiarizerModels {
    platform::ml::Model segmentationModel;  // "pyannote_segmentation.mlmodelc"
    platform::ml::Model embeddingModel;     // "wespeaker_v2.mlmodelc"
    double compilationDuration = 0;         // seconds

    // Low-precision accumulation allowed; CPU and Neural Engine when "CI" is
    // set (whatever its value), else all compute units.
    static platform::ml::ModelConfiguration defaultConfiguration(const platform::Environment& environment);

    // The diarizer repository's folder in Application Support ($XDG_DATA_HOME).
    static std::filesystem::path defaultModelsDirectory(const platform::Environment& environment);

    // Makes sure both models are in the cache (downloading what is missing)
    // and loads them with the configuration's compute units. The models live
    // in "speaker-diarization" beside the last component of `directory`. A
    // failed load is repaired once (downloaded files deleted, fetched again);
    // models missing from what was loaded fail with modelDownloadFailed. The
    // duration includes the download. `fetch` defaults to `downloads.loadModels`.
    static platform::Task<platform::Result<DiarizerModels>> download(
        DownloadUtils& downloads, platform::Environment environment,
        std::optional<std::filesystem::path> directory = std::nullopt,
        std::optional<platform::ml::ModelConfiguration> configuration = std::nullopt,
        DownloadUtils::ProgressHandler progress = {}, DownloadUtils::LoadModelsFunction fetch = {});

    // The same as download, under the names callers know it by.
    static platform::Task<platform::Result<DiarizerModels>> downloadIfNeeded(
        DownloadUtils& downloads, platform::Environment environment,
        std::optional<std::filesystem::path> directory = std::nullopt,
        std::optional<platform::ml::ModelConfiguration> configuration = std::nullopt,
        DownloadUtils::ProgressHandler progress = {}) {
        return download(downloads, std::move(environment), std::move(directory), std::move(configuration),
                        std::move(progress));
    }
    static platform::Task<platform::Result<DiarizerModels>> downloadAndLoad(
        DownloadUtils& downloads, platform::Environment environment,
        std::optional<std::filesystem::path> directory = std::nullopt,
        std::optional<platform::ml::ModelConfiguration> configuration = std::nullopt,
        DownloadUtils::ProgressHandler progress = {}) {
        return download(downloads, std::move(environment), std::move(directory), std::move(configuration),
                        std::move(progress));
    }
    static platform::Task<platform::Result<DiarizerModels>> prepareModels(
        DownloadUtils& downloads, platform::Environment environment,
        std::optional<std::filesystem::path> directory = std::nullopt,
        std::optional<platform::ml::ModelConfiguration> configuration = std::nullopt,
        DownloadUtils::ProgressHandler progress = {}) {
        return download(downloads, std::move(environment), std::move(directory), std::move(configuration),
                        std::move(progress));
    }

    // Two compiled bundles from the given locations; the duration covers the two loads only.
    static platform::Result<DiarizerModels> load(const std::filesystem::path& segmentationModel,
                                                 const std::filesystem::path& embeddingModel,
                                                 std::optional<platform::ml::ModelConfiguration> configuration,
                                                 const platform::Environment& environment);
};

// The public name of the diarizer family; it has no members.
struct CoreMLDiarizer {
    CoreMLDiarizer() = delete;
};

}  // namespace auralith
