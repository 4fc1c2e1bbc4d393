/*
 * Tests VocabularyRescorer using helpers from its testing fixture (rescorerFor, vocabularyOf,
 * term, DebugLog, AlignmentRecorder, flatFrames-style frame tables). The areas covered are
 * creation with tokenizer loading, word timings built from token timings, text normalisation and
 * similarity, threshold rules, candidate search by linear scan and by BK-tree, CTC score
 * comparison with boost weights, and applying pending replacements to a word list. Most tests are
 * tables whose rows stream their name or input into the failure message. The expected numbers are
 * traced by hand from the rescorer's arithmetic, so changing a constant there means recomputing
 * rows here.
 */
#include "Auralith/asr/vocabulary/VocabularyRescorer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Auralith/asr/vocabulary/testing/VocabularyRescorerFixture.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"
#include "platform/values/Files.h"

namespace auralith {
namespace {

using namespace auralith::testing;
using R = VocabularyRescorer;

// Creation first fails against an explicit missing folder and then against the default folder. It
// succeeds once tokenizer.json is written into the default folder resolved from the same
// environment.
TEST(VocabularyRescorerCreateTest, LoadsTheTokenizerOrPassesItsError) {
    platform::ManualExecutor ex;
    testsupport::TempDir dir;
    // Drives one creation task on the manual executor until done, allowing at most twenty seconds,
    // and returns its result.
    const auto run = [&](platform::Task<platform::Result<R>> task) {
        auto h = platform::spawn(ex, std::move(task));
        EXPECT_TRUE(ex.runUntil([&] { return h.done(); }, std::chrono::seconds(20)));
        return h.value();
    };
    // Points both data-home variables into the temporary directory, so the default model directory
    // resolves inside it and the real home is never touched.
    const platform::Environment env({{"XDG_DATA_HOME", (dir / "data").string()}, {"HOME", dir.path().string()}});
    const auto vocabulary = vocabularyOf({term("Zarnox")});

    const auto missing = run(R::create(nullptr, vocabulary, {}, dir / "nowhere", env));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().domain, kCtcTokenizerErrorDomain);
    EXPECT_EQ(missing.error().code, static_cast<int>(CtcTokenizerError::Case::tokenizerNotFound));
    // The error text must name this exact folder, so it is computed from the same environment the
    // rescorer sees.
    const auto defaultFolder = CtcTokenizer::defaultModelDirectory(env).value();
    const auto missingDefault = run(R::create(nullptr, vocabulary, {}, std::nullopt, env));
    ASSERT_FALSE(missingDefault);
    EXPECT_EQ(missingDefault.error().description, "tokenizer.json not found at " + defaultFolder.string());

