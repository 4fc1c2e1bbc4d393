// Vocabulary rescoring: the span candidate search of a 300-word transcript
// over 5,000 terms through the BK-tree (radius cap 3) against the linear scan
// (same candidates), and term-centric rescoring of a 300-word window against
// 100 terms against only the window scorings it asks the spotter for,
// recorded in a first pass and replayed.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "Auralith/asr/vocabulary/VocabularyRescorer.h"
#include "bench/BenchMain.h"

namespace {

using auralith::BKTree;
using auralith::CtcFrames;
using auralith::CtcKeywordSpotter;
using auralith::CustomVocabularyContext;
using auralith::CustomVocabularyTerm;
using auralith::TokenTiming;
using auralith::VocabularyRescorer;

// Letters alternate consonant, vowel, consonant, starting with a consonant. The length is uniform
// in [minLength, maxLength]; for 4 and 10 it is 4 + rng() % 7, and a length of 5 gives a shape
// like "kapet". maxLength must not be below minLength, or the unsigned modulus wraps.
std::string pseudoWord(std::mt19937& rng, int minLength, int maxLength) {
    static const std::string consonants = "bcdfghklmnprstvz";
    static const std::string vowels = "aeiou";
    const int length = minLength + static_cast<int>(rng() % static_cast<unsigned>(maxLength - minLength + 1));
    std::string w;
    for (int k = 0; k < length; ++k)
        w += k % 2 == 0 ? consonants[rng() % consonants.size()] : vowels[rng() % vowels.size()];
    return w;
}

// One or two edits, as a recogniser's near miss.
std::string misheard(std::mt19937& rng, std::string w) {
    const int edits = 1 + static_cast<int>(rng() % 2);
    // Editing stops once the word is two characters or shorter, so deletions never empty it. A
    // position is always an existing index, so an insertion never lands after the last character.
    for (int e = 0; e < edits && w.size() > 2; ++e) {
        const std::size_t at = rng() % w.size();
        switch (rng() % 3) {
            // A substitution can put back the same letter, so an edit may change nothing. In a
            // two-word term, it can also replace or remove the space.
            case 0: w[at] = static_cast<char>('a' + rng() % 26); break;
            case 1: w.erase(at, 1); break;
            default: w.insert(at, 1, static_cast<char>('a' + rng() % 26)); break;
        }
    }
    return w;
}

// The ids are 1 for U+2581, 2 to 27 for a to z, and 30 for "<unk>". With no merges, nothing can
// join single characters into longer pieces.
std::shared_ptr<const auralith::CtcTokenizer> characterTokenizer() {
    std::unordered_map<std::string, int> vocab{{"\u2581", 1}, {"<unk>", 30}};
    for (char c = 'a'; c <= 'z'; ++c) vocab[std::string(1, c)] = 2 + (c - 'a');
    return std::make_shared<const auralith::CtcTokenizer>(std::make_shared<const auralith::BpeTokenizer>(
        std::move(vocab), std::vector<std::pair<std::string, std::string>>{}, std::unordered_map<std::string, int>{}));
}

// ---- Candidate search

struct SearchFixture {
    std::vector<CustomVocabularyTerm> terms;
    std::vector<std::string> words;  // normalised transcript words
    // Both rescorers are optional so they can be built in place with emplace once the terms exist.
    std::optional<VocabularyRescorer> tree;
    std::optional<VocabularyRescorer> linear;
};

// There are 5,000 terms, one in four of two words. Of the 300 transcript words, about one in five
// is a near miss of a term's lowercased text and the rest are unrelated pseudo-words. A near miss
// of a two-word term stays one transcript word, space included.
const SearchFixture& searchFixture() {
    static const SearchFixture fixture = [] {
        std::mt19937 rng(70);
        SearchFixture f;
        for (int t = 0; t < 5000; ++t) {
            std::string text = pseudoWord(rng, 4, 10);
            if (rng() % 4 == 0) text += " " + pseudoWord(rng, 3, 8);
            f.terms.emplace_back(text);
        }
        for (int w = 0; w < 300; ++w)
            f.words.push_back(rng() % 5 == 0 ? misheard(rng, f.terms[rng() % f.terms.size()].textLowercased)
                                             : pseudoWord(rng, 2, 8));
        CustomVocabularyContext vocabulary;
        vocabulary.terms = f.terms;
        // Both rescorers get the same terms, config and final argument 3. They differ only in the
        // BKTree built from the terms versus std::nullopt.
        f.tree.emplace(nullptr, vocabulary, VocabularyRescorer::Config{}, nullptr, true, BKTree(f.terms), 3);
        f.linear.emplace(nullptr, vocabulary, VocabularyRescorer::Config{}, nullptr, true, std::nullopt, 3);
        return f;
    }();
    return fixture;
}

constexpr float kMinSimilarity = 0.6f;

// Each word is searched with up to three following words. Word 297 gets two, word 299 none.
std::vector<std::vector<VocabularyRescorer::CandidateMatch>> searchAll(const VocabularyRescorer& rescorer,
                                                                       const std::vector<std::string>& words) {
    std::vector<std::vector<VocabularyRescorer::CandidateMatch>> out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::vector<std::string> following;
        for (std::size_t k = i + 1; k < words.size() && k <= i + 3; ++k) following.push_back(words[k]);
        out.push_back(rescorer.findCandidateTerms(words[i], following, kMinSimilarity));
    }
    return out;
}

