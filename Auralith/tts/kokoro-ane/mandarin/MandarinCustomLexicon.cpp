/*
 * Builds a user lexicon of word readings and finds the longest entry at a position in text.
 * fromFile checks that the whole file is UTF-8, then hands it to fromText, which splits lines,
 * strips a byte-order mark and CRs, and collects raw fields under NFC keys. fromRawEntries then
 * parses every token through parseToken: an "@" token is checked character by character against
 * bopomofoSymbols, and any other token must be encodable numbered pinyin. The constructor
 * NFC-normalizes keys and records the longest key in grapheme clusters, which bounds the search in
 * longestMatch. merging goes back through the constructor, so that bound is recomputed.
 */
#include "Auralith/tts/kokoro-ane/mandarin/MandarinCustomLexicon.h"

#include <algorithm>

#include "platform/text/Unicode.h"
#include "platform/values/Files.h"

namespace auralith {

namespace {

namespace text = platform::text;

// Prefixes every message with the class name. It returns an unexpected, so callers either return
// it directly or take .error() when they need a bare error.
std::unexpected<KokoroAneError> failure(std::string message) {
    return std::unexpected(KokoroAneError::inputProcessingFailed("MandarinCustomLexicon: " + std::move(message)));
}

std::string inQuotes(std::string_view s) { return "'" + std::string(s) + "'"; }

}  // namespace

// Words that normalize to the same NFC key collapse into one entry; insert_or_assign lets the
// later one in the map's order win. The key length counts grapheme clusters, so "一心一意" gives 4.
MandarinCustomLexicon::MandarinCustomLexicon(Entries entries) {
    for (auto& [word, tokens] : entries) {
        std::string key = text::nfc(word);
        maxKeyCharCount_ = std::max(maxKeyCharCount_, static_cast<std::int64_t>(text::graphemeCount(key)));
        entries_.insert_or_assign(std::move(key), std::move(tokens));
    }
}

// One function-local instance, built on first use and shared by every caller.
const MandarinCustomLexicon& MandarinCustomLexicon::empty() {
    static const MandarinCustomLexicon lexicon;
    return lexicon;
}

// Built once. Each initial and final symbol is split into grapheme clusters, so a symbol of
// several characters adds each of them separately; tone digits 1 to 5 and the punctuation marks
// are then added as they stand.
const std::unordered_set<std::string>& MandarinCustomLexicon::bopomofoSymbols() {
    static const auto symbols = [] {
        std::unordered_set<std::string> set;
        auto addCharacters = [&](const std::string& s) {
            const auto bounds = text::graphemeBoundaries(s);
            for (std::size_t i = 0; i + 1 < bounds.size(); ++i) set.insert(s.substr(bounds[i], bounds[i + 1] - bounds[i]));
        };
        for (const auto& [pinyin, symbol] : MandarinBopomofoMap::initials()) addCharacters(symbol);
        for (const auto& [pinyin, symbol] : MandarinBopomofoMap::finals()) addCharacters(symbol);
        for (const char* digit : {"1", "2", "3", "4", "5"}) set.insert(digit);
        for (const auto& mark : MandarinBopomofoMap::punctuation()) set.insert(mark);
        return set;
    }();
    return symbols;
}

// Only the first character that is not in the set is reported; for example "zi4" fails on 'z'.
std::optional<KokoroAneError> MandarinCustomLexicon::validateBopomofo(std::string_view symbols, std::string_view word) {
    const auto bounds = text::graphemeBoundaries(symbols);
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        const std::string c(symbols.substr(bounds[i], bounds[i + 1] - bounds[i]));
        if (!bopomofoSymbols().contains(c))
            return failure(inQuotes(word) + " bopomofo token contains char " + inQuotes(c) + " that is not in the v1.1-zh vocab")
                .error();
    }
    return std::nullopt;
}

std::expected<MandarinCustomLexicon::Token, KokoroAneError> MandarinCustomLexicon::parseToken(std::string_view token,
                                                                                            std::string_view word) {
    if (token.empty()) return failure(inQuotes(word) + " has an empty token");
    // A leading "@" selects a bopomofo token, stored without the "@".
    if (token.front() == '@') {
        const std::string_view rest = token.substr(1);
        if (rest.empty()) return failure(inQuotes(word) + " has a bare '@' token");
        if (auto error = validateBopomofo(rest, word)) return std::unexpected(std::move(*error));
        return Token::makeBopomofo(std::string(rest));
    }
    auto syllable = MandarinPinyinNormalizer::parseNumbered(token);
    if (!syllable)
        return failure(inQuotes(word) + " has invalid pinyin token " + inQuotes(token) +
                       " (expected base+tone-digit, e.g. 'zi4')");
    // A syllable can parse and still have no bopomofo form, as "ng2" shows in the tests; this
    // rejects it here rather than at synthesis time.
    if (!MandarinBopomofoMap::bopomofo(*syllable))
        return failure(inQuotes(word) + " token " + inQuotes(token) + " parsed but MandarinBopomofoMap can't encode it");
    return Token::makeSyllable(std::move(*syllable));
}

