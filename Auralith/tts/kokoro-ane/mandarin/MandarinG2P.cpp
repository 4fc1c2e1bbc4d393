/*
 * Turns Chinese text into the Mandarin voice's phoneme string of bopomofo symbols and plain text.
 * phonemize normalizes numbers, then punctuation and white space, and splits the result into
 * grapheme clusters. segment then walks the characters, trying in order: ASCII or listed
 * punctuation, the custom lexicon's longest match, the longest dictionary phrase of two or more
 * characters, and finally a pending run of other characters. That run is split by the jieba HMM
 * when one is given, or read one character at a time, and a single character with several readings
 * is recorded as a target. With a g2pW model, targets are re-read and replaced by bopomofo
 * overrides; buildOutput then applies erhua and tone sandhi to each run of syllables and copies
 * text segments verbatim.
 */
#include "Auralith/tts/kokoro-ane/mandarin/MandarinG2P.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "Auralith/foundation/AppLogger.h"
#include "Auralith/tts/kokoro-ane/KokoroAneTypes.h"
#include "Auralith/tts/kokoro-ane/mandarin/MandarinNumberNormalizer.h"
#include "Auralith/tts/kokoro-ane/mandarin/MandarinToneSandhi.h"
#include "platform/text/Unicode.h"

namespace auralith {

namespace text = platform::text;
using Syllable = MandarinPinyinNormalizer::Syllable;
using Segment = MandarinG2P::Segment;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("MandarinG2P");
    return instance;
}

// An empty string gives U'\0', which segment treats as ASCII.
char32_t firstScalar(std::string_view character) {
    return character.empty() ? U'\0' : text::decodeUtf8(character, 0).codePoint;
}

// Full-width and CJK punctuation to the forms the voice's vocabulary holds.
std::string_view punctuationReplacement(char32_t c) {
    switch (c) {
        case 0xFF0C: case 0x3001: return ",";
        case 0x3002: return ".";
        case 0xFF01: return "!";
        case 0xFF1F: return "?";
        case 0xFF1B: return ";";
        case 0xFF1A: return ":";
        case 0xFF08: return "(";
        case 0xFF09: return ")";
        case 0xFF0F: return "/";
        case 0x300C: case 0x300E: return "\u201C";
        case 0x300D: case 0x300F: return "\u201D";
        default: return {};
    }
}

Segment pinyinSegment(std::vector<std::string> readings, std::int64_t hanziCount) {
    Segment s{Segment::Case::pinyin};
    s.pinyin = std::move(readings);
    s.hanziCount = hanziCount;
    return s;
}
Segment textSegment(Segment::Case kind, std::string value) {
    Segment s{kind};
    s.text = std::move(value);
    return s;
}

platform::Error inputFailure(std::string message) {
    return toError(KokoroAneError::inputProcessingFailed(std::move(message)));
}

}  // namespace

// The lexicon starts empty. A null segmenter or g2pW model turns off the steps that use them.
MandarinG2P::MandarinG2P(std::shared_ptr<const MandarinPinyinDict> dict, std::shared_ptr<const MandarinJiebaHmm> jiebaHmm,
                         std::shared_ptr<MandarinG2pwModel> g2pw)
    : customLexicon(MandarinCustomLexicon::empty()),
      dict_(std::move(dict)),
      jiebaHmm_(std::move(jiebaHmm)),
      g2pw_(std::move(g2pw)) {}

// No segmenter and no g2pW model: characters outside lexicon and dictionary phrases are read one
// by one with their first dictionary reading.
MandarinG2P::MandarinG2P(std::shared_ptr<const MandarinPinyinDict> dict, MandarinCustomLexicon lexicon)
    : customLexicon(std::move(lexicon)), dict_(std::move(dict)) {}

// Decodes one scalar at a time and stops at the first one in either of the two ranges.
bool MandarinG2P::containsHanzi(std::string_view input) {
    for (std::size_t at = 0; at < input.size();) {
        const auto decoded = text::decodeUtf8(input, at);
        const char32_t c = decoded.codePoint;
        if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF)) return true;
        at += decoded.length;
    }
    return false;
}

// White space runs, tested on each cluster's first scalar, collapse to one space; leading space is
// never added and trailing space is trimmed. For example "  你好 ，  世界 " becomes "你好 , 世界".
std::string MandarinG2P::normalizePunctuation(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    bool inWhitespace = false;
    const auto bounds = text::graphemeBoundaries(input);
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
        const std::string_view character = input.substr(bounds[k], bounds[k + 1] - bounds[k]);
        const auto decoded = text::decodeUtf8(character, 0);
        const char32_t first = decoded.codePoint;
        if (text::hasWhiteSpaceProperty(first)) {
            if (!inWhitespace && !out.empty()) out += ' ';
            inWhitespace = true;
            continue;
        }
        inWhitespace = false;
        // Only a character that is the punctuation mark alone is replaced.
        const auto replacement =
            decoded.length == character.size() ? punctuationReplacement(first) : std::string_view{};
        out += replacement.empty() ? character : replacement;
    }
    return text::trim(out);
}

