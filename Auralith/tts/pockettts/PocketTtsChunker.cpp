#include "Auralith/tts/pockettts/PocketTtsChunker.h"

#include <array>
#include <optional>

#include "platform/text/Unicode.h"

namespace auralith::PocketTtsChunker {

namespace {

namespace text = platform::text;

// A token count kept in a form that adds up: when no piece spans the start
// of a word, a text's best segmentation is its words' segmentations side by
// side, and it exists only when every word has one; otherwise the tokenizer
// falls back to single-scalar pieces over the whole text. So each word is
// encoded once and candidates are counted by summing (a near-tie between
// segmentations of a word could in principle round differently inside a
// longer sum; real vocabularies' scores are far apart for that).
struct Tally {
    std::int64_t segmented = 0;
    std::int64_t fallback = 0;
    bool covered = true;

    std::int64_t value() const { return covered ? segmented : fallback; }
    Tally operator+(const Tally& other) const {
        return {segmented + other.segmented, fallback + other.fallback, covered && other.covered};
    }
};

class Counter {
public:
    explicit Counter(const SentencePieceTokenizer& tokenizer)
        : tokenizer_(tokenizer), additive_(tokenizer.piecesStayWithinWords()) {}

    Tally count(std::string_view s) const {
        if (s.empty()) return {};
        if (!additive_) return {static_cast<std::int64_t>(tokenizer_.encode(s).size()), 0, true};
        Tally total;
        std::string segment;
        std::size_t begin = 0;
        while (true) {
            const std::size_t space = s.find(' ', begin);
            const std::string_view part = s.substr(begin, space == std::string_view::npos ? s.npos : space - begin);
            segment.assign(kWordStartMark);
            segment.append(part);
            Tally one;
            if (auto ids = tokenizer_.segment(segment))
                one.segmented = static_cast<std::int64_t>(ids->size());
            else
                one.covered = false;
            one.fallback = static_cast<std::int64_t>(tokenizer_.fallback(segment).size());
            total = total + one;
            if (space == std::string_view::npos) break;
            begin = space + 1;
        }
        return total;
    }

    // The count of `a + " " + b` (of `b` when `a` is empty).
    Tally joined(std::string_view a, const Tally& countA, std::string_view b, const Tally& countB) const {
        if (a.empty()) return countB;
        if (additive_) return countA + countB;
        std::string both(a);
        both += ' ';
        both += b;
        return count(both);
    }

private:
    const SentencePieceTokenizer& tokenizer_;
    bool additive_;
};

struct Piece {
    std::string text;
    Tally tokens;
};

bool isOneOf(std::string_view character, std::string_view marks) {
    return character.size() == 1 && marks.find(character[0]) != std::string_view::npos;
}

char32_t firstScalar(std::string_view character) { return text::decodeUtf8(character, 0).codePoint; }

bool isNumberCharacter(std::string_view character) {
    return !character.empty() && text::hasNumericType(firstScalar(character));
}

std::vector<std::string_view> graphemes(std::string_view s) {
    const auto bounds = text::graphemeBoundaries(s);
    std::vector<std::string_view> out;
    out.reserve(bounds.size());
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) out.push_back(s.substr(bounds[i], bounds[i + 1] - bounds[i]));
    return out;
}

// The pieces between " " characters, empty ones left out.
std::vector<std::string_view> spaceSeparatedWords(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t begin = 0;
    while (begin <= s.size()) {
        const std::size_t space = s.find(' ', begin);
        const std::size_t end = space == std::string_view::npos ? s.size() : space;
        if (end > begin) words.push_back(s.substr(begin, end - begin));
        if (space == std::string_view::npos) break;
        begin = space + 1;
    }
    return words;
}

const std::array<std::string_view, 35> kAbbreviations{
    "dr",  "mr",  "mrs",  "ms",   "prof",   "sr",  "jr",  "st",  "vs",  "etc", "inc", "ltd",
    "co",  "corp", "dept", "univ", "govt",  "approx", "avg", "est", "gen", "gov", "hon", "sgt",
    "cpl", "pvt", "capt", "lt",   "col",  "maj",  "cmdr", "adm", "rev", "sen", "rep"};

bool isAbbreviation(std::string_view word) {
    const std::string lower = text::lowercased(word);
    for (const auto abbreviation : kAbbreviations)
        if (abbreviation == lower) return true;
    return false;
}

// Whether the "." just appended to `current` ends a sentence; `next` is the
// character after it in the text, if any.
bool periodEndsSentence(std::string_view current, std::optional<std::string_view> next) {
    std::string_view w = text::trimmedView(current, text::CharacterSet::whitespaces);
    if (!w.empty()) w.remove_suffix(1);  // the period
    const auto words = spaceSeparatedWords(w);
    const std::string_view last = words.empty() ? w : words.back();
    if (isAbbreviation(last)) return false;
    const auto lastCharacters = graphemes(last);
    if (lastCharacters.size() == 1 && text::isUppercase(firstScalar(lastCharacters[0]))) return false;
    if (next && isNumberCharacter(*next)) return false;
    return true;
}

void emitTrimmed(std::vector<std::string>& out, std::string& current) {
    const std::string_view trimmed = text::trimmedView(current, text::CharacterSet::whitespaces);
    if (!trimmed.empty()) out.emplace_back(trimmed);
    current.clear();
}

std::vector<Piece> packWordPieces(std::string_view clause, const Counter& counter, int budget) {
    const auto words = spaceSeparatedWords(clause);
    if (words.size() < 2) return {{std::string(clause), counter.count(clause)}};
    std::vector<Piece> out;
    std::string current;
    Tally currentTokens;
    for (const auto word : words) {
        const Tally wordTokens = counter.count(word);
        const Tally candidate = counter.joined(current, currentTokens, word, wordTokens);
        if (candidate.value() > budget && !current.empty()) {
            out.push_back({std::move(current), currentTokens});
            current.assign(word);
            currentTokens = wordTokens;
        } else {
            if (!current.empty()) current += ' ';
            current += word;
            currentTokens = candidate;
        }
    }
    if (!current.empty()) out.push_back({std::move(current), currentTokens});
    return out;
}

std::vector<Piece> packClausePieces(std::string_view sentence, const Counter& counter, int budget) {
    std::vector<Piece> out;
    std::string current;
    Tally currentTokens;
    for (auto& clause : splitClauses(sentence)) {
        const Tally clauseTokens = counter.count(clause);
        const Tally candidate = counter.joined(current, currentTokens, clause, clauseTokens);
        if (candidate.value() > budget) {
            if (!current.empty()) out.push_back({std::move(current), currentTokens});
            if (clauseTokens.value() > budget) {
                for (auto& piece : packWordPieces(clause, counter, budget)) out.push_back(std::move(piece));
                current.clear();
                currentTokens = {};
            } else {
                current = std::move(clause);
                currentTokens = clauseTokens;
            }
        } else {
            if (!current.empty()) current += ' ';
            current += clause;
            currentTokens = candidate;
        }
    }
    if (!current.empty()) out.push_back({std::move(current), currentTokens});
    if (out.empty()) out.push_back({std::string(sentence), counter.count(sentence)});
    return out;
}

std::vector<std::string> textsOf(std::vector<Piece> pieces) {
    std::vector<std::string> out;
    out.reserve(pieces.size());
    for (auto& piece : pieces) out.push_back(std::move(piece.text));
    return out;
}

}  // namespace

