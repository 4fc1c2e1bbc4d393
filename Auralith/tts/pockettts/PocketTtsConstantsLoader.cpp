/*
 * Loads the fixed PocketTTS inputs from a model folder's constants_bin subfolder: a 32-float start
 * embedding, a text embedding table and a SentencePiece tokenizer, plus per-voice attention caches
 * stored as safetensors files. loadVoice cleans the voice name and builds the file path.
 * loadVoiceCacheSnapshot maps that file and has parseSafetensorsHeader turn the JSON header into
 * tensors with absolute byte ranges. It then groups the self-attention cache and offset tensors by
 * layer index, checks them and copies their values out. Every failure is a PocketTtsLoadFailure
 * holding either this loader's own error or a platform error, and toError flattens either one into
 * a platform::Error.
 */
#include "Auralith/tts/pockettts/PocketTtsConstantsLoader.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "Auralith/foundation/AudioSampleSource.h"
#include "platform/text/Unicode.h"
#include "platform/values/Files.h"
#include "platform/values/Json.h"

namespace auralith {

namespace fs = std::filesystem;

// The kind's integer value is both the error code and the index into kCaseNames, so the four names
// must stay in the same order as the kinds.
platform::Error toError(const PocketTtsConstantsLoadError& error) {
    static constexpr std::array<const char*, 4> kCaseNames{"fileNotFound", "invalidSize", "malformed",
                                                           "tokenizerLoadFailed"};
    return platform::Error::make(kPocketTtsConstantsLoadErrorDomain, static_cast<int>(error.kind),
                                 kCaseNames[static_cast<std::size_t>(error.kind)], error.message);
}

// Any failure that is not the loader's own error already holds a platform::Error and is returned
// unchanged.
platform::Error toError(const PocketTtsLoadFailure& failure) {
    if (const auto* own = std::get_if<PocketTtsConstantsLoadError>(&failure)) return toError(*own);
    return std::get<platform::Error>(failure);
}

namespace PocketTtsConstantsLoader {

namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::string_view kConstantsFolder = "constants_bin";
constexpr std::string_view kLayerPrefix = "transformer.layers.";

// Both overloads wrap one alternative of the failure variant, so a loader function can return a
// file or parse error directly.
std::unexpected<PocketTtsLoadFailure> failWith(LoadError error) {
    return std::unexpected<PocketTtsLoadFailure>(std::move(error));
}
std::unexpected<PocketTtsLoadFailure> failWith(platform::Error error) {
    return std::unexpected<PocketTtsLoadFailure>(std::move(error));
}

// The error_code overload reports false instead of throwing when the filesystem check fails, and
// callers then report fileNotFound.
bool existsAt(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// memcpy copies the bytes as they are, so the floats are read in host byte order from any
// alignment; the caller must have count * 4 readable bytes. The count check keeps an empty
// vector's data pointer out of memcpy.
std::vector<float> floatsAt(const std::uint8_t* bytes, std::size_t count) {
    std::vector<float> values(count);
    if (count) std::memcpy(values.data(), bytes, count * sizeof(float));
    return values;
}

// A JSON number as an integer, any fraction cut off; nothing for other values
// and for numbers no signed 64-bit integer holds.
std::optional<std::int64_t> integerOf(const platform::Json& value) {
    // An unsigned value such as 2^63 has no int64 form and gives nothing.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(kInt64Max)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    // Fractions are cut toward zero, so 3.9 gives 3 and -2.5 gives -2.
    if (value.is_number_float()) {
        const double d = std::trunc(value.get<double>());
        // 2^63 itself is out of range; every double below it converts exactly.
        if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// For example {2, 1, 5} becomes "[2, 1, 5]".
std::string bracketed(const std::vector<std::int64_t>& values) { return fmt::format("[{}]", fmt::join(values, ", ")); }

// The decimal index of "<digits>" with an optional sign; nothing on anything else or on overflow.
std::optional<std::int64_t> layerIndex(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulated negatively so the most negative value fits too.
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // This stops any step whose value * 10 - digit would fall below the minimum.
        // "-9223372036854775808" therefore reaches the minimum exactly, but the same digits
        // without a sign are rejected at the check below.
        if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
        return -value;
    }
    return value;
}

// The value is read little-endian whatever the host order is; the caller must supply 8 readable
// bytes.
std::int64_t readInt64(const std::uint8_t* bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return static_cast<std::int64_t>(value);
}

}  // namespace

// A function-local static, so a single logger is built on first use and shared by every later
// call.
const AppLogger& logger() {
    static const AppLogger instance("PocketTtsConstantsLoader");
    return instance;
}

// The three files are checked in a fixed order, and each is found, read and size-checked before
// the next one; the first failure is returned.
PocketTtsLoadResult<PocketTtsConstantsBundle> load(const fs::path& directory) {
    const fs::path folder = directory / kConstantsFolder;

    const fs::path bosPath = folder / "bos_emb.bin";
    if (!existsAt(bosPath)) return failWith(LoadError::fileNotFound("bos_emb"));
    auto bos = platform::readFile(bosPath);
    if (!bos) return failWith(bos.error());
    // The float count is the byte size divided by 4 and rounded down, so up to 3 trailing bytes
    // are ignored.
    const auto bosFloats = static_cast<std::int64_t>(bos->size() / 4);
    if (bosFloats != 32) return failWith(LoadError::invalidSize("bos_emb", 32, bosFloats));

    const fs::path tablePath = folder / "text_embed_table.bin";
    if (!existsAt(tablePath)) return failWith(LoadError::fileNotFound("text_embed_table"));
    auto table = platform::readFile(tablePath);
    if (!table) return failWith(table.error());
    const auto tableFloats = static_cast<std::int64_t>(table->size() / 4);
    // An empty file would give 0 floats, which is a multiple of 1024, so the size check is what
    // rejects it. A 4096-byte file gives 1024 floats and passes.
    if (table->size() < 4 || tableFloats % 1024 != 0)
        return failWith(LoadError::invalidSize("text_embed_table", 1024, tableFloats));

    const fs::path tokenizerPath = folder / "tokenizer.model";
    if (!existsAt(tokenizerPath)) return failWith(LoadError::fileNotFound("tokenizer.model"));
    auto model = platform::readFile(tokenizerPath);
    if (!model) return failWith(model.error());
    auto tokenizer = SentencePieceTokenizer::fromModelBytes(*model);
    // Only the description of the tokenizer's error is kept, inside a tokenizerLoadFailed error.
    if (!tokenizer) return failWith(LoadError::tokenizerLoadFailed(toError(tokenizer.error()).description));

    // A path ending in a separator has an empty filename, so its parent is used to log the
    // folder's own name.
    const fs::path named = directory.has_filename() ? directory : directory.parent_path();
    logger().info("Loaded PocketTTS constants from " + named.filename().string());
    return PocketTtsConstantsBundle{floatsAt(bos->data(), 32),
                                    floatsAt(table->data(), static_cast<std::size_t>(tableFloats)),
                                    std::move(*tokenizer)};
}

// The file layout is an 8-byte little-endian header length, then that many bytes of JSON, then the
// data section. Offsets in the header count from the data section and are turned into absolute
// file offsets here.
std::expected<std::map<std::string, SafetensorsTensor>, LoadError> parseSafetensorsHeader(platform::ByteView data,
                                                                                           std::string_view name) {
    using Unexpected = std::unexpected<LoadError>;
    const std::string file = std::string(name) + ".safetensors: ";
    const auto size = static_cast<std::int64_t>(data.size());
    if (data.size() < 8) return Unexpected(LoadError::invalidSize(file + "too small", 8, size));

    std::uint64_t headerLength = 0;
    for (int i = 0; i < 8; ++i) headerLength |= static_cast<std::uint64_t>(data[i]) << (8 * i);
    // A set top bit means the length has no int64 form.
    if (headerLength >> 63)
        return Unexpected(LoadError::invalidSize(
            file + "header length " + std::to_string(headerLength) + " exceeds Int.max", kInt64Max, size));
    const auto h = static_cast<std::int64_t>(headerLength);
    // The header must fit after the length prefix. With a 100-byte file, h = 95 fails because only
    // 92 bytes follow the prefix.
    if (size - 8 < h) return Unexpected(LoadError::invalidSize(file + "header overflow", size, h));

    auto header = platform::decodeJson(data.subspan(8, static_cast<std::size_t>(h)));
    if (!header) return Unexpected(LoadError::malformed(file + "header JSON parse failed: " + header.error().description));
    if (!header->is_object()) return Unexpected(LoadError::malformed(file + "header is not a JSON object"));

    std::map<std::string, SafetensorsTensor> tensors;
    for (const auto& [key, entry] : header->items()) {
        // The metadata entry and any non-object entry are skipped, not rejected.
        if (key == "__metadata__" || !entry.is_object()) continue;
        const auto dtype = entry.find("dtype");
        const auto shape = entry.find("shape");
        const auto offsets = entry.find("data_offsets");
        if (dtype == entry.end() || !dtype->is_string() || shape == entry.end() || !shape->is_array() ||
            offsets == entry.end() || !offsets->is_array() || offsets->size() != 2)
            return Unexpected(LoadError::malformed(file + "malformed entry '" + key + "'"));

        SafetensorsTensor tensor;
        tensor.dtype = dtype->get<std::string>();
        // Dimensions go through integerOf, so a value such as 16.0 is accepted as 16.
        for (const auto& dimension : *shape) {
            const auto value = integerOf(dimension);
            if (!value) return Unexpected(LoadError::malformed(file + "bad shape for '" + key + "'"));
            tensor.shape.push_back(*value);
        }
        const auto begin = integerOf((*offsets)[0]);
        const auto end = integerOf((*offsets)[1]);
        // A negative begin would place the tensor before its data section.
        if (!begin || !end || *begin < 0) return Unexpected(LoadError::malformed(file + "bad offsets for '" + key + "'"));
        if (*end < *begin)
            return Unexpected(LoadError::invalidSize(file + "negative span for '" + key + "'", *begin, *end));
        // end + 8 + h may pass the 64-bit range; it then certainly overflows the file.
        const std::int64_t reach = *end > kInt64Max - 8 - h ? kInt64Max : *end + 8 + h;
        if (reach > size)
            return Unexpected(LoadError::invalidSize(file + "tensor '" + key + "' overflows file", size, reach));
        // For example, with begin = 0 and h = 100 the tensor starts at file offset 108.
        tensor.byteOffset = *begin + 8 + h;
        tensor.byteCount = *end - *begin;
        tensors.insert_or_assign(key, std::move(tensor));
    }
    return tensors;
}

PocketTtsLoadResult<PocketTtsVoiceCacheSnapshot> loadVoiceCacheSnapshot(const fs::path& path, std::string_view name) {
    auto mapped = MappedFile::map(path);
    if (!mapped) return failWith(mapped.error());
    // The view points into the mapping. Values are copied out with floatsAt and readInt64 before
    // return, so the snapshot does not refer to the mapped file.
    const platform::ByteView data(reinterpret_cast<const std::uint8_t*>((*mapped)->data()), (*mapped)->size());
    auto parsed = parseSafetensorsHeader(data, name);
    if (!parsed) return failWith(parsed.error());
    const auto& tensors = *parsed;
    const std::string file = std::string(name) + ".safetensors: ";

    std::map<std::int64_t, const SafetensorsTensor*> caches;
    std::map<std::int64_t, const SafetensorsTensor*> offsets;
    // A key such as "transformer.layers.3.self_attn/cache" gives rest "3.self_attn/cache", index 3
    // and suffix ".self_attn/cache". Keys without a dot, with a non-numeric index or with any
    // other suffix are ignored.
    for (const auto& [key, tensor] : tensors) {
        if (!key.starts_with(kLayerPrefix)) continue;
        const std::string_view rest = std::string_view(key).substr(kLayerPrefix.size());
        const std::size_t dot = rest.find('.');
        const auto index = layerIndex(rest.substr(0, dot));
        if (!index || dot == std::string_view::npos) continue;
        const std::string_view suffix = rest.substr(dot);
        if (suffix == ".self_attn/cache")
            caches[*index] = &tensor;
        else if (suffix == ".self_attn/offset")
            offsets[*index] = &tensor;
    }
    // At least one layer cache is required.
    if (caches.empty())
        return failWith(LoadError::invalidSize(file + "no transformer.layers.*.self_attn/cache entries", 1, 0));

    std::vector<std::int64_t> cacheIndices, offsetIndices;
    for (const auto& [index, _] : caches) cacheIndices.push_back(index);
    for (const auto& [index, _] : offsets) offsetIndices.push_back(index);
    // Cache and offset layers must have the same index sets, so offsets.at(index) below always
    // finds an entry.
    if (cacheIndices != offsetIndices)
        return failWith(LoadError::malformed(file + "cache/offset layer indices differ (caches: " +
                                             bracketed(cacheIndices) + ", offsets: " + bracketed(offsetIndices) +
                                             ")"));
    // The maps are sorted, so this requires the indices to be exactly 0 to n-1. {0, 1, 3} fails at
    // position 2, and a set starting at -1 fails at position 0.
    for (std::size_t k = 0; k < cacheIndices.size(); ++k) {
        const auto position = static_cast<std::int64_t>(k);
        if (cacheIndices[k] != position)
            return failWith(LoadError::invalidSize(file + "layer indices not contiguous (gap at " +
                                                       std::to_string(position) + ")",
                                                   position, cacheIndices[k]));
    }

    // The first layer's shape must be [2, 1, seq, 16, 64]; every other layer must match it, and
    // seq becomes cacheSeqLen.
    const auto& firstShape = caches.begin()->second->shape;
    if (firstShape.size() != 5 || firstShape[0] != 2 || firstShape[1] != 1 || firstShape[3] != 16 ||
        firstShape[4] != 64)
        return failWith(LoadError::malformed(file + "unexpected cache shape " + bracketed(firstShape)));

    PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = firstShape[2];
    snapshot.layers.reserve(caches.size());
    for (const auto& [index, cache] : caches) {
        if (cache->shape != firstShape)
            return failWith(LoadError::malformed(fmt::format("{}cache shape mismatch at layer {} ({} vs {})", file,
                                                             index, bracketed(cache->shape), bracketed(firstShape))));
        if (cache->dtype != "F32")
            return failWith(
                LoadError::malformed(fmt::format("{}layer {} cache dtype {} (want F32)", file, index, cache->dtype)));
        const SafetensorsTensor& offset = *offsets.at(index);
        // An entry too short for its 8-byte value is as unusable as a wrong type.
        if (offset.dtype != "I64" || offset.shape != std::vector<std::int64_t>{1} || offset.byteCount < 8)
            return failWith(LoadError::malformed(fmt::format("{}layer {} offset shape/dtype unexpected ({}, {})", file,
                                                             index, bracketed(offset.shape), offset.dtype)));
        PocketTtsVoiceCacheSnapshot::LayerCache layer;
        // The float count comes from the byte span at 4 bytes per F32 value.
        layer.cache = floatsAt(data.data() + cache->byteOffset, static_cast<std::size_t>(cache->byteCount / 4));
        layer.offset = readInt64(data.data() + offset.byteOffset);
        snapshot.layers.push_back(std::move(layer));
    }
    return snapshot;
}

// Keeps whole characters whose first scalar is a letter or numeric, plus "_", and drops everything
// else. For example "../al ba" becomes "alba", so separators, dots and spaces cannot reach the
// path, and a letter with a combining mark is kept as one unit.
std::string sanitizedVoiceName(std::string_view name) {
    std::string kept;
    const auto bounds = platform::text::graphemeBoundaries(name);
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        const std::string_view character = name.substr(bounds[i], bounds[i + 1] - bounds[i]);
        const char32_t first = platform::text::decodeUtf8(character, 0).codePoint;
        if (character == "_" || platform::text::isLetter(first) || platform::text::hasNumericType(first))
            kept += character;
    }
    return kept;
}

PocketTtsLoadResult<PocketTtsVoiceData> loadVoice(std::string_view name, const fs::path& directory) {
    const std::string voice = sanitizedVoiceName(name);
    // A name that cleans down to nothing is reported as fileNotFound along with the name as given.
    if (voice.empty()) return failWith(LoadError::fileNotFound("invalid voice name: " + std::string(name)));
    const std::string fileName = voice + ".safetensors";
    const fs::path path = directory / kConstantsFolder / fileName;
    if (!existsAt(path)) return failWith(LoadError::fileNotFound(fileName));
    // The cleaned name, not the raw one, labels the snapshot's error messages.
    auto snapshot = loadVoiceCacheSnapshot(path, voice);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    logger().info(fmt::format("Loaded PocketTTS voice '{}' from safetensors ({} layers, seq={})", voice,
                              snapshot->layers.size(), snapshot->cacheSeqLen));
    // Only the snapshot is filled in from the file.
    return PocketTtsVoiceData{{}, 0, std::move(*snapshot)};
}

}  // namespace PocketTtsConstantsLoader

}  // namespace auralith
