#pragma once

// Parakeet model sets: the generations (`AsrModelVersion`) with their
// repositories, file names and constants, one loaded set (`AsrModels`), the
// checks of a model folder, the vocabulary reader, and the procedures that
// download a generation into the model cache and load it.
//
// Every generation's files lie in the cache folder of its repository; an
// operation given a model directory D looks for them in
// parent(D)/<that folder>, whatever D's own last component is (with the
// default directory the two are the same folder).
//
// All operations are type-level and keep no state; several may run at once.
// The procedures fetch one model at a time through `DownloadUtils::loadModels`
// (which downloads what is missing and repairs a damaged cache once) and await
// each fetch before the next.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Auralith/asr/PublishedTdtInterface.h"
#include "Auralith/foundation/AppLogger.h"
#include "Auralith/foundation/DownloadUtils.h"
#include "Auralith/foundation/ModelNames.h"
#include "Auralith/foundation/Repo.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Environment.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Task.h"
#include "platform/values/Json.h"

namespace auralith {

// A model-set generation and what differs between generations.
class AsrModelVersion {
public:
    enum Value : std::uint8_t { v2, v3, tdtCtc110m, ctcZhCn, tdtJa };

    constexpr AsrModelVersion(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    static std::span<const AsrModelVersion> allCases();
    // The case name, as messages write the version: "v2", "v3", "tdtCtc110m", "ctcZhCn", "tdtJa".
    std::string_view name() const;

    Repo repo() const;
    int blankId() const;
    int encoderHiddenSize() const;
    int decoderLayers() const;
    // The preprocessor carries the encoder (no encoder model).
    bool hasFusedPreprocessor() const;
    // A CTC model set, which the transducer download and load refuse.
    bool isCtcOnly() const;

private:
    Value value_;
};

// The errors of model handling, with the descriptions users see.
struct AsrModelsError {
    enum class Case { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };
    Case kind = Case::loadingFailed;
    std::string message;              // downloadFailed, loadingFailed, modelCompilationFailed; the name for modelNotFound
    std::filesystem::path location;   // modelNotFound

    static AsrModelsError modelNotFound(std::string name, std::filesystem::path location) {
        return {Case::modelNotFound, std::move(name), std::move(location)};
    }
    static AsrModelsError downloadFailed(std::string message) { return {Case::downloadFailed, std::move(message), {}}; }
    static AsrModelsError loadingFailed(std::string message) { return {Case::loadingFailed, std::move(message), {}}; }
    static AsrModelsError modelCompilationFailed(std::string message) {
        return {Case::modelCompilationFailed, std::move(message), {}};
    }

    std::string description() const;
};

inline constexpr const char* kAsrModelsErrorDomain = "AsrModelsError";

// Domain "AsrModelsError", code = the case's position, the description as text.
platform::Error toError(const AsrModelsError& error);
bool isAsrModelsError(const platform::Error& error, AsrModelsError::Case kind);

// Token id → piece, as the decoder reads it. Pieces are kept as the file has
// them (the word-start mark is turned into a space by the readers).
using AsrVocabulary = std::unordered_map<int, std::string>;

// A vocabulary document: an array of pieces (ids 0, 1, ...), or an object
// whose values are all pieces, keyed by decimal token ids (an optional sign,
// digits only; other keys are skipped, a later duplicate id wins). Nothing
// for any other shape.
std::optional<AsrVocabulary> vocabularyFromDocument(const platform::Json& json);

// `text` with every word-start mark (U+2581) of the pieces turned into a space.
std::string replaceWordStarts(std::string text);

// The name of compute units in log lines: "cpuOnly", "cpuAndGPU", "all",
// "cpuAndNeuralEngine", or "unknown(<raw value>)".
std::string computeUnitsLogName(platform::ml::ComputeUnits units);

// What the procedures fetch models with: one call of `DownloadUtils::loadModels`
// (repository, model names, cache root, compute units, variant, progress).
using AsrModelFetch = std::function<platform::Task<platform::Result<DownloadUtils::LoadedModels>>(
    Repo, std::vector<std::string>, std::filesystem::path, platform::ml::ComputeUnits, std::optional<std::string>,
    DownloadUtils::ProgressHandler)>;

// The services the procedures work with: the environment the default folders
// are read from, and the fetch.
struct AsrModelSource {
    platform::Environment environment;
    AsrModelFetch fetch;

    // Fetches through the package's download service, which must outlive every
    // procedure started with this source.
    static AsrModelSource from(DownloadUtils& downloads, platform::Environment environment);
};

// A published export as loaded graphs and its vocabulary text ("<piece> <id>"
// lines, `<blk>` last: sherpa-onnx's tokens.txt, onnx-asr's vocab.txt).
struct PublishedParakeetGraphs {
    platform::ml::Model encoder;
    std::optional<platform::ml::Model> decoder;       // three-graph layout
    std::optional<platform::ml::Model> joiner;        // three-graph layout
    std::optional<platform::ml::Model> decoderJoint;  // fused layout
    std::string vocabulary;
};

// A published vocabulary: the pieces and the blank's id.
struct PublishedVocabulary {
    AsrVocabulary pieces;
    int blankId = 0;
};

// One loaded model set. Copies share the models.
struct AsrModels {
    std::optional<platform::ml::Model> encoder;  // absent for tdtCtc110m, whose preprocessor holds the encoder
    // Absent for the published exports, whose features are computed on the host.
    std::optional<platform::ml::Model> preprocessor;
    platform::ml::Model decoder;  // the fused decoder-joint graph in that layout
    platform::ml::Model joint;    // the same fused graph in that layout
    std::optional<platform::ml::Model> ctcHead;  // only a tdtCtc110m set may carry one
    platform::ml::ModelConfiguration configuration;  // what the set was loaded with
    AsrVocabulary vocabulary;
    AsrModelVersion version = AsrModelVersion::v3;
    AsrModelLayout layout = AsrModelLayout::ownSplit;
    // Set exactly for the published layouts.
    std::shared_ptr<const PublishedTdtInterface> published;

