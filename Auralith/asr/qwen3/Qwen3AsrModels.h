#pragma once

// The Qwen3 recogniser's model set: the audio encoder, the stateful decoder
// (its key/value cache lives in the model's state), the half-precision token
// embedding table and the vocabulary. Where a variant lives in the model
// cache, how it is fetched, how a folder that holds only source packages is
// compiled in place once, and the embedding file's format.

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

#include "Auralith/asr/qwen3/Qwen3AsrConfig.h"
#include "Auralith/foundation/DownloadUtils.h"
#include "Auralith/foundation/Repo.h"
#include "platform/log/Log.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Environment.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Task.h"

namespace auralith {

class MappedFile;

class Qwen3AsrVariant {
public:
    enum Value : std::uint8_t { f32, int8 };

    constexpr Qwen3AsrVariant(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    static std::span<const Qwen3AsrVariant> allCases();
    // Exactly "f32" or "int8".
    static std::optional<Qwen3AsrVariant> fromRawValue(std::string_view raw);
    std::string_view rawValue() const { return value_ == f32 ? "f32" : "int8"; }
    Repo repo() const { return value_ == f32 ? Repo::qwen3Asr : Repo::qwen3AsrInt8; }

private:
    Value value_;
};

// The token embedding table ("qwen3_asr_embeddings.bin"): two little-endian
// 32-bit words (rows, columns), then rows x columns half floats, row-major.
// The file is memory-mapped and rows are widened on demand, so only the pages
// of the rows read become resident.
class EmbeddingWeights {
public:
    static constexpr std::uint64_t kHeaderBytes = 8;
    static constexpr std::uint64_t kExpectedFileSize =
        kHeaderBytes + std::uint64_t(Qwen3AsrConfig::vocabSize) * Qwen3AsrConfig::hiddenSize * 2;

    static platform::Result<std::shared_ptr<const EmbeddingWeights>> open(const std::filesystem::path& file);

    int vocabSize() const { return vocabSize_; }
    int hiddenSize() const { return hiddenSize_; }

    // One row per id, in order; ids outside the table give rows of zeros.
    std::vector<std::vector<float>> embed(std::span<const std::int32_t> ids) const;
    std::vector<float> embedding(std::int64_t id) const;
    // The row of `id` into `out` (hiddenSize values), without allocating.
    void embeddingInto(std::int64_t id, std::span<float> out) const;

private:
    EmbeddingWeights(std::shared_ptr<const MappedFile> data, int vocabSize, int hiddenSize);
    std::shared_ptr<const MappedFile> data_;
    int vocabSize_;
    int hiddenSize_;
};

// Decoder token id to its byte-level token text.
using Qwen3Vocabulary = std::unordered_map<std::int64_t, std::string>;

// How the model set is fetched: DownloadUtils::downloadRepo (no variant
// text) into a models root.
using Qwen3RepoDownload = std::function<platform::Task<platform::Status>(Repo, std::filesystem::path,
                                                                         DownloadUtils::ProgressHandler)>;

struct Qwen3AsrModelSource {
    platform::Environment environment;  // for the default cache folder
    Qwen3RepoDownload download;         // absent: a download fails

    // Downloads through the package's service, which must outlive every
    // operation started with this source.
    static Qwen3AsrModelSource from(DownloadUtils& downloads, platform::Environment environment);
};

struct Qwen3AsrModels {
    platform::ml::Model audioEncoder;
    platform::ml::Model decoderStateful;
    std::shared_ptr<const EmbeddingWeights> embeddingWeights;
    Qwen3Vocabulary vocabulary;

    static constexpr std::string_view audioEncoderName = "qwen3_asr_audio_encoder_v2";
    static constexpr std::string_view decoderStatefulName = "qwen3_asr_decoder_stateful";
    static constexpr std::string_view embeddingsFileName = "qwen3_asr_embeddings.bin";
    static constexpr std::string_view vocabularyFileName = "vocab.json";

    // The four names that make a folder complete, in the order they are tested.
    static const std::vector<std::string>& requiredFiles();

    // Category "Qwen3AsrModels" of subsystem "Auralith".
    static const platform::Logger& logger();

    // $XDG_DATA_HOME/Auralith/Models/<the variant's repository folder>.
    static std::filesystem::path defaultCacheDirectory(const platform::Environment& environment,
                                                       Qwen3AsrVariant variant);
    // Every required file exists in `folder` (compiled bundles only).
    static bool modelsExist(const std::filesystem::path& folder);

    // Fetches the variant into `directory` (default: its cache folder) unless
    // it is complete there; `force` deletes the folder first. Returns the folder.
    static platform::Task<platform::Result<std::filesystem::path>> download(
        Qwen3AsrModelSource source, Qwen3AsrVariant variant, std::optional<std::filesystem::path> directory,
        bool force, DownloadUtils::ProgressHandler progress = {});
    // Loads both models (compiling a source package in place once when the
    // compiled bundle is missing), the embedding table and the vocabulary.
    static platform::Task<platform::Result<Qwen3AsrModels>> load(std::filesystem::path directory,
                                                                 platform::ml::ComputeUnits computeUnits);
    static platform::Task<platform::Result<Qwen3AsrModels>> downloadAndLoad(
        Qwen3AsrModelSource source, Qwen3AsrVariant variant, std::optional<std::filesystem::path> directory,
        platform::ml::ComputeUnits computeUnits, DownloadUtils::ProgressHandler progress = {});

    // The steps of load, for callers that hold a folder.
    static platform::Result<std::shared_ptr<const EmbeddingWeights>> loadEmbeddings(
        const std::filesystem::path& directory);
    static platform::Result<Qwen3Vocabulary> loadVocabulary(const std::filesystem::path& directory);
};

}  // namespace auralith