    // A minimal BPE model with three pieces and no merges. "za" therefore encodes as the marker,
    // then z, then a, giving ids 1, 2, 3.
    const std::string json = R"({"model":{"type":"BPE","vocab":{"\u2581":1,"z":2,"a":3},"merges":[]}})";
    ASSERT_TRUE(platform::writeFileAtomically(defaultFolder / "tokenizer.json", std::string_view(json)));
    // The reference token count of 5 is checked below to show that the passed config reaches the
    // rescorer unchanged.
    const auto made = run(R::create(nullptr, vocabulary, {.referenceTokenCount = 5}, std::nullopt, env));
    ASSERT_TRUE(made) << made.error().description;
    EXPECT_EQ(made->logger().category(), "VocabularyRescorer");
    ASSERT_TRUE(made->ctcTokenizer());
    EXPECT_EQ(made->ctcTokenizer()->encode("za"), (std::vector<int>{1, 2, 3}));
    // The defaults are no debug output, no BK-tree, no built tree and a tree distance cap of 3.
    EXPECT_FALSE(made->debugMode());
    EXPECT_FALSE(made->useBKTree());
    EXPECT_FALSE(made->bkTree());
    EXPECT_EQ(made->bkTreeMaxDistance(), 3);
    EXPECT_EQ(made->config().referenceTokenCount, 5);
    EXPECT_EQ(made->vocabulary().terms.size(), 1u);
}

// A piece starting with the ▁ marker or a space opens a new word, and other pieces append to the
// current word. A word's start is taken from its first piece and its end from its last piece.
// Blank, pad and empty pieces are skipped without closing the word, and empty words are dropped.
TEST(VocabularyRescorerTextTest, WordTimingsFromTokenTimings) {
    // Only the text and the two times matter to buildWordTimings here. The other TokenTiming
    // fields are fixed.
    const auto at = [](std::string token, double start, double end) { return TokenTiming{token, 0, start, end, 1}; };
    struct Row {
        const char* name;
        std::vector<TokenTiming> tokens;
        std::vector<R::WordTiming> words;
    };
    const Row rows[] = {
        {"three marked words",
         {at("\u2581new", 0, 1), at("\u2581york", 1, 2), at("\u2581city", 2, 3)},
         {{"new", 0, 1}, {"york", 1, 2}, {"city", 2, 3}}},
        {"a continuation joins the word", {at("\u2581new", 0.5, 1), at("york", 1, 2.5)}, {{"newyork", 0.5, 2.5}}},
        {"a first token without a marker starts a word", {at("new", 0, 1), at("\u2581york", 1, 2)},
         {{"new", 0, 1}, {"york", 1, 2}}},
        {"blank and pad inside a word do not split it",
         {at("\u2581da", 0, 1), at("<blank>", 1, 2), at("ta", 2, 3), at("<pad>", 3, 4), at("", 4, 5), at("set", 5, 6)},
         {{"dataset", 0, 6}}},
        {"a space starts a word too", {at("\u2581a", 0, 1), at(" b", 1, 2)}, {{"a", 0, 1}, {"b", 1, 2}}},
        {"a lone marker starts an empty word, dropped at the next flush",
         {at("\u2581new", 0, 1), at("\u2581", 1, 2), at("\u2581york", 2, 3)}, {{"new", 0, 1}, {"york", 2, 3}}},
        {"after a lone marker the next piece starts its own word", {at("\u2581", 0, 1), at("york", 1, 2)},
         {{"york", 1, 2}}},
        {"only blanks", {at("<blank>", 0, 1), at("<pad>", 1, 2)}, {}},
        {"horizontal blanks trimmed, line breaks kept", {at("\u2581\tab\u00A0", 0, 1), at("\u2581c\n", 1, 2)},
         {{"ab", 0, 1}, {"c\n", 1, 2}}},
    };
    // Each row compares the whole word list, so a count, text or time mismatch fails with the
    // row's name.
    for (const auto& row : rows) EXPECT_EQ(R::buildWordTimings(row.tokens), row.words) << row.name;
}

// normalizeText lower-cases, keeps hyphens and apostrophes, drops other punctuation, and collapses
// whitespace runs into one space. stringSimilarity is one minus edit distance over the longer
// length, ignoring case and composed versus decomposed accents.
TEST(VocabularyRescorerTextTest, NormalisationAndSimilarity) {
    const std::pair<const char*, const char*> normalised[] = {
        {"  Hello,\tWORLD!  ", "hello world"},
        {"e-mail", "e-mail"},
        {"R&D", "rd"},
        {"a\r\nb", "a b"},             // the CR is dropped, the LF becomes the space
        {"a.b", "ab"},
        {"rock 'n' roll", "rock 'n' roll"},
        {"a \t  b", "a b"},
        {"a\u00A0b", "ab"},            // a no-break space is dropped like punctuation
        {"Caf\u00C9 N\u00BA5", "caf\u00E9 n\u00BA5"},
        {"!!!", ""},
        {"\u212A  Elvin ", "k elvin"},  // the Kelvin sign lower-cases to plain ASCII
    };
    // "Café Nº5" shows that non-ASCII letters are lower-cased and kept, not stripped.
    for (const auto& [in, out] : normalised) EXPECT_EQ(R::normalizeText(in), out) << in;

    // Worked values: "flaw" to "lawn" has distance 2 over length 4, giving 0.5. "kubernets" to
    // "kubernetes" has distance 1 over 10, giving 0.9. Two empty strings count as identical.
    const struct {
        const char* a;
        const char* b;
        float similarity;
    } similar[] = {
        {"", "", 1.0f},       {"abc", "", 0.0f},         {"flaw", "lawn", 0.5f},
        {"ABC", "abc", 1.0f}, {"kubernets", "kubernetes", 0.9f}, {"caf\u00E9", "CAFE\u0301", 1.0f},
    };
    for (const auto& s : similar) EXPECT_FLOAT_EQ(R::stringSimilarity(s.a, s.b), s.similarity) << s.a << "/" << s.b;
}

// A term's forms are its normalised text followed by its normalised aliases, each with its word
// count, and empty aliases are skipped.
TEST(VocabularyRescorerTextTest, FormsAndTheVocabularyFormSet) {
    const auto rescorer =
        rescorerFor(vocabularyOf({term("Zarnox", {"zarnocks"}), term("zarnox", {"zarknox"}),
                                  term("New  York!", {"NYC", "", "big apple"})}));
    const auto& terms = rescorer.vocabulary().terms;
    using Forms = std::vector<R::NormalizedForm>;
    // "Zarnox" and "zarnox" normalise alike, so each term also gets the other's alias, and both
    // terms yield the same three forms.
    EXPECT_EQ(rescorer.normalizedForms(terms[0]), (Forms{{"zarnox", 1}, {"zarnocks", 1}, {"zarknox", 1}}));
    EXPECT_EQ(rescorer.normalizedForms(terms[1]), (Forms{{"zarnox", 1}, {"zarnocks", 1}, {"zarknox", 1}}));
    EXPECT_EQ(rescorer.normalizedForms(terms[2]), (Forms{{"new york", 2}, {"nyc", 1}, {"big apple", 2}}));
    // The form set removes duplicates across terms, so six distinct forms remain from eight
    // inputs.
    EXPECT_EQ(rescorer.vocabularyFormSet(), (std::unordered_set<std::string>{"zarnox", "zarnocks", "zarknox",
                                                                             "new york", "nyc", "big apple"}));
    // The stopword count is pinned, so adding or removing a stopword breaks this line on purpose.
    EXPECT_EQ(R::stopwords().size(), 122u);
    for (const char* w : {"its", "is", "the", "last", "between"}) EXPECT_TRUE(R::stopwords().contains(w)) << w;
    // Lookup is case-sensitive; callers must pass already normalised words.
    EXPECT_FALSE(R::stopwords().contains("Its"));
}

// Thresholds only ever rise. A span of two or more words is lifted to at least 0.55, and a span
// holding a stopword is lifted to 0.85. A very short word against a long term is lifted to 0.8.
TEST(VocabularyRescorerTextTest, ThresholdRules) {
    // Captures debug lines for the whole test; the lines checked at the end come only from the
    // calls after the clear.
    DebugLog capture;
    const auto rescorer = rescorerFor(vocabularyOf({}), {.debugMode = true});
    EXPECT_FLOAT_EQ(R::spanBaseThreshold(0.5f, 2), 0.55f);
    EXPECT_FLOAT_EQ(R::spanBaseThreshold(0.6f, 2), 0.6f);
    EXPECT_FLOAT_EQ(R::spanBaseThreshold(0.5f, 1), 0.5f);
    // "is" is a stopword, so 0.55 rises to 0.85. In the third call the threshold is already 0.9,
    // so it stays 0.9.
    EXPECT_FLOAT_EQ(rescorer.adjustThresholdForStopwords({"is", "tore"}, 0.55f), 0.85f);
    EXPECT_FLOAT_EQ(rescorer.adjustThresholdForStopwords({"data", "base"}, 0.55f), 0.55f);
    EXPECT_FLOAT_EQ(rescorer.adjustThresholdForStopwords({"data", "of", "the"}, 0.9f), 0.9f);

    const struct {
        const char* word;
        const char* term;
        float threshold;
    } short_[] = {
        {"vel", "Velmoria", 0.8f},        // ratio 3/8 and 3 characters
        {"velmoria", "Velmoria", 0.5f},
        {"velmorias", "Velmoria", 0.5f},  // ratio 9/8
        {"velmo", "Velmoria", 0.5f},      // five characters are not short
        {"vel", "Velm", 0.5f},            // ratio 0.75 is not below 0.75
    };
    // The third argument is the similarity and the fourth the current threshold. The result
    // depends only on the word and term lengths.
    for (const auto& s : short_)
        EXPECT_FLOAT_EQ(rescorer.adjustThresholdForShortWord(s.word, s.term, 0.3f, 0.5f), s.threshold) << s.word;

    capture->clear();
    // With similarity 0.6 at or above the unraised 0.5, the raise is logged. The ratio 3/8 = 0.375
    // is printed rounded to 0.38.
    rescorer.adjustThresholdForShortWord("vel", "Velmoria", 0.6f, 0.5f);
    rescorer.adjustThresholdForShortWord("vel", "Velmoria", 0.4f, 0.5f);  // below the old threshold: no line
    rescorer.adjustThresholdForStopwords({"is", "tore"}, 0.55f);
    EXPECT_EQ(capture->messages(),
              (std::vector<std::string>{"    [LENGTH] 'vel' too short (ratio=0.38), raising threshold to 0.80",
                                        "    [STOPWORD] span 'is tore' contains stopword, raising threshold to 0.85"}));
}

// ---- Span candidate search

struct Found {
    // Term text as given in the vocabulary, not normalised, so expectations can name the original
    // spelling.
    std::string term;
    float similarity;
    // Number of transcript words the candidate covers, counting the starting word.
    int spanLength;
};

// Flattens findCandidateTerms output into Found rows so tests can compare them in order. "min" is
// the similarity floor passed through.
std::vector<Found> found(const R& rescorer, std::string_view word, std::vector<std::string> following, float min) {
    std::vector<Found> out;
    for (const auto& c : rescorer.findCandidateTerms(word, following, min))
        out.push_back({c.term.text, c.similarity, c.spanLength});
    return out;
}

// Order matters. Similarities are compared within 1e-5 because expected values such as 6/7 are
// computed in float.
void expectFound(const std::vector<Found>& actual, const std::vector<Found>& expected, const char* name) {
    // ASSERT stops before indexing when the sizes differ.
    ASSERT_EQ(actual.size(), expected.size()) << name;
    for (std::size_t k = 0; k < actual.size(); ++k) {
        EXPECT_EQ(actual[k].term, expected[k].term) << name << " #" << k;
        EXPECT_NEAR(actual[k].similarity, expected[k].similarity, 1e-5) << name << " #" << k;
        EXPECT_EQ(actual[k].spanLength, expected[k].spanLength) << name << " #" << k;
    }
}

// With useBKTree set but no tree built, the search falls back to scanning every form. Results are
// sorted by falling similarity, and each word span is tried both as a phrase and glued without
// spaces.
TEST(VocabularyRescorerCandidatesTest, LinearScan) {
    const auto one = [](std::vector<CustomVocabularyTerm> terms) {
        return rescorerFor(vocabularyOf(std::move(terms)), {.useBKTree = true});  // no tree: linear scan
    };
    // The ten-character word with one letter missing scores 1 − 1/10 = 0.9.
    expectFound(found(one({term("Kubernetes")}), "kubernets", {}, 0.5f), {{"Kubernetes", 0.9f, 1}}, "kubernets");
    // Glued "powerpoint" matches exactly at span 2. "power" alone scores 1 − 5/10 = 0.5, just
    // reaching the minimum.
    expectFound(found(one({term("PowerPoint")}), "power", {"point"}, 0.5f),
                {{"PowerPoint", 1.0f, 2}, {"PowerPoint", 0.5f, 1}}, "power point");
    // «abc» glued is shorter than six characters: no span 3.
    expectFound(found(one({term("abcd")}), "a", {"b", "c"}, 0.0f),
                {{"abcd", 0.5f * std::sqrt(0.5f), 2}, {"abcd", 0.25f, 1}}, "a b c");
    // The span-2 phrase "new york" differs from the term by 5 edits over 13 characters. Span 1
    // scores 1 − 10/13 and falls below 0.5.
    expectFound(found(one({term("New York City")}), "new", {"york", "city"}, 0.5f),
                {{"New York City", 1.0f, 3}, {"New York City", 1.0f - 5.0f / 13.0f, 2}}, "new york city");
    // Equal similarities: the longer span first; a glued span is penalised by its length.
    expectFound(found(one({term("abcxyz"), term("abc def")}), "abc", {"dex"}, 0.8f), {{"abc def", 6.0f / 7.0f, 2}},
                "penalised glue");
    // Ties keep vocabulary order.
    expectFound(found(one({term("ab cd"), term("abcd")}), "ab", {"cd"}, 0.9f),
                {{"ab cd", 1.0f, 2}, {"abcd", 1.0f, 2}}, "stable among equals");
    expectFound(found(one({term("Kubernetes")}), "", {"kubernetes"}, 0.0f), {}, "empty word");
    expectFound(found(one({term("!!!"), term("ab")}), "ab", {}, 0.0f), {{"ab", 1.0f, 1}}, "empty form skipped");
    // A minimum above one can never be met.
    expectFound(found(one({term("Kubernetes")}), "kubernetes", {}, 1.5f), {}, "minimum above one");
}

// Equal scores are ordered by span length, longest first.
TEST(VocabularyRescorerCandidatesTest, EqualSimilaritiesPutTheLongerSpanFirst) {
    const auto rescorer = rescorerFor(vocabularyOf({term("abcd"), term("abcd ef")}), {.useBKTree = true});
    expectFound(found(rescorer, "abcd", {"ef"}, 0.9f), {{"abcd ef", 1.0f, 2}, {"abcd", 1.0f, 1}}, "longer first");
}

// The search radius is limited both by the cap and by how far the minimum similarity allows, so a
// form at a passing similarity but outside the radius is never found.
TEST(VocabularyRescorerCandidatesTest, TreeSearchRadii) {
    // minimum 0.52, cap 3, a 10-character word: radius min(3, trunc(0.48 × 10)) = 3.
    const auto words = rescorerFor(vocabularyOf({term("kubernetes"), term("kubexxxtes"), term("kuxxxxetes")}),
                                   {.useBKTree = true, .withTree = true, .bkTreeMaxDistance = 3});
    expectFound(found(words, "kubernetes", {}, 0.52f), {{"kubernetes", 1.0f, 1}, {"kubexxxtes", 0.7f, 1}},
                "word radius 3");  // distance 4 (0.6) would pass 0.52 but lies outside the radius
    // A four-word phrase of 19 characters: radius min(3 + 1, trunc(0.48 × 19)) = 4.
    const auto phrases = rescorerFor(vocabularyOf({term("abcd efgh ijkl mnop"), term("abcd efgh ijkl mxxxx"),
                                                   term("abcd efgh ixxxxxxxx")}),
                                     {.useBKTree = true, .withTree = true, .bkTreeMaxDistance = 3});
    const auto phraseHits = found(phrases, "abcd", {"efgh", "ijkl", "mnop"}, 0.52f);
    // "mnop" becomes "mxxxx" with three substitutions and one insertion, giving 1 − 4/20 = 0.8.
    // The third term is eight edits away, outside radius 4.
    expectFound(phraseHits, {{"abcd efgh ijkl mnop", 1.0f, 4}, {"abcd efgh ijkl mxxxx", 0.8f, 4}}, "phrase radius 4");
    // The tree tries every term at every span, and compares with the lower-cased text.
    const auto glued = rescorerFor(vocabularyOf({term("PowerPoint")}), {.useBKTree = true, .withTree = true});
    // Glued "powerpoint" is exact. The phrase "power point" is one edit from the lower-cased term
    // of length 11, giving 1 − 1/11.
    expectFound(found(glued, "power", {"point"}, 0.5f), {{"PowerPoint", 1.0f, 2}, {"PowerPoint", 1.0f - 1.0f / 11.0f, 2}},
                "glued and phrase in the tree");
}

// With a radius of 10, larger than any distance here, the tree must return the same terms in the
// same order as the scan.
TEST(VocabularyRescorerCandidatesTest, TreeAndScanAgreeOnSingleWordTerms) {
    std::vector<CustomVocabularyTerm> terms;
    for (const char* t : {"kubernetes", "kubectl", "docker", "postgres", "redis", "kafka", "nginx", "grafana"})
        terms.push_back(term(t));
    const auto scan = rescorerFor(vocabularyOf(terms), {.useBKTree = true});
    const auto tree = rescorerFor(vocabularyOf(terms), {.useBKTree = true, .withTree = true, .bkTreeMaxDistance = 10});
    for (const char* word : {"kubernets", "doker", "postgress", "redis", "grafna", "nginks"}) {
        const auto a = found(scan, word, {}, 0.6f);
        const auto b = found(tree, word, {}, 0.6f);
        ASSERT_EQ(a.size(), b.size()) << word;
        for (std::size_t k = 0; k < a.size(); ++k) EXPECT_EQ(a[k].term, b[k].term) << word;
    }
}

// ---- CTC comparison

// Every class scores `rest`, the listed ones their own value, in every frame.
CtcFrames flatFrames(int count, float rest, std::vector<std::pair<int, float>> scores) {
    // kClasses comes from the fixture and sets the row width. Class ids passed in must lie below
    // it.
    std::vector<float> row(kClasses, rest);
    for (const auto& [id, v] : scores) row[static_cast<std::size_t>(id)] = v;
    return CtcFrames(static_cast<std::size_t>(count), row);
}

// Builds a candidate with similarity 0.8 over the first span word indices, by default timed from
// 1.0 to 1.4 seconds.
R::CTCMatchCandidate candidate(std::string phrase, std::string termText, std::vector<int> tokens, int span = 1,
                               double start = 1.0, double end = 1.4) {
    std::vector<int> indices;
    for (int k = 0; k < span; ++k) indices.push_back(k);
    return {std::move(phrase), std::move(termText), std::move(tokens), 0.8f, span, indices, start, end};
}

// The frame window comes from the candidate's times divided by the frame duration, widened by six
// frames on each side and clamped to the frame table. The same window serves both alignments.
TEST(VocabularyRescorerCompareTest, FrameWindowAndClamping) {
    const auto rescorer = rescorerFor(vocabularyOf({}));
    const auto frames = flatFrames(500, -1.0f, {});
    const struct {
        double start, end;
        std::size_t frames;
        int first, last;
    } rows[] = {
        {1.00, 1.40, 500, 6, 23},   // 12 − 6 to 17 + 6, end exclusive
        {0.10, 0.30, 500, 0, 9},    // clamped at the start
        {39.8, 39.99, 500, 491, 500},  // clamped at the frame count
    };
    for (const auto& row : rows) {
        AlignmentRecorder recorder;
        // The boost weight 1.0 does not affect the window, which is all this test checks.
        rescorer.compareCtcScores(candidate("ab", "Abe", {2, 3}, 1, row.start, row.end), frames, kFrame, 1.0f, 0.5);
        ASSERT_EQ(recorder.calls.size(), 2u);  // the term, then the recognised words, over one window
        for (const auto& call : recorder.calls) {
            EXPECT_EQ(call.startFrame, row.first) << row.start;
            EXPECT_EQ(call.endFrame, row.last) << row.start;
        }
        EXPECT_EQ(recorder.calls[0].tokenIds, (std::vector<int>{2, 3}));
        // The recognised phrase is re-encoded with the rescorer's tokenizer, while the term uses
        // the token ids already stored in the candidate.
        EXPECT_EQ(recorder.calls[1].tokenIds, characterTokenizer()->encode("ab"));
    }
}

// Replacement needs the boosted term score to be strictly above the recognised score. A tie keeps
// the original words.
TEST(VocabularyRescorerCompareTest, BoostDecidesAndEqualScoresKeep) {
    DebugLog capture;
    // The recognised «ab» (▁ a b) scores −5 a token, the term's two ids −6.
    const auto frames = flatFrames(40, -5.0f, {{20, -6.0f}, {21, -6.0f}});
    // Adaptive thresholds are off, so the boost weight given to the call is used unchanged.
    const R::Config fixed{.useAdaptiveThresholds = false};
    const auto plain = rescorerFor(vocabularyOf({}), {.debugMode = true, .config = fixed});
    // The term scores −6 and gains the boost 1.0, giving −5, equal to the recognised −5, so the
    // original is kept.
    const auto kept = plain.compareCtcScores(candidate("ab", "zarnox", {20, 21}), frames, kFrame, 1.0f, 0.5);
    EXPECT_FALSE(kept.shouldReplace);
    EXPECT_FLOAT_EQ(kept.originalScore, -5.0f);
    EXPECT_FLOAT_EQ(kept.boostedVocabScore, -5.0f);
    EXPECT_EQ(kept.reason, "CTC-vs-CTC: 'zarnox'=-5.00 > 'ab'=-5.00");
    EXPECT_EQ(capture->messages(), (std::vector<std::string>{
                                       "  'ab' vs 'zarnox' (sim=0.80, span=1)",
                                       "    TDT span: [1.00-1.40s]",
                                       "    CTC('ab'): -5.00",
                                       "    CTC('zarnox'): -6.00 + cbw=1.00 = -5.00",
                                       "    -> KEEP (vocab <= original)",
                                   }));

    capture->clear();
    // Boost 1.5 lifts −6 to −4.5, which beats −5. A two-word span is labelled multi-word, and the
    // replacement takes the capital from "Zar".
    const auto won =
        plain.compareCtcScores(candidate("Zar nox", "zarnox", {20, 21}, 2), flatFrames(40, -5.0f, {{20, -6.0f}, {21, -6.0f}}),
                               kFrame, 1.5f, 0.5);
    EXPECT_TRUE(won.shouldReplace);
    EXPECT_EQ(won.replacement, "Zarnox");
    EXPECT_EQ(won.reason, "CTC-vs-CTC (multi-word): 'zarnox'=-4.50 > 'Zar nox'=-5.00");
    const auto messages = capture->messages();
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[0], "  [MULTI] 'Zar nox' vs 'zarnox' (sim=0.80, span=2)");
    EXPECT_EQ(messages[4], "    -> REPLACE (vocab > original)");
}

