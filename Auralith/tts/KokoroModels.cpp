/*
 * Loads the 5-second and 15-second Kokoro models, warms each up, and keeps them per manager for
 * synthesis. TtsModels::download asks a loader for the bundles; when the first load fails in a way
 * a new download could change, it moves the repo folder aside, loads again, and then either merges
 * the user's leftover entries back or restores the old folder. KokoroSynthesizer helpers read
 * token length, style width and integer input types from a model's declared inputs and generate
 * the uniform noise that warm-up and source_noise inputs use. KokoroModelCache serialises its
 * operations on a strand, fetching only variants it has neither loaded nor downloaded before.
 */
#include "Auralith/tts/KokoroModels.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>
#include <system_error>

#include "Auralith/foundation/CacheRoots.h"
#include "Auralith/tts/KokoroLexicon.h"
#include "Auralith/tts/TtsCore.h"
#include "platform/accel/Half.h"

namespace auralith {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using platform::Result;
using platform::Status;
using platform::Task;

// Any variant other than fiveSecond gets "15s".
std::string_view ttsVariantLabel(TtsVariant variant) {
    return variant == TtsVariant::fiveSecond ? "5s" : "15s";
}

namespace {

std::string bundleName(TtsVariant variant) { return std::string(ModelNames::TTS::bundle(variant)); }

// The last dimension of the named input's declared shape, when it has at least two and it is positive.
std::optional<int> lastDimension(const ml::Model& model, std::string_view name) {
    const auto* input = model.modelDescription().input(name);
    if (!input || !input->multiArrayConstraint) return std::nullopt;
    const auto& shape = input->multiArrayConstraint->shape;
    // Shape {1, 512} gives 512, while {0} (one dimension) and {1, 0} (non-positive) give nullopt,
    // so callers fall back to their defaults. Values above INT_MAX are clamped rather than
    // wrapped.
    if (shape.size() < 2 || shape.back() <= 0) return std::nullopt;
    return static_cast<int>(std::min<std::int64_t>(shape.back(), std::numeric_limits<int>::max()));
}

// Errors a second download cannot change: nothing is deleted for them.
bool isFinalLoadError(const platform::Error& error) {
    if (error.isCancellation()) return true;
    // A missing runtime, a graph that does not match its description, or a bundle that cannot be read.
    if (error.domain == ml::kMLErrorDomain) return true;
    if (error.domain == HuggingFaceDownloadError::kDomain) return true;
    // A folder the user put in place that fails its check.
    if (error.is(ModelFileError::kDomain, ModelFileError::fileReadCorruptFile)) return true;
    // Any other error, such as a missing file or a network failure, lets download try the one
    // repair.
    return false;
}

// A sibling path formed by appending ".tts-repair" to the folder's full path, so a models folder
// "…/kokoro" is set aside as "…/kokoro.tts-repair".
std::string repairFolderFor(const fs::path& folder) { return folder.string() + ".tts-repair"; }

// After a successful repair: entries of the old folder the new download did
// not bring back (the user's own) return; the rest go.
void finishRepair(const fs::path& folder, const fs::path& aside) {
    std::error_code ec;
    // Errors are gathered in ec and ignored, so a partial merge still ends with the aside folder
    // removed.
    if (fs::is_directory(aside, ec))
        for (const auto& entry : fs::directory_iterator(aside, ec)) {
            const fs::path target = folder / entry.path().filename();
            std::error_code exists;
            // Only names the new download did not create are moved back; a fresh file with the
            // same name wins over the old one.
            if (!fs::exists(target, exists)) fs::rename(entry.path(), target, exists);
        }
    fs::remove_all(aside, ec);
}

// After a failed repair: the old folder comes back as it was.
void undoRepair(const fs::path& folder, const fs::path& aside) {
    std::error_code ec;
    // Without an aside folder nothing was moved, so whatever the failed download left stays in
    // place.
    if (!fs::exists(aside, ec)) return;
    fs::remove_all(folder, ec);
    fs::rename(aside, folder, ec);
}

}  // namespace

// ---- Model set

const AppLogger& TtsModels::logger() {
    static const AppLogger instance("TtsModels");
    return instance;
}

Result<fs::path> TtsModels::defaultCacheDirectory(const platform::Environment& environment) {
    return ttsCacheRoot(environment);
}

// Example: {fifteenSecond, fiveSecond} sorts to 15s then 5s, because "kokoro_21_15s…" <
// "kokoro_21_5s…" ('1' before '5'). An absent or empty set instead returns the fixed order 5s,
// 15s, which the loader then sees as its name order.
std::vector<TtsVariant> TtsModels::orderedVariants(const std::optional<std::set<TtsVariant>>& variants) {
    if (!variants || variants->empty()) return {TtsVariant::fiveSecond, TtsVariant::fifteenSecond};
    std::vector<TtsVariant> ordered(variants->begin(), variants->end());
    std::sort(ordered.begin(), ordered.end(),
              [](TtsVariant a, TtsVariant b) { return ModelNames::TTS::bundle(a) < ModelNames::TTS::bundle(b); });
    return ordered;
}

std::optional<ml::Model> TtsModels::model(TtsVariant variant) const {
    const auto it = kokoroModels.find(variant);
    if (it == kokoroModels.end()) return std::nullopt;
    return it->second;
}

std::set<TtsVariant> TtsModels::availableVariants() const {
    std::set<TtsVariant> variants;
    for (const auto& [variant, model] : kokoroModels) variants.insert(variant);
    return variants;
}

// Every requested variant must come back from the loader or the whole call fails with
// modelNotFound; warm-up failures never fail it.
Task<Result<TtsModels>> TtsModels::download(Services services, std::optional<std::set<TtsVariant>> variants,
                                            std::optional<fs::path> directory, ml::ComputeUnits computeUnits,
                                            DownloadUtils::ProgressHandler progressHandler) {
    fs::path base;
    if (directory) {
        base = *directory;
    } else {
        auto root = ttsCacheRoot(services.environment);
        // Without an explicit directory, the cache root must resolve; its error is returned
        // unchanged.
        if (!root) co_return platform::fail(root.error());
        base = *root;
    }
    const fs::path modelsFolder = base / "Models";
    const auto ordered = orderedVariants(variants);
    std::vector<std::string> names;
    for (auto variant : ordered) names.push_back(bundleName(variant));
    // The variant argument names the one bundle only when exactly one is requested; for two or
    // more it stays empty.
    const std::optional<std::string> single = ordered.size() == 1 ? std::optional(names.front()) : std::nullopt;

    const AppLogger& downloadLog = services.downloads.logger();
    // loadModels describes the host once per process before it loads.
    TtsModels::Loader load = services.loader;
    // The default loader binds to the DownloadUtils object that services refers to, so that object
    // must outlive the returned task.
    if (!load)
        load = [&downloads = services.downloads](Repo repo, std::vector<std::string> models, fs::path root,
                                                 ml::ComputeUnits units, std::optional<std::string> variant,
                                                 DownloadUtils::ProgressHandler handler) {
            return downloads.loadModels(repo, std::move(models), std::move(root), units, std::move(variant),
                                        std::move(handler));
        };

    auto loaded = co_await load(Repo::kokoro, names, modelsFolder, computeUnits, single, progressHandler);
    if (!loaded) {
        // What a download cannot change is reported as it is, and nothing is deleted.
        if (isFinalLoadError(loaded.error())) co_return platform::fail(loaded.error());
        downloadLog.warning("First load failed: " + loaded.error().description);
        downloadLog.info("Deleting cache and re-downloading\u2026");
        // The folder goes aside, not away, until the second attempt has
        // succeeded: a repair that cannot download leaves what was there.
        const fs::path folder = modelsFolder / std::string(Repo(Repo::kokoro).folderName());
        // A leftover aside folder from an earlier interrupted repair is removed first so the
        // rename below can succeed.
        const fs::path aside = repairFolderFor(folder);
        std::error_code ec;
        fs::remove_all(aside, ec);
        ec.clear();
        // When no repo folder exists nothing is moved and neither deletion message is logged; the
        // second load still runs.
        if (fs::exists(folder, ec)) {
            fs::rename(folder, aside, ec);
            if (!ec) {
                downloadLog.info("Successfully deleted corrupted cache at " + folder.string());
            } else {
                downloadLog.warning("Failed to delete cache: " + ec.message());
                downloadLog.info("Will attempt to overwrite during re-download");
            }
        }
        // The same names, folder and handler are reused, so progress reports restart for the
        // retry.
        loaded = co_await load(Repo::kokoro, names, modelsFolder, computeUnits, single, progressHandler);
        if (!loaded) {
            // Only the second failure's error is returned; the first was only logged.
            undoRepair(folder, aside);
            co_return platform::fail(loaded.error());
        }
        finishRepair(folder, aside);
    }

    TtsModels result;
    // Loaded results are keyed by bundle name, so each variant is looked up by the same name that
    // was requested.
    for (auto variant : ordered) {
        const auto it = loaded->find(bundleName(variant));
        if (it == loaded->end())
            co_return platform::fail(toError(TTSError::modelNotFound(bundleName(variant))));
        result.kokoroModels.insert_or_assign(variant, it->second);
    }

    std::map<TtsVariant, double> seconds;
    // Warm-ups run one after another in map order and are timed individually; the log lines below
    // follow the requested order instead.
    for (const auto& [variant, model] : result.kokoroModels) {
        const auto started = std::chrono::steady_clock::now();
        co_await warmUp(model, variant);
        seconds[variant] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    for (auto variant : ordered)
        if (auto it = seconds.find(variant); it != seconds.end())
            logger().info(fmt::format("Warm-up completed for {} in {:.2f}s", ttsVariantLabel(variant), it->second));
    co_return result;
}

namespace {

// An integer array in the element type the model declares for the input (int64 or int32).
Result<ml::MultiArray> integerArray(const ml::Model& model, std::string_view name, const ml::Shape& shape) {
    return ml::MultiArray::make(shape, KokoroSynthesizer::declaredIntegerType(model, name));
}

Result<ml::DictionaryFeatureProvider> warmUpInputs(const ml::Model& model, TtsVariant variant) {
    // The declared token length, at least 1; a missing or unusable shape gives the default 124.
    const std::int64_t length = std::max(1, KokoroSynthesizer::inputIdsLength(model));
    auto ids = integerArray(model, "input_ids", {1, length});
    if (!ids) return platform::fail(ids.error());
    auto mask = integerArray(model, "attention_mask", {1, length});
    if (!mask) return platform::fail(mask.error());
    // Every position is marked present, so warm-up exercises the full input length.
    for (std::int64_t i = 0; i < length; ++i) mask->set(i, 1);
    const std::int64_t width = std::max(1, KokoroSynthesizer::referenceDimension(model));
    auto style = ml::MultiArray::make({1, width}, ml::DataType::float32);
    if (!style) return platform::fail(style.error());
    // random_phases takes the model's declared shape when there is one, else {1, 9}.
    ml::Shape phaseShape{1, 9};
    const auto& description = model.modelDescription();
    if (const auto* phases = description.input("random_phases"); phases && phases->multiArrayConstraint)
        phaseShape = phases->multiArrayConstraint->shape;
    auto phases = ml::MultiArray::make(phaseShape, ml::DataType::float32);
    if (!phases) return platform::fail(phases.error());
    ml::FeatureMap features{{"input_ids", *ids}, {"attention_mask", *mask}, {"ref_s", *style}, {"random_phases", *phases}};
    // source_noise is built only when the model declares it, because its size depends on the
    // variant (360000 × 9 half floats for the 15-second one).
    if (description.input("source_noise")) {
        auto noise = KokoroSynthesizer::makeSourceNoise(variant);
        if (!noise) return platform::fail(noise.error());
        features.insert_or_assign("source_noise", *noise);
    }
    return ml::DictionaryFeatureProvider(std::move(features));
}

}  // namespace

// Failure to build inputs and failure of the prediction end in the same single warning; the caller
// never sees either.
Task<void> TtsModels::warmUp(ml::Model model, TtsVariant variant) {
    auto inputs = warmUpInputs(model, variant);
    platform::Error failure;
    if (inputs) {
        auto outputs = co_await model.predictionAsync(*inputs, ml::PredictionOptions{});
        if (outputs) co_return;
        failure = outputs.error();
    } else {
        failure = inputs.error();
    }
    logger().warning(fmt::format("Warm-up prediction failed for variant {}: {}", ttsVariantLabel(variant),
                                 failure.description));
}

// ---- Synthesizer helpers

int KokoroSynthesizer::inputIdsLength(const ml::Model& model) { return lastDimension(model, "input_ids").value_or(124); }

// Width of ref_s from its declared last dimension, or 256 when that cannot be read.
int KokoroSynthesizer::referenceDimension(const ml::Model& model) {
    return lastDimension(model, "ref_s").value_or(256);
}

// Only an input declared int64 gets int64; a missing input, a missing constraint or any other type
// gives int32.
ml::DataType KokoroSynthesizer::declaredIntegerType(const ml::Model& model, std::string_view name) {
    const auto* input = model.modelDescription().input(name);
    return input && input->multiArrayConstraint && input->multiArrayConstraint->dataType == ml::DataType::int64
               ? ml::DataType::int64
               : ml::DataType::int32;
}

// Maps k linearly onto [-1, 1] in steps of 2^-23: 0 → -1, 2^23 → 0, 2^24 → 1, 1 → -1 + 2^-23.
float KokoroSynthesizer::noiseValue(std::uint32_t k) { return static_cast<float>(k) * 0x1p-23f - 1.0f; }

void KokoroSynthesizer::generateNoise(std::span<float> destination, NoiseEngine& engine) {
    // Unbiased over the 2^24 + 1 values 0 ... 2^24 (rejection in the distribution).
    std::uniform_int_distribution<std::uint32_t> draw(0, 1u << 24);
    // The same engine seed gives the same sequence, which tests rely on for repeatable noise.
    for (float& value : destination) value = noiseValue(draw(engine));
}

std::vector<float> KokoroSynthesizer::generateNoise(std::size_t count) {
    // Each thread keeps its own engine, seeded once from std::random_device, so concurrent callers
    // share no generator state.
    thread_local NoiseEngine engine{std::random_device{}()};
    std::vector<float> values(count);
    generateNoise(values, engine);
    return values;
}

int KokoroSynthesizer::sourceNoiseFrames(TtsVariant variant) {
    // Any variant other than fifteenSecond uses 120000 frames.
    return variant == TtsVariant::fifteenSecond ? 360000 : 120000;
}

Result<ml::MultiArray> KokoroSynthesizer::makeSourceNoise(TtsVariant variant) {
    // A failed allocation is returned as is, without noise.
    auto array = ml::MultiArray::make({1, sourceNoiseFrames(variant), 9}, ml::DataType::float16);
    if (!array) return array;
    fillSourceNoise(*array);
    return array;
}

void KokoroSynthesizer::fillSourceNoise(const ml::MultiArray& array) {
    const auto count = static_cast<std::size_t>(array.count());
    const auto values = generateNoise(count);
    // Values are generated as float and converted into the array's half-precision storage, one per
    // element; for the 15-second shape that is 3,240,000 elements.
    platform::accel::convertFloatToHalf(values, std::span(array.dataAs<platform::accel::Half>(), count));
}

std::int64_t KokoroSynthesizer::directorySize(const fs::path& directory) {
    std::error_code ec;
    // A directory that cannot be opened, including one that does not exist, counts as 0 bytes.
    fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, ec);
    if (ec) return 0;
    std::int64_t total = 0;
    // An iteration error stops the walk and returns the partial sum rather than failing.
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code entryError;
        const bool isDirectory = it->is_directory(entryError);
        // Directories contribute nothing, and entries whose type or size cannot be read are
        // skipped.
        if (entryError || isDirectory) continue;
        const auto size = it->file_size(entryError);
        if (!entryError) total += static_cast<std::int64_t>(size);
    }
    return total;
}

