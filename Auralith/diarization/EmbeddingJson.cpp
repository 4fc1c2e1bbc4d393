/*
 * Writes embedding vectors to JSON and reads them back as typed arrays. The float and double
 * readers share one template. That template requires the key to hold an array, rejects the whole
 * read on the first element that is not a number, and reads every element as a double before
 * casting it to the element type.
 */
#include "Auralith/diarization/EmbeddingJson.h"

#include <nlohmann/json.hpp>
#include <string>

#include "platform/values/Number.h"

namespace auralith {

namespace {

template <typename T>
platform::Result<std::vector<T>> requireNumberArray(const platform::Json& object, std::string_view key) {
    auto array = platform::requireArray(object, key);
    if (!array) return std::unexpected(array.error());
    std::vector<T> values;
    values.reserve((*array)->size());
    for (const auto& element : **array) {
        // nlohmann's is_number is false for booleans, strings, null and nested values, so any of
        // these fails with typeMismatch and names the key.
        if (!element.is_number()) {
            return std::unexpected(platform::jsonError(platform::JsonErrorCode::typeMismatch,
                                                       "An element of \"" + std::string(key) + "\" is not a number"));
        }
        // Every element is read as a double first, so integers such as 1 are accepted as 1.0.
        values.push_back(static_cast<T>(element.get<double>()));
    }
    return values;
}

}  // namespace

platform::Json floatArrayJson(const std::vector<float>& values) {
    platform::Json array = platform::Json::array();
    for (const float v : values) array.push_back(platform::shortestDigitsAsDouble(v));
    return array;
}

platform::Result<std::vector<float>> requireFloatArray(const platform::Json& object, std::string_view key) {
    return requireNumberArray<float>(object, key);
}

platform::Result<std::vector<double>> requireDoubleArray(const platform::Json& object, std::string_view key) {
    return requireNumberArray<double>(object, key);
}

}  // namespace auralith