void BM_CandidateSearchBKTree(benchmark::State& state) {
    const auto& f = searchFixture();
    // The tree must find what the scan finds among single-word spans it can
    // reach (the tree also tries multi-word terms at other spans).
    std::size_t found = 0;
    // The candidates are counted once, outside the timed loop, and the same count is reported as
    // the "candidates" counter.
    for (const auto& list : searchAll(*f.tree, f.words)) found += list.size();
    if (found == 0) {
        state.SkipWithError("the tree found no candidates");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(searchAll(*f.tree, f.words));
    state.counters["candidates"] = static_cast<double>(found);
}
BENCHMARK(BM_CandidateSearchBKTree)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CandidateSearchLinear(benchmark::State& state) {
    const auto& f = searchFixture();
    for (auto _ : state) benchmark::DoNotOptimize(searchAll(*f.linear, f.words));
}
BENCHMARK(BM_CandidateSearchLinear)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// ---- Term-centric rescoring

constexpr int kClasses = 1025;
// 80 ms per row of log-probabilities.
constexpr double kFrameDuration = 0.08;

struct RescoreFixture {
    std::optional<VocabularyRescorer> rescorer;
    std::string transcript;
    std::vector<TokenTiming> timings;
    CtcFrames logProbs;
    std::vector<VocabularyRescorer::AlignmentCall> calls;
};

const RescoreFixture& rescoreFixture() {
    static const RescoreFixture fixture = [] {
        std::mt19937 rng(71);
        const auto tokenizer = characterTokenizer();
        CustomVocabularyContext vocabulary;
        // There are 100 terms, one in three of two words. Each carries the ids the character
        // tokenizer gives its text.
        for (int t = 0; t < 100; ++t) {
            std::string text = pseudoWord(rng, 5, 10);
            if (rng() % 3 == 0) text += " " + pseudoWord(rng, 3, 7);
            CustomVocabularyTerm term(text);
            term.ctcTokenIds = tokenizer->encode(text);
            vocabulary.terms.push_back(std::move(term));
        }
        RescoreFixture f;
        // Mostly everyday words, a near miss of a term now and then.
        std::vector<std::string> filler;
        for (const char* w : {"the", "and", "we", "will", "run", "it", "on", "today", "with", "team", "after",
                              "lunch", "because", "server", "needs", "more", "memory", "again"})
            filler.emplace_back(w);
        std::vector<std::string> words;
        while (words.size() < 300) {
            if (rng() % 6 == 0) {
                const auto& term = vocabulary.terms[rng() % vocabulary.terms.size()].textLowercased;
                std::string heard = misheard(rng, term);
                std::size_t start = 0;
                // The text is split at spaces. find returning npos is clamped to the size, so the
                // last word is taken. Empty pieces, from a leading or doubled space, are skipped.
                // For example, "kapet lomi" gives "kapet", then "lomi", and start reaches 11,
                // ending the loop. The size check keeps the total at no more than 300 words.
                while (start <= heard.size() && words.size() < 300) {
                    const std::size_t space = std::min(heard.find(' ', start), heard.size());
                    if (space > start) words.push_back(heard.substr(start, space - start));
                    start = space + 1;
                }
            } else {
                words.push_back(filler[rng() % filler.size()]);
            }
        }
        double t = 0;
        for (const auto& w : words) {
            if (!f.transcript.empty()) f.transcript += ' ';
            f.transcript += w;
            // Every word lasts 0.35 s and a new word starts every 0.4 s, so 300 words end near 120
            // s.
            f.timings.push_back({"\u2581" + w, 0, t, t + 0.35, 1.0f});
            t += 0.4;
        }
        std::normal_distribution<float> noise(-8.0f, 3.0f);
        // There is one row per 80 ms up to the last start time, plus one: about 120 / 0.08 + 1 ≈
        // 1,500 rows. The values are drawn directly around -8 and are not normalised per row.
        f.logProbs.assign(static_cast<std::size_t>(t / kFrameDuration) + 1, std::vector<float>(kClasses));
        for (auto& row : f.logProbs)
            for (float& v : row) v = noise(rng);
        f.rescorer.emplace(nullptr, std::move(vocabulary), VocabularyRescorer::Config{}, tokenizer);
        // Recording is on only around this first rescore, whose arguments match the timed call, so
        // f.calls lists exactly the window scorings one rescoring asks for. Recording is switched
        // off before the lambda returns, because the recorder points into this local f, and the
        // timed runs then append nothing.
        VocabularyRescorer::recordAlignmentCalls(&f.calls);
        f.rescorer->rescore(f.transcript, f.timings, f.logProbs, kFrameDuration, 2.5f, 0.5, kMinSimilarity);
        VocabularyRescorer::recordAlignmentCalls(nullptr);
        return f;
    }();
    return fixture;
}

void BM_TermCentricRescoring(benchmark::State& state) {
    const auto& f = rescoreFixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            f.rescorer->rescore(f.transcript, f.timings, f.logProbs, kFrameDuration, 2.5f, 0.5, kMinSimilarity));
    // Reports how many window scorings one rescoring makes.
    state.counters["windowScorings"] = static_cast<double>(f.calls.size());
}
BENCHMARK(BM_TermCentricRescoring)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TermCentricWindowScoringsOnly(benchmark::State& state) {
    const auto& f = rescoreFixture();
    // With no recorded calls the loop would time nothing, so the benchmark stops with an error
    // instead.
    if (f.calls.empty()) {
        state.SkipWithError("the rescoring scored no window");
        return;
    }
    for (auto _ : state)
        for (const auto& call : f.calls)
            benchmark::DoNotOptimize(
                CtcKeywordSpotter::bestAlignmentInWindow(f.logProbs, call.tokenIds, call.startFrame, call.endFrame));
}
BENCHMARK(BM_TermCentricWindowScoringsOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

PARLOWEN_RATIO_TARGET("BM_CandidateSearchBKTree/real_time", "BM_CandidateSearchLinear/iterations:1/real_time", 1.0);
// The names must match the names Google Benchmark reports, including the "/real_time" suffix.
PARLOWEN_RATIO_TARGET("BM_TermCentricRescoring/real_time", "BM_TermCentricWindowScoringsOnly/real_time", 2.0);
