/*
 * Splits input text into chunks of Kokoro phoneme tokens that each fit a token budget. chunk
 * collapses newlines, then splits the text into sentences with the language services. It merges
 * short neighbouring sentences, breaks over-budget segments at clause punctuation, and finally
 * builds chunks token by token. One Call record is shared by all these steps. It memoizes each
 * word's lookup key and phoneme resolution so that counting and building agree. It also carries
 * the phonetic overrides, which apply only while building and are matched by a word counter that
 * runs across every segment in order.
 */
#include "Auralith/tts/KokoroChunker.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "Auralith/tts/KokoroChunkerInternal.h"
#include "Auralith/tts/TtsCore.h"
#include "platform/text/Unicode.h"

namespace auralith {

namespace text = platform::text;
using namespace chunker_detail;
using Tokens = KokoroChunker::Tokens;
using platform::Result;
using platform::Task;

namespace {

using Set = std::set<std::string, std::less<>>;

// Gives one set entry per code point, so multi-byte characters can be looked up as substrings.
Set characterSet(std::string_view all) {
    Set s;
    for (std::size_t i = 0; i < all.size();) {
        const auto d = text::decodeUtf8(all, i);
        s.emplace(all.substr(i, d.length));
        i += d.length;
    }
    return s;
}

// Space plus the range from tab to carriage return: tab, line feed, vertical tab, form feed and
// carriage return.
bool isAsciiWhitespace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Everything one chunking call shares between its steps.
struct Call {
    const LexiconWordMap& lower;
    const LexiconWordMap& caseSensitive;
    const TtsCustomLexicon* customLexicon;
    const KokoroChunker::VocabularyTokens& vocabulary;
    std::optional<MultilingualG2PLanguage> language;
    KokoroChunker::Services services;
    // Largest token count a segment or chunk may take; set from tokenBudget before any step runs.
    int tokenBudget = 1;
    // A sentence counting more than this stands alone instead of being merged.
    int mergeThreshold = 1;
    std::vector<TtsPhoneticOverride> overrides;  // sorted by word index
    // Next override that has been neither applied nor skipped; it only moves forward.
    std::size_t overrideCursor = 0;
    // Index of the current word atom across all segments, including skipped words; overrides are
    // matched against it.
    int wordCounter = 0;
    // Passed to every resolveWithModel call in this chunking run.
    KokoroChunker::ModelAnswers answers;
    // Each word's key and resolution, by its text: the sources are the same
    // for the whole call, so a word counted again (for merging and refining)
    // resolves the same way. Nothing is kept past the call.
    struct Resolved {
        std::string key;
        bool known = false;
        std::optional<Tokens> tokens;
    };
    std::unordered_map<std::string, Resolved> resolved;

