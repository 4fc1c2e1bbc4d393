#include "Parlowen/kokoro/KokoroEspeakPhonemes.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "platform/text/Unicode.h"

namespace parlowen {

namespace {

// espeak-ng's symbols -> the voice's alphabet, longest first. The voice
// writes the diphthongs as capitals, the affricates as one letter each, the
// American r-coloured vowels with "ɹ" and the flap as "T", and has no length
// marks.
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kReplacements{{
    {"oː^ɹ", "ɔɹ"}, {"e^ɪ", "A"}, {"a^ɪ", "I"}, {"o^ʊ", "O"}, {"ə^ʊ", "O"}, {"a^ʊ", "W"}, {"ɔ^ɪ", "Y"}, {"d^ʒ", "ʤ"},
    {"t^ʃ", "ʧ"}, {"ɜː", "ɜɹ"}, {"ɚ", "əɹ"}, {"ɐ", "ə"},  {"r", "ɹ"},  {"x", "k"},  {"ç", "k"},
    {"ɬ", "l"},   {"ɫ", "l"},   {"ɾ", "T"},  {"ʲ", ""},   {"ː", ""},   {"ˑ", ""},   {"^", ""},
}};

// The marks the phonemizer keeps for phrasing; espeak-ng gives them no symbol.
bool isKeptMark(std::string_view c) {
    static constexpr std::array<std::string_view, 13> marks{".", ",", ";", ":", "!", "?", "(", ")", "\"",
                                                            "—", "…", "“", "”"};
    for (auto m : marks)
        if (c == m) return true;
    return false;
}

}  // namespace

std::string kokoroPhonemesFromEspeakIpa(std::string_view espeakIpa) {
    // A tie bar written as a combining mark ties as "^" does.
    std::string ipa;
    ipa.reserve(espeakIpa.size());
    for (const char32_t c : platform::text::toUtf32(espeakIpa)) {
        if (c == U'\u0361' || c == U'\u035C')
            ipa += '^';
        else
            platform::text::appendUtf8(ipa, c);
    }
    std::string out;
    out.reserve(ipa.size());
    std::size_t i = 0;
    while (i < ipa.size()) {
        bool replaced = false;
        for (const auto& [from, to] : kReplacements)
            if (ipa.substr(i, from.size()) == from) {
                out += to;
                i += from.size();
                replaced = true;
                break;
            }
        if (!replaced) out += ipa[i++];
    }
    // Combining marks stay ("ɑ̃" nasal, "n̩" syllabic): the voice's alphabet
    // decides, when the phonemes are encoded, which of them it reads (it has
    // the nasal tilde) and drops only those it lacks, keeping their letters.
    return out;
}

platform::Result<std::string> KokoroEspeakPhonemes::phonemizeNow(std::string_view given, const Ipa& ipa) {
    // A NUL is white space, as the system voice reads it: the words after it are read too.
    std::string spaced(given);
    std::replace(spaced.begin(), spaced.end(), '\0', ' ');
    const std::string_view text = spaced;
    std::string out, stretch;
    bool afterMark = false;
    // As the phonemizer joins: words are one space apart, and a mark and a
    // word stick together unless white space stood between them.
    const auto addWords = [&]() -> platform::Status {
        if (platform::text::trim(stretch).empty()) {
            stretch.clear();
            return {};
        }
        const bool spaceFirst = std::isspace(static_cast<unsigned char>(stretch.front()));
        auto read = ipa(stretch);
        stretch.clear();
        if (!read) return platform::fail(read.error());
        const std::string phonemes = kokoroPhonemesFromEspeakIpa(platform::text::trim(*read));
        if (phonemes.empty()) return {};
        if (!out.empty() && out.back() != ' ' && (!afterMark || spaceFirst)) out += ' ';
        out += phonemes;
        afterMark = false;
        return {};
    };
    const auto bounds = platform::text::graphemeBoundaries(text);
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
        const std::string_view c = text.substr(bounds[k], bounds[k + 1] - bounds[k]);
        // "3.5", "1,000" and "9:30" are numbers espeak-ng reads whole, not phrases.
        const std::string_view next = k + 2 < bounds.size() ? text.substr(bounds[k + 1], bounds[k + 2] - bounds[k + 1]) : "";
        const bool insideNumber = (c == "." || c == "," || c == ":") && !next.empty() &&
                                  std::isdigit(static_cast<unsigned char>(next.front()));
        if (!isKeptMark(c) || insideNumber) {
            stretch += c;
            continue;
        }
        // White space before a mark stays one space, as the phonemizer keeps it.
        const bool spaceBefore = !stretch.empty() && std::isspace(static_cast<unsigned char>(stretch.back()));
        if (auto added = addWords(); !added) return platform::fail(added.error());
        if (spaceBefore && !out.empty() && out.back() != ' ') out += ' ';
        out += c;
        afterMark = true;
    }
    if (auto added = addWords(); !added) return platform::fail(added.error());
    return out;
}

namespace {

platform::Task<platform::Result<std::string>> phonemizeOn(platform::Executor* main, platform::Executor* workers,
                                                         KokoroEspeakPhonemes::Ipa ipa, std::string text) {
    co_await platform::resumeOn(*workers);
    auto out = KokoroEspeakPhonemes::phonemizeNow(text, ipa);
    co_await platform::resumeOn(*main);
    co_return out;
}

}  // namespace

platform::Task<platform::Result<std::string>> KokoroEspeakPhonemes::phonemize(std::string text) {
    return phonemizeOn(&main_, &workers_, ipa_, std::move(text));
}

}  // namespace parlowen
