#pragma once

// Embedding vectors in JSON: floats written with their own shortest digits
// (so they read back to the same float), and typed readers for number arrays.

#include <string_view>
#include <vector>

#include "platform/runtime/Error.h"
#include "platform/values/Json.h"

namespace auralith {

platform::Json floatArrayJson(const std::vector<float>& values);
// The member `key` of `object` as an array of numbers; typeMismatch on any other element.
platform::Result<std::vector<float>> requireFloatArray(const platform::Json& object, std::string_view key);
platform::Result<std::vector<double>> requireDoubleArray(const platform::Json& object, std::string_view key);

}  // namespace auralith
