/*
 * Shared support for encoder-decoder models. It finds the Kokoro folder under the TTS cache root
 * and loads both models for the CPU. It also builds integer inputs in the element type each model
 * input declares, and picks the greedy index from a row of logits. Finally it reads JSON files and
 * vocabulary ids. Every failure is returned as a platform Result, never thrown.
 */
#include "Auralith/tts/Seq2SeqSupport.h"

#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Auralith/foundation/CacheRoots.h"
#include "platform/accel/Vector.h"
#include "platform/values/Files.h"
#include "platform/values/Json.h"

namespace auralith {

using platform::ml::DataType;
using platform::ml::MultiArray;

platform::Result<std::filesystem::path> kokoroModelFolder(const platform::Environment& environment) {
    // A cache root failure is passed on; the returned folder is neither created nor checked.
    auto root = ttsCacheRoot(environment);
    if (!root) return platform::fail(root.error());
    return *root / "Models" / "kokoro";
}

platform::Result<MultiArray> integerInput(const platform::ml::Model& model, std::string_view name,
                                          const platform::ml::Shape& shape, std::span<const std::int64_t> values) {
    // Falls back to 32-bit when the input is unknown, has no array constraint, or declares another
    // type.
    DataType type = DataType::int32;
    if (const auto* feature = model.modelDescription().input(name);
        feature && feature->multiArrayConstraint && feature->multiArrayConstraint->dataType == DataType::int64)
        type = DataType::int64;
    auto array = MultiArray::make(shape, type);
    if (!array) return platform::fail(array.error());
    // The shape's element count must equal the number of values, e.g. shape [1, 5] needs exactly
    // 5.
    if (array->count() != static_cast<std::int64_t>(values.size()))
        return platform::fail(platform::ml::mlError(platform::ml::MLErrorCode::invalidArray,
                                                    fmt::format("{} values for an array of shape {}", values.size(),
                                                                platform::ml::shapeText(shape))));
    if (type == DataType::int64) {
        auto* p = array->dataAs<std::int64_t>();
        for (std::size_t i = 0; i < values.size(); ++i) p[i] = values[i];
    } else {
        auto* p = array->dataAs<std::int32_t>();
        for (std::size_t i = 0; i < values.size(); ++i) {
            // Range-checks each value before narrowing; on failure the partly filled array is
            // dropped.
            if (values[i] < std::numeric_limits<std::int32_t>::min() || values[i] > std::numeric_limits<std::int32_t>::max())
                return platform::fail(platform::ml::mlError(
                    platform::ml::MLErrorCode::featureType,
                    fmt::format("Value {} of input {} does not fit a 32-bit integer", values[i], name)));
            p[i] = static_cast<std::int32_t>(values[i]);
        }
    }
    return *array;
}

platform::Result<std::int64_t> greedyChoice(const MultiArray& logits, std::int64_t row) {
    const auto& shape = logits.shape();
    if (shape.empty())
        return platform::fail(platform::ml::mlError(platform::ml::MLErrorCode::invalidArray, "logits without dimensions"));
    // Every axis is 0 except the second-to-last, which is set to row. Shape [1, 3, 5] with row 2
    // reads index {0, 2, j}; 1-D logits ignore row.
    std::vector<std::int64_t> index(shape.size(), 0);
    if (shape.size() >= 2) {
        if (row < 0 || row >= shape[shape.size() - 2])
            return platform::fail(platform::ml::mlError(
                platform::ml::MLErrorCode::invalidArray,
                fmt::format("logits of shape {} have no row {}", platform::ml::shapeText(shape), row)));
        index[shape.size() - 2] = row;
    }
    const std::int64_t v = shape.back();
    if (v <= 0) return 0;
    std::vector<float> scores(static_cast<std::size_t>(v));
    // Using offsetOf and the last stride lets arrays that are not contiguous be read correctly.
    const std::int64_t start = logits.offsetOf(index);
    const std::int64_t stride = logits.strides().back();
    for (std::int64_t j = 0; j < v; ++j) scores[static_cast<std::size_t>(j)] = logits.getFloat(start + j * stride);
    const auto best = platform::accel::argmax(scores);
    // If argmax finds no winner, 0 is returned like an empty axis.
    return best ? static_cast<std::int64_t>(best->index) : 0;
}

platform::Error jsonParseError() {
    return platform::Error::make("JSONSerialization", 3840, "dataCorrupted",
                                 "The data couldn't be read because it isn't in the correct format.");
}

platform::Result<nlohmann::json> readJsonFile(const std::filesystem::path& file) {
    auto bytes = platform::readFile(file);
    if (!bytes) return platform::fail(bytes.error());
    // Any decode error is replaced by jsonParseError, while read errors pass through as the file
    // layer gives them.
    auto json = platform::decodeJsonSorted(platform::ByteView(*bytes));
    if (!json) return platform::fail(jsonParseError());
    return json;
}

std::optional<std::int32_t> vocabularyId(const nlohmann::json& value, std::string_view key, bool truncateFractions,
                                         const AppLogger& logger) {
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    // Unsigned is tested first, because nlohmann also reports unsigned values as integers, and
    // reading a large one as int64 could overflow.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(hi)) return static_cast<std::int32_t>(u);
    } else if (value.is_number_integer()) {
        const auto i = value.get<std::int64_t>();
        if (i >= lo && i <= hi) return static_cast<std::int32_t>(i);
    } else if (value.is_number_float() && truncateFractions) {
        const double d = std::trunc(value.get<double>());
        if (std::isfinite(d) && d >= lo && d <= hi) return static_cast<std::int32_t>(d);
    } else {
        return std::nullopt;
    }
    logger.warning(fmt::format("Skipping vocabulary entry {}: id {} is not a 32-bit integer", key, value.dump()));
    return std::nullopt;
}

platform::Status loadEncoderDecoderOnCpu(const std::filesystem::path& encoderPath,
                                         const std::filesystem::path& decoderPath,
                                         const std::function<platform::Error(const std::filesystem::path&)>& missing,
                                         std::optional<platform::ml::Model>& encoder,
                                         std::optional<platform::ml::Model>& decoder) {
    std::error_code ec;
    // Both paths are checked before either model loads. An error from exists sets ec without
    // throwing and counts as missing.
    for (const auto* path : {&encoderPath, &decoderPath})
        if (!std::filesystem::exists(*path, ec)) return platform::fail(missing(*path));
    platform::ml::ModelConfiguration configuration;
    configuration.computeUnits = platform::ml::ComputeUnits::cpuOnly;
    auto loadedEncoder = platform::ml::Model::load(encoderPath, configuration);
    if (!loadedEncoder) return platform::fail(loadedEncoder.error());
    // The encoder slot is filled before the decoder loads, so a decoder failure leaves the loaded
    // encoder in place.
    encoder = std::move(*loadedEncoder);
    auto loadedDecoder = platform::ml::Model::load(decoderPath, configuration);
    if (!loadedDecoder) return platform::fail(loadedDecoder.error());
    decoder = std::move(*loadedDecoder);
    return platform::ok();
}

}  // namespace auralith
