// The LS-EEND diarizer and its speaker enrolment on the test runtime's fake
// (see LSEENDTestModel_testing.h): a speaker's tone shows as that speaker's
// segment at the tone's time, speaker 3's values count the model calls, so
// warm-up, state swaps and restored snapshots show in the timeline.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "Auralith/diarization/DiarizerContract.h"
#include "Auralith/diarization/lseend/LSEENDDiarizer.h"
#include "Auralith/diarization/lseend/LSEENDError.h"
#include "Auralith/diarization/lseend/testing/LSEENDModels.h"
#include "platform/log/CaptureSink.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using testing::LseendTurn;

// Reduces a segment to its slot and frame bounds, so that whole timelines can be compared and
// printed by gtest.
struct Seg {
    std::int64_t slot, start, end;
    friend bool operator==(const Seg&, const Seg&) = default;
};
std::ostream& operator<<(std::ostream& os, const Seg& s) {
    return os << "{" << s.slot << ": " << s.start << "-" << s.end << "}";
}

// For each speaker in the order `speakers()` gives, finalized segments come before tentative ones,
// so two timelines compare equal only with the same segments in the same order.
std::vector<Seg> segmentsOf(const DiarizerTimeline& timeline) {
    std::vector<Seg> out;
    for (const auto& [slot, speaker] : timeline.speakers()) {
        for (const auto& s : speaker->finalizedSegments()) out.push_back({slot, s.startFrame, s.endFrame});
        for (const auto& s : speaker->tentativeSegments()) out.push_back({slot, s.startFrame, s.endFrame});
    }
    return out;
}

// Each tone as a segment of its speaker, give or take a frame at each end.
void expectTurns(const DiarizerTimeline& timeline, const std::vector<LseendTurn>& turns, std::int64_t shift = 0) {
    // The size check fails on any extra segment, so each turn must be matched and nothing else may
    // appear.
    const auto segments = segmentsOf(timeline);
    ASSERT_EQ(segments.size(), turns.size()) << ::testing::PrintToString(segments);
    for (const auto& turn : turns) {
        // 0.02 s frames are 50 per second. For example, a turn from 0.5 s to 1.5 s is expected at
        // frames 25 to 75, plus `shift`.
        const auto start = static_cast<std::int64_t>(std::llround(turn.start * 50)) + shift;
        const auto end = static_cast<std::int64_t>(std::llround(turn.end * 50)) + shift;
        const bool found = std::any_of(segments.begin(), segments.end(), [&](const Seg& s) {
            return s.slot == turn.speaker && std::abs(s.start - start) <= 1 && std::abs(s.end - end) <= 1;
        });
        EXPECT_TRUE(found) << "speaker " << turn.speaker << " " << start << "-" << end << " in "
                           << ::testing::PrintToString(segments);
    }
}

// Speaker 3's value of each timeline frame, as a call number.
std::vector<int> callsOf(const DiarizerTimeline& timeline) {
    // Predictions are flat with four speakers per frame, so index 3, 7, 11 and so on are speaker
    // 3. The fake encodes a call number there as a multiple of 1/4096.
    const auto p = timeline.finalizedPredictions();
    std::vector<int> out;
    for (std::size_t i = 3; i < p.size(); i += 4) out.push_back(static_cast<int>(std::lround(p[i] * 4096)));
    return out;
}

class LSEENDDiarizerTest : public ::testing::Test {
protected:
    LSEENDDiarizerTest() {
        config_.minFramesOn = 3;
        platform::setRedactPrivate(false);  // log lines are compared whole
    }
    ~LSEENDDiarizerTest() override { platform::setRedactPrivate(true); }

    std::shared_ptr<LSEENDModel> model(const LSEENDMetadata& m = testing::lseendTestMetadata(),
                                       const char* behaviour = testing::kLseendFake) {
        // The counter gives every model its own bundle path, so no two models in one test share
        // files.
        const fs::path bundle = dir_ / ("m" + std::to_string(bundles_++) + ".mlmodelc");
        EXPECT_TRUE(fake_.writeBundle(bundle, m, behaviour));
        auto loaded = LSEENDModel::make(bundle, ml::ComputeUnits::cpuOnly);
        EXPECT_TRUE(loaded.has_value()) << loaded.error().description;
        return *loaded;
    }
    std::unique_ptr<LSEENDDiarizer> diarizer(const LSEENDMetadata& m = testing::lseendTestMetadata(),
                                             const char* behaviour = testing::kLseendFake) {
        auto made = LSEENDDiarizer::make(model(m, behaviour), config_);
        EXPECT_TRUE(made.has_value()) << made.error().description;
        return std::move(*made);
    }

