#pragma once

// The small Parakeet CTC model set of keyword spotting: a mel-spectrogram
// model, an audio encoder with a CTC head, and "vocab.json" (token id to
// text). Where each variant lives in the model cache, how it is fetched
// through the download service (with one cache repair and retry), loaded, or
// read straight from a folder with a compile fallback.
//
// Every operation given a folder F works on the variant's cache folder beside
// it, parent(F)/<cache folder name> (the same folder for the default
// directory): the presence check, a forced removal, the fetch and the
// vocabulary all use that one place, so a forced download never removes one
// folder and fills another. `loadDirect` alone reads F itself.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Auralith/asr/AsrModels.h"
#include "Auralith/foundation/AppLogger.h"
#include "Auralith/foundation/Repo.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Environment.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Task.h"

namespace auralith {

class CtcModelVariant {
public:
    enum Value : std::uint8_t { ctc110m, ctc06b };

    constexpr CtcModelVariant(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    static std::span<const CtcModelVariant> allCases();
    // Exactly "ctc110m" or "ctc06b".
    static std::optional<CtcModelVariant> fromRawValue(std::string_view raw);
    std::string_view rawValue() const;
    std::string_view displayName() const;
    Repo repo() const;

private:
    Value value_;
};

// CTC token id to token text.
using CtcVocabulary = std::unordered_map<std::int64_t, std::string>;

struct CtcModels {
    platform::ml::Model melSpectrogram;
    platform::ml::Model encoder;
    platform::ml::ModelConfiguration configuration;
    CtcVocabulary vocabulary;
    CtcModelVariant variant = CtcModelVariant::ctc110m;

    // Category "CtcModels", the package's default subsystem.
    static const AppLogger& logger();

    // $XDG_DATA_HOME/Auralith/Models/<the variant's cache folder>; creates nothing.
    static std::filesystem::path defaultCacheDirectory(const platform::Environment& environment,
                                                       CtcModelVariant variant);
    // The folder an operation given `folder` works on: parent(folder)/<cache folder name>.
    static std::filesystem::path modelFolder(const std::filesystem::path& folder, CtcModelVariant variant);

    // Brings both bundles into the cache unless the model folder already has
    // them and "vocab.json"; `force` removes the model folder first. Returns
    // the model folder.
    static platform::Task<platform::Result<std::filesystem::path>> download(
        AsrModelSource source, std::optional<std::filesystem::path> folder, CtcModelVariant variant, bool force);
    // Fetches (the service downloads what is missing) and loads both models,
    // then the vocabulary.
    static platform::Task<platform::Result<CtcModels>> load(AsrModelSource source, std::filesystem::path folder,
                                                            CtcModelVariant variant);
    static platform::Task<platform::Result<CtcModels>> downloadAndLoad(AsrModelSource source,
                                                                       std::optional<std::filesystem::path> folder,
                                                                       CtcModelVariant variant);
    // Loads the bundles in `folder` itself, compiling one that does not load
    // as it is; no download service.
    static platform::Task<platform::Result<CtcModels>> loadDirect(std::filesystem::path folder,
                                                                  CtcModelVariant variant);

    // Both bundles and "vocab.json" exist in `folder` (existence only).
    static bool modelsExist(const std::filesystem::path& folder);
    // "vocab.json" of the folder: decimal keys to texts. Keys that are not
    // decimal integers are skipped; a file that is not an object of strings
    // gives an empty vocabulary.
    static platform::Result<CtcVocabulary> loadVocabulary(const std::filesystem::path& folder);
};

}  // namespace auralith

template <>
struct std::hash<auralith::CtcModelVariant> {
    std::size_t operator()(auralith::CtcModelVariant variant) const noexcept {
        return std::hash<int>{}(static_cast<int>(static_cast<auralith::CtcModelVariant::Value>(variant)));
    }
};
