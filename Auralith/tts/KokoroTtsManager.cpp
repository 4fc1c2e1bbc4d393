/*
 * Drives Kokoro synthesis: construction only wires collaborators, and initialize registers or
 * downloads the model set, readies lexicon assets, voices and the lexicon, then marks the manager
 * ready. Every synthesis entry point goes through run. run rejects an uninitialised manager,
 * cleans the text, resolves and ensures a voice, then hands a per-call context to the synthesizer.
 * Ready voices are remembered in a set so each is fetched once, until cleanup clears that set with
 * the ready flags.
 */
#include "Auralith/tts/KokoroTtsManager.h"

#include "Auralith/tts/TtsCore.h"
#include "Auralith/tts/TtsTextPreprocessor.h"
#include "platform/text/Unicode.h"
#include "platform/values/Files.h"

namespace auralith {

namespace fs = std::filesystem;
using platform::Result;
using platform::Status;
using platform::Task;

// Relies on member order. services_ is built before modelCache_, so a new cache can use its
// executor and model services. modelCache_ comes before directory_, so the cache copies the path
// before it is moved out. A null modelCache gives this manager a cache of its own.
KokoroTtsManager::KokoroTtsManager(Services services, std::string defaultVoice, std::int64_t defaultSpeakerId,
                                   std::optional<fs::path> directory, platform::ml::ComputeUnits computeUnits,
                                   std::shared_ptr<KokoroModelCache> modelCache,
                                   std::optional<TtsCustomLexicon> customLexicon)
    : services_(std::move(services)),
      modelCache_(modelCache ? std::move(modelCache)
                             : std::make_shared<KokoroModelCache>(services_.executor, services_.models, directory,
                                                                  computeUnits)),
      lexiconAssets_(services_.executor, services_.synthesis.package.registry, services_.synthesis.package.session),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      defaultVoice_(normalizedVoiceId(defaultVoice)),
      defaultSpeakerId_(defaultSpeakerId),
      customLexicon_(customLexicon ? std::make_shared<const TtsCustomLexicon>(std::move(*customLexicon)) : nullptr) {}

// Trims whitespace only; the name is checked against nothing until it is ensured.
std::string KokoroTtsManager::normalizedVoiceId(std::string_view voice) {
    std::string trimmed = platform::text::trim(voice);
    return trimmed.empty() ? std::string(TtsConstants::defaultVoice) : trimmed;
}

std::string KokoroTtsManager::resolveVoice(const std::optional<std::string>& voice, std::int64_t speakerId,
                                           const std::string& defaultVoice, std::int64_t defaultSpeakerId) {
    // A given voice wins only when something is left after trimming; a blank one falls through to
    // the speaker id.
    if (voice) {
        std::string trimmed = platform::text::trim(*voice);
        if (!trimmed.empty()) return trimmed;
    }
    // The default voice comes back only for the default speaker id; any other id picks from the
    // catalogue.
    if (speakerId == defaultSpeakerId) return defaultVoice;
    // |id| mod 54 without forming |id|, which the most negative id lacks.
    constexpr auto count = static_cast<std::int64_t>(TtsConstants::availableVoices.size());
    const std::int64_t remainder = speakerId % count;  // in (−54, 54), sign of the id
    // C++ remainder keeps the id's sign, so negating gives the index: -3 gives index 3, 55 gives
    // 1, and 54 and 0 give 0.
    const auto index = static_cast<std::size_t>(remainder < 0 ? -remainder : remainder);
    return std::string(TtsConstants::availableVoices[index]);
}

// ---- Initialisation

Task<Status> KokoroTtsManager::ensureVoice(std::string voice) {
    // Names already ensured skip the downloader; a failed name is not recorded, so the next call
    // tries it again.
    if (ensuredVoices_.contains(voice)) co_return platform::ok();
    auto ensured = co_await TtsResourceDownloader::ensureVoiceEmbedding(voice, services_.synthesis.package.registry,
                                                                        services_.synthesis.package.session);
    if (!ensured) co_return platform::fail(ensured.error());
    ensuredVoices_.insert(std::move(voice));
    co_return platform::ok();
}

Task<Status> KokoroTtsManager::ensureVoices(std::optional<std::set<std::string>> preloadVoices) {
    // The default voice is always added, so an absent preload list still ensures one voice.
    std::set<std::string> voices = preloadVoices.value_or(std::set<std::string>{});
    voices.insert(defaultVoice_);
    std::set<std::string> normalized;
    // Normalising can merge entries: a blank name and af_heart both become af_heart and are
    // ensured once.
    for (const auto& voice : voices) normalized.insert(normalizedVoiceId(voice));
    // Stops at the first failure; voices ensured before it stay recorded.
    for (const auto& voice : normalized)
        if (auto ensured = co_await ensureVoice(voice); !ensured) co_return platform::fail(ensured.error());
    co_return platform::ok();
}

Task<Status> KokoroTtsManager::initialize(TtsModels models, std::optional<std::set<std::string>> preloadVoices) {
    // Copied, because models is moved into ttsModels_ while this map goes to the cache.
    std::map<Variant, platform::ml::Model> loaded = models.kokoroModels;
    // Built engaged, so an empty model map still passes an empty set, not nullopt.
    std::optional<std::set<Variant>> variants(std::in_place);
    for (const auto& [variant, model] : loaded) variants->insert(variant);
    ttsModels_ = std::move(models);
    co_await modelCache_->registerPreloaded(std::move(loaded));
    if (!assetsReady_) {
        co_await lexiconAssets_.ensureCoreAssets();
        assetsReady_ = true;
    }
    if (auto s = co_await ensureVoices(std::move(preloadVoices)); !s) co_return platform::fail(s.error());
    if (auto s = co_await KokoroSynthesizer::loadLexicon(services_.synthesis.package); !s)
        co_return platform::fail(s.error());
    if (auto s = co_await modelCache_->loadModelsIfNeeded(std::move(variants)); !s) co_return platform::fail(s.error());
    // Set only after every step succeeds; an earlier failure leaves the manager uninitialised,
    // though ttsModels_ and the registered models remain.
    isInitialized_ = true;
    logger_.notice("KokoroTtsManager initialized with provided models");
    co_return platform::ok();
}

Task<Status> KokoroTtsManager::initialize(std::optional<std::set<std::string>> preloadVoices) {
    auto models = co_await TtsModels::download(services_.models, std::nullopt, directory_, computeUnits_, {});
    if (!models) co_return platform::fail(models.error());
    co_return co_await initialize(std::move(*models), std::move(preloadVoices));
}

// ---- Synthesis

Task<Result<KokoroSynthesizer::SynthesisResult>> KokoroTtsManager::run(std::string text, SynthesisOptions options) {
    // Checked first, so an uninitialised manager fails with modelNotFound before any asset, text
    // or voice work.
    if (!isInitialized_) co_return platform::fail(toError(TTSError::modelNotFound("Kokoro model not initialized")));
    if (!assetsReady_) {
        co_await lexiconAssets_.ensureCoreAssets();
        assetsReady_ = true;
    }
    auto preprocessed = TtsTextPreprocessor::preprocess(text);
    // Text left empty by preprocessing fails here, before any voice is resolved or downloaded.
    auto sanitized = KokoroSynthesizer::sanitizeInput(preprocessed.text);
    if (!sanitized) co_return platform::fail(sanitized.error());
    std::string voice = resolveVoice(options.voice, options.speakerId, defaultVoice_, defaultSpeakerId_);
    if (auto ensured = co_await ensureVoice(voice); !ensured) co_return platform::fail(ensured.error());

    KokoroSynthesizer::SynthesisRequest request{std::move(*sanitized),
                                                std::move(voice),
                                                options.speed,
                                                options.variantPreference,
                                                std::move(preprocessed.phoneticOverrides),
                                                options.applyPostProcessing};
    // The context travels by value: its bindings hold for this synthesis and its child tasks only.
    KokoroSynthesisContext context;
    // Raw pointers to members, so the manager must outlive the synthesis; the lexicon is a shared
    // copy, so setCustomLexicon mid-synthesis leaves this one its lexicon.
    context.lexiconAssets = &lexiconAssets_;
    context.modelCache = modelCache_.get();
    context.customLexicon = customLexicon_;
    co_return co_await KokoroSynthesizer::synthesizeDetailed(std::move(context), services_.synthesis,
                                                             std::move(request));
}

Task<Result<platform::Bytes>> KokoroTtsManager::synthesize(std::string text, SynthesisOptions options) {
    auto result = co_await run(std::move(text), std::move(options));
    if (!result) co_return platform::fail(result.error());
    co_return std::move(result->audio);
}

Task<Result<KokoroSynthesizer::SynthesisResult>> KokoroTtsManager::synthesizeDetailed(std::string text,
                                                                                      SynthesisOptions options) {
    co_return co_await run(std::move(text), std::move(options));
}

Task<Status> KokoroTtsManager::synthesizeToFile(std::string text, fs::path outputURL, SynthesisOptions options) {
    auto result = co_await run(std::move(text), std::move(options));
    // A failed synthesis returns before the file is touched.
    if (!result) co_return platform::fail(result.error());
    // A temporary file renamed over the target: the old file stays whole until the new one is.
    if (auto written = platform::writeFileAtomically(outputURL, platform::ByteView(result->audio)); !written)
        co_return platform::fail(written.error());
    logger_.notice("Saved synthesized audio to: " + outputURL.filename().string());
    co_return platform::ok();
}

// ---- Settings

Task<Status> KokoroTtsManager::setDefaultVoice(std::string voice, std::int64_t speakerId) {
    // Ensured before either default changes, so a failure leaves both as they were.
    std::string normalized = normalizedVoiceId(voice);
    if (auto ensured = co_await ensureVoice(normalized); !ensured) co_return platform::fail(ensured.error());
    defaultVoice_ = std::move(normalized);
    defaultSpeakerId_ = speakerId;
    co_return platform::ok();
}

void KokoroTtsManager::setCustomLexicon(std::optional<TtsCustomLexicon> lexicon) {
    // Syntheses already running keep the lexicon they copied; the next run sees this one.
    customLexicon_ = lexicon ? std::make_shared<const TtsCustomLexicon>(std::move(*lexicon)) : nullptr;
}

void KokoroTtsManager::cleanup() {
    // Clearing ensuredVoices_ sends every voice through the downloader again.
    ttsModels_.reset();
    isInitialized_ = false;
    assetsReady_ = false;
    ensuredVoices_.clear();
}

}  // namespace auralith
