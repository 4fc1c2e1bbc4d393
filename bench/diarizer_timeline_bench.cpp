// One hour of streaming diarization in 0.48 s steps: 7,500 addChunk calls of
// 6 finalized and 7 tentative frames for 4 speakers, with turn-taking speech.
//
// Growth: the time of the last 100 calls of the hour against the first 100
// of a fresh timeline, so that no step copies or rescans what is stored.
// Readers: the whole hour with a thread polling every speaker's segments
// against the hour without it, so that readers do not stall the writer.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <memory>
#include <thread>
#include <vector>

#include "Auralith/diarization/DiarizerTimeline.h"
#include "bench/BenchMain.h"

namespace {

using auralith::DiarizerTimeline;
using auralith::DiarizerTimelineConfig;

constexpr int kSteps = 7500;
constexpr int kSpeakers = 4;
constexpr int kFinalized = 6;
constexpr int kTentative = 7;
constexpr int kWindow = 100;

struct Hour {
    std::vector<std::vector<float>> finalized;
    std::vector<std::vector<float>> tentative;

    // Frame f: one speaker holds the floor for 40 frames, the next one
    // answers briefly (8 frames overlapping the turn's end), then a gap.
    static float probability(int frame, int speaker) {
        const int turn = frame / 40;
        const int within = frame % 40;
        if (speaker == turn % kSpeakers && within < 34) return 0.92f;
        if (speaker == (turn + 1) % kSpeakers && within >= 28 && within < 36) return 0.71f;
        return 0.05f;
    }

    Hour() {
        for (int step = 0; step < kSteps; ++step) {
            std::vector<float> f, t;
            for (int i = 0; i < kFinalized; ++i)
                for (int s = 0; s < kSpeakers; ++s) f.push_back(probability(step * kFinalized + i, s));
            for (int i = 0; i < kTentative; ++i)
                for (int s = 0; s < kSpeakers; ++s) t.push_back(probability((step + 1) * kFinalized + i, s));
            finalized.push_back(std::move(f));
            tentative.push_back(std::move(t));
        }
    }
};

const Hour& hour() {
    static const Hour h;
    return h;
}

std::shared_ptr<DiarizerTimeline> freshTimeline() { return *DiarizerTimeline::create(DiarizerTimelineConfig(4, 0.08f)); }

bool feed(DiarizerTimeline& timeline, int from, int to) {
    const auto& h = hour();
    for (int step = from; step < to; ++step)
        if (!timeline.addChunk(h.finalized[step], h.tentative[step])) return false;
    return true;
}

using Clock = std::chrono::steady_clock;
constexpr int kTrials = 3;

// The machine is shared: each iteration reports the best of a few trials, so
// that a trial preempted by another process does not count.
template <class Trial>
void reportBestOf(benchmark::State& state, Trial trial) {
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i < kTrials; ++i) {
        auto seconds = trial();
        if (!seconds) {
            state.SkipWithError("a step was refused");
            return;
        }
        best = std::min(best, *seconds);
    }
    state.SetIterationTime(best);
}

struct HourTimes {
    double first = 0;  // the first 100 calls
    double last = 0;   // the last 100 calls
    double whole = 0;
};

// One hour on a fresh timeline, timing its first and last 100 calls and the
// whole. The timeline is torn down outside the measured stretch.
std::optional<HourTimes> timeHour(std::shared_ptr<DiarizerTimeline>& timeline, bool withReader) {
    timeline = freshTimeline();
    std::atomic<bool> done{false};
    std::size_t seen = 0;
    std::thread reader;
    if (withReader)
        reader = std::thread([&done, &seen, t = timeline] {
            while (!done.load(std::memory_order_relaxed)) {
                for (const auto& [slot, speaker] : t->speakers())
                    seen += speaker->finalizedSegments().size() + speaker->tentativeSegments().size();
                std::this_thread::yield();
            }
        });
    const auto seconds = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double>(b - a).count();
    };
    const auto start = Clock::now();
    bool fed = feed(*timeline, 0, kWindow);
    const auto firstEnd = Clock::now();
    fed = fed && feed(*timeline, kWindow, kSteps - kWindow);
    const auto lastStart = Clock::now();
    fed = fed && feed(*timeline, kSteps - kWindow, kSteps);
    const auto end = Clock::now();
    done = true;
    if (reader.joinable()) reader.join();
    benchmark::DoNotOptimize(seen);
    if (!fed) return std::nullopt;
    return HourTimes{seconds(start, firstEnd), seconds(lastStart, end), seconds(start, end)};
}

template <class Pick>
void runHours(benchmark::State& state, bool withReader, Pick pick) {
    hour();
    std::shared_ptr<DiarizerTimeline> timeline;
    for (auto _ : state)
        reportBestOf(state, [&]() -> std::optional<double> {
            auto times = timeHour(timeline, withReader);
            if (!times) return std::nullopt;
            return pick(*times);
        });
}

void BM_TimelineFirstSteps(benchmark::State& state) {
    runHours(state, false, [](const HourTimes& t) { return t.first; });
}
BENCHMARK(BM_TimelineFirstSteps)->Iterations(5)->UseManualTime();

void BM_TimelineLastSteps(benchmark::State& state) {
    runHours(state, false, [](const HourTimes& t) { return t.last; });
}
BENCHMARK(BM_TimelineLastSteps)->Iterations(5)->UseManualTime();

void BM_TimelineHour(benchmark::State& state) {
    runHours(state, false, [](const HourTimes& t) { return t.whole; });
}
BENCHMARK(BM_TimelineHour)->Iterations(5)->UseManualTime();

void BM_TimelineHourWithReader(benchmark::State& state) {
    runHours(state, true, [](const HourTimes& t) { return t.whole; });
}
BENCHMARK(BM_TimelineHourWithReader)->Iterations(5)->UseManualTime();

PARLOWEN_RATIO_TARGET("BM_TimelineLastSteps/iterations:5/manual_time", "BM_TimelineFirstSteps/iterations:5/manual_time",
                      1.2);
PARLOWEN_RATIO_TARGET("BM_TimelineHourWithReader/iterations:5/manual_time", "BM_TimelineHour/iterations:5/manual_time",
                      1.5);

}  // namespace