    testing::LseendFakeRuntime fake_;
    testsupport::TempDir dir_;
    DiarizerTimelineConfig config_;
    int bundles_ = 0;
    // Each turn lists the speaker, then its start and end in seconds. `audio_` is 5 s long, so
    // 5000 samples at 1000 Hz.
    const std::vector<LseendTurn> turns_{{0, 0.5, 1.5}, {1, 1.7, 2.5, 0.2f}, {2, 3.0, 3.6}, {0, 3.7, 4.5}};
    const std::vector<float> audio_ = testing::lseendAudio(5, turns_);
};

TEST_F(LSEENDDiarizerTest, StreamingPutsEachTurnOnItsSpeakerAfterTheWarmUp) {
    auto d = diarizer();
    EXPECT_TRUE(d->isAvailable());
    EXPECT_EQ(d->targetSampleRate(), 1000);
    EXPECT_EQ(d->numSpeakers(), 4);
    EXPECT_DOUBLE_EQ(*d->modelFrameHz(), 1.0 / static_cast<double>(0.02f));
    EXPECT_EQ(d->timeline()->config().numSpeakers, 4);
    EXPECT_EQ(d->timeline()->config().frameDurationSeconds, 0.02f);
    EXPECT_EQ(d->timeline()->config().minFramesOn, 3);  // the rest of the given config stays

    std::int64_t handed = 0;
    // 137-sample pieces do not divide the 40-sample chunk, so they keep straddling chunk
    // boundaries in the buffer.
    for (std::size_t i = 0; i < audio_.size(); i += 137) {
        auto update = d->process(std::span(audio_).subspan(i, std::min<std::size_t>(137, audio_.size() - i)), std::nullopt);
        ASSERT_TRUE(update.has_value()) << update.error().description;
        if (*update) {
            EXPECT_EQ((*update)->chunkResult.tentativeFrameCount(), 0);  // every frame is final
            handed += (*update)->chunkResult.finalizedFrameCount();
        }
        // The frame count must equal the sum of every update's frames, so no frame is reported
        // twice or missed.
        EXPECT_EQ(d->numFramesProcessed(), handed);
    }
    auto last = d->finalizeSession();
    ASSERT_TRUE(last.has_value());
    if (*last) handed += (*last)->chunkResult.finalizedFrameCount();
    EXPECT_EQ(d->numFramesProcessed(), handed);
    EXPECT_EQ(handed, 251);  // 5 s of frames and the one the flush's padding completes
    expectTurns(*d->timeline(), turns_);

    // Timeline frame n is output frame n + 1 of the model: the first call
    // gives one frame, each later one two.
    const auto calls = callsOf(*d->timeline());
    ASSERT_EQ(calls.size(), 251u);
    // 251 frames means 126 calls: one frame from the first, two from each of the other 125. For
    // example, frames 0, 1, 2 and 3 come from calls 1, 2, 2 and 3.
    for (std::size_t n = 0; n < calls.size(); ++n) ASSERT_EQ(calls[n], static_cast<int>((n + 1) / 2 + 1)) << n;

    // Finalized once: the second call reports nothing.
    auto again = d->finalizeSession();
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
}

TEST_F(LSEENDDiarizerTest, PiecesOfOneSampleGiveTheTimelineOfOnePiece) {
    auto whole = diarizer();
    ASSERT_TRUE(whole->process(audio_, std::nullopt));
    ASSERT_TRUE(whole->finalizeSession());
    auto pieces = diarizer();
    // 1000.0 equals the model's rate, so these samples go through the pending buffer as if no rate
    // had been given.
    for (float sample : audio_) ASSERT_TRUE(pieces->addAudio(std::span(&sample, 1), 1000.0));
    ASSERT_TRUE(pieces->process());
    ASSERT_TRUE(pieces->finalizeSession());
    EXPECT_EQ(pieces->timeline()->finalizedPredictions(), whole->timeline()->finalizedPredictions());
    EXPECT_EQ(segmentsOf(*pieces->timeline()), segmentsOf(*whole->timeline()));
}

