/*
 * Wraps one loaded Sortformer main model together with six aligned input arrays that are reused,
 * and runs one prediction per call. Both loaders time the load and hand the model to make. One
 * loader reads a path on disk; the other goes through the download helper. make allocates the
 * arrays, shaped by the configuration, through a fresh memory optimizer. runMainModel refills the
 * three data arrays, writes the three lengths, predicts, and reads three outputs, each under
 * either of two names. The arrays outlive each call, so every call must rewrite all six before
 * predicting or stale frames would reach the model.
 */
#include "Auralith/diarization/sortformer/SortformerModels.h"

#include <chrono>

#include <fmt/format.h>

#include "Auralith/diarization/sortformer/SortformerError.h"
#include "Auralith/foundation/AppLogger.h"
#include "Auralith/foundation/CacheRoots.h"
#include "Auralith/foundation/ModelNames.h"

namespace auralith {

namespace ml = platform::ml;
namespace fs = std::filesystem;

namespace {

// One logger shared by the whole file, built on first use as a function-local static, so it is
// ready whenever any loader logs.
const AppLogger& logger() {
    static const AppLogger shared("SortformerModels");
    return shared;
}

// Elapsed seconds measured on the monotonic clock, so a change of the system clock during a load
// cannot skew or negate the reported duration.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The values of an output of the given type, or nothing.
std::optional<std::vector<float>> floatsOf(const ml::DictionaryFeatureProvider& outputs, std::string_view name,
                                           ml::DataType type) {
    auto array = ml::multiArrayFeature(outputs, name);
    // A missing output and an output of another element type both give nullopt, which lets the
    // caller fall back to the next name or type.
    if (!array || array->dataType() != type) return std::nullopt;
    return array->toFloats();
}

std::optional<int> firstInt32Of(const ml::DictionaryFeatureProvider& outputs, std::string_view name) {
    auto array = ml::multiArrayFeature(outputs, name);
    // Needs at least one element. Only element 0 is read, so any further values in the array are
    // ignored.
    if (!array || array->dataType() != ml::DataType::int32 || array->count() < 1) return std::nullopt;
    return static_cast<int>(array->getLogical(0));
}

void storeLength(const ml::MultiArray& array, int value) {
    // A length array of any other type is left untouched. make creates all three length arrays as
    // int32, so for arrays built there the write always happens.
    if (array.dataType() == ml::DataType::int32) array.setLogical(0, value);
}

}  // namespace

platform::Result<SortformerModels> SortformerModels::make(const SortformerConfig& config, ml::Model mainModel,
                                                          double compilationDuration) {
    SortformerModels m;
    m.mainModel = std::move(mainModel);
    m.compilationDuration = compilationDuration;
    // Each record gets its own optimizer. Copies of the record then share it, and the arrays,
    // through this shared_ptr.
    m.memoryOptimizer = std::make_shared<ANEMemoryOptimizer>();
    struct Spec {
        ml::MultiArray* array;
        ml::Shape shape;
        ml::DataType type;
    };
    // The shapes come from the config. For example, fastV2_1 gives a chunk of [1, 112, 128], a
    // FIFO of [1, 40, 512] and a cache of [1, 188, 512].
    const Spec specs[] = {
        {&m.chunkArray, {1, config.chunkMelFrames(), config.melFeatures}, ml::DataType::float32},
        {&m.chunkLengthArray, {1}, ml::DataType::int32},
        {&m.fifoArray, {1, config.fifoLen, config.preEncoderDims}, ml::DataType::float32},
        {&m.fifoLengthArray, {1}, ml::DataType::int32},
        {&m.spkcacheArray, {1, config.spkcacheLen, config.preEncoderDims}, ml::DataType::float32},
        {&m.spkcacheLengthArray, {1}, ml::DataType::int32},
    };
    for (const auto& spec : specs) {
        auto array = m.memoryOptimizer->createAlignedArray(spec.shape, spec.type);
        // The first allocation failure returns at once, and the partly filled record is dropped
        // with it.
        if (!array) return platform::fail(array.error());
        *spec.array = std::move(*array);
    }
    return m;
}

platform::Task<platform::Result<SortformerModels>> SortformerModels::load(SortformerConfig config,
                                                                          fs::path mainModelPath) {
    logger().info("Loading Sortformer models from local paths (combined pipeline mode)");
    const auto start = std::chrono::steady_clock::now();
    logger().info("Compiling main model...");
    ml::ModelConfiguration configuration;
    // The compute units are fixed here. Only loadFromHuggingFace lets the caller choose them.
    configuration.computeUnits = ml::ComputeUnits::all;
    // A compiled bundle loads as it is; a package through a temporary compiled copy.
    auto model = ml::isModelPackage(mainModelPath) ? ml::loadModelPackage(mainModelPath, configuration)
                                                   : ml::Model::load(mainModelPath, configuration);
    // Load errors are passed on as they are, not wrapped in a SortformerError.
    if (!model) co_return platform::fail(model.error());
    logger().info("Loaded main Sortformer model");
    // Taken before make runs, so the time to allocate the arrays is not part of
    // compilationDuration.
    const double duration = secondsSince(start);
    logger().info(fmt::format("Models loaded in {:.2f}s", duration));
    co_return make(config, std::move(*model), duration);
}

platform::Task<platform::Result<SortformerModels>> SortformerModels::loadFromHuggingFace(
    DownloadUtils& downloads, platform::Environment environment, SortformerConfig config,
    std::optional<fs::path> cacheDirectory, ml::ComputeUnits computeUnits,
    DownloadUtils::ProgressHandler progressHandler, DownloadUtils::LoadModelsFunction fetch) {
    logger().info("Loading Sortformer models from HuggingFace...");
    const auto start = std::chrono::steady_clock::now();
    // The environment's default models directory is used only when no cache directory is given.
    const fs::path directory =
        cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory(environment);
    // Checked before any fetch, so a configuration without a variant never starts a download.
    if (!config.modelVariant)
        co_return platform::fail(toError(SortformerError::modelLoadFailed("Unsupported Sortformer configuration")));
    const std::string name = ModelNames::Sortformer::fileName(*config.modelVariant);
    logger().info("Downloading Sortformer models from HuggingFace from bundle: " + name + "...");
    // The bundle file name is both the only model requested and the variant passed to the download
    // helper.
    std::vector<std::string> names(1, name);
    std::optional<std::string> variant(name);
    auto models = co_await downloads.loadModelsRepairingOnce(std::move(fetch), Repo::sortformer, std::move(names),
                                                             directory, computeUnits, std::move(variant),
                                                             std::move(progressHandler));
    if (!models) co_return platform::fail(models.error());
    // The fetch can succeed yet hold nothing under this name, for example a bundle served under
    // another variant's name. That counts as a load failure.
    auto entry = models->find(name);
    if (entry == models->end())
        co_return platform::fail(
            toError(SortformerError::modelLoadFailed("Failed to load Sortformer models from HuggingFace")));
    // Here the duration includes any download or repair, not only compilation.
    const double duration = secondsSince(start);
    logger().info(fmt::format("Sortformer models loaded from HuggingFace in {:.2f}s", duration));
    co_return make(config, entry->second, duration);
}

platform::Result<SortformerModels::MainModelOutput> SortformerModels::runMainModel(
    std::span<const float> chunk, int chunkLength, std::span<const float> spkcache, int spkcacheLength,
    std::span<const float> fifo, int fifoLength) const {
    // The arrays persist between calls, so all three buffers are refilled every time. The length
    // arrays then tell the model how many leading frames are real.
    memoryOptimizer->copyFloats(chunk, chunkArray, 0, true);
    memoryOptimizer->copyFloats(fifo, fifoArray, 0, true);
    memoryOptimizer->copyFloats(spkcache, spkcacheArray, 0, true);
    storeLength(chunkLengthArray, chunkLength);
    storeLength(fifoLengthArray, fifoLength);
    storeLength(spkcacheLengthArray, spkcacheLength);

    // The keys must match the model's declared input names exactly.
    const ml::DictionaryFeatureProvider inputs{
        {"chunk", chunkArray},       {"chunk_lengths", chunkLengthArray}, {"spkcache", spkcacheArray},
        {"spkcache_lengths", spkcacheLengthArray}, {"fifo", fifoArray}, {"fifo_lengths", fifoLengthArray}};
    auto outputs = mainModel.prediction(inputs);
    if (!outputs) return platform::fail(outputs.error());

    MainModelOutput out;
    auto preds = floatsOf(*outputs, "speaker_preds_out", ml::DataType::float32);
    // The _out name wins. The plain name is tried only when the _out output is missing or not
    // float32.
    if (!preds) preds = floatsOf(*outputs, "speaker_preds", ml::DataType::float32);
    if (!preds)
        return platform::fail(toError(SortformerError::inferenceFailed("Missing speaker_preds or speaker_preds_out")));
    out.predictions = std::move(*preds);

    // The lengths must be int32. An output of any other integer type is treated as missing.
    auto length = firstInt32Of(*outputs, "chunk_pre_encoder_lengths_out");
    if (!length) length = firstInt32Of(*outputs, "chunk_pre_encoder_lengths");
    if (!length)
        return platform::fail(toError(SortformerError::inferenceFailed(
            "Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out")));
    out.chunkLength = *length;

    auto embeddings = floatsOf(*outputs, "chunk_pre_encoder_embs_out", ml::DataType::float32);
    if (!embeddings) embeddings = floatsOf(*outputs, "chunk_pre_encoder_embs", ml::DataType::float32);
    // The float16 fallback is tried only under the _out name and only while the platform flag
    // allows float16 reads. Otherwise a float16 output counts as missing.
    if (!embeddings && ml::readsFloat16Outputs())
        embeddings = floatsOf(*outputs, "chunk_pre_encoder_embs_out", ml::DataType::float16);
    if (!embeddings) return platform::fail(toError(SortformerError::inferenceFailed("Missing chunk_pre_encoder_embs_out")));
    out.chunkEmbeddings = std::move(*embeddings);
    // chunkEmbeddings is not trimmed to chunkLength frames. It holds every frame the output array
    // contains.
    return out;
}

}  // namespace auralith
