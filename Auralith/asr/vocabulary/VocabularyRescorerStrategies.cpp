// The two search strategies of the vocabulary rescorer: word-centric (walk
// the transcript, look terms up per word) and term-centric (walk the
// vocabulary, look for each term in the transcript).

#include <algorithm>
#include <optional>

#include <fmt/format.h>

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
            if (static_cast<int>(platform::text::graphemeCount(term.text)) < vocabulary_.minTermLength) continue;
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
    explicit TranscriptTexts(const std::vector<VocabularyRescorer::WordTiming>& words) : words_(words) {
        for (const auto& w : words) {
            normalized_.push_back(VocabularyRescorer::normalizeText(w.word));
            characters_.push_back(vocabulary::lowercasedCharacters(normalized_.back()));
        }
        phrases_.resize(3 * words.size());
        joins_.resize(2 * words.size());
    }

    std::size_t size() const { return words_.size(); }
    const std::string& normalized(std::size_t l) const { return normalized_[l]; }
    const Characters& characters(std::size_t l) const { return characters_[l]; }

    // Words m..m+length−1 as written, joined with single spaces, then
    // normalised (length 2 to 4).
    const std::pair<std::string, Characters>& phrase(std::size_t m, std::size_t length) {
        auto& slot = phrases_[(length - 2) * words_.size() + m];
        if (!slot) {
            std::string normalized = VocabularyRescorer::normalizeText(joinWords(words_, m, length));
            Characters characters = vocabulary::lowercasedCharacters(normalized);
            slot.emplace(std::move(normalized), std::move(characters));
        }
        return *slot;
    }

    // Normalised word l glued to the next one (count 2) or two (count 3).
    const Characters& join(std::size_t l, std::size_t count) {
        auto& slot = joins_[(count - 2) * words_.size() + l];
        if (!slot) {
            std::string glued = normalized_[l];
            for (std::size_t k = 1; k < count; ++k) glued += normalized_[l + k];
            slot = vocabulary::lowercasedCharacters(glued);
        }
        return *slot;
    }

