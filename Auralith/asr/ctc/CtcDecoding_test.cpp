// Greedy CTC decoding and the prefix beam search: the collapse rules, the
// text of the pieces, the search's edge cases and language-model rescoring,
// and a brute-force reference that sums every alignment of tiny inputs.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "Auralith/asr/ASRError.h"
#include "Auralith/asr/ctc/CtcDecoding.h"

namespace auralith {
namespace {

namespace ml = platform::ml;
using Frames = std::vector<std::vector<float>>;
constexpr float kInf = std::numeric_limits<float>::infinity();

// One-hot-ish frames whose best token is the given id.
Frames framesWithBest(const std::vector<int>& best, int width) {
    Frames frames;
    for (const int b : best) {
        std::vector<float> f(static_cast<std::size_t>(width), -5.0f);
        f[static_cast<std::size_t>(b)] = -0.1f;
        frames.push_back(f);
    }
    return frames;
}

ml::MultiArray arrayOf(const Frames& frames) {
    const auto T = static_cast<std::int64_t>(frames.size());
    const auto V = static_cast<std::int64_t>(frames.empty() ? 0 : frames[0].size());
    auto a = *ml::MultiArray::make({1, T, V}, ml::DataType::float32);
    for (std::int64_t t = 0; t < T; ++t)
        for (std::int64_t v = 0; v < V; ++v) a.setAt({0, t, v}, frames[t][v]);
    return a;
}

std::vector<int> greedyIds(const Frames& frames, int blank) {
    auto ids = ctcGreedyTokenIds(arrayOf(frames), blank);
    EXPECT_TRUE(ids);
    return ids ? *ids : std::vector<int>{};
}

const AsrVocabulary kDigits{{0, "0"}, {1, "1"}, {2, "2"}, {3, "3"}, {4, "4"}, {5, "5"}, {6, "6"}, {7, "7"}};

TEST(CtcGreedyTest, RepeatsMergeOnAdjacentFramesAndSurviveABlankInBothForms) {
    const Frames frames = framesWithBest({5, 5, 0, 5, 7, 7}, 8);  // blank 0
    EXPECT_EQ(greedyIds(frames, 0), (std::vector<int>{5, 5, 7}));
    EXPECT_EQ(ctcGreedyDecode(frames, kDigits, 0), "557");
    EXPECT_EQ(*ctcGreedyDecode(arrayOf(frames), kDigits, 0), "557");

    // An empty frame between two fives neither yields a token nor separates them.
    Frames withEmpty = framesWithBest({5}, 8);
    withEmpty.push_back({});
    withEmpty.push_back(framesWithBest({5}, 8)[0]);
    EXPECT_EQ(ctcGreedyDecode(withEmpty, kDigits, 0), "5");

    // The first maximum wins; a NaN frame gives token 0 (here the blank).
    EXPECT_EQ(ctcGreedyDecode(Frames{{1, 3, 3, 2}}, kDigits, 7), "1");
    EXPECT_EQ(greedyIds(Frames{{1, 3, 3, 2}}, 7), std::vector<int>{1});
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(greedyIds(Frames{{nan, nan}, {0, 1}}, 0), std::vector<int>{1});
    EXPECT_EQ(ctcGreedyDecode(Frames{{nan, 9}}, kDigits, 5), "0");  // the list form starts from value 0
}

TEST(CtcGreedyTest, TheArrayIsReadThroughItsStridesAndElementType) {
    const Frames frames = framesWithBest({3, 3, 1, 2}, 4);
    // [1, T, V] with the frame axis innermost in memory.
    auto transposed = *ml::MultiArray::make({1, 4, 4}, ml::DataType::float32, {16, 1, 4});
    for (std::int64_t t = 0; t < 4; ++t)
        for (std::int64_t v = 0; v < 4; ++v) transposed.setAt({0, t, v}, frames[t][v]);
    EXPECT_EQ(*ctcGreedyTokenIds(transposed, 0), (std::vector<int>{3, 1, 2}));
    for (const auto type : {ml::DataType::float16, ml::DataType::float64, ml::DataType::int32}) {
        auto typed = *ml::MultiArray::make({2, 4, 4, 1}, type);  // a second batch and a trailing axis
        for (std::int64_t t = 0; t < 4; ++t)
            for (std::int64_t v = 0; v < 4; ++v) {
                typed.setAt({0, t, v, 0}, frames[t][v] * 10);
                typed.setAt({1, t, v, 0}, v == 0 ? 100 : 0);  // never read
            }
        EXPECT_EQ(*ctcGreedyTokenIds(typed, 0), (std::vector<int>{3, 1, 2})) << ml::dataTypeName(type);
    }
    for (const ml::Shape& shape : {ml::Shape{4, 4}, ml::Shape{16}}) {
        auto refused = ctcGreedyDecode(*ml::MultiArray::make(shape, ml::DataType::float32), kDigits, 0);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(isASRError(refused.error(), ASRError::Case::processingFailed));
        EXPECT_NE(refused.error().description.find("three dimensions"), std::string::npos);
    }
    EXPECT_EQ(*ctcGreedyDecode(*ml::MultiArray::make({1, 0, 4}, ml::DataType::float32), kDigits, 0), "");
}

TEST(CtcTokensToTextTest, WordMarksBecomeSpacesAndOnlySpacesAndTabsAreTrimmed) {
    const AsrVocabulary vocabulary{{0, "\u2581he"}, {1, "llo"}, {2, "\u2581world"}, {3, "\n"}, {4, "\t"}, {5, "\u3000"}};
    struct Row {
        std::vector<int> ids;
        std::string text;
    };
    const std::vector<Row> rows{
        {{0, 1, 2}, "hello world"},
        {{0, 99, 1}, "hello"},            // unknown ids are skipped
        {{0, 1, 3}, "hello\n"},           // a trailing line break stays
        {{4, 0, 1, 4, 5}, "hello"},       // tabs and ideographic spaces go
        {{}, ""},
    };
    for (const auto& r : rows) EXPECT_EQ(ctcTokensToText(r.ids, vocabulary), r.text);
}

TEST(LogAddExpTest, MinusInfinityIsTheIdentity) {
    EXPECT_EQ(logAddExp(-kInf, -2.5f), -2.5f);
    EXPECT_EQ(logAddExp(-2.5f, -kInf), -2.5f);
    EXPECT_EQ(logAddExp(-kInf, -kInf), -kInf);
    EXPECT_FLOAT_EQ(logAddExp(std::log(0.25f), std::log(0.5f)), std::log(0.75f));
    EXPECT_FLOAT_EQ(logAddExp(-1.0f, -1.0f), -1.0f + std::log(2.0f));
}

// ---- Beam search

std::vector<float> logSoftmax(std::vector<float> v) {
    float m = -kInf;
    for (float x : v) m = std::max(m, x);
    float sum = 0;
    for (float x : v) sum += std::exp(x - m);
    for (float& x : v) x = x - m - std::log(sum);
    return v;
}

Frames randomFrames(std::mt19937& rng, int T, int V) {
    std::normal_distribution<float> n(0.0f, 2.0f);
    Frames frames;
    for (int t = 0; t < T; ++t) {
        std::vector<float> f(static_cast<std::size_t>(V));
        for (float& x : f) x = n(rng);
        frames.push_back(logSoftmax(f));
    }
    return frames;
}

// Every alignment of the frames, collapsed, with its probability summed per prefix (in double).
std::map<std::vector<int>, double> alignmentSums(const Frames& frames, int blank) {
    const int T = static_cast<int>(frames.size());
    const int V = static_cast<int>(frames[0].size());
    std::map<std::vector<int>, double> sums;
    std::vector<int> path(static_cast<std::size_t>(T), 0);
    for (;;) {
        double logp = 0;
        std::vector<int> prefix;
        int previous = -1;
        for (int t = 0; t < T; ++t) {
            const int c = path[static_cast<std::size_t>(t)];
            logp += frames[t][c];
            if (c != blank && c != previous) prefix.push_back(c);
            previous = c;
        }
        sums[prefix] += std::exp(logp);
        int t = 0;
        while (t < T && ++path[static_cast<std::size_t>(t)] == V) path[static_cast<std::size_t>(t++)] = 0;
        if (t == T) break;
    }
    return sums;
}

TEST(CtcBeamSearchTest, AWideBeamFindsTheMostProbableCollapsedPrefixOfEveryAlignment) {
    std::mt19937 rng(68);
    const AsrVocabulary vocabulary{{0, "a"}, {1, "b"}, {2, "c"}, {3, "d"}};
    int checked = 0;
    for (int T = 1; T <= 5; ++T)
        for (int V = 2; V <= 4; ++V)
            for (int blank : {0, V - 1}) {
                const Frames frames = randomFrames(rng, T, V);
                const auto sums = alignmentSums(frames, blank);
                const auto best = std::max_element(sums.begin(), sums.end(),
                                                   [](const auto& a, const auto& b) { return a.second < b.second; });
                auto beams = ctcPrefixBeamSearch(frames, vocabulary, nullptr, 1000, blank, V, 0, 0);
                ASSERT_TRUE(beams);
                // Every prefix is kept by so wide a beam, each with its exact probability; the
                // search also holds prefixes no alignment reaches (a repeat with no blank
                // between), with probability zero.
                std::erase_if(*beams, [](const CtcBeam& b) { return b.total() == -kInf; });
                ASSERT_EQ(beams->size(), sums.size()) << "T " << T << " V " << V << " blank " << blank;
                for (const auto& beam : *beams) {
                    ASSERT_TRUE(sums.contains(beam.prefix));
                    EXPECT_NEAR(beam.total(), std::log(sums.at(beam.prefix)), 1e-4);
                }
                EXPECT_EQ(*ctcBeamSearch(frames, vocabulary, nullptr, 1000, blank, V, 0, 0),
                          ctcTokensToText(best->first, vocabulary))
                    << "T " << T << " V " << V << " blank " << blank;
                ++checked;
            }
    EXPECT_EQ(checked, 30);
}

TEST(CtcBeamSearchTest, CandidatesByPartialSelectionEqualTheFullStableSort) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> level(-6, 0);  // few distinct values: many ties
    for (int round = 0; round < 300; ++round) {
        const int V = 1 + round % 40;
        std::vector<float> frame(static_cast<std::size_t>(V));
        for (float& x : frame) x = static_cast<float>(level(rng)) * (round % 3 == 0 ? 1.0f : 0.5f);
        if (round % 10 == 0) frame[0] = -kInf;
        const int blank = round % 4 == 0 ? V : round % V;
        const int count = round % 20;
        std::vector<int> all;
        for (int i = 0; i < V; ++i)
            if (i != blank) all.push_back(i);
        std::stable_sort(all.begin(), all.end(), [&](int a, int b) { return frame[a] > frame[b]; });
        all.resize(std::min<std::size_t>(all.size(), static_cast<std::size_t>(count)));
        EXPECT_EQ(ctcFrameCandidates(frame, blank, count), all) << "round " << round;
    }
    // NaN values take the stable sort itself.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> withNaN{1, nan, 3, 2};
    std::vector<int> all{0, 1, 2, 3};
    std::stable_sort(all.begin(), all.end(), [&](int a, int b) { return withNaN[a] > withNaN[b]; });
    EXPECT_EQ(ctcFrameCandidates(withNaN, 9, 4), all);
}

TEST(CtcBeamSearchTest, TheEdgeCasesOfTheSearch) {
    const AsrVocabulary vocabulary{{0, "a"}, {1, "b"}, {2, "c"}};
    const Frames frames = framesWithBest({0, 1, 1, 2}, 3);
    // Blank outside the vocabulary: no blank path, every token a candidate.
    EXPECT_EQ(*ctcBeamSearch(frames, vocabulary, nullptr, 4, 3, 3, 0, 0), "abc");
    EXPECT_EQ(*ctcBeamSearch(frames, vocabulary, nullptr, 4, 1, 3, 0, 0), "ac");
    EXPECT_EQ(*ctcBeamSearch(frames, vocabulary, nullptr, 4, 3, 0, 0, 0), "");  // tokensPerFrame 0
    EXPECT_EQ(*ctcBeamSearch(frames, vocabulary, nullptr, 0, 3, 3, 0, 0), "");  // beamWidth 0
    EXPECT_TRUE(ctcPrefixBeamSearch(frames, vocabulary, nullptr, 0, 3, 3, 0, 0)->empty());
    EXPECT_EQ(*ctcBeamSearch(Frames{}, vocabulary, nullptr, 4, 0, 3, 0, 0), "");
    EXPECT_EQ(*ctcBeamSearch(Frames{{}, {}}, vocabulary, nullptr, 4, 0, 3, 0, 0), "");
    // The array form reads the same frames.
    EXPECT_EQ(*ctcBeamSearch(arrayOf(frames), vocabulary, nullptr, 4, 3, 3, 0, 0), "abc");

    // Refused: a frame shorter than frame 0, negative counts, an array of two dimensions.
    Frames shortFrame = frames;
    shortFrame[2].pop_back();
    for (auto result : {ctcBeamSearch(shortFrame, vocabulary, nullptr, 4, 0, 3, 0, 0),
                        ctcBeamSearch(frames, vocabulary, nullptr, -1, 0, 3, 0, 0),
                        ctcBeamSearch(frames, vocabulary, nullptr, 4, 0, -2, 0, 0),
                        ctcBeamSearch(*ml::MultiArray::make({4, 3}, ml::DataType::float32), vocabulary, nullptr, 4, 0,
                                      3, 0, 0)}) {
        ASSERT_FALSE(result);
        EXPECT_TRUE(isASRError(result.error(), ASRError::Case::processingFailed)) << result.error().description;
    }
    // A longer frame is fine: only its first V values are candidates.
    Frames longFrame = frames;
    longFrame[1].push_back(10.0f);
    EXPECT_EQ(*ctcBeamSearch(longFrame, vocabulary, nullptr, 4, 3, 3, 0, 0), "abc");
}

// Pruning keeps at most beamWidth beams, best first. On frames with one
// clear token each, the greedy path outweighs all others together, so every
// width, however narrow, and any candidate count that reaches the clear
// token find the greedy text: repeats on adjacent frames merge, a repeat
// across a blank stays twice, and blanks leave nothing.
TEST(CtcBeamSearchTest, ANarrowBeamKeepsItsBestBeamsAndOnClearFramesFindsTheGreedyText) {
    std::mt19937 rng(21);
    const AsrVocabulary vocabulary{{0, "a"}, {1, "b"}, {2, "c"}, {3, "d"}, {4, "e"}, {5, "f"}};
    for (int round = 0; round < 60; ++round) {
        const int V = 2 + round % 5;
        const int T = 1 + round % 13;
        const int blank = static_cast<int>(rng() % static_cast<unsigned>(V));
        Frames frames;
        for (int t = 0; t < T; ++t) {
            // Few ids, so repeats and blanks between them come often.
            const auto clear = static_cast<std::size_t>(rng() % std::min(3u, static_cast<unsigned>(V)));
            std::vector<float> f(static_cast<std::size_t>(V), -20.0f);
            f[clear] = 0.0f;
            frames.push_back(f);
        }
        const std::string greedy = ctcGreedyDecode(frames, vocabulary, blank);
        for (const int width : {1, 2, 5}) {
            for (const int candidates : {1, V}) {
                SCOPED_TRACE(::testing::Message() << "round " << round << " width " << width << " candidates "
                                                  << candidates << " blank " << blank);
                auto beams = ctcPrefixBeamSearch(frames, vocabulary, nullptr, width, blank, candidates, 0, 0);
                ASSERT_TRUE(beams);
                ASSERT_FALSE(beams->empty());
                EXPECT_LE(beams->size(), static_cast<std::size_t>(width));
                for (std::size_t i = 1; i < beams->size(); ++i)
                    EXPECT_GE((*beams)[i - 1].score(), (*beams)[i].score()) << i;
                EXPECT_EQ(ctcTokensToText(beams->front().prefix, vocabulary), greedy);
                EXPECT_EQ(*ctcBeamSearch(frames, vocabulary, nullptr, width, blank, candidates, 0, 0), greedy);
            }
        }
    }
}

// Pieces of two words, "▁the" "▁cat"/"▁hat" with "s", and a lone "▁".
const AsrVocabulary kWords{{0, "<b>"}, {1, "\u2581the"}, {2, "\u2581cat"}, {3, "\u2581hat"}, {4, "s"}, {5, "\u2581"}};

ARPALanguageModel wordModel() {
    ARPALanguageModel lm;
    lm.setUnigram("the", {-1.0f, -0.5f});
    lm.setUnigram("cat", {-2.0f, 0.0f});
    lm.setUnigram("hat", {-4.0f, 0.0f});
    lm.setUnigram("hats", {-3.0f, 0.0f});
    lm.setBigram("the", "hat", {-0.2f, 0.0f});
    return lm;
}

TEST(CtcBeamSearchTest, WithAlphaAndBetaZeroTheModelChangesNothing) {
    std::mt19937 rng(3);
    const ARPALanguageModel lm = wordModel();
    for (int round = 0; round < 20; ++round) {
        const Frames frames = randomFrames(rng, 12, 6);
        auto plain = ctcPrefixBeamSearch(frames, kWords, nullptr, 4, 0, 3, 0, 0);
        auto scored = ctcPrefixBeamSearch(frames, kWords, &lm, 4, 0, 3, 0, 0);
        ASSERT_EQ(plain->size(), scored->size());
        for (std::size_t i = 0; i < plain->size(); ++i) {
            EXPECT_EQ((*plain)[i].prefix, (*scored)[i].prefix);
            EXPECT_EQ((*scored)[i].lmScore, 0.0f);
        }
        EXPECT_EQ(*ctcBeamSearch(frames, kWords, nullptr, 4, 0, 3, 0, 0),
                  *ctcBeamSearch(frames, kWords, &lm, 4, 0, 3, 0, 0));
    }
}

TEST(CtcBeamSearchTest, AWordIsScoredWhenTheNextWordStartsAndTheLastOneAtTheEnd) {
    const ARPALanguageModel lm = wordModel();
    // "▁the" "▁hat" "s": the first word with no history, "hats" only at the end.
    const Frames frames = framesWithBest({1, 0, 3, 4}, 6);
    auto beams = ctcPrefixBeamSearch(frames, kWords, &lm, 1, 0, 6, 1.0f, 0.5f);
    ASSERT_TRUE(beams);
    ASSERT_EQ(beams->size(), 1u);
    const CtcBeam& best = beams->front();
    EXPECT_EQ(best.prefix, (std::vector<int>{1, 3, 4}));
    EXPECT_EQ(best.prevWord, "the");
    EXPECT_EQ(best.wordPieces, std::vector<std::string>{"hats"});
    // "the" (unigram, no back-off) + "hats" after "the" (back-off of "the" + unigram), each with beta.
    EXPECT_FLOAT_EQ(best.lmScore, (0.5f + -1.0f) + (0.5f + (-0.5f + -3.0f)));

    // Without the final scoring only "the" counts.
    std::vector<CtcBeam> unscored{{{1, 3}, 0, 0, 0, {"hat"}, std::string("the")}};
    scoreFinalWords(unscored, &lm, 2.0f, 1.0f);
    EXPECT_FLOAT_EQ(unscored[0].lmScore, 1.0f + 2.0f * -0.2f);  // the bigram
    scoreFinalWords(unscored, nullptr, 2.0f, 1.0f);
    EXPECT_FLOAT_EQ(unscored[0].lmScore, 1.0f + 2.0f * -0.2f);

    // A lone "▁" finishes "the" and starts an empty word that is never scored.
    auto lone = ctcPrefixBeamSearch(framesWithBest({1, 5}, 6), kWords, &lm, 1, 0, 6, 1.0f, 0.5f);
    ASSERT_EQ(lone->size(), 1u);
    EXPECT_EQ(lone->front().prevWord, "the");
    EXPECT_TRUE(lone->front().wordPieces.empty());
    EXPECT_FLOAT_EQ(lone->front().lmScore, 0.5f - 1.0f);
}

TEST(CtcBeamSearchTest, TheModelDecidesBetweenAcousticallyCloseWords) {
    const ARPALanguageModel lm = wordModel();
    // "▁the" then "▁cat" slightly ahead of "▁hat"; "the hat" is the bigram the model knows.
    Frames frames = framesWithBest({1, 0, 2}, 6);
    frames[2][3] = -0.15f;
    EXPECT_EQ(*ctcBeamSearch(frames, kWords, nullptr, 4, 0, 6, 0, 0), "the cat");
    EXPECT_EQ(*ctcBeamSearch(frames, kWords, &lm, 4, 0, 6, 1.0f, 0.0f), "the hat");
}

}  // namespace
}  // namespace auralith
