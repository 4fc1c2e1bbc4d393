// espeak-ng's IPA onto the voice's alphabet, and the phrasing marks put back
// around the stretches espeak-ng reads.

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "Parlowen/kokoro/KokoroEspeakPhonemes.h"

namespace parlowen {
namespace {

using namespace std::string_view_literals;

TEST(KokoroEspeakPhonemes, MapsEspeakSymbolsOntoTheVoicesAlphabet) {
    const struct {
        const char* ipa;
        const char* expected;
    } cases[] = {
        {"t^ʃˈe^ɪndʒ", "ʧˈAndʒ"},       // tied affricate and diphthong; an untied pair stays as it is
        {"ˈa^ɪ nˈo^ʊ", "ˈI nˈO"},
        {"hˈa^ʊ bˈɔ^ɪ", "hˈW bˈY"},
        {"bˈɜːd wˈɔːɾɚ", "bˈɜɹd wˈɔTəɹ"},  // r-coloured vowels, the flap, no length marks
        {"d^ʒˈʌst ɐbˈa^ʊt", "ʤˈʌst əbˈWt"},
        {"rˈɛd lˈɒx", "ɹˈɛd lˈɒk"},
        {"", ""},
        // Combining marks stay with their letters: the voice's alphabet reads
        // those it has (the nasal tilde) and drops the others when encoding.
        {"bˈʌʔn̩", "bˈʌʔn̩"},            // button: syllabic n
        {"ˈiːʔn̩", "ˈiʔn̩"},             // eaten
        {"mænhˈæʔn̩", "mænhˈæʔn̩"},      // Manhattan
        {"bˈɑːɾl̩", "bˈɑTl̩"},           // bottle: syllabic l
        {"kwˈɑːsɑ̃", "kwˈɑsɑ̃"},         // croissant: nasal vowel
        {"vˈɛ̃ blˈɑ̃", "vˈɛ̃ blˈɑ̃"},      // vin blanc
        {"bɔ̃ʒˈuːɹ mˈãw̃", "bɔ̃ʒˈuɹ mˈãw̃"},  // nasal vowels, one of them precomposed
        {"t͡ʃˈɜːt͡ʃ d͜ʒˈʌd͜ʒ", "ʧˈɜɹʧ ʤˈʌʤ"},  // tie bars as combining marks tie as "^" does
        {"nˈa^ɪ̯v hˈɑˑf", "nˈI̯v hˈɑf"},   // non-syllabic mark, half-long
    };
    for (const auto& c : cases) EXPECT_EQ(kokoroPhonemesFromEspeakIpa(c.ipa), c.expected) << c.ipa;
}

TEST(KokoroEspeakPhonemes, KeepsThePhrasingMarksBetweenTheStretchesItReads) {
    std::vector<std::string> asked;
    const KokoroEspeakPhonemes::Ipa ipa = [&asked](const std::string& text) -> platform::Result<std::string> {
        asked.push_back(text);
        // Each word as itself after a stress mark, as espeak-ng writes a stressed syllable.
        std::string out;
        bool inWord = false;
        for (char c : text) {
            if (c == ' ') {
                inWord = false;
                continue;
            }
            if (!inWord) out += out.empty() ? "ˈ" : " ˈ";
            inWord = true;
            out += c;
        }
        return out;
    };
    const struct {
        std::string_view text;
        const char* expected;
    } cases[] = {
        {"Hello, you!", "ˈHello, ˈyou!"},
        {"(see below) now", "(ˈsee ˈbelow) ˈnow"},
        {"?!", "?!"},
        {"a — b", "ˈa — ˈb"},
        {"   ", ""},
        // A NUL is white space: the words after it are read, a mark before it keeps its space.
        {"one\0two"sv, "ˈone ˈtwo"},
        {"Hello,\0you\0"sv, "ˈHello, ˈyou"},
        {"\0"sv, ""},
    };
    for (const auto& c : cases) {
        asked.clear();
        auto out = KokoroEspeakPhonemes::phonemizeNow(c.text, ipa);
        ASSERT_TRUE(out) << c.text;
        EXPECT_EQ(*out, c.expected) << c.text;
        for (const auto& a : asked) EXPECT_EQ(a.find_first_of(",!?()—"), std::string::npos) << a;
    }
}

TEST(KokoroEspeakPhonemes, AnEspeakFailureFailsThePhonemes) {
    const KokoroEspeakPhonemes::Ipa broken = [](const std::string&) -> platform::Result<std::string> {
        return platform::fail(platform::Error::make("speechsynth", 1, "unavailable", "espeak-ng could not start"));
    };
    auto out = KokoroEspeakPhonemes::phonemizeNow("Hello.", broken);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().description, "espeak-ng could not start");
}

}  // namespace
}  // namespace parlowen
