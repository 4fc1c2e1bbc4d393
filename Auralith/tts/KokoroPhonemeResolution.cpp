// Where a word's Kokoro tokens come from: the lexicon maps, the English suffix
// rules over the lower-case map, a grapheme-to-phoneme model, number words and
// letter names, in that order.

#include <algorithm>
#include <charconv>

#include "Auralith/tts/KokoroChunker.h"
#include "Auralith/tts/KokoroChunkerInternal.h"
#include "Auralith/tts/TtsCore.h"
#include "platform/text/Unicode.h"

namespace auralith {

namespace text = platform::text;
using Tokens = KokoroChunker::Tokens;

namespace chunker_detail {

// Every byte below 0x80 means the text is plain ASCII, so callers can count and slice it by bytes
// and skip grapheme segmentation; an empty string counts as ASCII.
bool isAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::size_t characterCount(std::string_view s) { return isAscii(s) ? s.size() : text::graphemeCount(s); }

// Takes the first decoded scalar on its own when the string ends there or the next byte is ASCII,
// and asks for grapheme boundaries only otherwise, so a base letter followed by a combining mark
// stays one character.
std::string_view firstCharacter(std::string_view s) {
    if (s.empty()) return s;
    const auto first = text::decodeUtf8(s, 0);
    // A zero length from decodeUtf8 is taken as one byte, so a non-empty string never yields an
    // empty first character.
    const std::size_t length = first.length == 0 ? 1 : first.length;
    if (length == s.size() || static_cast<unsigned char>(s[length]) < 0x80) return s.substr(0, length);
    const auto boundaries = text::graphemeBoundaries(s);
    // boundaries[1] is taken as the end of the first cluster; if there are fewer than two
    // boundaries, the whole string is returned.
    return s.substr(0, boundaries.size() > 1 ? boundaries[1] : s.size());
}

// An ASCII last byte is a character by itself; otherwise the slice starts at the second-to-last
// boundary, which is the start of the final cluster.
std::string_view lastCharacter(std::string_view s) {
    if (s.empty()) return s;
    if (static_cast<unsigned char>(s.back()) < 0x80) return s.substr(s.size() - 1);
    const auto boundaries = text::graphemeBoundaries(s);
    return s.substr(boundaries[boundaries.size() - 2]);
}

// Removes up to count trailing characters and stops early once the string is empty; for example,
// dropLastCharacters("runn", 1) gives "run".
std::string_view dropLastCharacters(std::string_view s, std::size_t count) {
    for (std::size_t i = 0; i < count && !s.empty(); ++i) s.remove_suffix(lastCharacter(s).size());
    return s;
}

// Returns null for an absent key, so callers can chain several lookups with "if (!entry)".
const Tokens* find(const LexiconWordMap& map, std::string_view key) {
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

}  // namespace chunker_detail

using namespace chunker_detail;

namespace {

using Set = std::set<std::string, std::less<>>;

// Only the token's first character is compared, so a multi-character token such as "ts" is classed
// by its "t".
bool firstCharacterIn(const std::string& token, std::initializer_list<std::string_view> set) {
    const auto first = firstCharacter(token);
    return std::find(set.begin(), set.end(), first) != set.end();
}

// The token before the last must start with a vowel for a final t to flap: {"w","A","t"} flaps
// because "A" is in the set, while {"s","t"} does not.
bool flapsAfterVowel(const Tokens& tokens) {
    return tokens.size() >= 2 && KokoroChunker::vowelPhonemes().contains(firstCharacter(tokens[tokens.size() - 2]));
}

// The deciding stem's entry: nothing when it filters to nothing.
template <class Suffix>
std::optional<Tokens> withSuffix(const Tokens& entry, const KokoroChunker::VocabularyTokens& vocabulary, Suffix suffix) {
    // Filtering runs before the suffix rule, so the last token that is in the vocabulary is the
    // one that picks the ending.
    auto tokens = KokoroChunker::filtered(entry, vocabulary);
    if (tokens.empty()) return std::nullopt;
    return suffix(std::move(tokens));
}

}  // namespace

// Built once, as a function-local static, with one set entry per UTF-8 scalar of the literal, so
// single-letter tokens and IPA vowels are looked up the same way.
const std::set<std::string, std::less<>>& KokoroChunker::vowelPhonemes() {
    static const Set set = [] {
        Set s;
        const std::string_view all = "AIOWYiu\u00E6\u0251\u0259\u025B\u026A\u0279\u028A\u028C";
        for (std::size_t i = 0; i < all.size();) {
            const auto d = text::decodeUtf8(all, i);
            s.emplace(all.substr(i, d.length));
            i += d.length;
        }
        return s;
    }();
    return set;
}

// Covers all 26 lower-case ASCII letters, so the .at() lookup for a single letter a–z in
// resolveWithModel cannot throw; it also backs number words that neither the lexicon nor the model
// can voice.
const std::map<std::string, Tokens, std::less<>>& KokoroChunker::letterNames() {
    static const std::map<std::string, Tokens, std::less<>> names = {
        {"a", {"e", "\u026A"}},
        {"b", {"b", "i"}},
        {"c", {"s", "i"}},
        {"d", {"d", "i"}},
        {"e", {"i"}},
        {"f", {"\u025B", "f"}},
        {"g", {"\u02A4", "i"}},
        {"h", {"e", "\u026A", "\u02A7"}},
        {"i", {"a", "\u026A"}},
        {"j", {"\u02A4", "e"}},
        {"k", {"k", "e"}},
        {"l", {"\u025B", "l"}},
        {"m", {"\u025B", "m"}},
        {"n", {"\u025B", "n"}},
        {"o", {"o"}},
        {"p", {"p", "i"}},
        {"q", {"k", "j", "u"}},
        {"r", {"\u0251", "r"}},
        {"s", {"\u025B", "s"}},
        {"t", {"t", "i"}},
        {"u", {"j", "u"}},
        {"v", {"v", "i"}},
        {"w", {"d", "\u028C", "b", "\u0259l", "j", "u"}},
        {"x", {"\u025B", "k", "s"}},
        {"y", {"w", "a", "\u026A"}},
        {"z", {"z", "i"}},
    };
    return names;
}

// Keeps order and duplicates and drops every token the vocabulary lacks, so the result may be
// empty: {"k","ʔ","t"} becomes {"k","t"} when "ʔ" is absent.
Tokens KokoroChunker::filtered(const Tokens& tokens, const VocabularyTokens& vocabularyTokens) {
    Tokens out;
    out.reserve(tokens.size());
    for (const auto& token : tokens)
        if (vocabularyTokens.contains(token)) out.push_back(token);
    return out;
}

// ASCII words are lower-cased by hand and keep only letters, digits and the apostrophe, so
// "U.S.A." gives "usa" and "#1" gives "1"; other words take the Unicode path below.
std::string KokoroChunker::lookupKey(std::string_view word) {
    std::string key;
    key.reserve(word.size());
    if (isAscii(word)) {
        for (char c : word) {
            if (c >= 'A' && c <= 'Z') key.push_back(static_cast<char>(c - 'A' + 'a'));
            else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\'') key.push_back(c);
        }
        return key;
    }
    // The whole word is lower-cased before filtering because lower-casing can change byte lengths,
    // so indexes into the original word would not line up.
    const std::string lowered = text::lowercased(word);
    for (std::size_t i = 0; i < lowered.size();) {
        const auto d = text::decodeUtf8(lowered, i);
        // A zero decoded length still advances one byte, which keeps the loop moving and drops an
        // invalid byte from the key.
        const std::size_t length = d.length == 0 ? 1 : d.length;
        const char32_t c = d.codePoint;
        if (d.valid && (c == U'\'' || text::isLetter(c) || text::isMark(c) || text::isDecimalDigit(c)))
            key.append(lowered, i, length);
        i += length;
    }
    return key;
}

// Tries three sources in order: the tokens as given, then those tokens mapped from IPA, then the
// scalar tokens mapped from IPA. If even one given token survives filtering, that partial list is
// returned and no mapping is tried.
Tokens KokoroChunker::overrideTokens(const TtsPhoneticOverride& override_, const VocabularyTokens& vocabularyTokens) {
    if (auto tokens = filtered(override_.tokens, vocabularyTokens); !tokens.empty()) return tokens;
    if (auto mapped = mapIpaTokensToVocabulary(override_.tokens, vocabularyTokens); !mapped.empty()) return mapped;
    if (!override_.scalarTokens.empty())
        if (auto mapped = mapIpaTokensToVocabulary(override_.scalarTokens, vocabularyTokens); !mapped.empty())
            return mapped;
    return {};
}

// A voiceless ending takes "s", a sibilant takes "ᵻ" then "z", and anything else takes "z"; for
// example, cat {"k","æ","t"} ends in "t" and becomes "…t s".
Tokens KokoroChunker::pluralSuffix(Tokens tokens) {
    if (tokens.empty() || tokens.back().empty()) return tokens;
    // last is a reference into tokens and is read only before the first push_back, because pushing
    // can reallocate and leave it dangling.
    const auto& last = tokens.back();
    if (firstCharacterIn(last, {"p", "t", "k", "f", "\u03B8"})) {
        tokens.push_back("s");
    } else if (firstCharacterIn(last, {"s", "z", "\u0283", "\u0292", "\u02A7", "\u02A4"})) {
        tokens.push_back("\u1D7B");
        tokens.push_back("z");
    } else {
        tokens.push_back("z");
    }
    return tokens;
}

// A voiceless ending takes "t", "d" takes "ᵻd", and "t" takes "ᵻd" after turning into "ɾ" when a
// vowel precedes it. For example, wait {"w","A","t"} becomes {"w","A","ɾ","ᵻ","d"}.
Tokens KokoroChunker::pastSuffix(Tokens tokens) {
    if (tokens.empty() || tokens.back().empty()) return tokens;
    const auto& last = tokens.back();
    if (firstCharacterIn(last, {"p", "k", "f", "\u03B8", "\u0283", "s", "\u02A7"})) {
        tokens.push_back("t");
    } else if (firstCharacterIn(last, {"d"})) {
        tokens.push_back("\u1D7B");
        tokens.push_back("d");
    } else if (firstCharacterIn(last, {"t"})) {
        // The flap test reads the token before last while "t" is still in place, and only then
        // replaces it.
        if (flapsAfterVowel(tokens)) {
            tokens.pop_back();
            tokens.push_back("\u027E");
        }
        tokens.push_back("\u1D7B");
        tokens.push_back("d");
    } else {
        tokens.push_back("d");
    }
    return tokens;
}

// Any verb adds "ɪ ŋ", and a final t after a vowel flaps first: get {"ɡ","ɛ","t"} becomes
// {"ɡ","ɛ","ɾ","ɪ","ŋ"}.
Tokens KokoroChunker::progressiveSuffix(Tokens tokens) {
    if (tokens.empty() || tokens.back().empty()) return tokens;
    if (firstCharacterIn(tokens.back(), {"t"}) && flapsAfterVowel(tokens)) {
        tokens.pop_back();
        tokens.push_back("\u027E");
    }
    tokens.push_back("\u026A");
    tokens.push_back("\u014B");
    return tokens;
}

// Each found stem decides the result, and a stem whose entry filters to nothing gives nullopt
// without trying the later steps. Suffixes are ASCII, so cutting bytes off the end is exact even
// for non-ASCII stems.
std::optional<Tokens> KokoroChunker::stemPlural(std::string_view key, const LexiconWordMap& wordToPhonemes,
                                                const VocabularyTokens& vocabularyTokens) {
    const std::size_t length = characterCount(key);
    if (length < 3 || !key.ends_with('s')) return std::nullopt;
    const auto decide = [&](const Tokens& entry) { return withSuffix(entry, vocabularyTokens, pluralSuffix); };
    // Words ending in "ss" skip the plain "-s" cut, so "class" never reaches "clas".
    if (!key.ends_with("ss"))
        if (const auto* entry = find(wordToPhonemes, key.substr(0, key.size() - 1))) return decide(*entry);
    // "buses" misses "buse" here and falls through to "bus" via "es"; "ies" words are kept for the
    // "y" step.
    if (key.ends_with("'s") || (length >= 5 && key.ends_with("es") && !key.ends_with("ies")))
        if (const auto* entry = find(wordToPhonemes, key.substr(0, key.size() - 2))) return decide(*entry);
    // "cities" misses "citie", skips the "es" step, and finds "cit" + "y" = "city".
    if (length >= 5 && key.ends_with("ies"))
        if (const auto* entry = find(wordToPhonemes, std::string(key.substr(0, key.size() - 3)) + "y"))
            return decide(*entry);
    return std::nullopt;
}

std::optional<Tokens> KokoroChunker::stemPast(std::string_view key, const LexiconWordMap& wordToPhonemes,
                                              const VocabularyTokens& vocabularyTokens) {
    // Dropping only the "d" comes first, so "baked" finds "bake" before "bak" is tried.
    if (characterCount(key) < 5 || !key.ends_with("ed")) return std::nullopt;
    const auto decide = [&](const Tokens& entry) { return withSuffix(entry, vocabularyTokens, pastSuffix); };
    if (const auto* entry = find(wordToPhonemes, key.substr(0, key.size() - 1))) return decide(*entry);
    // Stops "eed" words after the one-letter cut: "agreed" may match "agree" but never falls back
    // to "agre".
    if (key.ends_with("eed")) return std::nullopt;
    if (const auto* entry = find(wordToPhonemes, key.substr(0, key.size() - 2))) return decide(*entry);
    return std::nullopt;
}

std::optional<Tokens> KokoroChunker::stemProgressive(std::string_view key, const LexiconWordMap& wordToPhonemes,
                                                     const VocabularyTokens& vocabularyTokens) {
    const std::size_t length = characterCount(key);
    // For five-character keys only stem + "e" is tried below, so "using" can match "use" but never
    // "us".
    if (length < 5 || !key.ends_with("ing")) return std::nullopt;
    const auto decide = [&](const Tokens& entry) { return withSuffix(entry, vocabularyTokens, progressiveSuffix); };
    const std::string_view stem = key.substr(0, key.size() - 3);
    if (length >= 6)
        if (const auto* entry = find(wordToPhonemes, stem)) return decide(*entry);
    // "baking" gives "bak" + "e" = "bake".
    if (const auto* entry = find(wordToPhonemes, std::string(stem) + "e")) return decide(*entry);
    if (length < 6) return std::nullopt;
    // Consonants whose doubling before "-ing" is undone; only single-byte final letters can match.
    static constexpr std::string_view doubled = "bcdgklmnprstvxz";
    const auto last = lastCharacter(stem);
    const auto beforeLast = lastCharacter(dropLastCharacters(stem, 1));
    const bool doubledLetter = characterCount(stem) >= 2 && last == beforeLast && last.size() == 1 &&
                               doubled.find(last[0]) != std::string_view::npos;
    // "running" gives "runn", which goes back to "run"; "panicking" gives "panick", which ends in
    // "ck" and goes back to "panic".
    if (characterCount(stem) >= 2 && (doubledLetter || stem.ends_with("ck")))
        if (const auto* entry = find(wordToPhonemes, dropLastCharacters(stem, 1))) return decide(*entry);
    return std::nullopt;
}

// Accepts only a non-empty key made entirely of decimal digits, spells it out and splits it into
// lower-case words; in the tests, "42" gives {"forty","two"}.
std::optional<std::vector<std::string>> KokoroChunker::numberWords(std::string_view key) {
    if (key.empty()) return std::nullopt;
    for (std::size_t i = 0; i < key.size();) {
        const auto d = text::decodeUtf8(key, i);
        if (!d.valid || !text::isDecimalDigit(d.codePoint)) return std::nullopt;
        i += d.length;
    }
    std::int64_t value = 0;
    // from_chars reads ASCII digits only, so other Unicode decimal digits are rejected here, and
    // so is any value above the int64_t maximum, such as 9223372036854775808.
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), value);
    if (error != std::errc() || end != key.data() + key.size()) return std::nullopt;
    const auto spelled = spellOutFormatter().string(value);
    if (!spelled) return std::nullopt;
    const std::string lowered = text::lowercased(*spelled);
    std::vector<std::string> words;
    std::string current;
    // current is cleared after the move because a moved-from string is left in a valid but
    // unspecified state.
    const auto cut = [&] {
        if (!current.empty()) words.push_back(std::move(current));
        current.clear();
    };
    for (std::size_t i = 0; i < lowered.size();) {
        const auto d = text::decodeUtf8(lowered, i);
        const std::size_t length = d.length == 0 ? 1 : d.length;
        // Hyphens and whitespace both split words, and runs of separators add no empty words.
        if (d.codePoint == U'-' || text::isWhitespaceOrNewline(d.codePoint) || text::isNewline(d.codePoint)) cut();
        else current.append(lowered, i, length);
        i += length;
    }
    cut();
    if (words.empty()) return std::nullopt;
    return words;
}

