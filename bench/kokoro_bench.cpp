// The Kokoro phonemizer. Loading a synthetic gold and silver lexicon of
// 200,000 entries in all, against parsing the same two files with the JSON
// library alone: at most 2x; and the main executor's longest blocked stretch
// during the load at most 0.1x the load. Warm conversion: a 10,000-word
// article against 400 times a 25-word sentence, at most 1.3x (linear; no
// pattern or formatter built per call).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Parlowen/kokoro/KokoroPhonemizer.h"
#include "Parlowen/readaloud/CMUDictionary.h"
#include "bench/BenchMain.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/runtime/WorkerPool.h"
#include "platform/text/LexicalTagger.h"
#include "platform/values/Files.h"

namespace {

using parlowen::KokoroPhonemizer;

// Runs its jobs on another executor and keeps the longest one's duration.
class TimingExecutor final : public platform::Executor {
public:
    explicit TimingExecutor(platform::Executor& inner) : inner_(inner) {}
    void post(platform::Job job) override { inner_.post(timed(std::move(job))); }
    platform::TimePoint now() const override { return inner_.now(); }
    bool isCurrent() const override { return inner_.isCurrent(); }
    void scheduleTimer(platform::Duration delay, platform::Job job,
                       std::shared_ptr<std::atomic<bool>> cancelled) override {
        inner_.scheduleTimer(delay, timed(std::move(job)), std::move(cancelled));
    }
    double longestSeconds() const { return longest_.load(); }
    void reset() { longest_ = 0; }

private:
    platform::Job timed(platform::Job job) {
        return [this, job = std::move(job)]() mutable {
            const auto start = std::chrono::steady_clock::now();
            job();
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            double seen = longest_.load();
            while (took > seen && !longest_.compare_exchange_weak(seen, took)) {
            }
        };
    }
    platform::Executor& inner_;
    std::atomic<double> longest_{0};
};

// Word-like spellings from a counter: "bakodi", "Bakodi", ...
std::string spelling(std::size_t n) {
    static const char* const syllables[] = {"ba", "ko", "di", "ren", "mu", "sat", "lo", "ve", "qui", "tor",
                                            "na", "pe", "gri", "sol", "fu", "zam"};
    std::string s;
    do {
        s += syllables[n % 16];
        n /= 16;
    } while (n);
    return s;
}

// 25 words with the rewrites of the normalisation and the lookup paths.
const char* const kSentence =
    "The bakodi paid $5 for 2 Korens in 1984, and a mu read the sat's 3rd ve quickly; "
    "to an Lo, di-ren tor 50% na!";

struct LexiconFiles {
    std::filesystem::path dir;
    LexiconFiles() {
        dir = std::filesystem::temp_directory_path() / fmt::format("kokoro-bench-{}", ::getpid());
        std::filesystem::create_directories(dir / "Misaki");
        write("us_gold", 0);
        write("us_silver", 100'000);
    }
    ~LexiconFiles() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void write(const std::string& name, std::size_t first) {
        nlohmann::json object = nlohmann::json::object();
        for (std::size_t i = first; i < first + 100'000; ++i) {
            std::string key = spelling(i);
            if (i % 7 == 0) key[0] = static_cast<char>(key[0] - 'a' + 'A');
            if (i % 20 == 0)
                object[key] = {{"DEFAULT", "b\u02C8\u00E6k" + key}, {"VBD", "b\u02C8\u025Bk" + key}};
            else
                object[key] = "k\u02C8\u0251" + key;
        }
        // The sentence's words and the letters, so that conversion never
        // spells out (and logs) a word.
        if (name == "us_gold") {
            for (const auto& token : KokoroPhonemizer::tokenize(KokoroPhonemizer::normalize(kSentence)))
                if (token.kind == parlowen::KokoroToken::Kind::word) object[token.text] = "w\u02C8\u025C\u0279d";
            for (char c = 'A'; c <= 'Z'; ++c) object[std::string(1, c)] = "l\u02C8\u025Bt\u025A";
        }
        (void)platform::writeFileAtomically(dir / "Misaki" / (name + ".json"), object.dump());
    }
    std::filesystem::path path(const std::string& name) const { return dir / "Misaki" / (name + ".json"); }
    KokoroPhonemizer::Locator locator() const {
        return [d = dir](const std::string& name) -> std::optional<std::filesystem::path> {
            auto p = d / name;
            if (!std::filesystem::exists(p)) return std::nullopt;
            return p;
        };
    }
};

const LexiconFiles& files() {
    static const LexiconFiles f;
    return f;
}

parlowen::CMUDictionary::Locator noDictionary() {
    return [] { return std::optional<std::filesystem::path>(); };
}
platform::Result<platform::Bytes> readBytes(const std::filesystem::path& p) { return platform::readFile(p); }

void parseBoth() {
    for (const char* name : {"us_gold", "us_silver"}) {
        auto bytes = platform::readFile(files().path(name));
        auto json = nlohmann::json::parse(bytes->begin(), bytes->end());
        benchmark::DoNotOptimize(json);
    }
}

// Each benchmark first runs once untimed, so that a run of few iterations does
// not time the heap's first growth to this size.
void BM_LexiconParseOnly(benchmark::State& state) {
    parseBoth();
    for (auto _ : state) parseBoth();
}
BENCHMARK(BM_LexiconParseOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// One whole load on a main thread of its own with the worker pool beside it;
// `blocked` gets the main thread's longest job.
double loadOnce(benchmark::State& state, double* blocked, bool timed = true) {
    const auto& f = files();
    // Kept for the whole run, so that each load finds warm threads and heaps.
    static platform::WorkerPool mainThread(1);
    static platform::WorkerPool workers(1);
    static TimingExecutor main(mainThread);
    main.reset();
    parlowen::CMUDictionary cmu(main, noDictionary(), readBytes);
    platform::FakeUserDefaults defaults;
    platform::text::EnglishLexicalTagger tagger;
    auto phonemizer =
        std::make_unique<KokoroPhonemizer>(KokoroPhonemizer::Services{main, workers, cmu, defaults, tagger},
                                           f.locator(), readBytes);
    std::promise<void> finished;
    const auto start = std::chrono::steady_clock::now();
    auto h = platform::spawn(main, phonemizer->phonemize("bakodi"));
    h.onDone([&finished] { finished.set_value(); });
    finished.get_future().wait();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!h.value()) state.SkipWithError(h.value().error().description.c_str());
    if (blocked) *blocked = main.longestSeconds();
    if (timed) state.PauseTiming();
    // The lexicon is freed on the main thread, outside the measurement.
    std::promise<void> freed;
    mainThread.post([&] {
        phonemizer.reset();
        freed.set_value();
    });
    freed.get_future().wait();
    if (timed) state.ResumeTiming();
    return took;
}

void BM_LexiconLoad(benchmark::State& state) {
    loadOnce(state, nullptr, false);
    for (auto _ : state) benchmark::DoNotOptimize(loadOnce(state, nullptr));
}
BENCHMARK(BM_LexiconLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reports the main thread's longest blocked stretch during a load as its time.
void BM_LexiconLoadMainBlocked(benchmark::State& state) {
    loadOnce(state, nullptr, false);
    for (auto _ : state) {
        double blocked = 0;
        loadOnce(state, &blocked);
        state.SetIterationTime(blocked);
    }
}
// A fixed count: the measured stretches are so short that a minimum time
// would mean hundreds of whole loads.
BENCHMARK(BM_LexiconLoadMainBlocked)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

// ---- Warm conversion ----------------------------------------------------------

struct WarmPhonemizer {
    platform::ManualExecutor main;
    parlowen::CMUDictionary cmu{main, noDictionary(), readBytes};
    platform::FakeUserDefaults defaults;
    platform::text::EnglishLexicalTagger tagger;
    KokoroPhonemizer phonemizer{KokoroPhonemizer::Services{main, main, cmu, defaults, tagger}, files().locator(),
                                readBytes};
    WarmPhonemizer() { run(kSentence); }
    std::string run(std::string text) {
        auto h = platform::spawn(main, phonemizer.phonemize(std::move(text)));
        main.runUntilIdle();
        return h.value() ? *h.value() : std::string();
    }
};

WarmPhonemizer& warm() {
    static WarmPhonemizer w;
    return w;
}

void BM_PhonemizeSentence400Times(benchmark::State& state) {
    auto& w = warm();
    for (auto _ : state)
        for (int i = 0; i < 400; ++i) benchmark::DoNotOptimize(w.run(kSentence));
}
BENCHMARK(BM_PhonemizeSentence400Times)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PhonemizeArticle(benchmark::State& state) {
    auto& w = warm();
    std::string article;
    for (int i = 0; i < 400; ++i) (article += kSentence) += ' ';
    for (auto _ : state) benchmark::DoNotOptimize(w.run(article));
}
BENCHMARK(BM_PhonemizeArticle)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

PARLOWEN_RATIO_TARGET("BM_LexiconLoad/real_time", "BM_LexiconParseOnly/real_time", 2.0);
PARLOWEN_RATIO_TARGET("BM_LexiconLoadMainBlocked/iterations:8/manual_time", "BM_LexiconLoad/real_time", 0.1);
PARLOWEN_RATIO_TARGET("BM_PhonemizeArticle/real_time", "BM_PhonemizeSentence400Times/real_time", 1.3);
