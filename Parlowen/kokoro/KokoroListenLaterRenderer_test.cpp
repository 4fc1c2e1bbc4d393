/*
 * Exercises the Kokoro Listen Later renderer against the fixture's scripted voice models,
 * phonemizer, progress store, cache folder and log. Each test renders a queue item with `run`, or
 * spawns it on the pool and `drain`s. It then checks the phonemes each synthesis call received,
 * the progress values recorded for the item, the samples read back from its `.caf` and the log
 * lines. Other tests cover the static sentence split and PCM helpers, the error text of each
 * failing step, the shared model cache under two simultaneous first renders, and the renderer
 * inside the dispatcher, where a Kokoro failure falls back to the system voice.
 */
#include "Parlowen/kokoro/KokoroListenLaterRenderer.h"

#include <gtest/gtest.h>

#include <fstream>

#include "Parlowen/kokoro/testing/KokoroRenderFixture.h"
#include "Parlowen/listenlater/render/DispatchingListenLaterRenderer.h"
#include "platform/speechsynth/testing/FakeSpeechSynthesizer.h"
#include "platform/speechsynth/ForwardingSpeechSynthesizer.h"
#include "platform/ml/MultiArray.h"
#include "platform/values/Files.h"

using namespace parlowen;
using namespace parlowen::kokorotest;
using platform::Uuid;

namespace {

// Every test gets one renderer at rate 0.5, which the speed test shows maps to model speed 1.0. It
// is built from the fixture's services, so all its renders share one model cache; tests that need
// a cold cache or other services build their own renderer.
class KokoroListenLaterTest : public KokoroRenderFixture {
protected:
    // Each call draws a new random id, so two items of one test never share a cache file or a
    // progress entry unless the same item is rendered again. The default voice is af_bella; an
    // empty string asks for the model's default voice.
    QueueItem itemWith(std::string text, std::string voice = "af_bella") {
        QueueItem item;
        item.id = Uuid::random();
        item.text = std::move(text);
        item.voiceEngine = "kokoro";
        item.voiceID = std::move(voice);
        return item;
    }
    // Collects the phonemes of every synthesis call, in order, across all renders of the test. The
    // expectations below show these equal the sentence text, so the list reads as the sentences
    // spoken.
    std::vector<std::string> spoken() const {
        std::vector<std::string> out;
        for (const auto& c : models.script->calls) out.push_back(c.phonemes);
        return out;
    }

