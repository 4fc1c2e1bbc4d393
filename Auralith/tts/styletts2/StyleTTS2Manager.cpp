/*
 * Builds and runs the StyleTTS2 pipeline. initialize loads a model store, fetches the G2P assets
 * and the lexicon cache, loads the G2P models, builds the phonemizer and mel extractor, and
 * publishes the synthesizer last. Members are read and written only after resuming on strand_, and
 * each await that is followed by further member access is followed by another resumeOn(strand_).
 * Text flows through the phonemizer and StyleTTS2TextCleaner::encode into synthesizeTokens, which
 * converts the reference file into a mel and passes both to the synthesizer. Entry points copy the
 * shared_ptr members they need before awaiting, so their own references outlive a concurrent
 * cleanup.
 */
#include "Auralith/tts/styletts2/StyleTTS2Manager.h"

#include <fmt/format.h>

#include "Auralith/foundation/AudioConverter.h"
#include "Auralith/tts/KokoroLexicon.h"
#include "Auralith/tts/styletts2/StyleTTS2TextCleaner.h"

namespace auralith {

namespace fs = std::filesystem;

namespace {

// Gives every entry point the same notInitialized error, already converted to a platform::Error.
platform::Error notInitialized() { return toError(StyleTTS2Error::notInitialized()); }

}  // namespace

StyleTTS2Manager::StyleTTS2Manager(platform::Executor& executor, const StyleTTS2ResourceDownloader& downloader,
                                   G2PModel& g2p, std::optional<fs::path> directory, ComputeUnits computeUnits)
    : directory_(std::move(directory)),
      computeUnits_(computeUnits),
      executor_(executor),
      downloader_(downloader),
      g2p_(g2p),
      strand_(executor) {}

// On a failed initialize the unique_ptr destroys the manager and only the error is returned, so
// this path never hands out an uninitialised manager.
platform::Task<platform::Result<std::unique_ptr<StyleTTS2Manager>>> StyleTTS2Manager::load(
    platform::Executor& executor, const StyleTTS2ResourceDownloader& downloader, G2PModel& g2p,
    std::optional<fs::path> directory, ComputeUnits computeUnits) {
    auto manager = std::make_unique<StyleTTS2Manager>(executor, downloader, g2p, std::move(directory), computeUnits);
    auto initialized = co_await manager->initialize();
    if (!initialized) co_return platform::fail(initialized.error());
    co_return std::move(manager);
}

// Any value that matches none of the listed enumerators leaves the switch and yields "unknown".
std::string StyleTTS2Manager::computeUnitsName(ComputeUnits units) {
    switch (units) {
        case ComputeUnits::cpuOnly: return "cpuOnly";
        case ComputeUnits::cpuAndGPU: return "cpuAndGPU";
        case ComputeUnits::all: return "all";
        case ComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    return "unknown";
}

// initializeSteps and cleanup both go through here, so the atomic available_ always matches
// whether synthesizer_ is set, and isAvailable can read it without the strand.
void StyleTTS2Manager::setSynthesizer(std::shared_ptr<const StyleTTS2Synthesizer> synthesizer) {
    synthesizer_ = std::move(synthesizer);
    available_ = synthesizer_ != nullptr;
}

platform::Task<platform::Status> StyleTTS2Manager::initialize() {
    co_await platform::resumeOn(strand_);
    // Already initialised: returns ok without touching initializing_, so a repeat call adds no
    // loads and no log lines.
    if (synthesizer_) co_return platform::ok();
    // Only the first caller spawns runInitialize. A caller that arrives while that work is still
    // running finds initializing_ set and joins the same handle and outcome.
    if (!initializing_) {
        auto outcome = std::make_shared<std::optional<platform::Status>>();
        initializing_ = Pending{platform::spawn(strand_, runInitialize(this, outcome)), outcome};
    }
    // Copied before the await because runInitialize resets initializing_ when it finishes; the
    // copy keeps the handle and the shared outcome alive.
    Pending waiting = *initializing_;
    co_await waiting.handle;
    co_await platform::resumeOn(strand_);
    // runInitialize stores the outcome before it completes, so once the handle is joined the
    // optional behind the shared_ptr is set.
    co_return **waiting.outcome;
}

// The status is written to the shared outcome before initializing_ is cleared. A failed attempt
// therefore leaves nothing pending, and the next initialize starts from scratch.
platform::Task<void> StyleTTS2Manager::runInitialize(StyleTTS2Manager* self, Outcome outcome) {
    co_await platform::resumeOn(self->strand_);
    *outcome = co_await self->initializeSteps();
    co_await platform::resumeOn(self->strand_);
    self->initializing_.reset();
}

// Each step returns at its first failure, in this order: model store, G2P assets, lexicon folder,
// G2P models, mel extractor. Only a failure to decode the lexicon is tolerated.
platform::Task<platform::Status> StyleTTS2Manager::initializeSteps() {
    logger_.info(
        "StyleTTS2 phonemizer mirrors Kokoro: Misaki lexicon-cache lookup first, BART G2P CoreML for OOV. Pass IPA "
        "directly via synthesize(ipa:...) when you have a higher-quality phonemizer.");
    // Each attempt creates a fresh store. It becomes store_ only after loadModels succeeds.
    auto store = std::make_shared<StyleTTS2ModelStore>(executor_, downloader_, directory_, computeUnits_);
    auto loaded = co_await store->loadModels();
    co_await platform::resumeOn(strand_);
    if (!loaded) co_return platform::fail(loaded.error());
    store_ = store;

    auto g2pAssets = co_await downloader_.ensureG2PAssets(directory_);
    co_await platform::resumeOn(strand_);
    if (!g2pAssets) co_return platform::fail(g2pAssets.error());
    auto lexiconFolder = co_await downloader_.ensureLexiconCache();
    co_await platform::resumeOn(strand_);
    if (!lexiconFolder) co_return platform::fail(lexiconFolder.error());
    auto g2pLoaded = co_await g2p_.ensureModelsLoaded();
    co_await platform::resumeOn(strand_);
    if (!g2pLoaded) co_return platform::fail(g2pLoaded.error());

    // The vocabulary given to the lexicon loader is exactly the set of symbols the text cleaner
    // can encode.
    KokoroTokenSet vocabulary;
    for (const auto& [symbol, id] : StyleTTS2TextCleaner::symbolToId()) vocabulary.insert(symbol);
    KokoroSynthesizer::LexiconCache lexicon(executor_);
    auto lexiconLoaded = co_await lexicon.load(*lexiconFolder, std::move(vocabulary));
    co_await platform::resumeOn(strand_);
    // Both maps stay empty when the lexicon fails to load, so the phonemizer is still built, just
    // with no lexicon entries.
    LexiconWordMap lower, caseSensitive;
    if (lexiconLoaded) {
        lower = lexicon.wordToPhonemes();
        caseSensitive = lexicon.caseSensitiveWordToPhonemes();
        logger_.info(fmt::format("Loaded Misaki lexicon cache: {} lower entries, {} case-sensitive entries",
                                 lower.size(), caseSensitive.size()));
    } else {
        logger_.warning("Lexicon cache load failed (" + lexiconLoaded.error().description +
                        "); falling back to G2P-only path");
    }
    phonemizer_ = std::make_shared<const StyleTTS2Phonemizer>(lower, caseSensitive, g2p_);

    // Uses make()'s default parameters; if they are refused, initialize fails before any
    // synthesizer is published.
    auto extractor = StyleTTS2MelExtractor::make();
    if (!extractor) co_return platform::fail(extractor.error());
    melExtractor_ = std::make_shared<const StyleTTS2MelExtractor>(std::move(*extractor));
    // Set last, so isAvailable turns true only after every other member is in place.
    setSynthesizer(std::make_shared<const StyleTTS2Synthesizer>(store));
    logger_.info("StyleTTS2 ready (compute units: " + computeUnitsName(computeUnits_) + ")");
    co_return platform::ok();
}

// Resamples to StyleTTS2Constants::sampleRate. Any converter failure is rewrapped as
// unsupportedReferenceAudio, carrying the converter's own description.
platform::Result<std::vector<float>> StyleTTS2Manager::loadReferenceAudio(const fs::path& file) {
    const auto converter = AudioConverter::withSampleRate(static_cast<double>(StyleTTS2Constants::sampleRate));
    auto samples = converter.resampleAudioFile(file);
    if (!samples) return platform::fail(toError(StyleTTS2Error::unsupportedReferenceAudio(samples.error().description)));
    return samples;
}

platform::Task<platform::Result<std::vector<float>>> StyleTTS2Manager::synthesize(std::string text,
                                                                                  fs::path referenceAudio,
                                                                                  std::uint64_t seed, float alpha,
                                                                                  float beta) {
    co_await platform::resumeOn(strand_);
    // The local copy keeps the phonemizer alive across the await even if cleanup resets the member
    // in the meantime.
    const auto phonemizer = phonemizer_;
    if (!phonemizer) co_return platform::fail(notInitialized());
    auto phonemes = co_await phonemizer->phonemize(std::move(text));
    co_await platform::resumeOn(strand_);
    if (!phonemes) co_return platform::fail(phonemes.error());
    // The text and IPA paths both call encode with true. The token-id overloads skip encode, so
    // their ids reach the model unchanged.
    co_return co_await synthesizeTokens(StyleTTS2TextCleaner::encode(*phonemes, true), std::move(referenceAudio), seed,
                                        alpha, beta);
}

platform::Task<platform::Result<std::vector<float>>> StyleTTS2Manager::synthesizeIPA(std::string ipa,
                                                                                     fs::path referenceAudio,
                                                                                     std::uint64_t seed, float alpha,
                                                                                     float beta) {
    // Makes no initialization check of its own; synthesizeTokens makes it before the reference
    // file is touched.
    co_return co_await synthesizeTokens(StyleTTS2TextCleaner::encode(ipa, true), std::move(referenceAudio), seed,
                                        alpha, beta);
}

platform::Task<platform::Result<std::vector<float>>> StyleTTS2Manager::synthesize(std::vector<std::int32_t> tokenIds,
                                                                                  fs::path referenceAudio,
                                                                                  std::uint64_t seed, float alpha,
                                                                                  float beta) {
    co_return co_await synthesizeTokens(std::move(tokenIds), std::move(referenceAudio), seed, alpha, beta);
}

platform::Task<platform::Result<std::vector<float>>> StyleTTS2Manager::synthesizeTokens(
    std::vector<std::int32_t> tokens, fs::path referenceAudio, std::uint64_t seed, float alpha, float beta) {
    // Both pointers are checked before the reference is loaded, so an uninitialised manager never
    // opens the file. The audio is decoded and converted to a mel on every call.
    co_await platform::resumeOn(strand_);
    const auto extractor = melExtractor_;
    const auto synthesizer = synthesizer_;
    if (!extractor || !synthesizer) co_return platform::fail(notInitialized());
    auto audio = loadReferenceAudio(referenceAudio);
    if (!audio) co_return platform::fail(audio.error());
    auto mel = extractor->extract(*audio);
    // A 0-frame mel is refused here, whereas referenceMel returns one unchanged.
    if (mel.frames == 0)
        co_return platform::fail(toError(StyleTTS2Error::unsupportedReferenceAudio(
            "reference audio at " + referenceAudio.filename().string() + " yielded 0 mel frames")));
    co_return co_await synthesizer->synthesize(std::move(tokens), std::move(mel.mel), mel.frames, seed, alpha, beta);
}

// Skips reference decoding and the mel extractor, so only synthesizer_ has to exist. Frame-count
// checks are left to the synthesizer.
platform::Task<platform::Result<std::vector<float>>> StyleTTS2Manager::synthesize(std::vector<std::int32_t> tokenIds,
                                                                                  std::vector<float> referenceMel,
                                                                                  std::int64_t melFrames,
                                                                                  std::uint64_t seed, float alpha,
                                                                                  float beta) {
    co_await platform::resumeOn(strand_);
    const auto synthesizer = synthesizer_;
    if (!synthesizer) co_return platform::fail(notInitialized());
    co_return co_await synthesizer->synthesize(std::move(tokenIds), std::move(referenceMel), melFrames, seed, alpha,
                                               beta);
}

platform::Task<platform::Result<StyleTTS2Manager::Mel>> StyleTTS2Manager::referenceMel(fs::path referenceAudio) {
    co_await platform::resumeOn(strand_);
    const auto extractor = melExtractor_;
    if (!extractor) co_return platform::fail(notInitialized());
    auto audio = loadReferenceAudio(referenceAudio);
    if (!audio) co_return platform::fail(audio.error());
    // Returned as extracted, including an empty mel with 0 frames.
    co_return extractor->extract(*audio);
}

// The store is unloaded before any member is dropped, and the local copy keeps it alive across the
// await. Going through setSynthesizer(nullptr) also clears available_.
platform::Task<void> StyleTTS2Manager::cleanup() {
    co_await platform::resumeOn(strand_);
    if (const auto store = store_) {
        co_await store->unloadAll();
        co_await platform::resumeOn(strand_);
    }
    store_.reset();
    phonemizer_.reset();
    melExtractor_.reset();
    setSynthesizer(nullptr);
}

}  // namespace auralith
