// StyleTTS2 front end against its own building blocks, in the same run:
// the reference mel of 30 s of 24 kHz audio against the 2,400 transforms of
// 2048 points alone, and phonemizing 10 kB of text whose every word is in the
// lexicon against the lexicon look-ups of those words alone; and the
// synthesiser's frame-rate expansion of 256 tokens to 2,000 frames (transpose,
// two products, two shifts) against its two matrix products alone on prepared
// matrices.

#include <benchmark/benchmark.h>

#include <complex>
#include <random>
#include <string>
#include <vector>

#include "Auralith/tts/styletts2/StyleTTS2Glue.h"
#include "Auralith/tts/styletts2/StyleTTS2MelExtractor.h"
#include "Auralith/tts/styletts2/StyleTTS2Phonemizer.h"
#include "Auralith/tts/styletts2/StyleTTS2Synthesizer.h"
#include "bench/BenchMain.h"
#include "platform/accel/Blas.h"
#include "platform/accel/Fft.h"
#include "platform/runtime/ManualExecutor.h"

namespace {

using namespace auralith;

// Times three StyleTTS2 front-end stages against baselines built from their own inner work, so
// that each pair's ratio shows only the overhead around that work. Each workload is built once in
// a function-local static and shared by both benchmarks of its pair: the 30 s reference audio, the
// lexicon-only corpus, and the expansion matrices. The mel extractor is set against 2,400 bare
// 2048-point forward transforms, and phonemizing is set against one lexicon look-up per word.
// Frame expansion is set against its two matrix products on matrices that are already transposed.
constexpr std::size_t kReferenceSamples = 30 * 24000;
constexpr int kFrames = 2400;

// Seeded Gaussian noise, so every run and both mel benchmarks see the same 720,000 samples.
const std::vector<float>& referenceAudio() {
    static const std::vector<float> audio = [] {
        std::mt19937 rng(11);
        std::normal_distribution<float> noise(0.0f, 0.1f);
        std::vector<float> out(kReferenceSamples);
        for (auto& s : out) s = noise(rng);
        return out;
    }();
    return audio;
}

void BM_ReferenceMel30s(benchmark::State& state) {
    const auto extractor = StyleTTS2MelExtractor::make().value();
    const auto& audio = referenceAudio();
    for (auto _ : state) benchmark::DoNotOptimize(extractor.extract(audio).frames);
}

void BM_ComplexFft2048x2400(benchmark::State& state) {
    const auto fft = platform::accel::ComplexFft::make(2048).value();
    // The frames the extractor reads, padded as it pads them.
    const auto audio = StyleTTS2MelExtractor::reflectPad(referenceAudio(), 1024);
    // The buffers are allocated once, outside the timed loop, so only the transforms are counted.
    std::vector<std::complex<float>> in(2048), out(2048);
    for (auto _ : state) {
        for (int t = 0; t < kFrames; ++t) {
            // Frame t starts at t * 300 in the padded signal, and 720,000 / 300 gives the 2,400
            // frames. The last frame, t = 2,399, reads samples 719,700 to 721,747.
            for (int j = 0; j < 2048; ++j) in[j] = {audio[t * 300 + j], 0.0f};
            fft.forward(in, out);
        }
        // Only the last frame's output escapes, and each transform writes into the same buffer.
        benchmark::DoNotOptimize(out.data());
    }
}

const char* const kWords[] = {"the",     "river",  "market", "council", "report",  "water",   "people", "years",
                              "first",   "summer", "bridge", "station", "history", "garden",  "island", "coast",
                              "forest",  "valley", "signal", "planet",  "reader",  "morning", "city",   "light",
                              "stone",   "window", "letter", "engine",  "quiet",   "harbour", "road",   "night",
                              "village", "north",  "music",  "paper",   "story",   "winter",  "field",  "voice"};

// The two lexicon tables feed the phonemizer, and words lists each token of text in order so that
// the look-up baseline does the same work.
struct Corpus {
    LexiconWordMap lower;
    LexiconWordMap caseSensitive;
    std::string text;
    std::vector<std::string> words;  // what the text's tokens are, punctuation left out
};

const Corpus& corpus() {
    static const Corpus made = [] {
        Corpus c;
        const std::vector<std::string> pieces{"\u00F0", "\u0259", "\u02C8", "\u0279", "I", "v", "O", "\u025A"};
        std::size_t p = 0;
        for (const char* word : kWords) {
            std::vector<std::string> phonemes;
            // The running counter p carries over between words, so phonemes cycle through the
            // eight pieces across the whole lexicon. For example, "the" gets pieces 0 to 2 and
            // "river" gets pieces 3 to 7.
            for (const char* q = word; *q; ++q) phonemes.push_back(pieces[p++ % pieces.size()]);
            c.lower[word] = phonemes;
        }
        // Names keep their capitals; the look-ups try this table first.
        c.caseSensitive["Paris"] = {"p", "\u00E6", "\u0279", "\u026A", "s"};
        c.caseSensitive["NASA"] = {"n", "\u00E6", "s", "\u0259"};
        std::mt19937 rng(5);
        // Picks an index into the 40 entries of kWords.
        std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
        std::uniform_int_distribution<int> length(6, 16);
        // The check runs only between sentences, so the text can end a little past 10,000 bytes.
        while (c.text.size() < 10000) {
            const int n = length(rng);
            for (int i = 0; i < n; ++i) {
                std::string w = kWords[word(rng)];
                // The first word of each sentence is capitalized, so the lexicon does not hold it
                // in that form. Look-ups must still resolve it, or the baseline skips with an
                // error.
                if (i == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
                c.words.push_back(w);
                // A sentence of n words gets a comma before word n / 2. For example, with n = 7,
                // words 0 to 2 are followed by ", " before word 3, and every other gap is a single
                // space.
                c.text += (i ? (i == n / 2 ? ", " : " ") : "") + w;
            }
            c.text += ". ";
        }
        return c;
    }();
    return made;
}

// A phonemizer over the corpus's lexicon; its G2P model is never asked.
struct Front {
    platform::ManualExecutor executor;
    G2PModel g2p{executor, platform::Environment()};
    StyleTTS2Phonemizer phonemizer{corpus().lower, corpus().caseSensitive, g2p};
};

void BM_PhonemizeLexicon10kB(benchmark::State& state) {
    const auto& c = corpus();
    Front front;
    // These are references into front, so the phonemizer runs on the same executor that is drained
    // below.
    auto& [executor, g2p, phonemizer] = front;
    for (auto _ : state) {
        // The phonemizer returns a task. It runs only when the manual executor is drained, so both
        // calls fall inside the timed iteration.
        auto handle = platform::spawn(executor, phonemizer.phonemize(c.text));
        executor.runUntilIdle();
        // If the task is not done after the executor goes idle, it is waiting on something this
        // executor does not run, such as the G2P model.
        if (!handle.done() || !handle.value()) {
            state.SkipWithError("phonemization did not finish");
            return;
        }
        benchmark::DoNotOptimize(handle.value()->size());
    }
}

void BM_LexiconLookups10kB(benchmark::State& state) {
    const auto& c = corpus();
    const Front front;
    const auto& phonemizer = front.phonemizer;
    for (auto _ : state) {
        std::size_t found = 0;
        // Each successful look-up adds one, so found counts the hits.
        for (const auto& w : c.words) found += phonemizer.lookup(w) != nullptr;
        if (found != c.words.size()) {
            state.SkipWithError("a word is missing from the lexicon");
            return;
        }
        benchmark::DoNotOptimize(found);
    }
}

// T = 256 tokens lasting 2,000 frames; duration features of 640 channels
// (token-major, as the model gives them) and text features of 512.
constexpr std::int64_t kTokens = 256, kExpandedFrames = 2000, kDurationChannels = 640, kTextChannels = 512;

struct Expansion {
    std::vector<float> durationFeatures;  // T x C2
    // This is the same data as durationFeatures, moved to channel-major order before timing. The
    // baseline therefore leaves out the transpose that expand performs.
    std::vector<float> durationByChannel; // C2 x T, for the products alone
    std::vector<float> textFeatures;      // H x T
    std::vector<float> alignment;         // T x F
};

const Expansion& expansion() {
    static const Expansion made = [] {
        Expansion e;
        std::mt19937 rng(3);
        std::normal_distribution<float> value(0.0f, 1.0f);
        e.durationFeatures.resize(kTokens * kDurationChannels);
        for (auto& v : e.durationFeatures) v = value(rng);
        e.durationByChannel.resize(e.durationFeatures.size());
        // Element (t, c) of the token-major array moves to c * kTokens + t.
        for (std::int64_t t = 0; t < kTokens; ++t)
            for (std::int64_t c = 0; c < kDurationChannels; ++c)
                e.durationByChannel[c * kTokens + t] = e.durationFeatures[t * kDurationChannels + c];
        e.textFeatures.resize(kTextChannels * kTokens);
        for (auto& v : e.textFeatures) v = value(rng);
        // Durations of 7 and 8 frames that add up to 2,000.
        std::vector<std::int64_t> durations(kTokens, 7);
        // 2,000 minus 7 × 256 gives 208. The first 208 tokens last 8 frames, and 208 × 8 + 48 × 7
        // = 2,000.
        for (std::int64_t i = 0; i < kExpandedFrames - 7 * kTokens; ++i) durations[i] = 8;
        // The alignment is built from the durations and is T × F, here 256 × 2,000.
        e.alignment = StyleTTS2GlueOps::alignment(durations).value().matrix;
        return e;
    }();
    return made;
}

void BM_FrameExpansionT256F2000(benchmark::State& state) {
    const auto& e = expansion();
    for (auto _ : state) {
        auto expanded = StyleTTS2Synthesizer::expand(e.durationFeatures, e.textFeatures, kTokens, e.alignment,
                                                     kExpandedFrames);
        if (!expanded) {
            state.SkipWithError("expansion failed");
            return;
        }
        benchmark::DoNotOptimize(expanded->textFeatures.data());
    }
}

void BM_TwoExpansionProductsT256F2000(benchmark::State& state) {
    const auto& e = expansion();
    for (auto _ : state) {
        // The outputs are allocated on every iteration.
        std::vector<float> en(kDurationChannels * kExpandedFrames), asr(kTextChannels * kExpandedFrames);
        // A 640 × 256 matrix times the 256 × 2,000 alignment gives the 640 × 2,000 output. The
        // text features follow with 512 rows.
        platform::accel::matmul(e.durationByChannel, e.alignment, en, kDurationChannels, kExpandedFrames, kTokens);
        platform::accel::matmul(e.textFeatures, e.alignment, asr, kTextChannels, kExpandedFrames, kTokens);
        benchmark::DoNotOptimize(en.data());
        benchmark::DoNotOptimize(asr.data());
    }
}

BENCHMARK(BM_ReferenceMel30s)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ComplexFft2048x2400)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PhonemizeLexicon10kB)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LexiconLookups10kB)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FrameExpansionT256F2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TwoExpansionProductsT256F2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Each line names a benchmark, its baseline and a ratio target for their real times.
PARLOWEN_RATIO_TARGET("BM_ReferenceMel30s/real_time", "BM_ComplexFft2048x2400/real_time", 1.5);
PARLOWEN_RATIO_TARGET("BM_PhonemizeLexicon10kB/real_time", "BM_LexiconLookups10kB/real_time", 3.0);
PARLOWEN_RATIO_TARGET("BM_FrameExpansionT256F2000/real_time", "BM_TwoExpansionProductsT256F2000/real_time", 1.3);