    // Computes a word's lookup key once, on first sight. The returned reference stays valid
    // because unordered_map never moves its elements.
    Resolved& entry(const std::string& word) {
        auto [it, inserted] = resolved.try_emplace(word);
        if (inserted) it->second.key = KokoroChunker::lookupKey(word);
        return it->second;
    }
};

// The custom lexicon's entry for `word`, filtered; nothing when it has none
// or none of its tokens is a vocabulary token.
std::optional<Tokens> customTokens(const Call& call, std::string_view word, const Tokens** entryOut = nullptr) {
    if (!call.customLexicon) return std::nullopt;
    const Tokens* entry = call.customLexicon->phonemes(word);
    // entryOut receives the raw entry even when filtering leaves nothing, so buildingTokens can
    // report an unusable entry.
    if (entryOut) *entryOut = entry;
    if (!entry) return std::nullopt;
    auto tokens = KokoroChunker::filtered(*entry, call.vocabulary);
    if (tokens.empty()) return std::nullopt;
    return tokens;
}

// `resolvePhonemes` through the call's memo: a word that resolves to nothing
// has its key added to `missing` each time, as a fresh resolution would.
Task<Result<const std::optional<Tokens>*>> resolve(Call& call, const std::string& word,
                                                   KokoroChunker::MissingWords& missing) {
    auto& entry = call.entry(word);
    // A word resolves once per call: the local lexicons come first, and the model only when they
    // leave it undecided. A failed model lookup leaves the entry unknown, so a later occurrence
    // tries again.
    if (!entry.known) {
        KokoroChunker::MissingWords fresh;
        // This local missing set is discarded; `missing` is filled from the memo below, so
        // remembered and fresh resolutions report alike.
        auto local = resolveWithoutModel(word, entry.key, call.lower, call.caseSensitive, call.vocabulary, fresh);
        if (local.decided) {
            entry.tokens = std::move(local.tokens);
        } else {
            auto modelled = co_await resolveWithModel(entry.key, call.lower, call.vocabulary, fresh, call.language,
                                                      call.services, &call.answers);
            if (!modelled) co_return platform::fail(modelled.error());
            entry.tokens = std::move(*modelled);
        }
        entry.known = true;
    }
    if (!entry.tokens) missing.insert(entry.key);
    // Points into the memo and stays valid for the rest of the call.
    co_return &entry.tokens;
}

// Punctuation counts only when a vocabulary exists and contains it; any other mark is dropped.
bool isVocabularyMark(const Call& call, const std::string& mark) {
    return !call.vocabulary.empty() && call.vocabulary.contains(mark);
}

// What `buildChunks` would place, without overrides and without closing
// chunks; stops as soon as the count passes `limit`.
Task<Result<int>> countTokens(Call& call, std::string_view segment, int limit) {
    // A vocabulary mark costs 1 and clears the word flag. A word costs its tokens plus 1 separator
    // when the previous counted atom was a word. For "Hi, there" with Hi at 2 tokens, ',' in the
    // vocabulary and there at 3, the count is 2 + 1 + 3 = 6.
    int count = 0;
    bool afterWord = false;
    KokoroChunker::MissingWords missing;
    for (const auto& atom : KokoroChunker::atomize(segment)) {
        if (atom.kind == KokoroChunker::AtomKind::punctuation) {
            if (!isVocabularyMark(call, atom.text)) continue;
            count += 1;
            afterWord = false;
        } else {
            // Words with an empty lookup key take no tokens and leave the word flag as it was.
            if (call.entry(atom.text).key.empty()) continue;
            std::size_t size = 0;
            if (auto custom = customTokens(call, atom.text)) {
                size = custom->size();
            } else {
                auto resolved = co_await resolve(call, atom.text, missing);
                if (!resolved) co_return platform::fail(resolved.error());
                if (!**resolved) continue;
                size = (**resolved)->size();
            }
            count += static_cast<int>(size) + (afterWord ? 1 : 0);
            afterWord = true;
        }
        // After an early return the count is only a lower bound. Callers compare it with limits no
        // larger than the budget, so the outcome is unchanged.
        if (count > limit) co_return count;
    }
    co_return count;
}

// Greedily joins consecutive short sentences while the joined text stays within mergeThreshold. A
// longer sentence flushes the buffer and stands alone, so order is kept. With threshold 10 and
// three 4-token sentences whose joins add no separator, the first two join at 8, and the third
// starts a new buffer because 12 exceeds 10.
Task<Result<std::vector<std::string>>> mergeShortSentences(Call& call, const std::vector<std::string>& sentences) {
    std::vector<std::string> segments;
    std::string buffer;
    bool merged = false;
    const auto flushBuffer = [&] {
        auto trimmed = text::trim(buffer);
        if (!trimmed.empty()) segments.push_back(std::move(trimmed));
        buffer.clear();
    };
    for (const auto& sentence : sentences) {
        // Blank sentences are skipped without flushing the current buffer.
        if (text::trimmedView(sentence).empty()) continue;
        auto n = co_await countTokens(call, sentence, call.tokenBudget);
        if (!n) co_return platform::fail(n.error());
        if (*n > call.mergeThreshold) {
            flushBuffer();
            segments.push_back(sentence);
        } else if (buffer.empty()) {
            buffer = sentence;
        } else {
            std::string candidate = KokoroChunker::joinText(buffer, sentence);
            auto c = co_await countTokens(call, candidate, call.tokenBudget);
            if (!c) co_return platform::fail(c.error());
            if (*c > call.mergeThreshold) {
                flushBuffer();
                buffer = sentence;
            } else {
                buffer = std::move(candidate);
                merged = true;
            }
        }
    }
    flushBuffer();
    if (merged)
        KokoroChunker::logger().debug(fmt::format("Merged short sentences into {} segments (threshold={} tokens)",
                                                  segments.size(), call.mergeThreshold));
    co_return segments;
}

// Passes segments within the budget straight through. Longer ones are split at clause punctuation,
// and the clauses are packed greedily into groups within the budget. Only a clause that opens a
// new group after a flush is checked alone. If it is still over budget, the original segment is
// passed on instead of the partial groups, and buildChunks cuts it by tokens. An over-budget first
// clause simply becomes its own group.
Task<Result<std::vector<std::string>>> refineSegments(Call& call, const std::vector<std::string>& segmentsByPeriodsSplit) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < segmentsByPeriodsSplit.size(); ++i) {
        const std::string& segment = segmentsByPeriodsSplit[i];
        auto n = co_await countTokens(call, segment, call.tokenBudget);
        if (!n) co_return platform::fail(n.error());
        if (*n <= call.tokenBudget) {
            out.push_back(segment);
            continue;
        }
        std::vector<std::string> groups;
        std::string buffer;
        bool gaveUp = false;
        for (const auto& rawPiece : KokoroChunker::splitClauses(segment, call.services.languageServices)) {
            const std::string piece = text::trim(rawPiece);
            if (piece.empty()) continue;
            std::string candidate = buffer.empty() ? piece : KokoroChunker::joinText(buffer, piece);
            auto c = co_await countTokens(call, candidate, call.tokenBudget);
            if (!c) co_return platform::fail(c.error());
            if (*c > call.tokenBudget && !buffer.empty()) {
                if (auto trimmed = text::trim(buffer); !trimmed.empty()) groups.push_back(std::move(trimmed));
                buffer = piece;
                auto alone = co_await countTokens(call, piece, call.tokenBudget);
                if (!alone) co_return platform::fail(alone.error());
                if (*alone > call.tokenBudget) {
                    gaveUp = true;
                    break;
                }
            } else {
                buffer = std::move(candidate);
            }
        }
        // After giving up, the oversized clause left in the buffer is discarded together with the
        // groups.
        if (!gaveUp)
            if (auto trimmed = text::trim(buffer); !trimmed.empty()) groups.push_back(std::move(trimmed));
        if (gaveUp || groups.empty()) {
            KokoroChunker::logger().warning(fmt::format(
                "segmentsByPeriodsSplit[{}]: no punctuation-based split within capacity; deferring to chunk builder", i));
            out.push_back(segment);
            continue;
        }
        for (auto& group : groups) out.push_back(std::move(group));
    }
    co_return out;
}

