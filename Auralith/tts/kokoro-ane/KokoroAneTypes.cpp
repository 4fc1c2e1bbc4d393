/*
 * Names, lookups and error texts for the Kokoro variants and stages, plus the array builders and
 * converters the synthesizer uses. Stage names and model file names come from one switch, so the
 * two stay paired. The raw-value lookups scan the all-variants and all-stages lists.
 * KokoroAneError renders a case-specific message, and toError wraps it in a platform error keyed
 * by domain and case number. The builders and converters check the value count against the shape,
 * copy in bulk when the layout and types allow it, and otherwise copy element by element in
 * logical order.
 */
#include "Auralith/tts/kokoro-ane/KokoroAneTypes.h"

#include <cstring>

#include <fmt/format.h>

#include "platform/accel/Half.h"

namespace auralith {

using platform::ml::DataType;
using platform::ml::MultiArray;
using platform::ml::Shape;

std::string_view rawValue(KokoroAneVariant variant) {
    // Any variant other than english maps to mandarin.
    return variant == KokoroAneVariant::english ? "english" : "mandarin";
}

// Inverse of rawValue by linear search; unknown text yields nullopt.
std::optional<KokoroAneVariant> kokoroAneVariantFromRawValue(std::string_view raw) {
    for (const auto v : allKokoroAneVariants)
        if (rawValue(v) == raw) return v;
    return std::nullopt;
}

Repo repo(KokoroAneVariant variant) {
    return variant == KokoroAneVariant::english ? Repo::kokoroAne : Repo::kokoroAneZh;
}

std::string_view defaultVoice(KokoroAneVariant variant) {
    return variant == KokoroAneVariant::english ? KokoroAneConstants::defaultEnglishVoice
                                                : KokoroAneConstants::defaultMandarinVoice;
}

std::string voicePackFile(KokoroAneVariant variant, std::string_view voice) {
    const std::string file = std::string(voice) + ".bin";
    // Mandarin packs sit in a voices subfolder and English ones at the root, so voice v gives
    // v.bin or voices/v.bin.
    return variant == KokoroAneVariant::mandarin ? "voices/" + file : file;
}

namespace {

// Supplies the case text of the platform error; the empty string is reached only by a value
// outside the listed cases.
const char* caseName(KokoroAneError::Case kind) {
    using C = KokoroAneError::Case;
    switch (kind) {
        case C::modelNotLoaded: return "modelNotLoaded";
        case C::downloadFailed: return "downloadFailed";
        case C::vocabMissing: return "vocabMissing";
        case C::vocabParseFailed: return "vocabParseFailed";
        case C::voicePackMissing: return "voicePackMissing";
        case C::invalidVoicePack: return "invalidVoicePack";
        case C::phonemeSequenceTooLong: return "phonemeSequenceTooLong";
        case C::inputProcessingFailed: return "inputProcessingFailed";
        case C::acousticFramesExceedCap: return "acousticFramesExceedCap";
        case C::predictionFailed: return "predictionFailed";
        case C::unexpectedOutputShape: return "unexpectedOutputShape";
        case C::audioConversionFailed: return "audioConversionFailed";
    }
    return "";
}

}  // namespace

// Each case reads only its own fields, among text, url, count, cap, expected, got and underlying.
std::string KokoroAneError::description() const {
    switch (kind) {
        case Case::modelNotLoaded: return "KokoroAne model '" + text + "' not loaded. Call initialize() first.";
        case Case::downloadFailed: return "KokoroAne download failed: " + text;
        case Case::vocabMissing: return "KokoroAne vocab.json not found at " + url.string() + ".";
        case Case::vocabParseFailed: return "KokoroAne vocab.json at " + url.string() + " is malformed: " + text;
        case Case::voicePackMissing: return "KokoroAne voice pack not found at " + url.string() + ".";
        case Case::invalidVoicePack: return "KokoroAne voice pack is invalid: " + text;
        case Case::phonemeSequenceTooLong:
            return fmt::format("KokoroAne phoneme sequence has {} characters (max {}).", count,
                               KokoroAneConstants::maxPhonemeCharacters);
        case Case::inputProcessingFailed: return "KokoroAne input processing failed: " + text;
        case Case::acousticFramesExceedCap:
            return fmt::format("KokoroAne PostAlbert produced T_a={} frames > MAX_FRAMES={}. Chunk the input.", count,
                               cap);
        case Case::predictionFailed:
            // Appends the underlying description, as in KokoroAne stage 'vocoder' failed: vocoder
            // blew up; without one the text ends after the colon.
            return "KokoroAne stage '" + text + "' failed: " + (underlying ? underlying->description : std::string());
        case Case::unexpectedOutputShape:
            return "KokoroAne stage '" + text + "' returned unexpected shape (expected " + expected + ", got " + got +
                   ").";
        case Case::audioConversionFailed: return "KokoroAne audio conversion failed: " + text;
    }
    return {};
}

platform::Error toError(const KokoroAneError& error) {
    // The case's enum value becomes the error code, which isKokoroAneError compares against.
    auto e = platform::Error::make(kKokoroAneErrorDomain, static_cast<int>(error.kind), caseName(error.kind),
                                   error.description());
    // The underlying error is chained as well, so callers can reach the original cause.
    if (error.underlying) e = e.withUnderlying(*error.underlying);
    return e;
}

bool isKokoroAneError(const platform::Error& error, KokoroAneError::Case kind) {
    return error.is(kKokoroAneErrorDomain, static_cast<int>(kind));
}

// ---- Stages -----------------------------------------------------------------------

namespace {

struct StageNames {
    std::string_view raw, file;
};

// One table for both names keeps rawValue and modelFileName consistent for every stage.
StageNames namesOf(KokoroAneStage stage) {
    switch (stage) {
        case KokoroAneStage::albert: return {"albert", "KokoroAlbert.mlmodelc"};
        case KokoroAneStage::postAlbert: return {"postAlbert", "KokoroPostAlbert.mlmodelc"};
        case KokoroAneStage::alignment: return {"alignment", "KokoroAlignment.mlmodelc"};
        case KokoroAneStage::prosody: return {"prosody", "KokoroProsody.mlmodelc"};
        case KokoroAneStage::noise: return {"noise", "KokoroNoise.mlmodelc"};
        case KokoroAneStage::vocoder: return {"vocoder", "KokoroVocoder.mlmodelc"};
        case KokoroAneStage::tail: return {"tail", "KokoroTail.mlmodelc"};
    }
    return {};
}

}  // namespace

std::string_view rawValue(KokoroAneStage stage) { return namesOf(stage).raw; }
std::string_view modelFileName(KokoroAneStage stage) { return namesOf(stage).file; }

std::optional<KokoroAneStage> kokoroAneStageFromRawValue(std::string_view raw) {
    for (const auto s : allKokoroAneStages)
        if (rawValue(s) == raw) return s;
    return std::nullopt;
}

// Sum of the seven per-stage times in milliseconds.
double KokoroAneStageTimings::total() const {
    double sum = albert;
    sum += postAlbert;
    sum += alignment;
    sum += prosody;
    sum += noise;
    sum += vocoder;
    sum += tail;
    return sum;
}

// ---- Conversions ------------------------------------------------------------------

namespace {

// Every builder passes through here. A value count that differs from the shape's element count
// fails with invalidArray before any array is made; for example, 127 values for shape {1, 128}
// fail.
platform::Result<MultiArray> makeArray(const Shape& shape, DataType type, std::int64_t count) {
    if (platform::ml::elementCount(shape) != count)
        return platform::fail(platform::ml::mlError(
            platform::ml::MLErrorCode::invalidArray,
            fmt::format("{} values for an array of shape {}", count, platform::ml::shapeText(shape))));
    return MultiArray::make(shape, type);
}

}  // namespace

platform::Result<MultiArray> makeInt32Array(const Shape& shape, std::span<const std::int32_t> values) {
    auto array = makeArray(shape, DataType::int32, static_cast<std::int64_t>(values.size()));
    // Values are copied in order as raw bytes, and an empty span skips the copy.
    if (array && !values.empty()) std::memcpy(array->data(), values.data(), values.size_bytes());
    return array;
}

platform::Result<MultiArray> makeFloat16Array(const Shape& shape, std::span<const float> values) {
    auto array = makeArray(shape, DataType::float16, static_cast<std::int64_t>(values.size()));
    if (array)
        platform::accel::convertFloatToHalf(values, std::span(array->dataAs<platform::accel::Half>(), values.size()));
    return array;
}

platform::Result<MultiArray> makeFloat32Array(const Shape& shape, std::span<const float> values) {
    auto array = makeArray(shape, DataType::float32, static_cast<std::int64_t>(values.size()));
    if (array && !values.empty()) std::memcpy(array->data(), values.data(), values.size_bytes());
    return array;
}

// Walks logical indexes in shape order whatever the strides, passing each value through float.
void copyElementwise(const MultiArray& from, const MultiArray& to, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) to.setLogical(i, static_cast<float>(from.getLogical(i)));
}

