#pragma once

// The small values the synthesis side of the speech package shares: synthesis
// families, the Kokoro constants and voices, compute-unit presets, the
// synthesis error, and the text helpers of the word counting and number reading.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/Model.h"
#include "platform/runtime/Error.h"
#include "platform/text/Format.h"
#include "platform/text/Regex.h"

namespace auralith {

enum class TtsBackend { kokoro, pocketTts, cosyvoice3, kokoroAne, styletts2 };

// A set of characters (user-perceived characters as UTF-8), compared exactly.
using TtsCharacterSet = std::set<std::string, std::less<>>;

namespace TtsConstants {

inline constexpr std::string_view defaultVoice = "af_heart";
// A speaker number picks entry (|n| mod 54).
inline constexpr std::array<std::string_view, 54> availableVoices = {
    "af_alloy",   "af_aoede",      "af_bella",   "af_heart",    "af_jessica",  "af_kore",    "af_nicole",
    "af_nova",    "af_river",      "af_sarah",   "af_sky",      "am_adam",     "am_echo",    "am_eric",
    "am_fenrir",  "am_liam",       "am_michael", "am_onyx",     "am_puck",     "am_santa",   "bf_alice",
    "bf_emma",    "bf_isabella",   "bf_lily",    "bm_daniel",   "bm_fable",    "bm_george",  "bm_lewis",
    "ef_dora",    "em_alex",       "em_santa",   "ff_siwis",    "hf_alpha",    "hf_beta",    "hm_omega",
    "hm_psi",     "if_sara",       "im_nicola",  "jf_alpha",    "jf_gongitsune", "jf_nezumi", "jf_tebukuro",
    "jm_kumo",    "pf_dora",       "pm_alex",    "pm_santa",    "zf_xiaobei",  "zf_xiaoni",  "zf_xiaoxiao",
    "zf_xiaoyi",  "zm_yunjian",    "zm_yunxi",   "zm_yunxia",   "zm_yunyang",
};
inline constexpr int audioSampleRate = 24000;
inline constexpr int samplesPerFrame = 600;  // 25 ms per predicted duration frame
inline constexpr int maxTokenCount = 242;    // the chunker's merge threshold, below the model's 256
inline constexpr std::string_view modelsDirectoryName = "Models";
inline constexpr std::string_view kokoroRepository = "Corvexa/kokoro-82m-coreml";

// "(" ")" "[" "]" "{" "}": removed from text before Kokoro synthesis.
const TtsCharacterSet& bracketCharacters();
// "\s+", which collapses runs of white space.
const platform::text::Regex& whitespaceRegex();

}  // namespace TtsConstants

// A named choice of compute units for the synthesis models.
enum class TtsComputeUnitPreset { default_, allAne, cpuAndGpu, cpuOnly };

inline constexpr std::array<TtsComputeUnitPreset, 4> allTtsComputeUnitPresets = {
    TtsComputeUnitPreset::default_, TtsComputeUnitPreset::allAne, TtsComputeUnitPreset::cpuAndGpu,
    TtsComputeUnitPreset::cpuOnly};

std::string_view rawValue(TtsComputeUnitPreset preset);    // "default", "allAne", "cpuAndGpu", "cpuOnly"
std::string_view optionName(TtsComputeUnitPreset preset);  // "default", "all-ane", "cpu-and-gpu", "cpu-only"
// Exact, case-sensitive match of a raw value.
std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromRawValue(std::string_view raw);
// A user-supplied name, lower-cased (never trimmed) and matched against each
// preset's option name and aliases ("ane", "neural-engine", "gpu", "cpu", ...).
std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromOptionName(std::string_view name);
// Nothing for `default_`: whoever uses the preset applies its own default.
std::optional<platform::ml::ComputeUnits> computeUnits(TtsComputeUnitPreset preset);

// The error of Kokoro whole-model synthesis and its resources.
struct TTSError {
    enum class Case { downloadFailed, corruptedModel, modelNotFound, processingFailed };
    Case kind = Case::processingFailed;
    std::string detail;

    static TTSError downloadFailed(std::string s) { return {Case::downloadFailed, std::move(s)}; }
    static TTSError corruptedModel(std::string s) { return {Case::corruptedModel, std::move(s)}; }
    static TTSError modelNotFound(std::string s) { return {Case::modelNotFound, std::move(s)}; }
    static TTSError processingFailed(std::string s) { return {Case::processingFailed, std::move(s)}; }

    std::string description() const;
};

inline constexpr const char* kTTSErrorDomain = "TTSError";

// Domain "TTSError", code = the case's position, the description as text.
platform::Error toError(const TTSError& error);
bool isTTSError(const platform::Error& error, TTSError::Case kind);

// True when any scalar of `text` has the Emoji or the Emoji_Presentation
// property (so also for "#", "*", the digits, © and ®).
bool containsEmoji(std::string_view text);

// The five apostrophes that count as word characters: "'", U+02BC, U+201B,
// U+2035 and U+2032.
const TtsCharacterSet& apostrophes();

// English words for integers (locale "en_US_POSIX"): 21 -> "twenty-one".
const platform::text::SpellOutFormatter& spellOutFormatter();
// The words of `value`, or its decimal digits when the formatter gives none.
std::string integerWords(std::int64_t value);

// The whole of `text` as an optional "+" or "-" and ASCII digits that fit a
// signed 64-bit integer; anything else (blanks, other digits) gives nothing.
std::optional<std::int64_t> integerValue(std::string_view text);

// The pieces of `text` between `separator`s, empty pieces dropped.
std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator);

// The characters (grapheme clusters) of `text`, as views into it.
std::vector<std::string_view> characters(std::string_view text);

}  // namespace auralith