namespace chunker_detail {

// Lookup order is the case-sensitive map with the raw word, then the case-sensitive map with the
// key, then the lower-case map with the key, then the plural, past and progressive rules.
// decided=false sends the caller to the model path.
LocalResolution resolveWithoutModel(std::string_view word, std::string_view key, const LexiconWordMap& wordToPhonemes,
                                    const LexiconWordMap& caseSensitiveWordToPhonemes,
                                    const KokoroChunker::VocabularyTokens& vocabularyTokens,
                                    KokoroChunker::MissingWords& missing) {
    const Tokens* entry = find(caseSensitiveWordToPhonemes, word);
    if (!entry) entry = find(caseSensitiveWordToPhonemes, key);
    if (!entry) entry = find(wordToPhonemes, key);
    auto decided = [&](std::optional<Tokens> suffixed) -> LocalResolution {
        // Filters again because a suffix rule can add tokens the vocabulary lacks. An entry that
        // filters to nothing is recorded as missing without asking the model.
        auto tokens = KokoroChunker::filtered(*suffixed, vocabularyTokens);
        if (!tokens.empty()) return {true, std::move(tokens)};
        missing.emplace(key);
        return {true, std::nullopt};
    };
    if (entry) return decided(*entry);
    // A rule that finds no usable stem returns nullopt, so the next rule is still tried.
    if (auto t = KokoroChunker::stemPlural(key, wordToPhonemes, vocabularyTokens)) return decided(std::move(t));
    if (auto t = KokoroChunker::stemPast(key, wordToPhonemes, vocabularyTokens)) return decided(std::move(t));
    if (auto t = KokoroChunker::stemProgressive(key, wordToPhonemes, vocabularyTokens)) return decided(std::move(t));
    return {false, std::nullopt};
}

namespace {

// The model's tokens for `word`: the English model's as they came, the
// multilingual model's mapped onto the vocabulary. Kept in `answers`.
platform::Task<platform::Result<std::optional<Tokens>>> askModel(std::string word,
                                                                 std::optional<MultilingualG2PLanguage> language,
                                                                 const KokoroChunker::VocabularyTokens& vocabulary,
                                                                 KokoroChunker::Services services,
                                                                 KokoroChunker::ModelAnswers* answers) {
    // word is held by value because the coroutine suspends; vocabulary and answers are references
    // and must outlive it. Cached answers include absent ones, while errors return before caching.
    if (answers)
        if (const auto it = answers->find(word); it != answers->end()) co_return it->second;
    std::optional<Tokens> answer;
    if (language) {
        auto result = co_await services.multilingualG2PModel.phonemize(word, *language);
        if (!result) co_return platform::fail(result.error());
        // Only a present multilingual answer is mapped, and the mapped list may be empty.
        if (*result) answer = mapIpaTokensToVocabulary(**result, vocabulary);
    } else {
        auto result = co_await services.g2pModel.phonemize(word);
        if (!result) co_return platform::fail(result.error());
        answer = std::move(*result);
    }
    if (answers) answers->emplace(word, answer);
    co_return answer;
}

}  // namespace

// Order: the model on the whole key, then spelled-out number words, then a letter name, then
// missing. Model errors return at once without recording the key as missing.
platform::Task<platform::Result<std::optional<Tokens>>> resolveWithModel(
    std::string key, const LexiconWordMap& wordToPhonemes, const KokoroChunker::VocabularyTokens& vocabularyTokens,
    KokoroChunker::MissingWords& missing, std::optional<MultilingualG2PLanguage> language,
    KokoroChunker::Services services, KokoroChunker::ModelAnswers* answers) {
    using Out = std::optional<Tokens>;
    {
        auto answer = co_await askModel(key, language, vocabularyTokens, services, answers);
        if (!answer) co_return platform::fail(answer.error());
        if (*answer && !(*answer)->empty()) {
            auto tokens = KokoroChunker::filtered(**answer, vocabularyTokens);
            if (!tokens.empty()) co_return Out{std::move(tokens)};
            // With a language set, a non-empty answer that filters to nothing ends as missing.
            // Without one, the key goes on to number words, since the English model's answer for
            // "42" may hold no vocabulary token.
            if (language) {
                missing.emplace(key);
                co_return Out{};
            }
        }
    }
    if (auto numbers = KokoroChunker::numberWords(key)) {
        Tokens tokens;
        bool complete = true;
        for (std::size_t i = 0; complete && i < numbers->size(); ++i) {
            const auto& number = (*numbers)[i];
            Tokens own;
            // A lexicon entry, even one that filters to nothing, stops the model from being asked
            // for that word.
            if (const auto* entry = find(wordToPhonemes, number)) {
                own = KokoroChunker::filtered(*entry, vocabularyTokens);
            } else {
                auto answer = co_await askModel(number, language, vocabularyTokens, services, answers);
                if (!answer) co_return platform::fail(answer.error());
                if (*answer) own = KokoroChunker::filtered(**answer, vocabularyTokens);
                if (own.empty())
                    if (const auto it = KokoroChunker::letterNames().find(number); it != KokoroChunker::letterNames().end())
                        own = KokoroChunker::filtered(it->second, vocabularyTokens);
            }
            // One unvoiceable word abandons the whole number, which then goes on to the
            // letter-name step.
            if (own.empty()) {
                complete = false;
                break;
            }
            if (i > 0) tokens.push_back(" ");
            tokens.insert(tokens.end(), own.begin(), own.end());
        }
        if (complete) {
            // The final filter drops the " " separator when the vocabulary lacks it, joining
            // "forty" and "two" directly.
            tokens = KokoroChunker::filtered(tokens, vocabularyTokens);
            if (!tokens.empty()) co_return Out{std::move(tokens)};
            missing.emplace(key);
            co_return Out{};
        }
    }
    // Keys are already lower-cased, so "W" arrives here as "w".
    if (key.size() == 1 && key[0] >= 'a' && key[0] <= 'z') {
        auto tokens = KokoroChunker::filtered(KokoroChunker::letterNames().at(key), vocabularyTokens);
        if (!tokens.empty()) co_return Out{std::move(tokens)};
    }
    missing.emplace(key);
    co_return Out{};
}

}  // namespace chunker_detail

// Maps, vocabulary and missing are referenced across suspension and must stay alive until the task
// completes. A decided local result, even nullopt, never reaches the model.
platform::Task<platform::Result<std::optional<Tokens>>> KokoroChunker::resolvePhonemes(
    std::string word, std::string key, const LexiconWordMap& wordToPhonemes,
    const LexiconWordMap& caseSensitiveWordToPhonemes, const VocabularyTokens& vocabularyTokens, MissingWords& missing,
    std::optional<MultilingualG2PLanguage> g2pLanguage, Services services, ModelAnswers* answers) {
    auto local = resolveWithoutModel(word, key, wordToPhonemes, caseSensitiveWordToPhonemes, vocabularyTokens, missing);
    if (local.decided) co_return std::move(local.tokens);
    co_return co_await resolveWithModel(std::move(key), wordToPhonemes, vocabularyTokens, missing, g2pLanguage,
                                        services, answers);
}

}  // namespace auralith