platform::Error KokoroSynthesizer::modelCacheMissingError() {
    return toError(TTSError::processingFailed(
        "KokoroSynthesizer requires a model cache context. Use KokoroTtsManager or withModelCache(_:operation:)."));
}

Task<Status> KokoroSynthesizer::loadModels(KokoroSynthesisContext context, std::optional<TtsVariant> variant) {
    // A context without a model cache fails with processingFailed before any loading.
    if (!context.modelCache) co_return platform::fail(modelCacheMissingError());
    std::optional<std::set<TtsVariant>> variants;
    // No variant means both variants are requested.
    if (variant) variants = std::set<TtsVariant>{*variant};
    co_return co_await context.modelCache->loadModelsIfNeeded(std::move(variants));
}

Task<Result<ml::Model>> KokoroSynthesizer::model(KokoroSynthesisContext context, TtsVariant variant) {
    if (!context.modelCache) co_return platform::fail(modelCacheMissingError());
    co_return co_await context.modelCache->model(variant);
}

// ---- Model cache

KokoroModelCache::KokoroModelCache(platform::Executor& executor, TtsModels::Services services,
                                   std::optional<fs::path> directory, ml::ComputeUnits computeUnits)
    : services_(std::move(services)),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      strand_(executor) {}

Task<Status> KokoroModelCache::loadModelsIfNeeded(std::optional<std::set<TtsVariant>> variants) {
    // All reads and writes of the cache maps happen on the strand, so concurrent callers are
    // serialised.
    co_await platform::resumeOn(strand_);
    // An absent or empty set asks for both variants.
    std::set<TtsVariant> requested = variants && !variants->empty()
                                         ? *variants
                                         : std::set<TtsVariant>{TtsVariant::fiveSecond, TtsVariant::fifteenSecond};
    std::set<TtsVariant> missing;
    for (auto variant : requested)
        if (!kokoroModels_.contains(variant)) missing.insert(variant);
    if (missing.empty()) co_return platform::ok();

    std::set<TtsVariant> fetch;
    // Variants downloaded earlier but not yet stored are taken from downloadedModels_ without
    // another fetch.
    for (auto variant : missing)
        if (!downloadedModels_.contains(variant)) fetch.insert(variant);
    if (!fetch.empty()) {
        auto downloaded = co_await TtsModels::download(services_, fetch, directory_, computeUnits_, {});
        // The download may resume on another executor, so control returns to the strand before
        // touching the maps.
        co_await platform::resumeOn(strand_);
        if (!downloaded) co_return platform::fail(downloaded.error());
        for (const auto& [variant, model] : downloaded->kokoroModels) downloadedModels_.insert_or_assign(variant, model);
    }
    co_return storeMissing(missing);
}

