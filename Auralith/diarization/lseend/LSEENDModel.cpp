/*
 * Wraps a compiled LS-EEND model for chunked diarization. LSEENDInput owns the feature window, the
 * validity mask and the recurrent state arrays the model reads, and LSEENDModel runs one
 * prediction per chunk. make builds a model from a bundle whose creator metadata holds a JSON
 * config, and load first finds or downloads that bundle in the model cache. Callers fill the input
 * with update and then call predict, which swaps the model's state outputs into the input before
 * slicing the probabilities, so the next call continues from that state.
 */
#include "Auralith/diarization/lseend/LSEENDModel.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "Auralith/diarization/lseend/LSEENDError.h"
#include "Auralith/foundation/AppLogger.h"
#include "Auralith/foundation/CacheRoots.h"

namespace auralith {

namespace ml = platform::ml;
namespace fs = std::filesystem;

namespace {

// Built on first use; its category string is the one log captures filter on.
const AppLogger& logger() {
    static const AppLogger shared("LS-EEND Model");
    return shared;
}

// Names of the two non-state model inputs, shared by featureNames and featureValue so the two stay
// in step.
constexpr std::string_view kFeatures = "features";
constexpr std::string_view kValidMask = "valid_mask";

// Copies values into an existing model array without resizing it, so the shapes fixed in make hold
// across every update.
platform::Status copyExactly(std::span<const float> values, const ml::MultiArray& array) {
    // The element count must match exactly: three values into a two-element array fail with "new=3
    // expected=2".
    if (static_cast<std::int64_t>(values.size()) != array.count())
        return platform::fail(toError(LSEENDError::invalidInputSize(
            fmt::format("Input size mismatch: new={} expected={}", values.size(), array.count()))));
    // A dense float32 array takes one memcpy. The empty check keeps a possibly null data pointer
    // out of memcpy, which is undefined even for zero bytes.
    if (array.isDense() && array.dataType() == ml::DataType::float32) {
        if (!values.empty()) std::memcpy(array.dataAs<float>(), values.data(), values.size() * sizeof(float));
    } else {
        // Other layouts or types go through setLogical one element at a time, so the array applies
        // its own strides and converts each value.
        for (std::size_t i = 0; i < values.size(); ++i) array.setLogical(static_cast<std::int64_t>(i), values[i]);
    }
    return platform::ok();
}

}  // namespace

// ---- LSEENDInput

platform::Result<std::unique_ptr<LSEENDInput>> LSEENDInput::make(const LSEENDMetadata& metadata,
                                                                 std::optional<LSEENDState> state) {
    // The constructor is private, so make_unique cannot reach it and the object is created with
    // new here.
    std::unique_ptr<LSEENDInput> input(new LSEENDInput());
    if (state) {
        input->state_ = std::move(*state);
    } else {
        // With no state given, the input starts from zeros.
        auto fresh = metadata.makeInitialState();
        if (!fresh) return platform::fail(fresh.error());
        input->state_ = std::move(*fresh);
    }
    // Both arrays are allocated once and reused by every update; if either allocation fails, its
    // error is returned and no input is made.
    auto features = ml::MultiArray::make({1, metadata.inputFrames(), metadata.nMels}, ml::DataType::float32);
    if (!features) return platform::fail(features.error());
    auto mask = ml::MultiArray::make({metadata.chunkSize}, ml::DataType::float32);
    if (!mask) return platform::fail(mask.error());
    input->melFeatures_ = std::move(*features);
    input->decoderMask_ = std::move(*mask);
    return input;
}

std::vector<std::string> LSEENDInput::featureNames() const {
    // Order: features, then the state input names in LSEENDState's order, then the mask.
    std::vector<std::string> names{std::string(kFeatures)};
    for (auto name : LSEENDState::inputNames()) names.emplace_back(name);
    names.emplace_back(kValidMask);
    return names;
}

std::optional<ml::FeatureValue> LSEENDInput::featureValue(std::string_view name) const {
    if (name == kFeatures) return ml::FeatureValue(melFeatures_);
    if (name == kValidMask) return ml::FeatureValue(decoderMask_);
    // The i-th state input name maps to tensors[i], so inputNames must list the tensors in storage
    // order; an unknown name gives nullopt.
    const auto& names = LSEENDState::inputNames();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return ml::FeatureValue(state_.tensors[i]);
    return std::nullopt;
}

platform::Status LSEENDInput::update(std::span<const float> features, std::span<const float> mask,
                                     std::optional<std::int64_t> warmupFrames) {
    // The mask is copied before the features. A size error in the mask changes nothing, but a size
    // error in the features leaves the new mask in place.
    if (auto copied = copyExactly(mask, decoderMask_); !copied) return copied;
    if (auto copied = copyExactly(features, melFeatures_); !copied) return copied;
    // Without an explicit count, the warm-up frames are the mask's exact zeros: mask {0, 1} gives
    // 1 and mask {1, 1} gives 0.
    warmupFrames_ = warmupFrames ? *warmupFrames
                                 : static_cast<std::int64_t>(std::count(mask.begin(), mask.end(), 0.0f));
    return platform::ok();
}

// ---- LSEENDModel

platform::Result<std::shared_ptr<LSEENDModel>> LSEENDModel::make(const fs::path& modelURL,
                                                                 ml::ComputeUnits computeUnits) {
    // The compute units chosen by the caller go straight into the load configuration.
    ml::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    auto model = ml::Model::load(modelURL, configuration);
    if (!model) return platform::fail(model.error());
    const auto& creator = model->modelDescription().metadata.creatorDefined;
    // The whole model configuration lives as JSON text under the creator-defined key config.
    const auto config = creator.find("config");
    if (config == creator.end())
        return platform::fail(toError(LSEENDError::initializationFailed("No `config` found in model metadata")));
    auto metadata = LSEENDMetadata::decode(config->second);
    // A decode failure is passed on as the decoder's own JSON error, not rewrapped.
    if (!metadata) return platform::fail(metadata.error());
    // Validation runs before construction, so every LSEENDModel holds sizes the chunk arithmetic
    // can use.
    if (auto valid = metadata->validate(); !valid) return platform::fail(valid.error());
    return std::shared_ptr<LSEENDModel>(new LSEENDModel(std::move(*metadata), std::move(*model)));
}

platform::Task<platform::Result<std::shared_ptr<LSEENDModel>>> LSEENDModel::load(
    DownloadUtils& downloads, platform::Environment environment, ModelNames::LSEEND::Variant variant,
    ModelNames::LSEEND::StepSize stepSize, std::optional<fs::path> cacheDirectory, ml::ComputeUnits computeUnits) {
    // An explicit cache directory wins over the environment's default models folder.
    const fs::path base =
        cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory(environment);
    if (auto made = createFolders(base); !made) co_return platform::fail(made.error());
    const Repo repo = ModelNames::LSEEND::repo(variant);
    const std::string fileName = ModelNames::LSEEND::fileName(variant, stepSize);
    const auto subPath = repo.subPath();
    // The remote path is the repository's sub-path joined with the file name. For ami at 300 ms
    // this gives optimized/ami/300ms/ls_eend_ami_300ms.mlmodelc, placed under the repository's own
    // folder.
    const std::string relative = subPath ? std::string(*subPath) + "/" + fileName : fileName;
    const fs::path repoFolder = base / repo.folderName();
    const fs::path modelFolder = repoFolder / relative;
    // Only a missing folder starts a download; a cached one loads with no request and no log line.
    if (!existsAt(modelFolder)) {
        logger().info("Models not found in cache at " + modelFolder.string() + "; downloading " + relative +
                      "\u2026");
        auto downloaded = co_await downloads.downloadSubdirectory(repo, relative, repoFolder);
        if (!downloaded) co_return platform::fail(downloaded.error());
    }
    // Checked again because a download can succeed yet bring no files, as with a remote folder
    // that is listed but empty.
    if (!existsAt(modelFolder))
        co_return platform::fail(toError(LSEENDError::initializationFailed(
            "HF download completed but mlmodelc missing at " + modelFolder.string() + ". " +
            "Expected HF path: " + fileName)));
    // Both cached and downloaded folders go through make, so they get the same config checks.
    co_return make(modelFolder, computeUnits);
}

platform::Result<std::vector<float>> LSEENDModel::predict(LSEENDInput& input) const {
    // The lock serializes predictions on this shared model, including the state swap into the
    // input.
    std::lock_guard guard(lock_);
    auto outputs = model_.prediction(input);
    if (!outputs) return platform::fail(outputs.error());

    // Every absent output, probs or a state array, gives the same inferenceFailed error.
    const auto missing = [] {
        return platform::fail(toError(LSEENDError::inferenceFailed("Failed to extract predictions from CoreML model.")));
    };
    auto probs = ml::multiArrayFeature(*outputs, "probs");
    if (!probs) return missing();
    // New state arrays are gathered into a separate LSEENDState first, so a missing one returns
    // before the input's state is touched.
    LSEENDState next;
    const auto& names = LSEENDState::outputNames();
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto array = ml::multiArrayFeature(*outputs, names[i]);
        if (!array) return missing();
        next.tensors[i] = std::move(*array);
    }
    // The state is swapped in before the probabilities are checked, so a later layout or size
    // error still leaves the input advanced.
    input.setState(std::move(next));

