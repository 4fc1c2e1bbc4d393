#include "Auralith/diarization/segmentation/DiarizerModels.h"

#include <chrono>

#include "Auralith/foundation/AppLogger.h"

namespace auralith {

namespace ml = platform::ml;

ml::ModelConfiguration DiarizerModels::defaultConfiguration(const platform::Environment& environment) {
    ml::ModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    configuration.computeUnits = environment.has("CI") ? ml::ComputeUnits::cpuAndNeuralEngine : ml::ComputeUnits::all;
    return configuration;
}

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
