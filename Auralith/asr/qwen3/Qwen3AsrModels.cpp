/*
 * Fetches a Qwen3 recogniser model set into a folder, compiles any model that exists only as a
 * source package, memory-maps the half-float embedding table and parses the vocabulary.
 * downloadAndLoad runs download and then load. download either fetches straight into the models
 * root above the target or stages the files beside it and moves them in. load builds the audio
 * encoder, then the decoder, then the embedding table, then the vocabulary, and stops at the first
 * failure. Embedding rows are widened to floats only when asked for, so only the pages read become
 * resident.
 */
#include "Auralith/asr/qwen3/Qwen3AsrModels.h"

#include <array>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Auralith/foundation/AudioSampleSource.h"
#include "Auralith/foundation/CacheRoots.h"
#include "platform/accel/Half.h"
#include "platform/values/Files.h"
#include "platform/values/Json.h"

namespace auralith {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using platform::Result;
using platform::Status;
using platform::Task;

namespace {

// The order here is the order allCases reports, and the order fromRawValue tries the raw names.
constexpr std::array<Qwen3AsrVariant, 2> kAllVariants{Qwen3AsrVariant::f32, Qwen3AsrVariant::int8};

// Turns a recogniser-specific error into the platform's failure value, so it can be returned from
// any Result or Status function here.
std::unexpected<platform::Error> modelsFailure(Qwen3AsrError error) { return platform::fail(toError(error)); }

// Best-effort cleanup: any error is swallowed, so callers may pass paths that do not exist or
// cannot be removed.
void removeIgnoringFailure(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Builds the word byte by byte, so the result does not depend on the host's byte order; for
// example bytes 00 04 00 00 give 1024.
std::uint32_t littleEndianWord(const std::byte* p) {
    return std::uint32_t(std::to_integer<std::uint8_t>(p[0])) | std::uint32_t(std::to_integer<std::uint8_t>(p[1])) << 8 |
           std::uint32_t(std::to_integer<std::uint8_t>(p[2])) << 16 |
           std::uint32_t(std::to_integer<std::uint8_t>(p[3])) << 24;
}

// Coroutine wrapper holding a raw pointer to the service, so the service must stay alive until the
// returned task finishes.
Task<Status> downloadThrough(DownloadUtils* downloads, Repo repo, fs::path root,
                             DownloadUtils::ProgressHandler progress) {
    co_return co_await downloads->downloadRepo(repo, std::move(root), std::nullopt, std::move(progress));
}

// The models root whose repository folder is `target` itself, when the path
// ends in the repository's folder name; otherwise nothing.
std::optional<fs::path> rootHolding(const fs::path& target, std::string_view folderName) {
    // lexically_normal keeps a trailing separator as an empty filename, so "a/b/" steps up to
    // "a/b" before matching.
    fs::path folder = target.lexically_normal();
    if (!folder.has_filename()) folder = folder.parent_path();
    std::vector<fs::path> parts;
    // The folder name may span several components (for example "qwen3-asr-0.6b/f32"), so the
    // target is matched one component at a time from the end; "root/qwen3-asr-0.6b/f32" gives
    // "root", while "my models" gives nothing.
    for (const auto& part : fs::path(folderName)) parts.push_back(part);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (folder.filename() != *it) return std::nullopt;
        folder = folder.parent_path();
    }
    return folder;
}

// Moves every entry of `from` into `to` (replacing what is there).
Status moveContents(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    // An existing destination is not an error here; only a failure to create it is.
    fs::create_directories(to, ec);
    if (ec)
        return platform::fail(platform::fileError(platform::FileErrorCode::writeFailed, "Could not create", to,
                                                  ec.message()));
    // A failure to open or list `from` leaves the loop empty and is reported through `ec` after
    // the loop. A rename failure returns inside the loop.
    for (const auto& entry : fs::directory_iterator(from, ec)) {
        const fs::path destination = to / entry.path().filename();
        // Renaming onto an existing non-empty directory would fail, so whatever already has this
        // name in `to` is deleted first.
        removeIgnoringFailure(destination);
        fs::rename(entry.path(), destination, ec);
        if (ec)
            return platform::fail(platform::fileError(platform::FileErrorCode::writeFailed, "Could not move",
                                                      entry.path(), ec.message()));
    }
    if (ec)
        return platform::fail(platform::fileError(platform::FileErrorCode::readFailed, "Could not list", from,
                                                  ec.message()));
    return platform::ok();
}

// One model of the folder: the compiled bundle, or its source package
// compiled into place first.
Result<ml::Model> loadModel(const fs::path& folder, std::string_view name, const ml::ModelConfiguration& configuration) {
    const auto& log = Qwen3AsrModels::logger();
    const fs::path compiled = folder / (std::string(name) + ".mlmodelc");
    const fs::path package = folder / (std::string(name) + ".mlpackage");
    // A compiled bundle always wins. The package is used only when the bundle is missing, and then
    // only to produce the bundle.
    if (!existsAt(compiled)) {
        if (!existsAt(package)) return modelsFailure(Qwen3AsrError::modelNotFound(std::string(name)));
        log.info("Compiling {}.mlpackage -> .mlmodelc ...", name);
        const auto start = std::chrono::steady_clock::now();
        auto temporary = ml::compileModel(package);
        if (!temporary) return platform::fail(temporary.error());
        log.info("  {}: compiled in {:.2f}s", name, secondsSince(start));
        // Clears any leftover at the bundle path, so the recursive copy starts from an empty
        // destination.
        removeIgnoringFailure(compiled);
        std::error_code ec;
        // The compiled result is copied into the model folder, so later loads find the .mlmodelc
        // and skip compilation.
        fs::copy(*temporary, compiled, fs::copy_options::recursive, ec);
        if (ec)
            return platform::fail(platform::fileError(platform::FileErrorCode::writeFailed, "Could not copy",
                                                      *temporary, ec.message()));
        removeIgnoringFailure(*temporary);
        // compileModel makes a fresh folder for the bundle; it is empty now.
        fs::remove(temporary->parent_path(), ec);
    }
    const auto start = std::chrono::steady_clock::now();
    // The model is always loaded from the bundle inside the folder, never from the compiler's
    // temporary output.
    auto model = ml::Model::load(compiled, configuration);
    if (!model) return platform::fail(model.error());
    log.debug("  {}: loaded in {:.2f}s", name, secondsSince(start));
    return model;
}

}  // namespace

// ---- Variants

std::span<const Qwen3AsrVariant> Qwen3AsrVariant::allCases() { return kAllVariants; }

std::optional<Qwen3AsrVariant> Qwen3AsrVariant::fromRawValue(std::string_view raw) {
    for (const Qwen3AsrVariant variant : kAllVariants)
        if (variant.rawValue() == raw) return variant;
    return std::nullopt;
}

// ---- Embedding table

EmbeddingWeights::EmbeddingWeights(std::shared_ptr<const MappedFile> data, int vocabSize, int hiddenSize)
    : data_(std::move(data)), vocabSize_(vocabSize), hiddenSize_(hiddenSize) {}

Result<std::shared_ptr<const EmbeddingWeights>> EmbeddingWeights::open(const fs::path& file) {
    auto mapped = MappedFile::map(file);
    if (!mapped) return platform::fail(mapped.error());
    const auto& data = **mapped;
    // Rows are read one by one all over the table: without read-ahead only
    // the pages of the rows touched become resident, not their neighbours.
    // Advised before the header is read, so that its page comes in alone too.
    data.adviseRandomAccess(0, data.size());
    // Checks run in this order: the 8-byte header must be present, then the row count, then the
    // column count, then the exact length. A 7-byte file fails with invalidVocabulary, not a size
    // mismatch.
    if (data.size() < kHeaderBytes) return modelsFailure(Qwen3AsrError::invalidVocabulary());
    const std::uint32_t rows = littleEndianWord(data.data());
    const std::uint32_t columns = littleEndianWord(data.data() + 4);
    if (rows != std::uint32_t(Qwen3AsrConfig::vocabSize))
        return modelsFailure(Qwen3AsrError::generationFailed(
            fmt::format("Embedding vocab size {} != config {}", rows, Qwen3AsrConfig::vocabSize)));
    if (columns != std::uint32_t(Qwen3AsrConfig::hiddenSize))
        return modelsFailure(Qwen3AsrError::generationFailed(
            fmt::format("Embedding hidden size {} != config {}", columns, Qwen3AsrConfig::hiddenSize)));
    // With 151936 rows of 1024 half floats the file must be exactly 8 + 151936 × 1024 × 2 =
    // 311164936 bytes; one byte more or less is rejected.
    if (data.size() != kExpectedFileSize)
        return modelsFailure(Qwen3AsrError::generationFailed(
            fmt::format("Embedding file size mismatch: expected {}, got {}", kExpectedFileSize, data.size())));
    // The constructor is private, so the object is created with new instead of make_shared. The
    // mapping's ownership moves into it.
    return std::shared_ptr<const EmbeddingWeights>(
        new EmbeddingWeights(std::move(*mapped), static_cast<int>(rows), static_cast<int>(columns)));
}

void EmbeddingWeights::embeddingInto(std::int64_t id, std::span<float> out) const {
    // Writes at most hiddenSize values: a shorter `out` receives a truncated row, and a longer one
    // keeps its extra tail untouched.
    const std::size_t width = std::min<std::size_t>(out.size(), static_cast<std::size_t>(hiddenSize_));
    // Ids outside [0, vocabSize) read nothing and produce zeros; for example -1 and 151936 both
    // do.
    if (id < 0 || id >= vocabSize_) {
        std::fill_n(out.data(), width, 0.0f);
        return;
    }
    // Each row is hiddenSize half floats (2 bytes each) after the header; id 1016 starts at 8 +
    // 1016 × 1024 × 2 = 2080776.
    const std::byte* row = data_->data() + kHeaderBytes + static_cast<std::size_t>(id) * hiddenSize_ * 2;
    // Rows start at 8 + id * 2048 in a page-aligned mapping, so they are
    // aligned for half floats.
    platform::accel::convertHalfToFloat(
        std::span<const platform::accel::Half>(reinterpret_cast<const platform::accel::Half*>(row), width),
        out.first(width));
}

// Allocates a full-width row, so the whole row is filled or zeroed by embeddingInto.
std::vector<float> EmbeddingWeights::embedding(std::int64_t id) const {
    std::vector<float> row(static_cast<std::size_t>(hiddenSize_));
    embeddingInto(id, row);
    return row;
}

// One heap row per id, in input order; the int32 ids widen to int64 for the range check.
std::vector<std::vector<float>> EmbeddingWeights::embed(std::span<const std::int32_t> ids) const {
    std::vector<std::vector<float>> rows;
    rows.reserve(ids.size());
    for (const std::int32_t id : ids) rows.push_back(embedding(id));
    return rows;
}

// ---- Folders and checks

Qwen3AsrModelSource Qwen3AsrModelSource::from(DownloadUtils& downloads, platform::Environment environment) {
    // The download function starts empty and is filled in next, capturing the service by address.
    Qwen3AsrModelSource source{std::move(environment), {}};
    source.download = [d = &downloads](Repo repo, fs::path root, DownloadUtils::ProgressHandler progress) {
        return downloadThrough(d, repo, std::move(root), std::move(progress));
    };
    return source;
}

const std::vector<std::string>& Qwen3AsrModels::requiredFiles() {
    // Only compiled bundles are listed, so a folder that holds just a .mlpackage counts as
    // incomplete until load compiles it.
    static const std::vector<std::string> files{
        std::string(audioEncoderName) + ".mlmodelc", std::string(decoderStatefulName) + ".mlmodelc",
        std::string(embeddingsFileName), std::string(vocabularyFileName)};
    return files;
}

const platform::Logger& Qwen3AsrModels::logger() {
    // Function-local static, built once on first use.
    static const platform::Logger instance("Auralith", "Qwen3AsrModels");
    return instance;
}

fs::path Qwen3AsrModels::defaultCacheDirectory(const platform::Environment& environment, Qwen3AsrVariant variant) {
    return MLModelConfigurationUtils::defaultModelsDirectory(environment, variant.repo().folderName());
}

// Stops at the first missing name, in requiredFiles order.
bool Qwen3AsrModels::modelsExist(const fs::path& folder) {
    for (const auto& name : requiredFiles())
        if (!existsAt(folder / name)) return false;
    return true;
}

// ---- Download and load

Task<Result<fs::path>> Qwen3AsrModels::download(Qwen3AsrModelSource source, Qwen3AsrVariant variant,
                                                std::optional<fs::path> directory, bool force,
                                                DownloadUtils::ProgressHandler progress) {
    const fs::path target = directory ? *directory : defaultCacheDirectory(source.environment, variant);
    // Forcing deletes the whole target, including files the download would never bring back,
    // before anything is fetched.
    if (force) {
        removeIgnoringFailure(target);
    } else if (modelsExist(target)) {
        logger().info("Qwen3-ASR {} models already present at: {}", variant.rawValue(), target.string());
        co_return target;
    }
    logger().info("Downloading Qwen3-ASR {} models from HuggingFace...", variant.rawValue());
    // An empty download function becomes an error here, not a call on an empty std::function.
    if (!source.download)
        co_return platform::fail(platform::Error::make("Qwen3AsrModels", 1, "noDownloadService",
                                                       "No download service for the Qwen3-ASR models"));
    const Repo repo = variant.repo();
    // The service fills <root>/<repository folder>. A folder of the caller's
    // that is not laid out that way gets the files through a staging root
    // beside it, so that the folder returned is the one that holds them.
    if (auto root = rootHolding(target, repo.folderName())) {
        auto fetched = co_await source.download(repo, *root, std::move(progress));
        if (!fetched) co_return platform::fail(fetched.error());
    } else {
        fs::path staging = target;
        // The staging root is a sibling named after the target; "my models" stages in "my
        // models.auralith-staging".
        staging += ".auralith-staging";
        // Clears what an earlier interrupted run may have left, so the service starts from an
        // empty root.
        removeIgnoringFailure(staging);
        auto fetched = co_await source.download(repo, staging, std::move(progress));
        if (!fetched) {
            // On a failed fetch the staging root is removed and the target is left as it was.
            removeIgnoringFailure(staging);
            co_return platform::fail(fetched.error());
        }
        // The service puts the files under staging/<repository folder>, so that subfolder's
        // entries are moved into the target. The staging root is removed whether or not the move
        // succeeds.
        auto moved = moveContents(staging / fs::path(repo.folderName()), target);
        removeIgnoringFailure(staging);
        if (!moved) co_return platform::fail(moved.error());
    }
    logger().info("Successfully downloaded Qwen3-ASR {} models", variant.rawValue());
    co_return target;
}

Result<std::shared_ptr<const EmbeddingWeights>> Qwen3AsrModels::loadEmbeddings(const fs::path& directory) {
    const fs::path file = directory / std::string(embeddingsFileName);
    if (!existsAt(file)) return modelsFailure(Qwen3AsrError::modelNotFound(std::string(embeddingsFileName)));
    const auto start = std::chrono::steady_clock::now();
    auto weights = EmbeddingWeights::open(file);
    // A failed open is passed on unchanged, without the timing log.
    if (!weights) return weights;
    logger().info("Loaded embedding weights in {:.2f}s ({} x {})", secondsSince(start), (*weights)->vocabSize(),
                  (*weights)->hiddenSize());
    return weights;
}

Result<Qwen3Vocabulary> Qwen3AsrModels::loadVocabulary(const fs::path& directory) {
    const fs::path file = directory / std::string(vocabularyFileName);
    if (!existsAt(file)) return modelsFailure(Qwen3AsrError::modelNotFound(std::string(vocabularyFileName)));
    auto bytes = platform::readFile(file);
    if (!bytes) return platform::fail(bytes.error());
    auto json = platform::decodeJson(platform::ByteView(*bytes));
    if (!json) return platform::fail(json.error());
    if (!json->is_object()) return modelsFailure(Qwen3AsrError::invalidVocabulary());
    Qwen3Vocabulary vocabulary;
    vocabulary.reserve(json->size());
    // The file maps token text to id, and this map inverts it. If two keys share an id, the key
    // seen later in iteration wins.
    for (const auto& [key, value] : json->items()) {
        // Only integer values are accepted; strings and numbers such as 1.5 make the whole file
        // invalid.
        if (!value.is_number_integer()) return modelsFailure(Qwen3AsrError::invalidVocabulary());
        const std::int64_t id =
            value.is_number_unsigned() ? static_cast<std::int64_t>(value.get<std::uint64_t>()) : value.get<std::int64_t>();
        vocabulary.insert_or_assign(id, key);
    }
    logger().info("Loaded vocabulary: {} tokens", vocabulary.size());
    return vocabulary;
}

Task<Result<Qwen3AsrModels>> Qwen3AsrModels::load(fs::path directory, ml::ComputeUnits computeUnits) {
    ml::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    logger().info("Loading Qwen3-ASR models (2-model pipeline) from {}", directory.string());
    const auto start = std::chrono::steady_clock::now();
    // Each step returns on its own failure, so a missing encoder is reported before any later
    // piece is checked.
    auto encoder = loadModel(directory, audioEncoderName, configuration);
    if (!encoder) co_return platform::fail(encoder.error());
    auto decoder = loadModel(directory, decoderStatefulName, configuration);
    if (!decoder) co_return platform::fail(decoder.error());
    auto embeddings = loadEmbeddings(directory);
    if (!embeddings) co_return platform::fail(embeddings.error());
    // This time covers the two models and the embedding table; parsing the vocabulary comes after
    // it.
    logger().info("Loaded Qwen3-ASR models (2-model) in {:.2f}s", secondsSince(start));
    auto vocabulary = loadVocabulary(directory);
    if (!vocabulary) co_return platform::fail(vocabulary.error());
    co_return Qwen3AsrModels{std::move(*encoder), std::move(*decoder), std::move(*embeddings),
                             std::move(*vocabulary)};
}

Task<Result<Qwen3AsrModels>> Qwen3AsrModels::downloadAndLoad(Qwen3AsrModelSource source, Qwen3AsrVariant variant,
                                                             std::optional<fs::path> directory,
                                                             ml::ComputeUnits computeUnits,
                                                             DownloadUtils::ProgressHandler progress) {
    // Not forced, so a folder that is already complete is loaded without fetching.
    auto folder = co_await download(std::move(source), variant, std::move(directory), false, std::move(progress));
    if (!folder) co_return platform::fail(folder.error());
    co_return co_await load(std::move(*folder), computeUnits);
}

}  // namespace auralith
