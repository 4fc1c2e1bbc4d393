/*
 * Builds and queries a pronunciation dictionary. parse splits the text at every line-break scalar,
 * validates each "word=phonemes" line and turns the pronunciation into one token per grapheme with
 * single-space separators; load reads a file, checks that it is UTF-8, drops a byte-order mark and
 * then parses. The constructor composes each word to NFC, builds a lower-case index and a
 * normalised-key index using choose, and freezes all three maps behind a shared pointer to const
 * data. phonemes searches the exact, lower-case and normalised maps in that order.
 */
#include "Auralith/tts/TtsCustomLexicon.h"

#include <fmt/format.h>

#include "Auralith/tts/TtsCore.h"
#include "platform/text/Unicode.h"
#include "platform/values/Files.h"

namespace auralith {

namespace text = platform::text;

namespace {

// The lexicon's own apostrophes: the word-counting five and U+2019.
const TtsCharacterSet& lexiconApostrophes() {
    // Built once by copying the shared five and adding U+2019, so the word-counting set itself
    // stays without U+2019.
    static const TtsCharacterSet set = [] {
        TtsCharacterSet s = apostrophes();
        s.insert("\u2019");
        return s;
    }();
    return set;
}

std::string lowerKey(std::string_view word) { return text::nfc(text::lowercased(word)); }

// One token per character; a run of white space between characters is one " ".
TtsCustomLexicon::Tokens phonemeTokens(std::string_view pronunciation) {
    TtsCustomLexicon::Tokens tokens;
    // White space separates the groups, and the " " token is added only between groups, so leading
    // or trailing blanks add no token.
    for (std::string_view group : text::whiteSpaceSeparatedWords(pronunciation)) {
        if (!tokens.empty()) tokens.emplace_back(" ");
        const auto bounds = text::graphemeBoundaries(group);
        for (std::size_t i = 0; i + 1 < bounds.size(); ++i)
            tokens.emplace_back(group.substr(bounds[i], bounds[i + 1] - bounds[i]));
    }
    return tokens;
}

platform::Error formatError(std::size_t line, std::string_view what) {
    return toError(TTSError::processingFailed(fmt::format("Invalid lexicon format at line {}: {}", line, what)));
}

// Each key's tokens come from its canonical candidate (the word already equal
// to the key), else from any; ties go to the word that sorts first.
void choose(std::map<std::string, TtsCustomLexicon::Candidate, std::less<>>& chosen, const std::string& indexKey,
            TtsCustomLexicon::Candidate candidate) {
    // try_emplace stores the first candidate for a key, and later candidates replace it only under
    // the canonical-then-byte-order rules below.
    auto [it, inserted] = chosen.try_emplace(indexKey, candidate);
    if (inserted) return;
    auto& current = it->second;
    // A canonical candidate beats a non-canonical one whatever their order, and a non-canonical
    // newcomer never displaces a canonical one. For example, "Apple" and "APPLE" both give the key
    // "apple" and neither is canonical, so the byte comparison keeps "APPLE" because 'P' sorts
    // before 'p'.
    if (candidate.isCanonical != current.isCanonical) {
        if (candidate.isCanonical) current = std::move(candidate);
        return;
    }
    // Keys are in composed form, so byte order is the scalar order of that form.
    if (candidate.key < current.key) current = std::move(candidate);
}

TtsCustomLexicon::Entries tokensOf(std::map<std::string, TtsCustomLexicon::Candidate, std::less<>>&& chosen) {
    TtsCustomLexicon::Entries out;
    for (auto& [key, candidate] : chosen) out.emplace(key, std::move(candidate.phonemes));
    return out;
}

}  // namespace

std::string TtsCustomLexicon::normalizedKey(std::string_view word) {
    const std::string lowered = text::lowercased(word);
    std::string key;
    const auto bounds = text::graphemeBoundaries(lowered);
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        const std::string_view character = std::string_view(lowered).substr(bounds[i], bounds[i + 1] - bounds[i]);
        // Each of the six apostrophe graphemes becomes an ASCII "'", so curly and modifier
        // apostrophes share one key.
        if (lexiconApostrophes().contains(character)) {
            key += '\'';
            continue;
        }
        for (std::size_t at = 0; at < character.size();) {
            const auto d = text::decodeUtf8(character, at);
            const char32_t c = d.codePoint;
            // Invalid scalars are dropped as well, so a word made only of punctuation, such as
            // "!!!", ends with an empty key.
            if (d.valid && (text::isLetter(c) || text::isMark(c) || text::isDecimalDigit(c) || c == U'\''))
                key.append(character.substr(at, d.length));
            at += d.length;
        }
    }
    // Composing at the end merges a letter and a mark that were appended separately, for example
    // "a" followed by U+0301 becomes U+00E1.
    return text::nfc(key);
}