// Pieces smaller than a chunk wait in the diarizer before the front end gets
// them: every operation after such pieces sees what it sees after one piece,
// and the streams that drop the audio drop them too.
TEST_F(LSEENDDiarizerTest, EveryOperationSeesAudioAddedInSmallPieces) {
    // Both cuts end part way into a chunk: one in a turn, one in a pause (where
    // a silent enrolment sample finds nobody).
    constexpr std::size_t inATurn = 2010, inAPause = 2810;
    struct Case {
        const char* what;
        std::size_t cut;
        std::function<void(LSEENDDiarizer&, std::span<const float> rest)> then;
    };
    const std::vector<Case> cases{
        {"finalizeSession", inATurn, [](LSEENDDiarizer& d, auto) { ASSERT_TRUE(d.finalizeSession()); }},
        {"resampled audio after them", inATurn,
         [](LSEENDDiarizer& d, auto rest) {
             // 2000 Hz differs from the model's rate, so the 10 buffered samples must be forwarded
             // ahead of this resampled audio.
             ASSERT_TRUE(d.addAudio(rest.first(1000), 2000.0));
             ASSERT_TRUE(d.finalizeSession());
         }},
        {"a rejected enrolment", inAPause,
         [](LSEENDDiarizer& d, auto rest) {
             // 1.5 s of silence has no segment, so the trial rejects it and everything must be
             // restored.
             auto rejected = d.enrollSpeaker(std::vector<float>(1500, 0.0f), std::nullopt, "Ann", false);
             ASSERT_TRUE(rejected.has_value());
             EXPECT_EQ(*rejected, nullptr);
             ASSERT_TRUE(d.process(rest, std::nullopt));
         }},
        {"an accepted enrolment", inATurn,
         [](LSEENDDiarizer& d, auto rest) {
             auto ann = d.enrollSpeaker(testing::lseendAudio(1.0, {{2, 0.1, 0.9}}), std::nullopt, "Ann", false);
             ASSERT_TRUE(ann.has_value() && *ann);
             ASSERT_TRUE(d.process(rest, std::nullopt));
         }},
        {"reset", inATurn,
         [](LSEENDDiarizer& d, auto rest) {
             d.reset();
             ASSERT_TRUE(d.process(rest, std::nullopt));
         }},
        {"processComplete", inATurn,
         [](LSEENDDiarizer& d, auto rest) { ASSERT_TRUE(d.processComplete(rest, std::nullopt, false, true, {})); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto first = std::span(audio_).first(c.cut);
        const auto rest = std::span(audio_).subspan(c.cut);
        // A single 2010-sample `addAudio` is larger than the buffer and goes straight to the front
        // end. Sample by sample, 50 chunks are forwarded and 10 samples stay pending.
        auto whole = diarizer();
        ASSERT_TRUE(whole->addAudio(first, std::nullopt));
        c.then(*whole, rest);
        auto pieces = diarizer();
        for (const float& sample : first) ASSERT_TRUE(pieces->addAudio(std::span(&sample, 1), std::nullopt));
        c.then(*pieces, rest);
        // Checks that the outputs are not empty, so the equality below cannot pass on two empty
        // timelines.
        EXPECT_FALSE(whole->timeline()->finalizedPredictions().empty());
        EXPECT_EQ(pieces->timeline()->finalizedPredictions(), whole->timeline()->finalizedPredictions());
        EXPECT_EQ(segmentsOf(*pieces->timeline()), segmentsOf(*whole->timeline()));
    }

    // A whole recording shorter than a chunk still goes through the final flush.
    const auto shortRecording = std::span(audio_).subspan(600, 30);
    auto streamed = diarizer();
    ASSERT_TRUE(streamed->addAudio(shortRecording, std::nullopt));
    ASSERT_TRUE(streamed->finalizeSession());
    auto complete = diarizer();
    auto timeline = complete->processComplete(shortRecording, std::nullopt, false, true, {});
    ASSERT_TRUE(timeline.has_value());
    EXPECT_FALSE((*timeline)->finalizedPredictions().empty());
    EXPECT_EQ((*timeline)->finalizedPredictions(), streamed->timeline()->finalizedPredictions());
}

// Each `addAudio` and `process` takes the lock, so the calls interleave freely, and the result
// must still match one whole piece.
TEST_F(LSEENDDiarizerTest, OneThreadFeedsSamplesWhileAnotherProcesses) {
    auto whole = diarizer();
    ASSERT_TRUE(whole->process(audio_, std::nullopt));
    ASSERT_TRUE(whole->finalizeSession());

    auto d = diarizer();
    std::atomic<bool> fed{false};
    std::atomic<int> refused{0};
    std::thread feeder([&] {
        for (const float& sample : audio_)
            if (!d->addAudio(std::span(&sample, 1), std::nullopt)) ++refused;
        fed = true;
    });
    int failed = 0;
    // `process` with nothing ready returns an empty update, which counts as success; only errors
    // are counted.
    while (!fed)
        if (!d->process()) ++failed;
    feeder.join();
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(failed, 0);
    ASSERT_TRUE(d->finalizeSession());
    EXPECT_EQ(d->timeline()->finalizedPredictions(), whole->timeline()->finalizedPredictions());
    EXPECT_EQ(segmentsOf(*d->timeline()), segmentsOf(*whole->timeline()));
}

TEST_F(LSEENDDiarizerTest, DelayLongerThanAChunkDropsWholeCalls) {
    auto m = testing::lseendTestMetadata();
    // With one frame per window and a delay of two, the first two calls are all warm-up. The
    // expected pairs are (1, 0), (2, 0), (3, 1) and (4, 2).
    m.chunkSize = 1;
    m.convDelay = 2;
    auto d = diarizer(m);
    // Nothing ready: nothing runs and nothing changes.
    auto nothing = d->process();
    ASSERT_TRUE(nothing.has_value());
    EXPECT_FALSE(nothing->has_value());
    EXPECT_TRUE(fake_.runtime->predictions().empty());

    std::vector<std::pair<std::size_t, std::int64_t>> seen;  // (calls, frames) after each call
    for (std::size_t i = 0; i < 400 && seen.size() < 4; i += 5) {
        ASSERT_TRUE(d->process(std::span(audio_).subspan(i, 5), std::nullopt));
        const auto calls = fake_.runtime->predictions().size();
        // A pair is recorded only when the call count changes, giving the frame total after each
        // model call.
        if (calls > 0 && (seen.empty() || seen.back().first != calls)) seen.emplace_back(calls, d->numFramesProcessed());
    }
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[0], (std::pair<std::size_t, std::int64_t>{1, 0}));
    EXPECT_EQ(seen[1], (std::pair<std::size_t, std::int64_t>{2, 0}));
    EXPECT_EQ(seen[2], (std::pair<std::size_t, std::int64_t>{3, 1}));
    EXPECT_EQ(seen[3], (std::pair<std::size_t, std::int64_t>{4, 2}));
}

TEST_F(LSEENDDiarizerTest, AnUnloadedDiarizerNeedsAModel) {
    LSEENDDiarizer d;
    EXPECT_FALSE(d.isAvailable());
    EXPECT_FALSE(d.targetSampleRate());
    EXPECT_FALSE(d.modelFrameHz());
    EXPECT_FALSE(d.numSpeakers());
    // The constructor's default configuration is in place until a model is installed.
    EXPECT_EQ(d.timeline()->config().numSpeakers, 1);
    EXPECT_EQ(d.timeline()->config().frameDurationSeconds, 0.1f);
    // Adding no samples succeeds without a model, because the slow path returns before checking
    // the front end.
    EXPECT_TRUE(d.addAudio({}, std::nullopt));
    const auto unloaded = [](const platform::Error& e) { return isLSEENDError(e, LSEENDError::Case::notInitialized); };
    auto added = d.addAudio(audio_, std::nullopt);
    ASSERT_FALSE(added.has_value());
    EXPECT_TRUE(unloaded(added.error()));
    EXPECT_TRUE(unloaded(d.process().error()));
    EXPECT_TRUE(unloaded(d.finalizeSession().error()));
    EXPECT_TRUE(unloaded(d.processComplete(audio_, std::nullopt, std::nullopt, true, {}).error()));
    EXPECT_TRUE(unloaded(d.enrollSpeaker(audio_, std::nullopt, "Ann", false).error()));
    d.reset();
    EXPECT_EQ(d.numFramesProcessed(), 0);
    EXPECT_TRUE(unloaded(d.initialize(nullptr).error()));
    // `make` refuses a null model, just as `initialize` does.
    EXPECT_FALSE(LSEENDDiarizer::make(nullptr).has_value());
    // An unloaded diarizer becomes fully usable after a successful `initialize`.
    EXPECT_TRUE(d.initialize(model()));
    EXPECT_TRUE(d.isAvailable());
    EXPECT_EQ(d.timeline()->config().numSpeakers, 4);
    EXPECT_TRUE(d.process(audio_, std::nullopt));
}

TEST_F(LSEENDDiarizerTest, WholeRecordingsWithAndWithoutTheFinalFlush) {
    // The turn lasts until the end of the audio, so a missing final flush shows up as a shorter
    // timeline.
    const std::vector<LseendTurn> toTheEnd{{1, 0.4, 2.0}};
    const auto audio = testing::lseendAudio(2.0, toTheEnd);
    auto d = diarizer();
    std::vector<std::array<std::int64_t, 3>> progress;
    // Without finalizing, the audio after the last full window gives no frames and the session
    // stays open.
    auto timeline = d->processComplete(audio, std::nullopt, std::nullopt, false,
                                       [&](std::int64_t done, std::int64_t total, std::int64_t chunks) {
                                           progress.push_back({done, total, chunks});
                                       });
    ASSERT_TRUE(timeline.has_value());
    // Without the flush the end of the audio is not reached.
    EXPECT_LT((*timeline)->duration(), 2.0f);
    EXPECT_EQ((*timeline)->numTentativeFrames(), 0);
    ASSERT_FALSE(progress.empty());
    // `total` counts all windows ready at the start, so the last report reaches it, and there is
    // one report per call.
    EXPECT_EQ(progress.back()[0], progress.back()[1]);
    EXPECT_EQ(progress.back()[2], static_cast<std::int64_t>(progress.size()));
    EXPECT_EQ(progress.front()[0], 40);  // samples per call
    // The stream was not finalized, so `finalizeSession` still succeeds and finalizes it now.
    EXPECT_TRUE(d->finalizeSession().has_value());  // still open

    progress.clear();
    // `false` drops the speakers from the previous recording.
    timeline = d->processComplete(audio, std::nullopt, false, true,
                                  [&](std::int64_t done, std::int64_t total, std::int64_t chunks) {
                                      progress.push_back({done, total, chunks});
                                  });
    ASSERT_TRUE(timeline.has_value());
    EXPECT_GE((*timeline)->duration(), 2.0f);
    expectTurns(**timeline, toTheEnd);
    EXPECT_EQ(progress.back()[0], progress.back()[1]);
    auto after = d->finalizeSession();  // already finalized
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->has_value());

    // A file goes the same way; one that cannot be read leaves an empty stream.
    auto wav = AudioWAV::data(audio_, 1000);
    ASSERT_TRUE(wav.has_value());
    const fs::path file = dir_ / "turns.wav";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(wav->data()),
                                                static_cast<std::streamsize>(wav->size()));
    auto fromFile = d->processComplete(platform::Url::fromFilePath(file), std::nullopt, true, {});
    ASSERT_TRUE(fromFile.has_value()) << fromFile.error().description;
    expectTurns(**fromFile, turns_);
    // The reset comes before the unreadable file is opened, so the earlier recording's frames and
    // speakers are gone.
    auto missing = d->processComplete(platform::Url::fromFilePath(dir_ / "none.wav"), std::nullopt, true, {});
    EXPECT_FALSE(missing.has_value());
    EXPECT_EQ(d->numFramesProcessed(), 0);
    EXPECT_TRUE(d->timeline()->speakers().empty());
}