// Stops at the first bad word or token, in the map's word order. Words are not normalized here;
// the constructor does that.
std::expected<MandarinCustomLexicon, KokoroAneError> MandarinCustomLexicon::fromRawEntries(
    const std::map<std::string, std::vector<std::string>>& rawEntries) {
    Entries entries;
    for (const auto& [word, rawTokens] : rawEntries) {
        if (word.empty()) return failure("empty word");
        if (rawTokens.empty()) return failure(inQuotes(word) + " has no tokens");
        std::vector<Token> tokens;
        tokens.reserve(rawTokens.size());
        for (const auto& raw : rawTokens) {
            auto token = parseToken(raw, word);
            if (!token) return std::unexpected(token.error());
            tokens.push_back(std::move(*token));
        }
        entries.emplace(word, std::move(tokens));
    }
    return MandarinCustomLexicon(std::move(entries));
}

std::expected<MandarinCustomLexicon, KokoroAneError> MandarinCustomLexicon::fromText(std::string_view input) {
    // A byte-order mark and CR LF line ends, as editors on other systems write them.
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (input.starts_with(bom)) input.remove_prefix(bom.size());

    std::map<std::string, std::vector<std::string>> raw;
    std::size_t lineNumber = 0;
    std::size_t position = 0;
    // The condition "<=" reads a final line that has no newline. When the input ends in '\n', the
    // last pass sees an empty line and skips it, and empty input yields one empty line, so the
    // result is an empty lexicon.
    while (position <= input.size()) {
        // find returns npos on the last line; min clamps it to the end.
        const std::size_t newline = std::min(input.find('\n', position), input.size());
        std::string_view line = input.substr(position, newline - position);
        position = newline + 1;
        ++lineNumber;
        if (line.ends_with('\r')) line.remove_suffix(1);

        const std::string_view trimmed = text::trimmedView(line, text::CharacterSet::whitespaces);
        // "#" marks a comment only at the start of a trimmed line, so "C#语言" keeps its "#".
        if (trimmed.empty() || trimmed.front() == '#') continue;
        const auto fields = text::whiteSpaceSeparatedWords(trimmed);
        if (fields.size() < 2)
            return failure("line " + std::to_string(lineNumber) + " has no tokens: " + inQuotes(trimmed));
        const std::string word(fields[0]);
        const std::string key = text::nfc(word);
        // Duplicates are found by NFC key, so two canonically equal spellings conflict. Tokens are
        // parsed only after every line has been read, so a line error is reported even when an
        // earlier line has a bad token.
        if (raw.contains(key))
            return failure("duplicate word " + inQuotes(word) + " on line " + std::to_string(lineNumber));
        raw.emplace(key, std::vector<std::string>(fields.begin() + 1, fields.end()));
    }
    return fromRawEntries(raw);
}

// A read error passes through unchanged. The UTF-8 check covers the whole file before any line is
// parsed.
platform::Result<MandarinCustomLexicon> MandarinCustomLexicon::fromFile(const std::filesystem::path& path) {
    auto bytes = platform::readFile(path);
    if (!bytes) return platform::fail(bytes.error());
    const std::string_view contents(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!text::isValidUtf8(contents))
        return platform::fail(toError(failure("file is not valid UTF-8 at " + path.string()).error()));
    auto lexicon = fromText(contents);
    if (!lexicon) return platform::fail(toError(lexicon.error()));
    return std::move(*lexicon);
}

MandarinCustomLexicon MandarinCustomLexicon::merging(const MandarinCustomLexicon& other) const {
    Entries merged = entries_;
    // The argument's tokens replace this lexicon's tokens for a shared word. Going through the
    // constructor recomputes maxKeyCharCount.
    for (const auto& [word, tokens] : other.entries_) merged.insert_or_assign(word, tokens);
    return MandarinCustomLexicon(std::move(merged));
}

// Tries lengths from min(characters left, longest key) down to 1. The candidate is NFC-normalized,
// so precomposed text matches a key written with a combining mark. The returned pointer points
// into entries_ and stays valid only while this lexicon is alive and unchanged.
std::optional<std::pair<std::size_t, const std::vector<MandarinCustomLexicon::Token>*>>
MandarinCustomLexicon::longestMatch(const std::vector<std::string>& characters, std::size_t start) const {
    if (entries_.empty() || start >= characters.size()) return std::nullopt;
    const std::size_t longest = std::min(characters.size() - start, static_cast<std::size_t>(maxKeyCharCount_));
    for (std::size_t k = longest; k >= 1; --k) {
        std::string candidate;
        for (std::size_t i = start; i < start + k; ++i) candidate += characters[i];
        if (auto it = entries_.find(text::nfc(candidate)); it != entries_.end()) return std::pair{k, &it->second};
    }
    return std::nullopt;
}

}  // namespace auralith
