/*
 * Gives each forceable Qwen3 language a code and an English name from one table, and parses both
 * back. Every lookup scans the 30 table rows in order. allCases comes from a separate array in
 * declaration order, not from the table. The error half turns a Qwen3AsrError into a
 * platform::Error. The error code is the case's position, the name comes from caseName and the
 * text from description, so isQwen3AsrError can match on the domain and the code alone.
 */
#include "Auralith/asr/qwen3/Qwen3AsrConfig.h"

#include <algorithm>
#include <cctype>

namespace auralith {

namespace Qwen3AsrConfig {

namespace {

struct LanguageEntry {
    Language::Value value;
    std::string_view code;
    std::string_view name;
};

// Each of the 30 enum values has exactly one row. All codes are lower case, which lets from()
// lowercase its input and then match codes exactly.
constexpr LanguageEntry kLanguages[] = {
    {Language::chinese, "zh", "Chinese"},       {Language::english, "en", "English"},
    {Language::cantonese, "yue", "Cantonese"},  {Language::arabic, "ar", "Arabic"},
    {Language::german, "de", "German"},         {Language::french, "fr", "French"},
    {Language::spanish, "es", "Spanish"},       {Language::portuguese, "pt", "Portuguese"},
    {Language::indonesian, "id", "Indonesian"}, {Language::italian, "it", "Italian"},
    {Language::korean, "ko", "Korean"},         {Language::russian, "ru", "Russian"},
    {Language::thai, "th", "Thai"},             {Language::vietnamese, "vi", "Vietnamese"},
    {Language::japanese, "ja", "Japanese"},     {Language::turkish, "tr", "Turkish"},
    {Language::hindi, "hi", "Hindi"},           {Language::malay, "ms", "Malay"},
    {Language::dutch, "nl", "Dutch"},           {Language::swedish, "sv", "Swedish"},
    {Language::danish, "da", "Danish"},         {Language::finnish, "fi", "Finnish"},
    {Language::polish, "pl", "Polish"},         {Language::czech, "cs", "Czech"},
    {Language::filipino, "fil", "Filipino"},    {Language::persian, "fa", "Persian"},
    {Language::greek, "el", "Greek"},           {Language::hungarian, "hu", "Hungarian"},
    {Language::macedonian, "mk", "Macedonian"}, {Language::romanian, "ro", "Romanian"},
};

constexpr std::array<Language, 30> kAllLanguages{
    Language::chinese,
    Language::english,
    Language::cantonese,
    Language::arabic,
    Language::german,
    Language::french,
    Language::spanish,
    Language::portuguese,
    Language::indonesian,
    Language::italian,
    Language::korean,
    Language::russian,
    Language::thai,
    Language::vietnamese,
    Language::japanese,
    Language::turkish,
    Language::hindi,
    Language::malay,
    Language::dutch,
    Language::swedish,
    Language::danish,
    Language::finnish,
    Language::polish,
    Language::czech,
    Language::filipino,
    Language::persian,
    Language::greek,
    Language::hungarian,
    Language::macedonian,
    Language::romanian,
};

// Every enum value is in the table, so the fallback to the first row (Chinese) is reached only by
// a value outside the enum.
const LanguageEntry& entryOf(Language::Value value) {
    for (const auto& entry : kLanguages)
        if (entry.value == value) return entry;
    return kLanguages[0];
}

std::string lowercased(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::span<const Language> Language::allCases() { return kAllLanguages; }

std::optional<Language> Language::fromRawValue(std::string_view raw) {
    // This is case-sensitive: "yue" gives Cantonese, but "ZH" or " zh" give nothing.
    for (const auto& entry : kLanguages)
        if (entry.code == raw) return Language(entry.value);
    return std::nullopt;
}

std::optional<Language> Language::from(std::string_view text) {
    // "EN" becomes "en" and matches a code first. "English" misses every code, then matches the
    // lowercased name. Surrounding spaces make both matches fail.
    const std::string lower = lowercased(text);
    if (auto byCode = fromRawValue(lower)) return byCode;
    for (const auto& entry : kLanguages)
        if (lowercased(entry.name) == lower) return Language(entry.value);
    return std::nullopt;
}

std::string_view Language::rawValue() const { return entryOf(value_).code; }
std::string_view Language::englishName() const { return entryOf(value_).name; }

}  // namespace Qwen3AsrConfig

namespace {
const char* caseName(Qwen3AsrError::Case c) {
    switch (c) {
        case Qwen3AsrError::Case::modelNotFound: return "modelNotFound";
        case Qwen3AsrError::Case::encoderFailed: return "encoderFailed";
        case Qwen3AsrError::Case::decoderFailed: return "decoderFailed";
        case Qwen3AsrError::Case::generationFailed: return "generationFailed";
        case Qwen3AsrError::Case::invalidVocabulary: return "invalidVocabulary";
    }
    // Every declared case returns above, so "unknown" is reached only by a value outside the enum.
    return "unknown";
}
}  // namespace

std::string Qwen3AsrError::description() const {
    switch (kind) {
        case Case::modelNotFound: return "Qwen3-ASR model not found: " + payload;
        case Case::encoderFailed: return "Audio encoder failed: " + payload;
        case Case::decoderFailed: return "Decoder failed: " + payload;
        case Case::generationFailed: return "Generation failed: " + payload;
        // This case ignores the payload, since its factory leaves it empty.
        case Case::invalidVocabulary: return "Invalid vocabulary file";
    }
    return {};
}

platform::Error toError(const Qwen3AsrError& error) {
    // The code is the enum position, from modelNotFound = 0 to invalidVocabulary = 4.
    return platform::Error::make(kQwen3AsrErrorDomain, static_cast<int>(error.kind), caseName(error.kind),
                                 error.description());
}

bool isQwen3AsrError(const platform::Error& error, Qwen3AsrError::Case kind) {
    // Only the domain and the code are compared. The name and the description play no part.
    return error.is(kQwen3AsrErrorDomain, static_cast<int>(kind));
}

}  // namespace auralith