TEST_F(LSEENDDiarizerTest, WholeRecordingsKeepEnrolledSpeakersOnlyOfAnUnusedTimeline) {
    auto d = diarizer();
    auto ann = d->enrollSpeaker(testing::lseendAudio(1.0, {{1, 0.1, 0.9}}), std::nullopt, "Ann", false);
    ASSERT_TRUE(ann.has_value() && *ann);
    // After the enrolment the timeline has no segments, so the default keeps Ann.
    auto timeline = d->processComplete(audio_, std::nullopt, std::nullopt, true, {});
    ASSERT_TRUE(timeline.has_value());
    EXPECT_EQ((*timeline)->speakers().at(1), *ann);
    EXPECT_EQ((*ann)->name(), "Ann");
    EXPECT_TRUE((*ann)->hasSegments());
    // The timeline now has segments: the next whole recording starts without speakers.
    timeline = d->processComplete(testing::lseendAudio(1.0, {{2, 0.2, 0.8}}), std::nullopt, std::nullopt, true, {});
    ASSERT_TRUE(timeline.has_value());
    const auto speakers = (*timeline)->speakers();
    ASSERT_EQ(speakers.size(), 1u);
    EXPECT_FALSE(speakers.begin()->second->name());
}

TEST_F(LSEENDDiarizerTest, ResetCleanupAndANewModel) {
    auto d = diarizer();
    ASSERT_TRUE(d->process(audio_, std::nullopt));
    ASSERT_TRUE(d->timeline()->hasSegments());
    const auto first = callsOf(*d->timeline());
    d->reset();
    EXPECT_EQ(d->numFramesProcessed(), 0);
    EXPECT_TRUE(d->timeline()->speakers().empty());
    // A reset stream starts over, warm-up and model state included.
    ASSERT_TRUE(d->process(audio_, std::nullopt));
    // `reset` clears the front end and the warm-up count, so the same audio gives the same call
    // numbers again.
    EXPECT_EQ(callsOf(*d->timeline()), first);

    const auto timeline = d->timeline();
    d->cleanup();
    EXPECT_FALSE(d->isAvailable());
    EXPECT_FALSE(d->numSpeakers());
    // `cleanup` releases the model but keeps the timeline object.
    EXPECT_EQ(d->timeline(), timeline);  // still readable
    EXPECT_TRUE(timeline->hasSegments());
    EXPECT_FALSE(d->process().has_value());
    // Installing a model creates a fresh timeline, so the old pointer is no longer the live one.
    ASSERT_TRUE(d->initialize(model()));
    EXPECT_NE(d->timeline(), timeline);
    EXPECT_FALSE(d->timeline()->hasSegments());
    EXPECT_EQ(d->numFramesProcessed(), 0);
}