// Moves each missing variant from downloadedModels_ into the loaded set, caching its token length
// (at least 1). The first variant with no downloaded model fails the call, leaving earlier ones
// already stored.
Status KokoroModelCache::storeMissing(const std::set<TtsVariant>& missing) {
    for (auto variant : missing) {
        const auto it = downloadedModels_.find(variant);
        if (it == downloadedModels_.end())
            return platform::fail(toError(TTSError::modelNotFound(bundleName(variant))));
        kokoroModels_.insert_or_assign(variant, it->second);
        tokenLengthCache_[variant] = std::max(1, KokoroSynthesizer::inputIdsLength(it->second));
        logger_.info(fmt::format("Loaded Kokoro {} model from cache", ttsVariantLabel(variant)));
    }
    // The reference width is fixed by the first store that has any model and never recomputed
    // afterwards.
    if (!referenceDimension_) referenceDimension_ = widthFromLoaded();
    std::vector<std::string_view> labels;
    // The ready line lists every loaded variant in map order, not only the ones just stored, e.g.
    // "[5s, 15s]".
    for (const auto& [variant, model] : kokoroModels_) labels.push_back(ttsVariantLabel(variant));
    logger_.info(fmt::format("Kokoro models ready: [{}]", fmt::join(labels, ", ")));
    return platform::ok();
}

