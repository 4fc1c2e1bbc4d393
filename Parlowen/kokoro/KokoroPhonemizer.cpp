/*
 * Turns English text into the phoneme string the Kokoro voice speaks, and loads the lexicon that
 * needs. phonemize asserts the main executor and awaits ensureLoaded, which keeps at most one load
 * in flight. That load builds the lexicon on the worker executor, then returns to main to store it
 * and read user overrides. phonemizeLoaded then normalises, tokenises into word, punctuation and
 * white-space tokens, tags words by position, looks each one up, adjusts "the", "to", "a" and
 * "an", and joins the result. Coroutines and the overrides hook hold a weak_ptr to alive_, so they
 * can tell when the object is gone and skip touching it.
 */
#include "Parlowen/kokoro/KokoroPhonemizer.h"

#include <array>
#include <chrono>
#include <utility>

#include "platform/runtime/Resources.h"
#include "platform/text/Unicode.h"
#include "platform/values/Files.h"

namespace parlowen {
namespace {

namespace text = platform::text;
using platform::text::LexicalClass;

// The punctuation that survives into the phoneme string, for phrasing.
constexpr std::array<std::string_view, 13> kKeptPunctuation{
    ".", ",", ";", ":", "!", "?", "(", ")", "\"", "\u2014", "\u2026", "\u201C", "\u201D"};

// Phonemes that make a word start with a vowel (the capitals are the
// lexicon's diphthongs); stress marks before them are skipped.
constexpr std::u32string_view kVowelPhonemes =
    U"aeiouAIOQWY\u00E6\u0251\u0252\u0254\u0259\u025B\u026A\u028A\u028C\u025C\u025D\u1D4A\u1D7B";
// Primary and secondary stress marks, which startsWithVowel steps over to reach the first sounding
// phoneme.
constexpr std::u32string_view kStressMarks = U"\u02C8\u02CC";

// Matches one whole character against the list; a string holding two characters never matches.
bool isKept(std::string_view character) {
    for (auto mark : kKeptPunctuation)
        if (mark == character) return true;
    return false;
}

// The last code point of `s` (0 when empty).
std::string_view lastCharacter(std::string_view s) {
    if (s.empty()) return {};
    std::size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return s.substr(i);
}

bool startsWithVowel(std::string_view phonemes) {
    for (std::size_t i = 0; i < phonemes.size();) {
        auto d = text::decodeUtf8(phonemes, i);
        if (kStressMarks.find(d.codePoint) == std::u32string_view::npos)
            return kVowelPhonemes.find(d.codePoint) != std::u32string_view::npos;
        i += d.length;
    }
    return false;
}

// Only A to Z change, so non-ASCII UTF-8 bytes pass through unharmed.
std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Trims spaces and tabs only, not other white space such as newlines.
std::string_view trimSpacesAndTabs(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

// The environment is moved into the locator lambda, and files are read with platform::readFile.
KokoroPhonemizer::KokoroPhonemizer(Services services, platform::Environment environment)
    : KokoroPhonemizer(
          services,
          [env = std::move(environment)](const std::string& name) { return platform::resourcePath(name, env); },
          [](const std::filesystem::path& p) { return platform::readFile(p); }) {}

KokoroPhonemizer::KokoroPhonemizer(Services services, Locator locate, FileReader read)
    : services_(services), locate_(std::move(locate)), read_(std::move(read)) {}

PronunciationOverrideStore::PhonemizerHook KokoroPhonemizer::overridesHook() {
    // The weak_ptr fails to lock once the phonemizer is destroyed, so a store that outlives it
    // never writes into freed memory.
    return [this, alive = std::weak_ptr<bool>(alive_)](const PronunciationIPAMap& map) {
        if (alive.lock()) overrides_ = map;
    };
}

// ---- Loading -------------------------------------------------------------------

platform::Task<platform::Status> KokoroPhonemizer::ensureLoaded() {
    PARLOWEN_ASSERT_ON(services_.main);
    // Once a load has succeeded, later calls return at once without touching the flight.
    if (didLoad_) co_return platform::ok();
    // A flight is created only when none is pending, so concurrent early callers share one load.
    // The outcome sits in a shared_ptr so every waiter can still read it after runLoad clears
    // loadTask_.
    if (!loadTask_) {
        auto outcome = std::make_shared<platform::Status>();
        loadTask_ = Flight{platform::spawn(services_.main, runLoad(this, outcome)), outcome};
    }
    // Waiters take their own copy because runLoad resets loadTask_ when it finishes, which may
    // happen before they resume.
    Flight flight = *loadTask_;
    co_await flight.done;
    co_return *flight.outcome;
}

platform::Task<void> KokoroPhonemizer::runLoad(KokoroPhonemizer* self, std::shared_ptr<platform::Status> outcome) {
    std::weak_ptr<bool> alive = self->alive_;
    *outcome = co_await load(self);
    // The status is already stored in the shared outcome, so waiters still see it when the
    // phonemizer is gone and members are left untouched.
    if (!alive.lock()) co_return;
    // On failure didLoad_ stays false, and clearing the flight lets the next ensureLoaded start a
    // fresh attempt.
    if (*outcome) self->didLoad_ = true;
    self->loadTask_.reset();
}

platform::Task<platform::Status> KokoroPhonemizer::load(KokoroPhonemizer* self) {
    const auto started = std::chrono::steady_clock::now();
    std::weak_ptr<bool> alive = self->alive_;
    // Copies everything the worker side needs before leaving main, so buildLexicon works only on
    // these copies and not on the object.
    platform::Executor& main = self->services_.main;
    Locator locate = self->locate_;
    FileReader read = self->read_;
    // Reading and parsing take long for a full lexicon: off the main executor.
    co_await platform::resumeOn(self->services_.workers);
    auto built = buildLexicon(locate, read);
    // Returns to main before touching any member, since the state belongs to the main executor.
    co_await platform::resumeOn(main);
    if (!alive.lock()) co_return platform::fail(platform::Error::cancelled());
    if (!built) co_return platform::fail(built.error());
    // The lexicon is stored before the overrides are read, so a success status always comes with
    // both in place.
    self->lexicon_ = std::move(*built);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    self->log_.info("kokoro G2P: lexicon loaded \u2014 {} entries in {:.2f}s", self->lexicon_.size(), elapsed);
    self->loadOverrides();
    co_return platform::ok();
}

void KokoroPhonemizer::loadOverrides() {
    // When the data is missing or fails to decode, the method returns quietly and leaves
    // overrides_ as it was, for example as set earlier through the hook.
    auto data = services_.defaults.readData(PronunciationOverrideStore::kDefaultsKey);
    if (!data) return;
    auto decoded = decodePronunciationOverrides(data.value());
    if (!decoded) return;
    overrides_ = pronunciationIPAMap(decoded->entries);
    log_.info("kokoro G2P: loaded {} user pronunciation overrides", overrides_.size());
}

// ---- Conversion ----------------------------------------------------------------

platform::Task<platform::Result<std::string>> KokoroPhonemizer::phonemize(std::string input) {
    PARLOWEN_ASSERT_ON(services_.main);
    auto loaded = co_await ensureLoaded();
    // A load failure is the only error this call returns; the dictionary result below is
    // deliberately ignored.
    if (!loaded) co_return platform::fail(loaded.error());
    // Without the pronouncing dictionary, words the lexicon lacks are spelled out.
    (void)co_await services_.cmu.loadIfNeeded();
    co_return phonemizeLoaded(input);
}

std::string KokoroPhonemizer::phonemizeLoaded(std::string_view input) {
    const std::string normalized = normalize(input);
    const auto tokens = tokenize(normalized);
    // Text with no tokens, such as "" or text whose characters are all dropped hyphens, returns ""
    // without running the tagger.
    if (tokens.empty()) return {};

    std::vector<Tag> tagList;
    // The tagger sees the normalised text, the same text the tokens come from.
    for (const auto& word : services_.tagger.tag(normalized)) tagList.push_back(partOfSpeechTag(word.lexicalClass));

    // Tags go to words by position only; the tagger's word boundaries are
    // never compared with the tokens'.
    std::vector<std::optional<std::string>> phonemes(tokens.size());
    std::vector<Tag> tags(tokens.size());
    std::size_t wordIndex = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].kind != Token::Kind::word) continue;
        // When the tagger yields fewer words than the tokenizer, the remaining words get no tag.
        Tag tag = wordIndex < tagList.size() ? tagList[wordIndex] : std::nullopt;
        ++wordIndex;
        tags[i] = tag;
        // Punctuation and white-space tokens keep nullopt phonemes, which join relies on.
        phonemes[i] = phonemizeWord(tokens[i].text, tag);
    }
    adjustFunctionWords(tokens, phonemes, tags);
    // Leading and trailing spaces come from white-space tokens at the ends and are trimmed here.
    return std::string(trimSpacesAndTabs(join(tokens, phonemes)));
}

