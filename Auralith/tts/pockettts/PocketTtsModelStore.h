#pragma once

// Everything a PocketTTS synthesis reads from disk, loaded once and lazily:
// the four models of one language pack, the state names discovered in their
// descriptions, the constants bundle and the voices asked for so far; and,
// on request, the Mimi encoder used for voice cloning. Asynchronous
// operations run one at a time on the store's strand (another may run while
// one waits for a download); the synchronous accessors may be called from
// any thread. Models are handles: predictions made with them run outside the
// store and outside any lock.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "Auralith/foundation/AppLogger.h"
#include "Auralith/tts/pockettts/PocketTtsConstantsLoader.h"
#include "Auralith/tts/pockettts/PocketTtsModelKeys.h"
#include "Auralith/tts/pockettts/PocketTtsResourceDownloader.h"
#include "Auralith/tts/pockettts/PocketTtsSynthesizer.h"
#include "Auralith/tts/pockettts/PocketTtsTypes.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Strand.h"
#include "platform/runtime/Task.h"

namespace auralith {

// What a synthesis reads from a model store, each item failing with
// modelNotFound and its own message while it is missing.
class PocketTtsModelLookup {
public:
    virtual ~PocketTtsModelLookup() = default;
    virtual platform::Result<std::shared_ptr<const PocketTtsConstantsBundle>> constants() const = 0;
    virtual platform::Result<platform::ml::Model> condStep() const = 0;
    virtual platform::Result<platform::ml::Model> flowlmStep() const = 0;
    virtual platform::Result<platform::ml::Model> flowDecoder() const = 0;
    virtual platform::Result<platform::ml::Model> mimiDecoder() const = 0;
    virtual platform::Result<PocketTtsLayerKeys> condLayerKeys() const = 0;
    virtual platform::Result<PocketTtsLayerKeys> flowlmLayerKeys() const = 0;
    virtual platform::Result<PocketTtsMimiKeys> mimiKeys() const = 0;
    // The language directory of the loaded pack.
    virtual platform::Result<std::filesystem::path> repositoryDirectory() const = 0;
    virtual platform::Task<platform::Result<PocketTtsVoiceData>> voiceData(std::string name) = 0;
};

class PocketTtsModelStore : public PocketTtsModelLookup {
public:
    // `directory` is the cache root (absent: the synthesis cache root);
    // operations run on a strand over `executor`.
    PocketTtsModelStore(PocketTtsDownloadServices services, platform::Executor& executor, PocketTtsLanguage language,
                        std::optional<std::filesystem::path> directory = std::nullopt,
                        PocketTtsPrecision precision = PocketTtsPrecision::fp16);
    PocketTtsModelStore(const PocketTtsModelStore&) = delete;
    PocketTtsModelStore& operator=(const PocketTtsModelStore&) = delete;

    static const AppLogger& logger();

    // Downloads the pack when needed and loads models, keys and constants. The
    // store counts as loaded only when all three are present: a failure leaves
    // none of them, so the next call tries again.
    platform::Task<platform::Status> loadIfNeeded();

    platform::Result<platform::ml::Model> condStep() const override;
    platform::Result<platform::ml::Model> flowlmStep() const override;
    platform::Result<platform::ml::Model> flowDecoder() const override;
    platform::Result<platform::ml::Model> mimiDecoder() const override;
    platform::Result<PocketTtsLayerKeys> condLayerKeys() const override;
    platform::Result<PocketTtsLayerKeys> flowlmLayerKeys() const override;
    platform::Result<PocketTtsMimiKeys> mimiKeys() const override;
    platform::Result<std::shared_ptr<const PocketTtsConstantsBundle>> constants() const override;
    platform::Result<std::filesystem::path> repositoryDirectory() const override;
    // The models and their discovered keys together, for a synthesis.
    platform::Result<PocketTtsSynthesizer::Models> models() const;

    // A predefined voice, cached under the name exactly as asked for.
    platform::Task<platform::Result<PocketTtsVoiceData>> voiceData(std::string name) override;

    platform::Task<platform::Status> loadMimiEncoderIfNeeded();
    platform::Result<platform::ml::Model> mimiEncoder() const;
    // Whether the encoder is on disk beside the loaded pack (false before loading).
    bool isMimiEncoderAvailable() const;
    // A cloned voice (conditioning frames, no snapshot); not cached.
    platform::Result<PocketTtsVoiceData> cloneVoiceFromFile(const std::filesystem::path& audioFile) const;
    platform::Result<PocketTtsVoiceData> cloneVoiceFromSamples(std::span<const float> samples) const;

    PocketTtsLanguage language() const { return language_; }
    PocketTtsPrecision precision() const { return precision_; }

private:
    struct PackModels {
        platform::ml::Model condStep, flowlmStep, flowDecoder, mimiDecoder;
    };
    struct Loaded {
        PackModels models;
        PocketTtsLayerKeys condLayerKeys;
        PocketTtsLayerKeys flowlmLayerKeys;
        PocketTtsMimiKeys mimiKeys;
        std::shared_ptr<const PocketTtsConstantsBundle> constants;
    };

    platform::Result<Loaded> loadPack(const std::filesystem::path& languageDirectory) const;

    PocketTtsDownloadServices services_;
    platform::Strand strand_;
    const PocketTtsLanguage language_;
    const std::optional<std::filesystem::path> directory_;
    const PocketTtsPrecision precision_;

    mutable std::mutex mutex_;
    std::optional<Loaded> loaded_;
    std::optional<platform::ml::Model> mimiEncoderModel_;
    std::map<std::string, PocketTtsVoiceData> voiceCache_;
    std::optional<std::filesystem::path> languageRootDirectory_;
};

}  // namespace auralith