std::int64_t tokenCount(std::string_view s, const SentencePieceTokenizer& tokenizer) {
    return static_cast<std::int64_t>(tokenizer.encode(s).size());
}

std::vector<std::string> splitSentences(std::string_view s) {
    std::vector<std::string> out;
    std::string current;
    const auto characters = graphemes(s);
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const std::string_view character = characters[i];
        current += character;
        if (!isOneOf(character, ".!?")) continue;
        if (character == "." &&
            !periodEndsSentence(current, i + 1 < characters.size() ? std::optional(characters[i + 1]) : std::nullopt))
            continue;
        emitTrimmed(out, current);
    }
    emitTrimmed(out, current);
    return out;
}

std::vector<std::string> splitClauses(std::string_view s) {
    std::vector<std::string> out;
    std::string current;
    const auto characters = graphemes(s);
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const std::string_view character = characters[i];
        current += character;
        if (!isOneOf(character, ",;:")) continue;
        const bool thousandsSeparator = character == "," && i > 0 && i + 1 < characters.size() &&
                                        isNumberCharacter(characters[i - 1]) && isNumberCharacter(characters[i + 1]);
        if (!thousandsSeparator) emitTrimmed(out, current);
    }
    emitTrimmed(out, current);
    return out;
}

std::vector<std::string> packClauses(std::string_view s, const SentencePieceTokenizer& tokenizer, int budget) {
    return textsOf(packClausePieces(s, Counter(tokenizer), budget));
}

std::vector<std::string> packWords(std::string_view s, const SentencePieceTokenizer& tokenizer, int budget) {
    return textsOf(packWordPieces(s, Counter(tokenizer), budget));
}

std::vector<std::string> chunkText(std::string_view input, const SentencePieceTokenizer& tokenizer, int budget) {
    const Counter counter(tokenizer);
    const std::string t(text::trimmedView(input, text::CharacterSet::whitespacesAndNewlines));
    if (counter.count(t).value() <= budget) return {t};

    std::vector<Piece> pieces;
    for (auto& sentence : splitSentences(t)) {
        const Tally tokens = counter.count(sentence);
        if (tokens.value() <= budget)
            pieces.push_back({std::move(sentence), tokens});
        else
            for (auto& piece : packClausePieces(sentence, counter, budget)) pieces.push_back(std::move(piece));
    }

    std::vector<std::string> chunks;
    std::string current;
    Tally currentTokens;
    for (auto& piece : pieces) {
        const Tally candidate = counter.joined(current, currentTokens, piece.text, piece.tokens);
        if (candidate.value() > budget) {
            if (!current.empty()) chunks.push_back(std::move(current));
            current = std::move(piece.text);
            currentTokens = piece.tokens;
        } else {
            if (!current.empty()) current += ' ';
            current += piece.text;
            currentTokens = candidate;
        }
    }
    if (!current.empty()) chunks.push_back(std::move(current));
    if (chunks.empty()) return {t};
    return chunks;
}

}  // namespace auralith::PocketTtsChunker
