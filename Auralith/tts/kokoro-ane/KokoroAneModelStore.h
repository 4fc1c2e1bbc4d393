#pragma once

// Everything the Neural-Engine Kokoro voice loads from disk: the seven stage
// models (each with its own compute units), the phoneme vocabulary, the voice
// packs and the folder of the downloaded repository. One per manager.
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
#include "platform/ml/Model.h"
#include "platform/runtime/Strand.h"
#include "platform/runtime/Task.h"

namespace auralith {

// The Mandarin front end and the user's Mandarin lexicon; the store only keeps them.
class MandarinG2P;
struct MandarinCustomLexicon;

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
    virtual platform::Task<void> unloadAll();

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
    std::shared_ptr<MandarinG2P> mandarinG2P_;
    std::shared_ptr<const MandarinCustomLexicon> mandarinCustomLexicon_;
    std::optional<std::filesystem::path> directory_;
    KokoroAneComputeUnits computeUnits_;
    KokoroAneVariant variant_;
    const KokoroAneResourceDownloader& downloader_;
    platform::Strand strand_;
};

}  // namespace auralith
