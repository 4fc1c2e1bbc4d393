#pragma once

// The LS-EEND model: one call takes a window of log-mel features with the
// six state tensors and a validity mask, and gives per-frame speaker
// probabilities and the next state. `LSEENDInput` is the call's feature
// provider; it holds the state between calls, and each prediction swaps the
// six new state arrays in without copying them.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Auralith/diarization/lseend/LSEENDMetadata.h"
#include "Auralith/foundation/DownloadUtils.h"
#include "Auralith/foundation/ModelNames.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Environment.h"
#include "platform/runtime/Task.h"

namespace auralith {

class LSEENDInput final : public platform::ml::FeatureProvider {
public:
    // The given state, or six zero tensors; the feature array [1, inputFrames,
    // nMels] and the mask [chunkSize] are made once here.
    static platform::Result<std::unique_ptr<LSEENDInput>> make(const LSEENDMetadata& metadata,
                                                               std::optional<LSEENDState> state = std::nullopt);

    // "features", the six state inputs, "valid_mask".
    std::vector<std::string> featureNames() const override;
    std::size_t featureCount() const override { return 8; }
    std::optional<platform::ml::FeatureValue> featureValue(std::string_view name) const override;

    // Copies the mask and the features in (each must have exactly its
    // array's element count, else invalidInputSize), then sets the warm-up
    // count: the given one, or the mask's zeros.
    platform::Status update(std::span<const float> features, std::span<const float> mask,
                            std::optional<std::int64_t> warmupFrames = std::nullopt);
    void resetState() const { state_.zero(); }

    const LSEENDState& state() const { return state_; }
    void setState(LSEENDState state) { state_ = std::move(state); }
    std::int64_t warmupFrames() const { return warmupFrames_; }
    void setWarmupFrames(std::int64_t frames) { warmupFrames_ = frames; }
    const platform::ml::MultiArray& melFeatures() const { return melFeatures_; }
    const platform::ml::MultiArray& decoderMask() const { return decoderMask_; }

private:
    LSEENDInput() = default;

    LSEENDState state_;
    platform::ml::MultiArray melFeatures_;
    platform::ml::MultiArray decoderMask_;
    std::int64_t warmupFrames_ = 0;
};

class LSEENDModel {
public:
    // Loads the compiled model folder and decodes the "config" of its creator
    // metadata. No config: initializationFailed "No `config` found in model
    // metadata"; sizes the streaming arithmetic cannot use: initializationFailed.
    static platform::Result<std::shared_ptr<LSEENDModel>> make(const std::filesystem::path& modelURL,
                                                               platform::ml::ComputeUnits computeUnits);

    // The variant at the step size from the model cache (`cacheDirectory`,
    // else the models folder in Application Support), downloading its folder
    // from the variant's repository when it is missing.
    static platform::Task<platform::Result<std::shared_ptr<LSEENDModel>>> load(
        DownloadUtils& downloads, platform::Environment environment, ModelNames::LSEEND::Variant variant,
        ModelNames::LSEEND::StepSize stepSize, std::optional<std::filesystem::path> cacheDirectory,
        platform::ml::ComputeUnits computeUnits);

    LSEENDModel(const LSEENDModel&) = delete;
    LSEENDModel& operator=(const LSEENDModel&) = delete;

    // One call under the model's lock: the input's state is replaced by the
    // new one, and (chunkSize − warmupFrames) × maxSpeakers probabilities
    // come back, frame-major, starting at output frame warmupFrames.
    platform::Result<std::vector<float>> predict(LSEENDInput& input) const;

    const LSEENDMetadata& metadata() const { return metadata_; }
    const platform::ml::Model& model() const { return model_; }

private:
    LSEENDModel(LSEENDMetadata metadata, platform::ml::Model model)
        : metadata_(std::move(metadata)), model_(std::move(model)) {}

    const LSEENDMetadata metadata_;
    const platform::ml::Model model_;
    mutable std::mutex lock_;
};

}  // namespace auralith
