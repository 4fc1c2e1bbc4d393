// The on-device read-aloud engine on the real executors (a one-thread pool as
// the main executor, a pool for the start-up), with a voice model that takes
// a fixed 50 ms per sentence and a player whose sentences last 500 ms. The
// first sentence must start playing within 1.1x the model's 50 ms of
// `speak`; the gap between two sentences must stay within 0.02x a
// sentence's length, because the next sentence is synthesised ahead.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "Parlowen/kokoro/KokoroEngine.h"
#include "Parlowen/kokoro/KokoroWav.h"
#include "bench/BenchMain.h"
#include "platform/runtime/WorkerPool.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kSynthesis = 50ms;
constexpr auto kSentence = 500ms;

// Stands in for the voice model: every sentence takes the same kSynthesis on the executor's timer,
// whatever its length, so first-play time minus 50 ms is the engine's own overhead.
class FixedTimeModel final : public parlowen::KokoroVoiceModel {
public:
    // Reports ready at once and ignores the set it is given, so prewarm waits on nothing but the
    // engine itself.
    platform::Task<platform::Status> initialize(std::optional<std::set<std::string>>) override { return ready(); }
    platform::Task<platform::Result<platform::Bytes>> synthesizeWav(std::string phonemes, std::optional<std::string>,
                                                                    float) override {
        return render(std::move(phonemes));
    }

private:
    static platform::Task<platform::Status> ready() { co_return platform::Status{}; }
    // Takes the phonemes by value so the string lives in the coroutine frame; a reference would
    // dangle once synthesizeWav returns.
    static platform::Task<platform::Result<platform::Bytes>> render(std::string phonemes) {
        (void)co_await platform::sleepFor(kSynthesis);
        // Audio length follows the text but time does not: "abc" gives 6 bytes of value 1 wrapped
        // as a WAV.
        co_return parlowen::makeWav(platform::Bytes(phonemes.size() * 2, 1));
    }
};

struct Models final : parlowen::KokoroVoiceModelFactory {
    std::shared_ptr<parlowen::KokoroVoiceModel> makeEnglish() override { return std::make_shared<FixedTimeModel>(); }
};

// Hands the text back unchanged, so phonemizing adds no measurable time before synthesis.
struct SameText final : parlowen::KokoroPhonemes {
    platform::Task<platform::Result<std::string>> phonemize(std::string text) override { return same(std::move(text)); }
    static platform::Task<platform::Result<std::string>> same(std::string text) { co_return text; }
};

// When each play started and each sentence ended, on the steady clock.
struct Timeline {
    // Play records times on the main executor while readThreeSentences reads them on the benchmark
    // thread, so both sides lock.
    std::mutex mutex;
    // Index i of ends is the end of the sentence whose play is at index i, so plays[i] minus
    // ends[i - 1] is the silence before sentence i.
    std::vector<Clock::time_point> plays, ends;
};

// Plays for kSentence on the executor's timer, then reports the end.
class TimedPlayer final : public platform::AudioFilePlayer {
public:
    TimedPlayer(platform::Executor& ex, Timeline& timeline) : ex_(ex), timeline_(timeline) {}
    bool prepareToPlay() override { return true; }
    // Records the start before arming the timer, so the recorded time is when the engine asked to
    // play.
    bool play() override {
        {
            std::lock_guard lock(timeline_.mutex);
            timeline_.plays.push_back(Clock::now());
        }
        playing_ = true;
        // The end is recorded before the finish handler runs, so time the engine spends starting
        // the next sentence falls inside the measured gap.
        timer_ = ex_.postAfter(kSentence, [this] {
            playing_ = false;
            {
                std::lock_guard lock(timeline_.mutex);
                timeline_.ends.push_back(Clock::now());
            }
            if (handler_) handler_(true);
        });
        return true;
    }
    void pause() override {}
    // Cancelling the timer means a stopped player never records an end or calls the handler.
    void stop() override { timer_.cancel(); }
    bool isPlaying() const override { return playing_; }
    // Matches kSentence, so the engine sees the same length the timer plays.
    double duration() const override { return 0.5; }
    double currentTime() const override { return 0; }
    void setCurrentTime(double) override {}
    void setEnableRate(bool) override {}
    void setRate(float) override {}
    float rate() const override { return 1; }
    void setFinishHandler(FinishHandler handler) override { handler_ = std::move(handler); }

private:
    platform::Executor& ex_;
    Timeline& timeline_;
    platform::ScopedTimer timer_;
    bool playing_ = false;
    FinishHandler handler_;
};

// Path and data are ignored: each open yields a new TimedPlayer sharing one executor and timeline.
struct Players final : platform::AudioFilePlayerFactory {
    Players(platform::Executor& ex, Timeline& timeline) : ex(ex), timeline(timeline) {}
    platform::Result<std::unique_ptr<platform::AudioFilePlayer>> open(const std::filesystem::path&) override {
        return std::unique_ptr<platform::AudioFilePlayer>(new TimedPlayer(ex, timeline));
    }
    platform::Result<std::unique_ptr<platform::AudioFilePlayer>> openData(std::vector<std::uint8_t>) override {
        return open({});
    }
    platform::Executor& ex;
    Timeline& timeline;
};

