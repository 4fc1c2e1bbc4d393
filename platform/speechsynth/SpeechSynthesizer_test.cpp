/*
 * Table-driven checks of the free voice helpers against a fixed list of five voices. They cover
 * lookup by language and by identifier, the choice of speaking voice, and reading the language
 * from locale variables. Each failing row prints its input next to the expectation.
 */
#include <gtest/gtest.h>

#include "platform/speechsynth/SpeechSynthesizer.h"

namespace platform {
namespace {

// "gmw/en" has language "en-GB" but an identifier ending in "/en". "gmw/en-029" comes first, so an
// English code without an exact match shows whether the identifier pass runs before the
// primary-only pass.
const std::vector<SpeechVoice> kVoices{
    {"gmw/en-029", "English (Caribbean)", "en-029"},
    {"gmw/en", "English (Great Britain)", "en-GB"},
    {"gmw/en-US", "English (America)", "en-US"},
    {"roa/fr", "French (France)", "fr-FR"},
    {"roa/fr-BE", "French (Belgium)", "fr-BE"},
};

TEST(SpeechVoices, LanguageLookupPrefersExactThenTheLanguageOwnVoice) {
    struct Case {
        const char* code;
        const char* identifier;  // "" for none
    };
    // "en" and "EN-gb" differ only in how they reach "gmw/en": "EN-gb" through the case-blind
    // exact pass, "en" through the identifier pass. "fr-CA" reaches "roa/fr" the same way, and no
    // voice shares "de", so it gets none.
    const Case cases[] = {
        {"en-US", "gmw/en-US"}, {"en_us", "gmw/en-US"}, {"EN-gb", "gmw/en"},
        {"en-AU", "gmw/en"},    // no Australian voice: the one named "en"
        {"en", "gmw/en"},       {"fr-CA", "roa/fr"},    {"de-DE", ""}, {"", ""},
    };
    for (const auto& c : cases) {
        auto v = voiceForLanguage(kVoices, c.code);
        EXPECT_EQ(v ? v->identifier : std::string(), c.identifier) << "language " << c.code;
    }
    EXPECT_EQ(findVoice(kVoices, "roa/fr-BE")->name, "French (Belgium)");
    // An identifier is matched exactly, so one from another platform is never found.
    EXPECT_FALSE(findVoice(kVoices, "com.apple.voice.premium.en-US.Zoe"));
}

// The voice an utterance is heard in: the one asked for when installed,
// else the language's, else English; another platform's identifier is not
// installed here.
TEST(SpeechVoices, TheSpeakingVoiceIsTheOneAskedForElseTheLanguagesElseEnglish) {
    // Without a German voice, "de-DE" falls back to the "en" lookup, which lands on "gmw/en" and
    // not on the first English voice.
    const struct {
        std::optional<std::string> asked;
        const char* language;
        const char* identifier;  // "" for none
    } cases[] = {
        {"roa/fr-BE", "en-US", "roa/fr-BE"},
        {"com.apple.voice.premium.en-US.Zoe", "en-US", "gmw/en-US"},
        {std::nullopt, "fr-CA", "roa/fr"},
        {std::nullopt, "de-DE", "gmw/en"},
    };
    for (const auto& c : cases) {
        auto v = speakingVoice(kVoices, c.asked, c.language);
        EXPECT_EQ(v ? v->identifier : std::string(), c.identifier) << c.asked.value_or("(none)") << " " << c.language;
    }
    // With neither the language nor English installed, there is no voice at all.
    EXPECT_FALSE(speakingVoice({{"roa/fr", "French (France)", "fr-FR"}}, std::nullopt, "de-DE"));
}

TEST(SpeechVoices, LanguageComesFromTheLocaleVariables) {
    struct Case {
        std::map<std::string, std::string> vars;
        const char* code;
    };
    // LC_ALL outranks LC_MESSAGES, which outranks LANG. An empty LC_ALL is skipped as if unset,
    // and a "C" or "POSIX" locale gives "en-US".
    const Case cases[] = {
        {{}, "en-US"},
        {{{"LANG", "en_GB.UTF-8"}}, "en-GB"},
        {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_CA"}}, "fr-CA"},
        {{{"LANG", "de_DE"}, {"LC_ALL", "pt_BR.UTF-8@latin"}}, "pt-BR"},
        {{{"LANG", "C.UTF-8"}}, "en-US"},
        {{{"LANG", "POSIX"}}, "en-US"},
        {{{"LC_ALL", ""}, {"LANG", "nl_NL"}}, "nl-NL"},
    };
    for (const auto& c : cases) EXPECT_EQ(languageCodeFromEnvironment(Environment(c.vars)), c.code);
}

}  // namespace
}  // namespace platform
