// The live-transcript panel's level path: one level pushed through
// LivePartialHUD::pushAmplitude with one subscriber that keeps the levels
// (as the panel's content does), against a bare shift of 30 floats in the
// same run. It runs for every captured buffer and must not allocate.

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>

#include "Parlowen/dictation/LivePartialHUD.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "bench/AllocationFree.h"
#include "bench/BenchMain.h"
#include "bench/LevelShift.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/ui/testing/FakeAnnouncer.h"
#include "platform/audio/testing/FakeAudioHardware.h"

namespace {

using parlowen::AmplitudeRing;

class NoWindow final : public parlowen::LivePartialHUDPanel {
public:
    double width() const override { return 540; }
    double height() const override { return 200; }
    void setTopLeft(platform::ui::Point) override {}
    void orderFrontRegardless() override {}
    void orderOut() override {}
    bool isVisible() const override { return false; }
    bool isKeyWindow() const override { return false; }
    bool applicationIsActive() const override { return false; }
    std::optional<platform::ui::Rect> mainScreenVisibleFrame() const override { return std::nullopt; }
};

using bench::nextLevel;

BENCHMARK(bench::BM_BareShift30)->UseRealTime();

void BM_PushAmplitude(benchmark::State& state) {
    platform::ManualExecutor main;
    platform::FakeAudioHardware hardware;
    parlowen::AudioDeviceCatalog catalog(hardware, main);
    platform::FakeUserDefaults defaults;
    parlowen::PreferencesStore preferences(defaults, {});
    platform::ui::FakeAnnouncer announcer;
    parlowen::LivePartialHUD hud(preferences, catalog, main, announcer,
                                 [](parlowen::LivePartialHUD&, parlowen::LivePartialHUD::SelectionCallback) {
                                     return std::make_unique<NoWindow>();
                                 });
    // One subscriber keeping the levels, as a view would.
    AmplitudeRing::Levels seen{};
    auto subscription = hud.model().amplitudes.subscribe([&](const AmplitudeRing::Levels& levels) { seen = levels; });
    float level = 0;
    auto step = [&] {
        hud.pushAmplitude(nextLevel(level));
        benchmark::DoNotOptimize(seen.data());
        benchmark::ClobberMemory();
    };
    if (bench::allocationFree(state, step, "levels"))
        for (auto _ : state) step();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PushAmplitude)->UseRealTime();

}  // namespace

PARLOWEN_RATIO_TARGET("BM_PushAmplitude/real_time", "bench::BM_BareShift30/real_time", 3.0);
