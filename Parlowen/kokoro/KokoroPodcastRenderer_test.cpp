/*
 * Tests the Kokoro podcast renderer against a fixture of scripted models, fake phonemes, a cache
 * directory and a progress record. They check the written samples and their format and which voice
 * each sentence used. They cover where pauses fall, the sequence of progress values, and error
 * messages that carry the turn number. Failed, empty or stopped renders must keep the earlier
 * podcast with no leftover file beside it. They also check the record of models that cannot run
 * here and the voice the model starts with.
 */
#include "Parlowen/kokoro/KokoroPodcastRenderer.h"

#include <gtest/gtest.h>

#include "Parlowen/kokoro/testing/KokoroRenderFixture.h"
#include "Parlowen/podcast/PodcastScript.h"
#include "platform/ml/MultiArray.h"
#include "platform/values/Files.h"

using namespace parlowen;
using namespace parlowen::kokorotest;
using platform::Uuid;

namespace {

// Frames in the 0.35 s pause at 24000 Hz: 0.35 × 24000 = 8400.
constexpr std::size_t kPause = 8400;

PodcastDialogue dialogueOf(std::vector<std::pair<PodcastHostRole, std::string>> turns) {
    PodcastDialogue d;
    for (auto& [role, text] : turns) d.turns.push_back({role, std::move(text)});
    return d;
}

constexpr auto A = PodcastHostRole::a;
constexpr auto B = PodcastHostRole::b;

class KokoroPodcastTest : public KokoroRenderFixture {
protected:
    // Runs the render to completion with the default pair of voices unless a test passes others.
    platform::Result<ListenLaterRenderResult> renderNow(const PodcastDialogue& dialogue, std::string voiceA = "af_heart",
                                                        std::string voiceB = "am_puck") {
        return run(renderer.render(dialogue, std::move(voiceA), std::move(voiceB), id));
    }
    // The voice each synthesis call was given, in call order across every render the test made.
    std::vector<std::optional<std::string>> voices() const {
        std::vector<std::optional<std::string>> out;
        for (const auto& c : models.script->calls) out.push_back(c.voice);
        return out;
    }
    // The samples of the turns' texts with a pause after each but the last.
    static std::vector<std::int16_t> expected(std::vector<std::string> texts, bool pauseAtEnd = false) {
        std::vector<std::int16_t> out;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            appendSamples(out, samplesOf(texts[i]));
            // `pauseAtEnd` matches a dialogue whose last turn is empty: the pause after the turn
            // before it stays at the end.
            if (i + 1 < texts.size() || pauseAtEnd) out.insert(out.end(), kPause, 0);
        }
        return out;
    }

    Uuid id = Uuid::random();
    // Rate 0.5 for every render this fixture makes; tests needing other services build their own
    // renderer.
    KokoroPodcastRenderer renderer{0.5f, services()};
};

TEST_F(KokoroPodcastTest, TurnsAlternateVoicesWithAPauseBetweenTurnsOnly) {
    auto result = renderNow(dialogueOf({{A, "Hello there. Welcome in."}, {B, "Thanks for having me."}, {A, "Bye now."}}));
    ASSERT_TRUE(result) << describe(result);

    EXPECT_EQ(result->fileURL, cache.podcastAudioFileURL(id));
    ReadBack file = readBack(result->fileURL.filePath());
    EXPECT_EQ(file.format.sampleRate, 24000);
    EXPECT_EQ(file.format.channelCount, 1u);
    EXPECT_EQ(file.format.sampleType, platform::PcmSampleType::int16);
    // A turn's two sentences are joined with no gap between them; only turns are separated by the
    // pause.
    EXPECT_EQ(file.samples, expected({"Hello there.Welcome in.", "Thanks for having me.", "Bye now."}));
    // The reported duration is the sample count over 24000 Hz.
    EXPECT_NEAR(result->durationSec, file.samples.size() / 24000.0, 1e-9);

    using V = std::optional<std::string>;
    // Four calls: two sentences of host A's first turn, one of host B, one of host A.
    EXPECT_EQ(voices(), (std::vector<V>{V("af_heart"), V("af_heart"), V("am_puck"), V("af_heart")}));
    // Five values: 0.02 at the start, one after each of the three turns (the last capped at 0.98),
    // then 1.0.
    ASSERT_EQ(progress[id].size(), 5u);
    EXPECT_DOUBLE_EQ(progress[id][0], 0.02);
    EXPECT_NEAR(progress[id][1], 0.333, 0.001);
    EXPECT_NEAR(progress[id][2], 0.667, 0.001);
    EXPECT_DOUBLE_EQ(progress[id][3], 0.98);
    EXPECT_DOUBLE_EQ(progress[id][4], 1.0);
    EXPECT_EQ(linesOf("podcast-render-kokoro").front(),
              "podcast render begin: " + id.uuidString() + " turns=3 voiceA=af_heart voiceB=am_puck");
}