MandarinG2P::Segmentation MandarinG2P::segment(const std::vector<std::string>& characters) const {
    Segmentation result;
    auto& segments = result.segments;
    auto& targets = result.targets;
    const auto& phrases = dict_->phrases();
    const auto& singles = dict_->singles();
    const auto& punctuation = MandarinBopomofoMap::punctuation();
    const std::size_t n = characters.size();
    // At least 2, so two-character phrases are tried even if the dictionary reports a shorter
    // maximum.
    const std::size_t limit = std::max<std::size_t>(dict_->maxPhraseCharCount(), 2);

    // The characters joined, so a window of them is a view into one text.
    std::string joined;
    // offsets[i] is the byte start of character i in joined, with one extra entry for the end, so
    // window(from, count) needs from + count <= n.
    std::vector<std::size_t> offsets{0};
    offsets.reserve(n + 1);
    for (const auto& c : characters) {
        joined += c;
        offsets.push_back(joined.size());
    }
    const auto window = [&](std::size_t from, std::size_t count) {
        return std::string_view(joined).substr(offsets[from], offsets[from + count] - offsets[from]);
    };

    std::string literal;
    // The pending run of characters not yet split into words: its first index and its length.
    std::size_t runStart = 0, runLength = 0;

    const auto emitLiteral = [&] {
        if (literal.empty()) return;
        segments.push_back(textSegment(Segment::Case::literal, std::move(literal)));
        literal.clear();
    };
    const auto flushRun = [&] {
        if (runLength == 0) return;
        // Emitting the buffered literal first keeps segments in text order.
        emitLiteral();
        // A character read alone: its first reading, and a target when it has more.
        const auto single = [&](std::string_view character, std::size_t position) {
            const auto it = singles.find(static_cast<std::uint32_t>(firstScalar(character)));
            if (it == singles.end() || it->second.empty()) {
                segments.push_back(textSegment(Segment::Case::literal, std::string(character)));
                return;
            }
            // The target stores the index the new segment is about to take and the character's
            // index in characters, which is the position g2pW is asked about.
            if (it->second.size() >= 2) targets.push_back({segments.size(), static_cast<std::int64_t>(position)});
            segments.push_back(pinyinSegment({it->second.front()}, 1));
        };
        if (!jiebaHmm_) {
            // Without a segmenter every character is a word of its own.
            for (std::size_t i = runStart; i < runStart + runLength; ++i) single(characters[i], i);
            runLength = 0;
            return;
        }
        std::size_t offset = 0;
        // offset counts the characters of earlier words, so each single character gets its
        // absolute position in characters.
        for (const auto& word : jiebaHmm_->segment(window(runStart, runLength))) {
            const auto bounds = text::graphemeBoundaries(word);
            const std::size_t k = bounds.size() - 1;
            std::optional<std::vector<std::string>> readings;
            // Only words of two or more characters are looked up as phrases. A word missing from
            // the dictionary falls back to its characters one by one.
            if (k > 1) readings = phrases.readings(word);
            if (readings) {
                segments.push_back(pinyinSegment(std::move(*readings), static_cast<std::int64_t>(k)));
            } else {
                for (std::size_t j = 0; j < k; ++j)
                    single(std::string_view(word).substr(bounds[j], bounds[j + 1] - bounds[j]), runStart + offset + j);
            }
            offset += k;
        }
        runLength = 0;
    };
    const auto appendLexiconTokens = [&](const std::vector<MandarinCustomLexicon::Token>& tokens) {
        // Consecutive tokens of one kind make one segment.
        Segment open{Segment::Case::syllables};
        bool isOpen = false;
        for (const auto& token : tokens) {
            const auto kind = token.kind == MandarinCustomLexicon::Token::Case::syllable ? Segment::Case::syllables
                                                                                         : Segment::Case::literal;
            if (isOpen && open.kind != kind) {
                segments.push_back(std::move(open));
                isOpen = false;
            }
            if (!isOpen) open = Segment{kind}, isOpen = true;
            if (kind == Segment::Case::syllables) open.syllables.push_back(token.syllable);
            else open.text += token.symbols;
        }
        if (isOpen) segments.push_back(std::move(open));
    };

    for (std::size_t i = 0; i < n;) {
        const std::string& c = characters[i];
        const bool isPunctuation = punctuation.contains(c);
        // ASCII or a listed punctuation mark ends the pending run. ASCII characters build up one
        // literal, while each punctuation mark is a segment of its own.
        if (isPunctuation || firstScalar(c) < 0x80) {
            flushRun();
            if (isPunctuation) {
                emitLiteral();
                segments.push_back(textSegment(Segment::Case::punctuation, c));
            } else {
                literal += c;
            }
            ++i;
            continue;
        }
        // The user lexicon is tried before dictionary phrases, so its readings win over the
        // dictionary.
        if (const auto match = customLexicon.longestMatch(characters, i)) {
            flushRun();
            emitLiteral();
            appendLexiconTokens(*match->second);
            i += match->first;
            continue;
        }
        bool matched = false;
        if (n - i >= 2) {
            // Longest window first, from min(characters left, limit) down to 2; with limit 4 and
            // three characters left, it tries 3 and then 2.
            for (std::size_t m = std::min(n - i, limit); m >= 2 && !matched; --m) {
                const std::string_view key = window(i, m);
                if (!phrases.contains(key)) continue;
                flushRun();
                emitLiteral();
                segments.push_back(pinyinSegment(*phrases.readings(key), static_cast<std::int64_t>(m)));
                i += m;
                matched = true;
            }
        }
        if (matched) continue;
        // A character matched nowhere joins the pending run; runStart is set only by the run's
        // first character.
        if (runLength == 0) runStart = i;
        ++runLength;
        ++i;
    }
    // Flushes the last pending run, then the literal that follows it.
    flushRun();
    emitLiteral();
    return result;
}

