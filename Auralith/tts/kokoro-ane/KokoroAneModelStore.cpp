/*
 * Loads and keeps everything the Neural-Engine Kokoro voice reads from disk: seven CoreML stage
 * models, the phoneme vocabulary, voice packs and, for the Mandarin variant, a text front end with
 * its custom lexicon. Every store task first resumes on the store's strand and resumes there again
 * after each downloader await, so fields are only touched on the strand; those awaits are the only
 * points where another operation can interleave. loadModels sets the repository folder, which
 * voice packs and the Mandarin front end need. unloadAll clears that folder and everything else
 * except the lexicon. The front end is built once, stored, and handed out as copies.
 */
#include "Auralith/tts/kokoro-ane/KokoroAneModelStore.h"

#include <fmt/format.h>

namespace auralith {

namespace fs = std::filesystem;
using Units = platform::ml::ComputeUnits;

// The result follows the field order albert, postAlbert, alignment, prosody, noise, vocoder, tail.
// The first unit goes to albert, postAlbert, alignment and vocoder; the second to prosody, noise
// and tail. The default preset reproduces defaultUnits(), and cpuOnly gives cpuOnly for all seven.
// A preset not listed keeps the default pair.
KokoroAneComputeUnits KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset preset) {
    // Two groups: albert, postAlbert, alignment and vocoder; prosody, noise and tail.
    Units first = Units::cpuAndNeuralEngine, second = Units::all;
    switch (preset) {
        case TtsComputeUnitPreset::default_: first = Units::cpuAndNeuralEngine, second = Units::all; break;
        case TtsComputeUnitPreset::allAne: first = second = Units::cpuAndNeuralEngine; break;
        case TtsComputeUnitPreset::cpuAndGpu: first = second = Units::cpuAndGPU; break;
        case TtsComputeUnitPreset::cpuOnly: first = second = Units::cpuOnly; break;
    }
    return {first, first, first, second, second, first, second};
}

// Only stores its arguments. The strand runs on the same executor that is later handed to the g2pW
// model.
KokoroAneModelStore::KokoroAneModelStore(platform::Executor& executor, const KokoroAneResourceDownloader& downloader,
                                         std::optional<fs::path> directory, KokoroAneComputeUnits computeUnits,
                                         KokoroAneVariant variant)
    : directory_(std::move(directory)),
      computeUnits_(computeUnits),
      variant_(variant),
      downloader_(downloader),
      executor_(executor),
      strand_(executor) {}

platform::Task<platform::Status> KokoroAneModelStore::loadModels() {
    using Clock = std::chrono::steady_clock;
    co_await platform::resumeOn(strand_);
    // models_ is only assigned after every stage and the vocabulary have loaded, so a non-empty
    // map means a full load. It also means a failed default voice pack is not retried here.
    if (!models_.empty()) co_return platform::ok();
    // The download runs off the strand, so other store operations may run while it waits.
    auto folder = co_await downloader_.ensureModels(variant_, directory_);
    co_await platform::resumeOn(strand_);
    if (!folder) co_return platform::fail(folder.error());

    logger_.info("Loading 7 KokoroAne CoreML models from " + folder->string() + "...");
    const auto started = Clock::now();
    std::map<KokoroAneStage, platform::ml::Model> loaded;
    // A missing or failing stage returns at once. The local map is dropped, so the store stays
    // empty; e.g. with prosody missing, only the three stages before it were loaded.
    for (const auto stage : allKokoroAneStages) {
        const std::string file(modelFileName(stage));
        const fs::path url = *folder / file;
        std::error_code ec;
        if (!fs::exists(url, ec)) co_return platform::fail(toError(KokoroAneError::modelNotLoaded(file)));
        platform::ml::ModelConfiguration configuration;
        configuration.computeUnits = computeUnits_[stage];
        configuration.allowLowPrecisionAccumulationOnGPU = true;
        const auto stageStart = Clock::now();
        auto model = platform::ml::Model::load(url, configuration);
        if (!model) co_return platform::fail(model.error());
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - stageStart).count();
        logger_.info(fmt::format("  loaded {} in {:.0f} ms", file, ms));
        loaded.emplace(stage, std::move(*model));
    }
    logger_.info(fmt::format("All 7 KokoroAne models loaded in {:.2f}s",
                             std::chrono::duration<double>(Clock::now() - started).count()));
    auto vocab = KokoroAneVocab::fromContentsOf(*folder / "vocab.json");
    if (!vocab) co_return platform::fail(vocab.error());
    logger_.info(fmt::format("Loaded vocab ({} entries)", vocab->map().size()));
    // No await separates these three assignments, so no other operation sees a partial load.
    models_ = std::move(loaded);
    vocab_ = std::make_shared<const KokoroAneVocab>(std::move(*vocab));
    repoDirectory_ = *folder;

    // The variant's own default voice, whatever default the manager holds.
    auto pack = co_await loadVoicePackOnStrand(std::string(defaultVoice(variant_)));
    if (!pack) co_return platform::fail(pack.error());
    co_return platform::ok();
}