std::vector<KokoroToken> KokoroPhonemizer::tokenize(std::string_view input) {
    std::vector<Token> tokens;
    std::string current;
    auto endWord = [&] {
        if (!current.empty()) tokens.push_back(Token::word(std::move(current)));
        current.clear();
    };
    const auto bounds = text::graphemeBoundaries(input);
    // The boundary list holds every start plus the end offset, so there is one grapheme for each
    // adjacent pair.
    for (std::size_t b = 0; b + 1 < bounds.size(); ++b) {
        const std::string_view character = input.substr(bounds[b], bounds[b + 1] - bounds[b]);
        // The first code point classifies the whole grapheme, so a letter with a combining accent
        // stays inside the word.
        const char32_t first = text::decodeUtf8(character, 0).codePoint;
        if (text::hasWhiteSpaceProperty(first)) {
            endWord();
            // A run of white space becomes one token, and none is added before the first word or
            // punctuation mark.
            if (!tokens.empty() && tokens.back().kind != Token::Kind::whitespace) tokens.push_back(Token::whitespace());
        } else if (text::isAlphabetic(first) || text::hasNumericType(first) || character == "'" ||
                   character == "\u2019") {
            current += character;
        } else {
            // For "x-y" the tokens are word "x" and word "y" with nothing between them; join still
            // separates their phonemes with a space.
            endWord();
            // The hyphen only ends the word before it.
            if (character != "-") tokens.push_back(Token::punct(std::string(character)));
        }
    }
    // Flushes a word that runs to the end of the input.
    endWord();
    return tokens;
}

