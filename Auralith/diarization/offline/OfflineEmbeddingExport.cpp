/*
 * Serializes timed speaker embeddings with their cluster assignments to a JSON array file, and
 * reads a single entry back. exportEmbeddings builds one ExportPayload per embedding, encodes the
 * whole array, and checks that the destination folder exists. Only then does it write the file
 * atomically and log the count; any earlier failure returns before anything is written. The
 * overload taking an optional path does nothing when no path is configured.
 */
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "Auralith/diarization/EmbeddingJson.h"
#include "Auralith/diarization/offline/OfflineDiarizerManager.h"
#include "Auralith/foundation/AppLogger.h"
#include "platform/values/Files.h"

namespace auralith {

namespace {

const AppLogger& managerLogger() {
    static const AppLogger logger("OfflineDiarizerManager");
    return logger;
}

}  // namespace

platform::Json ExportPayload::toJson() const {
    const platform::Json embedding = floatArrayJson(embedding256);
    // Nine keys; the embedding's frameWeights are not among them, and embedding256 is encoded
    // through floatArrayJson.
    return platform::Json{{"chunkIndex", chunkIndex}, {"speakerIndex", speakerIndex}, {"startFrame", startFrame},
                          {"endFrame", endFrame},     {"startTime", startTime},       {"endTime", endTime},
                          {"embedding256", embedding}, {"rho128", rho128},            {"cluster", cluster}};
}

platform::Result<ExportPayload> ExportPayload::fromJson(const platform::Json& json) {
    ExportPayload payload;
    // Integer fields first, then the doubles, then the two arrays; the first missing or mistyped
    // key's error is returned and the partly filled payload is dropped.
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
    auto embedding = requireFloatArray(json, "embedding256");
    if (!embedding) return platform::fail(embedding.error());
    auto rho = requireDoubleArray(json, "rho128");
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
    // Encoding the whole array before touching disk means a failure, such as a NaN or infinite
    // value as the tests show, leaves no file.
    auto text = platform::encodeJson(array);
    if (!text) return platform::fail(text.error());

    // Made absolute so a bare file name has its parent resolved against the working directory
    // rather than being an empty path.
    const std::filesystem::path target = std::filesystem::absolute(path);
    std::error_code error;
    // A missing folder is refused, not created.
    if (!std::filesystem::is_directory(target.parent_path(), error)) {
        return platform::fail(platform::fileError(platform::FileErrorCode::writeFailed, "Cannot write embeddings to",
                                                  target, "the folder does not exist"));
    }
    auto written = platform::writeFileAtomically(target, *text);
    if (!written) return written;
    // Logs the path as the caller gave it, not the absolute form.
    managerLogger().info("Exported " + std::to_string(embeddings.size()) + " embeddings to " + path);
    return platform::ok();
}

platform::Status OfflineDiarizerManager::exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                                          const std::vector<std::int64_t>& assignments,
                                                          const std::optional<std::string>& path) {
    // No configured path counts as success, and nothing is written or logged.
    if (!path) return platform::ok();
    return exportEmbeddings(embeddings, assignments, *path);
}

}  // namespace auralith
