/*
 * Tests the system-voice Listen Later renderer on a fixture that supplies a fake synthesiser, a
 * worker pool and a main executor stepped by hand, a progress store, the audio cache and a
 * captured log. Each test either scripts the synthesiser's buffers ahead of time or holds its
 * write so buffers can be delivered one at a time. It then runs the executors and checks the
 * progress values posted, the file left in the cache, the result's duration and the exact log
 * lines. Failure, stop and re-render cases check that only a complete write replaces an item's
 * audio and that no staging file survives.
 */
#include "Parlowen/listenlater/render/AppleSpeechListenLaterRenderer.h"

#include <gtest/gtest.h>

#include <fstream>

#include "Parlowen/listenlater/render/testing/RenderFixture.h"
#include "Parlowen/readaloud/SpeechTextNormalizer.h"
#include "platform/audio/AudioFile.h"
#include "platform/text/Unicode.h"

using namespace parlowen;
using namespace parlowen::testing;
using platform::Error;
using platform::PcmBuffer;
using platform::Result;
using platform::Uuid;
namespace fs = std::filesystem;

namespace {

using RenderResult = Result<ListenLaterRenderResult>;

// Builds a system-voice item with a fresh random id, so each render gets its own cache file and
// has no earlier audio unless a test renders the same item twice.
QueueItem itemWith(std::string text, std::string voiceID = "") {
    QueueItem item;
    item.id = Uuid::random();
    item.text = std::move(text);
    item.voiceEngine = "appleSpeech";
    item.voiceID = std::move(voiceID);
    return item;
}

// Frame count of the audio file at the path, or -1 when it cannot be opened; the tests read -1 as
// no file being there.
std::int64_t framesIn(const fs::path& path) {
    auto reader = platform::openAudioFileForReading(path);
    return reader ? (*reader)->length() : -1;
}

// An error shaped as the synthesis layer reports it; the renderer is expected to pass on only its
// description, under "Synthesis failed: " and in the renderer's own error domain.
Error layerError(std::string description) {
    return Error::make("speechsynth", 2, "synthesisFailed", std::move(description));
}

class AppleSpeechRenderTest : public RenderFixture {
protected:
    // Only spawns the render on the pool; nothing runs until the test steps the executors, so
    // tests can act between steps.
    platform::JoinHandle<RenderResult> start(AppleSpeechListenLaterRenderer& renderer, QueueItem item) {
        return platform::spawn(pool, renderer.render(std::move(item)));
    }
    // Runs every executor to idle; a render still waiting on a held write would fail the done
    // check, so only scripted writes go through here.
    RenderResult renderNow(AppleSpeechListenLaterRenderer& renderer, QueueItem item) {
        auto h = start(renderer, std::move(item));
        drain();
        EXPECT_TRUE(h.done());
        return h.value();
    }
    // The final audio path in the cache; the render stages into this path plus ".rendering" before
    // replacing it.
    fs::path audioPath(const QueueItem& item) { return cache.audioFileURL(item.id, "caf").filePath(); }