std::optional<int> KokoroModelCache::widthFromLoaded() const {
    // The 15-second model's ref_s width takes precedence; otherwise the first loaded model in map
    // order supplies it.
    if (auto it = kokoroModels_.find(TtsVariant::fifteenSecond); it != kokoroModels_.end())
        return KokoroSynthesizer::referenceDimension(it->second);
    if (!kokoroModels_.empty()) return KokoroSynthesizer::referenceDimension(kokoroModels_.begin()->second);
    return std::nullopt;
}

Task<Result<ml::Model>> KokoroModelCache::model(TtsVariant variant) {
    co_await platform::resumeOn(strand_);
    if (auto it = kokoroModels_.find(variant); it != kokoroModels_.end()) co_return it->second;
    // Only the asked-for variant is loaded, so a request for one model never downloads the other.
    std::optional<std::set<TtsVariant>> wanted(std::in_place);
    wanted->insert(variant);
    auto loaded = co_await loadModelsIfNeeded(std::move(wanted));
    co_await platform::resumeOn(strand_);
    if (!loaded) co_return platform::fail(loaded.error());
    // A load that reports success without storing the variant still ends as modelNotFound with the
    // bundle name.
    if (auto it = kokoroModels_.find(variant); it != kokoroModels_.end()) co_return it->second;
    co_return platform::fail(toError(TTSError::modelNotFound(bundleName(variant))));
}

