/*
 * Turns text into token ids with a byte-pair encoder read from a tokenizer JSON file, and wraps
 * that encoder for the CTC model with errors of its own. Loading runs a file check, a read, a JSON
 * parse, then field-by-field checks that build a vocabulary, an ordered merge list and added
 * tokens; the constructor indexes each merge pair by its first position. Encoding splits text into
 * a leading word marker plus one symbol per character, merges the lowest-ranked adjacent pair
 * everywhere until no pair matches, then maps the symbols to ids. CtcTokenizer locates the folder,
 * checks for the file and hands encoding to a shared BpeTokenizer.
 */
#include "Auralith/asr/vocabulary/BpeTokenizer.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Auralith/foundation/CacheRoots.h"
#include "platform/text/Unicode.h"
#include "platform/values/Files.h"
#include "platform/values/Json.h"

namespace auralith {

namespace fs = std::filesystem;
namespace text = platform::text;
using platform::Json;
using platform::Result;

namespace {

constexpr std::string_view kWordMarker = "\u2581";
constexpr std::string_view kUnknown = "<unk>";

// Gives each case the name stored in the platform error; a value outside the enum yields an empty
// name.
std::string_view caseName(BpeTokenizerError::Case kind) {
    switch (kind) {
        case BpeTokenizerError::Case::fileNotFound: return "fileNotFound";
        case BpeTokenizerError::Case::invalidJSON: return "invalidJSON";
        case BpeTokenizerError::Case::missingField: return "missingField";
        case BpeTokenizerError::Case::unsupportedTokenizerType: return "unsupportedTokenizerType";
    }
    return "";
}

std::string_view caseName(CtcTokenizerError::Case kind) {
    switch (kind) {
        case CtcTokenizerError::Case::tokenizerNotFound: return "tokenizerNotFound";
        case CtcTokenizerError::Case::missingFile: return "missingFile";
        case CtcTokenizerError::Case::initializationFailed: return "initializationFailed";
        case CtcTokenizerError::Case::applicationSupportNotFound: return "applicationSupportNotFound";
    }
    return "";
}

// In nlohmann::json this is true for signed and unsigned integers and false for floats such as
// 1.0.
bool isIntegerValue(const Json& value) { return value.is_number_integer(); }

Result<std::shared_ptr<const BpeTokenizer>> failWith(BpeTokenizerError error) {
    return platform::fail(toError(error));
}

// One merge line: the text up to the first space after any leading spaces,
// and everything after that space; a line with no right part is no rule.
std::optional<std::pair<std::string, std::string>> mergeRule(std::string_view line) {
    // Leading spaces are skipped before the split, so "  x y" gives ("x", "y"); only the first
    // space splits, so "a b c" gives ("a", "b c") and "p  q" gives ("p", " q").
    const auto start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    line.remove_prefix(start);
    const auto space = line.find(' ');
    // A trailing space leaves an empty right part: "t " has its space at 1 and size 2, so it is
    // dropped, as is "single" with no space at all.
    if (space == std::string_view::npos || space + 1 >= line.size()) return std::nullopt;
    return std::pair{std::string(line.substr(0, space)), std::string(line.substr(space + 1))};
}

// Rebuilds the symbols with every non-overlapping occurrence of the pair,
// left to right, joined into one.
void mergeAll(std::vector<std::string>& symbols, const std::string& left, const std::string& right) {
    std::vector<std::string> out;
    out.reserve(symbols.size());
    for (std::size_t i = 0; i < symbols.size();) {
        // Matching restarts after a merged pair, so [a, a, a] with the pair (a, a) becomes [aa,
        // a], not [a, aa].
        if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
            out.push_back(left + right);
            i += 2;
        } else {
            out.push_back(std::move(symbols[i]));
            ++i;
        }
    }
    symbols = std::move(out);
}

}  // namespace

std::string BpeTokenizerError::description() const {
    switch (kind) {
        case Case::fileNotFound: return "tokenizer.json not found at " + payload;
        case Case::invalidJSON: return "Invalid JSON: " + payload;
        case Case::missingField: return "Missing required field: " + payload;
        case Case::unsupportedTokenizerType:
            return "Unsupported tokenizer type: " + payload + ". Only 'BPE' is supported.";
    }
    return {};
}

