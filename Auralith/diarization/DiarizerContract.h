/*
 * Gives every streaming Diarizer implementation one shared set of gtest checks. A DiarizerDriver
 * builds each diarizer under test and supplies the audio it is fed. Each check builds fresh
 * diarizers from the driver, feeds them driver-made speech, and asserts on the results of process,
 * finalizeSession, enrollSpeaker, processComplete, reset and cleanup, and on the timeline the
 * diarizer exposes. Calls return nested optionals: the checks read an empty outer optional as a
 * call that could not run, and an empty inner one as a call that ran but produced nothing new.
 * ASSERT_* failures end only the helper that holds them, not the test that called it.
 */
#pragma once

// Contract tests every streaming diarizer must pass. A driver makes the
// diarizer under test and audio its model hears as one speaker's speech.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Auralith/diarization/Diarizer.h"

namespace auralith::contract {

// Implemented once per diarizer. Every check gets its diarizers and its audio only through this
// interface, so a driver decides which model and settings are under test.
struct DiarizerDriver {
    virtual ~DiarizerDriver() = default;
    // The checks assert isAvailable() is true on what this returns before processing, and at most
    // one check (the unloaded one) expects it to be false.
    virtual std::unique_ptr<Diarizer> makeLoaded() = 0;
    // Must return a diarizer whose isAvailable() is false, so that process() refuses to run.
    virtual std::unique_ptr<Diarizer> makeUnloaded() = 0;
    // About `seconds` of audio, at the diarizer's target rate, in which the
    // model hears one speaker (the same one every time for the same `voice`).
    virtual std::vector<float> speech(int voice, double seconds) = 0;
};

// Scans a copy of the timeline's speaker map. Speakers whose name is empty never match, because an
// empty optional compares unequal to any string.
inline bool hasNamedSpeaker(const DiarizerTimeline& timeline, const std::string& name) {
    for (const auto& [slot, speaker] : timeline.speakers())
        if (speaker->name() == name) return true;
    return false;
}

// Without a model, process() must come back with its outer optional empty rather than with an
// empty update.
inline void processNeedsAModel(DiarizerDriver& driver) {
    auto diarizer = driver.makeUnloaded();
    EXPECT_FALSE(diarizer->isAvailable());
    EXPECT_FALSE(diarizer->process().has_value());
}

// With a model but no audio buffered, process() succeeds with no update. The timeline must stay at
// zero frames with no speakers, and no frames may count as processed.
inline void processWithNothingBufferedChangesNothing(DiarizerDriver& driver) {
    auto diarizer = driver.makeLoaded();
    ASSERT_TRUE(diarizer->isAvailable());
    auto update = diarizer->process();
    ASSERT_TRUE(update.has_value());
    EXPECT_FALSE(update->has_value());
    EXPECT_EQ(diarizer->timeline()->numFrames(), 0);
    EXPECT_TRUE(diarizer->timeline()->speakers().empty());
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
}

// After 2 s of speech, the first finalizeSession() must return an update, leave no tentative
// frames and leave some segments. Every later call succeeds with no update, even after a new
// enrolment.
inline void finalizeSessionAnswersOnce(DiarizerDriver& driver) {
    auto diarizer = driver.makeLoaded();
    const auto audio = driver.speech(0, 2.0);
    ASSERT_TRUE(diarizer->process(audio, std::nullopt).has_value());
    auto first = diarizer->finalizeSession();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(diarizer->timeline()->numTentativeFrames(), 0);
    EXPECT_TRUE(diarizer->timeline()->hasSegments());
    auto second = diarizer->finalizeSession();
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->has_value());
    // An enrolment leaves the finalized mark as it was.
    ASSERT_TRUE(diarizer->enrollSpeaker(driver.speech(1, 2.0), std::nullopt, "Ann", false).has_value());
    auto third = diarizer->finalizeSession();
    ASSERT_TRUE(third.has_value());
    EXPECT_FALSE(third->has_value());
}

// A speaker enrolled before any streaming ("Ann", voice 1) must survive processComplete with the
// last argument true and receive segments from audio in the same voice. The second half checks
// that once process() has run, an earlier enrolment ("Bob") is gone after processComplete.
inline void processCompleteKeepsEnrolledSpeakersOfAFreshStream(DiarizerDriver& driver) {
    auto diarizer = driver.makeLoaded();
    auto enrolled = diarizer->enrollSpeaker(driver.speech(1, 2.0), std::nullopt, "Ann", false);
    ASSERT_TRUE(enrolled.has_value());
    ASSERT_NE(*enrolled, nullptr);
    EXPECT_EQ((*enrolled)->name(), "Ann");
    auto timeline = diarizer->processComplete(driver.speech(1, 3.0), std::nullopt, std::nullopt, true, {});
    ASSERT_TRUE(timeline.has_value());
    EXPECT_TRUE(hasNamedSpeaker(**timeline, "Ann"));
    EXPECT_TRUE((*enrolled)->hasSegments());

    // After streaming has started, the speakers do not survive.
    auto streamed = driver.makeLoaded();
    // Bob is enrolled and then streamed with voice 0, while the complete pass uses voice 1. Bob's
    // absence therefore shows the speaker was dropped rather than merely unmatched.
    ASSERT_TRUE(streamed->enrollSpeaker(driver.speech(0, 2.0), std::nullopt, "Bob", false).has_value());
    ASSERT_TRUE(streamed->process(driver.speech(0, 2.0), std::nullopt).has_value());
    auto again = streamed->processComplete(driver.speech(1, 2.0), std::nullopt, std::nullopt, true, {});
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(hasNamedSpeaker(**again, "Bob"));
}

// reset() must bring the processed-frame count back to zero and empty the speaker map. cleanup()
// must then make the diarizer unavailable.
inline void resetForgetsTheStream(DiarizerDriver& driver) {
    auto diarizer = driver.makeLoaded();
    ASSERT_TRUE(diarizer->process(driver.speech(0, 2.0), std::nullopt).has_value());
    EXPECT_GT(diarizer->numFramesProcessed(), 0);
    diarizer->reset();
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    EXPECT_TRUE(diarizer->timeline()->speakers().empty());
    diarizer->cleanup();
    EXPECT_FALSE(diarizer->isAvailable());
}

// Enrolling the same voice under a new name with the last argument false must succeed with a null
// speaker and leave "Ann" unchanged. With true, the same speaker comes back renamed "Bob".
// Enrolment alone must not create segments.
inline void enrolmentKeepsAssignedNamesUnlessAllowed(DiarizerDriver& driver) {
    auto diarizer = driver.makeLoaded();
    auto ann = diarizer->enrollSpeaker(driver.speech(0, 2.0), std::nullopt, "Ann", false);
    ASSERT_TRUE(ann.has_value() && *ann);
    auto refused = diarizer->enrollSpeaker(driver.speech(0, 2.0), std::nullopt, "Bob", false);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused, nullptr);
    EXPECT_EQ((*ann)->name(), "Ann");
    auto renamed = diarizer->enrollSpeaker(driver.speech(0, 2.0), std::nullopt, "Bob", true);
    ASSERT_TRUE(renamed.has_value() && *renamed);
    EXPECT_EQ((*renamed)->name(), "Bob");
    EXPECT_FALSE(diarizer->timeline()->hasSegments());
}

}  // namespace auralith::contract
