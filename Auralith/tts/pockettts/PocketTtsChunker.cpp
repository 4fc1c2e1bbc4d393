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

// Walks the characters (grapheme clusters) of a text in order, one ahead.
// Boundaries are found a block at a time, blocks cut where two ASCII bytes
// meet (always a cluster boundary, except inside CR LF), so a long text needs
// no boundary table of its own size.
class Characters {
public:
    explicit Characters(std::string_view s) : s_(s) { fill(); }

    bool done() const { return index_ + 1 >= bounds_.size(); }
    std::string_view current() const { return at(index_); }
    std::size_t end() const { return blockStart_ + bounds_[index_ + 1]; }
    // The character after the current one, if any.
    std::optional<std::string_view> next() const {
        if (index_ + 2 < bounds_.size()) return at(index_ + 1);
        const std::size_t after = blockStart_ + bounds_.back();
        if (after >= s_.size()) return std::nullopt;
        return s_.substr(after, nextBlockEnd(after) - after).substr(0, firstCharacterLength(after));
    }
    void advance() {
        ++index_;
        if (index_ + 1 >= bounds_.size() && blockStart_ + bounds_.back() < s_.size()) {
            blockStart_ += bounds_.back();
            fill();
        }
    }

private:
    static constexpr std::size_t kBlock = 1024;

    static bool isAscii(char c) { return static_cast<unsigned char>(c) < 0x80; }

    std::size_t nextBlockEnd(std::size_t start) const {
        for (std::size_t p = std::min(s_.size(), start + kBlock); p < s_.size(); ++p)
            if (isAscii(s_[p - 1]) && isAscii(s_[p]) && !(s_[p - 1] == '\r' && s_[p] == '\n')) return p;
        return s_.size();
    }
    std::size_t firstCharacterLength(std::size_t start) const {
        const auto bounds = text::graphemeBoundaries(s_.substr(start, nextBlockEnd(start) - start));
        return bounds.size() > 1 ? bounds[1] : 0;
    }
    void fill() {
        bounds_ = text::graphemeBoundaries(s_.substr(blockStart_, nextBlockEnd(blockStart_) - blockStart_));
        index_ = 0;
    }
    std::string_view at(std::size_t i) const {
        return s_.substr(blockStart_ + bounds_[i], bounds_[i + 1] - bounds_[i]);
    }

    std::string_view s_;
    std::size_t blockStart_ = 0;
    std::vector<std::size_t> bounds_;
    std::size_t index_ = 0;
};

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
    if (text::graphemeCount(last) == 1 && text::isUppercase(firstScalar(last))) return false;
    if (next && isNumberCharacter(*next)) return false;
    return true;
}

// Hands on `current` without blanks at either end, unless nothing is left.
template <class Sink>
void emitTrimmed(Sink& sink, std::string_view current) {
    const std::string_view trimmed = text::trimmedView(current, text::CharacterSet::whitespaces);
    if (!trimmed.empty()) sink(trimmed);
}

// The sentences of `s` in order, trimmed, each handed to `sink` as it is found.
template <class Sink>
void forEachSentence(std::string_view s, Sink&& sink) {
    std::size_t begin = 0;  // of the current sentence
    for (Characters characters(s); !characters.done(); characters.advance()) {
        const std::string_view character = characters.current();
        if (!isOneOf(character, ".!?")) continue;
        const std::string_view current = s.substr(begin, characters.end() - begin);
        if (character == "." && !periodEndsSentence(current, characters.next())) continue;
        emitTrimmed(sink, current);
        begin = characters.end();
    }
    emitTrimmed(sink, s.substr(begin));
}

// Joins pieces one space apart while the result stays within the budget; a
// piece that does not fit starts the next chunk.
class Packer {
public:
    Packer(const Counter& counter, int budget) : counter_(counter), budget_(budget) {}

    void add(std::string_view text, const Tally& tokens) {
        const Tally candidate = counter_.joined(current_, currentTokens_, text, tokens);
        if (candidate.value() > budget_ && !current_.empty()) {
            flush();
            current_.assign(text);
            currentTokens_ = tokens;
            return;
        }
        if (!current_.empty()) current_ += ' ';
        current_ += text;
        currentTokens_ = candidate;
    }
    std::vector<Piece> finish() {
        flush();
        return std::move(out_);
    }

private:
    void flush() {
        if (!current_.empty()) out_.push_back({std::move(current_), currentTokens_});
        current_.clear();
        currentTokens_ = {};
    }

    const Counter& counter_;
    int budget_;
    std::vector<Piece> out_;
    std::string current_;
    Tally currentTokens_;
};

std::vector<Piece> packWordPieces(std::string_view clause, const Counter& counter, int budget) {
    const auto words = spaceSeparatedWords(clause);
    if (words.size() < 2) return {{std::string(clause), counter.count(clause)}};
    Packer packer(counter, budget);
    for (const auto word : words) packer.add(word, counter.count(word));
    return packer.finish();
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
    forEachSentence(s, [&](std::string_view sentence) { out.emplace_back(sentence); });
    return out;
}

std::vector<std::string> splitClauses(std::string_view s) {
    std::vector<std::string> out;
    auto sink = [&](std::string_view clause) { out.emplace_back(clause); };
    std::size_t begin = 0;  // of the current clause
    std::optional<std::string_view> previous;
    for (Characters characters(s); !characters.done(); previous = characters.current(), characters.advance()) {
        const std::string_view character = characters.current();
        if (!isOneOf(character, ",;:")) continue;
        if (character == ",") {
            const auto next = characters.next();
            const bool thousandsSeparator = previous && next && isNumberCharacter(*previous) && isNumberCharacter(*next);
            if (thousandsSeparator) continue;
        }
        emitTrimmed(sink, s.substr(begin, characters.end() - begin));
        begin = characters.end();
    }
    emitTrimmed(sink, s.substr(begin));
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
    const std::string_view t = text::trimmedView(input, text::CharacterSet::whitespacesAndNewlines);
    if (counter.count(t).value() <= budget) return {std::string(t)};

    // Sentences are packed as they are found, so a long text is never held
    // in pieces as well as in chunks.
    Packer packer(counter, budget);
    forEachSentence(t, [&](std::string_view sentence) {
        const Tally tokens = counter.count(sentence);
        if (tokens.value() <= budget) {
            packer.add(sentence, tokens);
            return;
        }
        for (const auto& piece : packClausePieces(sentence, counter, budget)) packer.add(piece.text, piece.tokens);
    });
    auto chunks = textsOf(packer.finish());
    if (chunks.empty()) return {std::string(t)};
    return chunks;
}

}  // namespace auralith::PocketTtsChunker