namespace {

// Takes the cheapest path. A dense source already of the target type is copied with memcpy, and
// dense float32 and float16 convert to each other in bulk. Strided sources and other type pairs
// are copied element by element.
platform::Result<MultiArray> convertTo(const Shape& shape, const MultiArray& source, DataType type) {
    auto array = makeArray(shape, type, source.count());
    if (!array) return array;
    const auto n = static_cast<std::size_t>(source.count());
    // An empty source returns the fresh empty array without touching its data.
    if (n == 0) return array;
    if (source.isDense() && source.dataType() == type) {
        std::memcpy(array->data(), source.data(), n * platform::ml::bytesPerElement(type));
    } else if (source.isDense() && source.dataType() == DataType::float32 && type == DataType::float16) {
        platform::accel::convertFloatToHalf(std::span(source.dataAs<float>(), n),
                                            std::span(array->dataAs<platform::accel::Half>(), n));
    } else if (source.isDense() && source.dataType() == DataType::float16 && type == DataType::float32) {
        platform::accel::convertHalfToFloat(std::span(source.dataAs<platform::accel::Half>(), n),
                                            std::span(array->dataAs<float>(), n));
    } else {
        copyElementwise(source, *array, source.count());
    }
    return array;
}

}  // namespace

platform::Result<MultiArray> toFloat16(const Shape& shape, const MultiArray& source) {
    return convertTo(shape, source, DataType::float16);
}

platform::Result<MultiArray> toFloat32(const Shape& shape, const MultiArray& source) {
    return convertTo(shape, source, DataType::float32);
}

// Reads any numeric array into a dense float vector in logical order, with the same dense fast
// paths as convertTo and a strided fallback. An empty array gives an empty vector.
std::vector<float> floatArray(const MultiArray& from) {
    const auto n = static_cast<std::size_t>(from.count());
    std::vector<float> out(n, 0.0f);
    if (n == 0) return out;
    if (from.isDense() && from.dataType() == DataType::float32) {
        std::memcpy(out.data(), from.data(), n * sizeof(float));
    } else if (from.isDense() && from.dataType() == DataType::float16) {
        platform::accel::convertHalfToFloat(std::span(from.dataAs<platform::accel::Half>(), n), out);
    } else {
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(from.getLogical(static_cast<std::int64_t>(i)));
    }
    return out;
}

}  // namespace auralith
