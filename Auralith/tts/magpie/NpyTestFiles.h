#pragma once

// Small .npy files for tests and benchmarks.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace auralith::npytest {

// A file of the given major version around `header` (used as it is) and `payload`.
inline std::string npyBytes(const std::string& header, const std::string& payload, int major = 1) {
    std::string bytes = "\x93NUMPY";
    bytes += static_cast<char>(major);
    bytes += '\0';
    const auto length = static_cast<std::uint32_t>(header.size());
    const int width = major == 1 ? 2 : 4;
    for (int i = 0; i < width; ++i) bytes += static_cast<char>((length >> (8 * i)) & 0xff);
    return bytes + header + payload;
}

inline std::string headerFor(const std::string& descr, const std::string& shape) {
    return "{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + shape + ", }\n";
}

template <class T>
std::string payloadOf(const std::vector<T>& values) {
    std::string bytes(values.size() * sizeof(T), '\0');
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

inline std::string shapeText(std::int64_t rows, std::int64_t columns) {
    return "(" + std::to_string(rows) + ", " + std::to_string(columns) + ")";
}

// A float32 table of rows × columns whose elements are row·columns + column + offset.
inline std::string float32Table(std::int64_t rows, std::int64_t columns, float offset = 0) {
    std::vector<float> values(static_cast<std::size_t>(rows * columns));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) + offset;
    return npyBytes(headerFor("<f4", shapeText(rows, columns)), payloadOf(values));
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace auralith::npytest
