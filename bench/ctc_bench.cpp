// CTC decoding and the ARPA bigram model:
//  - prefix beam search (beam 16, 16 tokens per frame) over 188 random
//    log-softmax frames with V = 1025 and 8193, rescored with a model of 10k
//    unigrams and 100k bigrams, against the same search without a model
//    (at most 1.5), and that search against one greedy pass (at most 30);
//  - greedy decoding of [1, 188, 8193] against a plain sum over the array
//    (at most 2);
//  - loading a generated 100 MB ARPA file against reading it line by line
//    with the C library and converting each line's first field (at most 2;
//    each iteration runs both and times one, so both see the same load),
//    and the resident growth of the loaded model against a map-of-strings
//    model of the same file (at most 0.5, each measured in a child process).
// With PARLOWEN_BENCH_BRIEF the ARPA file is about 4 MB and nothing is checked.

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "Auralith/asr/ctc/ARPALanguageModel.h"
#include "Auralith/asr/ctc/CtcDecoding.h"
#include "Auralith/foundation/SystemInfo.h"
#include "bench/BenchMain.h"
#include "bench/TempFolder.h"

namespace {

using auralith::ARPALanguageModel;
using auralith::AsrVocabulary;
using Frames = std::vector<std::vector<float>>;

constexpr int kFrames = 188;
constexpr int kBeamWidth = 16;
constexpr int kTokensPerFrame = 16;
constexpr int kUnigrams = 10000;
constexpr int kBigrams = 100000;

bool brief() { return std::getenv("PARLOWEN_BENCH_BRIEF") != nullptr; }

std::string word(int i) { return "w" + std::to_string(i); }

const ARPALanguageModel& languageModel() {
    static const ARPALanguageModel lm = [] {
        std::mt19937 rng(1);
        ARPALanguageModel m;
        for (int i = 0; i < kUnigrams; ++i)
            m.setUnigram(word(i), {-1.0f - static_cast<float>(rng() % 400) / 100.0f, -0.5f});
        while (m.bigramCount() < static_cast<std::size_t>(kBigrams))
            m.setBigram(word(static_cast<int>(rng() % kUnigrams)), word(static_cast<int>(rng() % kUnigrams)),
                        {-0.5f - static_cast<float>(rng() % 200) / 100.0f, 0.0f});
        return m;
    }();
    return lm;
}

struct DecodeFixture {
    Frames frames;
    AsrVocabulary vocabulary;
    int blankId;
};

// Pieces: half start a word ("▁w<k>"), half continue one (a digit), so words
// the model knows ("w12" + "3") keep forming.
const DecodeFixture& decodeFixture(int V) {
    static std::unordered_map<int, DecodeFixture> fixtures;
    auto [it, inserted] = fixtures.try_emplace(V);
    if (inserted) {
        std::mt19937 rng(static_cast<unsigned>(V));
        std::normal_distribution<float> noise(0.0f, 3.0f);
        DecodeFixture& f = it->second;
        f.blankId = V - 1;
        for (int i = 0; i < V - 1; ++i)
            f.vocabulary[i] = i % 2 == 0 ? "\u2581w" + std::to_string(i % 1000) : std::to_string(i % 10);
        f.frames.assign(kFrames, std::vector<float>(static_cast<std::size_t>(V)));
        for (auto& frame : f.frames) {
            float m = -1e30f;
            for (float& x : frame) m = std::max(m, x = noise(rng));
            double sum = 0;
            for (const float x : frame) sum += std::exp(x - m);
            const float log = m + static_cast<float>(std::log(sum));
            for (float& x : frame) x -= log;
        }
    }
    return it->second;
}

void BM_BeamSearchWithLanguageModel(benchmark::State& state) {
    const auto& f = decodeFixture(static_cast<int>(state.range(0)));
    const ARPALanguageModel& lm = languageModel();
    for (auto _ : state)
        benchmark::DoNotOptimize(auralith::ctcBeamSearch(f.frames, f.vocabulary, &lm, kBeamWidth, f.blankId,
                                                         kTokensPerFrame, 0.5f, 1.0f));
}
BENCHMARK(BM_BeamSearchWithLanguageModel)->Arg(1025)->Arg(8193)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BeamSearchWithoutModel(benchmark::State& state) {
    const auto& f = decodeFixture(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(auralith::ctcBeamSearch(f.frames, f.vocabulary, nullptr, kBeamWidth, f.blankId,
                                                         kTokensPerFrame, 0.5f, 1.0f));
}
BENCHMARK(BM_BeamSearchWithoutModel)->Arg(1025)->Arg(8193)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GreedyOverFrames(benchmark::State& state) {
    const auto& f = decodeFixture(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(auralith::ctcGreedyDecode(f.frames, f.vocabulary, f.blankId));
}
BENCHMARK(BM_GreedyOverFrames)->Arg(1025)->Arg(8193)->Unit(benchmark::kMillisecond)->UseRealTime();

const platform::ml::MultiArray& logitsArray() {
    static const platform::ml::MultiArray array = [] {
        const auto& f = decodeFixture(8193);
        auto a = *platform::ml::MultiArray::make({1, kFrames, 8193}, platform::ml::DataType::float32);
        float* data = a.dataAs<float>();
        for (const auto& frame : f.frames) data = std::copy(frame.begin(), frame.end(), data);
        return a;
    }();
    return array;
}

void BM_GreedyOverArray(benchmark::State& state) {
    const auto& a = logitsArray();
    const auto& f = decodeFixture(8193);
    for (auto _ : state) benchmark::DoNotOptimize(auralith::ctcGreedyDecode(a, f.vocabulary, f.blankId));
}
BENCHMARK(BM_GreedyOverArray)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PlainSumOverArray(benchmark::State& state) {
    const auto& a = logitsArray();
    const float* data = a.dataAs<float>();
    const auto n = static_cast<std::size_t>(a.count());
    for (auto _ : state) {
        float sum = 0;
        for (std::size_t i = 0; i < n; ++i) sum += data[i];
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_PlainSumOverArray)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- ARPA loading

const std::filesystem::path& arpaFile() {
    static const std::filesystem::path path = [] {
        const std::filesystem::path p = bench::tempFolder("parlowen-ctc-bench") / "model.arpa";
        // About 35 bytes a bigram line: the count that makes the file the size wanted.
        const unsigned bigrams = (brief() ? (4u << 20) : (100u << 20)) / 35;
        constexpr unsigned kWords = 50000;
        std::FILE* out = std::fopen(p.c_str(), "w");
        std::mt19937 rng(11);
        const auto next = [&rng](unsigned bound) { return static_cast<unsigned>(rng() % bound); };
        std::fprintf(out, "\\data\\\nngram 1=%u\nngram 2=%u\n\n\\1-grams:\n", kWords, bigrams);
        for (unsigned i = 0; i < kWords; ++i)
            std::fprintf(out, "-%u.%04u\tword%u\t-%u.%04u\n", 1 + i % 5, next(10000), i, i % 2, next(10000));
        std::fprintf(out, "\n\\2-grams:\n");
        for (unsigned i = 0; i < bigrams; ++i)
            std::fprintf(out, "-%u.%04u\tword%u\tword%u\t-0.%04u\n", next(3), next(10000), next(kWords), next(kWords),
                         next(10000));
        std::fprintf(out, "\n\\end\\\n");
        std::fclose(out);
        return p;
    }();
    return path;
}

void loadModel(const std::filesystem::path& path) {
    auto model = ARPALanguageModel::load(path);
    benchmark::DoNotOptimize(model->bigramCount());
}

void readLinesWithC(const std::filesystem::path& path) {
    std::FILE* in = std::fopen(path.c_str(), "r");
    char line[4096];
    double sum = 0;
    while (std::fgets(line, sizeof line, in)) sum += std::strtof(line, nullptr);
    std::fclose(in);
    benchmark::DoNotOptimize(sum);
}

// Each iteration runs both sides and times only its own, so both see the
// same load on the shared machine.
template <class Timed, class Other>
void timeOneSide(benchmark::State& state, Timed timed, Other other) {
    const auto& path = arpaFile();
    for (auto _ : state) {
        other(path);
        const auto start = std::chrono::steady_clock::now();
        timed(path);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

void BM_ArpaLoad(benchmark::State& state) { timeOneSide(state, loadModel, readLinesWithC); }
BENCHMARK(BM_ArpaLoad)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_ArpaCLineRead(benchmark::State& state) { timeOneSide(state, readLinesWithC, loadModel); }
BENCHMARK(BM_ArpaCLineRead)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The plain form of the same model: words as strings in nested maps.
struct MapOfStrings {
    std::unordered_map<std::string, ARPALanguageModel::Entry> unigrams;
    std::unordered_map<std::string, std::unordered_map<std::string, ARPALanguageModel::Entry>> bigrams;
};

MapOfStrings loadMapOfStrings(const std::filesystem::path& path) {
    MapOfStrings m;
    std::FILE* in = std::fopen(path.c_str(), "r");
    char line[4096];
    int section = 0;
    while (std::fgets(line, sizeof line, in)) {
        std::string_view l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
        if (l == "\\1-grams:") section = 1;
        else if (l == "\\2-grams:") section = 2;
        if (l.empty() || l[0] == '\\' || l.starts_with("ngram ")) continue;
        std::vector<std::string_view> fields;
        for (std::size_t from = 0;;) {
            const auto tab = l.find('\t', from);
            fields.push_back(l.substr(from, tab == std::string_view::npos ? tab : tab - from));
            if (tab == std::string_view::npos) break;
            from = tab + 1;
        }
        const float p = std::strtof(std::string(fields[0]).c_str(), nullptr);
        if (section == 1 && fields.size() >= 2) m.unigrams[std::string(fields[1])] = {p, 0};
        if (section == 2 && fields.size() >= 3) m.bigrams[std::string(fields[1])][std::string(fields[2])] = {p, 0};
    }
    std::fclose(in);
    return m;
}

// Resident growth in bytes of `load` in a child process, which keeps what it loaded until measured.
template <class Load>
long long residentGrowth(Load load) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        const auto before = auralith::SystemInfo::residentMemory().value_or(0);
        auto kept = load();
        const auto after = auralith::SystemInfo::residentMemory().value_or(0);
        benchmark::DoNotOptimize(kept);
        const long long growth = static_cast<long long>(after) - static_cast<long long>(before);
        (void)!write(fds[1], &growth, sizeof growth);
        _exit(0);
    }
    close(fds[1]);
    long long growth = -1;
    if (read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return growth;
}

void BM_ArpaResidentGrowth(benchmark::State& state) {
    const auto& path = arpaFile();
    long long interned = 0, strings = 0;
    for (auto _ : state) {
        interned = residentGrowth([&] { return ARPALanguageModel::load(path); });
        strings = residentGrowth([&] { return loadMapOfStrings(path); });
    }
    state.counters["model_MB"] = static_cast<double>(interned) / (1 << 20);
    state.counters["map_of_strings_MB"] = static_cast<double>(strings) / (1 << 20);
    const double ratio = strings > 0 ? static_cast<double>(interned) / static_cast<double>(strings) : 1e9;
    state.counters["ratio"] = ratio;
    if (!brief() && (interned < 0 || strings <= 0 || ratio > 0.5))
        state.SkipWithError(("resident growth " + std::to_string(ratio) + " x the map of strings").c_str());
}
BENCHMARK(BM_ArpaResidentGrowth)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

PARLOWEN_RATIO_TARGET("BM_BeamSearchWithLanguageModel/1025/real_time", "BM_BeamSearchWithoutModel/1025/real_time", 1.5);
PARLOWEN_RATIO_TARGET("BM_BeamSearchWithLanguageModel/8193/real_time", "BM_BeamSearchWithoutModel/8193/real_time", 1.5);
PARLOWEN_RATIO_TARGET("BM_BeamSearchWithoutModel/1025/real_time", "BM_GreedyOverFrames/1025/real_time", 30.0);
PARLOWEN_RATIO_TARGET("BM_BeamSearchWithoutModel/8193/real_time", "BM_GreedyOverFrames/8193/real_time", 30.0);
PARLOWEN_RATIO_TARGET("BM_GreedyOverArray/real_time", "BM_PlainSumOverArray/real_time", 2.0);
PARLOWEN_RATIO_TARGET("BM_ArpaLoad/iterations:3/manual_time", "BM_ArpaCLineRead/iterations:3/manual_time", 2.0);
