#pragma once

// The on-device voice's phonemes from espeak-ng where the application's own
// lexicons are not installed: espeak-ng's IPA for each stretch of text between
// punctuation marks, mapped onto the voice's phoneme alphabet (its diphthong
// capitals, its affricates, "ɹ" and the American r-coloured vowels), with the
// marks the phonemizer keeps for phrasing put back in place. Combining marks
// are left for the voice's alphabet to read or drop. Needs no download.

#include <functional>
#include <string>
#include <string_view>

#include "Parlowen/kokoro/KokoroVoiceModel.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Executor.h"

namespace parlowen {

// espeak-ng's IPA of a stretch of text with "^" tying a phoneme's letters.
std::string kokoroPhonemesFromEspeakIpa(std::string_view ipa);

class KokoroEspeakPhonemes final : public KokoroPhonemes {
public:
    // IPA of a stretch of text without punctuation; may block (called on `workers`).
    using Ipa = std::function<platform::Result<std::string>(const std::string& text)>;

    KokoroEspeakPhonemes(platform::Executor& main, platform::Executor& workers, Ipa ipa)
        : main_(main), workers_(workers), ipa_(std::move(ipa)) {}

    // Runs on the worker pool and comes back to the main executor.
    platform::Task<platform::Result<std::string>> phonemize(std::string text) override;
    // The same, here and now.
    static platform::Result<std::string> phonemizeNow(std::string_view text, const Ipa& ipa);

private:
    platform::Executor& main_;
    platform::Executor& workers_;
    Ipa ipa_;
};

// The application's phonemizer while its lexicons are installed, else espeak-ng's.
class KokoroVoicePhonemes final : public KokoroPhonemes {
public:
    KokoroVoicePhonemes(KokoroPhonemes& lexicons, KokoroPhonemes& espeak, std::function<bool()> lexiconsInstalled)
        : lexicons_(lexicons), espeak_(espeak), lexiconsInstalled_(std::move(lexiconsInstalled)) {}
    platform::Task<platform::Result<std::string>> phonemize(std::string text) override {
        return (lexiconsInstalled_() ? lexicons_ : espeak_).phonemize(std::move(text));
    }

private:
    KokoroPhonemes& lexicons_;
    KokoroPhonemes& espeak_;
    std::function<bool()> lexiconsInstalled_;
};

}  // namespace parlowen
