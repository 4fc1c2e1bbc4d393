#pragma once

// The two models of the segmentation-and-embedding diarizer, with the time
// it took to obtain them.

#include <filesystem>
#include <optional>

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

    // Two compiled bundles from the given locations; the duration covers the two loads only.
    static platform::Result<DiarizerModels> load(const std::filesystem::path& segmentationModel,
                                                 const std::filesystem::path& embeddingModel,
                                                 std::optional<platform::ml::ModelConfiguration> configuration,
                                                 const platform::Environment& environment);
};

}  // namespace auralith
