/*
 * Turns a user's vocabulary, either a JSON file or a plain-text list, into a
 * CustomVocabularyContext of cleaned terms and biasing thresholds. The JSON path reads the bytes
 * and decodes them. CustomVocabularyConfig::fromJson builds each term through
 * CustomVocabularyTerm::fromJson, then load runs every term and alias through sanitizeTerm and
 * fills unset thresholds from ContextBiasingConstants. The text path checks UTF-8 in loadTextList,
 * and fromTextList splits lines and parses "term: alias, alias". loadWithCtcTokens puts downloaded
 * CTC models and tokenizer ids on top of the text path. Parsing stops at the first failure and
 * returns that error, so nothing is partly loaded.
 */
#include "Auralith/asr/vocabulary/CustomVocabulary.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Auralith/asr/vocabulary/BpeTokenizer.h"
#include "Auralith/asr/vocabulary/CtcModels.h"
#include "Auralith/foundation/AppLogger.h"
#include "platform/text/Unicode.h"
#include "platform/values/Files.h"
#include "platform/values/Json.h"

namespace auralith {

namespace text = platform::text;
using platform::Json;
using platform::Result;

namespace {

// There are three outcomes: a lookup error passes through, an absent key gives an empty optional,
// and a present value is narrowed from double to float, so it may lose precision.
Result<std::optional<float>> optionalFloat(const Json& object, std::string_view key) {
    auto value = platform::optionalDouble(object, key);
    if (!value) return platform::fail(value.error());
    if (!*value) return std::optional<float>{};
    return std::optional<float>(static_cast<float>(**value));
}

// An absent key gives an empty optional, not an empty vector, so toJson later omits it. A present
// key must be an array, and the first bad element fails the whole call.
Result<std::optional<std::vector<int>>> optionalIntArray(const Json& object, std::string_view key) {
    auto member = platform::optionalMember(object, key);
    if (!member) return platform::fail(member.error());
    if (!*member) return std::optional<std::vector<int>>{};
    const Json& array = **member;
    if (!array.is_array())
        return platform::fail(platform::jsonError(platform::JsonErrorCode::typeMismatch,
                                                  "\"" + std::string(key) + "\" is not an array"));
    std::vector<int> out;
    out.reserve(array.size());
    for (const Json& element : array) {
        auto value = platform::int64Value(element, "An element of \"" + std::string(key) + "\"");
        if (!value) return platform::fail(value.error());
        // The range is checked before the cast so an oversized id fails instead of wrapping. For
        // example, 3000000000 exceeds 2147483647 and is rejected with invalidValue.
        if (*value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
            return platform::fail(platform::jsonError(platform::JsonErrorCode::invalidValue,
                                                      "An element of \"" + std::string(key) + "\" is out of range"));
        out.push_back(static_cast<int>(*value));
    }
    return std::optional<std::vector<int>>(std::move(out));
}

// Has the same shape as optionalIntArray, but numbers are not converted to strings. An empty array
// gives a present, empty vector.
Result<std::optional<std::vector<std::string>>> optionalStringArray(const Json& object, std::string_view key) {
    auto member = platform::optionalMember(object, key);
    if (!member) return platform::fail(member.error());
    if (!*member) return std::optional<std::vector<std::string>>{};
    const Json& array = **member;
    if (!array.is_array())
        return platform::fail(platform::jsonError(platform::JsonErrorCode::typeMismatch,
                                                  "\"" + std::string(key) + "\" is not an array"));
    std::vector<std::string> out;
    for (const Json& element : array) {
        if (!element.is_string())
            return platform::fail(platform::jsonError(platform::JsonErrorCode::typeMismatch,
                                                      "An element of \"" + std::string(key) + "\" is not a string"));
        out.push_back(element.get<std::string>());
    }
    return std::optional<std::vector<std::string>>(std::move(out));
}

// Covers LF, VT, FF and CR (0x0A–0x0D), plus NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR. Tab is
// not included here, so in sanitizeTerm it falls under the whitespace rule.
bool isLineBreak(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

template <typename Predicate>
bool anyCodePoint(std::string_view s, Predicate predicate) {
    // Each step moves by the decoded length, so i always sits on a code point start. The loop
    // returns at the first match.
    for (std::size_t i = 0; i < s.size();) {
        const auto d = text::decodeUtf8(s, i);
        if (predicate(d.codePoint)) return true;
        i += d.length;
    }
    return false;
}

// The sanitised aliases that are not empty; absent when none is left.
std::optional<std::vector<std::string>> cleanAliases(const std::vector<std::string>& raw) {
    std::vector<std::string> kept;
    for (const auto& alias : raw) {
        auto cleaned = CustomVocabularyContext::sanitizeTerm(alias);
        // Warnings raised for an alias are discarded; only its cleaned text is kept.
        if (!cleaned.text.empty()) kept.push_back(std::move(cleaned.text));
    }
    // Returning nullopt instead of an empty vector means an all-blank alias list compares equal
    // to, and serialises like, a missing one.
    if (kept.empty()) return std::nullopt;
    return kept;
}

}  // namespace

// textLowercased is declared last, so `text` is already initialised when it is derived. Reordering
// the fields would make it read a moved-from string.
CustomVocabularyTerm::CustomVocabularyTerm(std::string text_, std::optional<float> weight_,
                                           std::optional<std::vector<std::string>> aliases_,
                                           std::optional<std::vector<int>> tokenIds_,
                                           std::optional<std::vector<int>> ctcTokenIds_)
    : text(std::move(text_)),
      weight(weight_),
      aliases(std::move(aliases_)),
      tokenIds(std::move(tokenIds_)),
      ctcTokenIds(std::move(ctcTokenIds_)),
      textLowercased(text::lowercased(text)) {}

// Fields are checked in a fixed order (text, weight, aliases, tokenIds, ctcTokenIds), and the
// first failure is returned. No sanitising happens here; load does that afterwards.
Result<CustomVocabularyTerm> CustomVocabularyTerm::fromJson(const Json& json) {
    if (!json.is_object())
        return platform::fail(platform::jsonError(platform::JsonErrorCode::notAnObject, "A term is not an object"));
    auto termText = platform::requireString(json, "text");
    if (!termText) return platform::fail(termText.error());
    auto weight = optionalFloat(json, "weight");
    if (!weight) return platform::fail(weight.error());
    auto aliases = optionalStringArray(json, "aliases");
    if (!aliases) return platform::fail(aliases.error());
    auto tokenIds = optionalIntArray(json, "tokenIds");
    if (!tokenIds) return platform::fail(tokenIds.error());
    auto ctcTokenIds = optionalIntArray(json, "ctcTokenIds");
    if (!ctcTokenIds) return platform::fail(ctcTokenIds.error());
    return CustomVocabularyTerm(std::move(*termText), *weight, std::move(*aliases), std::move(*tokenIds),
                                std::move(*ctcTokenIds));
}

// Omitting absent optionals makes fromJson(toJson()) give an equal term, because the constructor
// recomputes the lowercased text.
Json CustomVocabularyTerm::toJson() const {
    Json json = Json::object();
    json["text"] = text;
    if (weight) json["weight"] = *weight;
    if (aliases) json["aliases"] = *aliases;
    if (tokenIds) json["tokenIds"] = *tokenIds;
    if (ctcTokenIds) json["ctcTokenIds"] = *ctcTokenIds;
    return json;
}

// "terms" must be present and an array, though it may be empty. One invalid term rejects the whole
// file.
Result<CustomVocabularyConfig> CustomVocabularyConfig::fromJson(const Json& json) {
    if (!json.is_object())
        return platform::fail(
            platform::jsonError(platform::JsonErrorCode::notAnObject, "A vocabulary file is not an object"));
    CustomVocabularyConfig config;
    auto alpha = optionalFloat(json, "alpha");
    if (!alpha) return platform::fail(alpha.error());
    config.alpha = *alpha;
    auto terms = platform::requireMember(json, "terms");
    if (!terms) return platform::fail(terms.error());
    if (!(*terms)->is_array())
        return platform::fail(platform::jsonError(platform::JsonErrorCode::typeMismatch, "\"terms\" is not an array"));
    for (const Json& element : **terms) {
        auto term = CustomVocabularyTerm::fromJson(element);
        if (!term) return platform::fail(term.error());
        config.terms.push_back(std::move(*term));
    }
    // The three float thresholds share one parse step through key and field-pointer pairs. Each
    // slot is assigned even when its key is absent, which leaves it nullopt.
    for (auto [key, slot] : {std::pair{"minCtcScore", &config.minCtcScore},
                             std::pair{"minSimilarity", &config.minSimilarity},
                             std::pair{"minCombinedConfidence", &config.minCombinedConfidence}}) {
        auto value = optionalFloat(json, key);
        if (!value) return platform::fail(value.error());
        *slot = *value;
    }
    auto minTermLength = platform::optionalInt64(json, "minTermLength");
    if (!minTermLength) return platform::fail(minTermLength.error());
    // The int64 is narrowed only when it fits an int; for example, 5000000000 is rejected.
    if (*minTermLength) {
        if (**minTermLength < std::numeric_limits<int>::min() || **minTermLength > std::numeric_limits<int>::max())
            return platform::fail(
                platform::jsonError(platform::JsonErrorCode::invalidValue, "\"minTermLength\" is out of range"));
        config.minTermLength = static_cast<int>(**minTermLength);
    }
    return config;
}

// ordered_json keeps insertion order, so the output lists alpha, then terms, then the thresholds.
Json CustomVocabularyConfig::toJson() const {
    Json json = Json::object();
    if (alpha) json["alpha"] = *alpha;
    Json array = Json::array();
    for (const auto& term : terms) array.push_back(term.toJson());
    json["terms"] = std::move(array);
    if (minCtcScore) json["minCtcScore"] = *minCtcScore;
    if (minSimilarity) json["minSimilarity"] = *minSimilarity;
    if (minCombinedConfidence) json["minCombinedConfidence"] = *minCombinedConfidence;
    if (minTermLength) json["minTermLength"] = *minTermLength;
    return json;
}

// For example, 10 terms give {0.5, 3.0} and 11 terms give {0.6, 2.5}; the threshold itself counts
// as small.
ContextBiasingConstants::VocabSizeConfig ContextBiasingConstants::configForVocabSize(std::size_t termCount) {
    if (termCount <= static_cast<std::size_t>(smallVocabThreshold)) return {0.5f, 3.0f};
    return {0.6f, 2.5f};
}

SanitizedTerm CustomVocabularyContext::sanitizeTerm(std::string_view input) {
    SanitizedTerm result{std::string(input), {}};
    std::string& s = result.text;

    // The rebuild works per grapheme cluster and judges each cluster by its first code point.
    // Clusters starting with a line break are dropped, as are blank clusters other than a single
    // plain space. For example, "A\nB" becomes "AB" with no space inserted. Without a control
    // character, other blanks such as no-break spaces are left in place.
    if (anyCodePoint(s, text::isControl)) {
        result.warnings.emplace_back("contains control characters");
        std::string rebuilt;
        const auto bounds = text::graphemeBoundaries(s);
        for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
            const std::string_view character(s.data() + bounds[i], bounds[i + 1] - bounds[i]);
            const char32_t first = text::decodeUtf8(character, 0).codePoint;
            if (isLineBreak(first)) continue;
            if (text::hasWhiteSpaceProperty(first) && character != " ") continue;
            rebuilt.append(character);
        }
        s = std::move(rebuilt);
    }
    // Compared after composition, so text that merely decomposes differently
    // (Hangul syllables) does not count as accented.
    if (text::nfc(text::foldingDiacritics(s)) != text::nfc(s))
        result.warnings.emplace_back("contains diacritics - consider adding ASCII alias");
    // This check and the next run on the cleaned text, and each adds its warning at most once.
    if (anyCodePoint(s, text::isDecimalDigit)) result.warnings.emplace_back("contains numbers");
    if (anyCodePoint(s, text::isUnusualCharacter)) result.warnings.emplace_back("contains unusual characters");
    return result;
}

Result<CustomVocabularyContext> CustomVocabularyContext::load(const std::filesystem::path& file) {
    // The function-local static is created once, on the first call, and shared by later calls.
    static const AppLogger logger("CustomVocabulary");
    auto bytes = platform::readFile(file);
    if (!bytes) return platform::fail(bytes.error());
    auto json = platform::decodeJson(platform::ByteView(*bytes));
    if (!json) return platform::fail(json.error());
    // A single bad field anywhere in the file makes load fail, so no terms are returned.
    auto config = CustomVocabularyConfig::fromJson(*json);
    if (!config) return platform::fail(config.error());

    CustomVocabularyContext context;
    for (const auto& term : config->terms) {
        auto cleaned = sanitizeTerm(term.text);
        // The log shows the term's original text, and the warnings are logged even when the term
        // is then dropped.
        if (!cleaned.warnings.empty())
            logger.warning("Term '" + term.text + "': " + fmt::format("{}", fmt::join(cleaned.warnings, ", ")));
        if (cleaned.text.empty()) {
            logger.warning("Term '" + term.text + "' is empty after sanitization, skipping");
            continue;
        }
        auto aliases = term.aliases ? cleanAliases(*term.aliases) : std::nullopt;
        // Weight and token ids are copied as given; they are not recomputed from the cleaned text.
        context.terms.emplace_back(std::move(cleaned.text), term.weight, std::move(aliases), term.tokenIds,
                                   term.ctcTokenIds);
    }
    // Only thresholds missing from the file take the defaults; values that are present are used as
    // they are.
    context.alpha = config->alpha.value_or(ContextBiasingConstants::defaultAlpha);
    context.minCtcScore = config->minCtcScore.value_or(ContextBiasingConstants::defaultMinCtcScore);
    context.minSimilarity = config->minSimilarity.value_or(ContextBiasingConstants::defaultMinSimilarity);
    context.minCombinedConfidence =
        config->minCombinedConfidence.value_or(ContextBiasingConstants::defaultMinCombinedConfidence);
    context.minTermLength = config->minTermLength.value_or(ContextBiasingConstants::defaultMinTermLength);
    return context;
}

CustomVocabularyContext CustomVocabularyContext::fromTextList(std::string_view listText) {
    CustomVocabularyContext context;
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < listText.size();) {
        const auto d = text::decodeUtf8(listText, i);
        // Each newline code point ends a segment. Consecutive breaks produce no empty line because
        // the i > start test skips the empty segment.
        if (text::isNewline(d.codePoint)) {
            if (i > start) lines.push_back(listText.substr(start, i - start));
            start = i + d.length;
        }
        i += d.length;
    }
    // A last line without a trailing break is kept here.
    if (start < listText.size()) lines.push_back(listText.substr(start));