// The building source of a word's tokens: a phonetic override at the word
// counter, the custom lexicon, then the resolution.
Task<Result<std::optional<Tokens>>> buildingTokens(Call& call, const std::string& word,
                                                   KokoroChunker::MissingWords& missing,
                                                   std::set<std::string, std::less<>>& reported) {
    const auto& logger = KokoroChunker::logger();
    // Overrides indexed below the word counter are skipped with a warning. At most one override
    // matching the counter is used per word, so a second override for the same index is skipped as
    // stale at the next word.
    while (call.overrideCursor < call.overrides.size()) {
        const auto& candidate = call.overrides[call.overrideCursor];
        if (candidate.wordIndex < call.wordCounter) {
            logger.warning(fmt::format("Skipping stale phonetic override for word: {} (index {})", candidate.word,
                                       candidate.wordIndex));
            ++call.overrideCursor;
            continue;
        }
        if (candidate.wordIndex == call.wordCounter) {
            ++call.overrideCursor;
            // An override whose tokens all lie outside the vocabulary is still consumed, and the
            // word falls back to the lexicon.
            auto tokens = KokoroChunker::overrideTokens(candidate, call.vocabulary);
            if (!tokens.empty()) co_return std::optional<Tokens>(std::move(tokens));
            logger.warning(fmt::format(
                "Phonetic override for word index {} (word: {}) produced no valid tokens; falling back to lexicon",
                candidate.wordIndex, candidate.word));
        }
        break;
    }
    const Tokens* entry = nullptr;
    if (auto tokens = customTokens(call, word, &entry)) co_return tokens;
    // An unusable custom entry is reported once per word per buildChunks call, listing at most 12
    // tokens missing from the vocabulary. An entry with no such tokens gets the shorter message.
    if (entry && reported.insert(word).second) {
        std::vector<std::string> invalid;
        for (const auto& token : *entry)
            if (!call.vocabulary.contains(token) && invalid.size() < 12) invalid.push_back(token);
        const std::string list = fmt::format("{}", fmt::join(invalid, " "));
        if (!list.empty())
            logger.warning("Custom lexicon entry for '" + word + "' has no tokens in Kokoro vocabulary " +
                           "(first invalid: " + list + "). " + "Ensure your custom phonemes match the Kokoro vocabulary.");
        else
            logger.warning("Custom lexicon entry for '" + word + "' produced no usable phoneme tokens.");
    }
    auto resolved = co_await resolve(call, word, missing);
    if (!resolved) co_return platform::fail(resolved.error());
    co_return **resolved;
}