    const std::int64_t warmup = input.warmupFrames();
    // Frames before the warm-up are dropped: chunkSize 2 with warm-up 1 returns one frame, and a
    // warm-up of 2 or more returns an empty vector, although the state has still advanced.
    const std::int64_t n = metadata_.chunkSize - warmup;
    const std::int64_t speakers = metadata_.maxSpeakers;
    if (n <= 0 || speakers <= 0) return std::vector<float>();

    const auto& strides = probs->strides();
    // Each frame's speakers are read as one contiguous run, which needs the innermost stride to be
    // 1; strides [16, 8, 2] are refused.
    if (strides.empty() || strides.back() != 1)
        return platform::fail(toError(LSEENDError::inferenceFailed(
            "Probs innermost stride must be 1. CoreML model produced strides: " + ml::shapeText(strides) + ".")));
    // The frame stride comes from the second dimension, so padded rows are stepped over; a
    // one-dimensional array falls back to rows of exactly maxSpeakers.
    const std::int64_t s = strides.size() >= 2 ? strides[1] : speakers;
    // A model whose output is smaller than its metadata promises must not be
    // read past its end.
    const std::int64_t first = warmup * s;
    // last is the final element read. With chunkSize 2, four speakers, frame stride 8 and no
    // warm-up it is 1 × 8 + 3 = 11, so storage must hold at least 12 elements. A negative warm-up
    // makes first negative and is refused too.
    const std::int64_t last = (warmup + n - 1) * s + speakers - 1;
    if (first < 0 || last >= probs->storageElements())
        return platform::fail(toError(LSEENDError::inferenceFailed(
            fmt::format("Probs output of shape {} holds fewer than {} frames of {} speakers.",
                        ml::shapeText(probs->shape()), metadata_.chunkSize, speakers))));

    // The result is frame-major: n rows of maxSpeakers values, with any row padding removed.
    std::vector<float> out(static_cast<std::size_t>(n * speakers));
    // float32 storage is copied row by row straight from the buffer; other types are read through
    // getFloat one element at a time.
    if (probs->dataType() == ml::DataType::float32) {
        const float* base = probs->dataAs<float>();
        for (std::int64_t r = 0; r < n; ++r)
            std::copy_n(base + (warmup + r) * s, speakers, out.begin() + r * speakers);
    } else {
        for (std::int64_t r = 0; r < n; ++r)
            for (std::int64_t k = 0; k < speakers; ++k)
                out[static_cast<std::size_t>(r * speakers + k)] = probs->getFloat((warmup + r) * s + k);
    }
    return out;
}

}  // namespace auralith