    for (const auto rawLine : lines) {
        const std::string_view line = text::trimmedView(rawLine);
        // "#" marks a comment only as the first character after trimming; a "#" later in the line
        // is part of the term.
        if (line.empty() || line.front() == '#') continue;
        std::string_view termText = line;
        std::vector<std::string> rawAliases;
        // Only the first colon splits the line, and later colons stay inside alias pieces. For
        // example, "Kubernetes: k8s, kube ,," gives the term "Kubernetes" with aliases ["k8s",
        // "kube"], and empty pieces are skipped. A line such as ":x" has an empty term, which is
        // dropped after sanitising.
        if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            termText = text::trimmedView(line.substr(0, colon), text::CharacterSet::whitespaces);
            std::string_view rest = line.substr(colon + 1);
            while (true) {
                const auto comma = rest.find(',');
                const std::string_view piece = rest.substr(0, comma);
                const auto trimmed = text::trimmedView(piece, text::CharacterSet::whitespaces);
                if (!trimmed.empty()) rawAliases.emplace_back(trimmed);
                if (comma == std::string_view::npos) break;
                rest = rest.substr(comma + 1);
            }
        }
        auto cleaned = sanitizeTerm(termText);
        if (cleaned.text.empty()) continue;
        // Every listed term gets weight 10 and no token ids.
        context.terms.emplace_back(std::move(cleaned.text), 10.0f, cleanAliases(rawAliases));
    }
    return context;
}

