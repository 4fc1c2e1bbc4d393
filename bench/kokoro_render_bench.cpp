// Rendering a Listen Later article in the on-device voice: a 5,000-word
// article, one second of audio per sentence from a voice model that hands
// back a ready WAV and a phonemizer that returns the text, written to a CAF
// of about 15 MB (deleted afterwards). The render must stay within 2× of
// writing the same samples straight to a file, and, since it holds one
// sentence of audio at a time, its resident-memory growth for 5,000 words
// within 1.2× of that for 500. Growth is counted from the first sentence on:
// before it, normalising the text takes memory in proportion to the text
// (about 2 MB at its peak for 5,000 words, freed before the first sentence).
// That freed heap is handed back to the system where the sentences start, so
// the sentences' buffers land on fresh pages in both runs alike rather than
// on whatever the longer text's normalising happened to leave behind.

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

#include "Parlowen/kokoro/KokoroListenLaterRenderer.h"
#include "Parlowen/kokoro/KokoroWav.h"
#include "bench/BenchMain.h"
#include "bench/ProcessMemory.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/runtime/WorkerPool.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kWordsPerSentence = 16;
constexpr std::uint32_t kSentenceFrames = 24000;  // one second at 24 kHz

// One second of a tone as 16-bit little-endian samples.
const platform::Bytes& sentencePcm() {
    static const platform::Bytes pcm = [] {
        platform::Bytes bytes;
        bytes.reserve(kSentenceFrames * 2);
        for (std::uint32_t i = 0; i < kSentenceFrames; ++i) {
            const auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>((i * 37) % 20000 - 10000));
            bytes.push_back(static_cast<std::uint8_t>(s & 0xff));
            bytes.push_back(static_cast<std::uint8_t>(s >> 8));
        }
        return bytes;
    }();
    return pcm;
}

class SecondPerSentence final : public parlowen::KokoroVoiceModel {
public:
    platform::Task<platform::Status> initialize(std::optional<std::set<std::string>>) override { return ready(); }
    platform::Task<platform::Result<platform::Bytes>> synthesizeWav(std::string, std::optional<std::string>,
                                                                    float) override {
        return wav();
    }

private:
    static platform::Task<platform::Status> ready() { co_return platform::Status{}; }
    static platform::Task<platform::Result<platform::Bytes>> wav() {
        static const platform::Bytes made = parlowen::makeWav(sentencePcm());
        co_return made;
    }
};

struct Models final : parlowen::KokoroVoiceModelFactory {
    std::shared_ptr<parlowen::KokoroVoiceModel> makeEnglish() override { return std::make_shared<SecondPerSentence>(); }
};

// Returns the text. When measuring memory, its first call marks where the
// render's sentence loop starts: free heap is returned to the system, then
// the resident size is read and the high-water mark reset from there.
struct SameText final : parlowen::KokoroPhonemes {
    bool measuring = false;
    std::int64_t loopStartKilobytes = -1;
    platform::Task<platform::Result<std::string>> phonemize(std::string text) override {
        if (measuring && loopStartKilobytes < 0) {
            ::malloc_trim(0);
            bench::resetPeakResident();
            loopStartKilobytes = bench::statusKilobytes("VmRSS:");
        }
        return same(std::move(text));
    }
    static platform::Task<platform::Result<std::string>> same(std::string text) { co_return text; }
};

