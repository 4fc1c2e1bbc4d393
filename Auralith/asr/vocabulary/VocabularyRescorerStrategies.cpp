// The two search strategies of the vocabulary rescorer: word-centric (walk
// the transcript, look terms up per word) and term-centric (walk the
// vocabulary, look for each term in the transcript).

#include <algorithm>
#include <array>
#include <deque>
#include <optional>

#include <fmt/format.h>

#include "Auralith/asr/vocabulary/SpanIndex.h"
#include "Auralith/asr/vocabulary/VocabularyRescorer.h"
#include "platform/text/Unicode.h"
#include "platform/values/Number.h"

namespace auralith {

using vocabulary::Characters;

namespace {

std::string joinWords(const std::vector<VocabularyRescorer::WordTiming>& words, std::size_t from, std::size_t count) {
    std::string out;
    for (std::size_t k = from; k < from + count; ++k) {
        if (k > from) out += ' ';
        out += words[k].word;
    }
    return out;
}

const std::vector<int>* termTokens(const CustomVocabularyTerm& term) {
    const auto& ids = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
    return ids && !ids->empty() ? &*ids : nullptr;
}

std::vector<int> indexRange(std::size_t from, std::size_t count) {
    std::vector<int> out;
    out.reserve(count);
    for (std::size_t k = from; k < from + count; ++k) out.push_back(static_cast<int>(k));
    return out;
}

bool ownsForm(const std::vector<VocabularyRescorer::NormalizedForm>& forms, const std::string& text) {
    return std::any_of(forms.begin(), forms.end(), [&](const auto& f) { return f.normalized == text; });
}

}  // namespace

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWordCentric(
    std::string_view transcript, const std::vector<TokenTiming>& tokenTimings, const CtcFrames& logProbs,
    double frameDuration, float cbw, double margin, float minSimilarity) const {
    auto words = buildWordTimings(tokenTimings);
    if (words.empty() || logProbs.empty()) return {std::string(transcript), {}, false};
    const std::size_t W = words.size();
    if (debugMode_) {
        debug("=== VocabularyRescorer (Constrained CTC - Word-Centric) ===");
        debug(fmt::format("Words: {}, Frames: {}, Vocab: {}", W, logProbs.size(), vocabulary_.terms.size()));
        debug(fmt::format("Frame duration: {:.4f}s", frameDuration));
        debug(fmt::format("CBW: {}, Margin: {}s, MinSimilarity: {}", platform::formatShortest(cbw),
                          platform::formatShortest(margin), platform::formatShortest(minSimilarity)));
        debug(useBKTree_ ? "Mode: BK-tree O(W × log V)" : "Mode: Linear scan O(W × V)");
    }

    std::vector<std::string> normalized;
    for (const auto& w : words) normalized.push_back(normalizeText(w.word));
    const auto formSet = vocabularyFormSet();
    const auto& stops = stopwords();
    std::vector<PendingReplacement> pending;

    for (std::size_t i = 0; i < W; ++i) {
        if (normalized[i].empty()) continue;
        SpanTexts span{normalized[i], vocabulary::lowercasedCharacters(normalized[i]), {}};
        // A word that normalises to nothing ends the run of following words.
        for (std::size_t k = i + 1; k < W && k <= i + 3 && !normalized[k].empty(); ++k)
            span.following.push_back(normalized[k]);
        const auto candidates = findCandidateTerms(span, minSimilarity);
        if (candidates.empty()) continue;
        if (debugMode_) {
            std::vector<std::string> listed;
            for (std::size_t c = 0; c < candidates.size() && c < 5; ++c)
                listed.push_back(fmt::format("{}(sim={:.2f}, span={})", candidates[c].term.text,
                                             candidates[c].similarity, candidates[c].spanLength));
            debug(fmt::format("  '{}' -> {} candidates: {}", words[i].word, candidates.size(),
                              fmt::join(listed, ", ")));
        }
        for (const auto& candidate : candidates) {
            const auto& term = candidate.term;
            const std::size_t S = static_cast<std::size_t>(candidate.spanLength);
            if (S < 1 || i + S > W) continue;
            if (static_cast<int>(vocabulary::characterCount(term.text)) < vocabulary_.minTermLength) continue;
            const std::vector<int>* tokens = termTokens(term);
            if (!tokens) continue;
            const std::string recognised = S == 1 ? words[i].word : joinWords(words, i, S);
            std::vector<std::string> spanWords(normalized.begin() + static_cast<std::ptrdiff_t>(i),
                                               normalized.begin() + static_cast<std::ptrdiff_t>(i + S));
            const std::string normalizedPhrase = fmt::format("{}", fmt::join(spanWords, " "));
            if (normalizeText(term.text) == normalizedPhrase) continue;
            if (formSet.contains(normalizedPhrase) && !ownsForm(normalizedForms(term), normalizedPhrase)) {
                if (debugMode_)
                    debug(fmt::format("  Skipping '{}': phrase '{}' matches another vocab term", term.text,
                                      recognised));
                continue;
            }
            float threshold = spanBaseThreshold(minSimilarity, static_cast<int>(S));
            if (S == 1) {
                threshold = adjustThresholdForShortWord(normalized[i], term.text, candidate.similarity, threshold);
                if (stops.contains(normalized[i])) {
                    if (debugMode_)
                        debug(fmt::format("    [STOPWORD] '{}' is a stopword, skipping replacement with '{}'",
                                          normalized[i], term.text));
                    continue;
                }
            } else {
                threshold = adjustThresholdForStopwords(spanWords, threshold);
            }
            if (!(threshold <= candidate.similarity)) continue;
            CTCMatchCandidate match{recognised,         term.text,         *tokens,
                                    candidate.similarity, candidate.spanLength, indexRange(i, S),
                                    words[i].startTime,  words[i + S - 1].endTime};
            auto result = compareCtcScores(match, logProbs, frameDuration, cbw, margin);
            if (result.shouldReplace)
                pending.push_back({std::move(match), std::move(result), candidate.similarity});
        }
    }
    std::set<int> used;
    std::vector<RescoringResult> results;
    return applyReplacements(std::move(pending), words, used, results);
}

namespace {

// The texts of one call's transcript, normalised and split once and shared
// by every term.
class TranscriptTexts {
public:
    struct Text {
        std::string normalized;
        vocabulary::CharacterSummary summary;
        bool ascii = true;
        // Most words are only ever looked at through their summaries, so the
        // characters of an ASCII word (its bytes) are split when first asked for.
        const Characters& characters() const {
            if (!split) split.emplace(normalized.begin(), normalized.end());
            return *split;
        }
        mutable std::optional<Characters> split;
    };