// The arguments are token count, enabled flag, reference count and base weight. Up to the
// reference the base is unchanged. Twice the reference gives 1.3 times the base and four times
// gives 1.6 times. Disabled or a zero reference returns the base.
TEST(VocabularyRescorerCompareTest, AdaptiveBoostWeight) {
    EXPECT_FLOAT_EQ(R::adaptiveBoostWeight(3, true, 3, 3.0f), 3.0f);   // 3 is not more than the reference
    EXPECT_FLOAT_EQ(R::adaptiveBoostWeight(6, true, 3, 2.0f), 2.6f);   // × 1.3
    EXPECT_FLOAT_EQ(R::adaptiveBoostWeight(12, true, 3, 1.0f), 1.6f);
    EXPECT_FLOAT_EQ(R::adaptiveBoostWeight(12, false, 3, 1.0f), 1.0f);
    EXPECT_FLOAT_EQ(R::adaptiveBoostWeight(12, true, 0, 1.0f), 1.0f);

    DebugLog capture;
    const auto rescorer = rescorerFor(vocabularyOf({}), {.debugMode = true});
    const auto frames = flatFrames(40, -5.0f, {});
    // Three tokens do not exceed the fixture's reference count, so the weight stays 3.0 and −5 + 3
    // = −2.
    rescorer.compareCtcScores(candidate("ab", "abc", {2, 3, 4}), frames, kFrame, 3.0f, 0.5);
    EXPECT_TRUE(capture->contains("    CTC('abc'): -5.00 + cbw=adaptive=3.00 (base=3.0, tokens=3) = -2.00"));
    // Six tokens give 2.5 × 1.3 = 3.25, and −5 + 3.25 = −1.75.
    rescorer.compareCtcScores(candidate("ab", "abcdef", {2, 3, 4, 5, 6, 7}), frames, kFrame, 2.5f, 0.5);
    EXPECT_TRUE(capture->contains("    CTC('abcdef'): -5.00 + cbw=adaptive=3.25 (base=2.5, tokens=6) = -1.75"));
}

