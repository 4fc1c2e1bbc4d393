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

constexpr std::array<const char*, 4> kCaseNames = {"fileNotFound", "invalidJSON", "missingField",
                                                   "regexCompileFailed"};

std::unexpected<platform::Error> fail(Qwen2BpeTokenizer::Error error) { return platform::fail(toError(error)); }

const std::array<std::string, 256>& alphabet() {
    // Built once on first use, thread-safely, and kept for the process.
    static const std::array<std::string, 256> table = [] {
        std::array<std::string, 256> out;
        char32_t next = 0x100;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
            platform::text::appendUtf8(out[static_cast<std::size_t>(b)], printable ? static_cast<char32_t>(b) : next++);
        }
        return out;
    }();
    return table;
}

// A symbol of a piece being merged: a byte range of the piece's byte form.
// Merges only join neighbours, so every symbol stays one contiguous range.
struct Symbol {
    std::uint32_t begin;
    std::uint32_t end;
};

constexpr std::int64_t kNoRank = std::numeric_limits<std::int64_t>::max();

// The pair a merges line names: split at its first space after any leading
// spaces; the right part keeps everything after that space. Nothing unless
// both parts are non-empty.
std::optional<std::pair<std::string, std::string>> mergeOfLine(std::string_view line) {
    const auto start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    line.remove_prefix(start);
    const auto space = line.find(' ');
    if (space == std::string_view::npos || space + 1 == line.size()) return std::nullopt;
    return std::pair{std::string(line.substr(0, space)), std::string(line.substr(space + 1))};
}

}  // namespace

std::string Qwen2BpeTokenizer::Error::description() const {
    switch (kind) {
        case Case::fileNotFound: return "file not found: " + text;
        case Case::invalidJSON: return "invalid JSON: " + text;
        case Case::missingField: return "missing field: " + text;
        case Case::regexCompileFailed: return "failed to compile pretokenize regex";
    }
    return "tokenizer error";
}

platform::Error toError(const Qwen2BpeTokenizer::Error& error) {
    return platform::Error::make(kQwen2BpeTokenizerErrorDomain, static_cast<int>(error.kind),
                                 kCaseNames[static_cast<std::size_t>(error.kind)], error.description());
}

const std::string& Qwen2BpeTokenizer::byteAlphabet(std::uint8_t b) { return alphabet()[b]; }

platform::Result<std::shared_ptr<const Qwen2BpeTokenizer>> Qwen2BpeTokenizer::create(
    TextMap<std::int32_t> vocab, const std::vector<std::pair<std::string, std::string>>& merges,
    TextMap<std::int32_t> specialTokens) {
    TextMap<std::int64_t> ranks;
    ranks.reserve(merges.size());
    for (std::size_t i = 0; i < merges.size(); ++i)
        ranks.insert_or_assign(merges[i].first + " " + merges[i].second, static_cast<std::int64_t>(i));

    std::optional<Regex> specialPattern;
    if (!specialTokens.empty()) {
        std::vector<std::string_view> keys;
        keys.reserve(specialTokens.size());
        for (const auto& [key, id] : specialTokens) keys.push_back(key);
        // Longest first, so a token never loses to one of its prefixes.
        std::ranges::stable_sort(keys, std::greater<>{}, [](std::string_view k) {
            return platform::text::graphemeCount(k);
        });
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

    return std::shared_ptr<const Qwen2BpeTokenizer>(new Qwen2BpeTokenizer(
        std::move(vocab), std::move(ranks), std::move(specialTokens), std::move(specialPattern),
        std::move(*pretokenizeRegex)));
}

platform::Result<std::shared_ptr<const Qwen2BpeTokenizer>> Qwen2BpeTokenizer::load(
    const std::filesystem::path& directory, TextMap<std::int32_t> specialTokens) {
    const auto vocabFile = directory / "vocab.json";
    const auto mergesFile = directory / "merges.txt";
    std::error_code ec;
    if (!std::filesystem::exists(vocabFile, ec)) return fail(Error::fileNotFound(vocabFile));
    if (!std::filesystem::exists(mergesFile, ec)) return fail(Error::fileNotFound(mergesFile));

    auto vocabBytes = platform::readFile(vocabFile);
    if (!vocabBytes) return platform::fail(vocabBytes.error());
    auto json = platform::decodeJson(*vocabBytes);
    if (!json) return platform::fail(json.error());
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
        if (!fits) return fail(Error::invalidJSON("vocab.json id of " + token + " does not fit in 32 bits"));
        vocab.insert_or_assign(token, static_cast<std::int32_t>(value.get<std::int64_t>()));
    }

    auto mergesBytes = platform::readFile(mergesFile);
    if (!mergesBytes) return platform::fail(mergesBytes.error());
    const std::string_view text(reinterpret_cast<const char*>(mergesBytes->data()), mergesBytes->size());
    if (!platform::text::isValidUtf8(text))
        return platform::fail(
            platform::fileError(platform::FileErrorCode::readFailed, "Could not read", mergesFile, "not UTF-8 text"));

    std::vector<std::pair<std::string, std::string>> merges;
    merges.reserve(140000);
    bool firstLine = true;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = std::min(text.find('\n', at), text.size());
        const auto line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty()) continue;
        // Only the first non-empty line may be a version header.
        const bool header = firstLine && line.starts_with('#');
        firstLine = false;
        if (header) continue;
        if (auto merge = mergeOfLine(line)) merges.push_back(std::move(*merge));
    }
    return create(std::move(vocab), merges, std::move(specialTokens));
}

