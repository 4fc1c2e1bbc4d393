#pragma once

// English text to the phoneme strings the on-device Kokoro voice speaks:
// normalisation into speakable words, tokens, part-of-speech tags, word
// lookup (user overrides, the gold and silver lexicons, special words,
// acronyms, suffixes, apostrophes, the pronouncing dictionary, spelling out),
// the four function words adjusted to their neighbours, and the joined result
// with a fixed set of punctuation marks kept for phrasing.
//
// One instance per process, owned by the composition root; its state belongs
// to the main executor. The lexicons are read and parsed on the worker pool
// once, by one shared load that every early caller awaits; a failed load is
// tried again by the next call.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Parlowen/kokoro/KokoroLexiconTable.h"
#include "Parlowen/readaloud/CMUDictionary.h"
#include "Parlowen/readaloud/PronunciationOverrideStore.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/log/Log.h"
#include "platform/runtime/Environment.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "platform/text/LexicalTagger.h"
#include "platform/values/Bytes.h"

namespace parlowen {

struct KokoroToken {
    enum class Kind { word, punct, whitespace };
    Kind kind = Kind::whitespace;
    std::string text;  // the word, or the one character; empty for white space

    static KokoroToken word(std::string w) { return {Kind::word, std::move(w)}; }
    static KokoroToken punct(std::string c) { return {Kind::punct, std::move(c)}; }
    static KokoroToken whitespace() { return {Kind::whitespace, {}}; }
    friend bool operator==(const KokoroToken&, const KokoroToken&) = default;
};

class KokoroPhonemizer {
public:
    using Entry = KokoroLexiconEntry;
    using Token = KokoroToken;
    using Lexicon = KokoroLexicon;
    // A part-of-speech tag ("NOUN", "VBD", ...), or none.
    using Tag = std::optional<std::string_view>;

    // Where a resource is (a path relative to the resource folder, such as
    // "Misaki/us_gold.json"), or nothing. Called on the worker pool.
    using Locator = std::function<std::optional<std::filesystem::path>(const std::string& name)>;
    // Called on the worker pool.
    using FileReader = std::function<platform::Result<platform::Bytes>(const std::filesystem::path&)>;

    static constexpr const char* kErrorDomain = "Parlowen.KokoroPhonemizer";
    static constexpr int kResourceNotFoundCode = 1;
    static constexpr int kNotAnObjectCode = 2;

    struct Services {
        platform::Executor& main;
        platform::Executor& workers;
        CMUDictionary& cmu;
        platform::UserDefaults& defaults;
        platform::text::LexicalTagger& tagger;
    };

    // Finds the lexicons through platform::resourcePath.
    KokoroPhonemizer(Services services, platform::Environment environment);
    KokoroPhonemizer(Services services, Locator locate, FileReader read);
    KokoroPhonemizer(const KokoroPhonemizer&) = delete;
    KokoroPhonemizer& operator=(const KokoroPhonemizer&) = delete;

    // The phoneme string of `text`; "" when it holds no token. Fails only with
    // the error of a failed lexicon load. Main executor.
    platform::Task<platform::Result<std::string>> phonemize(std::string text);

    // Returns at once when loaded; otherwise starts or joins the one load.
    platform::Task<platform::Status> ensureLoaded();

    // Lower-cased word -> phonemes; replaced as a whole (the pronunciation
    // store does so when it is created and whenever its entries change).
    const PronunciationIPAMap& overrides() const { return overrides_; }
    void setOverrides(PronunciationIPAMap overrides) { overrides_ = std::move(overrides); }
    // The hook to hand the pronunciation store: it assigns `overrides`.
    PronunciationOverrideStore::PhonemizerHook overridesHook();

    bool didLoad() const { return didLoad_; }
    const Lexicon& lexicon() const { return lexicon_; }

    // ---- Conversion steps (main executor, once loaded) ----

    // The phonemes of one word, possibly empty.
    std::string phonemizeWord(std::string_view word, Tag tag) const;
    std::optional<std::string> lookup(std::string_view word, Tag tag) const;
    std::optional<std::string> lookupWithSuffixes(std::string_view word) const;
    std::string spellOut(std::string_view word) const;
    // Sets the phonemes of "the", "to", "a" and "an" from their neighbours and tags.
    void adjustFunctionWords(const std::vector<Token>& tokens, std::vector<std::optional<std::string>>& phonemes,
                             const std::vector<Tag>& tags) const;
    // The normalised, tokenised and tagged text looked up and joined.
    std::string phonemizeLoaded(std::string_view text);

    // ---- Pure helpers ----

    // Text normalisation: apostrophes, addresses, money, ordinals, decimals,
    // integers and years, symbols, all rewritten into words.
    static std::string normalize(std::string_view text);
    static std::string numberWords(std::int64_t n);
    static std::string ordinalWords(std::int64_t n);
    static std::string yearWords(std::int64_t v);
    static std::string spokenAddress(std::string_view match);
    static std::string spokenDecimal(std::string_view match);
    // An optional sign and decimal digits within the signed 64-bit range.
    static std::optional<std::int64_t> parseInteger(std::string_view text);

    static std::vector<Token> tokenize(std::string_view text);
    static Tag partOfSpeechTag(std::optional<platform::text::LexicalClass> lexicalClass);
    // Tokens and their phonemes as one string.
    static std::string join(const std::vector<Token>& tokens, const std::vector<std::optional<std::string>>& phonemes);

    static std::string resolveEntry(KokoroLexicon::EntryView entry, Tag tag);
    static std::vector<std::string> splitAtApostrophes(std::string_view word);
    static std::string_view pastTenseSuffix(std::string_view phonemes);
    static std::string_view pluralSuffix(std::string_view phonemes);

    // The members of one lexicon file that make entries, in file order: a
    // string value, or an object's string members (an empty object too).
    // Other members are left out, so they never replace an entry.
    using LexiconObject = std::vector<std::pair<std::string, Entry>>;

    // The lexicon "name" ("us_gold"): from "Misaki/<name>.json", else
    // "<name>.json". Fails with code 1 when neither exists, code 2 when the
    // top level is no object, or with the read or parse error.
    static platform::Result<LexiconObject> loadLexicon(const std::string& name, const Locator& locate,
                                                       const FileReader& read);
    // Adds the members to `map`, replacing entries of the same spelling.
    static void mergeLexicon(LexiconObject&& object, Lexicon& map);
    // Gold over silver with the case variants; what the load assigns.
    static platform::Result<Lexicon> buildLexicon(const Locator& locate, const FileReader& read);

private:
    struct Flight {
        platform::JoinHandle<void> done;
        std::shared_ptr<platform::Status> outcome;
    };
    static platform::Task<void> runLoad(KokoroPhonemizer* self, std::shared_ptr<platform::Status> outcome);
    static platform::Task<platform::Status> load(KokoroPhonemizer* self);
    void loadOverrides();

    Services services_;
    Locator locate_;
    FileReader read_;
    Lexicon lexicon_;
    bool didLoad_ = false;
    std::optional<Flight> loadTask_;
    PronunciationIPAMap overrides_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    platform::Logger log_{"com.kelvatrum.Parlowen", "engine.tts.kokoro.phonemize"};
};

}  // namespace parlowen
