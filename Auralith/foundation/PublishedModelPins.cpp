#include "Auralith/foundation/PublishedModelPins.h"

#include <limits>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Auralith/foundation/AppLogger.h"
#include "Auralith/foundation/ModelRegistry.h"
#include "platform/values/Bytes.h"
#include "platform/values/Files.h"

namespace auralith {

namespace {

const AppLogger& logger() {
    static const AppLogger log("PublishedModelPins");
    return log;
}

platform::Error pinsError(std::string description) {
    return platform::Error::make("PublishedModelPins", 1, "invalidPins", std::move(description));
}

std::string withoutTrailingSlashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

platform::Result<std::optional<PublishedModel>> applyPublishedModelPins(const PublishedModel& row,
                                                                       std::string_view pinsJson) {
    const auto pins = nlohmann::json::parse(pinsJson, nullptr, false);
    if (!pins.is_object()) return platform::fail(pinsError("not a JSON object of models"));
    const auto found = pins.find(row.id);
    if (found == pins.end()) return std::optional<PublishedModel>();
    if (!found->is_object()) return platform::fail(pinsError(fmt::format("{} is not an object of files", row.id)));

    std::set<std::string> paths;
    for (const auto& file : row.files) paths.insert(file.path);
    for (const auto& [path, pin] : found->items())
        if (!paths.contains(path))
            return platform::fail(pinsError(fmt::format("{} has no file {}", row.id, path)));

    PublishedModel pinned = row;
    std::string fingerprint;
    for (auto& file : pinned.files) {
        const auto pin = found->find(file.path);
        if (pin == found->end())
            return platform::fail(pinsError(fmt::format("{}: {} has no pin; every file needs one", row.id, file.path)));
        const auto size = pin->is_object() ? pin->find("size") : pin->end();
        const auto sha = pin->is_object() ? pin->find("sha256") : pin->end();
        if (size != pin->end() && size->is_number_unsigned() &&
            size->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return platform::fail(
                pinsError(fmt::format("{}: {} is listed as larger than any download can be", row.id, file.path)));
        if (size == pin->end() || !size->is_number_integer() || size->get<std::int64_t>() <= 0)
            return platform::fail(pinsError(fmt::format("{}: {} needs a size above 0", row.id, file.path)));
        if (sha == pin->end() || !sha->is_string() || !isLowerHex(sha->get<std::string>(), 64))
            return platform::fail(
                pinsError(fmt::format("{}: {} needs a SHA-256 of 64 lower-case hex digits", row.id, file.path)));
        file.size = size->get<std::int64_t>();
        file.sha256 = sha->get<std::string>();
        fingerprint += fmt::format("{}\n{}\n{}\n", file.path, file.size, *file.sha256);
    }
    // Files other than the published ones get a folder of their own, one per
    // set of pins, so that the files of one are never taken for another's.
    pinned.id = row.id + "-pinned-" + platform::sha256Hex(fingerprint).substr(0, 12);
    if (auto valid = validatePublishedModel(pinned); !valid) return platform::fail(valid.error());
    return std::optional<PublishedModel>(std::move(pinned));
}

std::optional<PublishedModel> publishedModelForDownload(const platform::Environment& environment,
                                                        std::string_view id) {
    const PublishedModel* row = findPublishedModel(id);
    if (!row) return std::nullopt;
    const auto pinsFile = environment.get(kPublishedModelPinsVariable);
    if (!pinsFile || pinsFile->empty()) return *row;

    const std::string hub = withoutTrailingSlashes(ModelRegistry(environment).baseURL());
    if (hub == ModelRegistry::kDefaultBaseURL) {
        logger().warning(fmt::format(
            "{} is set but ignored for {}: files other than the published ones are taken only from a mirror that "
            "REGISTRY_URL names, never from the public model hub",
            kPublishedModelPinsVariable, row->id));
        return *row;
    }
    auto bytes = platform::readFile(*pinsFile);
    if (!bytes) {
        logger().error(fmt::format("{}: {} cannot be read ({}); {} keeps its published checksums",
                                   kPublishedModelPinsVariable, *pinsFile, bytes.error().description, row->id));
        return *row;
    }
    auto pinned = applyPublishedModelPins(*row, std::string_view(reinterpret_cast<const char*>(bytes->data()),
                                                                 bytes->size()));
    if (!pinned) {
        logger().error(fmt::format("{}: {}: {}; {} keeps its published checksums", kPublishedModelPinsVariable,
                                   *pinsFile, pinned.error().description, row->id));
        return *row;
    }
    if (!*pinned) return *row;
    logger().warning(fmt::format(
        "{}: {} is downloaded from {} with the sizes and SHA-256 of {}, not the published ones; its files are kept "
        "in {}",
        kPublishedModelPinsVariable, row->id, hub, *pinsFile, (*pinned)->id));
    return std::move(**pinned);
}

}  // namespace auralith
