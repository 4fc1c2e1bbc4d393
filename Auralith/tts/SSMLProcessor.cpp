/*
 * Finds phoneme, sub and say-as tags with regular expressions, replaces them in one left-to-right
 * pass, and turns each phoneme tag into a phonetic override anchored to the word where its content
 * lands. `process` calls `replaceTags`, which parses the tags, writes the output text and records
 * the byte offset of each phoneme tag's content there. `anchoredOverrides` then takes word counts
 * at those offsets with `wordCounts` and sorts the overrides by word index. A tag only matches
 * when its content holds no "<", so nested tags stay in the text.
 */
#include "Auralith/tts/SSMLProcessor.h"

#include <algorithm>
#include <array>

#include "Auralith/tts/SayAsInterpreter.h"
#include "Auralith/tts/TtsCore.h"
#include "platform/text/Regex.h"

namespace auralith {

namespace text = platform::text;

namespace {

enum class TagKind { phoneme, sub, sayAs };
enum class Attribute { ph, alphabet, alias, interpretAs, format };

// Indexed by `TagKind`, so the array must follow the enum order. A tag needs white space and at
// least one attribute after its name, so a bare "<sub>" is left as text.
const text::Regex& tagPattern(TagKind kind) {
    static const std::array<text::Regex, 3> patterns = {
        text::Regex::fixed(R"(<phoneme\s+([^>]+)>([^<]*)</phoneme>)", text::Regex::caseInsensitive),
        text::Regex::fixed(R"(<sub\s+([^>]+)>([^<]*)</sub>)", text::Regex::caseInsensitive),
        text::Regex::fixed(R"(<say-as\s+([^>]+)>([^<]*)</say-as>)", text::Regex::caseInsensitive),
    };
    return patterns[static_cast<std::size_t>(kind)];
}

// The value may open with one quote character and close with the other.
const text::Regex& attributePattern(Attribute attribute) {
    // The `\b` keeps a name from matching at the end of a longer one, e.g. "ph" inside "graph="; a
    // value cannot contain either quote character.
    static const auto make = [](std::string_view name) {
        return text::Regex::fixed(R"(\b)" + text::Regex::escapedPattern(name) + R"(\s*=\s*["']([^"']*)["'])",
                                  text::Regex::caseInsensitive);
    };
    static const std::array<text::Regex, 5> patterns = {make("ph"), make("alphabet"), make("alias"),
                                                        make("interpret-as"), make("format")};
    return patterns[static_cast<std::size_t>(attribute)];
}

// The first occurrence wins, and an empty value gives "" rather than nothing.
std::optional<std::string> attributeValue(std::string_view attributes, Attribute attribute) {
    const auto match = attributePattern(attribute).firstMatch(attributes);
    if (!match) return std::nullopt;
    return std::string(match->group(attributes, 1).value_or(""));
}

// A tag without its required attribute (ph, alias or interpret-as) gives nothing, so it is not
// replaced; alphabet defaults to "ipa" and format stays optional.
std::optional<SSMLParsedTag::TagType> tagType(TagKind kind, std::string_view attributes, std::string_view content) {
    switch (kind) {
        case TagKind::phoneme: {
            auto ph = attributeValue(attributes, Attribute::ph);
            if (!ph) return std::nullopt;
            return SSMLParsedTag::Phoneme{attributeValue(attributes, Attribute::alphabet).value_or("ipa"),
                                          std::move(*ph), std::string(content)};
        }
        case TagKind::sub: {
            auto alias = attributeValue(attributes, Attribute::alias);
            if (!alias) return std::nullopt;
            return SSMLParsedTag::Sub{std::move(*alias), std::string(content)};
        }
        case TagKind::sayAs: {
            auto interpretAs = attributeValue(attributes, Attribute::interpretAs);
            if (!interpretAs) return std::nullopt;
            return SSMLParsedTag::SayAs{std::move(*interpretAs), attributeValue(attributes, Attribute::format),
                                        std::string(content)};
        }
    }
    return std::nullopt;
}

}  // namespace

namespace SSMLTagParser {

// The three patterns run one after another; the stable sort then orders all matches by start
// offset, last first.
std::vector<SSMLParsedTag> parse(std::string_view s) {
    std::vector<SSMLParsedTag> tags;
    for (const TagKind kind : {TagKind::phoneme, TagKind::sub, TagKind::sayAs}) {
        for (const auto& match : tagPattern(kind).allMatches(s)) {
            const auto attributes = match.group(s, 1);
            const auto content = match.group(s, 2);
            if (!attributes || !content) continue;
            if (auto type = tagType(kind, *attributes, *content))
                tags.push_back({.type = std::move(*type), .range = match.range()});
        }
    }
    std::stable_sort(tags.begin(), tags.end(),
                     [](const SSMLParsedTag& a, const SSMLParsedTag& b) { return a.range.begin > b.range.begin; });
    return tags;
}

}  // namespace SSMLTagParser