struct Measurement {
    double firstPlay = 0;  // seconds from speak to the first play
    double worstGap = 0;   // seconds from a sentence's end to the next play
};

// Reads three sentences with a prewarmed engine.
Measurement readThreeSentences() {
    // With one thread in main, the engine is built, driven and destroyed on the same thread that
    // fires the players' timers.
    platform::WorkerPool main(1), workers(2);
    Timeline timeline;
    Models models;
    SameText phonemes;
    Players players(main, timeline);
    parlowen::BootTimeClock clock;
    parlowen::KokoroVoicePackStaging staging({}, {});
    std::unique_ptr<parlowen::KokoroEngine> engine;
    std::promise<void> ready, finished;
    Clock::time_point spoke;
    main.post([&] {
        engine = std::make_unique<parlowen::KokoroEngine>(parlowen::KokoroEngineServices{
            .main = main, .workers = workers, .models = models, .phonemizer = phonemes, .players = players,
            .clock = clock, .voicePacks = staging});
        // Set from the main thread; the benchmark thread blocks on its future until prewarm
        // reports ready.
        engine->onInitializationStatusChange = [&](parlowen::KokoroEngine::InitializationStatus s) {
            if (s == parlowen::KokoroEngine::InitializationStatus::ready) ready.set_value();
        };
        engine->onStateChange = [&](const parlowen::SpeechSynthesisState& s) {
            if (s.kind == parlowen::SpeechSynthesisState::Case::finished) finished.set_value();
        };
        (void)platform::spawn(main, engine->prewarm());
    });
    ready.get_future().wait();
    std::this_thread::sleep_for(20ms);  // the background prewarm of the voice packs settles
    main.post([&] {
        // Taken on the main thread just before speak, so posting latency is not counted in
        // firstPlay.
        spoke = Clock::now();
        engine->speak("First sentence here. Second sentence here. Third sentence here.", "af_heart", 0.5f);
    });
    finished.get_future().wait();
    std::promise<void> gone;
    // The engine is destroyed on its own executor, and the wait ensures no timer still writes the
    // timeline when it is read below.
    main.post([&] {
        engine.reset();
        gone.set_value();
    });
    gone.get_future().wait();
    Measurement m;
    std::lock_guard lock(timeline.mutex);
    // at(0) throws if nothing played, rather than reading an empty vector.
    m.firstPlay = std::chrono::duration<double>(timeline.plays.at(0) - spoke).count();
    // Starts at 1 because the first play has no earlier end; with a single play worstGap stays 0.
    for (std::size_t i = 1; i < timeline.plays.size(); ++i)
        m.worstGap = std::max(m.worstGap, std::chrono::duration<double>(timeline.plays[i] - timeline.ends[i - 1]).count());
    return m;
}

void BM_KokoroFirstPlayAfterSpeak(benchmark::State& state) {
    // Manual time reports the measured figure instead of the whole read, which also includes
    // prewarm and three 500 ms sentences.
    for (auto _ : state) state.SetIterationTime(readThreeSentences().firstPlay);
}
BENCHMARK(BM_KokoroFirstPlayAfterSpeak)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_KokoroWorstGapBetweenSentences(benchmark::State& state) {
    for (auto _ : state) state.SetIterationTime(readThreeSentences().worstGap);
}
BENCHMARK(BM_KokoroWorstGapBetweenSentences)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Baselines: the model's 50 ms and a sentence's 500 ms, each on the same executor timers.
void BM_FixedModelSynthesis(benchmark::State& state) {
    for (auto _ : state) {
        platform::WorkerPool ex(1);
        FixedTimeModel model;
        const auto start = Clock::now();
        std::promise<void> done;
        // Runs the same sleep on the same kind of pool as the engine bench, so the baseline
        // carries the timer's own latency.
        auto h = platform::spawn(ex, model.synthesizeWav("x", std::nullopt, 1));
        h.onDone([&done] { done.set_value(); });
        done.get_future().wait();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
BENCHMARK(BM_FixedModelSynthesis)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_SentenceLength(benchmark::State& state) {
    // A constant 0.5 s per iteration, giving the gap ratio a fixed denominator.
    for (auto _ : state) state.SetIterationTime(std::chrono::duration<double>(kSentence).count());
}
BENCHMARK(BM_SentenceLength)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// With a 50 ms baseline, the first play must come within about 55 ms of speak.
PARLOWEN_RATIO_TARGET("BM_KokoroFirstPlayAfterSpeak/iterations:3/manual_time",
                      "BM_FixedModelSynthesis/iterations:3/manual_time", 1.1);
// 0.02 of a 500 ms sentence allows about 10 ms of silence between sentences.
PARLOWEN_RATIO_TARGET("BM_KokoroWorstGapBetweenSentences/iterations:3/manual_time",
                      "BM_SentenceLength/iterations:3/manual_time", 0.02);

}  // namespace