Result<CustomVocabularyContext> CustomVocabularyContext::loadTextList(const std::filesystem::path& file) {
    auto bytes = platform::readFile(file);
    if (!bytes) return platform::fail(bytes.error());
    // The view points into `bytes`, which lives until the function returns. fromTextList copies
    // what it keeps into strings.
    const std::string_view content(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // Invalid UTF-8 is rejected before parsing, reported as readFailed with a reason, so
    // fromTextList only ever decodes valid text here.
    if (!text::isValidUtf8(content))
        return platform::fail(platform::fileError(platform::FileErrorCode::readFailed, "Could not read", file,
                                                  "the file is not UTF-8 text"));
    return fromTextList(content);
}

platform::Task<Result<std::pair<CustomVocabularyContext, CtcModels>>> CustomVocabularyContext::loadWithCtcTokens(
    AsrModelSource source, std::string path, CtcModelVariant variant) {
    // The models are downloaded and loaded before the list is read, so a missing or bad list still
    // costs the download. `path` and `source` are taken by value, so they live in the coroutine
    // frame across each suspension.
    auto folder = co_await CtcModels::download(source, std::nullopt, variant, false);
    if (!folder) co_return platform::fail(folder.error());
    auto models = co_await CtcModels::load(source, *folder, variant);
    if (!models) co_return platform::fail(models.error());
    // From here on a failure drops `models`, which releases them.
    auto list = loadTextList(path);
    if (!list) co_return platform::fail(list.error());
    // The tokenizer is read from the default cache directory for this environment and variant.
    auto tokenizer = co_await CtcTokenizer::load(CtcModels::defaultCacheDirectory(source.environment, variant));
    if (!tokenizer) co_return platform::fail(tokenizer.error());

    CustomVocabularyContext context;
    // Terms are moved out of `list`, which is not used afterwards. The weight and aliases are
    // kept, tokenIds is left empty, and ctcTokenIds gets the encoding.
    for (auto& term : list->terms) {
        std::vector<int> ids = tokenizer->encode(term.text);
        if (ids.empty()) continue;
        context.terms.emplace_back(std::move(term.text), term.weight, std::move(term.aliases), std::nullopt,
                                   std::move(ids));
    }
    // Both the context and the models are moved into the result pair.
    co_return std::pair<CustomVocabularyContext, CtcModels>{std::move(context), std::move(*models)};
}

}  // namespace auralith
