/*
 * Builds and runs a byte-level BPE encoder. load reads a JSON vocabulary and a merges text file.
 * create ranks the merges by their position and compiles the special-token and pre-tokenising
 * patterns, and buildSymbolTable numbers every byte and merge result so merging works on integers.
 * encode cuts text at special-token matches, encodeSegment cuts each gap with the pre-tokenising
 * pattern, and encodePiece turns a piece's bytes into alphabet symbols, merges them by rank and
 * emits the ids of the symbols a map holds. The tables are filled once inside create and only read
 * afterwards, and each encode call keeps its own Scratch buffers.
 */
#include "Auralith/tts/cosyvoice3/Qwen2BpeTokenizer.h"

#include <algorithm>
#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/text/Unicode.h"
#include "platform/values/Files.h"
#include "platform/values/Json.h"

namespace auralith {

namespace {

using platform::text::Regex;

// Indexed by the Error::Case value in toError, so its order has to follow the order of the enum's
// cases.
constexpr std::array<const char*, 4> kTokenizerCaseNames = {"fileNotFound", "invalidJSON", "missingField",
                                                   "regexCompileFailed"};

// Converts a tokenizer Error to the platform error and wraps it as a failed Result, the form
// create and load return.
std::unexpected<platform::Error> fail(Qwen2BpeTokenizer::Error error) { return platform::fail(toError(error)); }

// Maps each byte to one character: printable bytes keep their own code point, and the rest take
// code points from U+0100 upward in byte order. Bytes 0 to 32 are all unprintable, so byte 0 gets
// U+0100 and the space (byte 32) gets U+0120; byte 127 is the next unprintable one and gets
// U+0121. No entry is U+0020, which the pair keys rely on.
const std::array<std::string, 256>& alphabet() {
    // Built once on first use, thread-safely, and kept for the process.
    static const std::array<std::string, 256> table = [] {
        std::array<std::string, 256> out;
        char32_t next = 0x100;
        for (int b = 0; b < 256; ++b) {
            // Bytes 33-126, 161-172 and 174-255 map to themselves; the 68 bytes 0-32, 127-160 and
            // 173 take the shifted code points.
            const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
            platform::text::appendUtf8(out[static_cast<std::size_t>(b)], printable ? static_cast<char32_t>(b) : next++);
        }
        return out;
    }();
    return table;
}

// Rank of a pair with no merge. It is larger than any merge index, so the minimum search in
// encodePiece never picks it while a real pair exists.
constexpr std::int64_t kNoRank = std::numeric_limits<std::int64_t>::max();

// The pair a merges line names: split at its first space after any leading
// spaces; the right part keeps everything after that space. Nothing unless
// both parts are non-empty.
std::optional<std::pair<std::string, std::string>> mergeOfLine(std::string_view line) {
    const auto start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    line.remove_prefix(start);
    const auto space = line.find(' ');
    // A line of one word, or one whose first space is its last character (as in "trail "), is not
    // a merge.
    if (space == std::string_view::npos || space + 1 == line.size()) return std::nullopt;
    return std::pair{std::string(line.substr(0, space)), std::string(line.substr(space + 1))};
}

}  // namespace

// Only the three text-bearing cases append text; the final return covers a kind value outside the
// enum's cases.
std::string Qwen2BpeTokenizer::Error::description() const {
    switch (kind) {
        case Case::fileNotFound: return "file not found: " + text;
        case Case::invalidJSON: return "invalid JSON: " + text;
        case Case::missingField: return "missing field: " + text;
        case Case::regexCompileFailed: return "failed to compile pretokenize regex";
    }
    return "tokenizer error";
}

// The case's position is the code and its name from kTokenizerCaseNames the label; the message
// comes from description().
platform::Error toError(const Qwen2BpeTokenizer::Error& error) {
    return platform::Error::make(kQwen2BpeTokenizerErrorDomain, static_cast<int>(error.kind),
                                 kTokenizerCaseNames[static_cast<std::size_t>(error.kind)], error.description());
}

const std::string& Qwen2BpeTokenizer::byteAlphabet(std::uint8_t b) { return alphabet()[b]; }

platform::Result<std::shared_ptr<const Qwen2BpeTokenizer>> Qwen2BpeTokenizer::create(
    TextMap<std::int32_t> vocab, const std::vector<std::pair<std::string, std::string>>& merges,
    TextMap<std::int32_t> specialTokens) {
    TextMap<std::int64_t> ranks;
    ranks.reserve(merges.size());
    // Rank is the merge's index in the list. A pair listed twice keeps its later index because
    // insert_or_assign overwrites, and buildSymbolTable overwrites pairMerges_ the same way, so
    // both tables agree.
    for (std::size_t i = 0; i < merges.size(); ++i)
        ranks.insert_or_assign(merges[i].first + " " + merges[i].second, static_cast<std::int64_t>(i));

    std::optional<Regex> specialPattern;
    // With no special tokens specialPattern_ stays empty and encode skips the split step.
    if (!specialTokens.empty()) {
        std::vector<std::string_view> keys;
        keys.reserve(specialTokens.size());
        for (const auto& [key, id] : specialTokens) keys.push_back(key);
        // Longest first, so a token never loses to one of its prefixes.
        std::ranges::stable_sort(keys, std::greater<>{}, [](std::string_view k) {
            return platform::text::graphemeCount(k);
        });
        // Each key is escaped and then joined with '|', so token text is matched literally; with
        // the longest first, "[A][B]" is tried before "[A]".
        std::string pattern;
        for (const auto key : keys) {
            if (!pattern.empty()) pattern += '|';
            pattern += Regex::escapedPattern(key);
        }
        auto compiled = Regex::compile(pattern);
        if (!compiled) return platform::fail(compiled.error());
        specialPattern = std::move(*compiled);
    }

    auto pretokenizeRegex = Regex::compile(pretokenizePattern);
    if (!pretokenizeRegex) return fail(Error::regexCompileFailed());

    // The constructor is private, so a raw new is used instead of make_shared. The object stays
    // mutable here because buildSymbolTable must fill the symbol tables before it is handed out as
    // const.
    std::shared_ptr<Qwen2BpeTokenizer> tokenizer(new Qwen2BpeTokenizer(
        std::move(vocab), std::move(ranks), std::move(specialTokens), std::move(specialPattern),
        std::move(*pretokenizeRegex)));
    tokenizer->buildSymbolTable(merges);
    return std::shared_ptr<const Qwen2BpeTokenizer>(std::move(tokenizer));
}

// Returns the existing id for a known text, otherwise the next free id, which is
// symbolTexts_.size() before the push. Ids therefore stay dense indexes into symbolTexts_ and
// tokenOfSymbol_.
std::uint32_t Qwen2BpeTokenizer::intern(const std::string& symbol) {
    const auto [it, added] = symbolIds_.try_emplace(symbol, static_cast<std::uint32_t>(symbolTexts_.size()));
    if (added) symbolTexts_.push_back(symbol);
    return it->second;
}

void Qwen2BpeTokenizer::buildSymbolTable(const std::vector<std::pair<std::string, std::string>>& merges) {
    symbolIds_.reserve(256 + merges.size());
    symbolTexts_.reserve(256 + merges.size());
    pairMerges_.reserve(merges.size());
    // Interned first and all distinct, so the 256 alphabet characters get ids 0 to 255.
    for (int b = 0; b < 256; ++b) byteSymbols_[static_cast<std::size_t>(b)] = intern(alphabet()[static_cast<std::size_t>(b)]);
    // Symbols never hold U+0020 (the alphabet has no space), so a pair key
    // joined by a space names exactly one pair of symbols that can occur.
    for (std::size_t i = 0; i < merges.size(); ++i) {
        const auto& [left, right] = merges[i];
        const auto l = intern(left);
        const auto r = intern(right);
        // The joined text is interned even when no vocabulary entry holds it, so every symbol a
        // merge can produce has an id.
        const auto m = intern(left + right);
        // The key packs the two 32-bit ids into one 64-bit integer, with the left id in the high
        // half.
        pairMerges_.insert_or_assign(std::uint64_t{l} << 32 | r, PairMerge{static_cast<std::int64_t>(i), m});
    }
    // Symbols found in neither map keep the default TokenOf with present false, which makes
    // encodePiece drop them. The vocabulary is checked before the special tokens.
    tokenOfSymbol_.resize(symbolTexts_.size());
    for (std::size_t id = 0; id < symbolTexts_.size(); ++id) {
        if (const auto found = vocab_.find(symbolTexts_[id]); found != vocab_.end())
            tokenOfSymbol_[id] = {found->second, true};
        else if (const auto special = specialTokens_.find(symbolTexts_[id]); special != specialTokens_.end())
            tokenOfSymbol_[id] = {special->second, true};
    }
}

platform::Result<std::shared_ptr<const Qwen2BpeTokenizer>> Qwen2BpeTokenizer::load(
    const std::filesystem::path& directory, TextMap<std::int32_t> specialTokens) {
    const auto vocabFile = directory / "vocab.json";
    const auto mergesFile = directory / "merges.txt";
    std::error_code ec;
    // Existence is checked before reading so that a missing file reports fileNotFound with its
    // path. The error_code overload does not throw, and an error there counts as missing.
    if (!std::filesystem::exists(vocabFile, ec)) return fail(Error::fileNotFound(vocabFile));
    if (!std::filesystem::exists(mergesFile, ec)) return fail(Error::fileNotFound(mergesFile));

    auto vocabBytes = platform::readFile(vocabFile);
    if (!vocabBytes) return platform::fail(vocabBytes.error());
    auto json = platform::decodeJson(*vocabBytes);
    if (!json) return platform::fail(json.error());
    // Anything other than a JSON object, such as an array, is rejected with the same message as a
    // non-integer value.
    if (!json->is_object()) return fail(Error::invalidJSON("vocab.json is not {String: Int}"));
    TextMap<std::int32_t> vocab;
    vocab.reserve(json->size());
    for (const auto& [token, value] : json->items()) {
        if (!value.is_number_integer()) return fail(Error::invalidJSON("vocab.json is not {String: Int}"));
        // Ids are 32-bit throughout; a wider one would silently change.
        const bool fits = value.is_number_unsigned()
                              ? value.get<std::uint64_t>() <= std::uint64_t{std::numeric_limits<std::int32_t>::max()}
                              : value.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                                    value.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
        // Unsigned JSON values are compared as uint64 and signed ones as int64, so 2147483648
        // fails and -2147483648 passes.
        if (!fits) return fail(Error::invalidJSON("vocab.json id of " + token + " does not fit in 32 bits"));
        // Once the range check has passed, the narrowing cast cannot change the value.
        vocab.insert_or_assign(token, static_cast<std::int32_t>(value.get<std::int64_t>()));
    }

    auto mergesBytes = platform::readFile(mergesFile);
    if (!mergesBytes) return platform::fail(mergesBytes.error());
    // A view over mergesBytes without a copy, so it is only valid while mergesBytes lives.
    const std::string_view text(reinterpret_cast<const char*>(mergesBytes->data()), mergesBytes->size());
    // Invalid UTF-8 is reported as a platform file read error, not as a tokenizer error.
    if (!platform::text::isValidUtf8(text))
        return platform::fail(
            platform::fileError(platform::FileErrorCode::readFailed, "Could not read", mergesFile, "not UTF-8 text"));

    std::vector<std::pair<std::string, std::string>> merges;
    merges.reserve(140000);
    bool firstLine = true;
    std::size_t at = 0;
    // Lines are split at '\n' only; a '\r' before it stays in the line and ends up in the
    // right-hand symbol.
    while (at < text.size()) {
        // When no '\n' remains, find gives npos and min makes the line run to the end; at then
        // passes size and the loop stops.
        const auto end = std::min(text.find('\n', at), text.size());
        const auto line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty()) continue;
        // Only the first non-empty line may be a version header.
        const bool header = firstLine && line.starts_with('#');
        // Only a non-empty line clears firstLine, so leading blank lines don't use up the header
        // check, as with the test's file that begins with "\n#version".
        firstLine = false;
        if (header) continue;
        // Lines that mergeOfLine rejects are skipped silently and take no rank, so ranks count
        // accepted lines only.
        if (auto merge = mergeOfLine(line)) merges.push_back(std::move(*merge));
    }
    return create(std::move(vocab), merges, std::move(specialTokens));
}

