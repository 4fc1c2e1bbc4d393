/*
 * Implements the free helpers behind the synthesiser interface. They clamp a speaking rate, match
 * a language code to an installed voice through ever looser comparisons, choose the voice an
 * utterance is heard in, and read the user's language from locale variables. None of them keeps
 * state: speakingVoice builds on findVoice and voiceForLanguage, and the interface's member
 * wrappers pass them voices() and currentLanguageCode().
 */
#include "platform/speechsynth/SpeechSynthesizer.h"

#include <algorithm>
#include <cmath>

namespace platform {
namespace {

// Lowers ASCII letters only; every other byte, UTF-8 sequences included, passes through unchanged.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The part before the first "-" or "_", lowered: "en_GB" gives "en", and a code with neither
// separator is kept whole.
std::string primary(std::string_view code) { return lower(code.substr(0, code.find_first_of("-_"))); }

}  // namespace

float clampSpeechRate(float rate) {
    // std::clamp hands NaN back unchanged because every comparison with it is false, so NaN is
    // mapped to the default first.
    if (std::isnan(rate)) return kSpeechDefaultRate;
    return std::clamp(rate, kSpeechMinimumRate, kSpeechMaximumRate);
}

std::optional<SpeechVoice> findVoice(const std::vector<SpeechVoice>& voices, std::string_view identifier) {
    for (auto& v : voices)
        if (v.identifier == identifier) return v;
    return std::nullopt;
}

// Four passes, loosest last. They are: exact language; a voice whose language is the primary
// alone; an identifier whose last "/" segment is the primary; any voice sharing the primary.
// "en-AU" finds no exact match and no voice of language "en", so the third pass picks "gmw/en"
// ahead of "gmw/en-029".
std::optional<SpeechVoice> voiceForLanguage(const std::vector<SpeechVoice>& all, std::string_view languageCode) {
    std::string wanted = lower(languageCode);
    for (char& c : wanted)
        if (c == '_') c = '-';
    for (auto& v : all)
        if (lower(v.language) == wanted) return v;
    std::string prim = primary(wanted);
    // An empty code, or one starting with "-" or "_", has no primary, so the looser passes are
    // skipped.
    if (prim.empty()) return std::nullopt;
    for (auto& v : all)
        if (lower(v.language) == prim) return v;
    for (auto& v : all) {
        auto slash = v.identifier.rfind('/');
        // With no "/" the whole identifier is compared.
        if (lower(std::string_view(v.identifier).substr(slash == std::string::npos ? 0 : slash + 1)) == prim) return v;
    }
    for (auto& v : all)
        if (primary(v.language) == prim) return v;
    return std::nullopt;
}

std::optional<SpeechVoice> speakingVoice(const std::vector<SpeechVoice>& voices,
                                         const std::optional<std::string>& identifier, std::string_view languageCode) {
    // An identifier missing from `voices` falls through to the language lookup instead of giving
    // none.
    if (identifier)
        if (auto v = findVoice(voices, *identifier)) return v;
    if (auto v = voiceForLanguage(voices, languageCode)) return v;
    return voiceForLanguage(voices, "en");
}

std::string languageCodeFromEnvironment(const Environment& environment) {
    // The first variable that is set and non-empty decides; later ones are not read.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto value = environment.get(name);
        if (!value || value->empty()) continue;
        std::string_view v = *value;
        // Drops the codeset and modifier: "pt_BR.UTF-8@latin" becomes "pt_BR".
        v = v.substr(0, v.find_first_of(".@"));
        // "C.UTF-8" strips to "C", which names no language; it still ends the search.
        if (v.empty() || v == "C" || v == "POSIX") return "en-US";
        std::string code(v);
        for (char& c : code)
            if (c == '_') c = '-';
        return code;
    }
    return "en-US";
}

}  // namespace platform