platform::Task<platform::Result<platform::ml::Model>> KokoroAneModelStore::model(KokoroAneStage stage) {
    co_await platform::resumeOn(strand_);
    const auto it = models_.find(stage);
    // Fails with modelNotLoaded naming the stage's file, both before loading and after unloadAll.
    if (it == models_.end())
        co_return platform::fail(toError(KokoroAneError::modelNotLoaded(std::string(modelFileName(stage)))));
    co_return it->second;
}

platform::Task<platform::Result<KokoroAneModelStore::Vocab>> KokoroAneModelStore::vocabulary() {
    co_await platform::resumeOn(strand_);
    if (!vocab_) co_return platform::fail(toError(KokoroAneError::modelNotLoaded("vocab.json")));
    co_return vocab_;
}

platform::Task<platform::Result<KokoroAneModelStore::VoicePack>> KokoroAneModelStore::loadVoicePack(std::string voice) {
    co_await platform::resumeOn(strand_);
    // The on-strand variant exists so loadModels, already on the strand, can load the default pack
    // without resuming again.
    co_return co_await loadVoicePackOnStrand(std::move(voice));
}

platform::Task<platform::Result<KokoroAneModelStore::VoicePack>> KokoroAneModelStore::loadVoicePackOnStrand(
    std::string voice) {
    // Packs are cached by voice name. A cached pack is returned without checking the repository or
    // touching the disk.
    if (const auto it = voicePacks_.find(voice); it != voicePacks_.end()) co_return it->second;
    if (!repoDirectory_)
        co_return platform::fail(toError(KokoroAneError::modelNotLoaded("voice pack (repo not initialized)")));
    // Two overlapping requests for the same uncached voice both download, and the later one
    // overwrites the cache entry.
    auto file = co_await downloader_.ensureVoicePack(voice, *repoDirectory_, variant_);
    co_await platform::resumeOn(strand_);
    if (!file) co_return platform::fail(file.error());
    auto pack = KokoroAneVoicePack::fromContentsOf(*file);
    if (!pack) co_return platform::fail(pack.error());
    auto shared = std::make_shared<const KokoroAneVoicePack>(std::move(*pack));
    voicePacks_[voice] = shared;
    logger_.info("Loaded voice pack '" + voice + "'");
    co_return shared;
}

platform::Task<bool> KokoroAneModelStore::isLoaded() {
    co_await platform::resumeOn(strand_);
    // Voice packs are not part of this check, so a store whose default pack failed still counts as
    // loaded.
    co_return models_.size() == allKokoroAneStages.size() && vocab_ != nullptr;
}

platform::Task<void> KokoroAneModelStore::unloadAll() {
    co_await platform::resumeOn(strand_);
    models_.clear();
    voicePacks_.clear();
    vocab_.reset();
    repoDirectory_.reset();
    // The Mandarin lexicon is deliberately left in place for the next front end built.
    mandarinG2P_.reset();
}

