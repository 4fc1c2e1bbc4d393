// espeak-ng for real: live speech through the audio core's output stream
// (a scripted output for the event logic, a private PulseAudio server for
// the whole road) and synthesis into buffers.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/audio/PulseAudio.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/speechsynth/EspeakSpeechSynthesizer.h"
#include "platform/testsupport/Services.h"
#include "platform/audio/testing/FakeAudioOutput.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using Kind = SpeechEvent::Kind;

// Plays the audio thread: completes scheduled buffers from another thread.
void playOut(FakeAudioOutputStream* s, std::size_t count = SIZE_MAX) {
    // Completions run on a fresh thread, as a real audio system's would, so events posted from
    // them come from off the test thread. The loop ends after `count` buffers or as soon as
    // finishNext returns false. The join makes playOut return only after those completions have
    // run.
    std::thread([s, count] {
        for (std::size_t i = 0; i < count && s->finishNext(); ++i) {
        }
    }).join();
}

// Joins the event kinds in order, each followed by a space, so a test can check the whole sequence
// with one string; for example, started, word, finished gives "started word finished ".
std::string kinds(const std::vector<SpeechEvent>& events) {
    std::string out;
    for (const auto& e : events) {
        switch (e.kind) {
            case Kind::started: out += "started "; break;
            case Kind::word: out += "word "; break;
            case Kind::sentence: out += "sentence "; break;
            case Kind::finished: out += "finished "; break;
            case Kind::cancelled: out += "cancelled "; break;
            case Kind::failed: out += "failed "; break;
        }
    }
    return out;
}

class EspeakTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto status = EspeakSpeechSynthesizer::available();
        // An ASSERT failure in SetUp stops the test before its body, with espeak-ng's reason as
        // the message.
        ASSERT_TRUE(status) << status.error().description;
    }

    // Events reach the test through the main executor, as they reach the engines.
    void listen(SpeechSynthesizer& synth) {
        // The handler runs on whichever thread the synthesiser emits from: the espeak thread, the
        // audio thread or the caller of stopSpeaking. Posting a copy of the event to main_ means
        // events_ is only touched on the executor, so it needs no lock.
        synth.setEventHandler([this](const SpeechEvent& e) {
            main_.post([this, e] {
                events_.push_back(e);
                // Once any event is handled while main_ is not current, onMain_ stays false for
                // the rest of the test.
                onMain_ = onMain_ && main_.isCurrent();
            });
        });
    }
    // Every wait is bounded at 10 s and tests assert its result, so a missing event fails the test
    // instead of hanging it.
    bool waitFor(const std::function<bool()>& done) { return main_.runUntil(done, 10'000ms); }
    bool has(Kind kind, UtteranceID id) const {
        for (const auto& e : events_)
            if (e.kind == kind && e.utterance == id) return true;
        return false;
    }
    // Slices the text with each event's range; with the byte ranges of
    // WordEventsFollowTheAudioWithByteRanges, "Héllo" covers 6 bytes, because é takes two.
    std::vector<std::string> spokenTexts(const std::string& text, Kind kind) const {
        std::vector<std::string> out;
        for (const auto& e : events_)
            if (e.kind == kind) out.emplace_back(e.range.of(text));
        return out;
    }

    // Plays the main thread: listen posts every event here, and waitFor and runUntilIdle deliver
    // them.
    ManualExecutor main_;
    std::vector<SpeechEvent> events_;
    bool onMain_ = true;
    // Fake output whose lastStream the tests complete buffer by buffer.
    FakeAudioOutput output_;
};

TEST_F(EspeakTest, ListsItsVoicesWithBcp47Languages) {
    // The locale "en_GB.UTF-8" must come out of currentLanguageCode as the tag "en-GB", with a
    // hyphen and no encoding.
    EspeakSpeechSynthesizer synth(output_, Environment(std::map<std::string, std::string>{{"LANG", "en_GB.UTF-8"}}));
    auto voices = synth.voices();
    // More than 20 voices shows that espeak-ng's voice data was read.
    EXPECT_GT(voices.size(), 20u);
    auto us = synth.voice("gmw/en-US");
    ASSERT_TRUE(us);
    EXPECT_EQ(us->name, "English (America)");
    EXPECT_EQ(us->language, "en-US");
    for (const auto& v : voices) EXPECT_EQ(v.quality, "default") << v.identifier;
    EXPECT_EQ(synth.currentLanguageCode(), "en-GB");
    ASSERT_TRUE(synth.voiceForLanguage(synth.currentLanguageCode()));
    // For "en-GB" the chosen voice is "gmw/en", not a regional variant.
    EXPECT_EQ(synth.voiceForLanguage(synth.currentLanguageCode())->identifier, "gmw/en");
}

TEST_F(EspeakTest, WordEventsFollowTheAudioWithByteRanges) {
    EspeakSpeechSynthesizer synth(output_, Environment());
    listen(synth);
    // é and ö take two bytes each in UTF-8, so ranges counted in characters would slice every
    // later word wrongly.
    const std::string text = "H\u00E9llo. W\u00F6rld again.";
    // speak returns at once while synthesis runs on the espeak thread, so isSpeaking must already
    // be true on the next line.
    UtteranceID id = synth.speak({text, "gmw/en-US", 0.5f});
    EXPECT_TRUE(synth.isSpeaking());
    // The stream plays only after the whole utterance has been synthesised and scheduled.
    ASSERT_TRUE(waitFor([&] { return output_.lastStream() && output_.lastStream()->isPlaying(); }));
    // Only the first word's events come before any audio has played.
    EXPECT_EQ(kinds(events_), "started sentence word ");
    auto buffers = output_.lastStream()->scheduledBuffers();
    // Three words give three buffers, cut where the second and third words begin, so each later
    // word event can fire as its buffer starts.
    ASSERT_EQ(buffers.size(), 3u) << "cut where the second and third word start";
    for (const auto& b : buffers) {
        EXPECT_GT(b.frameLength(), 0u);
        EXPECT_EQ(b.format(), PcmFormat::int16(22050, 1));
    }

    // Completing the first buffer starts the second, which brings the second sentence's event and
    // its first word, for five events.
    playOut(output_.lastStream(), 1);
    ASSERT_TRUE(waitFor([&] { return events_.size() == 5; }));
    EXPECT_EQ(kinds(events_), "started sentence word sentence word ");
    // With the default count, every remaining buffer completes; the last brings the third word and
    // then finished.
    playOut(output_.lastStream());
    ASSERT_TRUE(waitFor([&] { return has(Kind::finished, id); }));
    EXPECT_EQ(kinds(events_), "started sentence word sentence word word finished ");
    EXPECT_EQ(spokenTexts(text, Kind::word), (std::vector<std::string>{"H\u00E9llo", "W\u00F6rld", "again"}));
    // A sentence range keeps its trailing space: "Héllo. " and then "Wörld again.".
    EXPECT_EQ(spokenTexts(text, Kind::sentence), (std::vector<std::string>{"H\u00E9llo. ", "W\u00F6rld again."}));
    for (const auto& e : events_) EXPECT_EQ(e.utterance, id);
    // Events came from the espeak and audio threads, yet every one was handled on main_.
    EXPECT_TRUE(onMain_);
    EXPECT_FALSE(synth.isSpeaking());
}

// espeak-ng takes its text as a C string; a NUL in the text is white space,
// not the text's end: the words after it are spoken, their ranges on the text as given.
TEST_F(EspeakTest, ANulInTheTextIsWhiteSpace) {
    using namespace std::string_literals;
    // The "s" literals keep the embedded NULs, which a C string would end at; each NUL in withNul
    // is a space in spaced.
    const struct {
        std::string withNul, spaced;
    } cases[] = {
        {"one\0two"s, "one two"s},
        {"Good\0\0morning, to you.\0"s, "Good  morning, to you. "s},
    };
    for (const auto& c : cases) {
        // Equal IPA for both forms shows that the engine reads past each NUL as white space.
        const auto read = EspeakSpeechSynthesizer::ipa(c.withNul, "en-us");
        ASSERT_TRUE(read) << c.spaced << ": " << read.error().description;
        EXPECT_EQ(*read, EspeakSpeechSynthesizer::ipa(c.spaced, "en-us").value()) << c.spaced;
    }

    EspeakSpeechSynthesizer synth(output_, Environment());
    listen(synth);
    // The NUL sits at byte 3, and the word ranges must still slice "one", "two" and "three" from
    // the text as given.
    const std::string text = "one\0two three"s;
    UtteranceID id = synth.speak({text, "gmw/en-US", 0.5f});
    ASSERT_TRUE(waitFor([&] { return output_.lastStream() && output_.lastStream()->isPlaying(); }));
    playOut(output_.lastStream());
    ASSERT_TRUE(waitFor([&] { return has(Kind::finished, id); }));
    EXPECT_EQ(spokenTexts(text, Kind::word), (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(EspeakTest, PauseHoldsTheAudioAndStopCancelsWithoutLaterEvents) {
    EspeakSpeechSynthesizer synth(output_, Environment());
    listen(synth);
    UtteranceID first = synth.speak({"One two three.", std::nullopt, 0.5f});
    // The second utterance waits in the queue until the first has finished.
    UtteranceID second = synth.speak({"Four five six seven.", std::nullopt, 0.5f});
    ASSERT_TRUE(waitFor([&] { return output_.lastStream() && output_.lastStream()->isPlaying(); }));
    // Kept for the whole test: later utterances reuse this stream (openCount is 1 at the end).
    FakeAudioOutputStream* stream = output_.lastStream();

    EXPECT_TRUE(synth.pauseSpeaking());
    // Pausing twice is refused; the same holds for continuing twice below.
    EXPECT_FALSE(synth.pauseSpeaking()) << "already paused";
    EXPECT_TRUE(synth.isPaused());
    // A paused synthesiser still counts as speaking.
    EXPECT_TRUE(synth.isSpeaking());
    EXPECT_FALSE(stream->isPlaying());
    // While paused, finishNext completes nothing, so no buffer and no word event can slip through.
    EXPECT_FALSE(stream->finishNext()) << "nothing plays while paused";
    EXPECT_TRUE(synth.continueSpeaking());
    EXPECT_FALSE(synth.continueSpeaking());
    EXPECT_TRUE(stream->isPlaying());

    // The queued utterance starts once the first has finished.
    playOut(stream, stream->pendingCount());
    // More than one pending buffer leaves part of the second utterance unplayed when the stop
    // comes.
    ASSERT_TRUE(waitFor([&] { return has(Kind::started, second) && stream->pendingCount() > 1; }));
    ASSERT_TRUE(has(Kind::finished, first));
    playOut(stream, 1);
    // One completion brings the second utterance's second word, so the events end in "word word ".
    ASSERT_TRUE(waitFor([&] { return kinds(events_).ends_with("word word "); }));

    // On return isSpeaking is false and the stream's queue is empty. The cancelled event is posted
    // from this thread, so runUntilIdle alone delivers it.
    synth.stopSpeaking();
    EXPECT_FALSE(synth.isSpeaking());
    EXPECT_EQ(stream->pendingCount(), 0u);
    main_.runUntilIdle();
    EXPECT_TRUE(has(Kind::cancelled, second));
    std::size_t count = events_.size();
    // Any late completion or synthesis result gets 50 ms to post; the event count must not change.
    std::this_thread::sleep_for(50ms);  // late audio or synthesis would post here
    main_.runUntilIdle();
    EXPECT_EQ(events_.size(), count);
    EXPECT_FALSE(has(Kind::finished, second));
    EXPECT_FALSE(synth.pauseSpeaking()) << "nothing to pause";

    // The stream stays in use for the next utterance.
    UtteranceID third = synth.speak({"Again.", std::nullopt, 0.5f});
    // The same stream pointer plays again, so no new stream was opened.
    ASSERT_TRUE(waitFor([&] { return stream->isPlaying() && stream->pendingCount() > 0; }));
    playOut(stream);
    ASSERT_TRUE(waitFor([&] { return has(Kind::finished, third); }));
    // One open across three utterances and a stop.
    EXPECT_EQ(output_.openCount(), 1);

    // With nothing under way a stop leaves the output alone (the next
    // utterance follows without the output being stopped and restarted).
    count = events_.size();
    // With nothing under way, a stop emits no event and leaves the stream playing.
    synth.stopSpeaking();
    EXPECT_TRUE(stream->isPlaying());
    main_.runUntilIdle();
    EXPECT_EQ(events_.size(), count);
}

TEST_F(EspeakTest, WithoutAnOutputTheUtteranceFailsWithTheReason) {
    // Every open of the fake output fails with this error, which has the server's reason as its
    // description.
    output_.failOpenWith(Error::make("audio", 9, "noServer", "Connection refused"));
    EspeakSpeechSynthesizer synth(output_, Environment());
    listen(synth);
    UtteranceID id = synth.speak({"Nobody hears this.", std::nullopt, 0.5f});
    UtteranceID next = synth.speak({"Nor this.", std::nullopt, 0.5f});
    // Waiting on the second utterance's failure shows that a failed open does not stall the queue
    // behind it.
    ASSERT_TRUE(waitFor([&] { return has(Kind::failed, next); }));
    EXPECT_FALSE(synth.isSpeaking());
    EXPECT_FALSE(has(Kind::finished, id));
    for (const auto& e : events_) {
        if (e.kind != Kind::failed) continue;
        ASSERT_TRUE(e.error);
        // The event's error gives a general description and keeps the output's error as
        // underlying.
        EXPECT_EQ(e.error->description, "No audio output is available.");
        ASSERT_TRUE(e.error->underlying);
        EXPECT_EQ(e.error->underlying->description, "Connection refused");
    }
}

// Synthesis into buffers, as the file renderer uses it.
struct WriteResult {
    std::vector<PcmBuffer> buffers;  // without the end marker
    std::optional<Error> error;
    // Set by the empty buffer that marks the end of the synthesis.
    bool ended = false;
    // Total frames over all buffers; divided by 22050 this gives seconds.
    std::size_t frames() const {
        std::size_t n = 0;
        for (const auto& b : buffers) n += b.frameLength();
        return n;
    }
};

// Blocks for at most 20 s, until the end marker or an error, and collects everything delivered
// before then.
WriteResult writeAll(SpeechSynthesizer& synth, SpeechUtterance u) {
    // The callback runs on the synthesiser's thread, so r and otherThread are only touched under
    // m.
    std::mutex m;
    std::condition_variable cv;
    WriteResult r;
    std::thread::id caller = std::this_thread::get_id();
    // Stays true only if every callback ran on a thread other than the caller's.
    bool otherThread = true;
    synth.write(std::move(u), [&](Result<PcmBuffer> b) {
        std::lock_guard lock(m);
        otherThread = otherThread && std::this_thread::get_id() != caller;
        if (!b) r.error = b.error();
        else if (b->empty()) r.ended = true;
        else r.buffers.push_back(std::move(*b));
        // Only an error or the end marker wakes the waiter; ordinary buffers do not.
        if (!b || b->empty()) cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait_for(lock, 20s, [&] { return r.ended || r.error; });
    EXPECT_TRUE(otherThread) << "buffers arrive on the synthesiser's thread";
    return r;
}

TEST_F(EspeakTest, WritesPcmBuffersEndingWithAnEmptyOne) {
    EspeakSpeechSynthesizer synth(output_, Environment());
    auto normal = writeAll(synth, {"Hello world, this is a test.", "gmw/en-US", 0.5f});
    ASSERT_TRUE(normal.ended);
    ASSERT_FALSE(normal.buffers.empty());
    for (const auto& b : normal.buffers) EXPECT_EQ(b.format(), PcmFormat::int16(22050, 1));
    // For example, 33075 frames at 22050 Hz last 1.5 s, which falls in the accepted 1 to 5 s.
    double seconds = normal.frames() / 22050.0;
    EXPECT_GT(seconds, 1.0);
    EXPECT_LT(seconds, 5.0);

    auto fast = writeAll(synth, {"Hello world, this is a test.", "gmw/en-US", 1.0f});
    ASSERT_TRUE(fast.ended);
    // At rate 1.0 the same text must take fewer than two thirds of the frames it takes at 0.5.
    EXPECT_LT(fast.frames(), normal.frames() * 2 / 3) << "the rate reaches the synthesiser";

    // An identifier that no listed voice has.
    auto unknownVoice = writeAll(synth, {"Hello.", "com.apple.voice.premium.en-US.Zoe", 0.5f});
    ASSERT_TRUE(unknownVoice.ended);
    EXPECT_GT(unknownVoice.frames(), 0u) << "an unknown voice falls back to the default one";

    // Empty text gives only the end marker: no buffers and no error.
    auto empty = writeAll(synth, {"", std::nullopt, 0.5f});
    EXPECT_TRUE(empty.ended);
    EXPECT_EQ(empty.frames(), 0u);
}

// A stopped write gives the one engine thread back soon: the cancellation
// comes at the next buffer, long before the text's end, nothing follows it,
// and the next write is whole. One stopped before it starts gives no audio.
TEST_F(EspeakTest, AStoppedWriteEndsWithTheCancellationAndTheNextOneIsWhole) {
    EspeakSpeechSynthesizer synth(output_, Environment());
    std::string text;
    // 200 repeated sentences, long enough that a write which ignored the stop would be obvious.
    for (int i = 0; i < 200; ++i) text += "The volunteers counted the herons at the old stone bridge. ";

    std::mutex m;
    std::condition_variable cv;
    std::size_t buffers = 0, afterEnd = 0;
    std::optional<Error> error;
    bool ended = false;
    std::stop_source stop;
    synth.write(
        {text, "gmw/en-US", 0.5f},
        [&](Result<PcmBuffer> b) {
            std::lock_guard lock(m);
            // Anything delivered after the error or the end counts in afterEnd, which must stay 0.
            if (error || ended) {
                ++afterEnd;
            } else if (!b) {
                error = b.error();
            } else if (b->empty()) {
                ended = true;
            } else if (++buffers == 1) {
                // The stop is requested inside the first buffer's callback. Synthesis aborts at
                // its next buffer, so at most two buffers arrive.
                stop.request_stop();
            }
            cv.notify_all();
        },
        stop.get_token());
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return error || ended; }));
        // Ending without an error would mean that the whole text was written despite the stop.
        ASSERT_TRUE(error) << "the whole text was written";
        EXPECT_TRUE(error->isCancellation()) << error->description;
        EXPECT_LE(buffers, 2u);
    }

    auto next = writeAll(synth, {"Hello world, this is a test.", "gmw/en-US", 0.5f});
    ASSERT_TRUE(next.ended);
    EXPECT_GT(next.frames() / 22050.0, 1.0);
    // Checked only after the next write, which gives any late callback of the stopped one time to
    // arrive.
    EXPECT_EQ(afterEnd, 0u);

    std::stop_source early;
    // The stop is requested before write is called, so the result must be a cancellation with no
    // audio.
    early.request_stop();
    WriteResult stopped;
    std::promise<void> done;
    synth.write(
        {"Never said.", std::nullopt, 0.5f},
        [&](Result<PcmBuffer> b) {
            // No lock is needed here: the test reads stopped only after the future is ready, and
            // that orders these writes before the reads.
            if (!b) stopped.error = b.error();
            else if (!b->empty()) stopped.buffers.push_back(std::move(*b));
            if (!b || b->empty()) done.set_value();
        },
        early.get_token());
    ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(stopped.error);
    EXPECT_TRUE(stopped.error->isCancellation());
    EXPECT_TRUE(stopped.buffers.empty());
}

// The voice a user picks is the voice that speaks: another listed voice
// speaks the sentence at its own length, and an identifier no voice has
// speaks it as the default voice does. (espeak-ng's output varies a little
// from one run to the next, so lengths are compared, not samples.)
TEST_F(EspeakTest, TheChosenVoiceIsTheOneThatSpeaks) {
    EspeakSpeechSynthesizer synth(output_, Environment(std::map<std::string, std::string>{{"LANG", "en_US.UTF-8"}}));
    const std::string text = "The library opens at nine in the morning.";
    auto america = writeAll(synth, {text, "gmw/en-US", 0.5f});
    auto scotland = writeAll(synth, {text, "gmw/en-GB-scotland", 0.5f});
    auto unknown = writeAll(synth, {text, "com.apple.voice.premium.en-US.Zoe", 0.5f});
    auto none = writeAll(synth, {text, std::nullopt, 0.5f});
    ASSERT_TRUE(america.ended && scotland.ended && unknown.ended && none.ended);
    ASSERT_GT(america.frames(), 0u);
    // The relative gap between two frame counts; for example, 1000 and 1050 give 50 / 1050 ≈
    // 0.048.
    const auto apart = [](const WriteResult& a, const WriteResult& b) {
        return std::abs(double(a.frames()) - double(b.frames())) / double(std::max(a.frames(), b.frames()));
    };
    // The Scottish voice must differ from the American one by more than 4%, so the chosen voice is
    // the one that spoke.
    EXPECT_GT(apart(scotland, america), 0.04) << scotland.frames() << " frames against " << america.frames();
    // An identifier no voice has must land within 2% of no voice at all, since both speak with the
    // default voice.
    EXPECT_LT(apart(unknown, none), 0.02) << unknown.frames() << " frames against " << none.frames();
}

TEST_F(EspeakTest, ANaNRateSpeaksAtTheDefaultRate) {
    EspeakSpeechSynthesizer synth(output_, Environment());
    auto normal = writeAll(synth, {"Hello world, this is a test.", "gmw/en-US", 0.5f});
    auto nan = writeAll(synth, {"Hello world, this is a test.", "gmw/en-US", std::numeric_limits<float>::quiet_NaN()});
    ASSERT_TRUE(nan.ended);
    // The test takes 0.5 as the default rate; a NaN rate must come within 5% of its length.
    EXPECT_NEAR(double(nan.frames()), double(normal.frames()), normal.frames() * 0.05);
}

// The whole road: espeak-ng through PulseAudio into the fixture's null sink.
TEST_F(EspeakTest, SpeaksThroughAPulseAudioServerInRealTime) {
    testsupport::PulseAudioServer server;
    // The test is skipped when the private server cannot start.
    PARLOWEN_REQUIRE_OR_SKIP(server.start());
    PulseAudio pulse(server.environment());
    // The output and the synthesiser share the server's environment.
    EspeakSpeechSynthesizer synth(pulse, server.environment());
    listen(synth);

    const std::string text = "Hello. World.";
    // The audio's length, measured through write before the live run.
    double audioSeconds = writeAll(synth, {text, "gmw/en-US", 0.5f}).frames() / 22050.0;
    auto started = std::chrono::steady_clock::now();
    UtteranceID id = synth.speak({text, "gmw/en-US", 0.5f});
    ASSERT_TRUE(waitFor([&] { return has(Kind::finished, id); })) << kinds(events_);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // Two one-word sentences give one sentence event and one word event each.
    EXPECT_EQ(kinds(events_), "started sentence word sentence word finished ");
    EXPECT_EQ(spokenTexts(text, Kind::word), (std::vector<std::string>{"Hello", "World"}));
    EXPECT_TRUE(onMain_);
    // Taking at least 70% of the audio's length shows that playback ran in real time rather than
    // dropping the audio.
    EXPECT_GT(elapsed, audioSeconds * 0.7) << "the audio was played, not dropped";
}

}  // namespace
}  // namespace platform
