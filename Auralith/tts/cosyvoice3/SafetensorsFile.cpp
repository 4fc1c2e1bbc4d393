/*
 * Opens a safetensors file by memory-mapping it, reading the little-endian 64-bit header length
 * and then the JSON header after it. For each tensor it records the dtype, shape and absolute byte
 * range in the file. Later calls find a tensor by name through info, then return its bytes as a
 * view into the mapping held in data_, as a copy, or converted to float or int32 vectors.
 */
#include "Auralith/tts/cosyvoice3/SafetensorsFile.h"

#include <array>
#include <bit>
#include <cstring>
#include <iterator>
#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "Auralith/foundation/AudioSampleSource.h"
#include "Auralith/tts/cosyvoice3/CosyVoice3Constants.h"
#include "platform/values/Json.h"

namespace auralith {

namespace {

// An entry's position must equal its DType's integer value, because rawValue and byteWidth index
// kDTypes by the enum.
struct DTypeEntry {
    SafetensorsFile::DType dtype;
    std::string_view raw;
    int width;
};
constexpr std::array<DTypeEntry, 13> kDTypes = {{
    {SafetensorsFile::DType::f16, "F16", 2},
    {SafetensorsFile::DType::bf16, "BF16", 2},
    {SafetensorsFile::DType::f32, "F32", 4},
    {SafetensorsFile::DType::f64, "F64", 8},
    {SafetensorsFile::DType::i8, "I8", 1},
    {SafetensorsFile::DType::i16, "I16", 2},
    {SafetensorsFile::DType::i32, "I32", 4},
    {SafetensorsFile::DType::i64, "I64", 8},
    {SafetensorsFile::DType::u8, "U8", 1},
    {SafetensorsFile::DType::u16, "U16", 2},
    {SafetensorsFile::DType::u32, "U32", 4},
    {SafetensorsFile::DType::u64, "U64", 8},
    {SafetensorsFile::DType::boolean, "BOOL", 1},
}};

// Every format problem is reported as invalidSafetensors with the given message.
std::unexpected<platform::Error> invalid(std::string text) {
    return platform::fail(toError(CosyVoice3Error::invalidSafetensors(std::move(text))));
}

// Only JSON integers count; 3.0 or "3" make the entry bad.
std::optional<std::int64_t> integerOf(const platform::Json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        // Unsigned values above the int64 maximum are rejected rather than wrapped to negatives.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

// Any missing or wrongly typed field returns nothing, which open turns into one "bad entry" error
// naming the tensor.
std::optional<SafetensorsFile::TensorInfo> parseEntry(const platform::Json& entry, std::int64_t payloadStart,
                                                      std::int64_t fileSize) {
    if (!entry.is_object()) return std::nullopt;
    const auto dtype = entry.find("dtype");
    const auto shape = entry.find("shape");
    const auto offsets = entry.find("data_offsets");
    if (dtype == entry.end() || !dtype->is_string() || shape == entry.end() || !shape->is_array() ||
        offsets == entry.end() || !offsets->is_array() || offsets->size() != 2)
        return std::nullopt;
    SafetensorsFile::TensorInfo info;
    const auto kind = SafetensorsFile::dtypeFromRawValue(dtype->get_ref<const std::string&>());
    if (!kind) return std::nullopt;
    info.dtype = *kind;
    for (const auto& dimension : *shape) {
        const auto value = integerOf(dimension);
        if (!value) return std::nullopt;
        info.shape.push_back(*value);
    }
    const auto begin = integerOf((*offsets)[0]);
    const auto end = integerOf((*offsets)[1]);
    if (!begin || !end) return std::nullopt;
    // The range must lie inside the data section; payloadStart <= fileSize, so
    // these comparisons cannot overflow.
    const std::int64_t section = fileSize - payloadStart;
    if (*begin < 0 || *begin > *end || *end > section) return std::nullopt;
    // Header offsets are relative to the data section, and adding payloadStart makes them file
    // offsets. For example, a header length of 100 gives payloadStart 108, so offsets [0, 16]
    // become bytes 108 to 124.
    info.dataStart = payloadStart + *begin;
    info.dataEnd = payloadStart + *end;
    return info;
}

// Reads elements of type T at any alignment (a byte copy is exact on
// little-endian hosts). Building a vector from a range of these writes each
// element once, with no zero-fill first: a large table costs one pass.
template <class T>
struct ElementReader {
    // Other hosts fail at compile time instead of reading byte-swapped values.
    static_assert(std::endian::native == std::endian::little);
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = T;

    // Points at the next element's first byte. Equality compares only this pointer, so the end
    // reader must lie an exact multiple of sizeof(T) away.
    const std::uint8_t* at;

    // memcpy avoids reading T through a misaligned pointer.
    T operator*() const {
        T value;
        std::memcpy(&value, at, sizeof(T));
        return value;
    }
    ElementReader& operator++() {
        at += sizeof(T);
        return *this;
    }
    ElementReader operator++(int) {
        ElementReader before = *this;
        at += sizeof(T);
        return before;
    }
    bool operator==(const ElementReader&) const = default;
};

// The whole elements of `bytes`, each converted to Out; trailing bytes short of one are ignored.
template <class Out, class In>
std::vector<Out> elementsOf(platform::ByteView bytes) {
    // For example, 10 bytes of f32 give count 2, and the last 2 bytes are ignored.
    const std::size_t count = bytes.size() / sizeof(In);
    // Aligned elements of the wanted type (the usual case) go as one block copy.
    if constexpr (std::is_same_v<Out, In>) {
        // Offsets in the file are arbitrary, so a misaligned start falls back to the element
        // reader.
        if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(In) == 0) {
            const auto* first = reinterpret_cast<const In*>(bytes.data());
            return std::vector<Out>(first, first + count);
        }
    }
    const ElementReader<In> first{bytes.data()};
    const ElementReader<In> last{bytes.data() + count * sizeof(In)};
    return std::vector<Out>(first, last);
}

}  // namespace

// Indexes kDTypes by enum value, which relies on the table order matching the enum.
std::string_view SafetensorsFile::rawValue(DType dtype) { return kDTypes[static_cast<std::size_t>(dtype)].raw; }

// The comparison is exact, so a name not spelled as in the table, such as "f32", returns nothing.
std::optional<SafetensorsFile::DType> SafetensorsFile::dtypeFromRawValue(std::string_view raw) {
    for (const auto& entry : kDTypes)
        if (entry.raw == raw) return entry.dtype;
    return std::nullopt;
}

int SafetensorsFile::byteWidth(DType dtype) { return kDTypes[static_cast<std::size_t>(dtype)].width; }

// Fails if the file cannot be mapped, is shorter than the 8-byte length prefix, or declares a
// header longer than the rest of the file. It also fails if the header is not a JSON object or any
// tensor entry is bad.
platform::Result<SafetensorsFile> SafetensorsFile::open(const std::filesystem::path& url) {
    auto mapped = MappedFile::map(url);
    if (!mapped) return platform::fail(mapped.error());
    const std::shared_ptr<const MappedFile>& file = *mapped;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(file->data());
    const auto size = static_cast<std::int64_t>(file->size());
    if (size < 8) return invalid("file smaller than 8 byte header: " + url.string());

    std::uint64_t headerLength = 0;
    // Assembled byte by byte as little-endian, whatever the host's byte order.
    for (int i = 0; i < 8; ++i) headerLength |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    // Compared without forming 8 + N, which may not fit.
    if (headerLength > static_cast<std::uint64_t>(size - 8))
        return invalid("header length " + std::to_string(headerLength) + " exceeds file size " + std::to_string(size));
    // Cannot overflow, since headerLength was just bounded by size - 8.
    const auto payloadStart = 8 + static_cast<std::int64_t>(headerLength);

    auto header = platform::decodeJson(platform::ByteView(bytes + 8, static_cast<std::size_t>(headerLength)));
    if (!header) return platform::fail(header.error());
    if (!header->is_object()) return invalid("header is not a JSON object");

    std::unordered_map<std::string, TensorInfo> tensors;
    tensors.reserve(header->size());
    for (const auto& [name, entry] : header->items()) {
        // The "__metadata__" key is skipped, and every other key is treated as a tensor.
        if (name == "__metadata__") continue;
        auto info = parseEntry(entry, payloadStart, size);
        if (!info) return invalid("bad entry for tensor " + name);
        tensors.insert_or_assign(name, std::move(*info));
    }
    return SafetensorsFile(file, payloadStart, std::move(tensors));
}

// Returns a copy of the entry, or a "tensor not found" error.
platform::Result<SafetensorsFile::TensorInfo> SafetensorsFile::info(std::string_view name) const {
    const auto found = tensors_.find(std::string(name));
    if (found == tensors_.end()) return invalid("tensor not found: " + std::string(name));
    return found->second;
}

// A zero-length tensor gets an empty view without touching data_. Any other view points into the
// mapping and is only valid while the mapping lives.
platform::ByteView SafetensorsFile::bytesOf(const TensorInfo& info) const {
    if (info.byteCount() == 0) return {};
    return {reinterpret_cast<const std::uint8_t*>(data_->data()) + info.dataStart,
            static_cast<std::size_t>(info.byteCount())};
}

// Copies the bytes out, so the result does not depend on the mapping.
platform::Result<platform::Bytes> SafetensorsFile::rawData(std::string_view name) const {
    auto found = info(name);
    if (!found) return platform::fail(found.error());
    const auto bytes = bytesOf(*found);
    return platform::Bytes(bytes.begin(), bytes.end());
}

// Makes no copy, so the view depends on this file's mapping.
platform::Result<platform::ByteView> SafetensorsFile::rawView(std::string_view name) const {
    auto found = info(name);
    if (!found) return platform::fail(found.error());
    return bytesOf(*found);
}

// Unknown names and empty tensors are ignored silently; the call only passes advice to the mapping
// and returns nothing.
void SafetensorsFile::adviseRandomAccess(std::string_view name) const {
    const auto found = tensors_.find(std::string(name));
    if (found == tensors_.end() || found->second.byteCount() == 0) return;
    data_->adviseRandomAccess(static_cast<std::size_t>(found->second.dataStart),
                              static_cast<std::size_t>(found->second.byteCount()));
}

// Conversion goes by element type alone, and every whole element in the byte range is returned as
// one flat vector.
platform::Result<std::vector<float>> SafetensorsFile::asFloat32(std::string_view name) const {
    auto found = info(name);
    if (!found) return platform::fail(found.error());
    const auto bytes = bytesOf(*found);
    switch (found->dtype) {
        case DType::f32: return elementsOf<float, float>(bytes);
        case DType::f64: return elementsOf<float, double>(bytes);  // narrowed to the nearest float
        default: return invalid("asFloat32 unsupported for dtype " + std::string(rawValue(found->dtype)));
    }
}

platform::Result<std::vector<std::int32_t>> SafetensorsFile::asInt32(std::string_view name) const {
    auto found = info(name);
    if (!found) return platform::fail(found.error());
    const auto bytes = bytesOf(*found);
    switch (found->dtype) {
        case DType::i32: return elementsOf<std::int32_t, std::int32_t>(bytes);
        // Two's-complement truncation to the low 32 bits, no range check.
        case DType::i64: return elementsOf<std::int32_t, std::uint64_t>(bytes);
        default: return invalid("asInt32 unsupported for dtype " + std::string(rawValue(found->dtype)));
    }
}

// The first element is returned, widened to int64 after asInt32's conversion, so an i64 value has
// already been cut to 32 bits. Any further elements are ignored.
platform::Result<std::int64_t> SafetensorsFile::scalarInt(std::string_view name) const {
    auto values = asInt32(name);
    if (!values) return platform::fail(values.error());
    if (values->empty()) return invalid("tensor " + std::string(name) + " is empty");
    return std::int64_t{values->front()};
}

}  // namespace auralith