// Holds the chunk being built; n counts its tokens, separator spaces included.
struct ChunkBuilder {
    std::vector<TextChunk> chunks;
    std::vector<std::string> phonemes, atoms, words;
    int n = 0;
    // Set after each placed word so the next word is preceded by a " " token. Punctuation and a
    // flush clear it, so no space precedes a mark or starts a chunk.
    bool pendingSeparator = false;

    void flushChunk() {
        if (phonemes.empty()) return;
        // Drops a trailing separator so a chunk never ends with a space, keeping n equal to the
        // token count.
        if (phonemes.back() == " ") {
            phonemes.pop_back();
            --n;
        }
        std::string display;
        // joinText attaches marks such as ',' to the preceding atom without a space, so the
        // display text reads as prose.
        for (const auto& atom : atoms) display = KokoroChunker::joinText(display, atom);
        TextChunk chunk;
        chunk.words = std::move(words);
        chunk.atoms = std::move(atoms);
        chunk.phonemes = std::move(phonemes);
        chunk.text = text::trim(display);
        chunks.push_back(std::move(chunk));
        words.clear();
        atoms.clear();
        phonemes.clear();
        n = 0;
        pendingSeparator = false;
    }
};

// Flushes before any atom that would overflow a non-empty chunk. With capacity 10, 7 tokens placed
// and a 3-token word following a word, 7 + 3 + 1 = 11 overflows, so the word opens a new chunk
// with no separator. An atom too large even for an empty chunk still goes in, and that chunk
// exceeds capacity.
Task<Result<std::vector<TextChunk>>> buildChunks(Call& call, std::string_view segment, int capacity) {
    ChunkBuilder b;
    bool afterWord = false;
    KokoroChunker::MissingWords missing;
    std::set<std::string, std::less<>> reported;
    for (auto& atom : KokoroChunker::atomize(segment)) {
        if (atom.kind == KokoroChunker::AtomKind::punctuation) {
            if (!isVocabularyMark(call, atom.text)) continue;
            if (capacity < b.n + 1 && !b.phonemes.empty()) b.flushChunk();
            b.phonemes.push_back(atom.text);
            b.atoms.push_back(std::move(atom.text));
            b.n += 1;
            b.pendingSeparator = false;
            afterWord = false;
            continue;
        }
        // Every word atom advances the counter, even one that is skipped or resolves to nothing,
        // so override indices count all words across all segments in order.
        if (call.entry(atom.text).key.empty()) {
            ++call.wordCounter;
            continue;
        }
        auto tokens = co_await buildingTokens(call, atom.text, missing, reported);
        if (!tokens) co_return platform::fail(tokens.error());
        // The counter advances only after buildingTokens, which compares overrides with the
        // current word's index.
        ++call.wordCounter;
        if (!*tokens) continue;
        const int m = static_cast<int>((*tokens)->size());
        if (capacity < b.n + m + (afterWord ? 1 : 0) && !b.phonemes.empty()) b.flushChunk();
        if (b.pendingSeparator) {
            b.phonemes.push_back(" ");
            b.n += 1;
        }
        b.phonemes.insert(b.phonemes.end(), std::make_move_iterator((*tokens)->begin()),
                          std::make_move_iterator((*tokens)->end()));
        b.n += m;
        b.words.push_back(atom.text);
        b.atoms.push_back(std::move(atom.text));
        b.pendingSeparator = true;
        afterWord = true;
    }
    b.flushChunk();
    // Missing words are collected and logged once per segment.
    if (!missing.empty()) {
        std::string list;
        for (const auto& word : missing) list += (list.empty() ? "" : ", ") + word;
        KokoroChunker::logger().warning("Missing phoneme entries for: " + list);
    }
    co_return std::move(b.chunks);
}

// Keeps the trimmed non-empty sentences; when none remain, the whole value counts as one sentence.
std::vector<std::string> splitSentences(std::string_view value, KokoroLanguageServices& services) {
    std::vector<std::string> out;
    for (const auto& sentence : services.sentences(value)) {
        auto trimmed = text::trim(sentence);
        if (!trimmed.empty()) out.push_back(std::move(trimmed));
    }
    if (out.empty()) out.emplace_back(value);
    return out;
}

}  // namespace

const AppLogger& KokoroChunker::logger() {
    static const AppLogger logger("com.auralith.tts", "KokoroChunker");
    return logger;
}

