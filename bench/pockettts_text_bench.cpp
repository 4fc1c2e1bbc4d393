// PocketTTS text chunking: 20 kB against 2 kB of the same kind of text, once
// as prose (sentences and clauses) and once without any punctuation (cut
// between words only). Counting tokens of growing candidates must stay near
// linear in the text's length, so 10 times the text may cost at most 12 times
// the time.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "Auralith/tts/pockettts/PocketTtsChunker.h"
#include "bench/BenchMain.h"

namespace {

using namespace auralith;

const std::string kMark(kWordStartMark);

const char* const kCommonWords[] = {"the", "of", "and", "to", "in", "was", "that", "for", "with", "as",
                                    "on", "at", "by", "from", "river", "town", "people", "water", "year"};
const char* const kRareWords[] = {"harbour", "lantern", "meadow", "orchard", "quarry", "thistle", "weaver",
                                  "bellows", "cobbler", "furrow", "granary", "kestrel"};
const char* const kSubwords[] = {"ar", "er", "ow", "an", "or", "ch", "th", "ll", "ing", "ed", "es"};

// Whole-word pieces for common words, a few sub-word pieces, every letter and
// mark, roughly as a real vocabulary covers English.
const SentencePieceTokenizer& tokenizer() {
    static const SentencePieceTokenizer made = [] {
        std::vector<SentencePieceProto::Piece> pieces{{kMark, -6}};
        for (char c = 'a'; c <= 'z'; ++c) pieces.push_back({std::string(1, c), -8});
        for (char c = 'A'; c <= 'Z'; ++c) pieces.push_back({std::string(1, c), -9});
        for (const char* p : {".", ",", ";", "!", "?"}) pieces.push_back({p, -3});
        for (const char* w : kCommonWords) pieces.push_back({kMark + w, -4});
        for (const char* s : kSubwords) pieces.push_back({s, -5});
        return SentencePieceTokenizer(std::move(pieces));
    }();
    return made;
}

std::string text(std::size_t bytes, bool punctuated) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> rare(0, 3), length(8, 20);
    std::uniform_int_distribution<std::size_t> common(0, std::size(kCommonWords) - 1), other(0, std::size(kRareWords) - 1);
    std::string out;
    while (out.size() < bytes) {
        const int n = length(rng);
        for (int i = 0; i < n; ++i) {
            std::string word = rare(rng) == 0 ? kRareWords[other(rng)] : kCommonWords[common(rng)];
            if (punctuated && i == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
            if (!out.empty()) out += ' ';
            out += word;
            if (punctuated && i == n / 2) out += ',';
        }
        if (punctuated) out += '.';
    }
    return out;
}

void chunk(benchmark::State& state, bool punctuated) {
    const std::string input = text(static_cast<std::size_t>(state.range(0)), punctuated);
    std::size_t chunks = 0;
    for (auto _ : state) {
        chunks = PocketTtsChunker::chunkText(input, tokenizer()).size();
        benchmark::DoNotOptimize(chunks);
    }
    state.counters["chunks"] = static_cast<double>(chunks);
}

void BM_ChunkProse(benchmark::State& s) { chunk(s, true); }
void BM_ChunkUnpunctuated(benchmark::State& s) { chunk(s, false); }
BENCHMARK(BM_ChunkProse)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChunkUnpunctuated)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

PARLOWEN_RATIO_TARGET("BM_ChunkProse/20000/real_time", "BM_ChunkProse/2000/real_time", 12.0);
PARLOWEN_RATIO_TARGET("BM_ChunkUnpunctuated/20000/real_time", "BM_ChunkUnpunctuated/2000/real_time", 12.0);