// When the reference starts with an upper-case letter, the term's first character is upper-cased
// using full case mapping, so ß becomes SS. Otherwise, or when there is no letter to change, the
// term is returned as is.
TEST(VocabularyRescorerCompareTest, PreserveCase) {
    const struct {
        const char* reference;
        const char* term;
        const char* result;
    } rows[] = {
        {"zar", "Zarnox", "Zarnox"}, {"Zar", "zarnox", "Zarnox"}, {"zar", "zarnox", "zarnox"},
        {"Zar", "x-ray", "X-ray"},   {"", "zarnox", "zarnox"},     {"Zar", "iPhone", "IPhone"},
        {"Zar", "-ray", "-ray"},     {"\u00C9t\u00E9", "\u00E9cole", "\u00C9cole"}, {"Zar", "", ""},
        {"Zar", "\u00DFtraße", "SStraße"},
    };
    for (const auto& row : rows) EXPECT_EQ(R::preserveCase(row.reference, row.term), row.result) << row.reference;

    // The reference is the phrase's first word.
    const auto rescorer = rescorerFor(vocabularyOf({}));
    const auto frames = flatFrames(40, -5.0f, {});
    // The leading space is skipped, so the first word is "Zar" and the result is capitalised. In
    // the next call the first word "zar" is lower-case, so nothing changes.
    EXPECT_EQ(rescorer.compareCtcScores(candidate(" Zar nox", "zarnox", {2}, 2), frames, kFrame, 1, 0.5).replacement,
              "Zarnox");
    EXPECT_EQ(rescorer.compareCtcScores(candidate("zar Nox", "zarnox", {2}, 2), frames, kFrame, 1, 0.5).replacement,
              "zarnox");
}

