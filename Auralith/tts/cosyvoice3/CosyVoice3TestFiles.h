#pragma once

// Small safetensors files for the tests: tensors are added with their dtype,
// shape and bytes, and written with the header the format prescribes. A
// tensor may be declared larger than the bytes given; the file is then
// extended with a hole (read back as zeros, taking no disk space), so tests
// can build tables of the real size and fill in only the rows they read.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/accel/Half.h"

namespace auralith::testing {

class SafetensorsWriter {
public:
    // `bytes` may be shorter than `byteCount` (the rest is a hole); byteCount
    // < 0 means bytes.size().
    SafetensorsWriter& add(const std::string& name, const std::string& dtype, const std::vector<std::int64_t>& shape,
                           std::vector<std::uint8_t> bytes, std::int64_t byteCount = -1) {
        if (byteCount < 0) byteCount = static_cast<std::int64_t>(bytes.size());
        entries_.push_back({name, dtype, shape, std::move(bytes), byteCount});
        return *this;
    }
    SafetensorsWriter& f32(const std::string& name, const std::vector<std::int64_t>& shape,
                           const std::vector<float>& values) {
        return add(name, "F32", shape, bytesOf(values));
    }
    SafetensorsWriter& i32(const std::string& name, const std::vector<std::int64_t>& shape,
                           const std::vector<std::int32_t>& values) {
        return add(name, "I32", shape, bytesOf(values));
    }
    SafetensorsWriter& i64(const std::string& name, const std::vector<std::int64_t>& shape,
                           const std::vector<std::int64_t>& values) {
        return add(name, "I64", shape, bytesOf(values));
    }
    SafetensorsWriter& f16(const std::string& name, const std::vector<std::int64_t>& shape,
                           const std::vector<platform::accel::Half>& values) {
        return add(name, "F16", shape, bytesOf(values));
    }
    SafetensorsWriter& remove(const std::string& name) {
        std::erase_if(entries_, [&](const Entry& e) { return e.name == name; });
        return *this;
    }

    // Tensors lie in the order they were added.
    void write(const std::filesystem::path& path) {
        std::string header = "{";
        std::int64_t offset = 0;
        for (Entry& e : entries_) {
            if (header.size() > 1) header += ",";
            header += "\"" + e.name + "\":{\"dtype\":\"" + e.dtype + "\",\"shape\":[";
            for (std::size_t i = 0; i < e.shape.size(); ++i) header += (i ? "," : "") + std::to_string(e.shape[i]);
            header += "],\"data_offsets\":[" + std::to_string(offset) + "," + std::to_string(offset + e.byteCount) + "]}";
            e.offset = offset;
            offset += e.byteCount;
        }
        header += "}";
        // An odd header length, so that the data section is not aligned.
        if (header.size() % 2 == 0) header += " ";
        payloadStart_ = 8 + static_cast<std::int64_t>(header.size());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        std::uint8_t length[8] = {};
        for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(header.size() >> (8 * i));
        out.write(reinterpret_cast<const char*>(length), 8);
        out << header;
        for (const Entry& e : entries_) {
            // Seeking past the end leaves a hole where bytes were not given.
            out.seekp(payloadStart_ + e.offset);
            out.write(reinterpret_cast<const char*>(e.bytes.data()), static_cast<std::streamsize>(e.bytes.size()));
        }
        out.close();
        std::filesystem::resize_file(path, static_cast<std::uintmax_t>(payloadStart_ + offset));
    }

    // The absolute file position of a written tensor's first byte.
    std::int64_t dataStart(const std::string& name) const {
        for (const Entry& e : entries_)
            if (e.name == name) return payloadStart_ + e.offset;
        return -1;
    }

    // Writes `values` at a byte position of an existing file.
    template <class T>
    static void patch(const std::filesystem::path& path, std::int64_t position, const std::vector<T>& values) {
        std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(position);
        out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(T)));
    }

    template <class T>
    static std::vector<std::uint8_t> bytesOf(const std::vector<T>& values) {
        std::vector<std::uint8_t> out(values.size() * sizeof(T));
        if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
        return out;
    }

private:
    struct Entry {
        std::string name;
        std::string dtype;
        std::vector<std::int64_t> shape;
        std::vector<std::uint8_t> bytes;
        std::int64_t byteCount;
        std::int64_t offset = 0;
    };
    std::vector<Entry> entries_;
    std::int64_t payloadStart_ = 0;
};

}  // namespace auralith::testing
