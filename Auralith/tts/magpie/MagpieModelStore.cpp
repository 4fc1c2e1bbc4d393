/*
 * Loads the Magpie models and data from the repository and hands them out to callers.
 * `loadIfNeeded` runs on the strand: it asks the downloader for the repository path, then
 * `loadAll` loads the encoder, decoder step, codec, optional prefill, constants and local
 * transformer weights, in that order. The codec comes from `loadCodec`, which tries the three
 * precisions in a preference order and falls back to the legacy model. The result is published
 * into `loaded_` under `mutex_` only when every part succeeded. The accessors read `loaded_` under
 * the same mutex.
 */
#include "Auralith/tts/magpie/MagpieModelStore.h"

#include <array>
#include <chrono>

#include <fmt/format.h>

namespace auralith {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using platform::Result;
using platform::Status;
using platform::Task;
using Precision = MagpieNanocodecPrecision;

// The comparison is exact and case-sensitive, so "FP16" and "fp32pal" give nullopt.
std::optional<Precision> magpieNanocodecPrecisionFromRawValue(std::string_view raw) {
    for (const auto p : {Precision::fp16, Precision::fp32, Precision::fp32Pal})
        if (rawValue(p) == raw) return p;
    return std::nullopt;
}

std::string_view rawValue(Precision precision) {
    switch (precision) {
        case Precision::fp16: return "fp16";
        case Precision::fp32: return "fp32";
        case Precision::fp32Pal: return "fp32Pal";
    }
    // Reached only for a value outside the three enumerators; the result is an empty view.
    return {};
}

std::string_view modelFile(Precision precision) {
    switch (precision) {
        case Precision::fp16: return "nanocodec_decoder_v2.mlmodelc";
        case Precision::fp32: return "nanocodec_decoder_v3.mlmodelc";
        case Precision::fp32Pal: return "nanocodec_decoder_v4.mlmodelc";
    }
    return {};
}

namespace {

std::unexpected<platform::Error> notInitialized() { return platform::fail(toError(MagpieError::notInitialized())); }

// The error_code overload is used, so a path that cannot be checked counts as absent instead of
// throwing.
bool storeHas(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// The preferred precision comes first, then the others. For example, fp16 tries v2, then v4
// (fp32Pal), then v3 (fp32).
std::array<Precision, 3> candidateOrder(Precision preferred) {
    switch (preferred) {
        case Precision::fp16: return {Precision::fp16, Precision::fp32Pal, Precision::fp32};
        case Precision::fp32: return {Precision::fp32, Precision::fp32Pal, Precision::fp16};
        case Precision::fp32Pal: return {Precision::fp32Pal, Precision::fp32, Precision::fp16};
    }
    return {preferred, preferred, preferred};
}

}  // namespace

MagpieModelStore::MagpieModelStore(MagpieDownloadServices services, platform::Executor& executor,
                                   std::optional<fs::path> directory, ml::ComputeUnits computeUnits,
                                   std::set<MagpieLanguage> preferredLanguages, Precision nanocodecPrecision)
    : services_(services), strand_(executor), directory_(std::move(directory)), computeUnits_(computeUnits),
      preferredLanguages_(std::move(preferredLanguages)), nanocodecPrecision_(nanocodecPrecision) {}

const AppLogger& MagpieModelStore::logger() {
    static const AppLogger instance("MagpieModelStore");
    return instance;
}

// There are three outcomes: an error, an empty optional (an optional model that is absent or fails
// to load), or a model. Callers must check both levels.
Result<std::optional<ml::Model>> MagpieModelStore::loadOptionalModel(const fs::path& directory, std::string_view name,
                                                                     const ml::ModelConfiguration& configuration,
                                                                     bool required) const {
    const fs::path url = directory / name;
    if (!storeHas(url)) {
        if (required) return platform::fail(toError(MagpieError::modelFileNotFound(std::string(name))));
        logger().notice("Optional model " + std::string(name) + " not present; skipping");
        return std::optional<ml::Model>{};
    }
    auto model = ml::Model::load(url, configuration);
    if (!model) {
        if (required)
            return platform::fail(toError(MagpieError::corruptedModel(std::string(name), model.error().description)));
        logger().warning("Failed to load optional " + std::string(name) + ": " + model.error().description);
        return std::optional<ml::Model>{};
    }
    logger().info("Loaded " + std::string(name));
    return std::optional<ml::Model>(std::move(*model));
}

// Every candidate is loaded as optional, so a missing or broken variant only moves the search on
// to the next one. Compute units come from `decoder` for fp16 only.
Result<ml::Model> MagpieModelStore::loadCodec(const fs::path& repo, const ml::ModelConfiguration& decoder) const {
    const auto order = candidateOrder(nanocodecPrecision_);
    for (std::size_t i = 0; i < order.size(); ++i) {
        const Precision candidate = order[i];
        const std::string_view file = modelFile(candidate);
        // The warning is logged from the second candidate on. It names the requested precision,
        // not the one that was tried before.
        if (i > 0)
            logger().warning(fmt::format("Requested {} nanocodec absent; trying {} ({})", rawValue(nanocodecPrecision_),
                                         rawValue(candidate), file));
        // The 32-bit variants are pinned to the CPU.
        const ml::ModelConfiguration configuration{candidate == Precision::fp16 ? decoder.computeUnits
                                                                                 : ml::ComputeUnits::cpuOnly};
        auto model = loadOptionalModel(repo, file, configuration, false);
        if (!model) return platform::fail(model.error());
        // A non-empty optional means the candidate loaded; returning here ends the search.
        if (*model) return std::move(**model);
    }
    logger().notice(
        "No chunked nanocodec (v2/v3/v4) present; falling back to legacy monolithic CPU-only "
        "nanocodec_decoder.mlmodelc (audibly noisy)");
    // The legacy model is required, so if it is absent the result is modelFileNotFound, and if it
    // fails to load the result is corruptedModel.
    auto legacy = loadOptionalModel(repo, MagpieConstants::Files::nanocodecDecoder,
                                    ml::ModelConfiguration{ml::ComputeUnits::cpuOnly}, true);
    if (!legacy) return platform::fail(legacy.error());
    return std::move(**legacy);
}

// Any failure returns before anything is stored. Because `loaded` is local, a half-built set never
// reaches `loaded_`.
Result<MagpieModelStore::Loaded> MagpieModelStore::loadAll(const fs::path& repo) const {
    logger().info("Loading Magpie CoreML models from " + repo.string() + "\u2026");
    const ml::ModelConfiguration primary{computeUnits_};
    // A CPU-only request stays CPU-only; every other setting becomes cpuAndNeuralEngine for the
    // decoder step and the fp16 codec. For example, `all` gives the encoder and prefill `all`, but
    // gives the step cpuAndNeuralEngine.
    const ml::ModelConfiguration decoder{computeUnits_ == ml::ComputeUnits::cpuOnly
                                             ? ml::ComputeUnits::cpuOnly
                                             : ml::ComputeUnits::cpuAndNeuralEngine};
    // The timing covers only the four model loads, not the constants or weights that follow.
    const auto start = std::chrono::steady_clock::now();

    Loaded loaded;
    auto encoder = loadOptionalModel(repo, MagpieConstants::Files::textEncoder, primary, true);
    if (!encoder) return platform::fail(encoder.error());
    loaded.textEncoder = std::move(**encoder);
    auto step = loadOptionalModel(repo, MagpieConstants::Files::decoderStep, decoder, true);
    if (!step) return platform::fail(step.error());
    loaded.decoderStep = std::move(**step);
    auto codec = loadCodec(repo, decoder);
    if (!codec) return platform::fail(codec.error());
    loaded.nanocodecDecoder = std::move(*codec);
    auto prefill = loadOptionalModel(repo, MagpieConstants::Files::decoderPrefill, primary, false);
    if (!prefill) return platform::fail(prefill.error());
    loaded.decoderPrefill = std::move(*prefill);

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logger().info(fmt::format("Magpie models loaded in {:.2f}s (prefill {})", seconds,
                              loaded.decoderPrefill ? "present" : "absent"));

    const fs::path constantsFolder = repo / MagpieConstants::Files::constantsDirectory;
    auto constants = MagpieConstantsLoader::load(constantsFolder);
    if (!constants) return platform::fail(constants.error());
    // The bundle is built first because the weights loader needs `bundle->config`. It is stored
    // into `loaded` only after the weights succeed.
    auto bundle = std::make_shared<const MagpieConstantsBundle>(std::move(*constants));
    auto weights = MagpieLocalTransformerLoader::load(constantsFolder, bundle->config);
    if (!weights) return platform::fail(weights.error());
    loaded.constants = std::move(bundle);
    loaded.localTransformer = std::make_shared<const MagpieLocalTransformerWeights>(std::move(*weights));
    return loaded;
}

// Resuming on the strand runs one load at a time, so a second caller sees `loaded_` set by the
// first. The lock is held only for short checks and writes, and `loadAll` runs without it, so
// accessors are not blocked while loading.
Task<Status> MagpieModelStore::loadIfNeeded() {
    co_await platform::resumeOn(strand_);
    {
        std::lock_guard lock(mutex_);
        if (loaded_) co_return platform::ok();
    }
    auto repo = co_await MagpieResourceDownloader::ensureAssets(services_, preferredLanguages_, directory_, true);
    if (!repo) co_return platform::fail(repo.error());
    {
        std::lock_guard lock(mutex_);
        // The path is recorded before the models load, so `repositoryDirectory()` answers even
        // when `loadAll` then fails.
        repoDirectory_ = *repo;
    }
    // Nothing is kept unless every part loads, so a retry starts over.
    auto loaded = loadAll(*repo);
    if (!loaded) co_return platform::fail(loaded.error());
    std::lock_guard lock(mutex_);
    loaded_ = std::move(*loaded);
    co_return platform::ok();
}

// `repoDirectory_` is left as it is, so the path stays readable after unloading, and a later
// `loadIfNeeded` loads everything again.
void MagpieModelStore::unload() {
    std::lock_guard lock(mutex_);
    loaded_.reset();
}

// The accessors return the handle by value while holding the lock, so the caller never touches
// `loaded_` after the lock is released.
Result<ml::Model> MagpieModelStore::textEncoder() const {
    std::lock_guard lock(mutex_);
    if (!loaded_) return notInitialized();
    return loaded_->textEncoder;
}

Result<ml::Model> MagpieModelStore::decoderStep() const {
    std::lock_guard lock(mutex_);
    if (!loaded_) return notInitialized();
    return loaded_->decoderStep;
}

Result<ml::Model> MagpieModelStore::nanocodecDecoder() const {
    std::lock_guard lock(mutex_);
    if (!loaded_) return notInitialized();
    return loaded_->nanocodecDecoder;
}

Result<ml::Model> MagpieModelStore::decoderPrefill() const {
    std::lock_guard lock(mutex_);
    // A store that loaded without a prefill also reports notInitialized here; `hasDecoderPrefill`
    // tells these two cases apart.
    if (!loaded_ || !loaded_->decoderPrefill) return notInitialized();
    return *loaded_->decoderPrefill;
}

bool MagpieModelStore::hasDecoderPrefill() const {
    std::lock_guard lock(mutex_);
    return loaded_ && loaded_->decoderPrefill;
}

Result<std::shared_ptr<const MagpieConstantsBundle>> MagpieModelStore::constants() const {
    std::lock_guard lock(mutex_);
    if (!loaded_) return notInitialized();
    return loaded_->constants;
}

Result<std::shared_ptr<const MagpieLocalTransformerWeights>> MagpieModelStore::localTransformer() const {
    std::lock_guard lock(mutex_);
    if (!loaded_) return notInitialized();
    return loaded_->localTransformer;
}

// This depends only on a successful download step, not on a successful load, and it survives
// `unload`.
Result<fs::path> MagpieModelStore::repositoryDirectory() const {
    std::lock_guard lock(mutex_);
    if (!repoDirectory_) return notInitialized();
    return *repoDirectory_;
}

}  // namespace auralith
