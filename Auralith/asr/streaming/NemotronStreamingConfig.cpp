/*
 * Reads a streaming model's metadata.json into a config whose fields start at built-in defaults,
 * and maps the four published chunk sizes to their repos and folder names. Scalars go through
 * exactInteger and shapes through integerList, and either one rejects values that are not exact
 * integers. A rejected or missing key leaves its default in place. The kAllChunkSizes table fixes
 * both the order of allCases() and the set that fromRawValue() accepts.
 */
#include "Auralith/asr/streaming/NemotronStreamingConfig.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "Auralith/asr/ASRError.h"
#include "platform/values/Files.h"
#include "platform/values/Json.h"

namespace auralith {

using platform::Result;

namespace {

// Largest first; this is the order allCases() returns and fromRawValue() searches.
constexpr NemotronChunkSize kAllChunkSizes[] = {NemotronChunkSize::ms1120, NemotronChunkSize::ms560,
                                                NemotronChunkSize::ms160, NemotronChunkSize::ms80};

// The value as a signed 64-bit integer when it is a number with an exact
// integer value in range (560 and 560.0, not 560.5, "560" or true).
std::optional<std::int64_t> exactInteger(const platform::Json& value) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            const auto u = value.get<std::uint64_t>();
            // Unsigned values above INT64_MAX, such as 2^63, do not fit and give no value.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
            return static_cast<std::int64_t>(u);
        }
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // 2^63 itself is out of range; every double below it converts exactly.
        if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::optional<std::vector<std::int64_t>> integerList(const platform::Json& value) {
    // All or nothing: one bad element rejects the whole list, while an empty array gives an empty
    // list.
    if (!value.is_array()) return std::nullopt;
    std::vector<std::int64_t> out;
    for (const auto& element : value) {
        auto v = exactInteger(element);
        if (!v) return std::nullopt;
        out.push_back(*v);
    }
    return out;
}

}  // namespace

std::span<const NemotronChunkSize> NemotronChunkSize::allCases() { return kAllChunkSizes; }

std::optional<NemotronChunkSize> NemotronChunkSize::fromRawValue(std::int64_t raw) {
    // A linear search over the table, so 559 gives nullopt.
    for (auto size : kAllChunkSizes)
        if (size.rawValue() == raw) return size;
    return std::nullopt;
}

Repo NemotronChunkSize::repo() const {
    switch (value_) {
        case ms560: return Repo::nemotronStreaming560;
        case ms160: return Repo::nemotronStreaming160;
        case ms80: return Repo::nemotronStreaming80;
        // ms1120 breaks out to the shared return, which also catches any value outside the enum.
        case ms1120: break;
    }
    return Repo::nemotronStreaming1120;
}

// For example, ms560 gives "nemotron_coreml_560ms".
std::string NemotronChunkSize::folderName() const { return "nemotron_coreml_" + std::to_string(rawValue()) + "ms"; }

Result<NemotronStreamingConfig> NemotronStreamingConfig::fromMetadataFile(const std::filesystem::path& url) {
    auto bytes = platform::readFile(url);
    if (!bytes) return platform::fail(bytes.error());
    return fromMetadataText(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

Result<NemotronStreamingConfig> NemotronStreamingConfig::fromMetadataText(std::string_view text) {
    auto json = platform::decodeJson(text);
    if (!json) return platform::fail(json.error());
    // A valid JSON array or scalar at the top level still fails here.
    if (!json->is_object()) return platform::fail(toError(ASRError::processingFailed("Invalid metadata.json format")));

    NemotronStreamingConfig config;
    auto readInteger = [&](const char* key, std::int64_t& field) {
        auto it = json->find(key);
        if (it == json->end()) return;
        // A key that is missing or holds a non-integer keeps its default silently, and a negative
        // integer is taken as it stands.
        if (auto v = exactInteger(*it)) field = *v;
    };
    readInteger("sample_rate", config.sampleRate);
    readInteger("mel_features", config.melFeatures);
    readInteger("chunk_mel_frames", config.chunkMelFrames);
    readInteger("chunk_ms", config.chunkMs);
    readInteger("pre_encode_cache", config.preEncodeCache);
    readInteger("total_mel_frames", config.totalMelFrames);
    readInteger("vocab_size", config.vocabSize);
    readInteger("blank_idx", config.blankIdx);
    readInteger("encoder_dim", config.encoderDim);
    readInteger("decoder_hidden", config.decoderHidden);
    readInteger("decoder_layers", config.decoderLayers);
    auto readShape = [&](const char* key, std::vector<std::int64_t>& field) {
        auto it = json->find(key);
        if (it == json->end()) return;
        // The default shape is replaced only by a fully valid list; its length is not checked.
        if (auto v = integerList(*it)) field = std::move(*v);
    };
    readShape("cache_channel_shape", config.cacheChannelShape);
    readShape("cache_time_shape", config.cacheTimeShape);
    // Keys not read above are ignored.
    return config;
}

}  // namespace auralith