std::vector<std::string_view> Qwen2BpeTokenizer::pretokenize(std::string_view text) const {
    std::vector<std::string_view> pieces;
    for (const auto& match : pretokenizeRegex_.allMatches(text)) pieces.push_back(match.range().of(text));
    return pieces;
}

std::vector<std::int32_t> Qwen2BpeTokenizer::encode(std::string_view text) const {
    std::vector<std::int32_t> out;
    if (text.empty()) return out;
    if (!specialPattern_) {
        encodeSegment(text, out);
        return out;
    }
    std::size_t previousEnd = 0;
    for (const auto& match : specialPattern_->allMatches(text)) {
        const auto range = match.range();
        // Pre-tokenising never runs across a special token.
        if (range.begin > previousEnd) encodeSegment(text.substr(previousEnd, range.begin - previousEnd), out);
        if (const auto found = specialTokens_.find(range.of(text)); found != specialTokens_.end())
            out.push_back(found->second);
        previousEnd = range.end;
    }
    if (previousEnd < text.size()) encodeSegment(text.substr(previousEnd), out);
    return out;
}

void Qwen2BpeTokenizer::encodeSegment(std::string_view segment, std::vector<std::int32_t>& out) const {
    for (const auto& match : pretokenizeRegex_.allMatches(segment)) {
        const auto range = match.range();
        if (range.size() > 0) encodePiece(range.of(segment), out);
    }
}

void Qwen2BpeTokenizer::encodePiece(std::string_view piece, std::vector<std::int32_t>& out) const {
    const auto& table = alphabet();
    std::string form;
    form.reserve(piece.size() * 2);
    std::vector<Symbol> symbols;
    symbols.reserve(piece.size());
    for (const char c : piece) {
        const auto& letter = table[static_cast<std::uint8_t>(c)];
        const auto begin = static_cast<std::uint32_t>(form.size());
        form += letter;
        symbols.push_back({begin, static_cast<std::uint32_t>(form.size())});
    }
    auto textOf = [&](const Symbol& s) { return std::string_view(form).substr(s.begin, s.end - s.begin); };

    std::string key;
    auto rankOf = [&](const Symbol& left, const Symbol& right) {
        key.assign(textOf(left));
        key += ' ';
        key += textOf(right);
        const auto found = mergeRanks_.find(std::string_view(key));
        return found == mergeRanks_.end() ? kNoRank : found->second;
    };

    // ranks[i] is the rank of the pair (symbols[i], symbols[i + 1]); a pass
    // looks only at pairs next to a merged symbol again.
    std::vector<std::int64_t> ranks;
    ranks.reserve(symbols.size());
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) ranks.push_back(rankOf(symbols[i], symbols[i + 1]));

    std::vector<Symbol> next;
    std::vector<std::int64_t> nextRanks;
    std::vector<std::uint32_t> origin;  // per new symbol: its old index, or kMerged
    constexpr std::uint32_t kMerged = std::numeric_limits<std::uint32_t>::max();
    while (symbols.size() >= 2) {
        std::size_t best = 0;
        for (std::size_t i = 1; i < ranks.size(); ++i)
            if (ranks[i] < ranks[best]) best = i;  // strictly lower: the leftmost of equal ranks wins
        if (ranks[best] == kNoRank) break;
        const auto left = textOf(symbols[best]);
        const auto right = textOf(symbols[best + 1]);

        next.clear();
        origin.clear();
        for (std::size_t i = 0; i < symbols.size();) {
            if (i + 1 < symbols.size() && textOf(symbols[i]) == left && textOf(symbols[i + 1]) == right) {
                next.push_back({symbols[i].begin, symbols[i + 1].end});
                origin.push_back(kMerged);
                i += 2;
            } else {
                next.push_back(symbols[i]);
                origin.push_back(static_cast<std::uint32_t>(i));
                ++i;
            }
        }
        nextRanks.clear();
        for (std::size_t k = 0; k + 1 < next.size(); ++k) {
            // Two untouched neighbours were neighbours before: their rank stands.
            if (origin[k] != kMerged && origin[k + 1] != kMerged)
                nextRanks.push_back(ranks[origin[k]]);
            else
                nextRanks.push_back(rankOf(next[k], next[k + 1]));
        }
        symbols.swap(next);
        ranks.swap(nextRanks);
    }

    for (const auto& symbol : symbols) {
        const auto text = textOf(symbol);
        if (const auto found = vocab_.find(text); found != vocab_.end())
            out.push_back(found->second);
        else if (const auto special = specialTokens_.find(text); special != specialTokens_.end())
            out.push_back(special->second);
    }
}

}  // namespace auralith