TtsCustomLexicon::TtsCustomLexicon(Entries entries) {
    std::map<std::string, Candidate, std::less<>> lower, normalized;
    Entries composed;
    // Composing first makes canonically equivalent spellings collide, and insert_or_assign keeps
    // the one whose original spelling comes last in the map's byte order.
    for (auto& [word, tokens] : entries) composed.insert_or_assign(text::nfc(word), std::move(tokens));
    for (const auto& [word, tokens] : composed) {
        const std::string lowered = lowerKey(word);
        choose(lower, lowered, {word, tokens, word == lowered});
        const std::string key = normalizedKey(word);
        // Words with an empty normalised key stay out of that index, so they are found only
        // exactly or by lower case.
        if (!key.empty()) choose(normalized, key, {word, tokens, word == key});
    }
    data_ = std::make_shared<const Data>(Data{std::move(composed), tokensOf(std::move(lower)), tokensOf(std::move(normalized))});
}

platform::Result<TtsCustomLexicon> TtsCustomLexicon::parse(std::string_view source) {
    Entries entries;
    std::size_t lineNumber = 0;
    std::size_t lineStart = 0;
    for (std::size_t at = 0;; ) {
        // Every line-break scalar ends a line (so CR LF also gives an empty line).
        bool lineEnds = at >= source.size();
        std::size_t next = at;
        if (!lineEnds) {
            const auto d = text::decodeUtf8(source, at);
            next = at + d.length;
            lineEnds = d.valid && text::isNewline(d.codePoint);
            if (!lineEnds) {
                at = next;
                continue;
            }
        }
        ++lineNumber;
        // The slice ends before the break scalar, and trimming white space means an indented "#"
        // still marks a comment.
        const std::string_view line = text::trimmedView(source.substr(lineStart, at - lineStart), text::CharacterSet::whitespaces);
        if (!line.empty() && line.front() != '#') {
            // Only the first '=' splits the line, so any later ones become phoneme tokens; "x=a=b"
            // gives a, = and b.
            const auto equals = line.find('=');
            if (equals == std::string_view::npos) return platform::fail(formatError(lineNumber, "missing '=' separator"));
            const std::string word(text::trimmedView(line.substr(0, equals), text::CharacterSet::whitespaces));
            const std::string_view pronunciation =
                text::trimmedView(line.substr(equals + 1), text::CharacterSet::whitespaces);
            if (word.empty()) return platform::fail(formatError(lineNumber, "empty word"));
            if (pronunciation.empty())
                return platform::fail(formatError(lineNumber, fmt::format("empty phonemes for '{}'", word)));
            Tokens tokens = phonemeTokens(pronunciation);
            if (tokens.empty())
                return platform::fail(formatError(lineNumber, fmt::format("no valid phonemes for '{}'", word)));
            entries.insert_or_assign(text::nfc(word), std::move(tokens));
        }
        // The loop stops once the line that reached the end of the source is handled; otherwise
        // the next line starts just past the break scalar.
        if (at >= source.size()) break;
        at = lineStart = next;
    }
    return TtsCustomLexicon(std::move(entries));
}

platform::Result<TtsCustomLexicon> TtsCustomLexicon::load(const std::filesystem::path& path) {
    auto bytes = platform::readFile(path);
    if (!bytes) return platform::fail(bytes.error());
    std::string_view source(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!text::isValidUtf8(source))
        return platform::fail(platform::fileError(platform::FileErrorCode::readFailed, "Could not read", path,
                                                  "cannot be read as UTF-8 text"));
    // A byte-order mark from an editor is no part of the first word.
    if (source.starts_with("\xEF\xBB\xBF")) source.remove_prefix(3);
    return parse(source);
}

TtsCustomLexicon TtsCustomLexicon::merged(const TtsCustomLexicon& other) const {
    // Copies this lexicon's composed entries, overlays the other's, then rebuilds every index
    // through the constructor so that lookups reflect both.
    Entries entries = data_->entries;
    for (const auto& [word, tokens] : other.entries()) entries.insert_or_assign(word, tokens);
    return TtsCustomLexicon(std::move(entries));
}

const TtsCustomLexicon::Tokens* TtsCustomLexicon::phonemes(std::string_view word) const {
    const auto find = [](const Entries& index, std::string_view key) -> const Tokens* {
        const auto it = index.find(key);
        return it != index.end() ? &it->second : nullptr;
    };
    if (const Tokens* exact = find(data_->entries, text::nfc(word))) return exact;
    if (const Tokens* lower = find(data_->lowercaseEntries, lowerKey(word))) return lower;
    const std::string key = normalizedKey(word);
    // An empty key returns null without a search, since no entry is stored under it.
    if (!key.empty()) return find(data_->normalizedEntries, key);
    return nullptr;
}

}  // namespace auralith