private:
    const std::vector<VocabularyRescorer::WordTiming>& words_;
    std::vector<std::string> normalized_;
    std::vector<Characters> characters_;
    std::vector<std::optional<std::pair<std::string, Characters>>> phrases_;
    std::vector<std::optional<Characters>> joins_;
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
    const auto formSet = vocabularyFormSet();
    const auto& stops = stopwords();
    const float floor = similarityFloor(minSimilarity);
    constexpr float separateWordSimilarity = 0.9f;
    std::vector<PendingReplacement> pending;

    const auto propose = [&](const std::string& phrase, const CustomVocabularyTerm& term,
                             const std::vector<int>& tokens, float similarity, std::size_t from, std::size_t count) {
        CTCMatchCandidate match{phrase,           term.text,           tokens, similarity, static_cast<int>(count),
                                indexRange(from, count), words[from].startTime, words[from + count - 1].endTime};
        auto result = compareCtcScores(match, logProbs, frameDuration, cbw, margin);
        if (result.shouldReplace) pending.push_back({std::move(match), std::move(result), similarity});
    };

    for (const auto& term : vocabulary_.terms) {
        const int termLength = static_cast<int>(platform::text::graphemeCount(term.text));
        if (termLength < vocabulary_.minTermLength) {
            if (debugMode_)
                debug(fmt::format("  Skipping '{}': too short ({} < {} chars)", term.text, termLength,
                                  vocabulary_.minTermLength));
            continue;
        }
        const std::vector<int>* tokens = termTokens(term);
        if (!tokens) continue;
        const auto forms = normalizedForms(term);
        if (forms.empty()) continue;
        const std::string normalizedTerm = normalizeText(term.text);
        std::vector<Characters> multiForms;
        std::vector<Characters> singleForms;
        int largestMulti = 0;
        int smallestMulti = 0;
        for (const auto& form : forms) {
            if (form.wordCount >= 2) {
                multiForms.push_back(vocabulary::lowercasedCharacters(form.normalized));
                largestMulti = std::max(largestMulti, form.wordCount);
                smallestMulti = smallestMulti == 0 ? form.wordCount : std::min(smallestMulti, form.wordCount);
            } else if (form.wordCount == 1) {
                singleForms.push_back(vocabulary::lowercasedCharacters(form.normalized));
            }
        }

        if (!multiForms.empty()) {
            const std::size_t maxSpan = static_cast<std::size_t>(std::min(largestMulti + 1, 4));
            const std::size_t minSpan = static_cast<std::size_t>(std::max(smallestMulti, 2));
            // A term of five or more words in every form is out of reach of four-word spans.
            if (minSpan > maxSpan) continue;
            for (std::size_t L = minSpan; W >= minSpan && L <= std::min(maxSpan, W); ++L) {
                for (std::size_t m = 0; m + L <= W; ++m) {
                    const auto& [normalizedPhrase, phraseCharacters] = texts.phrase(m, L);
                    if (normalizedPhrase.empty()) continue;
                    float best = 0.0f;
                    for (const auto& form : multiForms)
                        best = std::max(best, vocabulary::similarity(phraseCharacters, form, floor));
                    if (normalizedPhrase == normalizedTerm) continue;
                    if (formSet.contains(normalizedPhrase) && !ownsForm(forms, normalizedPhrase)) {
                        if (debugMode_)
                            debug(fmt::format("  [MULTI] Skipping '{}': phrase '{}' matches another vocab term",
                                              term.text, joinWords(words, m, L)));
                        continue;
                    }
                    const float threshold = spanBaseThreshold(minSimilarity, 2);
                    if (threshold <= best) propose(joinWords(words, m, L), term, *tokens, best, m, L);
                }
            }
        }

        if (singleForms.empty()) continue;
        const auto resemblesAlone = [&](std::size_t l) {
            return std::any_of(singleForms.begin(), singleForms.end(), [&](const Characters& form) {
                return vocabulary::similarity(texts.characters(l), form, separateWordSimilarity) >=
                       separateWordSimilarity;
            });
        };
        for (std::size_t l = 0; l < W; ++l) {
            const std::string& word = texts.normalized(l);
            if (word.empty() || word == normalizedTerm) continue;
            if (formSet.contains(word) && !ownsForm(forms, word)) {
                if (debugMode_)
                    debug(fmt::format("  Skipping '{}': word '{}' matches another vocab term", term.text,
                                      words[l].word));
                continue;
            }
            float best = 0.0f;
            std::size_t n = 1;
            for (const auto& form : singleForms)
                best = std::max(best, vocabulary::similarity(texts.characters(l), form, floor));
            const bool hasNext1 = l + 1 < W && !texts.normalized(l + 1).empty();
            const bool hasNext2 = l + 2 < W && !texts.normalized(l + 2).empty();
            // A following word that is the term on its own is not a piece of it.
            if (hasNext1 && termLength >= 4 && !resemblesAlone(l + 1)) {
                for (const auto& form : singleForms) {
                    const float s = vocabulary::similarity(texts.join(l, 2), form, floor);
                    if (s > best) {
                        best = s;
                        n = 2;
                    }
                }
            }
            if (hasNext1 && hasNext2 && termLength >= 8 && !resemblesAlone(l + 1) && !resemblesAlone(l + 2)) {
                for (const auto& form : singleForms) {
                    const float s = vocabulary::similarity(texts.join(l, 3), form, floor);
                    if (s > best) {
                        best = s;
                        n = 3;
                    }
                }
            }
            float threshold = spanBaseThreshold(minSimilarity, static_cast<int>(n));
            if (n == 1) {
                threshold = adjustThresholdForShortWord(word, term.text, best, threshold);
                if (stops.contains(word)) {
                    if (debugMode_)
                        debug(fmt::format("    [STOPWORD] '{}' is a stopword, skipping replacement with '{}'", word,
                                          term.text));
                    continue;
                }
            } else {
                std::vector<std::string> spanWords;
                for (std::size_t k = l; k < l + n; ++k) spanWords.push_back(texts.normalized(k));
                threshold = adjustThresholdForStopwords(spanWords, threshold);
            }
            if (threshold <= best) propose(n == 1 ? words[l].word : joinWords(words, l, n), term, *tokens, best, l, n);
        }
    }

    std::set<int> used;
    std::vector<RescoringResult> results;
    return applyReplacements(std::move(pending), words, used, results);
}

}  // namespace auralith