TEST_F(LSEENDDiarizerTest, AFailedCallKeepsTheFramesComputedBeforeIt) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    fake_.runtime->registerBehaviour("fifth-fails", [calls](const ml::TestPrediction& p) -> platform::Result<ml::FeatureMap> {
        // The counter is shared by every call of the behaviour, so exactly the fifth model call
        // fails.
        if (++*calls == 5) return platform::fail(platform::Error::make("ml", 0, "generic", "fifth call"));
        return testing::runLseendFake(p, testing::LseendProbsLayout::dense);
    });
    auto d = diarizer(testing::lseendTestMetadata(), "fifth-fails");
    // 400 samples make 10 windows of 40; the fifth fails, and the loop stops there.
    auto update = d->process(std::span(audio_).first(400), std::nullopt);
    ASSERT_FALSE(update.has_value());
    EXPECT_EQ(update.error().description, "fifth call");
    EXPECT_EQ(d->numFramesProcessed(), 1 + 2 * 3);  // calls 1 to 4
    // Calls 1 to 4 give 1 + 2 + 2 + 2 frames, each frame holding its call's number.
    EXPECT_EQ(callsOf(*d->timeline()), (std::vector<int>{1, 2, 2, 3, 3, 4, 4}));
    // The stream goes on after the lost window.
    ASSERT_TRUE(d->process());
    EXPECT_GT(d->numFramesProcessed(), 7);
}

