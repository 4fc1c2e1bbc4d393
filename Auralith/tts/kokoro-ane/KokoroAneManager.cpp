/*
 * Turns English text, Mandarin text or a Kokoro phoneme string, plus a voice, into speech by
 * driving one shared model store. Each coroutine first moves onto the manager's strand. It then
 * asks the store for models, vocabulary and a voice pack, and hands the token ids and style
 * tensors to KokoroAneSynthesizer. English text is phonemised word by word through the injected
 * G2P. For the Mandarin variant, text with Hanzi goes through the store's Mandarin G2P. The WAV
 * entry points convert the same results through wavOf, and only the default voice is guarded by a
 * mutex.
 */
#include "Auralith/tts/kokoro-ane/KokoroAneManager.h"

#include "Auralith/foundation/AudioConverter.h"
#include "Auralith/tts/TtsCore.h"
#include "Auralith/tts/kokoro-ane/KokoroAneSynthesizer.h"
#include "platform/text/Unicode.h"

namespace auralith {

namespace {

// The word without leading and trailing punctuation, lower-cased.
std::string wordForG2P(std::string_view word) {
    // Works on code points so punctuation checks see whole characters, not UTF-8 bytes. For
    // example, "\"Hello,\"" trims to "Hello", which becomes "hello". A word made only of
    // punctuation, such as "...", leaves first == last and gives an empty string, which
    // phonemizeEnglish skips.
    auto points = platform::text::toUtf32(word);
    std::size_t first = 0, last = points.size();
    while (first < last && platform::text::isPunctuation(points[first])) ++first;
    while (last > first && platform::text::isPunctuation(points[last - 1])) --last;
    return platform::text::lowercased(platform::text::fromUtf32(std::u32string_view(points).substr(first, last - first)));
}

}  // namespace

// A store given in the options is used as it is; otherwise a new one is built from directory,
// computeUnits and variant. Without a chosen default voice, the variant's default is used
// ("af_heart" for English and "zf_001" for Mandarin in the tests). Nothing here loads models; that
// waits for initialize or the first synthesis.
KokoroAneManager::KokoroAneManager(platform::Executor& executor, const KokoroAneResourceDownloader& downloader,
                                   KokoroAneEnglishG2P& englishG2P, Options options, platform::Executor* workers)
    : store_(options.modelStore ? std::move(options.modelStore)
                                : std::make_shared<KokoroAneModelStore>(executor, downloader, options.directory,
                                                                        options.computeUnits, options.variant)),
      variant_(options.variant),
      defaultVoice_(options.defaultVoice ? *options.defaultVoice : std::string(auralith::defaultVoice(options.variant))),
      downloader_(downloader),
      englishG2P_(englishG2P),
      workers_(workers),
      strand_(executor) {}

// The mutex lets callers set the voice from any thread while strand coroutines read it through
// defaultVoice().
void KokoroAneManager::setDefaultVoice(std::string voice) {
    std::lock_guard lock(voiceMutex_);
    defaultVoice_ = std::move(voice);
}

std::string KokoroAneManager::defaultVoice() const {
    std::lock_guard lock(voiceMutex_);
    return defaultVoice_;
}

// The steps run in order: models, then (English only) the shared G2P assets and the G2P model,
// then each preload voice. The first failure is returned, and the steps already done stay loaded.
// A repeated call reuses what the store already holds, so only new voice packs are fetched.
platform::Task<platform::Status> KokoroAneManager::initialize(std::optional<std::set<std::string>> preloadVoices) {
    co_await platform::resumeOn(strand_);
    if (auto loaded = co_await store_->loadModels(); !loaded) co_return loaded;
    if (variant_ == KokoroAneVariant::english) {
        // The shared English G2P files always live at the default root.
        if (auto g2p = co_await downloader_.ensureSharedEnglishG2PAssets(); !g2p) co_return g2p;
        if (auto g2p = co_await englishG2P_.ensureModelsLoaded(); !g2p) co_return g2p;
    }
    if (preloadVoices)
        for (const auto& voice : *preloadVoices)
            if (auto pack = co_await store_->loadVoicePack(voice); !pack) co_return platform::fail(pack.error());
    co_return platform::ok();
}

// Reports only whether the store's models are loaded; the English G2P state is not consulted.
platform::Task<bool> KokoroAneManager::isReady() {
    co_await platform::resumeOn(strand_);
    co_return co_await store_->isLoaded();
}

// Later synthesis calls load the models again, because synthesizeFromPhonemes calls loadModels
// each time.
platform::Task<void> KokoroAneManager::unload() {
    co_await platform::resumeOn(strand_);
    co_await store_->unloadAll();
}

// The order matters. Models are loaded first, so this works after unload. The voice is read at
// call time, either the explicit one or the current default. The pack is fetched before encoding,
// so a missing pack reports its download error even when the phoneme string is too long.
platform::Task<platform::Result<KokoroAneSynthesisResult>> KokoroAneManager::synthesizeFromPhonemes(
    std::string phonemes, std::optional<std::string> voice, float speed) {
    co_await platform::resumeOn(strand_);
    if (auto loaded = co_await store_->loadModels(); !loaded) co_return platform::fail(loaded.error());
    auto vocab = co_await store_->vocabulary();
    if (!vocab) co_return platform::fail(toError(KokoroAneError::modelNotLoaded("vocab.json")));
    const std::string chosen = voice ? *voice : defaultVoice();
    auto pack = co_await store_->loadVoicePack(chosen);
    if (!pack) co_return platform::fail(pack.error());
    auto ids = (*vocab)->encode(phonemes);
    if (!ids) co_return platform::fail(ids.error());
    // The style row is picked by the phoneme string's length as counted by characters(), not by
    // its byte size or id count.
    auto style = (*pack)->style(static_cast<std::int64_t>(characters(phonemes).size()));
    co_return co_await KokoroAneSynthesizer::synthesize(std::move(*ids), std::move(style.styleS),
                                                        std::move(style.styleTimbre), speed, store_, workers_);
}

platform::Task<platform::Result<KokoroAneSynthesisResult>> KokoroAneManager::synthesizePhonemes(
    std::string phonemes, std::optional<std::string> voice, float speed) {
    // A plain alias kept for callers that use this name.
    co_return co_await synthesizeFromPhonemes(std::move(phonemes), std::move(voice), speed);
}

platform::Task<platform::Result<KokoroAneSynthesisResult>> KokoroAneManager::synthesize(
    std::string text, std::optional<std::string> voice, float speed) {
    co_await platform::resumeOn(strand_);
    std::string phonemes;
    // English text is phonemised here. Mandarin text either goes to the G2P (if it contains any
    // Hanzi) or passes through unchanged as phonemes.
    if (variant_ == KokoroAneVariant::english) {
        auto english = co_await phonemizeEnglish(std::move(text));
        if (!english) co_return platform::fail(english.error());
        phonemes = std::move(*english);
    } else {
        // The repository folder must be known before the front end can be built.
        if (auto loaded = co_await store_->loadModels(); !loaded) co_return platform::fail(loaded.error());
        // A single ideograph anywhere sends the whole text through the Mandarin G2P.
        if (MandarinG2P::containsHanzi(text)) {
            auto g2p = co_await store_->loadMandarinG2P();
            if (!g2p) co_return platform::fail(g2p.error());
            auto chinese = co_await g2p->phonemize(std::move(text));
            if (!chinese) co_return platform::fail(chinese.error());
            phonemes = std::move(*chinese);
        } else {
            // Without ideographs the text is taken as a phoneme string (Zhuyin and tone digits).
            phonemes = std::move(text);
        }
    }
    co_return co_await synthesizeFromPhonemes(std::move(phonemes), std::move(voice), speed);
}

platform::Task<void> KokoroAneManager::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    co_await platform::resumeOn(strand_);
    co_await store_->setMandarinCustomLexicon(std::move(lexicon));
}