// The pause marks a turn boundary, not a change of host.
TEST_F(KokoroPodcastTest, TwoTurnsOfOneHostStillGetThePause) {
    auto result = renderNow(dialogueOf({{B, "One thought."}, {B, "Another thought."}}));
    ASSERT_TRUE(result) << describe(result);
    EXPECT_EQ(readBack(result->fileURL.filePath()).samples, expected({"One thought.", "Another thought."}));
}

TEST_F(KokoroPodcastTest, ATurnWithNothingToSayIsSkippedWithoutPauseOrProgress) {
    // The blank middle turn gets no synthesis and no progress value.
    auto result = renderNow(dialogueOf({{A, "First."}, {B, "  \n\n "}, {A, "Third."}}));
    ASSERT_TRUE(result) << describe(result);
    EXPECT_EQ(readBack(result->fileURL.filePath()).samples, expected({"First.", "Third."}));
    // Four values: 0.02, then 1/3 after turn 0, then min(3/3, 0.98) after turn 2, then 1.0.
    ASSERT_EQ(progress[id].size(), 4u);
    EXPECT_NEAR(progress[id][1], 0.333, 0.001);
    EXPECT_DOUBLE_EQ(progress[id][2], 0.98);

    // As the last turn, the file ends with the pause after the turn before it.
    result = renderNow(dialogueOf({{A, "First."}, {B, "Second."}, {A, " "}}));
    ASSERT_TRUE(result) << describe(result);
    EXPECT_EQ(readBack(result->fileURL.filePath()).samples, expected({"First.", "Second."}, true));
}

TEST_F(KokoroPodcastTest, VoicesPassThroughUnchangedEvenEmptyOrEqual) {
    using V = std::optional<std::string>;
    // An empty host A voice reaches the model as "" rather than being replaced.
    ASSERT_TRUE(renderNow(dialogueOf({{A, "Ay."}, {B, "Bee."}}), "", "am_adam"));
    EXPECT_EQ(voices(), (std::vector<V>{V(""), V("am_adam")}));
    models.script->calls.clear();
    // Both hosts may share one voice.
    ASSERT_TRUE(renderNow(dialogueOf({{B, "Bee."}, {A, "Ay."}}), "af_sky", "af_sky"));
    EXPECT_EQ(voices(), (std::vector<V>{V("af_sky"), V("af_sky")}));
}