struct LSEENDDriver : contract::DiarizerDriver {
    explicit LSEENDDriver(std::function<std::unique_ptr<LSEENDDiarizer>()> make) : make(std::move(make)) {}
    std::unique_ptr<Diarizer> makeLoaded() override { return make(); }
    std::unique_ptr<Diarizer> makeUnloaded() override { return std::make_unique<LSEENDDiarizer>(); }
    // Voice v is speaker v's tone after a moment of silence.
    std::vector<float> speech(int voice, double seconds) override {
        // Voices use speakers 0 to 2 only, because speaker 3 carries the fake's call number.
        return testing::lseendAudio(seconds, {{voice % 3, 0.2, seconds - 0.1}});
    }
    std::function<std::unique_ptr<LSEENDDiarizer>()> make;
};

TEST_F(LSEENDDiarizerTest, MeetsTheDiarizerContract) {
    LSEENDDriver driver([this] { return diarizer(); });
    contract::processNeedsAModel(driver);
    contract::processWithNothingBufferedChangesNothing(driver);
    contract::finalizeSessionAnswersOnce(driver);
    contract::processCompleteKeepsEnrolledSpeakersOfAFreshStream(driver);
    contract::resetForgetsTheStream(driver);
    contract::enrolmentKeepsAssignedNamesUnlessAllowed(driver);
}

