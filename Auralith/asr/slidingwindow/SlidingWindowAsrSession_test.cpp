/*
 * Drives sessions on the fixture's executor, using a loader that counts its calls and can be told
 * to fail. The tests check that one load serves every source, that repeated and overlapping
 * creations share one object, and that a failed load changes nothing. They also check that
 * `cleanup` cancels streams, resets engines and forces a later reload.
 */
#include "Auralith/asr/slidingwindow/SlidingWindowAsrSession.h"

#include <gtest/gtest.h>

#include "Auralith/asr/slidingwindow/testing/SlidingWindowFixture.h"
#include "Auralith/asr/streaming/testing/NemotronModels.h"

namespace auralith {
namespace {

using namespace ::auralith::testing;

class SlidingWindowSessionTest : public SlidingWindowFixture {
protected:
    // Counts every attempt, including failing ones, before deciding the outcome. The failure's
    // description is what test 416 expects to reach the caller.
    static platform::Task<platform::Result<AsrModels>> loadFrom(SlidingWindowSessionTest* self) {
        ++self->loads_;
        if (self->failLoad_) co_return platform::fail(platform::Error::make("Fake", 9, "offline", "no network"));
        co_return self->models();
    }

    std::shared_ptr<SlidingWindowAsrSession> session() {
        SlidingWindowAsrSessionDependencies deps;
        deps.executor = &ex_;
        // Captures the fixture by pointer, so the fixture must outlive the session's tasks.
        deps.loadAsrModels = [this] { return loadFrom(this); };
        deps.recognisers = dependencies();
        deps.engines.executor = &ex_;
        // Points engine model lookup at the temporary folder. Only models installed there later
        // can load, which is why the microphone engine request below fails.
        deps.engines.environment = platform::Environment({{"XDG_DATA_HOME", data_.path().string()}});
        return SlidingWindowAsrSession::create(std::move(deps));
    }

    int loads_ = 0;
    bool failLoad_ = false;
    ::testsupport::TempDir data_;
};

TEST_F(SlidingWindowSessionTest, OneModelLoadServesEverySourceAndRepeatsReturnTheSameRecogniser) {
    auto s = session();
    EXPECT_TRUE(logs_->contains("Created new SlidingWindowAsrSession"));
    auto mic = run(s->createStream(AudioSource::microphone, SlidingWindowAsrConfig::shortContext()));
    ASSERT_TRUE(mic) << mic.error().description;
    // Asks for the default config but receives the existing short-context recogniser, as the
    // config check two lines down shows.
    auto again = run(s->createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaultValue()));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *mic);
    EXPECT_TRUE(logs_->contains("Stream already exists for source: microphone. Returning existing stream."));
    EXPECT_EQ((*again)->config(), SlidingWindowAsrConfig::shortContext());

    auto system = run(s->createStream(AudioSource::system, SlidingWindowAsrConfig::shortContext()));
    ASSERT_TRUE(system);
    // Two sources were created, yet only one load happened.
    EXPECT_EQ(loads_, 1);
    EXPECT_EQ(logs_->find("Loading ASR models for session...") ? 1 : 0, 1);
    EXPECT_EQ(s->activeStreams().size(), 2u);

    // The two run independently.
    auto micUpdates = (*mic)->transcriptionUpdates();
    auto systemUpdates = (*system)->transcriptionUpdates();
    // Audio goes to the microphone recogniser only; the system recogniser must report nothing.
    feed(**mic, 0, 208000);
    EXPECT_EQ(drain(micUpdates).size(), 1u);
    EXPECT_TRUE(drain(systemUpdates).empty());

    // Removed from the session, still the caller's to finish.
    s->removeStream(AudioSource::microphone);
    EXPECT_TRUE(logs_->contains("Removed stream for source: microphone"));
    EXPECT_EQ(s->stream(AudioSource::microphone), nullptr);
    // The flush window [144,000, 208,000) adds the frame its first window cut off.
    EXPECT_EQ(run((*mic)->finish()).value(), ids(1, 163));
    logs_->clear();
    // A second removal, and removal of an engine never made, both return before logging, so the
    // log stays empty.
    s->removeStream(AudioSource::microphone);
    s->removeEngine(AudioSource::system);
    EXPECT_TRUE(logs_->lines().empty());
}

