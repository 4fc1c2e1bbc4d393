#pragma once

// Corrects a recognised transcript towards a custom vocabulary. Spans of one
// to four recognised words that resemble a vocabulary term in writing are
// scored against the term over the same stretch of CTC frames; where the
// boosted term wins, it is written into the transcript.
//
// Two search strategies share the text steps here: word-centric (walk the
// transcript, look up terms per word, by linear scan or BK-tree) and
// term-centric (walk the vocabulary, look for each term in the transcript).
// A rescorer is a value without mutable state; calls may run on any thread.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Auralith/asr/vocabulary/BKTree.h"
#include "Auralith/asr/vocabulary/BpeTokenizer.h"
#include "Auralith/asr/vocabulary/CtcKeywordSpotter.h"
#include "Auralith/asr/vocabulary/CustomVocabulary.h"
#include "Auralith/asr/vocabulary/SpanIndex.h"
#include "Auralith/foundation/ASRResult.h"
#include "Auralith/foundation/AppLogger.h"
#include "platform/runtime/Environment.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Task.h"

namespace auralith {

// Boost-weight adaptation: with it on, terms of more than
// `referenceTokenCount` CTC tokens get a larger boost.
struct VocabularyRescorerConfig {
    bool useAdaptiveThresholds = true;
    int referenceTokenCount = 3;
};

class VocabularyRescorer {
public:
    using Config = VocabularyRescorerConfig;

    struct WordTiming {
        std::string word;
        double startTime = 0;
        double endTime = 0;
        friend bool operator==(const WordTiming&, const WordTiming&) = default;
    };

    struct RescoringResult {
        std::string originalWord;
        float originalScore = 0;
        std::optional<std::string> replacementWord;
        std::optional<float> replacementScore;
        bool shouldReplace = false;
        std::string reason;
    };

    struct RescoreOutput {
        std::string text;
        std::vector<RescoringResult> replacements;
        bool wasModified = false;
    };

    struct CandidateMatch {
        CustomVocabularyTerm term;
        float similarity = 0;
        int spanLength = 1;
    };

    struct CTCMatchCandidate {
        std::string originalPhrase;
        std::string vocabTerm;
        std::vector<int> vocabTokens;
        float similarity = 0;
        int spanLength = 1;
        std::vector<int> spanIndices;
        double spanStartTime = 0;
        double spanEndTime = 0;
    };

    struct CTCMatchResult {
        bool shouldReplace = false;
        float originalScore = 0;
        float boostedVocabScore = 0;
        std::string replacement;
        std::string reason;
    };

    struct PendingReplacement {
        CTCMatchCandidate candidate;
        CTCMatchResult result;
        float similarity = 0;
    };

    struct NormalizedForm {
        std::string normalized;
        int wordCount = 0;
        friend bool operator==(const NormalizedForm&, const NormalizedForm&) = default;
    };
    struct NormalizedFormHash {
        std::size_t operator()(const NormalizedForm& form) const noexcept;
    };

    // One window scoring the rescorer asked the spotter for.
    struct AlignmentCall {
        std::vector<int> tokenIds;
        int startFrame = 0;
        int endFrame = 0;
    };
    // Appends every window scoring of the calling thread to `sink` until
    // called again with null: lets a benchmark or test see the CTC work a
    // rescoring asked for.
    static void recordAlignmentCalls(std::vector<AlignmentCall>* sink);

    VocabularyRescorer(std::shared_ptr<const CtcKeywordSpotter> spotter, CustomVocabularyContext vocabulary,
                       Config config, std::shared_ptr<const CtcTokenizer> ctcTokenizer, bool useBKTree = false,
                       std::optional<BKTree> bkTree = std::nullopt, int bkTreeMaxDistance = 3, bool debugMode = false);

    // Loads the CTC tokenizer from `modelDirectory` or, when none is given,
    // from the default directory; its errors pass unchanged. The spotter is
    // shared with its other users (the recogniser that computes the
    // log-probabilities).
    static platform::Task<platform::Result<VocabularyRescorer>> create(
        std::shared_ptr<const CtcKeywordSpotter> spotter, CustomVocabularyContext vocabulary, Config config = {},
        std::optional<std::filesystem::path> modelDirectory = std::nullopt,
        platform::Environment environment = platform::Environment::fromProcess());

    // Word-centric when `useBKTree`, else term-centric.
    RescoreOutput rescore(std::string_view transcript, const std::vector<TokenTiming>& tokenTimings,
                          const CtcFrames& logProbs, double frameDuration, float cbw, double margin,
                          float minSimilarity) const;
    RescoreOutput rescoreWordCentric(std::string_view transcript, const std::vector<TokenTiming>& tokenTimings,
                                     const CtcFrames& logProbs, double frameDuration, float cbw, double margin,
                                     float minSimilarity) const;
    RescoreOutput rescoreTermCentric(std::string_view transcript, const std::vector<TokenTiming>& tokenTimings,
                                     const CtcFrames& logProbs, double frameDuration, float cbw, double margin,
                                     float minSimilarity) const;

    // Terms resembling `word` alone or with up to three following words,
    // best first (similarity, then longer span).
    std::vector<CandidateMatch> findCandidateTerms(std::string_view word, const std::vector<std::string>& following,
                                                   float minSimilarity) const;