    KokoroListenLaterRenderer renderer{0.5f, services()};
};

TEST_F(KokoroListenLaterTest, WritesEverySentenceInOrderToOneMonoFileWithProgressPerSentence) {
    const QueueItem item = itemWith("One cat ran. Two dogs sat.\n\nThree birds sang. Four fish swam.");
    auto result = run(renderer.render(item));
    ASSERT_TRUE(result) << describe(result);

    EXPECT_EQ(spoken(), (std::vector<std::string>{"One cat ran.", "Two dogs sat.", "Three birds sang.",
                                                  "Four fish swam."}));
    // Progress opens at 0.02 and rises to i/4 after sentence i. After the fourth sentence it
    // reports 0.98 rather than 4/4, and only then 1.0.
    EXPECT_EQ(progress[item.id], (std::vector<double>{0.02, 0.25, 0.5, 0.75, 0.98, 1.0}));
    for (const auto& call : models.script->calls) {
        EXPECT_EQ(call.voice, std::optional<std::string>("af_bella"));
        EXPECT_FLOAT_EQ(call.speed, 1.0f);
    }

    EXPECT_EQ(result->fileURL, cache.audioFileURL(item.id, "caf"));
    ReadBack file = readBack(result->fileURL.filePath());
    EXPECT_EQ(file.format.sampleType, platform::PcmSampleType::int16);
    EXPECT_EQ(file.format.sampleRate, 24000);
    EXPECT_EQ(file.format.channelCount, 1u);
    // Sentences follow one another with no gap, so the file holds exactly the fake synthesis of
    // the four sentences back to back.
    EXPECT_EQ(file.samples, samplesOf("One cat ran.Two dogs sat.Three birds sang.Four fish swam."));
    // The duration is the frame count over 24 000 Hz, read from the finished file.
    EXPECT_NEAR(result->durationSec, file.samples.size() / 24000.0, 1e-9);

    // Both character counts are 61 because this text has no number, symbol or address for
    // normalisation to rewrite. The model line appears once, logged when the first render stores
    // its model.
    EXPECT_EQ(linesOf("listen-later-render"),
              (std::vector<std::string>{
                  "kokoro render begin: " + item.id.uuidString() + " chars-raw=61 chars-norm=61 voice=af_bella",
                  "kokoro: manager initialized (listen-later renderer)",
                  "kokoro render done: " + item.id.uuidString() + " sentences=4 duration=" +
                      fmt::format("{:f}", result->durationSec) + "s"}));
}

// With a single sentence there is no intermediate i/n step: its only step would be 1/1, which is
// reported as 0.98.
TEST_F(KokoroListenLaterTest, OneSentenceReportsStartNearlyDoneAndDone) {
    const QueueItem item = itemWith("Just one sentence here.");
    ASSERT_TRUE(run(renderer.render(item)));
    EXPECT_EQ(progress[item.id], (std::vector<double>{0.02, 0.98, 1.0}));
}

// Speed is twice the rate, held at 0.5 or more: 0.1 would give 0.2 but yields 0.5, while 0.7 gives
// 1.4 and 1.0 gives 2.0.
TEST_F(KokoroListenLaterTest, SpeedFollowsTheRateWithinHalfToDouble) {
    EXPECT_FLOAT_EQ(kokoroSpeed(0.5f), 1.0f);
    EXPECT_FLOAT_EQ(kokoroSpeed(0.1f), 0.5f);
    EXPECT_FLOAT_EQ(kokoroSpeed(0.7f), 1.4f);
    EXPECT_FLOAT_EQ(kokoroSpeed(1.0f), 2.0f);
}

TEST_F(KokoroListenLaterTest, AnOlderFileOfTheItemIsReplacedNotAppendedTo) {
    const QueueItem item = itemWith("Fresh words.");
    const auto path = cache.audioFileURL(item.id, "caf").filePath();
    // Seeds the item's path with 5000 bytes that are not audio. Rendering twice then proves that
    // neither the junk nor the first render's samples survive into the final file.
    ASSERT_TRUE(platform::writeFileAtomically(path, std::string(5000, 'x')));
    ASSERT_TRUE(run(renderer.render(item)));
    ASSERT_TRUE(run(renderer.render(item)));
    EXPECT_EQ(readBack(path).samples, samplesOf("Fresh words."));
}

// A re-render that fails part way, or before a sentence is written, keeps the
// audio the item already had, whole, and leaves nothing beside it.
TEST_F(KokoroListenLaterTest, AFailedRenderKeepsTheItemsEarlierAudio) {
    QueueItem item = itemWith("Words.");
    ASSERT_TRUE(run(renderer.render(item)));
    const auto path = cache.audioFileURL(item.id, "caf").filePath();
    // The scripted failure keyed by "Broken" makes synthesis fail on "Broken words." after "Fine
    // words." was already appended. The blank text fails before any sentence, because it splits
    // into none.
    models.script->failures.emplace("Broken", platform::Error::make("KokoroAneError", 2, "inferenceFailed", "boom"));
    for (const char* text : {"Fine words. Broken words.", " \n\n "}) {
        item.text = text;
        ASSERT_FALSE(run(renderer.render(item)));
        EXPECT_EQ(readBack(path).samples, samplesOf("Words."));
        // One entry means only the earlier `.caf` remains; the partly written file of the failed
        // render is gone.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cache.directory()),
                                std::filesystem::directory_iterator()),
                  1);
    }
}