TEST_F(KokoroPodcastTest, FailuresCarryTheTurnNumber) {
    // The scripted model fails the sentence of the second turn, so the message names turn 1; turn
    // numbers start at 0.
    models.script->failures.emplace("Broken", platform::Error::make("KokoroAneError", 2, "inferenceFailed", "boom"));
    auto result = renderNow(dialogueOf({{A, "Fine words."}, {B, "Broken words."}}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description, "Synthesis failed: Synthesize failed (turn 1): boom");

    // A phonemizer failure on the first turn names turn 0.
    phonemes.failure = platform::Error::make("Phonemizer", 1, "failed", "no lexicon");
    result = renderNow(dialogueOf({{A, "Fine words."}}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description, "Synthesis failed: Phonemize failed (turn 0): no lexicon");
    phonemes.failure.reset();

    // A model that always returns this fixed WAV, which the renderer cannot parse into PCM.
    FixedWavModels fixed(makeWav({0x01}));
    KokoroPodcastRenderer badWav{0.5f, {main, pool, store, cache, fixed, phonemes}};
    result = run(badWav.render(dialogueOf({{A, "Fine words."}}), "af_heart", "am_puck", id));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description, "Synthesis failed: Couldn't parse Kokoro WAV (turn 0)");

    // A model that fails to start makes the render fail as engine unavailable, before any
    // sentence.
    models.script->startUpFailure = platform::Error::make("KokoroAneError", 1, "modelLoadFailed", "no stages");
    KokoroPodcastRenderer noModel{0.5f, services()};
    result = run(noModel.render(dialogueOf({{A, "Fine words."}}), "af_heart", "am_puck", id));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().description.starts_with("Engine unavailable: Kokoro init failed: no stages"))
        << result.error().description;
}

TEST_F(KokoroPodcastTest, TheItemsArticleAudioStaysUntouched) {
    // The article's own audio file sits in the same cache directory as the podcast; two podcast
    // renders must leave it byte for byte.
    const auto article = cache.audioFileURL(id, "caf").filePath();
    ASSERT_TRUE(platform::writeFileAtomically(article, std::string("article audio")));
    ASSERT_TRUE(renderNow(dialogueOf({{A, "Words."}})));
    ASSERT_TRUE(renderNow(dialogueOf({{B, "Other words."}})));
    EXPECT_EQ(platform::readFile(article).value(), platform::Bytes(std::string_view("article audio").begin(),
                                                                   std::string_view("article audio").end()));
    // The second render replaced the first podcast's samples.
    EXPECT_EQ(readBack(cache.podcastAudioFileURL(id).filePath()).samples, samplesOf("Other words."));
}

// A render that fails half way keeps the podcast the item already had,
// whole, and leaves nothing beside it.
TEST_F(KokoroPodcastTest, AFailedRenderKeepsTheEarlierPodcast) {
    ASSERT_TRUE(renderNow(dialogueOf({{A, "Words."}})));
    const auto podcast = cache.podcastAudioFileURL(id).filePath();
    models.script->failures.emplace("Broken", platform::Error::make("KokoroAneError", 2, "inferenceFailed", "boom"));
    // One dialogue fails at its second turn and the other has nothing to say. After each, the
    // cache directory holds only the first podcast, so no staged file stays behind.
    for (const auto& dialogue : {dialogueOf({{A, "Fine words."}, {B, "Broken words."}}), dialogueOf({{A, " "}})}) {
        ASSERT_FALSE(renderNow(dialogue));
        EXPECT_EQ(readBack(podcast).samples, samplesOf("Words."));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cache.directory()),
                                std::filesystem::directory_iterator()),
                  1);
    }
}

// Quitting stops a podcast before its next turn: it ends with the
// cancellation and the earlier podcast stays alone.
TEST_F(KokoroPodcastTest, AStoppedRenderSpeaksNoFurtherTurnAndKeepsTheEarlierPodcast) {
    ASSERT_TRUE(renderNow(dialogueOf({{A, "Words."}})));
    const auto podcast = cache.podcastAudioFileURL(id).filePath();
    // Cancelled before it runs, the render stops at its first turn check.
    auto h = platform::spawn(pool, renderer.render(dialogueOf({{A, "Fine words."}, {B, "More words."}}), "af_heart",
                                                   "am_puck", id));
    h.cancel();
    drain();
    ASSERT_TRUE(h.done());
    ASSERT_FALSE(h.value());
    EXPECT_TRUE(h.value().error().isCancellation()) << h.value().error().description;
    // The one call counted is the earlier render's "Words."; the cancelled render made none.
    EXPECT_EQ(models.script->calls.size(), 1u) << "a turn was spoken after the stop";
    EXPECT_EQ(readBack(podcast).samples, samplesOf("Words."));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cache.directory()), std::filesystem::directory_iterator()),
              1);
}

