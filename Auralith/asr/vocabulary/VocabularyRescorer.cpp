/*
 * Turns a transcript's recognised tokens into words and checks them against a custom vocabulary.
 * The constructor prepares each term's normalised forms once, and `rescore` hands the work to the
 * word-centric or term-centric pass. Candidate terms for a span of words come from a scan of all
 * terms or from a BK-tree search, both driven by the vocabulary's edit-distance similarity. Each
 * candidate is judged by scoring its tokens and the transcript's own tokens in the same window of
 * CTC frames, adding a boost weight to the term. `applyReplacements` then takes the accepted spans
 * that do not overlap, shortest first, and rebuilds the text. The only shared mutable state is a
 * per-thread sink that can record every window scored.
 */
#include "Auralith/asr/vocabulary/VocabularyRescorer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/text/Unicode.h"
#include "platform/values/Number.h"

namespace auralith {

namespace text = platform::text;
using vocabulary::Characters;

namespace {

// Set per thread by `recordAlignmentCalls`; while it is non-null, each `scoreWindow` on that
// thread appends the token ids and window it scores, and setting it on one thread leaves other
// threads recording nothing.
thread_local std::vector<VocabularyRescorer::AlignmentCall>* alignmentSink = nullptr;

// The word-start mark of subword tokens, three bytes in UTF-8; a token beginning with it starts a
// new word in `buildWordTimings`.
constexpr std::string_view kPieceWordMarker = "\u2581";

// True when every byte is below 0x80, so also for an empty text.
bool isAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// Mixes in the word count, so the same text with different counts usually lands in different
// buckets; the multiplication wraps in unsigned arithmetic.
std::size_t VocabularyRescorer::NormalizedFormHash::operator()(const NormalizedForm& form) const noexcept {
    return std::hash<std::string>{}(form.normalized) * 31u + std::hash<int>{}(form.wordCount);
}

// The caller keeps ownership of the vector, which must outlive the recording; passing null stops
// it for this thread.
void VocabularyRescorer::recordAlignmentCalls(std::vector<AlignmentCall>* sink) { alignmentSink = sink; }

VocabularyRescorer::VocabularyRescorer(std::shared_ptr<const CtcKeywordSpotter> spotter,
                                       CustomVocabularyContext vocabulary, Config config,
                                       std::shared_ptr<const CtcTokenizer> ctcTokenizer, bool useBKTree,
                                       std::optional<BKTree> bkTree, int bkTreeMaxDistance, bool debugMode)
    : logger_("VocabularyRescorer"),
      spotter_(std::move(spotter)),
      vocabulary_(std::move(vocabulary)),
      ctcTokenizer_(std::move(ctcTokenizer)),
      debugMode_(debugMode),
      useBKTree_(useBKTree),
      bkTree_(std::move(bkTree)),
      bkTreeMaxDistance_(bkTreeMaxDistance),
      config_(config) {
    // Runs before any rescoring, so `prepared_` and `formSet_` are complete whenever a method
    // reads them.
    prepareTerms();
}

namespace {

// The distinct non-empty normalised texts of `written`, in order, with their word counts.
std::vector<VocabularyRescorer::NormalizedForm> formsOf(const std::vector<std::string_view>& written) {
    // Dedupes on the normalised text, so the first written form producing a text wins its place;
    // forms that normalise to nothing are dropped.
    std::vector<VocabularyRescorer::NormalizedForm> forms;
    std::unordered_set<std::string> seen;
    for (const auto form : written) {
        std::string normalized = VocabularyRescorer::normalizeText(form);
        if (normalized.empty() || !seen.insert(normalized).second) continue;
        // Counts runs of non-space characters; since `normalizeText` leaves single inner spaces
        // only, "new york city" gives 3 and no kept form gives 0.
        int words = 0;
        bool inWord = false;
        for (const char c : normalized) {
            if (c == ' ') {
                inWord = false;
            } else if (!inWord) {
                inWord = true;
                ++words;
            }
        }
        forms.push_back({std::move(normalized), words});
    }
    return forms;
}

}  // namespace

// Builds one `PreparedTerm` for each vocabulary term, in vocabulary order, so `prepared_[i]`
// belongs to `vocabulary_.terms[i]`.
void VocabularyRescorer::prepareTerms() {
    formSet_ = vocabularyFormSet();
    // The terms sharing each lower-cased text, in vocabulary order: their
    // aliases are forms of every one of them.
    std::unordered_map<std::string_view, std::vector<const CustomVocabularyTerm*>> sameText;
    // The keys view the terms' own lower-cased texts, so they stay valid only while
    // `vocabulary_.terms` is not changed.
    for (const auto& term : vocabulary_.terms) sameText[term.textLowercased].push_back(&term);
    prepared_.reserve(vocabulary_.terms.size());
    for (const auto& term : vocabulary_.terms) {
        PreparedTerm p;
        // Counted on the raw term text, in characters (grapheme clusters), not bytes.
        p.characterCount = static_cast<int>(vocabulary::characterCount(term.text));
        p.normalizedText = normalizeText(term.text);
        // The term's text comes first, so it keeps the first place among its forms after
        // deduplication.
        std::vector<std::string_view> written{term.text};
        // The group includes the term itself, so its own aliases arrive here and again below;
        // `formsOf` drops the repeats.
        for (const CustomVocabularyTerm* other : sameText[term.textLowercased])
            if (other->aliases)
                for (const auto& alias : *other->aliases) written.push_back(alias);
        if (term.aliases)
            for (const auto& alias : *term.aliases) written.push_back(alias);
        p.forms = formsOf(written);
        for (const auto& form : p.forms) {
            // Characters, summary and counters are worked out once here so later searches only
            // compare them.
            TermForm f{vocabulary::lowercasedCharacters(form.normalized), {}, {}};
            f.summary = vocabulary::summary(f.characters);
            f.counters = vocabulary::FormCounters(f.summary);
            // Forms of two or more words go to `multiForms`, tracking the largest and smallest
            // word counts seen; `smallestMulti` at 0 means none yet, so the first multi-word form
            // sets it.
            if (form.wordCount >= 2) {
                p.multiForms.push_back(std::move(f));
                p.largestMulti = std::max(p.largestMulti, form.wordCount);
                p.smallestMulti = p.smallestMulti == 0 ? form.wordCount : std::min(p.smallestMulti, form.wordCount);
            } else if (form.wordCount == 1) {
                p.singleForms.push_back(std::move(f));
            }
        }
        prepared_.push_back(std::move(p));
    }
}

// A coroutine: the model directory is the given one or the environment's default, and a failure to
// find it or to load the tokenizer is returned as the error.
platform::Task<platform::Result<VocabularyRescorer>> VocabularyRescorer::create(
    std::shared_ptr<const CtcKeywordSpotter> spotter, CustomVocabularyContext vocabulary, Config config,
    std::optional<std::filesystem::path> modelDirectory, platform::Environment environment) {
    std::filesystem::path directory;
    if (modelDirectory) {
        directory = std::move(*modelDirectory);
    } else {
        auto found = CtcTokenizer::defaultModelDirectory(environment);
        if (!found) co_return platform::fail(found.error());
        directory = std::move(*found);
    }
    auto tokenizer = co_await CtcTokenizer::load(std::move(directory));
    if (!tokenizer) co_return platform::fail(tokenizer.error());
    co_return VocabularyRescorer(std::move(spotter), std::move(vocabulary), config,
                                 std::make_shared<const CtcTokenizer>(std::move(*tokenizer)));
}

// Writes only in debug mode; callers that format costly messages check `debugMode_` first.
void VocabularyRescorer::debug(std::string_view message) const {
    if (debugMode_) logger_.debug(message);
}

// A floor of 0 makes `similarity` exact and never −1; debug mode, zero, negative and NaN minimums
// (NaN fails `> 0`) all get it.
float VocabularyRescorer::similarityFloor(float minSimilarity) const {
    if (debugMode_ || !(minSimilarity > 0.0f)) return 0.0f;
    return minSimilarity;
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescore(std::string_view transcript,
                                                              const std::vector<TokenTiming>& tokenTimings,
                                                              const CtcFrames& logProbs, double frameDuration,
                                                              float cbw, double margin, float minSimilarity) const {
    // The BK-tree flag alone picks the word-centric pass, whether or not a tree was given.
    if (useBKTree_)
        return rescoreWordCentric(transcript, tokenTimings, logProbs, frameDuration, cbw, margin, minSimilarity);
    return rescoreTermCentric(transcript, tokenTimings, logProbs, frameDuration, cbw, margin, minSimilarity);
}

// ---- Text steps

std::vector<VocabularyRescorer::WordTiming> VocabularyRescorer::buildWordTimings(
    const std::vector<TokenTiming>& tokenTimings) {
    // Glues tokens into words: a token that begins with the word mark or a space starts a new
    // word, and any other token is appended to the current one and moves its end time. For example
    // "▁vo", "cab", " x" give "vocab", from the start of "vo" to the end of "cab", then "x".
    std::vector<WordTiming> words;
    words.reserve(tokenTimings.size());
    std::string current;
    double start = 0;
    double end = 0;
    const auto flush = [&] {
        std::string_view trimmed = current;
        // For ASCII only space and tab are trimmed; other text uses the platform's Unicode
        // white-space set.
        if (isAscii(trimmed)) {
            // In ASCII the white space is the space and the tab.
            const auto blank = [](char c) { return c == ' ' || c == '\t'; };
            std::size_t first = 0;
            std::size_t last = trimmed.size();
            while (first < last && blank(trimmed[first])) ++first;
            while (last > first && blank(trimmed[last - 1])) --last;
            trimmed = trimmed.substr(first, last - first);
        } else {
            trimmed = text::trimmedView(trimmed, text::CharacterSet::whitespaces);
        }
        // A word that trims to nothing is dropped, so a lone word-mark token yields no word and
        // the next token starts afresh with its own start time.
        if (!trimmed.empty()) words.push_back({std::string(trimmed), start, end});
        current.clear();
    };
    for (const auto& timing : tokenTimings) {
        const std::string& token = timing.token;
        // Blank, padding and empty tokens carry no text and do not end the current word.
        if (token.empty() || token == "<blank>" || token == "<pad>") continue;
        const bool marker = token.starts_with(kPieceWordMarker);
        const bool space = token.front() == ' ';
        // A continuation token with no current word falls through and starts one, taking its own
        // start time.
        if (!marker && !space && !current.empty()) {
            current += token;
            end = timing.endTime;
            continue;
        }
        flush();
        // Skips the three bytes of the mark or the single space.
        current.assign(token, marker ? kPieceWordMarker.size() : space ? 1 : 0);
        start = timing.startTime;
        end = timing.endTime;
    }
    // Emits the last word, which no later token would flush.
    flush();
    return words;
}

// Keeps lower-case letters, digits, apostrophes and hyphens (any alphanumeric outside ASCII),
// turns runs of tab, newline and space into one space, and drops everything else without
// separating: "Hello, World!" gives "hello world" and "e.g." gives "eg".
std::string VocabularyRescorer::normalizeText(std::string_view input) {
    // Most words come already in their normal form: lower-case ASCII letters,
    // digits, apostrophes and hyphens, which every step below keeps as they are.
    if (std::all_of(input.begin(), input.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\'' || c == '-';
        }))
        return std::string(input);
    std::string out;
    // Starting as if after a separator keeps leading white space from producing a space.
    bool lastWasSeparator = true;
    const auto separate = [&] {
        if (!lastWasSeparator) out += ' ';
        lastWasSeparator = true;
    };
    // Lower-cased on the way (a no-op on text already lower-cased).
    const auto takeAscii = [&](std::string_view ascii) {
        for (char c : ascii) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\'' || c == '-') {
                out += c;
                lastWasSeparator = false;
            } else if (c == '\t' || c == '\n' || c == ' ') {
                separate();
            }
        }
    };
    // Plain ASCII is lower-cased byte by byte, without the Unicode mapping.
    if (isAscii(input)) {
        out.reserve(input.size());
        takeAscii(input);
    } else {
        // Full lower-casing can turn non-ASCII text into ASCII, as the Kelvin sign becomes k, so
        // the result is checked again to take the byte path.
        const std::string lower = vocabulary::lowercased(input);
        out.reserve(lower.size());
        if (isAscii(lower)) {
            takeAscii(lower);
        } else {
            for (const char32_t c : text::toUtf32(lower)) {
                if (c == U'\'' || c == U'-' || text::isAlphanumeric(c)) {
                    text::appendUtf8(out, c);
                    lastWasSeparator = false;
                } else if (c == U'\t' || c == U'\n' || c == U' ') {
                    separate();
                }
            }
        }
    }
    // Nothing but kept characters and single spaces, none leading: only a
    // trailing space can be left.
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Exact similarity with no floor; both texts empty gives 1.
float VocabularyRescorer::stringSimilarity(std::string_view a, std::string_view b) {
    return vocabulary::similarity(vocabulary::lowercasedCharacters(a), vocabulary::lowercasedCharacters(b));
}

// Yields the same forms in the same order as `prepareTerms` gives the term, but scans every term
// on each call.
std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::normalizedForms(
    const CustomVocabularyTerm& term) const {
    std::vector<std::string_view> written{term.text};
    for (const auto& other : vocabulary_.terms)
        if (other.textLowercased == term.textLowercased && other.aliases)
            for (const auto& alias : *other.aliases) written.push_back(alias);
    if (term.aliases)
        for (const auto& alias : *term.aliases) written.push_back(alias);

    return formsOf(written);
}

// Every term's text and aliases, normalised; unlike the per-term forms, aliases shared through
// equal lower-cased texts are not added again, and empty results are left out.
std::unordered_set<std::string> VocabularyRescorer::vocabularyFormSet() const {
    std::unordered_set<std::string> set;
    const auto add = [&](std::string_view written) {
        std::string normalized = normalizeText(written);
        if (!normalized.empty()) set.insert(std::move(normalized));
    };
    for (const auto& term : vocabulary_.terms) {
        add(term.text);
        if (term.aliases)
            for (const auto& alias : *term.aliases) add(alias);
    }
    return set;
}

const std::unordered_set<std::string>& VocabularyRescorer::stopwords() {
    // Built once on first use; the words are lower-case and matched exactly against normalised
    // words.
    static const std::unordered_set<std::string> words{
        "a",     "an",    "the",    "some",  "any",  "no",    "every", "each",    "all",     "and",   "or",
        "but",   "so",    "if",     "then",  "than", "as",    "in",    "on",      "at",      "to",    "for",
        "of",    "with",  "by",     "from",  "up",   "down",  "out",   "about",   "into",    "over",  "after",
        "before", "between", "under", "is",  "are",  "was",   "were",  "be",      "been",    "being", "am",
        "have",  "has",   "had",    "do",    "does", "did",   "will",  "would",   "can",     "could", "go",
        "goes",  "went",  "come",   "comes", "came", "get",   "got",   "take",    "took",    "make",  "made",
        "say",   "said",  "see",    "saw",   "know", "knew",  "think", "thought", "i",       "you",   "he",
        "she",   "it",    "we",     "they",  "me",   "him",   "her",   "us",      "them",    "my",    "your",
        "his",   "its",   "our",    "their", "this", "that",  "these", "those",   "who",     "what",  "which",
        "where", "when",  "how",    "why",   "just", "also",  "only",  "even",    "still",   "now",   "here",
        "there", "very",  "well",   "back",  "way",  "own",   "new",   "old",     "good",    "great", "first",
        "last"};
    return words;
}

float VocabularyRescorer::adjustThresholdForShortWord(std::string_view normalizedWord, std::string_view termText,
                                                      float similarity, float threshold) const {
    // Both lengths are in characters; an empty term text makes the ratio infinite or NaN, which
    // the negated comparison below treats as no change.
    const std::size_t wordLength = vocabulary::characterCount(normalizedWord);
    const float ratio = static_cast<float>(wordLength) / static_cast<float>(vocabulary::characterCount(termText));
    // Raising needs both a word of at most 4 characters and a short ratio: "kub" against
    // "kubernetes" has ratio 0.3, so it is raised only if 0.3 is below the constant.
    if (!(ratio < ContextBiasingConstants::shortSpanLengthRatio) || wordLength > 4) return threshold;
    const float raised = std::max(threshold, ContextBiasingConstants::shortSpanMinSimilarity);
    // Logs only when the raise is what makes the difference, the similarity having passed the old
    // threshold.
    if (debugMode_ && similarity >= threshold)
        debug(fmt::format("    [LENGTH] '{}' too short (ratio={:.2f}), raising threshold to {:.2f}", normalizedWord,
                          ratio, raised));
    return raised;
}

// Spans of two or more words never go below 0.55: 0.5 with two words gives 0.55, 0.7 stays 0.7,
// and single words keep the minimum as given.
float VocabularyRescorer::spanBaseThreshold(float minSimilarity, int wordCount) {
    constexpr float multiWordMinimum = 0.55f;
    if (wordCount >= 2 && minSimilarity <= multiWordMinimum) return multiWordMinimum;
    return minSimilarity;
}

float VocabularyRescorer::adjustThresholdForStopwords(const std::vector<std::string>& normalizedWords,
                                                      float threshold) const {
    const auto& words = stopwords();
    // One stopword anywhere in the span is enough to raise the threshold; spans without any keep
    // it unchanged.
    if (std::none_of(normalizedWords.begin(), normalizedWords.end(),
                     [&](const std::string& w) { return words.contains(w); }))
        return threshold;
    const float raised = std::max(threshold, ContextBiasingConstants::stopwordMinSimilarity);
    if (debugMode_)
        debug(fmt::format("    [STOPWORD] span '{}' contains stopword, raising threshold to {:.2f}",
                          fmt::join(normalizedWords, " "), raised));
    return raised;
}

// ---- Span candidate search

namespace {

// The similarity of a glued text and a form, scaled down by their length ratio.
float lengthPenalised(const Characters& glued, const Characters& form, float floor) {
    // A −1 from the floor is returned unscaled, so the caller's minimum still rejects it.
    const float s = vocabulary::similarity(glued, form, floor);
    if (s < 0.0f) return s;
    const float shorter = static_cast<float>(std::min(glued.size(), form.size()));
    const float longer = static_cast<float>(std::max(glued.size(), form.size()));
    // Scales by the square root of the length ratio: similarity 0.75 between 8 and 6 characters
    // gives 0.75 × √0.75 ≈ 0.65; both empty keeps the similarity.
    return longer == 0.0f ? s : s * std::sqrt(shorter / longer);
}

}  // namespace

std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::findCandidateTerms(
    std::string_view word, const std::vector<std::string>& following, float minSimilarity) const {
    // An empty word has no candidates.
    if (word.empty()) return {};
    SpanTexts span;
    span.word = std::string(word);
    span.wordCharacters = vocabulary::lowercasedCharacters(word);
    span.following = following;
    return findCandidateTerms(span, minSimilarity);
}

std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::findCandidateTerms(const SpanTexts& span,
                                                                                       float minSimilarity) const {
    if (span.word.empty()) return {};
    // The tree is used only when it is enabled and present; otherwise every term is scanned.
    auto candidates = useBKTree_ && bkTree_ ? candidatesByTree(span, minSimilarity)
                                            : candidatesByScan(span, minSimilarity);
    // Most similar first, longer spans first among equals; the stable sort keeps search order for
    // full ties.
    std::stable_sort(candidates.begin(), candidates.end(), [](const CandidateMatch& a, const CandidateMatch& b) {
        if (a.similarity != b.similarity) return a.similarity > b.similarity;
        return a.spanLength > b.spanLength;
    });
    return candidates;
}

namespace {

// The glued texts of a span: the word with the first one or two following words, without spaces.
struct GluedTexts {
    // `two` is the word with the first following word, `three` adds the second; each is absent
    // when a word it needs is missing or empty.
    std::optional<Characters> two;
    std::optional<Characters> three;
};

template <class Span>
GluedTexts gluedTexts(const Span& span) {
    GluedTexts glued;
    const auto& f = span.following;
    // An empty first following word blocks both glued texts, as `three` also needs it.
    if (!f.empty() && !f[0].empty()) glued.two = vocabulary::lowercasedCharacters(span.word + f[0]);
    // "kuber" + "net" + "es" gives the 10 characters of "kubernetes", long enough to keep.
    if (f.size() >= 2 && !f[0].empty() && !f[1].empty()) {
        auto three = vocabulary::lowercasedCharacters(span.word + f[0] + f[1]);
        // Three short pieces glued say too little to stand for a term.
        if (three.size() >= 6) glued.three = std::move(three);
    }
    return glued;
}

// The word and the first n following words joined with single spaces.
template <class Span>
std::string phrase(const Span& span, std::size_t n) {
    // `n` must not exceed the following words; callers cap it at 3.
    std::string out = span.word;
    for (std::size_t k = 0; k < n; ++k) out += ' ' + span.following[k];
    return out;
}

}  // namespace

std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::candidatesByScan(const SpanTexts& span,
                                                                                     float minSimilarity) const {
    // Nothing below the minimum similarity is ever collected.
    const float floor = minSimilarity > 0.0f ? minSimilarity : 0.0f;
    // The floor only lets `similarity` stop early; the minimum check in `collect` is what keeps or
    // drops each value.
    const auto glued = gluedTexts(span);
    const std::size_t phrases = std::min<std::size_t>(span.following.size(), 3);
    std::vector<Characters> phraseCharacters;
    // With word "new" and following "york", "city", the phrases are "new york" and "new york
    // city", of spans 2 and 3.
    for (std::size_t n = 1; n <= phrases; ++n)
        phraseCharacters.push_back(vocabulary::lowercasedCharacters(phrase(span, n)));

    std::vector<CandidateMatch> out;
    const auto collect = [&](const CustomVocabularyTerm& term, float similarity, int spanLength) {
        if (similarity >= minSimilarity) out.push_back({term, similarity, spanLength});
    };
    for (const auto& term : vocabulary_.terms) {
        // Only each term's own text is compared here, normalised again on every call; aliases are
        // not.
        const std::string form = normalizeText(term.text);
        if (form.empty()) continue;
        const Characters formCharacters = vocabulary::lowercasedCharacters(form);
        // One-word forms are matched against the word and the glued texts, penalised by length;
        // forms with spaces are matched against the phrases, whose span counts the word too.
        if (form.find(' ') == std::string::npos) {
            collect(term, vocabulary::similarity(span.wordCharacters, formCharacters, floor), 1);
            if (glued.two) collect(term, lengthPenalised(*glued.two, formCharacters, floor), 2);
            if (glued.three) collect(term, lengthPenalised(*glued.three, formCharacters, floor), 3);
        } else {
            for (std::size_t n = 1; n <= phrases; ++n)
                collect(term, vocabulary::similarity(phraseCharacters[n - 1], formCharacters, floor),
                        static_cast<int>(n + 1));
        }
    }
    return out;
}

// Needs `bkTree_` to be set, which `findCandidateTerms` checks before calling.
std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::candidatesByTree(const SpanTexts& span,
                                                                                     float minSimilarity) const {
    const BKTree& tree = *bkTree_;
    std::vector<CandidateMatch> out;
    const auto radius = [&](std::size_t length, int cap) {
        // The radius is the distance the minimum allows at the query's length, taken as at least
        // 3: minimum 0.8 with 7 characters gives 1.4, truncated to 1, and with 2 characters gives
        // 0.6, so 0.
        const float raw = (1.0f - minSimilarity) * static_cast<float>(std::max<std::size_t>(3, length));
        // A NaN or too large radius falls back to the cap, and a minimum above 1 gives −1.
        if (!(raw < static_cast<float>(cap))) return cap;
        if (raw < 0.0f) return -1;
        return static_cast<int>(raw);
    };
    const auto search = [&](const Characters& query, int cap, int spanLength, bool penalised) {
        for (const auto& [index, distance] : tree.searchCharacters(query, radius(query.size(), cap))) {
            const auto& node = tree.node(index);
            const float longer = static_cast<float>(std::max(query.size(), node.characters.size()));
            // Recomputes the similarity from the tree's distance with the same formula as
            // `similarity`, then applies the same length penalty as `lengthPenalised` to glued
            // queries.
            float similarity = longer == 0.0f ? 1.0f : 1.0f - static_cast<float>(distance) / longer;
            if (penalised && longer != 0.0f) {
                const float shorter = static_cast<float>(std::min(query.size(), node.characters.size()));
                similarity *= std::sqrt(shorter / longer);
            }
            if (similarity >= minSimilarity) out.push_back({node.term, similarity, spanLength});
        }
    };
    search(span.wordCharacters, bkTreeMaxDistance_, 1, false);
    const auto glued = gluedTexts(span);
    if (glued.two) search(*glued.two, bkTreeMaxDistance_, 2, true);
    if (glued.three) search(*glued.three, bkTreeMaxDistance_, 3, true);
    const std::size_t phrases = std::min<std::size_t>(span.following.size(), 3);
    // Phrases are searched with a radius cap one above the one used for single and glued words.
    for (std::size_t n = 1; n <= phrases; ++n)
        search(vocabulary::lowercasedCharacters(phrase(span, n)), bkTreeMaxDistance_ + 1, static_cast<int>(n + 1),
               false);
    return out;
}

// ---- CTC comparison

float VocabularyRescorer::adaptiveBoostWeight(int tokenCount, bool useAdaptiveThresholds, int referenceTokenCount,
                                              float cbw) {
    // A reference of 0 or less cannot scale anything.
    if (!useAdaptiveThresholds || referenceTokenCount <= 0 || referenceTokenCount >= tokenCount) return cbw;
    // Above the reference count the weight grows by 0.3 per doubling: cbw 2 with reference 3 and 6
    // tokens gives 2 × 1.3 = 2.6, with 12 tokens 2 × 1.6 = 3.2.
    const float ratio = static_cast<float>(tokenCount) / static_cast<float>(referenceTokenCount);
    return cbw * (std::log2(ratio) * 0.3f + 1.0f);
}

// Capitalises the term's first character when the reference starts upper-case and the term
// lower-case: "Cubes" and "kubernetes" give "Kubernetes"; otherwise the term is returned as
// written.
std::string VocabularyRescorer::preserveCase(std::string_view reference, std::string_view termText) {
    if (reference.empty() || termText.empty()) return std::string(termText);
    if (!text::isUppercase(text::decodeUtf8(reference, 0).codePoint)) return std::string(termText);
    if (!text::isLowercase(text::decodeUtf8(termText, 0).codePoint)) return std::string(termText);
    const std::string first = text::graphemePrefix(termText, 1);
    return text::uppercased(first) + std::string(termText.substr(first.size()));
}

namespace {

// Seconds to a frame index, when the quotient is a number an int holds.
std::optional<int> frameIndex(double seconds, double frameDuration) {
    // Truncates toward zero, so 1.23 s at 0.04 s frames gives frame 30; NaN, infinite and
    // out-of-range quotients give no index.
    const double q = std::trunc(seconds / frameDuration);
    // Staying within a quarter of the int range lets a span end plus a margin, or a start minus
    // one, be added without overflow.
    if (!std::isfinite(q) || q < static_cast<double>(std::numeric_limits<int>::min() / 4) ||
        q > static_cast<double>(std::numeric_limits<int>::max() / 4))
        return std::nullopt;
    return static_cast<int>(q);
}

CtcWindowAlignment scoreWindow(const CtcFrames& logProbs, const std::vector<int>& tokenIds, int startFrame,
                               int endFrame) {
    // Recording happens before scoring, so the sink sees every window asked for, in call order.
    if (alignmentSink) alignmentSink->push_back({tokenIds, startFrame, endFrame});
    return CtcKeywordSpotter::bestAlignmentInWindow(logProbs, tokenIds, startFrame, endFrame);
}

}  // namespace

VocabularyRescorer::CTCMatchResult VocabularyRescorer::compareCtcScores(const CTCMatchCandidate& candidate,
                                                                        const CtcFrames& logProbs,
                                                                        double frameDuration, float cbw,
                                                                        double margin) const {
    // Encodes the original phrase itself and writes the reason text.
    return compareCtcScores(candidate, logProbs, frameDuration, cbw, margin, true);
}

// Checks run in a fixed order: frame window, reference count, term score, tokenizer, original
// tokens; the term's score is computed before the tokenizer check so that losing result still
// carries it. Pre-encoded token lists, when given, replace encoding and the candidate's own
// tokens.
VocabularyRescorer::CTCMatchResult VocabularyRescorer::compareCtcScores(const CTCMatchCandidate& candidate,
                                                                        const CtcFrames& logProbs,
                                                                        double frameDuration, float cbw,
                                                                        double margin, bool reasons,
                                                                        const std::vector<int>* originalTokens,
                                                                        const std::vector<int>* vocabTokens) const {
    constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
    const auto losing = [&](float vocabScore, std::string reason) {
        return CTCMatchResult{false, minusInfinity, vocabScore, candidate.vocabTerm, std::move(reason)};
    };

    // Times, durations and the reference count come from the recogniser and
    // the caller; values outside their use leave no evidence rather than a
    // division by zero or a window that overflows.
    std::optional<int> marginFrames, spanStart, spanEnd;
    if (frameDuration > 0.0 && std::isfinite(frameDuration)) {
        marginFrames = frameIndex(margin, frameDuration);
        spanStart = frameIndex(candidate.spanStartTime, frameDuration);
        spanEnd = frameIndex(candidate.spanEndTime, frameDuration);
    }
    if (!marginFrames || !spanStart || !spanEnd) {
        debug(fmt::format("  [WARN] Invalid frame window for '{}' - skipping", candidate.originalPhrase));
        return losing(minusInfinity, "Invalid frame window");
    }
    if (config_.useAdaptiveThresholds && config_.referenceTokenCount <= 0) {
        debug(fmt::format("  [WARN] Invalid reference token count {} - skipping", config_.referenceTokenCount));
        return losing(minusInfinity, "Invalid reference token count");
    }
    // Frame vectors longer than an int can count are clamped so the window stays in int.
    const int frameCount = static_cast<int>(std::min<std::size_t>(logProbs.size(), std::numeric_limits<int>::max()));
    // The span widened by the margin on both sides and clamped to the frames: span 1.0–1.5 s at
    // 0.04 s with margin 0.2 s gives frames 25–37 and window 20–42.
    const int startFrame = std::max(0, *spanStart - *marginFrames);
    const int endFrame = std::min(*spanEnd + *marginFrames, frameCount);

    const std::vector<int>& termTokens = vocabTokens ? *vocabTokens : candidate.vocabTokens;
    const float vocabScore = scoreWindow(logProbs, termTokens, startFrame, endFrame).score;
    if (!ctcTokenizer_) {
        debug(fmt::format("  [WARN] No tokenizer - skipping CTC comparison for '{}'", candidate.originalPhrase));
        return losing(vocabScore, "No tokenizer available");
    }
    std::vector<int> encoded;
    if (!originalTokens) {
        encoded = ctcTokenizer_->encode(candidate.originalPhrase);
        originalTokens = &encoded;
    }
    if (originalTokens->empty()) {
        debug(fmt::format("  [WARN] Empty tokens for '{}' - skipping", candidate.originalPhrase));
        return losing(vocabScore, "Empty tokens for original phrase");
    }
    const float originalScore = scoreWindow(logProbs, *originalTokens, startFrame, endFrame).score;
    const int tokenCount = static_cast<int>(termTokens.size());
    const float weight =
        adaptiveBoostWeight(tokenCount, config_.useAdaptiveThresholds, config_.referenceTokenCount, cbw);
    const float boosted = vocabScore + weight;
    // Strictly less, so equal scores keep the original words.
    const bool shouldReplace = originalScore < boosted;

    if (debugMode_) {
        const bool multi = candidate.spanLength > 1;
        debug(fmt::format("  {}'{}' vs '{}' (sim={:.2f}, span={})", multi ? "[MULTI] " : "", candidate.originalPhrase,
                          candidate.vocabTerm, candidate.similarity, candidate.spanLength));
        debug(fmt::format("    TDT span: [{:.2f}-{:.2f}s]", candidate.spanStartTime, candidate.spanEndTime));
        debug(fmt::format("    CTC('{}'): {:.2f}", candidate.originalPhrase, originalScore));
        const std::string weightText =
            config_.useAdaptiveThresholds
                ? fmt::format("adaptive={:.2f} (base={}, tokens={})", weight, platform::formatShortest(cbw), tokenCount)
                : fmt::format("{:.2f}", cbw);
        debug(fmt::format("    CTC('{}'): {:.2f} + cbw={} = {:.2f}", candidate.vocabTerm, vocabScore, weightText,
                          boosted));
        debug(shouldReplace ? "    -> REPLACE (vocab > original)" : "    -> KEEP (vocab <= original)");
    }

    // The first non-empty piece between spaces, or the whole phrase.
    const std::string_view phraseView = candidate.originalPhrase;
    // Takes the first piece between spaces as the case reference: "  new york" gives "new", and a
    // phrase of only spaces is used whole.
    const std::size_t first = phraseView.find_first_not_of(' ');
    const std::string_view reference = first == std::string_view::npos
                                           ? phraseView
                                           : phraseView.substr(first, phraseView.find(' ', first) - first);
    CTCMatchResult result{shouldReplace, originalScore, boosted, preserveCase(reference, candidate.vocabTerm), {}};
    // Without reasons the result's reason stays empty, and `applyReplacements` can write it later.
    if (reasons) result.reason = scoreReason(candidate, result);
    return result;
}

// States the boosted term score and the original phrase's score in one line, marking multi-word
// spans.
std::string VocabularyRescorer::scoreReason(const CTCMatchCandidate& candidate, const CTCMatchResult& result) {
    return fmt::format("{}: '{}'={:.2f} > '{}'={:.2f}",
                       candidate.spanLength > 1 ? "CTC-vs-CTC (multi-word)" : "CTC-vs-CTC", candidate.vocabTerm,
                       result.boostedVocabScore, candidate.originalPhrase, result.originalScore);
}

// ---- Application

VocabularyRescorer::RescoreOutput VocabularyRescorer::applyReplacements(std::vector<PendingReplacement> pending,
                                                                        std::vector<WordTiming>& words,
                                                                        std::set<int>& usedIndices,
                                                                        std::vector<RescoringResult>& results) const {
    // Updates the caller's used indices and result list and keeps each result's own reason.
    return applyReplacements(std::move(pending), words, &usedIndices, &results, false);
}

// Candidates are tried shorter spans first, then most similar; sorting indices leaves the
// replacements where they are.
VocabularyRescorer::RescoreOutput VocabularyRescorer::applyReplacements(std::vector<PendingReplacement> pending,
                                                                        std::vector<WordTiming>& words,
                                                                        std::set<int>* usedIndices,
                                                                        std::vector<RescoringResult>* results,
                                                                        bool writeReasons) const {
    // Shorter spans first, then the most similar; ties keep the search's
    // order. The replacements are large, so their places are sorted.
    std::vector<std::size_t> order(pending.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        const PendingReplacement& a = pending[x];
        const PendingReplacement& b = pending[y];
        if (a.candidate.spanLength != b.candidate.spanLength) return a.candidate.spanLength < b.candidate.spanLength;
        return a.similarity > b.similarity;
    });
    // Which words are taken, one flag a word; a caller's used indices outside
    // the words take nothing, as no span reaches them.
    std::vector<char> used(words.size(), 0);
    // Seeds the taken flags from the caller's indices that fall inside the words.
    if (usedIndices)
        for (const int i : *usedIndices)
            if (i >= 0 && static_cast<std::size_t>(i) < words.size()) used[static_cast<std::size_t>(i)] = 1;
    RescoreOutput output;
    std::vector<RescoringResult>& applied = results ? *results : output.replacements;
    applied.reserve(applied.size() + pending.size());
    for (const std::size_t k : order) {
        auto& p = pending[k];
        const auto& indices = p.candidate.spanIndices;
        // A replacement applies only when it has indices, all of them are inside the words and
        // none is taken: with a single-word span over word 2 and a two-word span over words 2 and
        // 3, the single one goes first and the pair is skipped.
        const bool fits = !indices.empty() && std::none_of(indices.begin(), indices.end(), [&](int i) {
            return i < 0 || static_cast<std::size_t>(i) >= words.size() || used[static_cast<std::size_t>(i)];
        });
        if (!fits) continue;
        // The first word takes the replacement and the rest are emptied, so they vanish from the
        // rebuilt text while the word timings keep their places.
        words[static_cast<std::size_t>(indices.front())].word = p.result.replacement;
        for (std::size_t k = 1; k < indices.size(); ++k) words[static_cast<std::size_t>(indices[k])].word.clear();
        for (const int i : indices) used[static_cast<std::size_t>(i)] = 1;
        if (usedIndices) usedIndices->insert(indices.begin(), indices.end());
        // With `writeReasons` the reason is rebuilt from the scores; otherwise the one carried by
        // the result is moved in.
        std::string reason = writeReasons ? scoreReason(p.candidate, p.result) : std::move(p.result.reason);
        applied.push_back({std::move(p.candidate.originalPhrase), p.result.originalScore,
                           std::move(p.result.replacement), p.result.boostedVocabScore, true, std::move(reason)});
    }
    // One byte per word for its space gives an upper bound for the reserve.
    std::size_t length = 0;
    for (const auto& w : words) length += w.word.size() + 1;
    output.text.reserve(length);
    // Empty words are skipped, so the text has single spaces and none at either end.
    for (const auto& w : words) {
        if (w.word.empty()) continue;
        if (!output.text.empty()) output.text += ' ';
        output.text += w.word;
    }
    if (debugMode_) {
        debug(fmt::format("Final: {}", output.text));
        debug(fmt::format("Replacements: {}", applied.size()));
        debug(std::string(43, '='));
    }
    // With a caller's list, the output copies all of it, including entries from before this call,
    // and `wasModified` counts those too.
    if (results) output.replacements = *results;
    output.wasModified = !output.replacements.empty();
    return output;
}

}  // namespace auralith