// Quitting stops a render before its next sentence: it ends with the
// cancellation, speaks nothing more, and the earlier audio stays alone.
TEST_F(KokoroListenLaterTest, AStoppedRenderSpeaksNoFurtherSentenceAndKeepsTheEarlierAudio) {
    QueueItem item = itemWith("Words.");
    ASSERT_TRUE(run(renderer.render(item)));
    const auto path = cache.audioFileURL(item.id, "caf").filePath();
    item.text = "One cat ran. Two dogs sat.";
    // The render is spawned and cancelled before the pool runs anything, so the cancellation is
    // seen before the first sentence of the new text.
    auto h = platform::spawn(pool, renderer.render(item));
    h.cancel();
    drain();
    ASSERT_TRUE(h.done());
    ASSERT_FALSE(h.value());
    EXPECT_TRUE(h.value().error().isCancellation()) << h.value().error().description;
    // Only the earlier render's sentence was ever synthesised.
    EXPECT_EQ(spoken(), std::vector<std::string>{"Words."});
    EXPECT_EQ(readBack(path).samples, samplesOf("Words."));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cache.directory()), std::filesystem::directory_iterator()),
              1);
}

TEST_F(KokoroListenLaterTest, AnEmptyVoiceUsesTheModelsDefaultVoice) {
    // An empty voice reaches the model as no voice at all, and the begin line logs it as an empty
    // value.
    const QueueItem item = itemWith("Hello there.", "");
    ASSERT_TRUE(run(renderer.render(item)));
    ASSERT_EQ(models.script->calls.size(), 1u);
    EXPECT_EQ(models.script->calls[0].voice, std::nullopt);
    EXPECT_TRUE(linesOf("listen-later-render").front().ends_with(" voice="));
}

// The model starts with the voice of the item that needs it (none: the
// default), so a pack that cannot be read stops only its own voice's items.
TEST_F(KokoroListenLaterTest, TheModelStartsWithTheItemsVoiceSoAnUnreadablePackStopsOnlyItsOwnItems) {
    models.script->unreadablePacks = {"af_heart"};
    // Under this script both the af_heart item and the default-voice item fail to start a model,
    // so the cache stays empty. The af_bella render then starts its own model, and `startVoices`
    // records each start's voice in order.
    EXPECT_FALSE(run(renderer.render(itemWith("Words.", "af_heart"))));
    EXPECT_FALSE(run(renderer.render(itemWith("Words.", ""))));
    ASSERT_TRUE(run(renderer.render(itemWith("Words.", "af_bella"))));
    EXPECT_EQ(models.script->startVoices,
              (std::vector<std::optional<std::string>>{"af_heart", std::nullopt, "af_bella"}));
    EXPECT_EQ(models.script->calls.back().voice, "af_bella");
}

TEST(KokoroSentenceSplit, CutsAtBlankLinesAndSentencesButNotSingleLineFeeds) {
    struct Case {
        const char* text;
        std::vector<std::string> sentences;
    };
    // Blank and whitespace-only paragraphs vanish, whitespace around each sentence is trimmed, and
    // a lone line feed stays inside its sentence.
    const Case cases[] = {
        {"One line", {"One line"}},
        {"First one. Second one.", {"First one.", "Second one."}},
        {"A line\nand its next line", {"A line\nand its next line"}},
        {"Para one.\n\n\n\n  \n\nPara two.", {"Para one.", "Para two."}},
        {"  \n\n \n\n", {}},
        {"", {}},
        {"\n\nLead. \n\n", {"Lead."}},
    };
    for (const auto& c : cases) EXPECT_EQ(KokoroListenLaterRenderer::sentences(c.text), c.sentences) << c.text;
}

TEST(KokoroPCMBuffer, TakesLittleEndianSampleAndDropsAnOddLastByte) {
    // Fewer than two bytes give no buffer at all.
    EXPECT_FALSE(KokoroListenLaterRenderer::makePCMBuffer({}));
    EXPECT_FALSE(KokoroListenLaterRenderer::makePCMBuffer({0x12}));
    // 0x34 0x12 reads little-endian as 0x1234, 0xff 0xff as -1, and the odd trailing 0x07 is
    // dropped, leaving two frames.
    auto two = KokoroListenLaterRenderer::makePCMBuffer({0x34, 0x12, 0xff, 0xff, 0x07});
    ASSERT_TRUE(two);
    EXPECT_EQ(two->format(), KokoroListenLaterRenderer::pcmFormat());
    ASSERT_EQ(two->frameLength(), 2u);
    EXPECT_EQ(two->int16Channel(0)[0], 0x1234);
    EXPECT_EQ(two->int16Channel(0)[1], -1);
}