// A podcast consults the record read-aloud keeps of models that cannot run
// here: it fails at once with the reason instead of starting the model (and
// asking the model hub) for every request.
TEST_F(KokoroPodcastTest, ModelsKnownNotToRunHereAreNotStartedAgain) {
    // The record lives in a temporary directory, so each run starts with no models marked as
    // unable to run.
    testsupport::TempDir dir;
    KokoroVoiceAvailability availability(dir / "record.json", dir / "Models");
    KokoroRenderServices withRecord = services();
    withRecord.availability = &availability;
    models.script->startUpFailure =
        platform::ml::mlError(platform::ml::MLErrorCode::runtimeUnavailable, "bundles compiled for another platform");

    for (int request = 0; request < 2; ++request) {
        SCOPED_TRACE(request);
        // A new renderer for each request, so only the shared record can stop the second one from
        // starting a model.
        KokoroPodcastRenderer fresh{0.5f, withRecord};  // one renderer per podcast, as the window makes them
        auto result = run(fresh.render(dialogueOf({{A, "Words."}}), "af_heart", "am_puck", id));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().description,
                  "Engine unavailable: Kokoro init failed: The on-device voice cannot run on this computer: "
                  "bundles compiled for another platform");
        // `made` stays 1 after the second request: the record answered without a new model.
        EXPECT_EQ(models.made, 1);
        EXPECT_FALSE(std::filesystem::exists(cache.podcastAudioFileURL(id).filePath()));
    }
}

// The model starts with the first host's voice: a default voice whose pack
// cannot be read does not stop a podcast of two other voices.
TEST_F(KokoroPodcastTest, TheModelStartsWithTheFirstHostsVoice) {
    // The default voice's pack cannot be read, so the render succeeds only if the model starts
    // with host A's voice.
    models.script->unreadablePacks = {"af_heart"};
    ASSERT_TRUE(renderNow(dialogueOf({{A, "Words."}, {B, "More."}}), "af_bella", "am_puck"));
    EXPECT_EQ(models.script->startVoices, (std::vector<std::optional<std::string>>{"af_bella"}));
}

TEST_F(KokoroPodcastTest, ADialogueWithNothingToSayFailsInsteadOfPassingForAPodcast) {
    // A dialogue with no turns and one of only blank turns both fail, and no podcast file is
    // created.
    for (const auto& dialogue : {PodcastDialogue{}, dialogueOf({{A, " "}, {B, "\n\n"}})}) {
        auto result = renderNow(dialogue);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().description, "Synthesis failed: No text to synthesize");
        EXPECT_FALSE(std::filesystem::exists(cache.podcastAudioFileURL(id).filePath()));
    }
}

// The silence buffer alone: its length, its format and that every sample is zero.
TEST(KokoroSilence, WholeFramesOfZeroesOrNone) {
    auto pause = KokoroPodcastRenderer::makeSilence(0.35);
    ASSERT_TRUE(pause);
    ASSERT_EQ(pause->frameLength(), kPause);
    EXPECT_EQ(pause->format(), KokoroListenLaterRenderer::pcmFormat());
    for (std::uint32_t i = 0; i < kPause; ++i) ASSERT_EQ(pause->int16Channel(0)[i], 0);
    // Zero, negative and NaN durations, and one shorter than a single frame (0.24 of a frame), all
    // give none.
    for (double none : {0.0, -1.0, 0.00001, std::nan("")}) EXPECT_FALSE(KokoroPodcastRenderer::makeSilence(none)) << none;
}

}  // namespace
