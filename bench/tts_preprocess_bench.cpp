// The Kokoro text preprocessing of a page (5 KB) with its patterns built once,
// against the same page with every pattern compiled for the call and every
// pass run (as the rewrite rules are written, so the outputs must be equal); and 100 KB
// against 5 KB, so that no step goes quadratic.

#include <benchmark/benchmark.h>

#include <string>

#include "Auralith/tts/TtsTextPreprocessor.h"
#include "bench/BenchMain.h"

namespace {

// Prose with every kind of rewrite: money with and without scale words,
// ranges, clock times, decimals, units, abbreviations, SSML, bracket
// substitutions, inline pronunciations, typographic quotes and emoji.
const char* const kBlock =
    "Dr. Rivera\u2019s team met at 9:30 on Tuesday, e.g. before the \u201Cbudget\u201D review. "
    "They spent $2,450.75 on 12 kg of parts, 3.5 l of oil and 6 ft of cable; the plan asks for "
    "$5 million by 2026 and \u00A31.20 per unit, etc. Mr. Chen vs. Mrs. Okafor: 5-10 people, "
    "one in ten of them remote \U0001F600. Read <phoneme ph=\"t\u0259\u02C8m\u0251\u02D0to\u028A\">tomato</phoneme> "
    "as written, <sub alias=\"World Wide Web\">WWW</sub> in full, and the "
    "<say-as interpret-as=\"ordinal\">21</say-as> item on <say-as interpret-as=\"date\">12/25/2024</say-as>. "
    "[NASA](/\u02C8n\u00E6s\u0259/) and [SQL](sequel) run at 20 \u00B0C for 2.5 hr, "
    "which is about 1,234,567 cycles at a point in time.\r\n";

std::string page(std::size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += kBlock;
    return text;
}

void preprocessBench(benchmark::State& state, std::size_t bytes, bool compilePerCall) {
    using namespace auralith::TtsTextPreprocessor;
    const std::string text = page(bytes);
    const auto once = preprocess(text);
    {
        const Patterns fresh(Patterns::Passes::all);
        const auto again = preprocess(text, fresh);
        if (again.text != once.text || again.phoneticOverrides != once.phoneticOverrides) {
            state.SkipWithError("patterns compiled per call give another result");
            return;
        }
    }
    for (auto _ : state) {
        if (compilePerCall) {
            const Patterns fresh(Patterns::Passes::all);
            benchmark::DoNotOptimize(preprocess(text, fresh));
        } else {
            benchmark::DoNotOptimize(preprocess(text));
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Preprocess5KB(benchmark::State& state) { preprocessBench(state, 5 * 1024, false); }
BENCHMARK(BM_Preprocess5KB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Preprocess5KBCompiledPerCall(benchmark::State& state) { preprocessBench(state, 5 * 1024, true); }
BENCHMARK(BM_Preprocess5KBCompiledPerCall)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Preprocess100KB(benchmark::State& state) { preprocessBench(state, 100 * 1024, false); }
BENCHMARK(BM_Preprocess100KB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

PARLOWEN_RATIO_TARGET("BM_Preprocess5KB/real_time", "BM_Preprocess5KBCompiledPerCall/real_time", 0.3);
PARLOWEN_RATIO_TARGET("BM_Preprocess100KB/real_time", "BM_Preprocess5KB/real_time", 25.0);