// Apostrophe-like characters that atomize rewrites to a plain ASCII apostrophe inside words.
const std::set<std::string, std::less<>>& KokoroChunker::apostropheCharacters() {
    static const Set set = characterSet("'\u2019\u02BC\u201B\u2035\u2032");
    return set;
}

// Characters that joinText attaches to the preceding text without a space.
const std::set<std::string, std::less<>>& KokoroChunker::attachingPunctuation() {
    static const Set set = characterSet(",;:!?.\u2026\u2014\u2013'\")]}\u201D\u2019");
    return set;
}

const std::set<std::string, std::less<>>& KokoroChunker::clausePunctuation() {
    static const Set set = characterSet(",;:");
    return set;
}

// Tried in this order after a clause cut; the first one that matches is skipped over.
const std::vector<std::string>& KokoroChunker::clauseSeparators() {
    static const std::vector<std::string> separators = {": ", "; ", ", "};
    return separators;
}

// Capacity minus 2, or minus 3 when an extra token is reserved, then minus 12, never below 1.
// Capacity 510 gives 496 (495 when reserving), and capacity 10 gives 1.
int KokoroChunker::tokenBudget(int capacity, bool reserveExtraToken) {
    return std::max(capacity - (reserveExtraToken ? 3 : 2) - 12, 1);
}

// Equals the budget unless the budget exceeds TtsConstants::maxTokenCount.
int KokoroChunker::mergeThreshold(int tokenBudget) { return std::clamp(tokenBudget, 1, TtsConstants::maxTokenCount); }

// ASCII text takes a byte path: letters, digits, ', # and * build words, whitespace ends them, and
// every other byte becomes its own punctuation atom, so "don't-stop!" gives don't, -, stop, !.
// Other text is walked by grapheme cluster and classified by its first code point; apostrophe-like
// characters become ' and emoji stay inside words.
std::vector<KokoroChunker::AtomToken> KokoroChunker::atomize(std::string_view value) {
    std::vector<AtomToken> atoms;
    std::string buffer;
    const auto endWord = [&] {
        if (!buffer.empty()) atoms.push_back({std::move(buffer), AtomKind::word});
        buffer.clear();
    };
    if (isAscii(value)) {
        for (char c : value) {
            if (isAsciiWhitespace(c)) endWord();
            else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '\'' ||
                     c == '#' || c == '*')
                buffer.push_back(c);
            else {
                endWord();
                atoms.push_back({std::string(1, c), AtomKind::punctuation});
            }
        }
        endWord();
        return atoms;
    }
    const auto boundaries = text::graphemeBoundaries(value);
    for (std::size_t b = 0; b + 1 < boundaries.size(); ++b) {
        const auto character = value.substr(boundaries[b], boundaries[b + 1] - boundaries[b]);
        const char32_t first = text::decodeUtf8(character, 0).codePoint;
        if (text::hasWhiteSpaceProperty(first)) {
            endWord();
        } else if (text::isAlphabetic(first) || text::hasNumericType(first)) {
            buffer.append(character);
        } else if (apostropheCharacters().contains(character)) {
            buffer.push_back('\'');
        } else if (containsEmoji(character)) {
            buffer.append(character);
        } else {
            endWord();
            atoms.push_back({std::string(character), AtomKind::punctuation});
        }
    }
    endWord();
    return atoms;
}

// Removes every valid newline code point and joins the non-empty stretches between them with one
// space, so "a\n\nb\n" gives "a b". Text without newlines is returned unchanged, and spaces next
// to a newline are kept.
std::string KokoroChunker::collapseNewlines(std::string_view value) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    bool any = false;
    for (std::size_t i = 0; i < value.size();) {
        const auto d = text::decodeUtf8(value, i);
        // An undecodable position still advances by one byte, so the loop always ends.
        const std::size_t length = d.length == 0 ? 1 : d.length;
        if (text::isNewline(d.codePoint) && d.valid) {
            any = true;
            if (i > start) pieces.push_back(value.substr(start, i - start));
            start = i + length;
        }
        i += length;
    }
    if (!any) return std::string(value);
    if (start < value.size()) pieces.push_back(value.substr(start));
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out.append(pieces[i]);
    }
    return out;
}

// Appends the trimmed b to a, adding a space unless b starts with attaching punctuation: ("Hello",
// " , world") gives "Hello, world". a itself is not trimmed.
std::string KokoroChunker::joinText(std::string_view a, std::string_view b) {
    const auto trimmed = text::trimmedView(b);
    if (trimmed.empty()) return std::string(a);
    if (a.empty()) return std::string(trimmed);
    std::string out(a);
    if (!attachingPunctuation().contains(firstCharacter(trimmed))) out.push_back(' ');
    out.append(trimmed);
    return out;
}

