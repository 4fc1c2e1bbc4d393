#pragma once

// Everything the Neural-Engine Kokoro voice loads from disk: the seven stage
// models (each with its own compute units), the phoneme vocabulary, the voice
// packs and the folder of the downloaded repository; for the Mandarin variant
// also the Mandarin text front end, built on first need, and the user's
// Mandarin lexicon. One per manager.
//
// Its operations run on its own strand, one at a time, and give way while a
// download runs; nothing marks a load as in progress, so two overlapping loads
// both load and the later one wins. The model loads, the vocabulary load and
// the storing of all three run without giving way, so nobody sees half a
// table. Predictions run outside the store on the models it hands out.

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Auralith/foundation/AppLogger.h"
#include "Auralith/tts/TtsCore.h"
#include "Auralith/tts/kokoro-ane/KokoroAneResourceDownloader.h"
#include "Auralith/tts/kokoro-ane/KokoroAneTypes.h"
#include "Auralith/tts/kokoro-ane/KokoroAneVocab.h"
#include "Auralith/tts/kokoro-ane/mandarin/MandarinCustomLexicon.h"
#include "Auralith/tts/kokoro-ane/mandarin/MandarinG2P.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Strand.h"
#include "platform/runtime/Task.h"

namespace auralith {

// Where each stage may run, in stage order.
struct KokoroAneComputeUnits {
    using Units = platform::ml::ComputeUnits;
    Units albert = Units::cpuAndNeuralEngine;
    Units postAlbert = Units::cpuAndNeuralEngine;
    Units alignment = Units::cpuAndNeuralEngine;
    Units prosody = Units::all;
    Units noise = Units::all;
    Units vocoder = Units::cpuAndNeuralEngine;
    Units tail = Units::all;

    static KokoroAneComputeUnits defaultUnits() { return {}; }
    static KokoroAneComputeUnits uniform(Units units) { return {units, units, units, units, units, units, units}; }
    static KokoroAneComputeUnits cpuAndGpu() { return uniform(Units::cpuAndGPU); }
    static KokoroAneComputeUnits allAne() { return uniform(Units::cpuAndNeuralEngine); }
    static KokoroAneComputeUnits cpuOnly() { return uniform(Units::cpuOnly); }
    static KokoroAneComputeUnits fromPreset(TtsComputeUnitPreset preset);

    Units operator[](KokoroAneStage stage) const { return stageField(*this, stage); }
    friend bool operator==(const KokoroAneComputeUnits&, const KokoroAneComputeUnits&) = default;
};

class KokoroAneModelStore {
public:
    using VoicePack = std::shared_ptr<const KokoroAneVoicePack>;
    using Vocab = std::shared_ptr<const KokoroAneVocab>;

    // Loads nothing. `directory` is the model cache root; none: the downloader's default.
    KokoroAneModelStore(platform::Executor& executor, const KokoroAneResourceDownloader& downloader,
                        std::optional<std::filesystem::path> directory, KokoroAneComputeUnits computeUnits,
                        KokoroAneVariant variant);
    virtual ~KokoroAneModelStore() = default;
    KokoroAneModelStore(const KokoroAneModelStore&) = delete;
    KokoroAneModelStore& operator=(const KokoroAneModelStore&) = delete;

    // Fetches what is missing and loads the seven stages, the vocabulary and
    // the variant's default voice pack; returns at once when models are loaded.
    virtual platform::Task<platform::Status> loadModels();
    virtual platform::Task<platform::Result<platform::ml::Model>> model(KokoroAneStage stage);
    virtual platform::Task<platform::Result<Vocab>> vocabulary();
    virtual platform::Task<platform::Result<VoicePack>> loadVoicePack(std::string voice);
    virtual platform::Task<bool> isLoaded();
    // Drops models, vocabulary, packs, the repository folder and the Mandarin
    // front end; the Mandarin lexicon stays.
    virtual platform::Task<void> unloadAll();

    // The Mandarin front end, built once from the downloaded dictionaries, the
    // optional segmentation tables and the optional g2pW model (either missing
    // or unusable: the front end runs without it). Needs `loadModels` first.
    virtual platform::Task<platform::Result<MandarinG2P>> loadMandarinG2P();
    // The g2pW model of the repository's asset folder, or none (logged) when
    // its files are missing or unusable. Never fails.
    virtual platform::Task<std::shared_ptr<MandarinG2pwModel>> loadG2pw(std::filesystem::path repoDirectory);
    // Kept for every front end built later, and given to the one already built.
    virtual platform::Task<void> setMandarinCustomLexicon(MandarinCustomLexicon lexicon);

    KokoroAneVariant variant() const { return variant_; }
    const KokoroAneComputeUnits& computeUnits() const { return computeUnits_; }
    const std::optional<std::filesystem::path>& directory() const { return directory_; }

private:
    platform::Task<platform::Result<VoicePack>> loadVoicePackOnStrand(std::string voice);

    AppLogger logger_{"KokoroAneModelStore"};
    std::map<KokoroAneStage, platform::ml::Model> models_;
    Vocab vocab_;
    std::map<std::string, VoicePack, std::less<>> voicePacks_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::optional<MandarinG2P> mandarinG2P_;
    MandarinCustomLexicon mandarinCustomLexicon_ = MandarinCustomLexicon::empty();
    std::optional<std::filesystem::path> directory_;
    KokoroAneComputeUnits computeUnits_;
    KokoroAneVariant variant_;
    const KokoroAneResourceDownloader& downloader_;
    platform::Executor& executor_;  // under the g2pW model's own strand
    platform::Strand strand_;
};

}  // namespace auralith