platform::Task<platform::Result<MandarinG2P>> KokoroAneModelStore::loadMandarinG2P() {
    using C = KokoroAneConstants;
    co_await platform::resumeOn(strand_);
    // The stored front end is checked first, then the variant, then the repository folder; the
    // checks after it never reach the downloader.
    if (mandarinG2P_) co_return *mandarinG2P_;
    if (variant_ != KokoroAneVariant::mandarin)
        co_return platform::fail(
            toError(KokoroAneError::inputProcessingFailed("Mandarin G2P requested on a non-mandarin store")));
    if (!repoDirectory_)
        co_return platform::fail(toError(KokoroAneError::modelNotLoaded("Mandarin G2P (repo not initialized)")));
    // Copied because the awaits below give up the strand, and unloadAll may reset the folder
    // meanwhile.
    const fs::path repo = *repoDirectory_;

    auto dictFolder = co_await downloader_.ensureMandarinG2PAssets(repo);
    co_await platform::resumeOn(strand_);
    // The dictionaries are required: a download or parse failure returns the error and stores
    // nothing, so the next call tries again.
    if (!dictFolder) co_return platform::fail(dictFolder.error());
    auto dict = MandarinPinyinDict::load(*dictFolder / std::string(C::pinyinSingleFile),
                                         *dictFolder / std::string(C::pinyinPhrasesFile));
    if (!dict) co_return platform::fail(dict.error());

    std::shared_ptr<const MandarinJiebaHmm> jieba;
    auto jiebaFolder = co_await downloader_.ensureJiebaHmmAssets(repo);
    co_await platform::resumeOn(strand_);
    // Segmentation is optional. A missing folder is skipped silently; tables that fail to parse
    // are logged and left out.
    if (jiebaFolder) {
        auto tables = MandarinJiebaHmmTables::load(*jiebaFolder);
        if (tables) {
            logger_.info(fmt::format("Loaded jieba HMM tables (emit chars={})", tables->emit().size()));
            jieba = std::make_shared<const MandarinJiebaHmm>(std::move(*tables));
        } else {
            logger_.warning("Jieba HMM tables failed to parse (" + tables.error().description +
                            "); HMM segmentation disabled.");
        }
    }

    // loadG2pw reports every failure as a null model, so this await never fails the build.
    auto g2pw = co_await loadG2pw(repo);
    co_await platform::resumeOn(strand_);

    auto shared = std::make_shared<const MandarinPinyinDict>(std::move(*dict));
    MandarinG2P g2p(shared, jieba, g2pw);
    // The lexicon as it is now, after the waits: one set meanwhile is the one taken.
    g2p.customLexicon = mandarinCustomLexicon_;
    // From here on, every call returns a copy of this front end until unloadAll drops it.
    mandarinG2P_ = g2p;
    logger_.info(fmt::format("Loaded Mandarin G2P (phrases={}, singles={}, jieba={}, g2pw={})", shared->phrases().size(),
                             shared->singles().size(), jieba ? "true" : "false", g2pw ? "on" : "off"));
    co_return g2p;
}

platform::Task<std::shared_ptr<MandarinG2pwModel>> KokoroAneModelStore::loadG2pw(fs::path repoDirectory) {
    using C = KokoroAneConstants;
    co_await platform::resumeOn(strand_);
    auto folder = co_await downloader_.ensureG2pwAssets(repoDirectory);
    co_await platform::resumeOn(strand_);
    // A missing asset folder yields no model and no log line; only unusable files are logged.
    if (!folder) co_return nullptr;
    const auto failed = [this](const platform::Error& error) {
        logger_.info("g2pW load failed (" + error.description + ") \u2014 Mandarin G2P will run dict-only");
        return std::shared_ptr<MandarinG2pwModel>();
    };
    // Tokenizer, catalogue and model are tried in that order, and the first failure stops the
    // rest. A bad catalogue therefore means Model::load never runs.
    auto tokenizer = MandarinBertTokenizer::fromVocabURL(*folder / std::string(C::g2pwVocabFile));
    if (!tokenizer) co_return failed(tokenizer.error());
    auto catalog = MandarinPolyphoneCatalog::fromFile(*folder / std::string(C::polyphoneCatalogFile));
    if (!catalog) co_return failed(catalog.error());
    platform::ml::ModelConfiguration configuration;
    configuration.computeUnits = Units::cpuAndNeuralEngine;
    auto model = platform::ml::Model::load(*folder / std::string(C::g2pwModelFile), configuration);
    if (!model) co_return failed(model.error());
    // The model gets the store's executor, not its strand, and a maximum length of 512.
    co_return std::make_shared<MandarinG2pwModel>(executor_, std::move(*model), std::move(*tokenizer),
                                                  std::move(*catalog), 512);
}

platform::Task<void> KokoroAneModelStore::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    co_await platform::resumeOn(strand_);
    mandarinCustomLexicon_ = std::move(lexicon);
    // Front end copies handed out earlier are separate values, so only the stored one and later
    // builds take the new lexicon.
    if (mandarinG2P_) mandarinG2P_->customLexicon = mandarinCustomLexicon_;
}

}  // namespace auralith
