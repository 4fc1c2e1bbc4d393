// The Mandarin text front end's two hot loads.
//
// HMM segmentation of 1 M characters in runs of 5 to 50, against a baseline
// that finds each run's characters and looks every one up in the emission map
// once: the Viterbi only adds eight candidate sums per character, so it must
// stay within 4 times the baseline.
//
// Parsing a synthetic 20 MB phrase dictionary, against a baseline that decodes
// the same records into strings without storing them: within 2 times, and the
// parsed map may hold at most 3 times the file's size in resident memory. The
// two take turns in rounds and each reports its median, so that the load of a
// shared machine falls on both alike.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "Auralith/tts/kokoro-ane/mandarin/MandarinJiebaHmm.h"
#include "Auralith/tts/kokoro-ane/mandarin/MandarinPinyinDict.h"
#include "bench/BenchMain.h"
#include "platform/text/Unicode.h"

namespace {

using namespace auralith;

constexpr char32_t kFirstHan = 0x4E00;
constexpr int kHanCount = 3500;

std::string han(int i) {
    std::string s;
    platform::text::appendUtf8(s, kFirstHan + static_cast<char32_t>(i));
    return s;
}

const MandarinJiebaHmm& hmm() {
    static const MandarinJiebaHmm model = [] {
        std::mt19937 random(7);
        std::uniform_real_distribution<double> logP(-14, -1);
        MandarinJiebaHmmTables::Emissions emit;
        for (int i = 0; i < kHanCount; ++i) emit[han(i)] = {logP(random), logP(random), logP(random), logP(random)};
        std::array<MandarinJiebaHmmTables::Row, 4> trans;
        for (auto& row : trans) row = {logP(random), logP(random), logP(random), logP(random)};
        const double inf = std::numeric_limits<double>::infinity();
        return MandarinJiebaHmm(MandarinJiebaHmmTables({-0.3, -inf, -inf, -1.4}, trans, std::move(emit)));
    }();
    return model;
}

// 1 M characters in runs of 5 to 50; a few characters are not in the table.
const std::vector<std::string>& runs() {
    static const std::vector<std::string> made = [] {
        std::mt19937 random(11);
        std::uniform_int_distribution<int> length(5, 50), character(0, kHanCount + 50);
        std::vector<std::string> out;
        for (std::size_t total = 0; total < 1'000'000;) {
            const int n = length(random);
            std::string run;
            for (int i = 0; i < n; ++i) run += han(character(random));
            out.push_back(std::move(run));
            total += static_cast<std::size_t>(n);
        }
        return out;
    }();
    return made;
}

void BM_JiebaSegment(benchmark::State& state) {
    const auto& model = hmm();
    const auto& input = runs();
    for (auto _ : state) {
        std::size_t words = 0;
        for (const auto& run : input) words += model.segment(run).size();
        benchmark::DoNotOptimize(words);
    }
}
BENCHMARK(BM_JiebaSegment)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JiebaSegmentBaseline(benchmark::State& state) {
    const auto& emit = hmm().tables().emit();
    const auto& input = runs();
    for (auto _ : state) {
        double sum = 0;
        for (const std::string& run : input) {
            const auto bounds = platform::text::graphemeBoundaries(run);
            const std::string_view text(run);
            for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
                auto it = emit.find(text.substr(bounds[i], bounds[i + 1] - bounds[i]));
                if (it != emit.end()) sum += it->second[0];
            }
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_JiebaSegmentBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Phrase dictionary ------------------------------------------------------

const platform::Bytes& phraseFile() {
    static const platform::Bytes bytes = [] {
        std::mt19937 random(3);
        std::uniform_int_distribution<int> length(2, 4), character(0, 6000);
        const char* readings[] = {"zhōng", "guó", "rén", "mín", "yī", "xīn", "yì", "hǎo"};
        platform::Bytes out;
        out.reserve(21 << 20);
        while (out.size() < (20u << 20)) {
            const int n = length(random);
            std::string key;
            for (int i = 0; i < n; ++i) key += han(character(random));
            out.push_back(static_cast<std::uint8_t>(key.size()));
            out.push_back(static_cast<std::uint8_t>(key.size() >> 8));
            out.insert(out.end(), key.begin(), key.end());
            out.push_back(static_cast<std::uint8_t>(n));
            for (int i = 0; i < n; ++i) {
                const std::string_view r = readings[(i + key.size()) % 8];
                out.push_back(static_cast<std::uint8_t>(r.size()));
                out.insert(out.end(), r.begin(), r.end());
            }
        }
        return out;
    }();
    return bytes;
}

std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The parse: its time, and the resident growth the parsed table holds.
struct Parsed {
    double seconds = 0;
    double growth = 0;
    std::string error;
};

Parsed parseOnce() {
    const auto& bytes = phraseFile();
    const std::size_t before = residentBytes();
    const auto start = std::chrono::steady_clock::now();
    auto phrases = MandarinPinyinDict::parsePhrases(bytes);
    Parsed r;
    r.seconds = secondsSince(start);
    const std::size_t after = residentBytes();
    if (!phrases) r.error = phrases.error().description();
    else benchmark::DoNotOptimize(phrases->size());
    r.growth = after > before ? static_cast<double>(after - before) : 0.0;
    return r;  // freeing the table is not part of parsing
}

// The same records decoded into strings, none kept.
double decodeOnce() {
    const auto& data = phraseFile();
    const auto start = std::chrono::steady_clock::now();
    std::size_t total = 0;
    for (std::size_t p = 0; p < data.size();) {
        const std::size_t k = std::size_t(data[p]) | std::size_t(data[p + 1]) << 8;
        std::string key(reinterpret_cast<const char*>(data.data()) + p + 2, k);
        total += platform::text::isValidUtf8(key);
        std::size_t count = data[p + 2 + k];
        p += 3 + k;
        for (; count > 0; --count) {
            std::string reading(reinterpret_cast<const char*>(data.data()) + p + 1, data[p]);
            total += platform::text::isValidUtf8(reading);
            p += 1 + data[p];
        }
        benchmark::DoNotOptimize(key);
    }
    benchmark::DoNotOptimize(total);
    return secondsSince(start);
}

// The parse and the baseline take turns, round after round, each side going
// first in every other round, so that the load of a shared machine falls on
// both alike; each side then reports its median round. Brief runs only show
// that both run.
struct PhraseRounds {
    std::vector<double> parse;
    std::vector<double> baseline;
    double growth = 0;  // the largest of the parses
    std::string error;
};

const PhraseRounds& phraseRounds() {
    static const PhraseRounds made = [] {
        const int count = std::getenv("PARLOWEN_BENCH_BRIEF") ? 1 : 9;
        (void)phraseFile();
        PhraseRounds r;
        for (int i = 0; i < 2 * count && r.error.empty(); ++i) {
            if ((i % 2 == 0) == (i / 2 % 2 == 0)) {
                Parsed one = parseOnce();
                r.error = one.error;
                r.parse.push_back(one.seconds);
                r.growth = std::max(r.growth, one.growth);
            } else {
                r.baseline.push_back(decodeOnce());
            }
        }
        return r;
    }();
    return made;
}

double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void reportRounds(benchmark::State& state, const std::vector<double>& times) {
    for (auto _ : state) state.SetIterationTime(median(times));
    state.counters["rounds"] = static_cast<double>(times.size());
    state.counters["fastest_ms"] = *std::min_element(times.begin(), times.end()) * 1e3;
    state.counters["slowest_ms"] = *std::max_element(times.begin(), times.end()) * 1e3;
}

void BM_ParsePhrases(benchmark::State& state) {
    const PhraseRounds& r = phraseRounds();
    if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
    reportRounds(state, r.parse);
    const double fileBytes = static_cast<double>(phraseFile().size());
    state.counters["rss_growth_per_file_byte"] = r.growth / fileBytes;
    if (r.growth > 3.0 * fileBytes) state.SkipWithError("the parsed phrases hold more than 3 times the file size");
}
BENCHMARK(BM_ParsePhrases)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ParsePhrasesBaseline(benchmark::State& state) {
    const PhraseRounds& r = phraseRounds();
    if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
    reportRounds(state, r.baseline);
}
BENCHMARK(BM_ParsePhrasesBaseline)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

PARLOWEN_RATIO_TARGET("BM_JiebaSegment/real_time", "BM_JiebaSegmentBaseline/real_time", 4.0);
PARLOWEN_RATIO_TARGET("BM_ParsePhrases/iterations:1/manual_time", "BM_ParsePhrasesBaseline/iterations:1/manual_time",
                      2.0);