// ---- Failures ---------------------------------------------------------------

TEST_F(KokoroListenLaterTest, TextWithNothingToSayFailsAfterTheModelStarted) {
    // Normalisation leaves only whitespace, which splits into no sentences. The model is still
    // started first (`made` is 1), and no file is created.
    const QueueItem item = itemWith(" \n\n\t \n\n ");
    auto result = run(renderer.render(item));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description, "Synthesis failed: No text to synthesize");
    EXPECT_EQ(models.made, 1);
    EXPECT_FALSE(std::filesystem::exists(cache.audioFileURL(item.id, "caf").filePath()));

    models.script->startUpFailure = platform::Error::make("KokoroAneError", 1, "modelLoadFailed", "stage 3 missing");
    // A fresh renderer is needed because the first one has already cached a started model and
    // would not start again. A start failure is reported with the "Engine unavailable: Kokoro init
    // failed:" prefix.
    KokoroListenLaterRenderer fresh{0.5f, services()};
    result = run(fresh.render(item));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().description.starts_with("Engine unavailable: Kokoro init failed: stage 3 missing"))
        << result.error().description;
}

TEST_F(KokoroListenLaterTest, PhonemizeAndSynthesizeFailuresNameTheirStepAndKeepProgress) {
    // A phonemizer failure names its step: "Phonemize failed:" under "Synthesis failed:".
    phonemes.failure = platform::Error::make("Phonemizer", 1, "failed", "no lexicon");
    auto result = run(renderer.render(itemWith("Some words.")));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description, "Synthesis failed: Phonemize failed: no lexicon");

    phonemes.failure.reset();
    models.script->failures.emplace("Second", platform::Error::make("KokoroAneError", 2, "inferenceFailed", "boom"));
    const QueueItem item = itemWith("First one. Second one. Third one.");
    result = run(renderer.render(item));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description, "Synthesis failed: Synthesize failed: boom");
    // The render fails on the second of three sentences. Progress stops at 1/3 after the first and
    // is never reset, so the store still holds 1/3.
    EXPECT_EQ(progress[item.id], (std::vector<double>{0.02, 1.0 / 3}));
    EXPECT_DOUBLE_EQ(store.progress().at(item.id), 1.0 / 3);
}

TEST_F(KokoroListenLaterTest, WavsWithoutTwoPayloadBytesFailAndAnOddPayloadLosesItsLastByte) {
    struct Case {
        platform::Bytes wav;
        std::optional<std::vector<std::int16_t>> samples;  // none: the render fails
    };
    // The first two payloads hold fewer than two bytes and the third is no WAV at all; all three
    // fail with the parse error. Bytes 0x05 0x01 read little-endian as 0x0105, and the odd 0x09 is
    // dropped.
    const Case cases[] = {
        {makeWav({}), std::nullopt},
        {makeWav({0x05}), std::nullopt},
        {platform::Bytes{'n', 'o', 't', ' ', 'w', 'a', 'v'}, std::nullopt},
        {makeWav({0x05, 0x01, 0x09}), std::vector<std::int16_t>{0x0105}},
    };
    for (const auto& c : cases) {
        FixedWavModels fixed(c.wav);
        // A renderer per case so each one starts its model from that case's fixed WAV; no
        // availability record is passed.
        KokoroListenLaterRenderer r{0.5f, {main, pool, store, cache, fixed, phonemes}};
        const QueueItem item = itemWith("Words.");
        auto result = run(r.render(item));
        if (!c.samples) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().description, "Synthesis failed: Couldn't parse Kokoro WAV output");
        } else {
            ASSERT_TRUE(result) << describe(result);
            EXPECT_EQ(readBack(result->fileURL.filePath()).samples, *c.samples);
        }
    }
}

