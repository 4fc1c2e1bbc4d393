/*
 * Loads the PocketTTS models for one language and precision and hands out what they provide.
 * loadIfNeeded first has PocketTtsResourceDownloader make sure the pack is on disk and records its
 * directory. loadPack then builds a complete Loaded, with four models, layer and Mimi keys and
 * constants, and only that complete value is stored. Asynchronous methods resume on strand_ before
 * touching state and hold mutex_ only around reads and writes, never across a co_await.
 * Synchronous accessors lock mutex_ and return copies or a modelNotFound error. Predefined voices
 * are cached by name, while the Mimi encoder is loaded on its own and used only by the clone
 * methods.
 */
#include "Auralith/tts/pockettts/PocketTtsModelStore.h"

#include <chrono>

#include <fmt/format.h>

#include "Auralith/foundation/ModelNames.h"
#include "Auralith/tts/pockettts/PocketTtsVoiceCloner.h"

namespace auralith {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using platform::Result;
using platform::Status;
using platform::Task;

namespace {

// Wraps the text in a PocketTTSError of kind modelNotFound, converted to a platform error, ready
// to return from any Result function.
std::unexpected<platform::Error> modelNotFound(std::string text) {
    return platform::fail(toError(PocketTTSError::modelNotFound(std::move(text))));
}

// Elapsed wall time as fractional seconds for the log lines; 1.5 seconds prints as "1.50s" with
// their {:.2f} format.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Returned by mimiEncoder before the encoder is loaded; its text names the call that has to come
// first.
constexpr const char* kEncoderMissing = "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.";

}  // namespace

// Only stores its arguments; nothing is downloaded or loaded until loadIfNeeded.
PocketTtsModelStore::PocketTtsModelStore(PocketTtsDownloadServices services, platform::Executor& executor,
                                         PocketTtsLanguage language, std::optional<fs::path> directory,
                                         PocketTtsPrecision precision)
    : services_(services), strand_(executor), language_(language), directory_(std::move(directory)),
      precision_(precision) {}

// A function-local static, built on the first call and shared by every store.
const AppLogger& PocketTtsModelStore::logger() {
    static const AppLogger instance(kTtsSubsystem, "PocketTtsModelStore");
    return instance;
}

// Builds everything into a local Loaded and returns the first error met. It writes no member, so
// the caller decides whether to keep the result.
Result<PocketTtsModelStore::Loaded> PocketTtsModelStore::loadPack(const fs::path& languageDirectory) const {
    const ml::ModelConfiguration configuration{ml::ComputeUnits::cpuAndGPU};
    const auto start = std::chrono::steady_clock::now();
    Loaded loaded;
    // Maps each file to the Loaded slot it fills, so one loop loads all four. Only the flow-LM
    // step's file name depends on precision_.
    const std::pair<std::string, ml::Model*> files[] = {
        {"cond_step.mlmodelc", &loaded.models.condStep},
        {std::string(ModelNames::PocketTTS::flowlmStepFileFor(precision_)), &loaded.models.flowlmStep},
        {"flow_decoder.mlmodelc", &loaded.models.flowDecoder},
        {"mimi_decoder.mlmodelc", &loaded.models.mimiDecoder},
    };
    // Loaded in table order, and the first failure returns at once, so the later files are not
    // loaded.
    for (const auto& [file, model] : files) {
        auto result = ml::Model::load(languageDirectory / file, configuration);
        if (!result) return platform::fail(result.error());
        *model = std::move(*result);
        logger().info("Loaded " + file);
    }

    // The same per-language layer count is required of both step models' cache outputs.
    const int layers = transformerLayers(language_);
    auto cond = PocketTtsLayerKeys::discover(loaded.models.condStep, false, layers, "cond_step");
    if (!cond) return platform::fail(toError(cond.error()));
    loaded.condLayerKeys = std::move(*cond);
    // Reported as "flowlm_step" whichever precision's file was loaded.
    auto flowlm = PocketTtsLayerKeys::discover(loaded.models.flowlmStep, true, layers, "flowlm_step");
    if (!flowlm) return platform::fail(toError(flowlm.error()));
    loaded.flowlmLayerKeys = std::move(*flowlm);
    auto mimi = PocketTtsMimiKeys::discover(loaded.models.mimiDecoder);
    if (!mimi) return platform::fail(toError(mimi.error()));
    loaded.mimiKeys = std::move(*mimi);
    // The logged time covers model loading and key discovery, not the constants.
    logger().info(fmt::format("All PocketTTS models loaded in {:.2f}s", secondsSince(start)));

    auto constants = PocketTtsConstantsLoader::load(languageDirectory);
    if (!constants) return platform::fail(toError(constants.error()));
    // Held through a shared pointer to const, so constants() hands out the pointer rather than a
    // copy of the bundle.
    loaded.constants = std::make_shared<const PocketTtsConstantsBundle>(std::move(*constants));
    logger().info("PocketTTS constants loaded");
    return loaded;
}

Task<Status> PocketTtsModelStore::loadIfNeeded() {
    // Everything after this runs on strand_. The lock below is taken only for the check and
    // released before the download awaits.
    co_await platform::resumeOn(strand_);
    {
        std::lock_guard lock(mutex_);
        if (loaded_) co_return platform::ok();
    }
    auto directory = co_await PocketTtsResourceDownloader::ensureModels(services_, directory_, language_, precision_);
    if (!directory) co_return platform::fail(directory.error());
    {
        std::lock_guard lock(mutex_);
        // Stored before loadPack runs, so repositoryDirectory and voiceData work even when the
        // load that follows fails.
        languageRootDirectory_ = *directory;
    }
    logger().info(fmt::format("Loading PocketTTS CoreML models (language={}, precision={})...", rawValue(language_),
                              name(precision_)));
    // Nothing is kept unless models, keys and constants all load, so a retry starts over.
    auto loaded = loadPack(*directory);
    if (!loaded) co_return platform::fail(loaded.error());
    // Held until the coroutine returns, so no accessor sees loaded_ while it is being assigned.
    std::lock_guard lock(mutex_);
    loaded_ = std::move(*loaded);
    co_return platform::ok();
}

// Every accessor returns a copy of the model handle taken under the lock; predictions then run
// without it.
Result<ml::Model> PocketTtsModelStore::condStep() const {
    std::lock_guard lock(mutex_);
    if (!loaded_) return modelNotFound("PocketTTS cond_step model not loaded");
    return loaded_->models.condStep;
}

Result<ml::Model> PocketTtsModelStore::flowlmStep() const {
    std::lock_guard lock(mutex_);
    if (!loaded_) return modelNotFound("PocketTTS flowlm_step model not loaded");
    return loaded_->models.flowlmStep;
}

Result<ml::Model> PocketTtsModelStore::flowDecoder() const {
    std::lock_guard lock(mutex_);
    if (!loaded_) return modelNotFound("PocketTTS flow_decoder model not loaded");
    return loaded_->models.flowDecoder;
}

Result<ml::Model> PocketTtsModelStore::mimiDecoder() const {
    std::lock_guard lock(mutex_);
    if (!loaded_) return modelNotFound("PocketTTS mimi_decoder model not loaded");
    return loaded_->models.mimiDecoder;
}

Result<PocketTtsLayerKeys> PocketTtsModelStore::condLayerKeys() const {
    std::lock_guard lock(mutex_);
    if (!loaded_) return modelNotFound("PocketTTS cond_step layer keys not discovered");
    return loaded_->condLayerKeys;
}

Result<PocketTtsLayerKeys> PocketTtsModelStore::flowlmLayerKeys() const {
    std::lock_guard lock(mutex_);
    if (!loaded_) return modelNotFound("PocketTTS flowlm_step layer keys not discovered");
    return loaded_->flowlmLayerKeys;
}

Result<PocketTtsMimiKeys> PocketTtsModelStore::mimiKeys() const {
    std::lock_guard lock(mutex_);
    if (!loaded_) return modelNotFound("PocketTTS mimi_decoder keys not discovered");
    return loaded_->mimiKeys;
}

Result<std::shared_ptr<const PocketTtsConstantsBundle>> PocketTtsModelStore::constants() const {
    std::lock_guard lock(mutex_);
    if (!loaded_) return modelNotFound("PocketTTS constants not loaded");
    return loaded_->constants;
}

// Depends on the directory alone, not on loaded_, so it can succeed while the models are missing.
Result<fs::path> PocketTtsModelStore::repositoryDirectory() const {
    std::lock_guard lock(mutex_);
    if (!languageRootDirectory_) return modelNotFound("PocketTTS repository not loaded");
    return *languageRootDirectory_;
}

// All seven parts are read under one lock, so they come from the same Loaded. The error text is
// the same as condStep's.
Result<PocketTtsSynthesizer::Models> PocketTtsModelStore::models() const {
    std::lock_guard lock(mutex_);
    if (!loaded_) return modelNotFound("PocketTTS cond_step model not loaded");
    const auto& m = loaded_->models;
    return PocketTtsSynthesizer::Models{m.condStep,           m.flowlmStep,          m.flowDecoder, m.mimiDecoder,
                                        loaded_->condLayerKeys, loaded_->flowlmLayerKeys, loaded_->mimiKeys};
}

// Looks up the cache by the exact name asked for, then copies the directory and releases the lock
// before the download awaits.
Task<Result<PocketTtsVoiceData>> PocketTtsModelStore::voiceData(std::string name) {
    co_await platform::resumeOn(strand_);
    fs::path directory;
    {
        std::lock_guard lock(mutex_);
        if (const auto cached = voiceCache_.find(name); cached != voiceCache_.end()) co_return cached->second;
        if (!languageRootDirectory_) co_return modelNotFound("PocketTTS repository not loaded");
        directory = *languageRootDirectory_;
    }
    auto voice = co_await PocketTtsResourceDownloader::ensureVoice(services_, name, directory, language_);
    if (!voice) co_return platform::fail(voice.error());
    std::lock_guard lock(mutex_);
    // Replaces any entry stored under the same name while this call was waiting; the cache keeps a
    // copy and the local value is moved out.
    voiceCache_.insert_or_assign(name, *voice);
    co_return std::move(*voice);
}

// Independent of loaded_: the encoder is fetched under the cache root directory_ rather than
// inside the language pack.
Task<Status> PocketTtsModelStore::loadMimiEncoderIfNeeded() {
    co_await platform::resumeOn(strand_);
    {
        std::lock_guard lock(mutex_);
        if (mimiEncoderModel_) co_return platform::ok();
    }
    auto folder = co_await PocketTtsResourceDownloader::ensureMimiEncoder(services_, directory_);
    if (!folder) co_return platform::fail(folder.error());
    logger().info("Loading Mimi encoder for voice cloning...");
    const auto start = std::chrono::steady_clock::now();
    auto model = ml::Model::load(*folder, ml::ModelConfiguration{ml::ComputeUnits::cpuAndGPU});
    if (!model) co_return platform::fail(model.error());
    {
        std::lock_guard lock(mutex_);
        mimiEncoderModel_ = std::move(*model);
    }
    logger().info(fmt::format("Mimi encoder loaded in {:.2f}s", secondsSince(start)));
    co_return platform::ok();
}

Result<ml::Model> PocketTtsModelStore::mimiEncoder() const {
    std::lock_guard lock(mutex_);
    if (!mimiEncoderModel_) return modelNotFound(kEncoderMissing);
    return *mimiEncoderModel_;
}

// Looks two levels above the language directory: for root/Models/pocket-tts/v2/english that is
// root/Models/pocket-tts. The error_code overload turns a filesystem error into false instead of
// an exception.
bool PocketTtsModelStore::isMimiEncoderAvailable() const {
    std::lock_guard lock(mutex_);
    if (!languageRootDirectory_) return false;
    std::error_code ec;
    return fs::exists(languageRootDirectory_->parent_path().parent_path() / ModelNames::PocketTTS::mimiEncoderFile, ec);
}

namespace {
// Keeps the conditioning values and frame count and leaves out the cache snapshot, which a cloned
// voice does not have.
Result<PocketTtsVoiceData> asVoice(Result<PocketTtsVoiceCloner::Conditioning> conditioning) {
    if (!conditioning) return platform::fail(conditioning.error());
    return PocketTtsVoiceData{std::move(conditioning->values), conditioning->frames, std::nullopt};
}
}  // namespace

// mimiEncoder takes the lock only to copy the handle, so cloning itself runs without it.
Result<PocketTtsVoiceData> PocketTtsModelStore::cloneVoiceFromFile(const fs::path& audioFile) const {
    auto encoder = mimiEncoder();
    if (!encoder) return platform::fail(encoder.error());
    return asVoice(PocketTtsVoiceCloner::cloneVoice(audioFile, *encoder));
}

Result<PocketTtsVoiceData> PocketTtsModelStore::cloneVoiceFromSamples(std::span<const float> samples) const {
    auto encoder = mimiEncoder();
    if (!encoder) return platform::fail(encoder.error());
    return asVoice(PocketTtsVoiceCloner::cloneVoice(samples, *encoder));
}

}  // namespace auralith