// Cuts after each punctuation token that contains ',', ';' or ':', moving the cut past a separator
// that starts there. Pieces are trimmed and empty ones dropped; if no piece is left, the whole
// value is returned as one.
std::vector<std::string> KokoroChunker::splitClauses(std::string_view value, KokoroLanguageServices& languageServices) {
    if (value.empty()) return {};
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (const auto& token : languageServices.punctuationTokens(value)) {
        // Tokens that reach past the text are ignored.
        if (token.end > value.size()) continue;
        if (token.of(value).find_first_of(",;:") == std::string_view::npos) continue;
        // A token the previous separator skip already passed: the cut never moves back.
        if (token.end < start) continue;
        std::size_t end = token.end;
        for (const auto& separator : clauseSeparators())
            if (value.substr(end).starts_with(separator)) {
                end += separator.size();
                break;
            }
        if (auto piece = text::trim(value.substr(start, end - start)); !piece.empty()) pieces.push_back(std::move(piece));
        start = end;
    }
    if (auto rest = text::trim(value.substr(start)); !rest.empty()) pieces.push_back(std::move(rest));
    if (pieces.empty()) pieces.emplace_back(value);
    return pieces;
}

Task<Result<std::vector<TextChunk>>> KokoroChunker::chunk(
    std::string input, const LexiconWordMap& wordToPhonemes, const LexiconWordMap& caseSensitiveWordToPhonemes,
    const TtsCustomLexicon* customLexicon, int capacity, bool reserveExtraToken,
    const VocabularyTokens& vocabularyTokens, std::vector<TtsPhoneticOverride> phoneticOverrides,
    std::optional<MultilingualG2PLanguage> g2pLanguage, Services services) {
    using Chunks = std::vector<TextChunk>;
    // Whitespace-only input gives no chunks and touches no lexicon or model.
    const std::string trimmed = text::trim(input);
    if (trimmed.empty()) co_return Chunks{};
    Call call{wordToPhonemes, caseSensitiveWordToPhonemes, customLexicon, vocabularyTokens, g2pLanguage, services};
    call.tokenBudget = tokenBudget(capacity, reserveExtraToken);
    call.mergeThreshold = mergeThreshold(call.tokenBudget);

    std::vector<std::string> sentences;
    for (auto& sentence : splitSentences(collapseNewlines(trimmed), services.languageServices))
        if (auto s = text::trim(sentence); !s.empty()) sentences.push_back(std::move(s));
    if (sentences.empty()) {
        logger().info("Kokoro chunker produced no segments after refinement");
        co_return Chunks{};
    }
    auto merged = co_await mergeShortSentences(call, sentences);
    if (!merged) co_return platform::fail(merged.error());
    // An empty merge result falls back to the unmerged sentences.
    const std::vector<std::string>& segmentsByPeriodsSplit = merged->empty() ? sentences : *merged;
    auto segments = co_await refineSegments(call, segmentsByPeriodsSplit);
    if (!segments) co_return platform::fail(segments.error());

    // Overrides are installed only here, after merging and refining have finished counting. The
    // stable sort keeps the given order among equal indices.
    call.overrides = std::move(phoneticOverrides);
    std::stable_sort(call.overrides.begin(), call.overrides.end(),
                     [](const TtsPhoneticOverride& a, const TtsPhoneticOverride& b) { return a.wordIndex < b.wordIndex; });
    call.overrideCursor = 0;
    call.wordCounter = 0;

    Chunks chunks;
    for (const auto& segment : *segments) {
        // Chunks are built against the token budget, not the raw capacity.
        auto built = co_await buildChunks(call, segment, call.tokenBudget);
        if (!built) co_return platform::fail(built.error());
        for (auto& c : *built) chunks.push_back(std::move(c));
    }
    // Overrides still left after every word has been placed point past the last word and are
    // reported by word.
    if (call.overrideCursor < call.overrides.size()) {
        std::vector<std::string> unused;
        for (std::size_t i = call.overrideCursor; i < call.overrides.size(); ++i) unused.push_back(call.overrides[i].word);
        logger().warning("Unused phonetic overrides for words: " + fmt::format("{}", fmt::join(unused, ", ")));
    }
    co_return chunks;
}

}  // namespace auralith