// ---- Enrolment

class LSEENDEnrolmentTest : public LSEENDDiarizerTest {
protected:
    std::vector<float> sample(int speaker, double seconds = 1.0) {
        // The tone fills the sample except 0.1 s at each end.
        return testing::lseendAudio(seconds, {{speaker, 0.1, seconds - 0.1}});
    }
};

TEST_F(LSEENDEnrolmentTest, SilenceIsRejectedAndEverythingRestored) {
    // Cut in a pause, so that no segment of the stream is still open.
    const auto first = std::span(audio_).first(2800);
    const auto rest = std::span(audio_).subspan(2800);
    auto reference = diarizer();
    ASSERT_TRUE(reference->process(first, std::nullopt));
    ASSERT_TRUE(reference->process(rest, std::nullopt));

    auto d = diarizer();
    ASSERT_TRUE(d->process(first, std::nullopt));
    ASSERT_TRUE(d->timeline()->hasSegments());
    const auto before = segmentsOf(*d->timeline());
    const auto frames = d->numFramesProcessed();
    // No segments are finalized, so `enrolmentTrial` returns null and the snapshots are restored.
    auto rejected = d->enrollSpeaker(std::vector<float>(1500, 0.0f), std::nullopt, "Ann", false);
    ASSERT_TRUE(rejected.has_value()) << rejected.error().description;
    EXPECT_EQ(*rejected, nullptr);
    EXPECT_EQ(segmentsOf(*d->timeline()), before);
    EXPECT_EQ(d->numFramesProcessed(), frames);
    // The stream goes on as if the trial never ran: same windows, same model state.
    ASSERT_TRUE(d->process(rest, std::nullopt));
    EXPECT_EQ(d->timeline()->finalizedPredictions(), reference->timeline()->finalizedPredictions());
    EXPECT_EQ(segmentsOf(*d->timeline()), segmentsOf(*reference->timeline()));
}

TEST_F(LSEENDEnrolmentTest, SlotChoiceByNamesAndOverwriting) {
    // Ann's sample, then a sample in which Ann's slot talks longest and a new one after her.
    const auto both = testing::lseendAudio(1.6, {{0, 0.1, 1.0}, {2, 1.1, 1.5}});
    struct Step {
        const char* what;
        std::vector<float> audio;
        std::optional<std::string> name;
        bool overwrite;
        std::optional<std::int64_t> slot;  // none: rejected
    };
    const std::vector<Step> steps{
        {"Ann into an empty timeline", sample(0), "Ann", false, 0},
        {"Bob prefers the slot without a name", both, "Bob", false, 2},
        {"Cid may not take Ann's slot", sample(0), "Cid", false, std::nullopt},
        {"a nameless one prefers a new slot", testing::lseendAudio(1.6, {{0, 0.1, 1.0}, {1, 1.1, 1.5}}), std::nullopt,
         false, 1},
        {"Dee overwrites Ann", sample(0), "Dee", true, 0},
    };
    auto d = diarizer();
    std::map<std::int64_t, std::optional<std::string>> names;
    for (const auto& step : steps) {
        auto speaker = d->enrollSpeaker(step.audio, std::nullopt, step.name, step.overwrite);
        ASSERT_TRUE(speaker.has_value()) << step.what << ": " << speaker.error().description;
        if (!step.slot) {
            EXPECT_EQ(*speaker, nullptr) << step.what;
        } else {
            ASSERT_NE(*speaker, nullptr) << step.what;
            EXPECT_EQ((*speaker)->index(), *step.slot) << step.what;
            EXPECT_EQ((*speaker)->name(), step.name) << step.what;
            names[*step.slot] = step.name;
        }
        // Whatever the outcome, the timeline holds the enrolled speakers, without segments.
        std::map<std::int64_t, std::optional<std::string>> now;
        for (const auto& [slot, s] : d->timeline()->speakers()) {
            if (names.contains(slot)) now[slot] = s->name();
            EXPECT_FALSE(s->hasSegments()) << step.what;
        }
        EXPECT_EQ(now, names) << step.what;
        EXPECT_EQ(d->numFramesProcessed(), 0) << step.what;
    }
    EXPECT_EQ(d->timeline()->speakers().at(0)->name(), "Dee");

    // The stream continues from a state that knows the speakers.
    auto timeline = d->processComplete(testing::lseendAudio(2, {{0, 0.3, 1.0}, {2, 1.2, 1.8}}), std::nullopt,
                                       std::nullopt, true, {});
    ASSERT_TRUE(timeline.has_value());
    EXPECT_TRUE((*timeline)->speakers().at(0)->hasSegments());
    EXPECT_EQ((*timeline)->speakers().at(2)->name(), "Bob");
}

