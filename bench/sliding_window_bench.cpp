// The sliding-window recogniser (default preset) over ten minutes of audio
// streamed in 1024-sample buffers from another thread, on zero-cost
// preprocessor, encoder, prediction and joint networks:
//  - its time from the first buffer sent to `finish` returning, against the
//    same `transcribeSegment` calls made directly, one after another, on the
//    same windows (cut, padded and copied beforehand), at most 1.2x;
//  - `streamAudio` allocates nothing beyond the buffer it is given: the
//    sending thread's allocations over the stream, after its first second,
//    must be none.
// Both figures come from the same streams: recogniser and direct runs
// alternate, and the best of each counts. Model runs hop to the ml layer's
// pool and back in both, as they do in the application.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Auralith/asr/AsrManager.h"
#include "Auralith/asr/testing/TdtModels.h"
#include "Auralith/asr/slidingwindow/SlidingWindowAsrManager.h"
#include "bench/BenchMain.h"
#include "bench/TempFolder.h"
#include "bench/ZeroCostAsrModels.h"
#include "platform/audio/AllocationProbe.h"
#include "platform/ml/Model.h"
#include "platform/runtime/ManualExecutor.h"

namespace {

using namespace platform::ml;
using auralith::AsrManager;
using auralith::SlidingWindowAsrConfig;
using auralith::SlidingWindowAsrManager;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kHidden = 1024;
constexpr int kBlank = 8192;
constexpr std::int64_t kMaxSamples = 432000;  // the default preset's 27 s windows
constexpr int kFrames = 338;                  // their encoder frames
constexpr std::uint32_t kBufferFrames = 1024;
// Brief runs (PARLOWEN_BENCH_BRIEF) only show that everything runs: one minute, one round.
const bool kBrief = std::getenv("PARLOWEN_BENCH_BRIEF") != nullptr;
const std::int64_t kStreamSamples = std::int64_t(kBrief ? 60 : 600) * 16000;
const int kRounds = kBrief ? 1 : 5;

// What the preprocessor was asked, while a check run records it.
struct Call {
    std::int64_t samples = 0;
    std::int64_t actualLength = 0;
    float first = 0, last = 0;  // of the actual audio
    friend bool operator==(const Call&, const Call&) = default;
};
std::mutex g_callsMutex;
std::vector<Call> g_calls;
std::atomic<bool> g_recording{false};

void record(const PredictionRequest& request) {
    if (!g_recording.load(std::memory_order_relaxed)) return;
    const auto audio = *request.inputs.featureValue("audio_signal")->multiArrayValue();
    const auto length =
        static_cast<std::int64_t>(request.inputs.featureValue("audio_length")->multiArrayValue()->getLogical(0));
    Call c{audio.count(), length, static_cast<float>(audio.getLogical(0)),
           static_cast<float>(audio.getLogical(length - 1))};
    std::lock_guard lock(g_callsMutex);
    g_calls.push_back(c);
}

const fs::path& folder() { return bench::tempFolder("parlowen-sliding-window-bench"); }

bench::ZeroCostAsr& fakes() {
    static const auto made = [] {
        auto audio = arrayFeature("audio_signal", DataType::float32, {1, 240000});
        audio.multiArrayConstraint->shapeConstraint.kind = ShapeConstraint::Kind::range;
        audio.multiArrayConstraint->shapeConstraint.sizeRangeForDimension = {SizeRange{1, 1}, SizeRange{1, kMaxSamples}};
        // Mostly blank, a token every twelfth frame; the ids do not repeat within
        // a window, so only genuine repeats are removed at the seams.
        return bench::makeZeroCostAsr(folder(), "parlowen-sliding-window-bench-fake",
                                      {kFrames, kHidden, kBlank, [](int t) { return 5 + t * 7 % 4000; }, record},
                                      std::move(audio));
    }();
    return *made;
}

const std::vector<float>& streamSamples() {
    static const std::vector<float> audio = [] {
        std::vector<float> s(static_cast<std::size_t>(kStreamSamples));
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>((i % 9973) / 9973.0 - 0.5);
        return s;
    }();
    return audio;
}

// ---- The windows the recogniser cuts, made ahead for the direct calls -------

struct Window {
    std::vector<float> samples;  // padded as the recogniser pads it
    int validLength = 0;
    int frames = 0;
    bool isLast = false;
};

std::vector<Window> windowsOf(const std::vector<float>& audio, const SlidingWindowAsrConfig& config) {
    const auto C = static_cast<std::int64_t>(config.chunkSeconds * 16000);
    const auto L = static_cast<std::int64_t>(config.leftContextSeconds * 16000);
    const auto R = static_cast<std::int64_t>(config.rightContextSeconds * 16000);
    const auto total = static_cast<std::int64_t>(audio.size());
    std::vector<Window> windows;
    auto add = [&](std::int64_t from, std::int64_t to, bool isLast) {
        // Only the stream's first window (no tokens yet) is padded to whole frames.
        auto [padded, valid] = AsrManager::padAudioToEncoderFrames(
            std::vector<float>(audio.begin() + from, audio.begin() + to), windows.empty());
        if (padded.size() < std::size_t(AsrManager::kMaxModelSamples)) padded.resize(AsrManager::kMaxModelSamples, 0.0f);
        const int frames = (valid + AsrManager::kEncoderFrameSamples - 1) / AsrManager::kEncoderFrameSamples;
        windows.push_back({std::move(padded), valid, frames, isLast});
    };
    std::int64_t center = 0;
    for (; center + C + R <= total; center += C) add(std::max<std::int64_t>(0, center - L), center + C + R, false);
    while (center < total) {
        const std::int64_t len = std::min(total - center, C);
        add(std::max<std::int64_t>(0, center - L), center + len, center + len >= total);
        center += len;
    }
    return windows;
}

std::vector<Call> callsOf(const std::vector<Window>& windows) {
    std::vector<Call> calls;
    for (const auto& w : windows)
        calls.push_back({static_cast<std::int64_t>(w.samples.size()), w.validLength, w.samples.front(),
                         w.samples[static_cast<std::size_t>(w.validLength - 1)]});
    return calls;
}

// ---- One run of each -------------------------------------------------------

struct Shared {
    platform::ManualExecutor executor;
    std::shared_ptr<auralith::MLArrayCache> cache = std::make_shared<auralith::MLArrayCache>(executor);

