#pragma once

// Reads the NumPy .npy files that hold Magpie's embedding tables and weights:
// little-endian float16, float32 or int32, row-major, header versions 1 to 3.
// Every element arrives as a 32-bit float (halves widened exactly). The
// header is searched as text for the three keys it needs; it is not a general
// dictionary parser. Failures are `MagpieError::invalidNpyFile`.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "platform/runtime/Error.h"

namespace auralith::NpyReader {

enum class DType { float16, float32, int32 };

// Stored width of one element: 2 for float16, 4 for the others.
constexpr int byteSize(DType type) { return type == DType::float16 ? 2 : 4; }

struct Array {
    std::vector<std::int64_t> shape;  // never empty
    DType dtype = DType::float32;
    std::vector<float> data;  // the product of `shape` elements, in file order
    friend bool operator==(const Array&, const Array&) = default;
};

// The whole file, memory-mapped; a read failure is passed on as the system
// reports it. Errors name the file's last path component.
platform::Result<Array> load(const std::filesystem::path& url);

// `name` appears only in errors.
platform::Result<Array> parse(std::span<const std::byte> data, std::string_view name);

// Fails with "expected shape [a, b], got [c, d]" unless both lists are equal.
platform::Status checkShape(std::span<const std::int64_t> expected, std::string_view name,
                            std::span<const std::int64_t> actual);

}  // namespace auralith::NpyReader