KokoroPhonemizer::Tag KokoroPhonemizer::partOfSpeechTag(std::optional<LexicalClass> lexicalClass) {
    if (!lexicalClass) return std::nullopt;
    switch (*lexicalClass) {
    case LexicalClass::noun:
    case LexicalClass::personalName:
    case LexicalClass::placeName:
    case LexicalClass::organizationName: return "NOUN";
    case LexicalClass::verb: return "VERB";
    case LexicalClass::adjective: return "ADJ";
    case LexicalClass::adverb: return "ADV";
    case LexicalClass::determiner: return "DT";
    case LexicalClass::pronoun: return "PRP";
    case LexicalClass::preposition: return "IN";
    case LexicalClass::conjunction: return "CC";
    case LexicalClass::interjection: return "UH";
    case LexicalClass::particle: return "RP";
    // Number and other-word classes carry no tag, like a missing class.
    case LexicalClass::number:
    case LexicalClass::otherWord: return std::nullopt;
    }
    // Reached only for a value outside the listed enumerators.
    return std::nullopt;
}

void KokoroPhonemizer::adjustFunctionWords(const std::vector<Token>& tokens,
                                           std::vector<std::optional<std::string>>& phonemes,
                                           const std::vector<Tag>& tags) const {
    // For each token, the next word token with phonemes. Later tokens are
    // adjusted only after earlier ones look at them, so this holds throughout.
    std::vector<std::size_t> nextWord(tokens.size(), tokens.size());
    // A backward pass where nextWord[i-1] is i if token i is a word with non-empty phonemes, else
    // nextWord[i]; the last entry stays tokens.size(), meaning none. For "the", " ", "apple", both
    // nextWord[0] and nextWord[1] are 2.
    for (std::size_t i = tokens.size(); i-- > 1;) {
        const bool spoken = tokens[i].kind == Token::Kind::word && phonemes[i] && !phonemes[i]->empty();
        nextWord[i - 1] = spoken ? i : nextWord[i];
    }
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        // The length test cheaply skips longer words before lower-casing.
        if (tokens[i].kind != Token::Kind::word || tokens[i].text.size() > 3) continue;
        const std::string word = asciiLower(tokens[i].text);
        if (word != "the" && word != "to" && word != "a" && word != "an") continue;
        if (overrides_.contains(word)) continue;  // a user pronunciation wins
        const bool vowelNext = nextWord[i] < tokens.size() && startsWithVowel(*phonemes[nextWord[i]]);
        // Compares the contents of the optional string view, so an untagged word is never a
        // determiner.
        const bool determiner = tags[i] == Tag("DT");
        // "the" and "to" change whatever their tag, while "a" and "an" change only when tagged DT
        // and otherwise keep their looked-up phonemes.
        if (word == "the") phonemes[i] = vowelNext ? "\u00F0i" : "\u00F0\u0259";
        else if (word == "to") phonemes[i] = vowelNext ? "t\u028A" : "t\u0259";
        else if (word == "a" && determiner) phonemes[i] = "\u0250";
        else if (word == "an" && determiner) phonemes[i] = "\u0259n";
    }
}

std::string KokoroPhonemizer::join(const std::vector<Token>& tokens,
                                   const std::vector<std::optional<std::string>>& phonemes) {
    std::string out;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const Token& token = tokens[i];
        switch (token.kind) {
        case Token::Kind::word: {
            // Missing or empty phonemes add nothing, not even a separating space.
            if (!phonemes[i] || phonemes[i]->empty()) break;
            if (!out.empty()) {
                auto last = lastCharacter(out);
                // Inserts a space between spoken words unless the output already ends in white
                // space or kept punctuation. So "(" followed by a word gets no space, and neither
                // does "." unless a white-space token came between them.
                if (!text::hasWhiteSpaceProperty(text::decodeUtf8(last, 0).codePoint) && !isKept(last)) out += ' ';
            }
            out += *phonemes[i];
            break;
        }
        case Token::Kind::punct:
            // Punctuation outside the kept list vanishes entirely.
            if (isKept(token.text)) out += token.text;
            break;
        case Token::Kind::whitespace:
            // A white-space token adds at most one space, and none at the very start.
            if (!out.empty() && out.back() != ' ') out += ' ';
            break;
        }
    }
    return out;
}

}  // namespace parlowen