// Each failing path returns a no-replace result with a reason instead of an error.
TEST(VocabularyRescorerCompareTest, NoEvidenceLoses) {
    DebugLog capture;
    const auto frames = flatFrames(40, -1.0f, {});
    const float minusInfinity = -std::numeric_limits<float>::infinity();

    // Without a tokenizer the recognised side cannot be scored. It reads as minus infinity and the
    // term keeps its raw −1 without boost.
    const auto untokenized = rescorerFor(vocabularyOf({}), {.debugMode = true, .withTokenizer = false});
    const auto none = untokenized.compareCtcScores(candidate("ab", "Abe", {2, 3}), frames, kFrame, 3.0f, 0.5);
    EXPECT_FALSE(none.shouldReplace);
    EXPECT_EQ(none.originalScore, minusInfinity);
    EXPECT_FLOAT_EQ(none.boostedVocabScore, -1.0f);  // no boost added
    EXPECT_EQ(none.replacement, "Abe");
    EXPECT_EQ(none.reason, "No tokenizer available");
    EXPECT_TRUE(capture->contains("  [WARN] No tokenizer - skipping CTC comparison for 'ab'"));

    const auto rescorer = rescorerFor(vocabularyOf({}));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        double frameDuration, start, end;
    } bad[] = {
        {"zero frame duration", 0.0, 1.0, 1.4},
        {"negative frame duration", -0.08, 1.0, 1.4},
        {"not-a-number start", kFrame, nan, 1.4},
        {"infinite end", kFrame, 1.0, inf},
        {"a quotient no int holds", 1e-300, 1.0, 1.4},
    };
    // A boost of 100 would win any valid comparison, so a replacement here would show the window
    // check was skipped.
    for (const auto& b : bad) {
        const auto r = rescorer.compareCtcScores(candidate("ab", "Abe", {2, 3}, 1, b.start, b.end), frames,
                                                 b.frameDuration, 100.0f, 0.5);
        EXPECT_FALSE(r.shouldReplace) << b.name;
        EXPECT_EQ(r.reason, "Invalid frame window") << b.name;
    }
    // A zero reference count is rejected before scoring, even with a large boost.
    const auto zeroReference = rescorerFor(vocabularyOf({}), {.config = {.referenceTokenCount = 0}});
    const auto r = zeroReference.compareCtcScores(candidate("ab", "Abe", {2, 3}), frames, kFrame, 100.0f, 0.5);
    EXPECT_FALSE(r.shouldReplace);
    EXPECT_EQ(r.reason, "Invalid reference token count");

    // A term whose tokens do not fit the window has no evidence and never wins.
    const auto longTerm = rescorer.compareCtcScores(candidate("ab", "Abe", std::vector<int>(30, 2)), frames, kFrame,
                                                    100.0f, 0.0);
    EXPECT_FALSE(longTerm.shouldReplace);
    EXPECT_EQ(longTerm.boostedVocabScore, minusInfinity);
}

