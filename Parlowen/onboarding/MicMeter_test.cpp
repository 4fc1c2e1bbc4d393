/*
 * Drives MicMeter against the onboarding fixture's fake input engine. Levels come from buffers
 * pushed on a worker thread, the worker is joined, and then the main executor is advanced so the
 * drain timer moves them into `samples`. The tests cover four things: each level's order and its
 * one published change, repeated start and stop calls, starts that fail, and destroying the meter
 * while levels are still arriving. A separate test checks LevelRing's counters across several
 * wraps.
 */
#include "Parlowen/onboarding/MicMeter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "Parlowen/onboarding/testing/OnboardingFixture.h"
#include "platform/audio/testing/FakeAudioInputEngine.h"

namespace parlowen {
namespace {

using namespace std::chrono_literals;
using platform::PcmBuffer;
using platform::PcmFormat;

// A 1024-frame mono buffer whose level reads `rms` (a square wave of that amplitude).
PcmBuffer bufferOf(double rms) {
    // Every frame has magnitude `rms` with alternating sign, so the root mean square is exactly
    // `rms`, e.g. 0.1 gives 0.1.
    PcmBuffer b(PcmFormat::float32(48000, 1), 1024);
    for (std::uint32_t f = 0; f < 1024; ++f) b.setSample(0, f, static_cast<float>(f % 2 ? rms : -rms));
    b.setFrameLength(1024);
    return b;
}

class MicMeterTest : public onboardingtest::OnboardingFixture {
protected:
    std::unique_ptr<MicMeter> meter = std::make_unique<MicMeter>(meterCaptures(), main);
    const std::vector<float> flat = std::vector<float>(30, 0.0f);

    // Levels from the audio side on a worker thread, then one drain interval on the main executor.
    void speak(std::vector<double> rms) {
        std::vector<PcmBuffer> buffers;
        for (double r : rms) buffers.push_back(bufferOf(r));
        meterEngine->pushFromWorker(std::move(buffers));
        // Joining first puts every level in the ring before the timer fires, so one drain sees all
        // of them and applies them in order.
        meterEngine->joinWorker();
        main.advance(MicMeter::kDrainInterval);
    }
};

TEST_F(MicMeterTest, HoldsThirtyLevelsOldestFirstWithOneChangePerLevel) {
    EXPECT_EQ(meter->samples.toVector(), flat);
    EXPECT_FALSE(meter->running());
    std::vector<std::vector<float>> changes;
    bool first = true;
    // The first call is skipped through `first`, so `changes` holds only the calls that follow;
    // four spoken levels must leave exactly four entries.
    auto sub = meter->samples.subscribe([&](const AmplitudeRing::Levels& s) {
        if (!std::exchange(first, false)) changes.emplace_back(s.begin(), s.end());
    });

    meter->start();
    ASSERT_TRUE(meter->running());
    // 0 dBFS reads 1, -20 dBFS 0.6, -40 dBFS 0.2, silence 0.
    speak({1.0, 0.1, 0.01, 0.0});
    ASSERT_EQ(changes.size(), 4u);
    for (const auto& c : changes) EXPECT_EQ(c.size(), 30u);
    // The newest change ends with the four levels just spoken, oldest first.
    const std::vector<float> last(changes.back().end() - 4, changes.back().end());
    EXPECT_NEAR(last[0], 1.0f, 1e-3);
    EXPECT_NEAR(last[1], 0.6f, 1e-3);
    EXPECT_NEAR(last[2], 0.2f, 1e-3);
    EXPECT_NEAR(last[3], 0.0f, 1e-3);
    EXPECT_NEAR(changes[0].back(), 1.0f, 1e-3);  // each level is its own change, newest last

    // Thirty more push the first ones out at the front.
    speak(std::vector<double>(29, 0.1));
    auto samples = meter->samples.toVector();
    ASSERT_EQ(samples.size(), 30u);
    EXPECT_NEAR(samples.front(), 0.0f, 1e-3);  // the silence, the oldest left
    EXPECT_NEAR(samples.back(), 0.6f, 1e-3);

    meter->stop();
    EXPECT_FALSE(meter->running());
    // Stopping resets `samples` to the 30 zeros of `flat`.
    EXPECT_EQ(meter->samples.toVector(), flat);
    EXPECT_EQ(meterEngine->stopCount(), 1);
    // Nothing drains once stopped.
    const auto before = changes.size();
    main.advance(1s);
    EXPECT_EQ(changes.size(), before);
    // No pending timer shows that stop cancelled the drain timer.
    EXPECT_EQ(main.pendingTimers(), 0u);
}

TEST_F(MicMeterTest, StartIsIdempotentAndStopWhenStoppedDoesNothing) {
    meter->stop();
    // A stop on a meter that never ran must not reach the engine.
    EXPECT_EQ(meterEngine->stopCount(), 0);
    meter->start();
    meter->start();
    EXPECT_EQ(meterEngine->startCount(), 1);
    EXPECT_EQ(main.pendingTimers(), 1u);  // one drain timer
    EXPECT_EQ(metersMade, 1);
}

TEST_F(MicMeterTest, AStartThatFailsLeavesTheMeterStoppedFlatAndSilent) {
    struct Case {
        const char* name;
        std::function<void(platform::FakeAudioInputEngine&)> breakIt;
    } cases[] = {
        {"engine", [](auto& e) { e.failStartWith(platform::Error::make("test", 1, "down", "engine down")); }},
        {"format", [](auto& e) { e.setDefaultFormat(PcmFormat::float32(0, 1)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        meter = std::make_unique<MicMeter>(meterCaptures(), main);
        c.breakIt(*meterEngine);
        logs->clear();
        meter->start();
        EXPECT_FALSE(meter->running());
        EXPECT_EQ(meter->samples.toVector(), flat);
        EXPECT_EQ(main.pendingTimers(), 0u);
        // Only info-level lines may appear, and the error's text must not be logged at all.
        for (const auto& line : logs->lines()) EXPECT_EQ(line.level, platform::LogLevel::info) << line.message;
        EXPECT_FALSE(logs->contains("down"));
    }
}

TEST_F(MicMeterTest, LevelsArrivingWhileOrAfterTheMeterGoesAreDropped) {
    meter->start();
    // 400 buffers are more than the ring's 256 slots, so levels can be dropped when it is full,
    // and the worker may still be pushing when the meter is reset.
    std::vector<PcmBuffer> buffers(400, bufferOf(0.5));
    meterEngine->pushFromWorker(std::move(buffers));
    main.advance(MicMeter::kDrainInterval);  // some may be in the ring, some still coming
    meter.reset();                           // waits for a running tap; later levels find no tap
    main.advance(1s);
    EXPECT_EQ(main.pendingTimers(), 0u);
}

TEST(LevelRing, KeepsOrderAcrossTheWrapAndDropsWhenFull) {
    LevelRing ring;
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < LevelRing::kCapacity; ++i) EXPECT_TRUE(ring.push(static_cast<float>(i)));
        // After 256 pushes the 257th is refused and leaves the contents unchanged.
        EXPECT_FALSE(ring.push(-1));
        // Three rounds move both counters to 768, so the indices wrap the 256-slot array and order
        // must survive each wrap.
        for (std::size_t i = 0; i < LevelRing::kCapacity; ++i) EXPECT_EQ(ring.pop(), static_cast<float>(i));
        EXPECT_EQ(ring.pop(), std::nullopt);
    }
    ring.push(1);
    // Clearing drops the queued level, so the next pop finds nothing.
    ring.clear();
    EXPECT_EQ(ring.pop(), std::nullopt);
}

}  // namespace
}  // namespace parlowen
