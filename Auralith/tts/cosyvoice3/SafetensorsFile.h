#pragma once

// Named access to the tensors of a safetensors file: an 8-byte little-endian
// header length, a JSON header naming each tensor's type, shape and byte
// range, then the data section. The file is memory-mapped and only its header
// is parsed at open; tensor bytes are read when asked for. Immutable after
// opening, so one reader may serve any number of threads.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/runtime/Error.h"
#include "platform/values/Bytes.h"

namespace auralith {

class MappedFile;

class SafetensorsFile {
public:
    enum class DType { f16, bf16, f32, f64, i8, i16, i32, i64, u8, u16, u32, u64, boolean };

    struct TensorInfo {
        DType dtype = DType::f32;
        std::vector<std::int64_t> shape;  // as written, not checked against the byte count
        std::int64_t dataStart = 0;       // absolute byte index in the file
        std::int64_t dataEnd = 0;         // exclusive
        std::int64_t byteCount() const { return dataEnd - dataStart; }
        friend bool operator==(const TensorInfo&, const TensorInfo&) = default;
    };

    // "F16", "BF16", ..., "BOOL".
    static std::string_view rawValue(DType dtype);
    // An exact, case-sensitive match of a raw value.
    static std::optional<DType> dtypeFromRawValue(std::string_view raw);
    static int byteWidth(DType dtype);

    // Fails with the platform's file or JSON error unchanged, or with a
    // CosyVoice3Error invalidSafetensors. Entries whose byte range leaves the
    // data section are refused here, so no read can leave the file.
    static platform::Result<SafetensorsFile> open(const std::filesystem::path& url);

    std::int64_t payloadStart() const { return payloadStart_; }
    const std::unordered_map<std::string, TensorInfo>& tensors() const { return tensors_; }

    platform::Result<TensorInfo> info(std::string_view name) const;
    // A copy of the tensor's bytes, independent of the mapping.
    platform::Result<platform::Bytes> rawData(std::string_view name) const;
    // The tensor's bytes inside the mapping, without a copy: valid while this
    // reader or a copy of it lives. Any alignment.
    platform::Result<platform::ByteView> rawView(std::string_view name) const;
    // Tells the system that the tensor will be read at scattered places (a
    // lookup table), so that a read brings in only the pages it touches.
    void adviseRandomAccess(std::string_view name) const;
    // F32 as is, F64 narrowed; trailing bytes short of an element are ignored.
    platform::Result<std::vector<float>> asFloat32(std::string_view name) const;
    // I32 as is, I64 truncated to its low 32 bits.
    platform::Result<std::vector<std::int32_t>> asInt32(std::string_view name) const;
    // The first element of asInt32.
    platform::Result<std::int64_t> scalarInt(std::string_view name) const;

private:
    SafetensorsFile(std::shared_ptr<const MappedFile> data, std::int64_t payloadStart,
                    std::unordered_map<std::string, TensorInfo> tensors)
        : data_(std::move(data)), payloadStart_(payloadStart), tensors_(std::move(tensors)) {}
    platform::ByteView bytesOf(const TensorInfo& info) const;

    std::shared_ptr<const MappedFile> data_;
    std::int64_t payloadStart_ = 0;
    std::unordered_map<std::string, TensorInfo> tensors_;
};

}  // namespace auralith