TEST_F(KokoroListenLaterTest, AnUnwritableCacheFolderFailsToOpenTheFile) {
    const auto folder = caches.path() / "unwritable";
    std::filesystem::create_directories(folder.parent_path());
    { std::ofstream(folder) << "a file where the cache folder would be"; }
    KokoroListenLaterRenderer r{0.5f, {main, pool, store, ListenLaterCache(folder), models, phonemes}};
    auto result = run(r.render(itemWith("Words.")));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().description.starts_with("File write failed: AVAudioFile open: "))
        << result.error().description;
    EXPECT_GT(result.error().description.size(), std::string("File write failed: AVAudioFile open: ").size());
}

// ---- The model cache ----------------------------------------------------------

TEST_F(KokoroListenLaterTest, TwoFirstRendersBothStartAModelAndOneIsKeptForLaterRenders) {
    // A 50 ms start keeps both first renders inside their starts at once, so each finds the cache
    // empty and starts a model.
    models.script->startUpTime = std::chrono::milliseconds(50);
    auto first = platform::spawn(pool, renderer.render(itemWith("First item.")));
    auto second = platform::spawn(pool, renderer.render(itemWith("Second item.")));
    drain();
    ASSERT_TRUE(first.done() && second.done());
    EXPECT_TRUE(first.value());
    EXPECT_TRUE(second.value());
    EXPECT_EQ(models.made, 2);

    ASSERT_TRUE(run(renderer.render(itemWith("Third item."))));
    // The third render reuses the kept model, so no third start happens, and only the kept model
    // is logged.
    EXPECT_EQ(models.made, 2);
    int initialized = 0;
    for (const auto& line : linesOf("listen-later-render"))
        initialized += line == "kokoro: manager initialized (listen-later renderer)";
    EXPECT_EQ(initialized, 1);
}

TEST_F(KokoroListenLaterTest, AFailedStartLeavesNothingCachedSoTheNextRenderTriesAgain) {
    models.script->startUpFailure = platform::Error::make("KokoroAneError", 3, "downloadFailed", "offline");
    EXPECT_FALSE(run(renderer.render(itemWith("Words."))));
    models.script->startUpFailure.reset();
    EXPECT_TRUE(run(renderer.render(itemWith("Words."))));
    EXPECT_TRUE(run(renderer.render(itemWith("More words."))));
    // Two starts: the failed one and the one that succeeded. The third render reused the second's
    // model.
    EXPECT_EQ(models.made, 2);
}

}  // namespace

// ---- In the dispatcher's Kokoro slot ---------------------------------------------