    template <class T>
    std::optional<T> run(platform::Task<T> task) {
        auto h = platform::spawn(executor, std::move(task));
        if (!executor.runUntil([&] { return h.done(); }, std::chrono::seconds(600))) return std::nullopt;
        return h.value();
    }
    bool run(platform::Task<void> task) {
        auto h = platform::spawn(executor, std::move(task));
        return executor.runUntil([&] { return h.done(); }, std::chrono::seconds(600));
    }
};

platform::Task<bool> directCalls(std::shared_ptr<AsrManager> manager, const std::vector<Window>* windows) {
    auto state = auralith::TdtDecoderState::make(2);
    if (!state) co_return false;
    for (const auto& w : *windows) {
        auto r = co_await manager->transcribeSegment(std::span<const float>(w.samples), w.validLength, w.frames,
                                                     &*state, 0, 0, w.isLast, std::nullopt);
        if (!r || r->first.ySequence.empty()) co_return false;
    }
    co_return true;
}

// Seconds for the direct calls on `windows`, or a negative value.
double directRun(Shared& shared, const std::vector<Window>& windows) {
    auto manager = AsrManager::create(auralith::ASRConfig::defaultValue(), fakes().models,
                                      {&shared.executor, &shared.executor, shared.cache, {}});
    shared.executor.runUntilIdle();
    const auto start = Clock::now();
    const auto ok = shared.run(directCalls(manager, &windows));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return ok && *ok ? seconds : -1;
}

struct StreamRun {
    std::string error;
    double seconds = 0;
    std::size_t allocations = 0;  // by the sending thread after its first second
    std::size_t updates = 0;
};

platform::Task<std::size_t> countUpdates(platform::Channel<auralith::SlidingWindowTranscriptionUpdate> updates) {
    std::size_t n = 0;
    for (;;) {
        auto next = co_await updates.next();
        if (!next || !*next) co_return n;
        ++n;
    }
}

StreamRun streamRun(Shared& shared) {
    StreamRun r;
    auralith::SlidingWindowAsrDependencies dependencies;
    dependencies.executor = &shared.executor;
    dependencies.asr = {&shared.executor, &shared.executor, shared.cache, {}};
    auto recogniser = SlidingWindowAsrManager::create(SlidingWindowAsrConfig::defaultValue(), dependencies);
    if (auto s = shared.run(recogniser->initialize(*fakes().models)); !s || !*s) {
        r.error = "the recogniser did not initialise";
        return r;
    }
    if (auto s = shared.run(recogniser->start(auralith::AudioSource::microphone)); !s || !*s) {
        r.error = "the recogniser did not start";
        return r;
    }
    auto updates = recogniser->transcriptionUpdates();
    shared.executor.runUntilIdle();

    // The sender's buffers, made and filled beforehand.
    const auto& audio = streamSamples();
    std::vector<platform::PcmBuffer> buffers;
    buffers.reserve(audio.size() / kBufferFrames + 1);
    for (std::size_t at = 0; at < audio.size(); at += kBufferFrames) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(kBufferFrames, audio.size() - at));
        platform::PcmBuffer b(platform::PcmFormat::float32(16000, 1), kBufferFrames);
        std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(at), n, b.floatChannel(0));
        b.setFrameLength(n);
        buffers.push_back(std::move(b));
    }
    const std::size_t warm = 16000 / kBufferFrames;

    std::atomic<bool> sent{false};
    const auto start = Clock::now();
    std::thread sender([&] {
        for (std::size_t i = 0; i < warm && i < buffers.size(); ++i) recogniser->streamAudio(std::move(buffers[i]));
        {
            platform::AllocationProbe probe;
            for (std::size_t i = warm; i < buffers.size(); ++i) recogniser->streamAudio(std::move(buffers[i]));
            r.allocations = probe.count();
        }
        sent = true;
        shared.executor.post([] {});  // wakes the waiting executor
    });
    shared.executor.runUntil([&] { return sent.load(); }, std::chrono::seconds(600));
    sender.join();
    auto text = shared.run(recogniser->finish());
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!text || !*text || (*text)->empty()) {
        r.error = "finish returned no text";
        return r;
    }
    (void)shared.run(recogniser->cleanup());
    if (auto n = shared.run(countUpdates(updates))) r.updates = *n;
    return r;
}

