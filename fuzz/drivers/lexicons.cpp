// Pronunciation lexicons of the voices. The first byte picks the reader, the
// rest is its file:
//   0  the on-device voice's gold and silver lexicons (JSON objects), cut at "\n==\n"
//   1  the pronouncing dictionary ("cmudict.dict")
//   2  a user's Kokoro lexicon ("word=phonemes" lines)
//   3  a user's Mandarin lexicon (a word and its tokens per line)
//   4  the synthesis package's lexicon cache ("us_lexicon_cache.json")
//
// Beyond crashes it checks that every word a lexicon file gives is found in
// what was built from it, and that the lexicon cache survives its own writer.

#include "Auralith/tts/KokoroLexicon.h"
#include "Auralith/tts/TtsCustomLexicon.h"
#include "Auralith/tts/kokoro-ane/mandarin/MandarinCustomLexicon.h"
#include "Parlowen/kokoro/KokoroPhonemizer.h"
#include "Parlowen/readaloud/CMUDictionary.h"
#include "fuzz/FuzzSupport.h"

using namespace parlowen::fuzz;

namespace {

const std::vector<std::string_view> kWords = {"the", "The", "hello", "HELLO", "don't", "don\xe2\x80\x99t", "U.S.A.",
                                              "caf\xc3\xa9", "cafe\xcc\x81", "\xe4\xbd\xa0\xe5\xa5\xbd", "", "a"};

void misaki(const Input& input) {
    using parlowen::KokoroPhonemizer;
    auto parts = input.split("\n==\n", 2);
    const std::string gold(parts[0]);
    const std::string silver(parts.size() > 1 ? parts[1] : std::string_view("{}"));
    KokoroPhonemizer::Locator locate = [](const std::string& name) -> std::optional<std::filesystem::path> {
        return std::filesystem::path(name);
    };
    KokoroPhonemizer::FileReader read = [&](const std::filesystem::path& path) -> platform::Result<platform::Bytes> {
        const std::string& text = path.string().find("gold") != std::string::npos ? gold : silver;
        return platform::Bytes(text.begin(), text.end());
    };
    auto goldObject = KokoroPhonemizer::loadLexicon("us_gold", locate, read);
    auto lexicon = KokoroPhonemizer::buildLexicon(locate, read);
    if (!lexicon) return;
    if (goldObject)
        for (const auto& [spelling, entry] : *goldObject)
            check(lexicon->contains(spelling), "a word of the gold lexicon is missing from the built lexicon");
    for (auto word : kWords)
        if (auto entry = lexicon->find(word)) {
            (void)KokoroPhonemizer::resolveEntry(*entry, std::nullopt);
            (void)KokoroPhonemizer::resolveEntry(*entry, std::string_view("NN"));
        }
}

void pronouncingDictionary(const Input& input) {
    platform::ManualExecutor main;
    const std::string text(input.text());
    parlowen::CMUDictionary dictionary(
        main, [] { return std::optional<std::filesystem::path>("cmudict.dict"); },
        [&](const std::filesystem::path&) -> platform::Result<platform::Bytes> {
            return platform::Bytes(text.begin(), text.end());
        });
    (void)run(main, dictionary.loadIfNeeded());
    for (auto word : kWords) (void)dictionary.ipa(word);
}

void kokoroUserLexicon(const Input& input) {
    auto lexicon = auralith::TtsCustomLexicon::parse(input.text());
    if (!lexicon) return;
    for (const auto& [word, tokens] : lexicon->entries()) {
        const auto* found = lexicon->phonemes(word);
        check(found && *found == tokens, "a word of the lexicon does not find its own entry");
    }
    for (auto word : kWords) {
        (void)lexicon->phonemes(word);
        (void)auralith::TtsCustomLexicon::normalizedKey(word);
    }
    (void)lexicon->merged(*lexicon);
}

void mandarinUserLexicon(const Input& input) { (void)auralith::MandarinCustomLexicon::fromText(input.text()); }

void lexiconCache(const Input& input) {
    using Payload = auralith::KokoroLexiconCache::CachePayload;
    auto payload = Payload::decode(input.text());
    if (!payload) return;
    auto again = Payload::decode(payload->encode());
    check(again && again->lower == payload->lower && again->caseSensitive == payload->caseSensitive,
          "the lexicon cache written and read again is another one");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return runOneOf(data, size, {misaki, pronouncingDictionary, kokoroUserLexicon, mandarinUserLexicon, lexiconCache});
}