    explicit TranscriptTexts(const std::vector<VocabularyRescorer::WordTiming>& words) : words_(words) {
        texts_.reserve(words.size());
        for (const auto& w : words) texts_.push_back(make(VocabularyRescorer::normalizeText(w.word)));
        phrases_.resize(3 * words.size());
        joins_.resize(2 * words.size());
    }

    std::size_t size() const { return words_.size(); }
    const Text& word(std::size_t l) const { return texts_[l]; }

    // Whether words from..from+count−1 are all plain ASCII.
    bool ascii(std::size_t from, std::size_t count) const {
        for (std::size_t k = from; k < from + count; ++k)
            if (!texts_[k].ascii) return false;
        return true;
    }
    // Words from..from+count−1 (up to 4), normalised, into `out`.
    void pieces(std::size_t from, std::size_t count, std::string_view* out) const {
        for (std::size_t k = 0; k < count; ++k) out[k] = texts_[from + k].normalized;
    }

    // The summary of phrase(m, length). Most spans are looked at only
    // through their summaries, so those of ASCII words are added up from the
    // words' without building the joined text.
    vocabulary::CharacterSummary phraseSummary(std::size_t m, std::size_t length) {
        vocabulary::CharacterSummary out;
        return added(m, length, true, out) ? out : phrase(m, length).summary;
    }
    bool phraseEmpty(std::size_t m, std::size_t length) const {
        for (std::size_t k = m; k < m + length; ++k)
            if (!texts_[k].normalized.empty()) return false;
        return true;
    }
    // The summary of join(l, count), in the same way.
    vocabulary::CharacterSummary joinSummary(std::size_t l, std::size_t count) {
        vocabulary::CharacterSummary out;
        return added(l, count, false, out) ? out : join(l, count).summary;
    }

    // Words m..m+length−1 as written, joined with single spaces, then
    // normalised (length 2 to 4). Normalising the joined words gives their
    // normalised forms joined, those that come to nothing left out: the
    // joining space only separates, and lower-casing looks no further than
    // a space.
    const Text& phrase(std::size_t m, std::size_t length) {
        auto& slot = phrases_[(length - 2) * words_.size() + m];
        if (slot == 0) {
            built_.push_back(joined(m, length, " "));
            slot = built_.size();
        }
        return built_[slot - 1];
    }