namespace {

class KokoroDispatchTest : public KokoroListenLaterTest {
protected:
    KokoroDispatchTest() {
        // 1100 frames at 22 050 Hz mono, scripted as what the system synthesiser writes, so a
        // fallback render has audio to produce.
        platform::PcmBuffer tone(platform::PcmFormat::int16(22050, 1), 1100);
        tone.setFrameLength(1100);
        synth.scriptWrite({tone});
    }
    // The dispatcher takes the system-voice dependencies plus a factory that builds a Kokoro
    // renderer for a given rate. Each test item is a Kokoro item, so it goes to this factory's
    // renderer first.
    DispatchingListenLaterRenderer dispatcher{
        platform::kSpeechDefaultRate,
        AppleSpeechListenLaterRenderer::Dependencies{
            main, store, cache, [this] { return std::make_unique<platform::ForwardingSpeechSynthesizer>(synth); }},
        [this](float rate) { return std::make_unique<KokoroListenLaterRenderer>(rate, services()); }};
    platform::FakeSpeechSynthesizer synth;
};

TEST_F(KokoroDispatchTest, KokoroItemsReachTheOnDeviceVoiceAndFallBackToTheSystemVoiceWhenItFails) {
    const QueueItem item = itemWith("Read by the on-device voice.");
    auto result = run(dispatcher.render(item));
    ASSERT_TRUE(result) << describe(result);
    EXPECT_EQ(readBack(result->fileURL.filePath()).samples, samplesOf("Read by the on-device voice."));
    // At the system default rate the model is asked for speed 1.0, and the system synthesiser
    // wrote nothing.
    EXPECT_FLOAT_EQ(models.script->calls.at(0).speed, 1.0f);
    EXPECT_TRUE(synth.written().empty());

    // A fresh dispatcher whose voice cannot start.
    models.script->startUpFailure = platform::Error::make("KokoroAneError", 3, "downloadFailed", "offline");
    // A second dispatcher builds its own Kokoro renderer, so its empty model cache makes it
    // attempt the start that is scripted to fail.
    DispatchingListenLaterRenderer failing{
        platform::kSpeechDefaultRate,
        AppleSpeechListenLaterRenderer::Dependencies{
            main, store, cache, [this] { return std::make_unique<platform::ForwardingSpeechSynthesizer>(synth); }},
        [this](float rate) { return std::make_unique<KokoroListenLaterRenderer>(rate, services()); }};
    const QueueItem other = itemWith("Read by the system voice.");
    result = run(failing.render(other));
    ASSERT_TRUE(result) << describe(result);
    EXPECT_EQ(result->fileURL, cache.audioFileURL(other.id, "caf"));
    EXPECT_EQ(synth.written().size(), 1u);
    bool fellBack = false;
    // The fallback is logged with the Kokoro error's full description before the system voice
    // renders.
    for (const auto& line : linesOf("listen-later-render"))
        fellBack = fellBack || line == "kokoro failed for " + other.id.uuidString() +
                                           ": Engine unavailable: Kokoro init failed: offline — falling back to "
                                           "Apple Speech";
    EXPECT_TRUE(fellBack);
}

// Models that no runtime here can run: the render finds it once, remembers it
// where read-aloud does, and every later article goes straight to the system
// voice without starting the model again; the record read-aloud left is
// honoured just the same.
TEST_F(KokoroDispatchTest, ModelsThatCannotRunHereAreRememberedAndTheSystemVoiceRendersWithoutAnotherStart) {
    testsupport::TempDir dir;
    // The availability record lives in a temporary folder shared by every dispatcher built below.
    KokoroVoiceAvailability availability(dir / "record.json", dir / "Models");
    // Each call builds a new dispatcher and Kokoro renderer with the shared record, standing for a
    // fresh launch with an empty model cache.
    auto withRecord = [&] {
        KokoroRenderServices s = services();
        s.availability = &availability;
        return DispatchingListenLaterRenderer{
            platform::kSpeechDefaultRate,
            AppleSpeechListenLaterRenderer::Dependencies{
                main, store, cache, [this] { return std::make_unique<platform::ForwardingSpeechSynthesizer>(synth); }},
            [s](float rate) { return std::make_unique<KokoroListenLaterRenderer>(rate, s); }};
    };
    // A runtime-unavailable error is the kind of start failure the record remembers.
    models.script->startUpFailure =
        platform::ml::mlError(platform::ml::MLErrorCode::runtimeUnavailable, "bundles compiled for another platform");

    for (int launch = 0; launch < 3; ++launch) {
        SCOPED_TRACE(launch);
        auto dispatcher = withRecord();
        const QueueItem item = itemWith("Read by the system voice.");
        auto result = run(dispatcher.render(item));
        ASSERT_TRUE(result) << describe(result);
        EXPECT_EQ(result->fileURL, cache.audioFileURL(item.id, "caf"));
        EXPECT_EQ(synth.written().size(), static_cast<std::size_t>(launch + 1)) << "the system voice rendered it";
        // Only the first launch starts the model. Later launches read the record before starting
        // and go straight to the system voice.
        EXPECT_EQ(models.made, 1) << "only the first render starts the model";
        EXPECT_EQ(availability.status(), std::optional<std::string>(KokoroVoiceAvailability::kStatusText));
    }

    // The user asked for the voice again (as read-aloud's "Try Again" does): the next render starts it.
    models.script->startUpFailure.reset();
    // Forgetting the record lets the next launch start the model again; it succeeds, making two
    // starts in all.
    availability.forget();
    auto dispatcher = withRecord();
    const QueueItem item = itemWith("Read by the on-device voice.");
    auto result = run(dispatcher.render(item));
    ASSERT_TRUE(result) << describe(result);
    EXPECT_EQ(models.made, 2);
    EXPECT_EQ(readBack(result->fileURL.filePath()).samples, samplesOf("Read by the on-device voice."));
}

}  // namespace