    // Shared by the fixture's tests at the default rate; tests needing another rate or synthesiser
    // build their own.
    AppleSpeechListenLaterRenderer renderer{platform::kSpeechDefaultRate, dependencies()};
};

// The cases pin the rule as the larger of 20 and 1.6 buffers a character, rounded down: 12 give
// 19.2 and 13 give 20.8, both 20; 100 give 160; 2001 give 3201.6, so 3201.
TEST(AppleSpeechListenLaterRendererRules, ExpectsOnePointSixBuffersPerCharacterAndAtLeastTwenty) {
    const std::pair<std::size_t, std::int64_t> cases[] = {{0, 20}, {12, 20}, {13, 20}, {100, 160}, {2001, 3201}};
    for (const auto& [chars, expected] : cases)
        EXPECT_EQ(AppleSpeechListenLaterRenderer::expectedBuffers(chars), expected) << chars;
}

// Buffers arrive one by one on the "synthesiser's thread" (the test): each
// 5 % step is posted once, at most 0.95, and 1.0 only after the write.
TEST_F(AppleSpeechRenderTest, PostsEachFivePercentStepOnceUpToNinetyFivePercent) {
    // 100 characters of speech text; the family emoji is one character of five code points.
    std::string text = "Listen to this \xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 ";
    while (platform::text::graphemeCount(text) < 99) text += "word ";
    // Pads with words past 99 characters, cuts back to exactly 99 and adds a full stop: 100
    // characters, so 160 buffers are expected.
    text = platform::text::graphemePrefix(text, 99) + ".";
    // The synthesiser is given the normalised text; the assertion below checks that normalising
    // keeps the count at 100.
    const std::string speech = SpeechTextNormalizer::normalize(text, SpeechTextNormalizer::Mode::listenLater).text;
    ASSERT_EQ(platform::text::graphemeCount(speech), 100u) << speech;

    // From here each write waits until the test delivers its buffers.
    synth.holdWrites(true);
    const QueueItem item = itemWith(text);
    auto h = start(renderer, item);
    // With only the pool run, the render stops at its first progress hop to the main executor,
    // before it asks for the write.
    pool.runUntilIdle();
    EXPECT_EQ(synth.heldWriteCount(), 0u) << "the write waits for the first progress value";
    // Running the main executor posts the starting value of 0.02; only then can the pool resume
    // and issue the write.
    main.runUntilIdle();
    EXPECT_EQ(store.progress().at(item.id), 0.02);
    pool.runUntilIdle();
    ASSERT_EQ(synth.heldWriteCount(), 1u);
    EXPECT_EQ(synth.written().back().text, speech);

    // The held write's callback; each call plays the synthesiser delivering one buffer or the end
    // marker.
    auto deliver = synth.heldWrite(0);
    std::vector<std::pair<int, double>> posts;  // buffer number, fraction posted
    // After each buffer at most one progress job may wait on the main executor; a buffer that
    // crosses no 5 % step posts nothing.
    for (int n = 1; n <= 160; ++n) {
        deliver(speechBuffer(220));
        const std::size_t posted = main.readyJobs();
        ASSERT_LE(posted, 1u) << "buffer " << n;
        main.runUntilIdle();
        if (posted) posts.emplace_back(n, store.progress().at(item.id));
    }
    ASSERT_EQ(posts.size(), 20u);
    // Traced: buffer 1 posts 1/160 = 0.00625; buffer 8 gives 8/160 = 0.05, 16 gives 0.1, and so on
    // to 152 at 0.95; buffers 153 to 160 post nothing, leaving 20 posts in all.
    EXPECT_EQ(posts[0], std::make_pair(1, 0.00625));
    EXPECT_EQ(posts[1], std::make_pair(8, 0.05));
    EXPECT_EQ(posts[2], std::make_pair(16, 0.1));
    EXPECT_EQ(posts[19], std::make_pair(152, 0.95));
    // Without the end marker the render keeps waiting, whatever the buffer count.
    EXPECT_FALSE(h.done());

    // The end marker posts no progress itself; 1.0 comes once the file is written and committed,
    // when the executors are drained.
    deliver(endMarker());
    EXPECT_EQ(main.readyJobs(), 0u);
    drain();
    ASSERT_TRUE(h.done());
    ASSERT_TRUE(h.value()) << h.value().error().description;
    EXPECT_EQ(store.progress().at(item.id), 1.0);
    EXPECT_EQ(h.value()->fileURL, cache.audioFileURL(item.id, "caf"));
    // 160 buffers of 220 frames make 35,200 frames, about 1.596 s at 22,050 Hz.
    EXPECT_EQ(framesIn(audioPath(item)), 160 * 220);
    EXPECT_DOUBLE_EQ(h.value()->durationSec, 160 * 220 / 22050.0);
    // Exactly three info lines: begin with raw and normalised character counts, the buffer count,
    // and done with the duration and file name.
    EXPECT_EQ(renderLines(platform::LogLevel::info),
              (std::vector<std::string>{
                  fmt::format("apple render begin: {} chars-raw=100 chars-norm=100", item.id.uuidString()),
                  "apple render: wrote 160 PCM buffers",
                  fmt::format("apple render done: {} duration={:f}s url={}.caf", item.id.uuidString(),
                              160 * 220 / 22050.0, item.id.uuidString())}));
}

// 12 characters give 19.2, raised to the minimum of 20, so one buffer is 1/20 = 0.05 and lands
// exactly on the first step.
TEST_F(AppleSpeechRenderTest, TwelveCharactersExpectTwentyBuffers) {
    synth.holdWrites(true);
    const QueueItem item = itemWith("Twelve chars");
    auto h = start(renderer, item);
    drain();
    ASSERT_EQ(synth.heldWriteCount(), 1u);
    auto deliver = synth.heldWrite(0);
    deliver(speechBuffer(100));
    main.runUntilIdle();
    EXPECT_EQ(store.progress().at(item.id), 0.05);  // 1 of 20
    deliver(endMarker());
    drain();
    EXPECT_TRUE(h.value());
}

// The file takes the first buffer's format as it is; nothing is converted.
TEST_F(AppleSpeechRenderTest, WritesTheFileInTheFirstBuffersFormat) {
    // Two stereo buffers at 44,100 Hz, 500 frames together; the scripted write then ends with the
    // end marker.
    synth.scriptWrite({speechBuffer(300, 44100, 2), speechBuffer(200, 44100, 2)});
    const QueueItem item = itemWith("Stereo at another rate.");
    auto result = renderNow(renderer, item);
    ASSERT_TRUE(result) << result.error().description;
    auto reader = platform::openAudioFileForReading(audioPath(item));
    ASSERT_TRUE(reader);
    EXPECT_EQ((*reader)->fileFormat(), platform::PcmFormat::int16(44100, 2));
    EXPECT_EQ((*reader)->length(), 500);
    EXPECT_DOUBLE_EQ(result->durationSec, 500 / 44100.0);
}

// One scripted write and its outcome; buffersLogged is checked only for a success.
struct TerminationCase {
    const char* name;
    std::string text;
    std::vector<Result<PcmBuffer>> steps;
    std::string description;  // the error's, or empty for success
    std::int64_t framesLeft;  // in the file afterwards; -1: no file
    std::size_t buffersLogged = 0;
};

TEST_F(AppleSpeechRenderTest, EndsOnceWithTheFirstEndOrFailureAndIgnoresWhatFollows) {
    // A failure after two buffers leaves no file at all, and after a first end marker nothing more
    // is written: 100 frames and one buffer logged.
    const TerminationCase cases[] = {
        {"empty speech text", "", {endMarker()}, "Synthesis failed: synthesizer produced no audio (unknown voice?)", -1},
        {"error in place of a buffer",
         "Some text.",
         {speechBuffer(100), speechBuffer(100), platform::fail(layerError("espeak-ng synthesis failed (2)")),
          speechBuffer(100), endMarker()},
         "Synthesis failed: espeak-ng synthesis failed (2)",
         -1},
        {"error before any buffer",
         "Some text.",
         {platform::fail(layerError("espeak-ng could not start"))},
         "Synthesis failed: espeak-ng could not start",
         -1},
        {"buffers after the end", "Some text.", {speechBuffer(100), endMarker(), speechBuffer(100), endMarker()}, "",
         100, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so the line checks see only this case's render.
        log->clear();
        // Steps are delivered in order and may hold failures in place of buffers.
        synth.scriptWriteSequence(c.steps);
        const QueueItem item = itemWith(c.text);
        auto result = renderNow(renderer, item);
        if (c.description.empty()) {
            ASSERT_TRUE(result) << result.error().description;
            EXPECT_TRUE(log->contains(fmt::format("apple render: wrote {} PCM buffers", c.buffersLogged)));
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().domain, kListenLaterRendererErrorDomain);
            EXPECT_EQ(result.error().caseName, "synthesisFailed");
            EXPECT_EQ(result.error().description, c.description);
            // Exactly one error line, carrying the description without its "Synthesis failed: "
            // prefix.
            EXPECT_EQ(renderLines(platform::LogLevel::error),
                      std::vector<std::string>{"apple render failed: " +
                                               c.description.substr(std::string("Synthesis failed: ").size())});
            // Progress stays where the write left it: no 1.0.
            EXPECT_LT(store.progress().at(item.id), 1.0);
        }
        // Each case renders a new item, so -1 means nothing was committed.
        EXPECT_EQ(framesIn(audioPath(item)), c.framesLeft);
        EXPECT_FALSE(fs::exists(audioPath(item).string() + ".rendering")) << "a failed render leaves nothing";
    }
}

TEST_F(AppleSpeechRenderTest, AFolderThatCannotBeWrittenFailsWithTheOpenError) {
    // The cache folder's place is taken by a file: even root cannot create the audio file.
    const fs::path folder = caches / "com.kelvatrum.Parlowen" / "listen-later";
    // Creates only the parent, then writes a plain file where the listen-later folder belongs.
    fs::create_directories(folder.parent_path());
    std::ofstream(folder) << "not a folder";
    synth.scriptWrite({speechBuffer(), speechBuffer()});
    auto result = renderNow(renderer, itemWith("Hello."));
    ASSERT_FALSE(result);
    // The open error's description follows the "Synthesis failed: " prefix and names a path inside
    // the blocked folder.
    EXPECT_TRUE(result.error().description.starts_with("Synthesis failed: Could not create audio file \"" +
                                                       folder.string() + "/"))
        << result.error().description;
    // The "wrote N PCM buffers" line is logged only when a write ends normally.
    EXPECT_FALSE(log->contains("PCM buffers")) << "the write did not end normally";
}

// A re-render that fails part way, or before its first buffer, keeps the
// audio the item already had; one that completes replaces it.
TEST_F(AppleSpeechRenderTest, AFailedRenderKeepsTheEarlierAudioAndACompleteOneReplacesIt) {
    const QueueItem item = itemWith("Say it twice.");
    // The first render commits 700 frames that the failing re-renders below must leave alone.
    synth.scriptWrite({speechBuffer(700)});
    ASSERT_TRUE(renderNow(renderer, item));
    ASSERT_EQ(framesIn(audioPath(item)), 700);

    // One write fails after two buffers, the other before any; each must leave the 700-frame file
    // as the only entry in the cache folder.
    for (auto steps : {std::vector<Result<PcmBuffer>>{speechBuffer(500), speechBuffer(500),
                                                      platform::fail(layerError("interrupted"))},
                       std::vector<Result<PcmBuffer>>{platform::fail(layerError("could not start"))}}) {
        synth.scriptWriteSequence(steps);
        ASSERT_FALSE(renderNow(renderer, item));
        EXPECT_EQ(framesIn(audioPath(item)), 700);
        EXPECT_EQ(std::distance(fs::directory_iterator(cache.directory()), fs::directory_iterator()), 1)
            << "nothing left beside the earlier audio";
    }

    // A complete re-render of 300 frames replaces the earlier audio.
    synth.scriptWrite({speechBuffer(300)});
    ASSERT_TRUE(renderNow(renderer, item));
    EXPECT_EQ(framesIn(audioPath(item)), 300);
    // Four renders here: the first, two failures and the last.
    EXPECT_EQ(synthesizersMade, 4) << "a synthesiser of its own for each render";
}

// Quitting stops a render part way through its write: the synthesiser is
// told to stop, the render ends with the cancellation rather than a failure
// of its own, its partial file goes and the item's earlier audio stays.
TEST_F(AppleSpeechRenderTest, AStoppedRenderStopsTheWriteAndKeepsOnlyTheEarlierAudio) {
    const QueueItem item = itemWith("Say it twice.");
    synth.scriptWrite({speechBuffer(700)});
    ASSERT_TRUE(renderNow(renderer, item));
    // The staging file this render writes into before committing.
    const fs::path staging = audioPath(item).string() + ".rendering";

    synth.holdWrites(true);
    auto h = start(renderer, item);
    drain();
    ASSERT_EQ(synth.heldWriteCount(), 1u);
    const auto write = synth.heldWrite(0);
    // One buffer is enough for the staging file to exist, so the stop below has a partial file to
    // remove.
    write(speechBuffer(500));
    ASSERT_TRUE(fs::exists(staging));

    // Cancelling must reach the held write; if the synthesiser were not told to stop, the render
    // would wait forever and the done check would fail.
    h.cancel();
    drain();
    ASSERT_TRUE(h.done()) << "the write was never stopped";
    ASSERT_FALSE(h.value());
    EXPECT_TRUE(h.value().error().isCancellation()) << h.value().error().description;
    // Delivering to the stopped write afterwards must not recreate the staging file.
    write(speechBuffer(500));  // a late buffer of the stopped write writes nothing
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_EQ(framesIn(audioPath(item)), 700);
    // A stop logs no error, only the "stopped" info line checked next.
    EXPECT_TRUE(renderLines(platform::LogLevel::error).empty());
    EXPECT_TRUE(log->contains("apple render stopped: " + item.id.uuidString()));
}

TEST_F(AppleSpeechRenderTest, ADurationThatCannotBeReadIsZeroAndTheRenderSucceeds) {
    synth.holdWrites(true);
    const QueueItem item = itemWith("Gone before it is measured.");
    auto h = start(renderer, item);
    drain();
    auto deliver = synth.heldWrite(0);
    deliver(speechBuffer());
    // Buffer and end marker are in, but the pool has not run, so the staging file is not yet
    // committed.
    deliver(endMarker());
    // The finished file is spoiled before the render takes it in.
    std::ofstream(audioPath(item).string() + ".rendering", std::ios::trunc) << "not audio";
    // The render commits the spoiled file; reading its duration fails, is logged once and gives 0,
    // while the render still succeeds and reaches 1.0.
    drain();
    ASSERT_TRUE(h.value());
    EXPECT_EQ(h.value()->durationSec, 0);
    EXPECT_EQ(store.progress().at(item.id), 1.0);
    const auto errors = renderLines(platform::LogLevel::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("duration probe failed for " + item.id.uuidString() + ".caf: ")) << errors[0];
    // A zero duration formats as 0.000000 through the "{:f}" pattern.
    EXPECT_TRUE(log->contains(fmt::format("apple render done: {} duration=0.000000s", item.id.uuidString())));
}

TEST_F(AppleSpeechRenderTest, AsksOnlyForInstalledSystemVoicesAndClampsTheRate) {
    // Two installed voices in one language: one whose identifier is not of the system-voice form
    // and one whose identifier is.
    platform::FakeSpeechSynthesizer withSystemVoice(
        {{"gmw/en-US", "English (America)", "en-US"},
         {"com.apple.voice.compact.en-US.Samantha", "Samantha", "en-US"}},
        "en-US");
    withSystemVoice.scriptWrite({speechBuffer()});
    struct Case {
        const char* voiceID;
        float rate;
        std::optional<std::string> voice;
        float utteranceRate;
    } cases[] = {
        {"", 0.5f, std::nullopt, 0.5f},
        {"af_heart", 1.5f, std::nullopt, 1.0f},
        {"com.apple.voice.premium.en-US.Zoe", -0.2f, std::nullopt, 0.0f},
        {"gmw/en-US", 0.3f, std::nullopt, 0.3f},  // installed, but not a system-voice identifier
        {"com.apple.voice.compact.en-US.Samantha", 0.7f, "com.apple.voice.compact.en-US.Samantha", 0.7f},
    };
    // The cases show rates clamped into 0 to 1 (1.5 to 1.0, -0.2 to 0.0) and a voice requested
    // only when its id is of the system form and installed; nullopt means none is requested.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.voiceID);
        auto deps = dependencies();
        // Each render gets a new forwarding synthesiser over the same fake, so every case's
        // utterance is recorded in one place; the fake outlives the loop, as the reference capture
        // needs.
        deps.makeSynthesizer = [&] { return std::make_unique<platform::ForwardingSpeechSynthesizer>(withSystemVoice); };
        AppleSpeechListenLaterRenderer r(c.rate, deps);
        ASSERT_TRUE(renderNow(r, itemWith("Hello there.", c.voiceID)));
        // The utterance written by the render just done.
        const auto u = withSystemVoice.written().back();
        EXPECT_EQ(u.voiceIdentifier, c.voice);
        EXPECT_EQ(u.rate, c.utteranceRate);
    }
}

}  // namespace
