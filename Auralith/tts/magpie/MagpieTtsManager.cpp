/*
 * Runs Magpie speech synthesis from start to unload. create() builds a manager and runs
 * initialize(). That loads the model store, builds the tokenizer from the store's constants and
 * repository folder, warms up a synthesizer, and only then publishes it. Each entry point first
 * resumes on strand_, and mutex_ guards the store, tokenizer and synthesizer pointers so
 * isAvailable and currentSynthesizer can read them from any thread. Synthesis calls copy the
 * synthesizer pointer, so unload drops the manager's references while an ongoing call still holds
 * that object.
 */
#include "Auralith/tts/magpie/MagpieTtsManager.h"

#include <chrono>

#include <fmt/format.h>

#include "Auralith/tts/magpie/MagpieResourceDownloader.h"

namespace auralith {

using platform::Result;
using platform::Status;
using platform::Task;

MagpieTtsManager::MagpieTtsManager(MagpieDownloadServices services, platform::Executor& executor,
                                   std::optional<std::filesystem::path> directory,
                                   platform::ml::ComputeUnits computeUnits,
                                   std::set<MagpieLanguage> preferredLanguages,
                                   MagpieNanocodecPrecision nanocodecPrecision, platform::Executor* decodeExecutor)
    : services_(services),
      executor_(executor),
      decodeExecutor_(decodeExecutor ? *decodeExecutor : platform::ml::predictionExecutor()),
      strand_(executor),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      preferredLanguages_(std::move(preferredLanguages)),
      nanocodecPrecision_(nanocodecPrecision) {}

// Every language allMagpieLanguages returns, as a set.
std::set<MagpieLanguage> MagpieTtsManager::defaultLanguages() {
    const auto all = allMagpieLanguages();
    return {all.begin(), all.end()};
}

const AppLogger& MagpieTtsManager::logger() {
    // A function-local static built on first call and shared by every manager.
    static const AppLogger instance("MagpieTtsManager");
    return instance;
}

Task<Result<std::unique_ptr<MagpieTtsManager>>> MagpieTtsManager::create(
    MagpieDownloadServices services, platform::Executor& executor, std::optional<std::filesystem::path> directory,
    platform::ml::ComputeUnits computeUnits, std::set<MagpieLanguage> preferredLanguages,
    MagpieNanocodecPrecision nanocodecPrecision, platform::Executor* decodeExecutor) {
    // The manager is built before initializing. If initialize fails, the manager is destroyed and
    // only the error is returned.
    auto manager = std::make_unique<MagpieTtsManager>(services, executor, std::move(directory), computeUnits,
                                                      std::move(preferredLanguages), nanocodecPrecision,
                                                      decodeExecutor);
    if (auto initialized = co_await manager->initialize(); !initialized) co_return platform::fail(initialized.error());
    co_return manager;
}

bool MagpieTtsManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

Task<Status> MagpieTtsManager::initialize() {
    co_await platform::resumeOn(strand_);
    // isAvailable checks synthesizer_, which is set last. A repeat call after success does
    // nothing, while a call after an earlier failure builds a new store.
    if (isAvailable()) co_return platform::ok();
    logger().warning(
        "Magpie TTS is experimental: synthesis runs slower than real time and the engine may change");

    auto store = std::make_shared<MagpieModelStore>(services_, executor_, directory_, computeUnits_,
                                                    preferredLanguages_, nanocodecPrecision_);
    auto loaded = co_await store->loadIfNeeded();
    // loadIfNeeded may resume elsewhere, so execution hops back to the strand before touching
    // state.
    co_await platform::resumeOn(strand_);
    // A load failure returns before any member is set.
    if (!loaded) co_return loaded;
    {
        std::lock_guard lock(mutex_);
        // The store is published before the constant and folder checks. If those checks fail,
        // store_ stays set and ensureLanguage can still use it.
        store_ = store;
    }
    auto constants = store->constants();
    if (!constants) co_return platform::fail(toError(MagpieError::notInitialized()));
    auto repo = store->repositoryDirectory();
    if (!repo) co_return platform::fail(toError(MagpieError::notInitialized()));

    // Tokenizer files live under the repository's tokenizer folder, and the text end id comes from
    // the store's constants.
    auto tokenizer = std::make_shared<MagpieTokenizer>(MagpieResourceDownloader::tokenizerDirectory(*repo),
                                                       (*constants)->textEosId);
    {
        std::lock_guard lock(mutex_);
        tokenizer_ = tokenizer;
    }
    auto synthesizer = std::make_shared<MagpieSynthesizer>(store, tokenizer, executor_, decodeExecutor_);

    // Measures only the warm-up, for the log line below.
    const auto start = std::chrono::steady_clock::now();
    auto warmed = co_await synthesizer->warmUp();
    co_await platform::resumeOn(strand_);
    // A failed warm-up is logged and the synthesizer is still published, so synthesis is available
    // either way.
    if (warmed)
        logger().info(fmt::format("Magpie warmup took {:.2f}s",
                                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()));
    else
        logger().warning("Magpie warmup failed (non-fatal): " + warmed.error().description);
    {
        std::lock_guard lock(mutex_);
        synthesizer_ = synthesizer;
    }

    // Builds a sorted, quoted list of the language codes; codes b and a become "a", "b". An empty
    // set gives [].
    std::string languages;
    std::vector<std::string_view> codes;
    for (const auto language : preferredLanguages_) codes.push_back(rawValue(language));
    std::ranges::sort(codes);
    for (const auto code : codes) languages += (languages.empty() ? "\"" : ", \"") + std::string(code) + "\"";
    logger().info("Magpie TTS ready (languages: [" + languages + "])");
    co_return platform::ok();
}

Task<Status> MagpieTtsManager::ensureLanguage(MagpieLanguage language) {
    co_await platform::resumeOn(strand_);
    std::shared_ptr<MagpieModelStore> store;
    {
        std::lock_guard lock(mutex_);
        store = store_;
    }
    // Fails until initialize has published a store.
    if (!store) co_return platform::fail(toError(MagpieError::notInitialized()));
    auto repo = store->repositoryDirectory();
    if (!repo) co_return platform::fail(toError(MagpieError::notInitialized()));
    // Fetches the tokenizer files for the language into the store's repository folder.
    co_return co_await MagpieResourceDownloader::ensureTokenizerFiles(services_, language, *repo);
}

Result<std::shared_ptr<MagpieSynthesizer>> MagpieTtsManager::currentSynthesizer() const {
    std::lock_guard lock(mutex_);
    // synthesizer_ is null until initialize finishes and again after unload.
    if (!synthesizer_) return platform::fail(toError(MagpieError::notInitialized()));
    return synthesizer_;
}

Task<Result<MagpieSynthesisResult>> MagpieTtsManager::synthesize(std::string text, MagpieSpeaker speaker,
                                                                 MagpieLanguage language,
                                                                 MagpieSynthesisOptions options) {
    co_await platform::resumeOn(strand_);
    auto synthesizer = currentSynthesizer();
    if (!synthesizer) co_return platform::fail(synthesizer.error());
    // Waits for the whole result on the synthesizer.
    co_return co_await (*synthesizer)->synthesize(std::move(text), speaker, language, std::move(options));
}

Task<Result<MagpieAudioStream>> MagpieTtsManager::synthesizeStream(std::string text, MagpieSpeaker speaker,
                                                                   MagpieLanguage language,
                                                                   MagpieSynthesisOptions options) {
    co_await platform::resumeOn(strand_);
    auto synthesizer = currentSynthesizer();
    if (!synthesizer) co_return platform::fail(synthesizer.error());
    // The stream is returned without waiting, so audio arrives through it as it is produced.
    co_return (*synthesizer)->synthesizeStream(std::move(text), speaker, language, std::move(options));
}

Task<Result<MagpieSynthesisResult>> MagpieTtsManager::synthesize(MagpiePhonemeTokens phonemes,
                                                                 MagpieSpeaker speaker,
                                                                 MagpieSynthesisOptions options) {
    co_await platform::resumeOn(strand_);
    auto synthesizer = currentSynthesizer();
    if (!synthesizer) co_return platform::fail(synthesizer.error());
    // Direct phoneme input takes no language argument.
    co_return co_await (*synthesizer)->synthesize(std::move(phonemes), speaker, std::move(options));
}

Task<void> MagpieTtsManager::unload() {
    co_await platform::resumeOn(strand_);
    std::lock_guard lock(mutex_);
    // The store is unloaded first, then every pointer is cleared under the lock. isAvailable is
    // false afterwards, and a new initialize builds everything again.
    if (store_) store_->unload();
    store_.reset();
    tokenizer_.reset();
    synthesizer_.reset();
}

}  // namespace auralith