Task<Result<int>> KokoroModelCache::tokenLength(TtsVariant variant) {
    co_await platform::resumeOn(strand_);
    if (auto it = tokenLengthCache_.find(variant); it != tokenLengthCache_.end()) co_return it->second;
    // model() loads the variant when needed; its result's declared length is then cached, at least
    // 1.
    auto found = co_await model(variant);
    co_await platform::resumeOn(strand_);
    if (!found) co_return platform::fail(found.error());
    const int length = std::max(1, KokoroSynthesizer::inputIdsLength(*found));
    tokenLengthCache_[variant] = length;
    co_return length;
}

Task<Result<int>> KokoroModelCache::resolveReferenceDimension() {
    co_await platform::resumeOn(strand_);
    if (referenceDimension_) co_return *referenceDimension_;
    if (auto width = widthFromLoaded()) {
        referenceDimension_ = width;
        co_return *width;
    }
    // With nothing loaded, only the 15-second model is fetched to learn the width.
    std::optional<std::set<TtsVariant>> wanted(std::in_place);
    wanted->insert(TtsVariant::fifteenSecond);
    auto loaded = co_await loadModelsIfNeeded(std::move(wanted));
    co_await platform::resumeOn(strand_);
    if (!loaded) co_return platform::fail(loaded.error());
    // storeMissing usually sets the width during that load; widthFromLoaded is the fallback.
    if (referenceDimension_) co_return *referenceDimension_;
    if (auto width = widthFromLoaded()) {
        referenceDimension_ = width;
        co_return *width;
    }
    co_return platform::fail(toError(TTSError::modelNotFound("Kokoro reference embedding model not available")));
}

Task<void> KokoroModelCache::registerPreloaded(std::map<TtsVariant, ml::Model> models) {
    co_await platform::resumeOn(strand_);
    for (const auto& [variant, model] : models) {
        // Preloaded models go into both maps without logging or warm-up, so a later
        // loadModelsIfNeeded finds nothing missing and never calls the loader.
        downloadedModels_.insert_or_assign(variant, model);
        kokoroModels_.insert_or_assign(variant, model);
        tokenLengthCache_[variant] = std::max(1, KokoroSynthesizer::inputIdsLength(model));
    }
    // The 15-second model's width when one is loaded, this one or an earlier.
    if (!referenceDimension_) referenceDimension_ = widthFromLoaded();
}

}  // namespace auralith