// Returns views into text, so the caller must keep text alive. Unlike encodeSegment, it also keeps
// empty matches.
std::vector<std::string_view> Qwen2BpeTokenizer::pretokenize(std::string_view text) const {
    std::vector<std::string_view> pieces;
    for (const auto& match : pretokenizeRegex_.allMatches(text)) pieces.push_back(match.range().of(text));
    return pieces;
}

// Buffers reused for every piece of one encode call, so merging does not allocate per piece.
// symbols and ranks hold the current state; next, nextRanks and origin hold the state being built.
struct Qwen2BpeTokenizer::Scratch {
    std::vector<std::uint32_t> symbols;
    std::vector<std::uint32_t> next;
    std::vector<std::int64_t> ranks;
    std::vector<std::int64_t> nextRanks;
    std::vector<std::uint32_t> origin;
};

// Special tokens are matched on the whole text first, and the gaps between matches are encoded as
// ordinary text.
std::vector<std::int32_t> Qwen2BpeTokenizer::encode(std::string_view text) const {
    std::vector<std::int32_t> out;
    if (text.empty()) return out;
    Scratch scratch;
    if (!specialPattern_) {
        encodeSegment(text, scratch, out);
        return out;
    }
    std::size_t previousEnd = 0;
    for (const auto& match : specialPattern_->allMatches(text)) {
        const auto range = match.range();
        // Pre-tokenising never runs across a special token.
        if (range.begin > previousEnd)
            encodeSegment(text.substr(previousEnd, range.begin - previousEnd), scratch, out);
        // Only a match that is itself a key yields an id.
        if (const auto found = specialTokens_.find(range.of(text)); found != specialTokens_.end())
            out.push_back(found->second);
        previousEnd = range.end;
    }
    // Covers the text after the last match, or the whole text when nothing matched.
    if (previousEnd < text.size()) encodeSegment(text.substr(previousEnd), scratch, out);
    return out;
}