// ---- Application

R::PendingReplacement pendingFor(std::vector<int> indices, float similarity, std::string replacement) {
    R::PendingReplacement p;
    p.candidate.originalPhrase = "orig" + std::to_string(indices.front());
    p.candidate.spanLength = static_cast<int>(indices.size());
    p.candidate.spanIndices = std::move(indices);
    p.candidate.similarity = similarity;
    p.result = {true, -3.0f, -1.0f, std::move(replacement), "why"};
    p.similarity = similarity;
    return p;
}

// Gives each word a consecutive half-second slot starting at zero.
std::vector<R::WordTiming> wordsOf(std::initializer_list<const char*> texts) {
    std::vector<R::WordTiming> out;
    double t = 0;
    for (const char* w : texts) {
        out.push_back({w, t, t + 0.5});
        t += 0.5;
    }
    return out;
}

// Pending replacements are applied shorter spans first, then by falling similarity, then in input
// order. One whose words are already used is skipped.
TEST(VocabularyRescorerApplyTest, ShorterSpansFirstThenTheMostSimilar) {
    DebugLog capture;
    const auto rescorer = rescorerFor(vocabularyOf({}), {.debugMode = true});
    auto words = wordsOf({"w0", "w1", "w2", "w3", "w4"});
    std::set<int> used;
    std::vector<R::RescoringResult> results;
    // "best" (0.8) takes word 1 and then FOUR takes word 4. "first" and "second" find word 1 used,
    // and the pair {3, 4} finds word 4 used.
    const auto out = rescorer.applyReplacements(
        {pendingFor({3, 4}, 0.9f, "PAIR"), pendingFor({4}, 0.7f, "FOUR"), pendingFor({1}, 0.6f, "first"),
         pendingFor({1}, 0.6f, "second"), pendingFor({1}, 0.8f, "best")},
        words, used, results);
    EXPECT_EQ(out.text, "w0 best w2 w3 FOUR");
    EXPECT_TRUE(out.wasModified);
    ASSERT_EQ(out.replacements.size(), 2u);
    EXPECT_EQ(out.replacements[0].replacementWord, "best");
    EXPECT_EQ(out.replacements[1].replacementWord, "FOUR");
    EXPECT_EQ(out.replacements[1].originalWord, "orig4");
    EXPECT_EQ(out.replacements[1].replacementScore, -1.0f);
    EXPECT_TRUE(out.replacements[1].shouldReplace);
    EXPECT_EQ(used, (std::set<int>{1, 4}));
    EXPECT_EQ(words[0].startTime, 0.0);  // times are kept
    // In debug mode the final text, the count and a closing rule of 43 equals signs are logged.
    EXPECT_EQ(capture->messages(), (std::vector<std::string>{"Final: w0 best w2 w3 FOUR", "Replacements: 2",
                                                             std::string(43, '=')}));

    // Equal similarity: the one produced first.
    auto again = wordsOf({"a", "b"});
    used.clear();
    results.clear();
    EXPECT_EQ(rescorer.applyReplacements({pendingFor({0}, 0.6f, "first"), pendingFor({0}, 0.6f, "second")}, again,
                                         used, results)
                  .text,
              "first b");
}

