#pragma once

// Everything the offline diarizer loads from disk: its four models
// (segmentation, FBANK front end, speaker embedding, PLDA projection) and the
// PLDA psi vector of "plda-parameters.json", with the time loading took.
// Copies share the loaded models.

#include <filesystem>
#include <optional>
#include <vector>

#include "Auralith/foundation/DownloadUtils.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Environment.h"
#include "platform/runtime/Task.h"

namespace auralith {

struct OfflineDiarizerModels {
    platform::ml::Model segmentationModel;
    platform::ml::Model fbankModel;
    platform::ml::Model embeddingModel;
    platform::ml::Model pldaRhoModel;
    std::vector<double> pldaPsi;
    double compilationDuration = 0;  // seconds, downloads included

    OfflineDiarizerModels(platform::ml::Model segmentationModel, platform::ml::Model fbankModel,
                          platform::ml::Model embeddingModel, platform::ml::Model pldaRhoModel,
                          std::vector<double> pldaPsi, double compilationDuration)
        : segmentationModel(std::move(segmentationModel)),
          fbankModel(std::move(fbankModel)),
          embeddingModel(std::move(embeddingModel)),
          pldaRhoModel(std::move(pldaRhoModel)),
          pldaPsi(std::move(pldaPsi)),
          compilationDuration(compilationDuration) {}

    // The package's models root ("Models" in its Application Support
    // folder), without a repository folder.
    static std::filesystem::path defaultModelsDirectory(const platform::Environment& environment);

    // Makes sure the repository "speaker-diarization" under `directory` (by
    // default defaultModelsDirectory()) holds the offline set, downloading it
    // when a file is missing, and loads Segmentation, Embedding and PldaRho on
    // all compute units, then FBank on the CPU only; each load that fails is
    // repaired once (the downloaded repository deleted and fetched again).
    // Then reads the PLDA psi vector. `configuration` is accepted and not
    // consulted: each model's compute units are fixed. `fetch` defaults to
    // `downloads.loadModels`.
    static platform::Task<platform::Result<OfflineDiarizerModels>> load(
        DownloadUtils& downloads, platform::Environment environment,
        std::optional<std::filesystem::path> directory = std::nullopt,
        std::optional<platform::ml::ModelConfiguration> configuration = std::nullopt,
        DownloadUtils::ProgressHandler progressHandler = {}, DownloadUtils::LoadModelsFunction fetch = {});

    // The psi vector from the first "plda-parameters.json" found in
    // `directory`, its "speaker-diarization", "speaker-diarization-coreml" or
    // "speaker-diarization-offline" folder: "tensors" → "psi" → "data_base64",
    // little-endian float32 values (trailing bytes short of a value ignored;
    // characters outside the Base64 alphabet skipped), widened to double.
    static platform::Result<std::vector<double>> readPldaPsi(const std::filesystem::path& directory);
};

}  // namespace auralith