void Qwen2BpeTokenizer::encodeSegment(std::string_view segment, Scratch& scratch,
                                      std::vector<std::int32_t>& out) const {
    // Empty matches are skipped, so no zero-byte piece reaches encodePiece.
    for (const auto& match : pretokenizeRegex_.allMatches(segment)) {
        const auto range = match.range();
        if (range.size() > 0) encodePiece(range.of(segment), scratch, out);
    }
}

// Starts from one symbol per byte. It then repeatedly takes the pair with the lowest rank and
// merges all of that pair's non-overlapping occurrences, until no adjacent pair has a merge. The
// surviving symbols are then mapped to ids.
void Qwen2BpeTokenizer::encodePiece(std::string_view piece, Scratch& scratch, std::vector<std::int32_t>& out) const {
    auto& symbols = scratch.symbols;
    auto& ranks = scratch.ranks;
    symbols.clear();
    for (const char c : piece) symbols.push_back(byteSymbols_[static_cast<std::uint8_t>(c)]);

    auto rankOf = [&](std::uint32_t left, std::uint32_t right) {
        const auto found = pairMerges_.find(std::uint64_t{left} << 32 | right);
        return found == pairMerges_.end() ? kNoRank : found->second.rank;
    };

    // ranks[i] is the rank of the pair (symbols[i], symbols[i + 1]); after a
    // pass only pairs next to a merged symbol are looked up again.
    ranks.clear();
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) ranks.push_back(rankOf(symbols[i], symbols[i + 1]));

    constexpr std::uint32_t kMerged = std::numeric_limits<std::uint32_t>::max();
    // A one-byte piece skips merging; with two or more symbols, ranks has symbols.size() - 1
    // entries and is never empty.
    while (symbols.size() >= 2) {
        std::size_t best = 0;
        for (std::size_t i = 1; i < ranks.size(); ++i)
            if (ranks[i] < ranks[best]) best = i;  // strictly lower: the leftmost of equal ranks wins
        // Stops when even the lowest rank is kNoRank, meaning no adjacent pair has a merge.
        if (ranks[best] == kNoRank) break;
        const auto left = symbols[best];
        const auto right = symbols[best + 1];
        // The pair at best has a real rank, so this find cannot miss.
        const auto merged = pairMerges_.find(std::uint64_t{left} << 32 | right)->second.merged;

        // Every occurrence, left to right without overlap, in this one pass.
        auto& next = scratch.next;
        auto& origin = scratch.origin;
        next.clear();
        origin.clear();
        // Example: symbols a a a with the merge (a, a) give next [aa, a] and origin [kMerged, 2].
        // The pair starting at index 1 was consumed by the merge, so the third a stays alone.
        for (std::size_t i = 0; i < symbols.size();) {
            if (symbols[i] == left && i + 1 < symbols.size() && symbols[i + 1] == right) {
                next.push_back(merged);
                // kMerged marks a new symbol; every other entry records the old index it came
                // from, so its old rank can be reused.
                origin.push_back(kMerged);
                i += 2;
            } else {
                next.push_back(symbols[i]);
                origin.push_back(static_cast<std::uint32_t>(i));
                ++i;
            }
        }
        auto& nextRanks = scratch.nextRanks;
        nextRanks.clear();
        // Only pairs touching a merged symbol need a new lookup. If neither symbol was merged,
        // they came from adjacent old indexes i and i + 1, so ranks[i] still applies.
        for (std::size_t k = 0; k + 1 < next.size(); ++k) {
            // Two untouched neighbours were neighbours before: their rank stands.
            if (origin[k] != kMerged && origin[k + 1] != kMerged)
                nextRanks.push_back(ranks[origin[k]]);
            else
                nextRanks.push_back(rankOf(next[k], next[k + 1]));
        }
        // Swapping keeps the old buffers and their capacity in scratch for the next pass.
        symbols.swap(next);
        ranks.swap(nextRanks);
    }

    // Symbols without a vocabulary or special-token id are dropped silently.
    for (const auto symbol : symbols)
        if (const auto& token = tokenOfSymbol_[symbol]; token.present) out.push_back(token.id);
}

}  // namespace auralith
