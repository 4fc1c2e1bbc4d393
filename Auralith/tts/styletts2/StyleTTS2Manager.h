#pragma once

// The public interface of the StyleTTS2 voice: English text, an IPA phoneme
// string or token ids, spoken in the style of a reference recording, as mono
// 32-bit float samples at 24 kHz. `initialize` fetches what is missing and
// loads the models, the English G2P model, the lexicon and the mel front end;
// synthesis before it (or after `cleanup`) fails with notInitialized.
//
// Operations run on the manager's strand and give way while they wait. A
// second `initialize` while one runs waits for it and shares its outcome. A
// synthesis keeps the objects it started with, so a `cleanup` meanwhile only
// reaches it through the store's unloaded models.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Auralith/foundation/AppLogger.h"
#include "Auralith/tts/G2PModel.h"
#include "Auralith/tts/styletts2/StyleTTS2MelExtractor.h"
#include "Auralith/tts/styletts2/StyleTTS2ModelStore.h"
#include "Auralith/tts/styletts2/StyleTTS2Phonemizer.h"
#include "Auralith/tts/styletts2/StyleTTS2ResourceDownloader.h"
#include "Auralith/tts/styletts2/StyleTTS2Synthesizer.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Strand.h"
#include "platform/runtime/Task.h"

namespace auralith {

class StyleTTS2Manager {
public:
    using ComputeUnits = platform::ml::ComputeUnits;
    using Mel = StyleTTS2MelExtractor::Mel;

    // No input or output. `g2p` is the package's shared English G2P model;
    // it and `downloader` must outlive the manager.
    StyleTTS2Manager(platform::Executor& executor, const StyleTTS2ResourceDownloader& downloader, G2PModel& g2p,
                     std::optional<std::filesystem::path> directory = std::nullopt,
                     ComputeUnits computeUnits = ComputeUnits::all);
    StyleTTS2Manager(const StyleTTS2Manager&) = delete;
    StyleTTS2Manager& operator=(const StyleTTS2Manager&) = delete;

    // A manager, initialised.
    static platform::Task<platform::Result<std::unique_ptr<StyleTTS2Manager>>> load(
        platform::Executor& executor, const StyleTTS2ResourceDownloader& downloader, G2PModel& g2p,
        std::optional<std::filesystem::path> directory = std::nullopt, ComputeUnits computeUnits = ComputeUnits::all);

    bool isAvailable() const { return available_.load(); }
    platform::Task<platform::Status> initialize();

    platform::Task<platform::Result<std::vector<float>>> synthesize(std::string text,
                                                                    std::filesystem::path referenceAudio,
                                                                    std::uint64_t seed = 0,
                                                                    float alpha = StyleTTS2Constants::defaultAlpha,
                                                                    float beta = StyleTTS2Constants::defaultBeta);
    platform::Task<platform::Result<std::vector<float>>> synthesizeIPA(std::string ipa,
                                                                       std::filesystem::path referenceAudio,
                                                                       std::uint64_t seed = 0,
                                                                       float alpha = StyleTTS2Constants::defaultAlpha,
                                                                       float beta = StyleTTS2Constants::defaultBeta);
    // The ids are used as they are (no pad id is added).
    platform::Task<platform::Result<std::vector<float>>> synthesize(std::vector<std::int32_t> tokenIds,
                                                                    std::filesystem::path referenceAudio,
                                                                    std::uint64_t seed = 0,
                                                                    float alpha = StyleTTS2Constants::defaultAlpha,
                                                                    float beta = StyleTTS2Constants::defaultBeta);
    // `referenceMel` as referenceMel() gives it: 80 x melFrames values, band-major.
    platform::Task<platform::Result<std::vector<float>>> synthesize(std::vector<std::int32_t> tokenIds,
                                                                    std::vector<float> referenceMel,
                                                                    std::int64_t melFrames, std::uint64_t seed = 0,
                                                                    float alpha = StyleTTS2Constants::defaultAlpha,
                                                                    float beta = StyleTTS2Constants::defaultBeta);
    // The reference file's mel (0 frames are returned as they are).
    platform::Task<platform::Result<Mel>> referenceMel(std::filesystem::path referenceAudio);
    // Unloads the models and drops everything `initialize` built.
    platform::Task<void> cleanup();

    const std::optional<std::filesystem::path>& directory() const { return directory_; }
    ComputeUnits computeUnits() const { return computeUnits_; }
    // "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine" or "unknown".
    static std::string computeUnitsName(ComputeUnits units);

private:
    using Outcome = std::shared_ptr<std::optional<platform::Status>>;
    struct Pending {
        platform::JoinHandle<void> handle;
        Outcome outcome;
    };

    static platform::Task<void> runInitialize(StyleTTS2Manager* self, Outcome outcome);
    platform::Task<platform::Status> initializeSteps();
    platform::Task<platform::Result<std::vector<float>>> synthesizeTokens(std::vector<std::int32_t> tokens,
                                                                          std::filesystem::path referenceAudio,
                                                                          std::uint64_t seed, float alpha,
                                                                          float beta);
    static platform::Result<std::vector<float>> loadReferenceAudio(const std::filesystem::path& file);
    void setSynthesizer(std::shared_ptr<const StyleTTS2Synthesizer> synthesizer);

    AppLogger logger_{"StyleTTS2Manager"};
    std::optional<std::filesystem::path> directory_;
    ComputeUnits computeUnits_;
    std::shared_ptr<StyleTTS2ModelStore> store_;
    std::shared_ptr<const StyleTTS2Phonemizer> phonemizer_;
    std::shared_ptr<const StyleTTS2MelExtractor> melExtractor_;
    std::shared_ptr<const StyleTTS2Synthesizer> synthesizer_;
    std::atomic<bool> available_{false};
    std::optional<Pending> initializing_;
    platform::Executor& executor_;
    const StyleTTS2ResourceDownloader& downloader_;
    G2PModel& g2p_;
    platform::Strand strand_;
};

}  // namespace auralith