// The code is the enum's integer value, so callers compare it against static_cast<int>(Case).
platform::Error toError(const BpeTokenizerError& error) {
    return platform::Error::make(kBpeTokenizerErrorDomain, static_cast<int>(error.kind),
                                 std::string(caseName(error.kind)), error.description());
}

std::string CtcTokenizerError::description() const {
    switch (kind) {
        case Case::tokenizerNotFound: return "tokenizer.json not found at " + directory.string();
        case Case::missingFile: return "Missing required file '" + fileName + "' in " + directory.string();
        case Case::initializationFailed:
            // A null underlying error leaves the text after the colon empty.
            return "Failed to initialize HuggingFace tokenizer: " + (underlying ? underlying->description : "");
        case Case::applicationSupportNotFound: return "Application Support directory not found";
    }
    return {};
}

platform::Error toError(const CtcTokenizerError& error) {
    return platform::Error::make(kCtcTokenizerErrorDomain, static_cast<int>(error.kind),
                                 std::string(caseName(error.kind)), error.description(), error.underlying);
}

// ---- BpeTokenizer

std::size_t BpeTokenizer::PairHash::operator()(const std::pair<std::string, std::string>& p) const noexcept {
    // The first hash is mixed into the second, so the order of the two strings affects the result.
    const std::size_t a = std::hash<std::string>{}(p.first);
    return a ^ (std::hash<std::string>{}(p.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

BpeTokenizer::BpeTokenizer(std::unordered_map<std::string, int> vocab,
                           std::vector<std::pair<std::string, std::string>> merges,
                           std::unordered_map<std::string, int> addedTokens)
    : vocab_(std::move(vocab)), merges_(std::move(merges)), addedTokens_(std::move(addedTokens)) {
    // One hash lookup then replaces a scan of merges_; keeping the first position gives the same
    // rank as encodeLinearScan, whose scan stops at the first matching rule.
    ranks_.reserve(merges_.size());
    for (std::size_t i = 0; i < merges_.size(); ++i) ranks_.try_emplace(merges_[i], i);  // the first position wins
}

Result<std::shared_ptr<const BpeTokenizer>> BpeTokenizer::load(const fs::path& modelDirectory) {
    const fs::path file = modelDirectory / "tokenizer.json";
    std::error_code ec;
    // An error from exists counts as absence and is reported as fileNotFound with the full file
    // path.
    if (!fs::exists(file, ec)) return failWith(Error::fileNotFound(file));
    auto bytes = platform::readFile(file);
    // A read failure keeps the platform's own error rather than becoming a BPE case.
    if (!bytes) return platform::fail(bytes.error());
    return fromJsonText(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

Result<std::shared_ptr<const BpeTokenizer>> BpeTokenizer::fromJsonText(std::string_view jsonText) {
    auto parsed = platform::decodeJson(jsonText);
    // Syntax errors keep the JSON layer's error; only structural problems below become
    // BpeTokenizerError.
    if (!parsed) return platform::fail(parsed.error());
    const Json& root = *parsed;
    if (!root.is_object()) return failWith(Error::invalidJSON("Root is not a dictionary"));

    const auto model = root.find("model");
    if (model == root.end() || !model->is_object()) return failWith(Error::missingField("model"));
    const auto type = model->find("type");
    if (type == model->end() || !type->is_string()) return failWith(Error::missingField("model.type"));
    // The comparison is case-sensitive and comes before vocab is looked at, so
    // {"model":{"type":"bpe"}} fails as unsupportedTokenizerType, not as a missing field.
    if (type->get<std::string>() != "BPE") return failWith(Error::unsupportedTokenizerType(type->get<std::string>()));

    const auto vocabJson = model->find("vocab");
    if (vocabJson == model->end() || !vocabJson->is_object()) return failWith(Error::missingField("model.vocab"));
    std::unordered_map<std::string, int> vocab;
    vocab.reserve(vocabJson->size());
    for (const auto& [token, id] : vocabJson->items()) {
        // A non-integer id such as "x" rejects the whole file, reported as missingField with the
        // field's path.
        if (!isIntegerValue(id)) return failWith(Error::missingField("model.vocab"));
        vocab.insert_or_assign(token, id.get<int>());
    }

    const auto mergesJson = model->find("merges");
    if (mergesJson == model->end() || !mergesJson->is_array()) return failWith(Error::missingField("model.merges"));
    std::vector<std::pair<std::string, std::string>> merges;
    merges.reserve(mergesJson->size());
    for (const Json& line : *mergesJson) {
        // Non-string entries, such as the array form ["a","b"], fail the load, while strings that
        // do not split into two parts are dropped by mergeRule.
        if (!line.is_string()) return failWith(Error::missingField("model.merges"));
        if (auto rule = mergeRule(line.get_ref<const std::string&>())) merges.push_back(std::move(*rule));
    }

    std::unordered_map<std::string, int> added;
    // added_tokens is optional: a missing key or a non-array leaves the map empty.
    if (const auto addedJson = root.find("added_tokens"); addedJson != root.end() && addedJson->is_array()) {
        for (const Json& entry : *addedJson) {
            if (!entry.is_object()) continue;
            const auto content = entry.find("content");
            const auto id = entry.find("id");
            // Entries lacking a string content or an integer id are skipped rather than failing; a
            // later entry with the same content replaces an earlier one, so "<s>" with ids 7 then
            // 8 keeps 8.
            if (content == entry.end() || !content->is_string() || id == entry.end() || !isIntegerValue(*id)) continue;
            added.insert_or_assign(content->get<std::string>(), id->get<int>());
        }
    }
    return std::make_shared<const BpeTokenizer>(std::move(vocab), std::move(merges), std::move(added));
}

std::vector<std::string> BpeTokenizer::initialSymbols(std::string_view input) const {
    // Plain ASCII (without CR, which pairs with LF) is its own NFKC form and
    // every byte a character of its own, so no Unicode pass is needed.
    if (std::all_of(input.begin(), input.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\r'; })) {
        // Each byte becomes one symbol after the leading marker, hence size plus one; only A to Z
        // are lowered and only the space becomes a marker, so a tab stays a symbol of its own.
        std::vector<std::string> symbols;
        symbols.reserve(input.size() + 1);
        symbols.emplace_back(kWordMarker);
        for (const char c : input) {
            if (c == ' ')
                symbols.emplace_back(kWordMarker);
            else
                symbols.emplace_back(1, c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
        return symbols;
    }
    // Lower-casing and NFKC run before spaces are marked, so a no-break space that NFKC turns into
    // a plain space also becomes a word marker.
    const std::string normalized = text::nfkc(text::lowercased(input));
    std::string marked(kWordMarker);
    // Replacing byte by byte is sound because a space byte never occurs inside a multi-byte UTF-8
    // sequence.
    for (const char c : normalized) {
        if (c == ' ')
            marked += kWordMarker;
        else
            marked += c;
    }
    std::vector<std::string> symbols;
    // Symbols are grapheme clusters, so a letter with a combining mark stays one symbol; each pair
    // of neighbouring boundaries gives one slice.
    const auto bounds = text::graphemeBoundaries(marked);
    symbols.reserve(bounds.size());
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i)
        symbols.emplace_back(marked.substr(bounds[i], bounds[i + 1] - bounds[i]));
    return symbols;
}

std::vector<int> BpeTokenizer::idsOf(const std::vector<std::string>& symbols) const {
    // Returns a pointer to the id or null, so the chain below can try each map in turn.
    const auto lookup = [](const std::unordered_map<std::string, int>& map, std::string_view key) -> const int* {
        const auto it = map.find(std::string(key));
        return it == map.end() ? nullptr : &it->second;
    };
    std::vector<int> ids;
    ids.reserve(symbols.size());
    for (const auto& symbol : symbols) {
        // Precedence is added token, vocabulary, "<unk>" among added tokens, "<unk>" in the
        // vocabulary, then 0; with {"h": 40, "<unk>": 41} added, "hq" maps h to 40 and q to 41.
        if (const int* id = lookup(addedTokens_, symbol)) ids.push_back(*id);
        else if (const int* id2 = lookup(vocab_, symbol)) ids.push_back(*id2);
        else if (const int* unk = lookup(addedTokens_, kUnknown)) ids.push_back(*unk);
        else if (const int* unk2 = lookup(vocab_, kUnknown)) ids.push_back(*unk2);
        else ids.push_back(0);
    }
    return ids;
}

std::vector<int> BpeTokenizer::encode(std::string_view input) const {
    std::vector<std::string> symbols = initialSymbols(input);
    // One probe pair is reused for every lookup, so its strings keep their buffers instead of a
    // new pair being built per position.
    std::pair<std::string, std::string> probe;
    // A single symbol has no pair, so empty input yields just the marker.
    while (symbols.size() >= 2) {
        std::size_t bestRank = std::numeric_limits<std::size_t>::max();
        std::size_t bestAt = 0;
        // Finds the lowest rank among adjacent pairs: "Hello World" starts as
        // [▁,h,e,l,l,o,▁,w,o,r,l,d], and with (▁,h) at rank 0 the first pass picks position 0.
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            probe.first = symbols[i];
            probe.second = symbols[i + 1];
            const auto it = ranks_.find(probe);
            if (it != ranks_.end() && it->second < bestRank) {  // strictly lower: the leftmost wins ties
                bestRank = it->second;
                bestAt = i;
            }
        }
        // No adjacent pair has a rule, so the symbols are final.
        if (bestRank == std::numeric_limits<std::size_t>::max()) break;
        // Copies are needed because mergeAll moves strings out of symbols while comparing against
        // left and right; references into symbols would compare against moved-from values.
        const std::string left = symbols[bestAt];
        const std::string right = symbols[bestAt + 1];
        // All occurrences of the chosen pair merge in one pass, so "hello hello" joins both (▁, h)
        // pairs at once.
        mergeAll(symbols, left, right);
    }
    return idsOf(symbols);
}

std::vector<int> BpeTokenizer::encodeLinearScan(std::string_view input) const {
    std::vector<std::string> symbols = initialSymbols(input);
    while (symbols.size() >= 2) {
        std::size_t bestRank = std::numeric_limits<std::size_t>::max();
        std::size_t bestAt = 0;
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            // Stops at the first rule that matches this pair, the same first-position rank that
            // ranks_ stores.
            for (std::size_t r = 0; r < merges_.size(); ++r) {
                if (merges_[r].first == symbols[i] && merges_[r].second == symbols[i + 1]) {
                    // Strictly lower keeps the leftmost pair on ties, as encode does.
                    if (r < bestRank) {
                        bestRank = r;
                        bestAt = i;
                    }
                    break;
                }
            }
        }
        if (bestRank == std::numeric_limits<std::size_t>::max()) break;
        const std::string left = symbols[bestAt];
        const std::string right = symbols[bestAt + 1];
        mergeAll(symbols, left, right);
    }
    return idsOf(symbols);
}

// ---- CtcTokenizer

Result<fs::path> CtcTokenizer::defaultModelDirectory(const platform::Environment& environment) {
    const fs::path directory =
        MLModelConfigurationUtils::defaultModelsDirectory(environment, "parakeet-ctc-110m-coreml");
    // An empty path from the models-directory helper means no base directory could be resolved.
    if (directory.empty()) return platform::fail(toError(Error::applicationSupportNotFound()));
    return directory;
}

platform::Task<Result<CtcTokenizer>> CtcTokenizer::load(fs::path modelDirectory) {
    std::error_code ec;
    // Checking here makes a missing file report tokenizerNotFound with the directory, instead of
    // BpeTokenizer's fileNotFound wrapped as initializationFailed.
    if (!fs::exists(modelDirectory / "tokenizer.json", ec))
        co_return platform::fail(toError(Error::tokenizerNotFound(modelDirectory)));
    auto bpe = BpeTokenizer::load(modelDirectory);
    // Every other loader error, such as bad JSON or an unsupported type, is kept as the underlying
    // error.
    if (!bpe) co_return platform::fail(toError(Error::initializationFailed(bpe.error())));
    co_return CtcTokenizer(std::move(*bpe));
}

platform::Task<Result<CtcTokenizer>> CtcTokenizer::loadDefault(platform::Environment environment) {
    auto directory = defaultModelDirectory(environment);
    // A directory error passes through unwrapped.
    if (!directory) co_return platform::fail(directory.error());
    co_return co_await load(std::move(*directory));
}

}  // namespace auralith