// `count` words in sentences of sixteen, paragraphs of five sentences.
std::string article(int count) {
    static const char* words[] = {"the",   "morning", "train",   "carried", "quiet", "readers", "across",
                                  "a",     "river",   "where",   "old",     "bridges", "stood", "between",
                                  "market", "towns",  "and",     "green",   "fields",  "under", "clouds"};
    std::string text;
    for (int i = 0; i < count; ++i) {
        std::string word = words[(i * 7 + i / 3) % std::size(words)];
        if (i % kWordsPerSentence == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
        text += word;
        if (i % (5 * kWordsPerSentence) == 5 * kWordsPerSentence - 1) text += ".\n\n";
        else text += i % kWordsPerSentence == kWordsPerSentence - 1 ? ". " : " ";
    }
    return text;
}

fs::path caches() {
    static const fs::path path = fs::temp_directory_path() / ("parlowen-kokoro-render-bench-" + std::to_string(::getpid()));
    return path;
}

struct Rendered {
    double seconds = 0;
    double megabytes = 0;
    std::int64_t growthKilobytes = 0;
};

// The worker every render runs on, one for the whole run as the application
// has one pool for its life. A pool made per render started a new thread
// each time, whose stack and allocator arena moved the resident figures by
// up to a few hundred kilobytes from one render to the next.
platform::WorkerPool& workers() {
    static platform::WorkerPool pool(1);
    return pool;
}

// Renders `words` words with a fresh renderer whose voice model has already
// started (a first, short render), so the measurement sees only the article.
// `measureMemory` marks the loop's start (untimed work, so not when timing).
platform::Result<Rendered> render(int words, bool measureMemory) {
    platform::ManualExecutor main;
    platform::WorkerPool& pool = workers();
    parlowen::RenderProgressStore progress(main);
    Models models;
    SameText phonemes;
    parlowen::KokoroListenLaterRenderer renderer(
        0.5f, {.main = main, .workers = pool, .progress = progress, .cache = parlowen::ListenLaterCache(caches()),
               .models = models, .phonemizer = phonemes});
    // The worker may still be unwinding the last task when its result is
    // in: a job queued behind it marks when it is done with this render.
    struct Drain {
        platform::WorkerPool& pool;
        platform::ManualExecutor& main;
        ~Drain() {
            std::atomic<bool> idle{false};
            pool.post([&idle] { idle = true; });
            main.runUntil([&idle] { return idle.load(); });
        }
    } drain{pool, main};
    const auto itemOf = [](std::string text) {
        parlowen::QueueItem item;
        item.id = platform::Uuid::random();
        item.text = std::move(text);
        item.voiceEngine = "kokoro";
        item.voiceID = "af_heart";
        return item;
    };
    const auto once = [&](parlowen::QueueItem item) -> platform::Result<parlowen::ListenLaterRenderResult> {
        auto h = platform::spawn(pool, renderer.render(std::move(item)));
        if (!main.runUntil([&] { return h.done(); }, 300'000ms)) return platform::fail(platform::Error::cancelled());
        return h.value();
    };
    if (auto warm = once(itemOf("Warming up.")); !warm) return platform::fail(warm.error());
    else fs::remove(warm->fileURL.filePath());

    parlowen::QueueItem item = itemOf(article(words));
    phonemes.measuring = measureMemory;
    const auto start = std::chrono::steady_clock::now();
    auto result = once(std::move(item));
    const auto end = std::chrono::steady_clock::now();
    const std::int64_t peak = bench::statusKilobytes("VmHWM:");
    if (!result) return platform::fail(result.error());
    Rendered r;
    r.seconds = std::chrono::duration<double>(end - start).count();
    r.growthKilobytes = std::max<std::int64_t>(peak - phonemes.loopStartKilobytes, 0);
    std::error_code ec;
    r.megabytes = static_cast<double>(fs::file_size(result->fileURL.filePath(), ec)) / 1e6;
    fs::remove(result->fileURL.filePath(), ec);
    return r;
}

std::size_t sentenceCount(int words) { return parlowen::KokoroListenLaterRenderer::sentences(article(words)).size(); }

// The same samples, a second per write, straight into a CAF of the render's
// format; the time taken.
platform::Result<double> writeSamePcmDirectly(std::size_t sentences) {
    static const auto buffer = parlowen::KokoroListenLaterRenderer::makePCMBuffer(sentencePcm());
    fs::create_directories(caches());
    const fs::path file = caches() / "direct.caf";
    const auto start = std::chrono::steady_clock::now();
    auto writer = platform::AudioFileWriter::create(file, platform::AudioFileType::caf, 24000, 1,
                                                    platform::PcmSampleType::int16);
    if (!writer) return platform::fail(writer.error());
    for (std::size_t i = 0; i < sentences; ++i)
        if (auto written = writer->write(*buffer); !written) return platform::fail(written.error());
    (void)writer->close();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fs::remove(file);
    return seconds;
}

// The render and the direct write take turns, round after round, each side
// going first in every other round, so disk and scheduler state on the shared
// machine fall on both alike; each side then reports its median round.
// Brief runs only show that both run.
struct Rounds {
    std::vector<double> render;
    std::vector<double> direct;
    double megabytes = 0;
    std::string error;
};

const Rounds& rounds() {
    static const Rounds made = [] {
        const int count = std::getenv("PARLOWEN_BENCH_BRIEF") ? 1 : 9;
        const std::size_t sentences = sentenceCount(5000);
        Rounds r;
        for (int i = 0; i < 2 * count && r.error.empty(); ++i) {
            if ((i % 2 == 0) == (i / 2 % 2 == 0)) {
                if (auto one = render(5000, false)) {
                    r.render.push_back(one->seconds);
                    r.megabytes = one->megabytes;
                } else {
                    r.error = one.error().description;
                }
            } else if (auto seconds = writeSamePcmDirectly(sentences)) {
                r.direct.push_back(*seconds);
            } else {
                r.error = seconds.error().description;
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

void report(benchmark::State& state, const std::vector<double> Rounds::*side) {
    const Rounds& r = rounds();
    if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
    const std::vector<double>& times = r.*side;
    for (auto _ : state) state.SetIterationTime(median(times));
    state.counters["rounds"] = static_cast<double>(times.size());
    state.counters["fastest_ms"] = *std::min_element(times.begin(), times.end()) * 1e3;
    state.counters["slowest_ms"] = *std::max_element(times.begin(), times.end()) * 1e3;
}

void BM_KokoroRender5000Words(benchmark::State& state) {
    report(state, &Rounds::render);
    state.counters["file_MB"] = rounds().megabytes;
    state.counters["sentences"] = static_cast<double>(sentenceCount(5000));
}
BENCHMARK(BM_KokoroRender5000Words)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_WriteSamePcmDirectly(benchmark::State& state) { report(state, &Rounds::direct); }
BENCHMARK(BM_WriteSamePcmDirectly)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Resident growth in kilobytes, as the iteration "time" so the ratio target
// compares them. A render may hold one sentence of audio, so growth below
// that counts as that: page-sized noise under it is no signal. The two
// lengths take turns over a few rounds, as the timed sides do, and each
// reports its median.
const std::vector<double>& growths(int words) {
    static const std::pair<std::vector<double>, std::vector<double>> made = [] {
        constexpr std::int64_t kOneSentenceKilobytes = kSentenceFrames * 2 / 1000;
        const int count = std::getenv("PARLOWEN_BENCH_BRIEF") ? 1 : 5;
        std::pair<std::vector<double>, std::vector<double>> g;
        for (int i = 0; i < 2 * count; ++i) {
            const bool shortText = (i % 2 == 0) == (i / 2 % 2 == 0);
            auto r = render(shortText ? 500 : 5000, true);
            if (!r) return decltype(g){};
            (shortText ? g.first : g.second)
                .push_back(static_cast<double>(std::max(r->growthKilobytes, kOneSentenceKilobytes)));
        }
        return g;
    }();
    return words == 500 ? made.first : made.second;
}

void growth(benchmark::State& state, int words) {
    const std::vector<double>& kilobytes = growths(words);
    if (kilobytes.empty()) return state.SkipWithError("a render failed");
    for (auto _ : state) state.SetIterationTime(median(kilobytes) / 1e6);
    state.counters["growth_kB"] = median(kilobytes);
    state.counters["largest_kB"] = *std::max_element(kilobytes.begin(), kilobytes.end());
}
void BM_KokoroRenderGrowth500Words(benchmark::State& s) { growth(s, 500); }
void BM_KokoroRenderGrowth5000Words(benchmark::State& s) { growth(s, 5000); }
BENCHMARK(BM_KokoroRenderGrowth500Words)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KokoroRenderGrowth5000Words)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Removes the folder at exit (made first, so the folder's name outlives it).
struct RemoveCaches {
    RemoveCaches() { (void)caches(); }
    ~RemoveCaches() {
        std::error_code ec;
        fs::remove_all(caches(), ec);
    }
} removeCaches;

}  // namespace

PARLOWEN_RATIO_TARGET("BM_KokoroRender5000Words/iterations:1/manual_time",
                      "BM_WriteSamePcmDirectly/iterations:1/manual_time", 2.0);
PARLOWEN_RATIO_TARGET("BM_KokoroRenderGrowth5000Words/iterations:1/manual_time",
                      "BM_KokoroRenderGrowth500Words/iterations:1/manual_time", 1.2);