TEST_F(SlidingWindowSessionTest, OverlappingCreationsForOneSourceShareOneRecogniser) {
    auto s = session();
    // Both creations are spawned before either runs. The second finds the first's pending handle,
    // waits on it and returns the same recogniser.
    auto first = platform::spawn(ex_, s->createStream(AudioSource::system, SlidingWindowAsrConfig::shortContext()));
    auto second = platform::spawn(ex_, s->createStream(AudioSource::system, SlidingWindowAsrConfig::shortContext()));
    ex_.runUntilIdle();
    ASSERT_TRUE(first.done() && second.done());
    ASSERT_TRUE(first.value() && second.value());
    EXPECT_EQ(*first.value(), *second.value());
    EXPECT_EQ(loads_, 1);
    EXPECT_EQ(s->activeStreams().size(), 1u);
}

TEST_F(SlidingWindowSessionTest, AFailedLoadLeavesTheSessionAsItWas) {
    failLoad_ = true;
    auto s = session();
    // Creating the stream triggers the model load, and the loader's error comes back unchanged.
    auto made = run(s->createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaultValue()));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().description, "no network");
    EXPECT_FALSE(s->hasLoadedModels());
    EXPECT_TRUE(s->activeStreams().empty());
}

TEST_F(SlidingWindowSessionTest, EnginesAndCleanup) {
    auto s = session();
    testing::installFakeNemotronModels(*runtime_, data_ / "Auralith" / "Models" / "nemotron-streaming" / "560ms",
                                       testing::smallNemotronMetadata(560, 56));
    // Succeeds because fake 560 ms Nemotron models were just installed under the temporary data
    // folder.
    auto engine = run(s->createEngine(StreamingModelVariant::nemotron560ms, AudioSource::system));
    ASSERT_TRUE(engine) << engine.error().description;
    EXPECT_TRUE(logs_->contains("Creating Nemotron 0.6B (560ms) engine for source: system"));
    EXPECT_EQ(s->engine(AudioSource::system), *engine);
    platform::PcmBuffer buffer(platform::PcmFormat::float32(16000, 1), 10000);
    buffer.setFrameLength(10000);
    EXPECT_TRUE((*engine)->appendAudio(buffer));  // loaded

    // A different variant for the same source still returns the engine that already exists.
    auto again = run(s->createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::system));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *engine);
    EXPECT_TRUE(logs_->contains("Engine already exists for source: system. Returning existing engine."));

    // A variant whose models cannot be fetched: nothing stored.
    auto missing = run(s->createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::microphone));
    EXPECT_FALSE(missing);
    EXPECT_EQ(s->engine(AudioSource::microphone), nullptr);

    auto mic = run(s->createStream(AudioSource::microphone, SlidingWindowAsrConfig::shortContext()));
    ASSERT_TRUE(mic);
    auto updates = (*mic)->transcriptionUpdates();
    // After cleanup the caller's handles remain usable, but the session has forgotten them. The
    // recogniser's update stream has ended, and the engine's transcript was reset to empty.
    run(s->cleanup());
    EXPECT_TRUE(logs_->contains("Cancelled stream for source: microphone"));
    EXPECT_TRUE(logs_->contains("Reset engine for source: system"));
    EXPECT_TRUE(logs_->contains("SlidingWindowAsrSession cleanup complete"));
    EXPECT_TRUE(drain(updates).empty());  // and the stream has ended:
    auto end = run(nextOf(updates));
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->has_value());
    EXPECT_EQ(s->stream(AudioSource::microphone), nullptr);
    EXPECT_EQ(s->engine(AudioSource::system), nullptr);
    EXPECT_FALSE(s->hasLoadedModels());
    EXPECT_EQ((*engine)->currentTranscript(), "");

    // Fresh again: the next stream loads the models anew.
    ASSERT_TRUE(run(s->createStream(AudioSource::system, SlidingWindowAsrConfig::shortContext())));
    // The second load comes from `cleanup` having dropped the models.
    EXPECT_EQ(loads_, 2);
}

}  // namespace
}  // namespace auralith
