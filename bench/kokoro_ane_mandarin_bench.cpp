// The Mandarin text front end's two hot loads.
//
// HMM segmentation of 1 M characters in runs of 5 to 50, against a baseline
// that finds each run's characters and looks every one up in the emission map
// once: the Viterbi only adds eight candidate sums per character, so it must
// stay within 4 times the baseline.
//
// Parsing a synthetic 20 MB phrase dictionary, against a baseline that decodes
// the same records into strings without storing them: within 2 times, and the
// parsed map may hold at most 3 times the file's size in resident memory.

#include <benchmark/benchmark.h>

#include <unistd.h>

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

void BM_ParsePhrases(benchmark::State& state) {
    const auto& bytes = phraseFile();
    double growth = 0;
    for (auto _ : state) {
        const std::size_t before = residentBytes();
        auto phrases = MandarinPinyinDict::parsePhrases(bytes);
        const std::size_t after = residentBytes();
        if (!phrases) {
            state.SkipWithError(phrases.error().description().c_str());
            break;
        }
        growth = std::max(growth, after > before ? static_cast<double>(after - before) : 0.0);
        benchmark::DoNotOptimize(phrases->size());
        state.PauseTiming();
        *phrases = MandarinPhraseTable();  // freeing the table is not part of parsing
        state.ResumeTiming();
    }
    state.counters["rss_growth_per_file_byte"] = growth / static_cast<double>(bytes.size());
    if (growth > 3.0 * static_cast<double>(bytes.size()))
        state.SkipWithError("the parsed phrases hold more than 3 times the file size");
}
BENCHMARK(BM_ParsePhrases)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParsePhrasesBaseline(benchmark::State& state) {
    const auto& data = phraseFile();
    for (auto _ : state) {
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
    }
}
BENCHMARK(BM_ParsePhrasesBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

PARLOWEN_RATIO_TARGET("BM_JiebaSegment/real_time", "BM_JiebaSegmentBaseline/real_time", 4.0);
PARLOWEN_RATIO_TARGET("BM_ParsePhrases/real_time", "BM_ParsePhrasesBaseline/real_time", 2.0);
