/*
 * Builds the diarizer's segmentation and embedding models, either through the shared
 * download-and-repair loader or from two given bundle paths, and records how long each route took.
 * defaultConfiguration picks the compute units from the environment, and both routes use it when
 * no configuration is passed. download turns the given directory into the loader's base folder and
 * passes only the compute units. It then picks the two named models out of the map the loader
 * returns. load skips the cache and loads both bundles with the full configuration.
 */
#include "Auralith/diarization/segmentation/DiarizerModels.h"

#include <chrono>

#include "Auralith/diarization/DiarizerError.h"
#include "Auralith/foundation/AppLogger.h"
#include "Auralith/foundation/CacheRoots.h"
#include "Auralith/foundation/ModelNames.h"

namespace auralith {

namespace ml = platform::ml;

// Only the presence of "CI" counts, so an empty value still selects CPU and Neural Engine.
ml::ModelConfiguration DiarizerModels::defaultConfiguration(const platform::Environment& environment) {
    ml::ModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    configuration.computeUnits = environment.has("CI") ? ml::ComputeUnits::cpuAndNeuralEngine : ml::ComputeUnits::all;
    return configuration;
}

// The folder comes from the repository's folder name under the shared models root, and it is the
// same folder download fills when no directory is given.
std::filesystem::path DiarizerModels::defaultModelsDirectory(const platform::Environment& environment) {
    return MLModelConfigurationUtils::defaultModelsDirectory(environment, Repo(Repo::diarizer).folderName());
}

platform::Task<platform::Result<DiarizerModels>> DiarizerModels::download(
    DownloadUtils& downloads, platform::Environment environment, std::optional<std::filesystem::path> directory,
    std::optional<ml::ModelConfiguration> configuration, DownloadUtils::ProgressHandler progress,
    DownloadUtils::LoadModelsFunction fetch) {
    AppLogger("DiarizerModels").info("Checking for diarizer models...");
    const auto start = std::chrono::steady_clock::now();
    // A given directory replaces the default folder entirely; the environment then only matters
    // for the configuration.
    std::filesystem::path folder = directory ? *directory : defaultModelsDirectory(environment);
    // "home/models/custom/" has an empty filename, so it becomes "home/models/custom"; without
    // this step the base below would be the directory itself rather than its parent.
    if (!folder.has_filename()) folder = folder.parent_path();  // a trailing separator
    // The loader keeps the models in <base>/speaker-diarization whatever the
    // last component of the given directory is.
    const std::filesystem::path base = folder.parent_path();
    // Only the compute units survive into the loader, so fields such as a thread count in a
    // caller's configuration do not reach the loaded models.
    const auto units = (configuration ? *configuration : defaultConfiguration(environment)).computeUnits;
    const auto& required = ModelNames::Diarizer::requiredModels();
    std::vector<std::string> names(required.begin(), required.end());

    // The repair is inside the loader: after a failed first load it deletes the cache and fetches
    // again. The injected `fetch` can therefore run twice.
    auto models = co_await downloads.loadModelsRepairingOnce(std::move(fetch), Repo::diarizer, std::move(names), base,
                                                             units, std::nullopt, std::move(progress));
    // A loader error is passed on as it is, not wrapped in a diarizer error.
    if (!models) co_return platform::fail(models.error());
    auto segmentation = models->find(ModelNames::Diarizer::segmentationFile);
    auto embedding = models->find(ModelNames::Diarizer::embeddingFile);
    // The loader can succeed with a map lacking either model, for example an empty one, and that
    // case is reported as modelDownloadFailed.
    if (segmentation == models->end() || embedding == models->end())
        co_return platform::fail(toError(DiarizerError::modelDownloadFailed()));
    // The measured time starts before the loader call, so it covers downloading and any repair as
    // well as compilation.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    co_return DiarizerModels{segmentation->second, embedding->second, seconds};
}

// Unlike download, the whole configuration reaches both loads. A failed segmentation load returns
// before the embedding bundle is touched.
platform::Result<DiarizerModels> DiarizerModels::load(const std::filesystem::path& segmentationModel,
                                                      const std::filesystem::path& embeddingModel,
                                                      std::optional<ml::ModelConfiguration> configuration,
                                                      const platform::Environment& environment) {
    AppLogger("DiarizerModels").info("Loading predownloaded models");
    const auto config = configuration ? *configuration : defaultConfiguration(environment);
    const auto start = std::chrono::steady_clock::now();
    auto segmentation = ml::Model::load(segmentationModel, config);
    if (!segmentation) return platform::fail(segmentation.error());
    auto embedding = ml::Model::load(embeddingModel, config);
    if (!embedding) return platform::fail(embedding.error());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return DiarizerModels{std::move(*segmentation), std::move(*embedding), seconds};
}

}  // namespace auralith
