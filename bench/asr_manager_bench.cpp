// The recognition manager and its chunk processor:
//  - a chunked run whose chunks each take a fixed 50 ms: a pool of 4 against
//    a pool of 1 on the same audio, at most 0.3x;
//  - a one-hour 48 kHz WAV through the disk-backed path: resident growth at
//    most 1.2x that of a five-minute WAV (the growths are reported as the
//    benchmarks' times, in seconds per GB).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Auralith/asr/AsrManager.h"
#include "Auralith/asr/ChunkProcessor.h"
#include "Auralith/asr/TdtDecoderV3.h"
#include "Auralith/asr/testing/TdtModels.h"
#include "bench/BenchMain.h"
#include "bench/ProcessMemory.h"
#include "bench/TempFolder.h"
#include "bench/ZeroCostAsrModels.h"
#include "platform/ml/Model.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/runtime/WorkerPool.h"

namespace {

using namespace platform::ml;
using auralith::AsrManager;
namespace fs = std::filesystem;

constexpr int kHidden = 1024;
constexpr int kFrames = 188;
constexpr int kBlank = 8192;

const fs::path& folder() { return bench::tempFolder("parlowen-asr-bench"); }

bench::ZeroCostAsr& fakes() {
    // Mostly blank, a token every twelfth frame.
    static const auto made = bench::makeZeroCostAsr(
        folder(), "parlowen-asr-bench-fake",
        {kFrames, kHidden, kBlank, [](int t) { return 5 + (t / 12) % 4; }, {}},
        arrayFeature("audio_signal", DataType::float32, {1, 240000}));
    return *made;
}

std::vector<float> samples(std::size_t count) {
    std::vector<float> s(count);
    for (std::size_t i = 0; i < count; ++i) s[i] = static_cast<float>((i % 97) / 97.0 - 0.5);
    return s;
}

using Clock = std::chrono::steady_clock;

// ---- A chunked run on pools of 4 and of 1 ----------------------------------

// A worker that takes a fixed time per chunk and finds nothing.
platform::Task<platform::Result<AsrManager::SegmentResult>> fixedLatencyWorker(auralith::ChunkProcessor::SegmentCall) {
    // Well under what a real window takes on the full models.
    (void)co_await platform::sleepFor(std::chrono::milliseconds(50));
    co_return AsrManager::SegmentResult{auralith::TdtHypothesis{}, kFrames};
}

void chunked(benchmark::State& state, int pool) {
    if (!fakes().error.empty()) return state.SkipWithError(fakes().error.c_str());
    static platform::WorkerPool workers(4);
    auto manager = AsrManager::create(auralith::ASRConfig(16000, auralith::TdtConfig::defaultValue(), kHidden, pool),
                                      fakes().models, {&workers, &workers, {}, {}});
    // A five-minute recording: 24 chunks.
    const auto audio = std::make_shared<const auralith::ArrayAudioSampleSource>(samples(24 * 206080));
    for (auto _ : state) {
        auralith::ChunkProcessor processor;
        processor.sampleSource = audio;
        processor.totalSamples = audio->sampleCount();
        processor.segmentTranscriber = fixedLatencyWorker;
        std::promise<void> finished;
        auto h = platform::spawn(workers, processor.process(manager, manager->snapshot(), Clock::now(), {}, std::nullopt));
        h.onDone([&finished] { finished.set_value(); });
        finished.get_future().wait();
        if (!h.value()) return state.SkipWithError(h.value().error().description.c_str());
    }
}

void BM_ChunkedPoolOf1(benchmark::State& s) { chunked(s, 1); }
void BM_ChunkedPoolOf4(benchmark::State& s) { chunked(s, 4); }
BENCHMARK(BM_ChunkedPoolOf1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChunkedPoolOf4)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- Resident growth of the disk-backed path -------------------------------

// A silent 16-bit mono WAV of `seconds` at 48 kHz, written sparse (its
// samples take no disk space).
fs::path silentWav(int seconds) {
    const auto path = folder() / ("silence-" + std::to_string(seconds) + ".wav");
    const std::uint32_t rate = 48000, dataBytes = static_cast<std::uint32_t>(seconds) * rate * 2;
    auto le = [](std::string& out, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    std::string header = "RIFF";
    le(header, 36 + dataBytes, 4);
    header += "WAVEfmt ";
    le(header, 16, 4);
    le(header, 1, 2);
    le(header, 1, 2);
    le(header, rate, 4);
    le(header, rate * 2, 4);
    le(header, 2, 2);
    le(header, 16, 2);
    header += "data";
    le(header, dataBytes, 4);
    std::ofstream(path, std::ios::binary).write(header.data(), static_cast<std::streamsize>(header.size()));
    fs::resize_file(path, header.size() + dataBytes);
    return path;
}

void diskBacked(benchmark::State& state, int seconds) {
    if (!fakes().error.empty()) return state.SkipWithError(fakes().error.c_str());
    static platform::WorkerPool workers(4);
    const auto wav = silentWav(seconds);
    for (auto _ : state) {
        auto manager = AsrManager::create(auralith::ASRConfig::defaultValue(), fakes().models,
                                          {&workers, &workers, {}, folder()});
        // The peak is measured from here (writing 5 resets the high-water mark).
        bench::resetPeakResident();
        const std::int64_t before = bench::statusKilobytes("VmRSS:");
        std::promise<void> finished;
        auto h = platform::spawn(workers, manager->transcribeDiskBacked(wav));
        h.onDone([&finished] { finished.set_value(); });
        finished.get_future().wait();
        const std::int64_t peak = bench::statusKilobytes("VmHWM:");
        if (!h.value()) return state.SkipWithError(h.value().error().description.c_str());
        const double growth = double(std::max<std::int64_t>(peak - before, 1)) * 1024;
        state.counters["growth_MB"] = growth / 1e6;
        state.SetIterationTime(growth / 1e9);
    }
    fs::remove(wav);
}

void BM_DiskBackedFiveMinutes(benchmark::State& s) { diskBacked(s, 300); }
void BM_DiskBackedOneHour(benchmark::State& s) { diskBacked(s, 3600); }
BENCHMARK(BM_DiskBackedFiveMinutes)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiskBackedOneHour)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

PARLOWEN_RATIO_TARGET("BM_ChunkedPoolOf4/real_time", "BM_ChunkedPoolOf1/real_time", 0.3);
PARLOWEN_RATIO_TARGET("BM_DiskBackedOneHour/iterations:1/manual_time", "BM_DiskBackedFiveMinutes/iterations:1/manual_time",
                      1.2);