// Syllables from consecutive pinyin and syllables segments form one run. Any text segment,
// including a g2pW override, flushes the run first, so erhua and tone sandhi never cross
// punctuation, literals or overrides.
std::string MandarinG2P::buildOutput(const std::vector<Segment>& segments) {
    std::string out;
    std::vector<Syllable> run;
    // A text repeats a few hundred readings at most: each is parsed once.
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    // The transparent hash lets find take a string_view without building a key; references to map
    // elements stay valid when the map rehashes.
    std::unordered_map<std::string, Syllable, Hash, std::equal_to<>> parsed;
    const auto parse = [&](const std::string& reading) -> const Syllable& {
        if (const auto it = parsed.find(std::string_view(reading)); it != parsed.end()) return it->second;
        return parsed.emplace(reading, MandarinPinyinNormalizer::parseToneMarked(reading)).first->second;
    };
    const auto flushSyllables = [&] {
        if (run.empty()) return;
        // Erhua merging runs before sandhi, so sandhi sees the merged syllables.
        MandarinErhua::merge(run);
        MandarinToneSandhi::apply(run);
        for (const auto& syllable : run) {
            if (const auto symbols = MandarinBopomofoMap::bopomofo(syllable)) {
                out += *symbols;
            } else {
                // A syllable with no bopomofo form is logged and left out; it doesn't fail the
                // call.
                logger().warning("Mandarin G2P dropped untranslatable syllable '" + syllable.base +
                                 std::to_string(syllable.tone) + "'");
            }
        }
        run.clear();
    };
    for (const auto& segment : segments) {
        switch (segment.kind) {
            case Segment::Case::pinyin:
                for (const auto& reading : segment.pinyin) run.push_back(parse(reading));
                break;
            case Segment::Case::syllables: run.insert(run.end(), segment.syllables.begin(), segment.syllables.end()); break;
            case Segment::Case::punctuation:
            case Segment::Case::literal:
            case Segment::Case::bopomofoOverride:
                flushSyllables();
                out += segment.text;
                break;
        }
    }
    flushSyllables();
    return out;
}

// input is taken by value, so its copy lives in the coroutine frame across the co_await and is
// still there for the final error message.
platform::Task<platform::Result<std::string>> MandarinG2P::phonemize(std::string input) const {
    const std::string normalized = normalizePunctuation(MandarinNumberNormalizer::normalize(input));
    // Input that is empty or only white space after normalization fails here, before segmenting.
    if (normalized.empty()) co_return platform::fail(inputFailure("(empty input)"));

    std::vector<std::string> characters;
    const auto bounds = text::graphemeBoundaries(normalized);
    characters.reserve(bounds.size());
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k)
        characters.emplace_back(normalized.substr(bounds[k], bounds[k + 1] - bounds[k]));

    auto [segments, targets] = segment(characters);
    if (g2pw_ && !targets.empty()) {
        std::vector<std::int64_t> positions;
        positions.reserve(targets.size());
        for (const auto& target : targets) positions.push_back(target.charPos);
        auto labels = co_await g2pw_->predict(characters, std::move(positions));
        // Positions missing from the labels keep their dictionary reading. segmentIdx is still
        // valid because segments are only appended, never reordered.
        if (labels) {
            for (const auto& target : targets)
                if (const auto it = labels->find(target.charPos); it != labels->end())
                    segments[target.segmentIdx] = textSegment(Segment::Case::bopomofoOverride,
                                                              MandarinPolyphoneCatalog::toneDigitBopomofo(it->second));
        } else {
            // A failed prediction is not an error: every target keeps its dictionary reading.
            logger().warning("g2pW disambiguation failed (" + labels.error().description +
                             ") \u2014 falling back to dict pick");
        }
    }

    std::string out = buildOutput(segments);
    // Output can be empty even for non-empty input, for example when every syllable was dropped as
    // untranslatable.
    if (out.empty())
        co_return platform::fail(inputFailure("Mandarin G2P produced no phonemes for input '" + input + "'"));
    co_return out;
}

}  // namespace auralith