// A synthesis error is passed on unchanged; only a conversion failure is wrapped as
// audioConversionFailed. An empty sample list still converts, giving the bare 44-byte header.
platform::Result<platform::Bytes> KokoroAneManager::wavOf(const platform::Result<KokoroAneSynthesisResult>& result) {
    if (!result) return platform::fail(result.error());
    auto wav = AudioWAV::data(result->samples, static_cast<double>(result->sampleRate));
    if (!wav) return platform::fail(toError(KokoroAneError::audioConversionFailed(wav.error().description)));
    return std::move(*wav);
}

platform::Task<platform::Result<platform::Bytes>> KokoroAneManager::synthesizeWav(std::string text,
                                                                                 std::optional<std::string> voice,
                                                                                 float speed) {
    co_return wavOf(co_await synthesize(std::move(text), std::move(voice), speed));
}

platform::Task<platform::Result<platform::Bytes>> KokoroAneManager::synthesizeWavPhonemes(
    std::string phonemes, std::optional<std::string> voice, float speed) {
    co_return wavOf(co_await synthesizeFromPhonemes(std::move(phonemes), std::move(voice), speed));
}

// Steps: trim, split on whitespace, strip punctuation and lower-case each word, then ask the G2P.
// A G2P error aborts the whole call after logging. A nullopt answer skips the word with a warning.
// Each word's phoneme pieces are concatenated, and words are joined by single spaces. Example:
// "\"Hello,\" skipped WORLD!" becomes "həloʊ wɜːld" when "skipped" has no entry.
platform::Task<platform::Result<std::string>> KokoroAneManager::phonemizeEnglish(std::string text) {
    co_await platform::resumeOn(strand_);
    const std::string trimmed = platform::text::trim(text);
    // Input that is only whitespace fails here, before any G2P call.
    if (trimmed.empty()) co_return platform::fail(toError(KokoroAneError::inputProcessingFailed("(empty input)")));
    std::vector<std::string> words;
    for (const auto piece : platform::text::whiteSpaceSeparatedWords(trimmed)) {
        const std::string word = wordForG2P(piece);
        if (word.empty()) continue;
        auto phonemes = co_await englishG2P_.phonemize(word);
        if (!phonemes) {
            logger_.warning("G2P failed on word '" + word + "': " + phonemes.error().description);
            co_return platform::fail(phonemes.error());
        }
        if (!*phonemes) {
            logger_.warning("G2P returned nil for word '" + word + "' \u2014 skipping");
            continue;
        }
        std::string joined;
        for (const auto& p : **phonemes) joined += p;
        words.push_back(std::move(joined));
    }
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + words[i];
    // This is reached when every word was punctuation-only or skipped; the error quotes the
    // trimmed input.
    if (out.empty())
        co_return platform::fail(
            toError(KokoroAneError::inputProcessingFailed("G2P produced no phonemes for input '" + trimmed + "'")));
    co_return out;
}

}  // namespace auralith