TEST_F(LSEENDEnrolmentTest, MidStreamEnrolmentWarnsOnceAndRestartsTheFrameCount) {
    platform::ScopedLogCapture logs;
    auto d = diarizer();
    ASSERT_TRUE(d->process(std::span(audio_).first(2000), std::nullopt));
    ASSERT_TRUE(d->timeline()->hasSegments());
    auto ann = d->enrollSpeaker(sample(1), std::nullopt, "Ann", false);
    ASSERT_TRUE(ann.has_value() && *ann);
    EXPECT_EQ((*ann)->index(), 1);
    std::size_t warnings = 0;
    for (const auto& line : logs->linesOfCategory("LSEENDDiarizer"))
        if (line.message == "Enrolling speaker mid session. The timeline will be reset if successful.") ++warnings;
    EXPECT_EQ(warnings, 1u);
    EXPECT_EQ(d->numFramesProcessed(), 0);
    EXPECT_FALSE(d->timeline()->hasSegments());
    // The reset after enrolment keeps every speaker, including the stream's own speaker 0.
    EXPECT_EQ(d->timeline()->speakers().size(), 2u);  // speaker 0 of the stream and Ann
    EXPECT_EQ(d->timeline()->speakers().at(1)->name(), "Ann");

    // No warm-up after an enrolment: the first window gives both its frames.
    ASSERT_TRUE(d->process(std::vector<float>(40, 0.0f), std::nullopt));
    EXPECT_EQ(d->numFramesProcessed(), 2);
}

TEST_F(LSEENDEnrolmentTest, AFailedEnrolmentLeavesTheStreamAsItWas) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    // -1 never matches the counter, which starts at 1, so no call fails until `failAt` is set.
    auto failAt = std::make_shared<std::atomic<int>>(-1);
    fake_.runtime->registerBehaviour("may-fail", [calls, failAt](const ml::TestPrediction& p) -> platform::Result<ml::FeatureMap> {
        if (++*calls == failAt->load()) return platform::fail(platform::Error::make("ml", 0, "generic", "trial failed"));
        return testing::runLseendFake(p, testing::LseendProbsLayout::dense);
    });
    const auto first = std::span(audio_).first(2800);
    const auto rest = std::span(audio_).subspan(2800);
    auto reference = diarizer();
    ASSERT_TRUE(reference->process(first, std::nullopt));
    ASSERT_TRUE(reference->process(rest, std::nullopt));

    auto d = diarizer(testing::lseendTestMetadata(), "may-fail");
    ASSERT_TRUE(d->process(first, std::nullopt));
    const auto before = segmentsOf(*d->timeline());
    *failAt = calls->load() + 10;  // inside the enrolment sample's drain
    auto failed = d->enrollSpeaker(sample(2), std::nullopt, "Ann", false);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().description, "trial failed");
    EXPECT_EQ(segmentsOf(*d->timeline()), before);
    ASSERT_TRUE(d->process(rest, std::nullopt));
    // Equal predictions after `rest` show that the model state was restored as well as the
    // timeline.
    EXPECT_EQ(d->timeline()->finalizedPredictions(), reference->timeline()->finalizedPredictions());
}

}  // namespace
}  // namespace auralith
