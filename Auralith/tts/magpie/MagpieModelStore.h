#pragma once

// Everything Magpie synthesis loads from disk: the text encoder, the decoder
// step, the codec (one of several variants, by a preference order with the
// legacy model as the last resort), the optional decoder prefill, the
// constants bundle and the local transformer's weights. The first load has
// the downloader make sure the repository is in the cache. Asynchronous
// operations run one at a time on the store's strand; the accessors may be
// called from any thread and fail with notInitialized until a load has
// succeeded. Models are handles: predictions run outside the store.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Auralith/foundation/AppLogger.h"
#include "Auralith/tts/magpie/MagpieConstantsLoader.h"
#include "Auralith/tts/magpie/MagpieLocalTransformer.h"
#include "Auralith/tts/magpie/MagpieResourceDownloader.h"
#include "Auralith/tts/magpie/MagpieTypes.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Strand.h"
#include "platform/runtime/Task.h"

namespace auralith {

enum class MagpieNanocodecPrecision { fp16, fp32, fp32Pal };

// "fp16", "fp32", "fp32Pal" (exact).
std::optional<MagpieNanocodecPrecision> magpieNanocodecPrecisionFromRawValue(std::string_view raw);
std::string_view rawValue(MagpieNanocodecPrecision precision);
// "nanocodec_decoder_v2.mlmodelc", "..._v3.mlmodelc", "..._v4.mlmodelc".
std::string_view modelFile(MagpieNanocodecPrecision precision);

class MagpieModelStore {
public:
    // `directory` is the base folder of the repository (absent: the TTS model
    // cache). No I/O.
    MagpieModelStore(MagpieDownloadServices services, platform::Executor& executor,
                     std::optional<std::filesystem::path> directory = std::nullopt,
                     platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all,
                     std::set<MagpieLanguage> preferredLanguages = {},
                     MagpieNanocodecPrecision nanocodecPrecision = MagpieNanocodecPrecision::fp32);
    MagpieModelStore(const MagpieModelStore&) = delete;
    MagpieModelStore& operator=(const MagpieModelStore&) = delete;

    static const AppLogger& logger();

    // Loads everything unless already loaded. The store counts as loaded only
    // when every part is present: a failure keeps nothing, so the next call
    // loads again.
    platform::Task<platform::Status> loadIfNeeded();
    // Forgets the models, the bundle and the weights; keeps the repository folder.
    void unload();

    platform::Result<platform::ml::Model> textEncoder() const;
    platform::Result<platform::ml::Model> decoderStep() const;
    platform::Result<platform::ml::Model> nanocodecDecoder() const;
    platform::Result<platform::ml::Model> decoderPrefill() const;
    bool hasDecoderPrefill() const;
    platform::Result<std::shared_ptr<const MagpieConstantsBundle>> constants() const;
    platform::Result<std::shared_ptr<const MagpieLocalTransformerWeights>> localTransformer() const;
    platform::Result<std::filesystem::path> repositoryDirectory() const;

    // Loads the compiled model folder `directory`/`name`. Absent or failing:
    // an error when `required`, otherwise logged and nothing.
    platform::Result<std::optional<platform::ml::Model>> loadOptionalModel(
        const std::filesystem::path& directory, std::string_view name,
        const platform::ml::ModelConfiguration& configuration, bool required) const;

    platform::ml::ComputeUnits computeUnits() const { return computeUnits_; }
    MagpieNanocodecPrecision nanocodecPrecision() const { return nanocodecPrecision_; }

private:
    struct Loaded {
        platform::ml::Model textEncoder, decoderStep, nanocodecDecoder;
        std::optional<platform::ml::Model> decoderPrefill;
        std::shared_ptr<const MagpieConstantsBundle> constants;
        std::shared_ptr<const MagpieLocalTransformerWeights> localTransformer;
    };
    platform::Result<Loaded> loadAll(const std::filesystem::path& repo) const;
    platform::Result<platform::ml::Model> loadCodec(const std::filesystem::path& repo,
                                                    const platform::ml::ModelConfiguration& decoder) const;

    MagpieDownloadServices services_;
    platform::Strand strand_;
    const std::optional<std::filesystem::path> directory_;
    const platform::ml::ComputeUnits computeUnits_;
    const std::set<MagpieLanguage> preferredLanguages_;
    const MagpieNanocodecPrecision nanocodecPrecision_;

    mutable std::mutex mutex_;
    std::optional<Loaded> loaded_;
    std::optional<std::filesystem::path> repoDirectory_;
};

}  // namespace auralith
