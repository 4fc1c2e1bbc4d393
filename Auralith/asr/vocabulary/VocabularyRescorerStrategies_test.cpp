/*
 * Tests that check how the vocabulary rescorer's term-centric and word-centric strategies decide
 * whether to swap transcript words for vocabulary terms. Small helpers build word-marked tokens,
 * run a rescore with a wide margin, and search the debug log. Most tests compare the output text
 * and the replacement records, read the debug log lines, or count the calls an AlignmentRecorder
 * collects while it lives. The counts below give two calls for each candidate that is weighed. A
 * last randomized test checks that debug mode, which turns off early rejection, never changes a
 * result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "Auralith/asr/vocabulary/VocabularyRescorer.h"
#include "Auralith/asr/vocabulary/testing/VocabularyRescorerFixture.h"

namespace auralith {
namespace {

using namespace auralith::testing;
using R = VocabularyRescorer;

// A margin that takes in all of these short recordings.
constexpr double kWideMargin = 2.0;

// The transcript as word-marked tokens: «data base» is «▁data», «▁base».
std::vector<TokenTiming> spoken(std::initializer_list<const char*> words) {
    // Each word gets the U+2581 word-start mark, so the words become separate tokens; a word with
    // no text would still give a lone mark.
    std::vector<std::string> tokens;
    for (const char* w : words) tokens.push_back(std::string("\u2581") + w);
    return timings(tokens);
}

// Defaults are a boost of 1.0 and a minimum similarity of 0.5; every call uses kWideMargin and the
// fixture's kFrame.
R::RescoreOutput run(const R& rescorer, const std::string& transcript, std::initializer_list<const char*> words,
                     const CtcFrames& frames, float cbw = 1.0f, float minSimilarity = 0.5f) {
    return rescorer.rescore(transcript, spoken(words), frames, kFrame, cbw, kWideMargin, minSimilarity);
}

bool anyLineStartsWith(DebugLog& log, std::string_view prefix) {
    // The messages are read once and then scanned, so a match anywhere in the log counts, not only
    // the latest line.
    const auto messages = log->messages();
    return std::any_of(messages.begin(), messages.end(), [&](const std::string& m) { return m.starts_with(prefix); });
}

// Each row removes one input: no tokens, only the <blank> and <pad> tokens, or no frames. In every
// case the text comes back exactly as given, spaces included, even with a boost of 3.0.
TEST(VocabularyRescorerStrategiesTest, NothingToWorkOnReturnsTheTranscript) {
    const auto vocabulary = vocabularyOf({term("Kubernetes")});
    const auto frames = framesHolding("kubernetes");
    for (const bool wordCentric : {false, true}) {
        // Word-centric here turns on both the BK-tree mode and the tree, so the tree path is the
        // one covered.
        const auto rescorer = rescorerFor(vocabulary, {.useBKTree = wordCentric, .withTree = wordCentric});
        const struct {
            std::vector<TokenTiming> tokens;
            CtcFrames frames;
        } rows[] = {
            {{}, frames},
            {timings({"<blank>", "<pad>", "<blank>"}), frames},
            {spoken({"kubernets"}), {}},
        };
        for (const auto& row : rows) {
            const auto out = rescorer.rescore("  kubernets  ", row.tokens, row.frames, kFrame, 3.0f, 0.5, 0.5f);
            EXPECT_EQ(out.text, "  kubernets  ");
            EXPECT_FALSE(out.wasModified);
            EXPECT_TRUE(out.replacements.empty());
        }
    }
}

// ---- Term-centric

TEST(VocabularyRescorerStrategiesTest, SplitWordIsJoinedOnlyWhenTheAudioAgrees) {
    DebugLog log;
    const auto rescorer = rescorerFor(vocabularyOf({term("database")}), {.debugMode = true});
    // Without a boost the audio alone decides. Frames may be passed over in an
    // alignment, so the term fits audio of the two words as well as they do,
    // and a tie keeps the words; audio of the one word has no frame for the
    // words' second «▁».
    const auto joined = run(rescorer, "data base", {"data", "base"}, framesHolding("database"), 0.0f);
    EXPECT_EQ(joined.text, "database");
    ASSERT_TRUE(joined.wasModified);
    ASSERT_EQ(joined.replacements.size(), 1u);
    EXPECT_EQ(joined.replacements[0].originalWord, "data base");
    EXPECT_EQ(joined.replacements[0].replacementWord, "database");
    EXPECT_FLOAT_EQ(joined.replacements[0].originalScore, -1.0f);
    EXPECT_EQ(joined.replacements[0].reason, "CTC-vs-CTC (multi-word): 'database'=0.00 > 'data base'=-1.00");
    const auto messages = log->messages();
    // The first four lines are the header: the strategy name, the word and frame counts, the frame
    // duration, and the settings as they were passed.
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 4),
              (std::vector<std::string>{"=== VocabularyRescorer (Constrained CTC - Term-Centric) ===",
                                        "Words: 2, Frames: 22", "Frame duration: 0.0800s",
                                        "CBW: 0.0, Margin: 2.0s, MinSimilarity: 0.5"}));
    EXPECT_TRUE(log->contains("  [MULTI] 'data base' vs 'database' (sim=1.00, span=2)"));
    EXPECT_TRUE(log->contains("    CTC('database'): 0.00 + cbw=adaptive=0.00 (base=0.0, tokens=9) = 0.00"));

    // Audio of the two words makes a tie, and a tie keeps the transcript.
    const auto kept = run(rescorer, "data base", {"data", "base"}, framesHolding("data base"), 0.0f);
    EXPECT_FALSE(kept.wasModified);
    EXPECT_EQ(kept.text, "data base");
}

TEST(VocabularyRescorerStrategiesTest, JoinsNeedLongEnoughTerms) {
    DebugLog log;
    // Seven characters allow joining two words, not three.
    const auto seven = rescorerFor(vocabularyOf({term("dataset")}), {.debugMode = true});
    // 'da ta' becomes 'data', which is 3 edits from 'dataset', so 1 - 3/7 = 0.57. The three-word
    // span is never tried, because a 7-character term allows only two words.
    run(seven, "da ta set", {"da", "ta", "set"}, framesHolding("dataset"));
    EXPECT_TRUE(log->contains("  [MULTI] 'da ta' vs 'dataset' (sim=0.57, span=2)"));
    EXPECT_FALSE(log->contains("'da ta set'"));

    log->clear();
    const auto eight = rescorerFor(vocabularyOf({term("datasets")}), {.debugMode = true});
    // At eight characters a three-word span is tried, and 'datasets' matches it exactly
    // (sim=1.00).
    run(eight, "da ta sets", {"da", "ta", "sets"}, framesHolding("datasets"));
    EXPECT_TRUE(log->contains("  [MULTI] 'da ta sets' vs 'datasets' (sim=1.00, span=3)"));
}

TEST(VocabularyRescorerStrategiesTest, AFollowingWordThatIsTheTermAloneIsNotJoined) {
    DebugLog log;
    // 'book' is an alias of 'notebook', so it already matches the term on its own. The pair 'note
    // book' is then never joined, and only the single word is compared.
    const auto withAlias = rescorerFor(vocabularyOf({term("notebook", {"book"})}), {.debugMode = true});
    run(withAlias, "note book", {"note", "book"}, framesHolding("notebook"));
    EXPECT_FALSE(log->contains("'note book'"));
    EXPECT_TRUE(log->contains("  'book' vs 'notebook' (sim=1.00, span=1)"));

    log->clear();
    // Without that alias, the same pair is joined and scored as a multi-word span.
    const auto withoutAlias = rescorerFor(vocabularyOf({term("notebook")}), {.debugMode = true});
    run(withoutAlias, "note book", {"note", "book"}, framesHolding("notebook"));
    EXPECT_TRUE(log->contains("  [MULTI] 'note book' vs 'notebook' (sim=1.00, span=2)"));
}

TEST(VocabularyRescorerStrategiesTest, MultiWordTerms) {
    DebugLog log;
    // A two-word transcript cannot hold a three-word form; the one-word alias still counts.
    const auto threeWords = rescorerFor(vocabularyOf({term("Zarnox Data Link", {"zarnox"})}), {.debugMode = true});
    {
        AlignmentRecorder recorder;
        // The transcript has two words, so the three-word form never fits. Only the alias 'zarnox'
        // competes, against 'zarnocks' at 1 - 3/8 = 0.62, and two recorded calls show that one
        // candidate was weighed.
        const auto out = run(threeWords, "zarnocks link", {"zarnocks", "link"}, framesHolding("zarnox data link"), 5.0f);
        EXPECT_EQ(recorder.calls.size(), 2u);
        EXPECT_TRUE(log->contains("  'zarnocks' vs 'Zarnox Data Link' (sim=0.62, span=1)"));
        EXPECT_FALSE(anyLineStartsWith(log, "  [MULTI]"));
        // Only 'zarnocks' is replaced, and it takes the full term text, so the trailing 'link'
        // stays.
        EXPECT_EQ(out.text, "Zarnox Data Link link");
    }

    // Three words against three: the span found, a four-word span tried too.
    log->clear();
    const auto noAlias = rescorerFor(vocabularyOf({term("Zarnox Data Link")}), {.debugMode = true});
    const auto out = run(noAlias, "the zarnox data lnk", {"the", "zarnox", "data", "lnk"},
                         framesHolding("the zarnox data link"));
    // 'zarnox data lnk' is one edit from the 16-character term, so 1 - 1/16 = 0.94.
    EXPECT_TRUE(log->contains("  [MULTI] 'zarnox data lnk' vs 'Zarnox Data Link' (sim=0.94, span=3)"));
    // The four-word span, with 'the' in front, is logged as tried too, but the three-word match
    // wins.
    EXPECT_TRUE(log->contains("  [MULTI] 'the zarnox data lnk' vs 'Zarnox Data Link'"));
    EXPECT_EQ(out.text, "the Zarnox Data Link");

    // Every form of five or more words: the term is skipped, one-word alias and all.
    AlignmentRecorder recorder;
    // Its five-word form rules out the whole term, so the alias 'zdlcu' is never tried either,
    // even with a boost of 10.
    const auto five = rescorerFor(vocabularyOf({term("Zarnox Data Link Control Unit", {"zdlcu"})}));
    EXPECT_FALSE(run(five, "zdlcx", {"zdlcx"}, framesHolding("zdlcu"), 10.0f).wasModified);
    EXPECT_TRUE(recorder.calls.empty());
}

TEST(VocabularyRescorerStrategiesTest, SpansThatSpellAnotherTermAreLeftAlone) {
    DebugLog log;
    const auto vocabulary = vocabularyOf({term("New Yolk"), term("Big Apple", {"new york"})});
    const auto termCentric = rescorerFor(vocabulary, {.debugMode = true});
    // The phrase 'new york' is itself an alias of 'Big Apple'. The near match 'New Yolk' is
    // skipped, and the alias is replaced by its own term.
    const auto out = run(termCentric, "new york", {"new", "york"}, framesHolding("big apple"), 10.0f);
    EXPECT_TRUE(log->contains("  [MULTI] Skipping 'New Yolk': phrase 'new york' matches another vocab term"));
    EXPECT_EQ(out.text, "Big Apple");  // the alias itself becomes its term

    log->clear();
    // Word-centric mode applies the same rule and logs it without the [MULTI] tag.
    const auto wordCentric = rescorerFor(vocabulary, {.useBKTree = true, .debugMode = true});
    run(wordCentric, "new york", {"new", "york"}, framesHolding("big apple"), 10.0f);
    EXPECT_TRUE(log->contains("  Skipping 'New Yolk': phrase 'new york' matches another vocab term"));

    // A single word that spells another term's alias.
    log->clear();
    // The rule also holds for single words: 'zarnix' is Quill's alias, so it is not rewritten to
    // the similar 'Zarnox'.
    const auto words = rescorerFor(vocabularyOf({term("Zarnox"), term("Quill", {"zarnix"})}), {.debugMode = true});
    run(words, "zarnix", {"zarnix"}, framesHolding("zarnox"), 10.0f);
    EXPECT_TRUE(log->contains("  Skipping 'Zarnox': word 'zarnix' matches another vocab term"));
}

TEST(VocabularyRescorerStrategiesTest, TwoTermsForOneWordTheMoreSimilarWins) {
    const auto rescorer = rescorerFor(vocabularyOf({term("Zarnox"), term("Zarnokx")}));
    AlignmentRecorder recorder;
    // 'Zarnokx' is one edit from 'zarnoks' (6/7 = 0.86) and 'Zarnox' is two (5/7 = 0.71). Both are
    // weighed, which gives four calls, and the closer one wins.
    const auto out = run(rescorer, "zarnoks", {"zarnoks"}, framesHolding("zarnoks"), 5.0f);
    EXPECT_EQ(recorder.calls.size(), 4u);  // both were compared
    EXPECT_EQ(out.text, "Zarnokx");
    ASSERT_EQ(out.replacements.size(), 1u);
    EXPECT_EQ(out.replacements[0].replacementWord, "Zarnokx");
    EXPECT_EQ(out.replacements[0].reason, "CTC-vs-CTC: 'Zarnokx'=5.87 > 'zarnoks'=0.00");
}

TEST(VocabularyRescorerStrategiesTest, ShortTermsAndStopwordsAreNeverWritten) {
    DebugLog log;
    AlignmentRecorder recorder;
    // Even a boost of 10 cannot bring in a term under three characters; the length check rejects
    // it before any alias is used.
    const auto shortTerm = rescorerFor(vocabularyOf({term("AI", {"artificial"})}), {.debugMode = true});
    EXPECT_FALSE(run(shortTerm, "artificial", {"artificial"}, framesHolding("ai"), 10.0f).wasModified);
    EXPECT_TRUE(log->contains("  Skipping 'AI': too short (2 < 3 chars)"));

    const auto stopword = rescorerFor(vocabularyOf({term("Itsy")}), {.debugMode = true});
    // The word is lowercased before the stopword check, so 'Its' is caught as 'its'.
    EXPECT_FALSE(run(stopword, "Its", {"Its"}, framesHolding("itsy"), 10.0f).wasModified);
    EXPECT_TRUE(log->contains("    [STOPWORD] 'its' is a stopword, skipping replacement with 'Itsy'"));

    // In word-centric mode a stopword is turned away before any alignment runs, so the recorder
    // stays empty.
    const auto wordCentric = rescorerFor(vocabularyOf({term("Itsy")}), {.useBKTree = true, .withTree = true});
    EXPECT_FALSE(run(wordCentric, "Its", {"Its"}, framesHolding("itsy"), 10.0f).wasModified);
    EXPECT_TRUE(recorder.calls.empty());
}

// ---- Word-centric

TEST(VocabularyRescorerStrategiesTest, WordCentricCorrectsThroughTheTree) {
    DebugLog log;
    const auto rescorer = rescorerFor(vocabularyOf({term("Kubernetes"), term("Docker")}),
                                      {.useBKTree = true, .withTree = true, .debugMode = true});
    // 'Kubernets' is one edit from the 10-character 'Kubernetes', so 1 - 1/10 = 0.90, and 'Docker'
    // is not a candidate.
    const auto out = run(rescorer, "Kubernets runs", {"Kubernets", "runs"}, framesHolding("kubernetes runs"));
    EXPECT_EQ(out.text, "Kubernetes runs");
    ASSERT_EQ(out.replacements.size(), 1u);
    EXPECT_EQ(out.replacements[0].originalWord, "Kubernets");
    const auto messages = log->messages();
    ASSERT_GE(messages.size(), 5u);
    // The word-centric header adds the vocabulary size and a mode line for the tree.
    EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 5),
              (std::vector<std::string>{"=== VocabularyRescorer (Constrained CTC - Word-Centric) ===",
                                        "Words: 2, Frames: 36, Vocab: 2", "Frame duration: 0.0800s",
                                        "CBW: 1.0, Margin: 2.0s, MinSimilarity: 0.5", "Mode: BK-tree O(W × log V)"}));
    EXPECT_TRUE(log->contains("  'Kubernets' -> 1 candidates: Kubernetes(sim=0.90, span=1)"));

    // An already correct transcript changes nothing.
    AlignmentRecorder recorder;
    // An exact match needs no scoring, so no alignment is recorded.
    EXPECT_FALSE(run(rescorer, "kubernetes", {"kubernetes"}, framesHolding("kubernetes")).wasModified);
    EXPECT_TRUE(recorder.calls.empty());
}

TEST(VocabularyRescorerStrategiesTest, WordCentricSpansStopAtEmptyWords) {
    const auto rescorer = rescorerFor(vocabularyOf({term("New York")}), {.useBKTree = true});
    {
        AlignmentRecorder recorder;
        // The comma word, which the test name treats as empty, stops 'new' and 'york' from forming
        // a span, so nothing is aligned.
        run(rescorer, "new , york", {"new", ",", "york"}, framesHolding("new york"), 10.0f);
        EXPECT_TRUE(recorder.calls.empty());
    }
    AlignmentRecorder recorder;
    // With no break between them, 'new yrk' is joined and rewritten to the two-word term.
    const auto out = run(rescorer, "new yrk", {"new", "yrk"}, framesHolding("new york"), 10.0f);
    EXPECT_FALSE(recorder.calls.empty());
    EXPECT_EQ(out.text, "New York");
}

TEST(VocabularyRescorerStrategiesTest, WordCentricLogsFiveCandidatesButWeighsAll) {
    DebugLog log;
    std::vector<CustomVocabularyTerm> terms;
    // Each term is one edit from 'zarnox', so all six tie at 6/7 = 0.86.
    for (const char* t : {"zarnoxa", "zarnoxb", "zarnoxc", "zarnoxd", "zarnoxe", "zarnoxf"}) terms.push_back(term(t));
    const auto rescorer = rescorerFor(vocabularyOf(terms), {.useBKTree = true, .withTree = true, .debugMode = true});
    AlignmentRecorder recorder;
    run(rescorer, "zarnox", {"zarnox"}, framesHolding("zarnox"));
    // Twelve calls mean all six candidates were weighed, although the log line below lists only
    // the first five.
    EXPECT_EQ(recorder.calls.size(), 12u);
    const auto line = log->find("  'zarnox' -> 6 candidates: ");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->message, "  'zarnox' -> 6 candidates: zarnoxa(sim=0.86, span=1), zarnoxb(sim=0.86, span=1), "
                             "zarnoxc(sim=0.86, span=1), zarnoxd(sim=0.86, span=1), zarnoxe(sim=0.86, span=1)");
}

}  // namespace
}  // namespace auralith

namespace auralith {
namespace {

using namespace auralith::testing;

// Without debugging, spans that cannot reach the minimum similarity are ruled
// out early; with it, every similarity is computed in full. Both must come to
// the same output.
TEST(VocabularyRescorerStrategiesTest, ShortcutsChangeNoResult) {
    // Held for the whole test, so every debug-mode rescore below runs inside it.
    platform::ScopedLogCapture quiet;
    // A fixed seed makes every round repeat exactly, so the round and strategy numbers in a
    // failure point to the same case.
    std::mt19937 rng(7070);
    const auto pseudoWord = [&](int minLength, int maxLength) {
        static const std::string letters = "abdeiklmnorstuz";
        // The length is drawn evenly from minLength to maxLength; for example, (3, 9) gives 3 +
        // rng % 7, which is 3 to 9.
        const int length = minLength + static_cast<int>(rng() % static_cast<unsigned>(maxLength - minLength + 1));
        std::string w;
        for (int k = 0; k < length; ++k) w += letters[rng() % letters.size()];
        return w;
    };
    const auto misheard = [&](std::string w) {
        // Half the time, a word longer than two letters has one letter set to 'e'.
        if (w.size() > 2 && rng() % 2) w[rng() % w.size()] = 'e';
        // Half the time, a word longer than three letters gets either a space or an empty string
        // inserted. Only the space changes it, splitting it into two tokens below.
        if (w.size() > 3 && rng() % 2) w.insert(rng() % w.size(), rng() % 2 ? " " : "");
        return w;
    };
    std::size_t replaced = 0;
    for (int round = 0; round < 30; ++round) {
        std::vector<CustomVocabularyTerm> terms;
        const int termCount = 1 + static_cast<int>(rng() % 8);
        for (int t = 0; t < termCount; ++t) {
            std::string text = pseudoWord(3, 9);
            for (int extra = static_cast<int>(rng() % 3); extra > 0; --extra) text += " " + pseudoWord(2, 6);
            std::vector<std::string> aliases;
            if (rng() % 3 == 0) aliases.push_back(pseudoWord(3, 8));
            // The letters are all lowercase, so shifting by 'A' - 'a' capitalizes the first one;
            // this happens in a quarter of the terms.
            if (rng() % 4 == 0) text[0] = static_cast<char>(text[0] - 'a' + 'A');
            terms.push_back(term(text, aliases));
        }
        std::vector<std::string> tokens;
        std::string spokenText;
        for (int w = 0; w < 12; ++w) {
            // About a third of the words are misheard forms of a term. Of the rest, a fifth are
            // 'the' or a comma, and the others are random words of 1 to 7 letters.
            std::string word = rng() % 3 == 0 ? misheard(terms[rng() % terms.size()].textLowercased)
                                              : rng() % 5 == 0 ? std::string(rng() % 2 ? "the" : ",") : pseudoWord(1, 7);
            spokenText += word + " ";
            std::size_t start = 0;
            // The word is split on spaces into marked tokens. When no space is left, find returns
            // npos, min caps it at the word's size, and start then passes the size, which ends the
            // loop. Empty pieces give no token.
            while (start <= word.size()) {
                const std::size_t space = std::min(word.find(' ', start), word.size());
                if (space > start) tokens.push_back("\u2581" + word.substr(start, space - start));
                start = space + 1;
            }
        }
        // Half the rounds have audio of the spoken words; the other half have unrelated letters,
        // so replacements are tested both with and without support from the audio.
        const auto frames = framesHolding(rng() % 2 ? spokenText : pseudoWord(20, 40));
        const auto tokenTimings = timings(tokens);
        const float minSimilarity = rng() % 2 ? 0.5f : 0.6f;
        // Strategy 0 is term-centric, 1 is BK-tree mode without the tree, and 2 is BK-tree mode
        // with it.
        for (const int strategy : {0, 1, 2}) {
            RescorerOptions options{.useBKTree = strategy > 0, .withTree = strategy == 2};
            const auto fast = rescorerFor(vocabularyOf(terms), options);
            options.debugMode = true;
            const auto exact = rescorerFor(vocabularyOf(terms), options);
            // Both runs get the same empty transcript string, the same tokens and the same
            // settings; only debug mode differs.
            const auto a = fast.rescore("", tokenTimings, frames, kFrame, 1.0f, 0.5, minSimilarity);
            const auto b = exact.rescore("", tokenTimings, frames, kFrame, 1.0f, 0.5, minSimilarity);
            EXPECT_EQ(a.text, b.text) << "round " << round << " strategy " << strategy;
            replaced += a.replacements.size();
            ASSERT_EQ(a.replacements.size(), b.replacements.size()) << "round " << round << " strategy " << strategy;
            for (std::size_t k = 0; k < a.replacements.size(); ++k) {
                EXPECT_EQ(a.replacements[k].originalWord, b.replacements[k].originalWord);
                EXPECT_EQ(a.replacements[k].replacementWord, b.replacements[k].replacementWord);
                EXPECT_EQ(a.replacements[k].reason, b.replacements[k].reason);
            }
        }
    }
    // This guards against a weak pass: if no round replaced anything, the matches above would
    // prove nothing.
    EXPECT_GT(replaced, 30u) << replaced;  // the rounds do replace words
}

}  // namespace
}  // namespace auralith