struct Measured {
    std::string error;
    double direct = 0, recogniser = 0;  // the best of the rounds
    std::size_t allocations = 0;        // the most of the rounds
    std::size_t windows = 0;
};

const Measured& measured() {
    static const Measured m = [] {
        Measured out;
        if (!fakes().error.empty()) {
            out.error = fakes().error;
            return out;
        }
        Shared shared;
        const auto windows = windowsOf(streamSamples(), SlidingWindowAsrConfig::defaultValue());
        out.windows = windows.size();

        // A first stream, not timed, shows that the direct calls get the recogniser's very windows.
        g_calls.clear();
        g_recording = true;
        const auto check = streamRun(shared);
        g_recording = false;
        if (!check.error.empty()) {
            out.error = check.error;
            return out;
        }
        if (g_calls != callsOf(windows)) {
            out.error = "the recogniser's windows (" + std::to_string(g_calls.size()) + ") are not the direct calls' (" +
                        std::to_string(windows.size()) + ")";
            return out;
        }
        if (check.updates != windows.size()) {
            out.error = "the recogniser sent " + std::to_string(check.updates) + " updates for " +
                        std::to_string(windows.size()) + " windows";
            return out;
        }

        out.direct = out.recogniser = 1e300;
        for (int round = 0; round < kRounds; ++round) {
            const double direct = directRun(shared, windows);
            if (direct < 0) {
                out.error = "a direct call failed";
                return out;
            }
            const auto stream = streamRun(shared);
            if (!stream.error.empty()) {
                out.error = stream.error;
                return out;
            }
            out.direct = std::min(out.direct, direct);
            out.recogniser = std::min(out.recogniser, stream.seconds);
            out.allocations = std::max(out.allocations, stream.allocations);
        }
        return out;
    }();
    return m;
}

void BM_DirectSegmentCalls(benchmark::State& state) {
    const auto& m = measured();
    if (!m.error.empty()) return state.SkipWithError(m.error.c_str());
    for (auto _ : state) state.SetIterationTime(m.direct);
    state.counters["windows"] = double(m.windows);
}

void BM_SlidingWindowRecogniser(benchmark::State& state) {
    const auto& m = measured();
    if (!m.error.empty()) return state.SkipWithError(m.error.c_str());
    for (auto _ : state) state.SetIterationTime(m.recogniser);
    state.counters["windows"] = double(m.windows);
    state.counters["send_allocations"] = double(m.allocations);
}

// The sender's allocations, apart from the time so that each target shows on
// its own: a target like the ratio, checked in full runs, not in brief ones.
void BM_StreamAudioAllocations(benchmark::State& state) {
    const auto& m = measured();
    if (!m.error.empty()) return state.SkipWithError(m.error.c_str());
    for (auto _ : state) state.SetIterationTime(m.recogniser);
    const auto buffers = std::size_t(kStreamSamples / kBufferFrames - 16000 / kBufferFrames);
    // The sender runs up to the whole stream ahead of the recogniser, so the
    // channel's ring may double (from 16 slots) until it holds every buffer:
    // that many allocations at most, whatever the buffer count; one per
    // buffer, or per few, fails.
    std::size_t ringSizes = 1;
    for (std::size_t slots = 16; slots < buffers; slots *= 2) ++ringSizes;
    state.counters["send_allocations"] = double(m.allocations);
    state.counters["ring_growth_allowance"] = double(ringSizes);
    if (m.allocations > ringSizes && !kBrief)
        state.SkipWithError(("streamAudio allocates: " + std::to_string(m.allocations) + " allocations in " +
                             std::to_string(buffers) + " buffers")
                                .c_str());
}

// Time per stream of ten minutes (one iteration is the best of the rounds).
BENCHMARK(BM_DirectSegmentCalls)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SlidingWindowRecogniser)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamAudioAllocations)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

PARLOWEN_RATIO_TARGET("BM_SlidingWindowRecogniser/iterations:1/manual_time",
                      "BM_DirectSegmentCalls/iterations:1/manual_time", 1.2);
