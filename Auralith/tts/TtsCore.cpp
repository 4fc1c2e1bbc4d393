/*
 * Implements the shared synthesis helpers: constant sets and a regex built on first use, two-way
 * mappings between compute-unit presets and their raw and option names, TTSError text and its
 * conversion to platform::Error, and small text utilities for emoji detection, integer parsing,
 * spelling, splitting and grapheme splitting. The static locals in the accessors are built once on
 * first call and returned by reference, so callers may keep those references.
 */
#include "Auralith/tts/TtsCore.h"

#include <algorithm>
#include <charconv>

#include "platform/text/Unicode.h"

namespace auralith {

namespace TtsConstants {

const TtsCharacterSet& bracketCharacters() {
    static const TtsCharacterSet set = {"(", ")", "[", "]", "{", "}"};
    return set;
}

const platform::text::Regex& whitespaceRegex() {
    static const platform::text::Regex regex = platform::text::Regex::fixed("\\s+");
    return regex;
}

}  // namespace TtsConstants

namespace {

struct PresetNames {
    TtsComputeUnitPreset preset;
    std::string_view raw;
    std::string_view option;
};
// One row per preset holds both spellings, and rawValue, optionName and
// ttsComputeUnitPresetFromRawValue all read this table, so a new preset needs a row here.
constexpr PresetNames kPresetNames[] = {
    {TtsComputeUnitPreset::default_, "default", "default"},
    {TtsComputeUnitPreset::allAne, "allAne", "all-ane"},
    {TtsComputeUnitPreset::cpuAndGpu, "cpuAndGpu", "cpu-and-gpu"},
    {TtsComputeUnitPreset::cpuOnly, "cpuOnly", "cpu-only"},
};

const PresetNames& namesOf(TtsComputeUnitPreset preset) {
    for (const auto& names : kPresetNames)
        if (names.preset == preset) return names;
    // A value outside the table falls back to the default_ row instead of failing.
    return kPresetNames[0];
}

}  // namespace

std::string_view rawValue(TtsComputeUnitPreset preset) { return namesOf(preset).raw; }
std::string_view optionName(TtsComputeUnitPreset preset) { return namesOf(preset).option; }

std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromRawValue(std::string_view raw) {
    for (const auto& names : kPresetNames)
        if (names.raw == raw) return names.preset;
    return std::nullopt;
}

std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromOptionName(std::string_view name) {
    struct Alias {
        std::string_view text;
        TtsComputeUnitPreset preset;
    };
    // The input is lower-cased before comparison, so each alias must itself be lower-case;
    // "allAne" lowers to "allane", which is not listed.
    static constexpr Alias kAliases[] = {
        {"default", TtsComputeUnitPreset::default_},
        {"all-ane", TtsComputeUnitPreset::allAne},       {"ane", TtsComputeUnitPreset::allAne},
        {"neural-engine", TtsComputeUnitPreset::allAne}, {"cpu-and-gpu", TtsComputeUnitPreset::cpuAndGpu},
        {"cpuandgpu", TtsComputeUnitPreset::cpuAndGpu},  {"gpu", TtsComputeUnitPreset::cpuAndGpu},
        {"cpu-only", TtsComputeUnitPreset::cpuOnly},     {"cpu", TtsComputeUnitPreset::cpuOnly},
        {"cpuonly", TtsComputeUnitPreset::cpuOnly},
    };
    const std::string lowered = platform::text::lowercased(name);
    for (const auto& alias : kAliases)
        if (alias.text == lowered) return alias.preset;
    return std::nullopt;
}

std::optional<platform::ml::ComputeUnits> computeUnits(TtsComputeUnitPreset preset) {
    using platform::ml::ComputeUnits;
    switch (preset) {
        case TtsComputeUnitPreset::default_: return std::nullopt;
        case TtsComputeUnitPreset::allAne: return ComputeUnits::cpuAndNeuralEngine;
        case TtsComputeUnitPreset::cpuAndGpu: return ComputeUnits::cpuAndGPU;
        case TtsComputeUnitPreset::cpuOnly: return ComputeUnits::cpuOnly;
    }
    // Reached only for a value outside the listed enumerators.
    return std::nullopt;
}

namespace {
const char* caseName(TTSError::Case c) {
    switch (c) {
        case TTSError::Case::downloadFailed: return "downloadFailed";
        case TTSError::Case::corruptedModel: return "corruptedModel";
        case TTSError::Case::modelNotFound: return "modelNotFound";
        case TTSError::Case::processingFailed: return "processingFailed";
    }
    return "unknown";
}
}  // namespace

std::string TTSError::description() const {
    switch (kind) {
        case Case::downloadFailed: return "Download failed: " + detail;
        case Case::corruptedModel: return "Model " + detail + " is corrupted";
        case Case::modelNotFound: return "Model " + detail + " not found";
        case Case::processingFailed: return "Processing failed: " + detail;
    }
    return {};
}

platform::Error toError(const TTSError& error) {
    // The numeric code is the enumerator's position in Case, so reordering Case changes the codes
    // that isTTSError compares.
    return platform::Error::make(kTTSErrorDomain, static_cast<int>(error.kind), caseName(error.kind),
                                 error.description());
}

bool isTTSError(const platform::Error& error, TTSError::Case kind) {
    return error.is(kTTSErrorDomain, static_cast<int>(kind));
}

bool containsEmoji(std::string_view text) {
    // Walks the text scalar by scalar, advancing by each decoded length, and returns at the first
    // scalar that has either property.
    for (std::size_t at = 0; at < text.size();) {
        const auto d = platform::text::decodeUtf8(text, at);
        if (platform::text::hasEmojiPresentationProperty(d.codePoint) || platform::text::hasEmojiProperty(d.codePoint))
            return true;
        at += d.length;
    }
    return false;
}

const TtsCharacterSet& apostrophes() {
    static const TtsCharacterSet set = {"'", "\u02BC", "\u201B", "\u2035", "\u2032"};
    return set;
}

const platform::text::SpellOutFormatter& spellOutFormatter() {
    static const platform::text::SpellOutFormatter& formatter =
        platform::text::SpellOutFormatter::shared("en_US_POSIX", platform::text::SpellOutRules::cardinal);
    return formatter;
}

std::string integerWords(std::int64_t value) {
    if (auto words = spellOutFormatter().string(value)) return std::move(*words);
    return std::to_string(value);
}

std::optional<std::int64_t> integerValue(std::string_view text) {
    std::string_view digits = text;
    // Only one leading sign is stripped for the digit check, so "+-5" leaves "-5" and fails on the
    // '-'.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // from_chars takes a "-" but no "+".
    const std::string_view parsed = text.front() == '+' ? digits : text;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value);
    // from_chars reports out of range for magnitudes past the int64 limits, so one past the int64
    // maximum yields nothing instead of wrapping.
    if (error != std::errc() || end != parsed.data() + parsed.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // The <= lets the piece after the last separator be visited; a find that returns npos is
    // clamped to size, which makes start size + 1 and ends the loop. For example, "a,,b" with ','
    // gives "a" and "b", and end > start skips the empty middle piece.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(separator, start), text.size());
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::vector<std::string_view> characters(std::string_view text) {
    const auto bounds = platform::text::graphemeBoundaries(text);
    std::vector<std::string_view> out;
    out.reserve(bounds.size() - 1);
    // Each view runs from one boundary to the next, so the result borrows text and is valid only
    // while text lives.
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) out.push_back(text.substr(bounds[i], bounds[i + 1] - bounds[i]));
    return out;
}

}  // namespace auralith