    CTCMatchResult compareCtcScores(const CTCMatchCandidate& candidate, const CtcFrames& logProbs,
                                    double frameDuration, float cbw, double margin) const;
    RescoreOutput applyReplacements(std::vector<PendingReplacement> pending, std::vector<WordTiming>& words,
                                    std::set<int>& usedIndices, std::vector<RescoringResult>& results) const;

    static std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings);
    static std::string normalizeText(std::string_view text);
    static float stringSimilarity(std::string_view a, std::string_view b);
    std::vector<NormalizedForm> normalizedForms(const CustomVocabularyTerm& term) const;
    std::unordered_set<std::string> vocabularyFormSet() const;
    static const std::unordered_set<std::string>& stopwords();
    // Raises the threshold of a short single word against a longer term.
    float adjustThresholdForShortWord(std::string_view normalizedWord, std::string_view termText, float similarity,
                                      float threshold) const;
    // The threshold a span of `wordCount` words starts from.
    static float spanBaseThreshold(float minSimilarity, int wordCount);
    // Raises the threshold of a span holding a stopword.
    float adjustThresholdForStopwords(const std::vector<std::string>& normalizedWords, float threshold) const;

    static float adaptiveBoostWeight(int tokenCount, bool useAdaptiveThresholds, int referenceTokenCount, float cbw);
    static std::string preserveCase(std::string_view reference, std::string_view termText);

    const AppLogger& logger() const { return logger_; }
    const std::shared_ptr<const CtcKeywordSpotter>& spotter() const { return spotter_; }
    const CustomVocabularyContext& vocabulary() const { return vocabulary_; }
    const std::shared_ptr<const CtcTokenizer>& ctcTokenizer() const { return ctcTokenizer_; }
    bool debugMode() const { return debugMode_; }
    bool useBKTree() const { return useBKTree_; }
    const std::optional<BKTree>& bkTree() const { return bkTree_; }
    int bkTreeMaxDistance() const { return bkTreeMaxDistance_; }
    const Config& config() const { return config_; }

private:
    // A transcript word (also as lower-cased characters) with the words after it.
    struct SpanTexts {
        std::string word;
        vocabulary::Characters wordCharacters;
        std::vector<std::string> following;
    };
    void debug(std::string_view message) const;
    // With `reasons` false, a result that comes to a comparison of scores
    // has no reason yet: the term-centric search drops most of its results
    // unread, and the application writes the reasons of those it applies.
    // `originalTokens`, when given, is the original phrase already encoded
    // by the CTC tokenizer (the same span is compared against several terms);
    // `vocabTokens`, when given, stands for the candidate's own (which the
    // term-centric search leaves empty rather than copy the term's).
    CTCMatchResult compareCtcScores(const CTCMatchCandidate& candidate, const CtcFrames& logProbs,
                                    double frameDuration, float cbw, double margin, bool reasons,
                                    const std::vector<int>* originalTokens = nullptr,
                                    const std::vector<int>* vocabTokens = nullptr) const;
    // The reason of a comparison of scores.
    static std::string scoreReason(const CTCMatchCandidate& candidate, const CTCMatchResult& result);
    // The application, with the used indices and the results also kept by
    // the caller when given, and with the reasons written here when
    // `writeReasons` (see compareCtcScores).
    RescoreOutput applyReplacements(std::vector<PendingReplacement> pending, std::vector<WordTiming>& words,
                                    std::set<int>* usedIndices, std::vector<RescoringResult>* results,
                                    bool writeReasons) const;
    std::vector<CandidateMatch> findCandidateTerms(const SpanTexts& span, float minSimilarity) const;
    std::vector<CandidateMatch> candidatesByScan(const SpanTexts& span, float minSimilarity) const;
    std::vector<CandidateMatch> candidatesByTree(const SpanTexts& span, float minSimilarity) const;
    // The floor below which no similarity of a call can matter: every
    // threshold is at least the minimum similarity, but with debugging on
    // the chosen span lengths show in the log, so everything is exact.
    float similarityFloor(float minSimilarity) const;

    // What term-centric rescoring needs of each term, worked out once, as
    // the vocabulary never changes.
    struct TermForm {
        vocabulary::Characters characters;
        vocabulary::CharacterSummary summary;
        vocabulary::FormCounters counters;  // the summary as span indexes query it
    };
    struct PreparedTerm {
        int characterCount = 0;
        std::string normalizedText;
        std::vector<NormalizedForm> forms;
        std::vector<TermForm> multiForms;   // forms of two or more words
        std::vector<TermForm> singleForms;  // forms of one word
        int largestMulti = 0;               // word counts of the multi-word forms (0: none)
        int smallestMulti = 0;
    };
    void prepareTerms();

    AppLogger logger_;
    std::shared_ptr<const CtcKeywordSpotter> spotter_;
    CustomVocabularyContext vocabulary_;
    std::shared_ptr<const CtcTokenizer> ctcTokenizer_;
    bool debugMode_ = false;
    bool useBKTree_ = false;
    std::optional<BKTree> bkTree_;
    int bkTreeMaxDistance_ = 3;
    Config config_;
    std::vector<PreparedTerm> prepared_;  // one per vocabulary term
    std::unordered_set<std::string> formSet_;
};

}  // namespace auralith