    // The preprocessor and the encoder are separate models.
    bool usesSplitFrontend() const { return version != AsrModelVersion::tdtCtc110m; }

    // ---- The published exports

    // The pieces and blank of a "<piece> <id>" vocabulary: ids 0 to V without
    // gaps, the blank ("<blk>") last. Pieces keep their word-start marks.
    static platform::Result<PublishedVocabulary> parsePublishedVocabulary(std::string_view text);

    // A set from a published export of Parakeet TDT 0.6B: the three-graph
    // layout (decoder and joiner) or the fused one (decoder-joint), checked
    // against the interfaces those exports publish. The generation follows
    // from the vocabulary: 1025 pieces are v2 (English), 8193 are v3.
    static platform::Result<AsrModels> fromPublished(PublishedParakeetGraphs graphs,
                                                     platform::ml::ModelConfiguration configuration = {});

    // {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}.
    static const ModelNameSet& requiredModelNames();

    // Category "AsrModels", the package's default subsystem.
    static const AppLogger& logger();

    // ---- Folders, configurations and checks

    // cpuOnly when the environment has "CI" (any value, empty included),
    // cpuAndNeuralEngine otherwise; the low-precision setting as given.
    static platform::ml::ModelConfiguration defaultConfiguration(const platform::Environment& environment,
                                                                 bool allowLowPrecisionAccumulationOnGPU);
    // $XDG_DATA_HOME/Auralith/Models/<the version's repository folder>.
    static std::filesystem::path defaultCacheDirectory(const platform::Environment& environment,
                                                       AsrModelVersion version);

    // Whether every required model entry and the vocabulary file exist in the
    // version's cache folder beside `directory`. Existence only; the CTC head
    // is never required.
    static bool modelsExist(const std::filesystem::path& directory, AsrModelVersion version,
                            ParakeetEncoderPrecision precision);
    // The same, with the version read from the path (no token: v3) and the int8 encoder.
    static bool modelsExist(const std::filesystem::path& directory);

    // The presence check in the default cache, then a trial load of every
    // model on the CPU; the first model that fails is named in the log.
    static platform::Task<bool> isModelValid(platform::Environment environment, AsrModelVersion version,
                                             ParakeetEncoderPrecision precision);

    // Reads the version's vocabulary file: a JSON array of pieces, or an
    // object from decimal token ids to pieces.
    static platform::Result<AsrVocabulary> loadVocabulary(const std::filesystem::path& directory,
                                                          AsrModelVersion version);

    // ---- Download and load

    // Brings the version's models into the cache beside the directory (the
    // default directory when none is given) unless they are all there or
    // `force` is set, which removes the directory first. Returns the directory.
    static platform::Task<platform::Result<std::filesystem::path>> download(
        AsrModelSource source, std::optional<std::filesystem::path> directory, bool force, AsrModelVersion version,
        ParakeetEncoderPrecision precision, DownloadUtils::ProgressHandler progress = {});

    // Fetches (downloading what is missing) and loads every model with its
    // compute units, the optional CTC head and the vocabulary. Without a
    // configuration: cpuAndNeuralEngine with low-precision accumulation.
    static platform::Task<platform::Result<AsrModels>> load(AsrModelSource source, std::filesystem::path directory,
                                                            std::optional<platform::ml::ModelConfiguration> configuration,
                                                            AsrModelVersion version,
                                                            ParakeetEncoderPrecision precision,
                                                            DownloadUtils::ProgressHandler progress = {});
    // v3 with the int8 encoder, from the directory or the default v3 folder.
    static platform::Task<platform::Result<AsrModels>> load(
        AsrModelSource source, std::optional<std::filesystem::path> directory = std::nullopt,
        std::optional<platform::ml::ModelConfiguration> configuration = std::nullopt,
        DownloadUtils::ProgressHandler progress = {});
    // The version's default folder, int8 encoder.
    static platform::Task<platform::Result<AsrModels>> loadFromCache(
        AsrModelSource source, std::optional<platform::ml::ModelConfiguration> configuration, AsrModelVersion version,
        DownloadUtils::ProgressHandler progress = {});
    // download (not forced), then load of the directory it returns.
    static platform::Task<platform::Result<AsrModels>> downloadAndLoad(
        AsrModelSource source, std::optional<std::filesystem::path> directory,
        std::optional<platform::ml::ModelConfiguration> configuration, AsrModelVersion version,
        ParakeetEncoderPrecision precision, DownloadUtils::ProgressHandler progress = {});
};

}  // namespace auralith

template <>
struct std::hash<auralith::AsrModelVersion> {
    std::size_t operator()(auralith::AsrModelVersion version) const noexcept {
        return std::hash<int>{}(static_cast<int>(static_cast<auralith::AsrModelVersion::Value>(version)));
    }
};