namespace SSMLProcessor {

// Walks characters up to the last position, clamped to the text size. At each position the count
// is recorded before the character there is read, and a word is counted only when a non-word
// character follows it. For "ab cd", position 3 gives 1 and position 5 also gives 1, because "cd"
// is still open.
std::vector<int> wordCounts(std::string_view s, std::span<const std::size_t> positions) {
    std::vector<int> counts;
    counts.reserve(positions.size());
    int count = 0;
    bool inWord = false;
    std::size_t next = 0;
    // With no positions nothing is walked and the result is empty.
    const std::size_t end = positions.empty() ? 0 : std::min(positions.back(), s.size());
    for (std::string_view c : characters(s.substr(0, end))) {
        const auto offset = static_cast<std::size_t>(c.data() - s.data());
        // A loop, so repeated positions each get an entry.
        while (next < positions.size() && positions[next] <= offset) {
            counts.push_back(count);
            ++next;
        }
        if (TtsTextPreprocessor::isWordCharacter(c, false)) {
            inWord = true;
        } else if (inWord) {
            ++count;
            inWord = false;
        }
    }
    while (next++ < positions.size()) counts.push_back(count);
    return counts;
}

int wordCount(std::string_view s, std::size_t position) {
    const std::size_t positions[] = {position};
    return wordCounts(s, positions).front();
}

// " a b  c " gives a, b, c; only blanks split, so tabs stay inside a token, and an empty value
// gives one empty token.
std::vector<std::string> phonemeTokens(std::string_view ph) {
    const std::string_view trimmed = text::trimmedView(ph, text::CharacterSet::whitespaces);
    if (trimmed.find(' ') == std::string_view::npos) return {std::string(trimmed)};
    std::vector<std::string> tokens;
    for (std::string_view piece : splitDroppingEmpty(trimmed, ' ')) tokens.emplace_back(piece);
    return tokens;
}

ReplacedTags replaceTags(std::string_view s) {
    ReplacedTags out;
    // Without any "<" there can be no tag, so the text is copied unchanged.
    if (s.find('<') == std::string_view::npos) {
        out.text = std::string(s);
        return out;
    }
    auto tags = SSMLTagParser::parse(s);
    // Matches of the three patterns never overlap (each runs from its "<" to
    // the first ">" and then to the next "<"), so replacing from the last tag
    // to the first is one pass from the first to the last.
    std::reverse(tags.begin(), tags.end());
    out.text.reserve(s.size());
    std::size_t copied = 0;
    for (auto& tag : tags) {
        // Skips a tag that starts inside text already copied.
        if (tag.range.begin < copied) continue;
        out.text.append(s.substr(copied, tag.range.begin - copied));
        copied = tag.range.end;
        if (auto* sub = std::get_if<SSMLParsedTag::Sub>(&tag.type)) {
            out.text += sub->alias;
        } else if (auto* sayAs = std::get_if<SSMLParsedTag::SayAs>(&tag.type)) {
            // Say-as content is replaced by the interpreter's output for its interpret-as and
            // format.
            out.text += SayAsInterpreter::interpret(sayAs->content, sayAs->interpretAs,
                                                    sayAs->format ? std::optional<std::string_view>(*sayAs->format)
                                                                  : std::nullopt);
        } else {
            auto& phoneme = std::get<SSMLParsedTag::Phoneme>(tag.type);
            // Recorded before the content is appended, so it is where the content starts in the
            // output text; the word index stays 0 until `anchoredOverrides` sets it.
            out.positions.push_back(out.text.size());
            out.text += phoneme.content;
            out.overrides.push_back(
                {.wordIndex = 0,
                 .tokens = phonemeTokens(phoneme.ph),
                 .scalarTokens = TtsTextPreprocessor::unicodeScalarTokens(phoneme.ph),
                 .raw = phoneme.ph,
                 .word = std::string(text::trimmedView(phoneme.content, text::CharacterSet::whitespaces))});
        }
    }
    // Appends the text after the last tag, or the whole input when no tag matched.
    out.text.append(s.substr(copied));
    return out;
}

std::vector<TtsPhoneticOverride> anchoredOverrides(std::vector<TtsPhoneticOverride> overrides, std::string_view s,
                                                   std::span<const std::size_t> positions) {
    // One count per override, since `replaceTags` records one position for each.
    const auto counts = wordCounts(s, positions);
    for (std::size_t i = 0; i < overrides.size(); ++i) overrides[i].wordIndex = counts[i];
    // The tags are handled from the last to the first, and that order stays among equal indices.
    std::reverse(overrides.begin(), overrides.end());
    // Two tags whose contents start at the same word index, e.g. 2 at offsets 10 and 14, leave the
    // one at 14 first.
    std::stable_sort(overrides.begin(), overrides.end(),
                     [](const TtsPhoneticOverride& a, const TtsPhoneticOverride& b) { return a.wordIndex < b.wordIndex; });
    return overrides;
}

// Each override's word index counts words in the replaced text, not in the SSML input.
SSMLProcessingResult process(std::string_view s) {
    auto replaced = replaceTags(s);
    auto overrides = anchoredOverrides(std::move(replaced.overrides), replaced.text, replaced.positions);
    return {std::move(replaced.text), std::move(overrides)};
}

}  // namespace SSMLProcessor

}  // namespace auralith