// Words a caller has already used stay untouched, and its earlier results
// come first in the output.
TEST(VocabularyRescorerApplyTest, EarlierUsedWordsAndResultsCarryOver) {
    const auto rescorer = rescorerFor(vocabularyOf({}));
    auto words = wordsOf({"w0", "w1", "w2"});
    std::set<int> used{1, -4, 9};
    std::vector<R::RescoringResult> results{{"earlier", -2.0f, "Earlier", -1.0f, true, "before"}};
    const auto out = rescorer.applyReplacements({pendingFor({1}, 0.9f, "ONE"), pendingFor({2}, 0.8f, "TWO")}, words,
                                                used, results);
    EXPECT_EQ(out.text, "w0 w1 TWO");
    EXPECT_EQ(used, (std::set<int>{-4, 1, 2, 9}));
    ASSERT_EQ(out.replacements.size(), 2u);
    EXPECT_EQ(out.replacements[0].reason, "before");
    EXPECT_EQ(out.replacements[1].replacementWord, "TWO");
    EXPECT_EQ(out.replacements[1].reason, "why");
    // The new result is appended to the caller's vector, which now holds two entries.
    EXPECT_EQ(results.size(), 2u);

    // Nothing new applied, but earlier results: still modified.
    auto again = wordsOf({"w0"});
    std::set<int> none;
    // Earlier results alone mark the output as modified.
    EXPECT_TRUE(rescorer.applyReplacements({}, again, none, results).wasModified);
}

// The replacement text goes into the span's first word and the other span words become empty.
// Empty words are left out when the text is joined.
TEST(VocabularyRescorerApplyTest, TwoWordReplacementLeavesOneWordLess) {
    const auto rescorer = rescorerFor(vocabularyOf({}));
    auto words = wordsOf({"the", "Zar", "nox", "unit"});
    std::set<int> used;
    std::vector<R::RescoringResult> results;
    const auto out = rescorer.applyReplacements({pendingFor({1, 2}, 0.9f, "Zarnox")}, words, used, results);
    EXPECT_EQ(out.text, "the Zarnox unit");
    EXPECT_EQ(words[1].word, "Zarnox");
    EXPECT_EQ(words[2].word, "");

    auto untouched = wordsOf({"a", "b"});
    used.clear();
    results.clear();
    const auto none = rescorer.applyReplacements({}, untouched, used, results);
    EXPECT_EQ(none.text, "a b");
    EXPECT_FALSE(none.wasModified);
}

}  // namespace
}  // namespace auralith
