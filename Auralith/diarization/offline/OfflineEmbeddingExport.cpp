#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "Auralith/diarization/offline/OfflineDiarizerManager.h"
#include "Auralith/foundation/AppLogger.h"
#include "platform/values/Files.h"
#include "platform/values/Number.h"

namespace auralith {

namespace {

const AppLogger& managerLogger() {
    static const AppLogger logger("OfflineDiarizerManager");
    return logger;
}

template <typename T>
platform::Result<std::vector<T>> numberArray(const platform::Json& json, const char* key) {
    auto array = platform::requireArray(json, key);
    if (!array) return platform::fail(array.error());
    std::vector<T> values;
    values.reserve((*array)->size());
    for (const auto& element : **array) {
        if (!element.is_number()) {
            return platform::fail(platform::jsonError(platform::JsonErrorCode::typeMismatch,
                                                      std::string("An element of \"") + key + "\" is not a number"));
        }
        values.push_back(static_cast<T>(element.get<double>()));
    }
    return values;
}

}  // namespace

platform::Json ExportPayload::toJson() const {
    platform::Json embedding = platform::Json::array();
    // The float's own shortest digits, so the text reads back to the same float.
    for (const float value : embedding256) embedding.push_back(platform::shortestDigitsAsDouble(value));
    return platform::Json{{"chunkIndex", chunkIndex}, {"speakerIndex", speakerIndex}, {"startFrame", startFrame},
                          {"endFrame", endFrame},     {"startTime", startTime},       {"endTime", endTime},
                          {"embedding256", embedding}, {"rho128", rho128},            {"cluster", cluster}};
}

platform::Result<ExportPayload> ExportPayload::fromJson(const platform::Json& json) {
    ExportPayload payload;
    for (auto [key, field] : {std::pair{"chunkIndex", &payload.chunkIndex}, std::pair{"speakerIndex", &payload.speakerIndex},
                              std::pair{"startFrame", &payload.startFrame}, std::pair{"endFrame", &payload.endFrame},
                              std::pair{"cluster", &payload.cluster}}) {
        auto value = platform::requireInt64(json, key);
        if (!value) return platform::fail(value.error());
        *field = *value;
    }
    for (auto [key, field] : {std::pair{"startTime", &payload.startTime}, std::pair{"endTime", &payload.endTime}}) {
        auto value = platform::requireDouble(json, key);
        if (!value) return platform::fail(value.error());
        *field = *value;
    }
    auto embedding = numberArray<float>(json, "embedding256");
    if (!embedding) return platform::fail(embedding.error());
    auto rho = numberArray<double>(json, "rho128");
    if (!rho) return platform::fail(rho.error());
    payload.embedding256 = std::move(*embedding);
    payload.rho128 = std::move(*rho);
    return payload;
}

platform::Status OfflineDiarizerManager::exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                                          const std::vector<std::int64_t>& assignments,
                                                          const std::string& path) {
    platform::Json array = platform::Json::array();
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const auto& e = embeddings[i];
        ExportPayload payload{e.chunkIndex, e.speakerIndex, e.startFrame,   e.endFrame, e.startTime,
                              e.endTime,    e.embedding256, e.rho128, i < assignments.size() ? assignments[i] : -1};
        array.push_back(payload.toJson());
    }
    auto text = platform::encodeJson(array);
    if (!text) return platform::fail(text.error());

    const std::filesystem::path target = std::filesystem::absolute(path);
    std::error_code error;
    if (!std::filesystem::is_directory(target.parent_path(), error)) {
        return platform::fail(platform::fileError(platform::FileErrorCode::writeFailed, "Cannot write embeddings to",
                                                  target, "the folder does not exist"));
    }
    auto written = platform::writeFileAtomically(target, *text);
    if (!written) return written;
    managerLogger().info("Exported " + std::to_string(embeddings.size()) + " embeddings to " + path);
    return platform::ok();
}

platform::Status OfflineDiarizerManager::exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                                          const std::vector<std::int64_t>& assignments,
                                                          const std::optional<std::string>& path) {
    if (!path) return platform::ok();
    return exportEmbeddings(embeddings, assignments, *path);
}

}  // namespace auralith
