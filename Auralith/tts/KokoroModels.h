#pragma once

// Kokoro whole-model synthesis: the loaded set of the 5-second and 15-second
// models (`TtsModels`: fetch, load, one repair, warm-up), the readers of a
// model's token length and style width with the noise source they share, and
// the per-manager model cache (`KokoroModelCache`) that synthesis reaches
// through its explicit context.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Auralith/foundation/AppLogger.h"
#include "Auralith/foundation/DownloadUtils.h"
#include "Auralith/foundation/ModelNames.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Environment.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Strand.h"
#include "platform/runtime/Task.h"

namespace auralith {

using TtsVariant = ModelNames::TTS::Variant;

// "5s" / "15s", the label of log lines.
std::string_view ttsVariantLabel(TtsVariant variant);

struct TtsModels {
    // DownloadUtils::loadModels, or a stand-in in tests.
    using Loader = std::function<platform::Task<platform::Result<DownloadUtils::LoadedModels>>(
        Repo repo, std::vector<std::string> modelNames, std::filesystem::path directory,
        platform::ml::ComputeUnits computeUnits, std::optional<std::string> variant,
        DownloadUtils::ProgressHandler progress)>;

    // What a download needs besides its arguments.
    struct Services {
        DownloadUtils& downloads;
        const platform::Environment& environment;
        Loader loader;  // empty: downloads.loadModels
    };

    std::map<TtsVariant, platform::ml::Model> kokoroModels;

    static const AppLogger& logger();

    // The requested variants (both when absent or empty), loaded from the
    // models folder under `directory` (default: the synthesis cache root),
    // repaired once, each warmed up once.
    static platform::Task<platform::Result<TtsModels>> download(Services services,
                                                                std::optional<std::set<TtsVariant>> variants,
                                                                std::optional<std::filesystem::path> directory,
                                                                platform::ml::ComputeUnits computeUnits,
                                                                DownloadUtils::ProgressHandler progressHandler = {});
    static platform::Result<std::filesystem::path> defaultCacheDirectory(const platform::Environment& environment);

    // Both variants when the set is absent or empty, else by bundle name (15 s first).
    static std::vector<TtsVariant> orderedVariants(const std::optional<std::set<TtsVariant>>& variants);

    std::optional<platform::ml::Model> model(TtsVariant variant) const;
    std::set<TtsVariant> availableVariants() const;

    // One zero-input prediction; failures are only logged.
    static platform::Task<void> warmUp(platform::ml::Model model, TtsVariant variant);
};

// Keeps one manager's loaded models, fetching missing variants from the model
// set. Operations run one at a time on the cache's strand.
class KokoroModelCache {
public:
    KokoroModelCache(platform::Executor& executor, TtsModels::Services services,
                     std::optional<std::filesystem::path> directory, platform::ml::ComputeUnits computeUnits);
    virtual ~KokoroModelCache() = default;

    virtual platform::Task<platform::Status> loadModelsIfNeeded(std::optional<std::set<TtsVariant>> variants);
    virtual platform::Task<platform::Result<platform::ml::Model>> model(TtsVariant variant);
    virtual platform::Task<platform::Result<int>> tokenLength(TtsVariant variant);
    virtual platform::Task<platform::Result<int>> resolveReferenceDimension();
    virtual platform::Task<void> registerPreloaded(std::map<TtsVariant, platform::ml::Model> models);

private:
    platform::Status storeMissing(const std::set<TtsVariant>& missing);
    std::optional<int> widthFromLoaded() const;

    AppLogger logger_{"com.auralith.tts", "KokoroModelCache"};
    std::map<TtsVariant, platform::ml::Model> kokoroModels_;
    std::map<TtsVariant, int> tokenLengthCache_;
    std::map<TtsVariant, platform::ml::Model> downloadedModels_;
    std::optional<int> referenceDimension_;
    TtsModels::Services services_;
    std::optional<std::filesystem::path> directory_;
    platform::ml::ComputeUnits computeUnits_;
    platform::Strand strand_;
};

}  // namespace auralith
