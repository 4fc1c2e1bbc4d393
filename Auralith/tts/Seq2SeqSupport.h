#pragma once

// What the grapheme-to-phoneme models share: the Kokoro model folder, integer
// input arrays in the element type the model declares, the greedy choice over
// the last row of a decoder's logits, and the reading of vocabulary ids.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "Auralith/foundation/AppLogger.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Environment.h"
#include "platform/runtime/Error.h"

namespace auralith {

// `ttsCacheRoot` + "Models/kokoro" (not created here).
platform::Result<std::filesystem::path> kokoroModelFolder(const platform::Environment& environment);

// Loads an encoder and a decoder for the CPU, each into its slot as it loads.
// A bundle that is not there fails with `missing(path)` before either loads.
platform::Status loadEncoderDecoderOnCpu(const std::filesystem::path& encoderPath,
                                         const std::filesystem::path& decoderPath,
                                         const std::function<platform::Error(const std::filesystem::path&)>& missing,
                                         std::optional<platform::ml::Model>& encoder,
                                         std::optional<platform::ml::Model>& decoder);

// An array of `shape` holding `values` in row-major order, in the element type
// the model declares for the input `name`: 64-bit when it takes int64, else
// 32-bit (a value outside that range fails rather than wrapping).
platform::Result<platform::ml::MultiArray> integerInput(const platform::ml::Model& model, std::string_view name,
                                                        const platform::ml::Shape& shape,
                                                        std::span<const std::int64_t> values);

// The index of the greatest score at [0, ..., row, j] over the last axis of
// `logits` (strides honoured): the first strict maximum, NaN never chosen, 0
// when the last axis is empty. Fails when the array has no dimensions or the
// row lies outside it.
platform::Result<std::int64_t> greedyChoice(const platform::ml::MultiArray& logits, std::int64_t row);

// The JSON document of a file: a read error as the file layer gives it; text
// that is not JSON fails in the domain "JSONSerialization".
platform::Result<nlohmann::json> readJsonFile(const std::filesystem::path& file);
platform::Error jsonParseError();

// A vocabulary id from JSON: integers as they are, fractional numbers
// truncated toward zero when `truncateFractions`. Ids outside the signed
// 32-bit range, and fractions that are not finite, give nothing with a warning
// naming `key`; values that are not numbers give nothing silently.
std::optional<std::int32_t> vocabularyId(const nlohmann::json& value, std::string_view key, bool truncateFractions,
                                         const AppLogger& logger);

}  // namespace auralith
