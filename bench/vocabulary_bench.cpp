// Custom vocabulary boosting: BPE encoding of 1,000 terms with a 30k-merge
// file through the rank map against the linear-scan reference (same ids),
// and log-softmax plus alignment of 100 six-id terms over a 27 s window
// against one pass that only reads every log-probability once per term.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Auralith/asr/vocabulary/BpeTokenizer.h"
#include "Auralith/asr/vocabulary/CtcKeywordSpotter.h"
#include "bench/BenchMain.h"

namespace {

using auralith::BpeTokenizer;
using auralith::CtcKeywordSpotter;

// Holds the tokenizer and the 1,000 terms that both BPE benchmarks encode, so the rank map and the
// linear scan are timed on exactly the same inputs.
struct BpeFixture {
    std::shared_ptr<const BpeTokenizer> tokenizer;
    std::vector<std::string> terms;
};

// The function-local static builds the fixture once, on first use, and both benchmarks share it.
// The fixed seed gives the same merges and terms on every run.
const BpeFixture& bpeFixture() {
    static const BpeFixture fixture = [] {
        std::mt19937 rng(69);
        // There are 27 base pieces: U+2581 and the 26 letters. Each merge appends its
        // concatenation, so a piece's index is the id it gets in the vocabulary.
        std::vector<std::string> pieces = {"\u2581"};
        for (char c = 'a'; c <= 'z'; ++c) pieces.emplace_back(1, c);
        const std::size_t letters = pieces.size();
        nlohmann::ordered_json vocab = nlohmann::ordered_json::object();
        std::vector<std::string> merges;
        // Each round adds one merge and one piece, so the loop ends with 30,027 pieces.
        while (merges.size() < 30000) {
            // Mostly short pieces, so the rules are ones real words reach.
            const auto pick = [&] {
                // One pick in four may take any piece built so far. The other three take one of
                // the first 427 (27 + 400), or all of them while fewer exist. With 1,000 pieces,
                // for example, three picks in four come from the first 427.
                const std::size_t limit = rng() % 4 == 0 ? pieces.size() : std::min(pieces.size(), letters + 400);
                return pieces[rng() % limit];
            };
            const std::string l = pick();
            const std::string r = pick();
            merges.push_back(l + " " + r);
            pieces.push_back(l + r);
        }
        // A concatenation can repeat an earlier piece. When it does, the key keeps its first place
        // in the ordered JSON but takes the later index as its id.
        for (std::size_t i = 0; i < pieces.size(); ++i) vocab[pieces[i]] = static_cast<int>(i);
        nlohmann::ordered_json root = {{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}};
        BpeFixture f;
        // value() assumes the generated text parses. The fixture has no fallback if it does not.
        f.tokenizer = BpeTokenizer::fromJsonText(root.dump()).value();
        for (int t = 0; t < 1000; ++t) {
            std::string term;
            // Each term is one or two words of 4 to 8 random lowercase letters, separated by one
            // space.
            const int words = 1 + static_cast<int>(rng() % 2);
            for (int w = 0; w < words; ++w) {
                if (w) term += ' ';
                const int length = 4 + static_cast<int>(rng() % 5);
                for (int k = 0; k < length; ++k) term += static_cast<char>('a' + rng() % 26);
            }
            f.terms.push_back(std::move(term));
        }
        return f;
    }();
    return fixture;
}

// Before timing, every term must give the same ids from both encoders. Otherwise the benchmark
// stops with an error, so no ratio is reported for an encoder that gives different ids.
void BM_BpeEncodeRankMap(benchmark::State& state) {
    const auto& f = bpeFixture();
    for (const auto& term : f.terms)
        if (f.tokenizer->encode(term) != f.tokenizer->encodeLinearScan(term)) {
            state.SkipWithError("rank-map ids differ from the linear scan");
            return;
        }
    for (auto _ : state)
        for (const auto& term : f.terms) benchmark::DoNotOptimize(f.tokenizer->encode(term));
}
BENCHMARK(BM_BpeEncodeRankMap)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BpeEncodeLinearScan(benchmark::State& state) {
    const auto& f = bpeFixture();
    for (auto _ : state)
        for (const auto& term : f.terms) benchmark::DoNotOptimize(f.tokenizer->encodeLinearScan(term));
}
// Iterations(1) runs the slow reference once. It also adds "/iterations:1" to the benchmark's
// name, which the ratio target below must match.
BENCHMARK(BM_BpeEncodeLinearScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// 340 rows at about 80 ms each cover the 27 s window.
constexpr int kFrames = 340;
// Term ids are drawn below kClasses - 1 = 1024, the same value passed to logSoftmaxRows, so no
// term id ever equals it.
constexpr int kClasses = 1025;

struct SpotFixture {
    auralith::CtcFrames raw;
    std::vector<std::vector<int>> terms;
};

const SpotFixture& spotFixture() {
    static const SpotFixture fixture = [] {
        std::mt19937 rng(7);
        // Raw scores have mean 0 and spread 3. They are normalised inside the benchmark, not here.
        std::normal_distribution<float> noise(0.0f, 3.0f);
        SpotFixture f;
        f.raw.assign(kFrames, std::vector<float>(kClasses));
        for (auto& row : f.raw)
            for (float& v : row) v = noise(rng);
        for (int t = 0; t < 100; ++t) {
            std::vector<int> ids;
            for (int k = 0; k < 6; ++k) ids.push_back(static_cast<int>(rng() % (kClasses - 1)));
            f.terms.push_back(std::move(ids));
        }
        return f;
    }();
    return fixture;
}

void BM_CtcLogSoftmaxAndAlignment(benchmark::State& state) {
    const auto& f = spotFixture();
    for (auto _ : state) {
        // The rows are normalised once per iteration, and that one result serves all 100 terms.
        const auto logProbs = CtcKeywordSpotter::logSoftmaxRows(f.raw, kClasses - 1, 1.0f, 0.0f);
        for (const auto& ids : f.terms)
            benchmark::DoNotOptimize(CtcKeywordSpotter::findDetections(logProbs, ids, true, -15.0f));
    }
}
BENCHMARK(BM_CtcLogSoftmaxAndAlignment)->Unit(benchmark::kMillisecond)->UseRealTime();

// This sets the floor: each of the 100 terms reads all 340 × 1,025 raw values once. That is about
// 34.9 million reads per iteration, with no normalisation or alignment.
void BM_CtcReadEveryLogProbPerTerm(benchmark::State& state) {
    const auto& f = spotFixture();
    for (auto _ : state) {
        for (std::size_t term = 0; term < f.terms.size(); ++term) {
            float sum = 0;
            for (const auto& row : f.raw)
                for (const float v : row) sum += v;
            // DoNotOptimize on the sum keeps the compiler from dropping the reading loops.
            benchmark::DoNotOptimize(sum);
        }
    }
}
BENCHMARK(BM_CtcReadEveryLogProbPerTerm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The names must match the names Google Benchmark reports, including the "/real_time" and
// "/iterations:1" suffixes.
PARLOWEN_RATIO_TARGET("BM_BpeEncodeRankMap/real_time", "BM_BpeEncodeLinearScan/iterations:1/real_time", 0.2);
PARLOWEN_RATIO_TARGET("BM_CtcLogSoftmaxAndAlignment/real_time", "BM_CtcReadEveryLogProbPerTerm/real_time", 4.0);