    // Normalised word l glued to the next one (count 2) or two (count 3).
    const Text& join(std::size_t l, std::size_t count) {
        auto& slot = joins_[(count - 2) * words_.size() + l];
        if (slot == 0) {
            built_.push_back(joined(l, count, ""));
            slot = built_.size();
        }
        return built_[slot - 1];
    }

private:
    static Text make(std::string normalized) {
        Text t;
        t.ascii = std::all_of(normalized.begin(), normalized.end(),
                              [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        // Normalised ASCII is lower-case already, one character a byte.
        if (t.ascii) {
            t.summary.length = normalized.size();
            for (const char c : normalized) {
                auto& count = t.summary.counts[static_cast<unsigned char>(c) % 32];
                if (count < 255) ++count;
            }
        } else {
            t.split = vocabulary::lowercasedCharacters(normalized);
            t.summary = vocabulary::summary(*t.split);
        }
        t.normalized = std::move(normalized);
        return t;
    }

    Text joined(std::size_t from, std::size_t count, std::string_view separator) const {
        std::string text;
        bool ascii = true;
        for (std::size_t k = from; k < from + count; ++k) {
            const Text& w = texts_[k];
            if (w.normalized.empty()) continue;
            if (!text.empty()) text += separator;
            text += w.normalized;
            ascii = ascii && w.ascii;
        }
        // Outside ASCII a character may join the one before it across the seam.
        return make(std::move(text));
    }

    // Counter by counter, saturating at 255.
    static void addCounts(std::array<std::uint8_t, 32>& to, const std::array<std::uint8_t, 32>& from) {
        for (std::size_t c = 0; c < 32; ++c)
            to[c] = static_cast<std::uint8_t>(std::min<unsigned>(255u, unsigned{to[c]} + from[c]));
    }

    // Into `out`, the summary of the words joined, when all are ASCII
    // (false otherwise): characters then never merge across a seam, so the
    // counts add up, with one space between each two non-empty words of a
    // phrase.
    bool added(std::size_t from, std::size_t count, bool spaced, vocabulary::CharacterSummary& out) const {
        std::size_t pieces = 0;
        for (std::size_t k = from; k < from + count; ++k) {
            const Text& w = texts_[k];
            if (!w.ascii) return false;
            if (w.normalized.empty()) continue;
            ++pieces;
            out.length += w.summary.length;
            addCounts(out.counts, w.summary.counts);
        }
        if (spaced && pieces > 1) {
            out.length += pieces - 1;
            auto& spaces = out.counts[static_cast<std::uint32_t>(U' ') % 32];
            spaces = static_cast<std::uint8_t>(std::min<std::size_t>(255u, spaces + pieces - 1));
        }
        return true;
    }

    const std::vector<VocabularyRescorer::WordTiming>& words_;
    std::vector<Text> texts_;
    // Few spans are ever built, so the tables hold 1 + their place in
    // `built_` (0: not yet) rather than a text each.
    std::vector<std::size_t> phrases_;
    std::vector<std::size_t> joins_;
    std::deque<Text> built_;
};

}  // namespace

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreTermCentric(
    std::string_view transcript, const std::vector<TokenTiming>& tokenTimings, const CtcFrames& logProbs,
    double frameDuration, float cbw, double margin, float minSimilarity) const {
    auto words = buildWordTimings(tokenTimings);
    const std::size_t W = words.size();
    if (W == 0 || logProbs.empty()) return {std::string(transcript), {}, false};
    if (debugMode_) {
        debug("=== VocabularyRescorer (Constrained CTC - Term-Centric) ===");
        debug(fmt::format("Words: {}, Frames: {}", W, logProbs.size()));
        debug(fmt::format("Frame duration: {:.4f}s", frameDuration));
        debug(fmt::format("CBW: {}, Margin: {}s, MinSimilarity: {}", platform::formatShortest(cbw),
                          platform::formatShortest(margin), platform::formatShortest(minSimilarity)));
    }

    TranscriptTexts texts(words);
    const auto& formSet = formSet_;
    const auto& stops = stopwords();
    // Whether each word is written as some term and whether it is a
    // stopword, looked up when first asked (−1: not yet).
    std::vector<signed char> wordForm(W, -1);
    std::vector<signed char> wordStop(W, -1);
    const auto wordIsForm = [&](std::size_t l) {
        if (wordForm[l] < 0) wordForm[l] = formSet.contains(texts.word(l).normalized);
        return wordForm[l] == 1;
    };
    const auto wordIsStop = [&](std::size_t l) {
        if (wordStop[l] < 0) wordStop[l] = stops.contains(texts.word(l).normalized);
        return wordStop[l] == 1;
    };
    // Per term: whether word l alone resembles it (−1: not yet known).
    std::vector<signed char> alone(W, -1);
    const float floor = similarityFloor(minSimilarity);
    const vocabulary::SimilarityFloor reachFloor(floor);
    constexpr float separateWordSimilarity = 0.9f;
    static const vocabulary::SimilarityFloor reachSeparate(separateWordSimilarity);
    std::vector<PendingReplacement> pending;

    // With a floor, the spans each form may reach come from indexes over the
    // transcript (words, two and three glued words, phrases of 2 to 4 words),
    // built when first needed; without one every span is visited.
    std::optional<vocabulary::SpanIndex> single;
    std::optional<vocabulary::SpanIndex> glued[2];
    std::optional<vocabulary::SpanIndex> spaced[3];
    const auto singleIndex = [&]() -> const vocabulary::SpanIndex& {
        if (!single) {
            std::vector<vocabulary::IndexedWord> indexed;
            indexed.reserve(W);
            for (std::size_t l = 0; l < W; ++l) indexed.push_back({&texts.word(l).summary, texts.word(l).ascii});
            single.emplace(indexed, reachFloor);
        }
        return *single;
    };
    const auto gluedIndex = [&](std::size_t count) -> const vocabulary::SpanIndex& {
        if (count == 1) return singleIndex();
        auto& slot = glued[count - 2];
        if (!slot) slot.emplace(singleIndex(), count, false);
        return *slot;
    };
    const auto spacedIndex = [&](std::size_t count) -> const vocabulary::SpanIndex& {
        auto& slot = spaced[count - 2];
        if (!slot) slot.emplace(singleIndex(), count, true);
        return *slot;
    };
    const auto allPositions = [](std::size_t count, std::vector<std::size_t>& out) {
        out.resize(count);
        for (std::size_t k = 0; k < count; ++k) out[k] = k;
    };
    // Reused from term to term.
    vocabulary::PositionSet reachable(W);
    std::vector<std::size_t> starts;
    std::vector<std::size_t> positions;
    std::vector<std::optional<vocabulary::Pattern>> multiPatterns;
    std::vector<std::optional<vocabulary::Pattern>> singlePatterns;

    // The original phrase of each span (1 to 4 words from a position),
    // encoded when first compared: a span near several terms is compared
    // against each of them.
    // Few spans are ever compared, so the table holds 1 + their place in
    // `encodings` (0: not yet).
    std::vector<std::uint32_t> spanTokens(4 * W, 0);
    std::vector<std::vector<int>> encodings;
    const auto propose = [&](std::string phrase, const CustomVocabularyTerm& term, const std::vector<int>& tokens,
                             float similarity, std::size_t from, std::size_t count) {
        const std::vector<int>* originalTokens = nullptr;
        if (ctcTokenizer_) {
            auto& slot = spanTokens[(count - 1) * W + from];
            if (slot == 0) {
                encodings.push_back(ctcTokenizer_->encode(phrase));
                slot = static_cast<std::uint32_t>(encodings.size());
            }
            originalTokens = &encodings[slot - 1];
        }
        CTCMatchCandidate match{std::move(phrase), term.text,           {}, similarity, static_cast<int>(count),
                                indexRange(from, count), words[from].startTime, words[from + count - 1].endTime};
        auto result = compareCtcScores(match, logProbs, frameDuration, cbw, margin, false, originalTokens, &tokens);
        if (result.shouldReplace) pending.push_back({std::move(match), std::move(result), similarity});
    };

    for (std::size_t t = 0; t < vocabulary_.terms.size(); ++t) {
        const CustomVocabularyTerm& term = vocabulary_.terms[t];
        const PreparedTerm& prepared = prepared_[t];
        const int termLength = prepared.characterCount;
        if (termLength < vocabulary_.minTermLength) {
            if (debugMode_)
                debug(fmt::format("  Skipping '{}': too short ({} < {} chars)", term.text, termLength,
                                  vocabulary_.minTermLength));
            continue;
        }
        const std::vector<int>* tokens = termTokens(term);
        if (!tokens) continue;
        const auto& forms = prepared.forms;
        if (forms.empty()) continue;
        const std::string& normalizedTerm = prepared.normalizedText;
        using Form = TermForm;
        const std::vector<Form>& multiForms = prepared.multiForms;
        const std::vector<Form>& singleForms = prepared.singleForms;
        const int largestMulti = prepared.largestMulti;
        const int smallestMulti = prepared.smallestMulti;
        // Whether any of the forms could reach the floor against the text;
        // most spans of a transcript are ruled out here without an edit distance.
        const auto mayMatch = [&](const std::vector<Form>& candidates, const vocabulary::CharacterSummary& summary) {
            return std::any_of(candidates.begin(), candidates.end(), [&](const Form& f) {
                return vocabulary::mayReachSimilarity(summary, f.summary, reachFloor);
            });
        };
        multiPatterns.assign(multiForms.size(), std::nullopt);
        singlePatterns.assign(singleForms.size(), std::nullopt);
        // The similarity of form k with the span of `count` words from `from`
        // (a phrase when `spaced`, else the words glued), whose summary is
        // given, or −1 when it cannot reach the floor. Spans of ASCII words
        // are compared as they lie, through the form's pattern made when first
        // needed; others through their split text.
        const auto spanSimilarity = [&](bool multi, std::size_t k, std::size_t from, std::size_t count, bool spaced,
                                        const vocabulary::CharacterSummary& summary,
                                        const vocabulary::SimilarityFloor& reach, bool summaryPasses = false) {
            const Form& f = (multi ? multiForms : singleForms)[k];
            if (!summaryPasses && !vocabulary::mayReachSimilarity(summary, f.summary, reach)) return -1.0f;
            if (texts.ascii(from, count) && !f.characters.empty() &&
                f.characters.size() <= vocabulary::Pattern::kMaxLength) {
                auto& pattern = (multi ? multiPatterns : singlePatterns)[k];
                if (!pattern) pattern.emplace(f.characters);
                std::string_view pieces[4];
                texts.pieces(from, count, pieces);
                return pattern->similarity(pieces, count, spaced, summary.length, reach);
            }
            const auto& text = count == 1 ? texts.word(from) : spaced ? texts.phrase(from, count) : texts.join(from, count);
            return vocabulary::similarity(text.characters(), f.characters, reach.floor());
        };

        if (!multiForms.empty()) {
            const std::size_t maxSpan = static_cast<std::size_t>(std::min(largestMulti + 1, 4));
            const std::size_t minSpan = static_cast<std::size_t>(std::max(smallestMulti, 2));
            // A term of five or more words in every form is out of reach of four-word spans.
            if (minSpan > maxSpan) continue;
            for (std::size_t L = minSpan; W >= minSpan && L <= std::min(maxSpan, W); ++L) {
                if (floor > 0.0f) {
                    reachable.clear();
                    for (const auto& form : multiForms) spacedIndex(L).addCandidates(form.counters, reachable);
                    reachable.positions(starts);
                } else {
                    allPositions(W, starts);
                }
                for (const std::size_t m : starts) {
                    if (m + L > W) break;
                    if (texts.phraseEmpty(m, L)) continue;
                    const auto& summary = texts.phraseSummary(m, L);
                    // The index keeps exactly the spans of ASCII words whose
                    // summaries pass: with one form, those need no second look.
                    const bool passes = floor > 0.0f && multiForms.size() == 1 && summary.length < 255 &&
                                        texts.ascii(m, L);
                    float best = 0.0f;
                    for (std::size_t k = 0; k < multiForms.size(); ++k)
                        best = std::max(best, spanSimilarity(true, k, m, L, true, summary, reachFloor, passes));
                    const float threshold = spanBaseThreshold(minSimilarity, 2);
                    // Without debugging a span below the threshold is dropped
                    // whatever its text: it is not even built.
                    if (!debugMode_ && !(threshold <= best)) continue;
                    const auto& phrase = texts.phrase(m, L);
                    if (phrase.normalized == normalizedTerm) continue;
                    if (formSet.contains(phrase.normalized) && !ownsForm(forms, phrase.normalized)) {
                        if (debugMode_)
                            debug(fmt::format("  [MULTI] Skipping '{}': phrase '{}' matches another vocab term",
                                              term.text, joinWords(words, m, L)));
                        continue;
                    }
                    if (threshold <= best) propose(joinWords(words, m, L), term, *tokens, best, m, L);
                }
            }
        }

        if (singleForms.empty()) continue;
        // Whether word l on its own is the term (a single form at 0.9 or more), per word, found once.
        std::fill(alone.begin(), alone.end(), -1);
        const auto resemblesAlone = [&](std::size_t l) {
            if (alone[l] < 0) {
                alone[l] = 0;
                for (std::size_t k = 0; k < singleForms.size() && alone[l] == 0; ++k)
                    alone[l] = spanSimilarity(false, k, l, 1, false, texts.word(l).summary, reachSeparate) >=
                               separateWordSimilarity;
            }
            return alone[l] == 1;
        };
        if (floor > 0.0f) {
            // Words are glued to the next (two) only for terms of 4 (8) characters or more.
            const std::size_t glue = termLength >= 8 ? 3 : termLength >= 4 ? 2 : 1;
            reachable.clear();
            for (const auto& form : singleForms)
                for (std::size_t count = 1; count <= glue; ++count)
                    gluedIndex(count).addCandidates(form.counters, reachable);
            reachable.positions(positions);
        } else {
            allPositions(W, positions);
        }
        for (const std::size_t l : positions) {
            const auto& text = texts.word(l);
            const std::string& word = text.normalized;
            if (word.empty() || word == normalizedTerm) continue;
            const bool hasNext1 = l + 1 < W && !texts.word(l + 1).normalized.empty();
            const bool hasNext2 = hasNext1 && l + 2 < W && !texts.word(l + 2).normalized.empty();
            // Whether the word glued to the next one (two) may come near a
            // form, found when first asked (−1: not yet).
            signed char joinMay[2] = {-1, -1};
            const auto joinMayMatch = [&](std::size_t count) {
                auto& known = joinMay[count - 2];
                if (known < 0) known = mayMatch(singleForms, texts.joinSummary(l, count));
                return known == 1;
            };
            // Nothing below the floor can be proposed, so a word that neither
            // alone nor joined comes near any form needs no further look.
            if (!mayMatch(singleForms, text.summary) && !(hasNext1 && joinMayMatch(2)) && !(hasNext2 && joinMayMatch(3)))
                continue;
            if (wordIsForm(l) && !ownsForm(forms, word)) {
                if (debugMode_)
                    debug(fmt::format("  Skipping '{}': word '{}' matches another vocab term", term.text,
                                      words[l].word));
                continue;
            }
            float best = 0.0f;
            for (std::size_t k = 0; k < singleForms.size(); ++k)
                best = std::max(best, spanSimilarity(false, k, l, 1, false, text.summary, reachFloor));
            std::size_t n = 1;
            // A glued span replaces the best so far only when strictly better.
            const auto tryJoin = [&](std::size_t count) {
                const auto& summary = texts.joinSummary(l, count);
                for (std::size_t k = 0; k < singleForms.size(); ++k) {
                    const float s = spanSimilarity(false, k, l, count, false, summary, reachFloor);
                    if (s > best) {
                        best = s;
                        n = count;
                    }
                }
            };
            // A following word that is the term on its own is not a piece of
            // it. A join that comes near no form changes nothing, so whether
            // the following words are the term is asked only of joins that may.
            if (hasNext1 && termLength >= 4 && joinMayMatch(2) && !resemblesAlone(l + 1)) tryJoin(2);
            if (hasNext2 && termLength >= 8 && joinMayMatch(3) && !resemblesAlone(l + 1) && !resemblesAlone(l + 2))
                tryJoin(3);
            float threshold = spanBaseThreshold(minSimilarity, static_cast<int>(n));
            // Without debugging, a span below its base threshold is dropped
            // whatever the rules below raise it to.
            if (!debugMode_ && !(threshold <= best)) continue;
            if (n == 1) {
                threshold = adjustThresholdForShortWord(word, term.text, best, threshold);
                if (wordIsStop(l)) {
                    if (debugMode_)
                        debug(fmt::format("    [STOPWORD] '{}' is a stopword, skipping replacement with '{}'", word,
                                          term.text));
                    continue;
                }
            } else {
                std::vector<std::string> spanWords;
                for (std::size_t k = l; k < l + n; ++k) spanWords.push_back(texts.word(k).normalized);
                threshold = adjustThresholdForStopwords(spanWords, threshold);
            }
            if (threshold <= best) propose(n == 1 ? words[l].word : joinWords(words, l, n), term, *tokens, best, l, n);
        }
    }

    return applyReplacements(std::move(pending), words, nullptr, nullptr, true);
}

}  // namespace auralith
