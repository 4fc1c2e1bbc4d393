// The onboarding microphone meter's level path. On the main executor: one
// level drained from the ring, shifted into the 30 samples and published to
// a subscriber that keeps them (as the bars do), against a bare shift of 30
// floats in the same run. On the audio side: the capture's tap for one
// buffer, level and ring write, which must not allocate.

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>

#include "Parlowen/onboarding/MicMeter.h"
#include "bench/AllocationFree.h"
#include "bench/BenchMain.h"
#include "bench/LevelShift.h"
#include "platform/audio/AudioInputEngine.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/audio/testing/FakeAudioHardware.h"
#include "platform/audio/testing/FakeAudioInputEngine.h"

namespace {

using parlowen::AmplitudeRing;
using parlowen::MicMeter;

using bench::nextLevel;

BENCHMARK(bench::BM_BareShift30)->UseRealTime();

struct Meter {
    platform::ManualExecutor main;
    platform::FakeAudioHardware hardware;
    platform::FakeUserDefaults defaults;
    platform::FakeAudioInputEngine* engine = nullptr;
    MicMeter meter{[this] {
                       auto e = std::make_unique<platform::FakeAudioInputEngine>();
                       engine = e.get();
                       return std::make_unique<parlowen::AudioCapture>(std::move(e), hardware, defaults, main);
                   },
                   main};
};

void BM_ApplyLevelOnMain(benchmark::State& state) {
    Meter m;
    AmplitudeRing::Levels seen{};
    auto subscription = m.meter.samples.subscribe([&](const AmplitudeRing::Levels& levels) { seen = levels; });
    float level = 0;
    auto step = [&] {
        m.meter.levelRing().push(nextLevel(level));
        m.meter.drain();
        benchmark::DoNotOptimize(seen.data());
        benchmark::ClobberMemory();
    };
    if (bench::allocationFree(state, step, "levels"))
        for (auto _ : state) step();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApplyLevelOnMain)->UseRealTime();

void BM_AudioSidePerBuffer(benchmark::State& state) {
    Meter m;
    m.meter.start();
    platform::PcmBuffer buffer(platform::PcmFormat::float32(48000, 1), 1024);
    for (std::uint32_t f = 0; f < 1024; ++f) buffer.setSample(0, f, (f % 7) * 0.01f);
    buffer.setFrameLength(1024);
    auto step = [&] {
        m.engine->deliver(buffer);
        m.meter.levelRing().pop();  // keeps the ring from filling, as the drain does
    };
    if (bench::allocationFree(state, step, "buffers"))
        for (auto _ : state) step();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AudioSidePerBuffer)->UseRealTime();

}  // namespace

PARLOWEN_RATIO_TARGET("BM_ApplyLevelOnMain/real_time", "bench::BM_BareShift30/real_time", 3.0);
