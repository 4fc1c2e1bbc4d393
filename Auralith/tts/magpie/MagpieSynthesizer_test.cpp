/*
 * Tests MagpieSynthesizer against fake models registered on the test runtime, each built from a
 * repo written with per-test options such as the end-of-speech step, cache length, codes and
 * whether a prefill model exists. Frame tests call generateFrames directly with the padded tokens
 * {1, 2, 3}. Synthesis tests go through synthesize and synthesizeStream and check samples,
 * prediction counts and log lines. The fake codec's output seen in the assertions is 1024 samples
 * of 5.0 per frame. Normalisation turns that into 0.9, and pauses into runs of zeros.
 */
#include "Auralith/tts/magpie/MagpieSynthesizer.h"

#include <gtest/gtest.h>

#include "Auralith/tts/magpie/MagpieSynthesisTestRepo.h"
#include "Auralith/tts/magpie/MagpieTokenizerTestFiles.h"
#include "Auralith/tts/magpie/MagpieTestHub.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using platform::Result;
using platform::Task;
using Frames = MagpieSynthesizer::ChunkFrames;

// Only topK, maxSteps, minFrames, cfgScale, seed and the normalise flag vary. The defaults of
// cfgScale 1.0 and topK 1 give a single pass, with no guidance, that always picks the same codes.
MagpieSynthesisOptions opts(int maxSteps, int minFrames, float cfgScale = 1.0f, int topK = 1,
                            std::optional<std::uint64_t> seed = 1, bool normalize = true) {
    return MagpieSynthesisOptions(1.0f, topK, maxSteps, minFrames, cfgScale, seed, normalize, false);
}

// Two sentences the chunker keeps apart, the first ending in a full stop (250 ms pause).
const std::string kTwoSentences =
    "The first sentence of this test is long enough to stand on its own here. "
    "The second sentence follows it and is long enough for a chunk of its own.";

// Combines gtest with the shared hub that supplies the runtime, executor, temporary directory and
// captured log.
class MagpieSynthesizerTest : public ::testing::Test, protected magpietest::MagpieTestHub {
protected:
    // Private redaction stays off for each test and is turned back on in TearDown, so log text can
    // be matched. The fakes are registered before any model is loaded.
    void SetUp() override {
        platform::setRedactPrivate(false);
        magpietest::registerSynthesisFakes(*runtime_);
    }
    void TearDown() override { platform::setRedactPrivate(true); }

    // Rewrites the repo in dir_ on every call, so one test can build several synthesisers with
    // different options. Records and log are cleared after loading, so call counts and log checks
    // cover only synthesis. Generation and decoding share ex_.
    std::shared_ptr<MagpieSynthesizer> make(const magpietest::RepoOptions& options = {}) {
        magpietest::writeSynthesisRepo(dir_.path(), options);
        store_ = std::make_shared<MagpieModelStore>(services(), ex_,
                                                    dir_.path());
        auto loaded = run(store_->loadIfNeeded());
        EXPECT_TRUE(loaded) << loaded.error().description;
        auto tokenizer = std::make_shared<magpietest::ByteMagpieTokenizer>(dir_.path() / "magpie-tts" / "tokenizer", 99);
        runtime_->clearRecords();
        log_.sink().clear();
        return std::make_shared<MagpieSynthesizer>(store_, tokenizer, ex_, ex_);
    }
    // Pads the tokens with a real tokenizer read from the repo directory and drives the coroutine
    // to completion with run.
    Result<Frames> generate(MagpieSynthesizer& s, const MagpieSynthesisOptions& options,
                            MagpieSpeaker speaker = MagpieSpeaker::john) {
        auto tokenized = MagpieTokenizer(dir_.path(), 99).pad({1, 2, 3});
        return run(s.generateFrames(*tokenized, speaker, options));
    }
    // Counts the predictions recorded for one fake behaviour since the last clearRecords in make.
    std::size_t calls(const char* behaviour) const { return runtime_->predictions(behaviour).size(); }
    std::vector<std::string> messages() { return MagpieTestHub::messages("MagpieSynthesizer"); }
    bool logged(std::string_view text) { return MagpieTestHub::logged("MagpieSynthesizer", text); }

    // Collects a stream: its chunks and, when it failed, the error.
    struct Collected {
        std::vector<MagpieAudioChunk> chunks;
        std::optional<platform::Error> error;
    };
    // Ends on the stream's end (an empty value), on its error, or once stopAfter chunks are held,
    // when it calls stop to cancel the producer. An error keeps the chunks already received. The
    // default SIZE_MAX never stops early.
    static Task<Collected> collect(MagpieAudioStream stream, std::size_t stopAfter = SIZE_MAX) {
        Collected out;
        for (;;) {
            if (out.chunks.size() >= stopAfter) {
                stream.stop();
                co_return out;
            }
            auto next = co_await stream.next();
            if (!next) {
                out.error = next.error();
                co_return out;
            }
            if (!*next) co_return out;
            out.chunks.push_back(std::move(**next));
        }
    }

    std::shared_ptr<MagpieModelStore> store_;
};

// ---- Frame generation

TEST_F(MagpieSynthesizerTest, EndOfSpeechAndStepLimits) {
    // An eosStep of -1 is used for runs that only the step limit ends. A frames value of 0 marks
    // the cases that must fail.
    struct Case {
        int eosStep, minFrames, maxSteps;
        int frames;  // 0: "no audio frames generated"
        bool finishedOnEos;
    };
    const Case cases[] = {
        {3, 0, 10, 3, true},    // the end-of-speech frame is not kept
        {0, 0, 10, 0, false},   // minFrames 0 lets step 0 end the chunk: nothing kept
        {2, 5, 10, 10, false},  // end-of-speech is forbidden before minFrames
        {-1, 20, 6, 6, false},  // minFrames beyond maxSteps: always maxSteps
        {-1, 0, 0, 0, false},   // no step at all
    };
    // A fresh synthesiser is built for each case because the end-of-speech step is a repo option.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "eos " << c.eosStep << " min " << c.minFrames << " max " << c.maxSteps);
        auto s = make({.eosStep = c.eosStep});
        auto frames = generate(*s, opts(c.maxSteps, c.minFrames));
        // A run that keeps no frame fails as a whole. With maxSteps 0 the decoder step is never
        // called.
        if (c.frames == 0) {
            ASSERT_FALSE(frames);
            testfiles::expectMagpieError(frames.error(),
                                         MagpieError::inferenceFailed("synthesize", "no audio frames generated"));
            if (c.maxSteps == 0) {
                EXPECT_EQ(calls(magpietest::kEosStep), 0u);
            }
            continue;
        }
        ASSERT_TRUE(frames) << frames.error().description;
        EXPECT_EQ(frames->numFrames, c.frames);
        EXPECT_EQ(frames->finishedOnEos, c.finishedOnEos);
        // Two codebooks. With topK 1 the fake's picks are code 5 in row 0 and code 0 in row 1 for
        // every kept frame.
        ASSERT_EQ(frames->codebookRows.size(), 2u);
        EXPECT_EQ(frames->codebookRows[0], std::vector<std::int32_t>(static_cast<std::size_t>(c.frames), 5));
        EXPECT_EQ(frames->codebookRows[1], std::vector<std::int32_t>(static_cast<std::size_t>(c.frames), 0));
        // The end-of-speech log line appears only when the chunk finished on it.
        EXPECT_EQ(logged("EOS at step " + std::to_string(c.eosStep)), c.finishedOnEos);
    }
}

// End-of-speech in codebook 1 ends the chunk as well. It comes at step 3, already past minFrames
// 3, so 3 frames are kept.
TEST_F(MagpieSynthesizerTest, EndOfSpeechInASecondCodebookEndsTheChunk) {
    auto s = make({.eosInCodebook1 = true});
    auto frames = generate(*s, opts(10, 3));
    ASSERT_TRUE(frames) << frames.error().description;
    EXPECT_EQ(frames->numFrames, 3);
    EXPECT_TRUE(frames->finishedOnEos);
    EXPECT_TRUE(logged("EOS at step 3"));
}

// Scales of 0, -1 and 2.5 all run the second pass, doubling decoder steps from 4 to 8. Only
// exactly 1.0 skips it. Prefill runs once per cache either way.
TEST_F(MagpieSynthesizerTest, GuidanceRunsASecondPassUnlessTheScaleIsExactlyOne) {
    for (const float scale : {1.0f, 0.0f, -1.0f, 2.5f}) {
        SCOPED_TRACE(scale);
        auto s = make();
        auto frames = generate(*s, opts(4, 0, scale));
        ASSERT_TRUE(frames) << frames.error().description;
        EXPECT_EQ(frames->numFrames, 4);
        EXPECT_EQ(calls(magpietest::kEosStep), scale == 1.0f ? 4u : 8u);
        // Batched prefill: one per cache.
        EXPECT_EQ(calls(magpietest::kDecoderPrefill), scale == 1.0f ? 1u : 2u);
        EXPECT_TRUE(logged("Prefill done in")) << "fast batched";
        EXPECT_TRUE(logged("(fast batched)"));
    }
}

// The reference uses guidance (two caches) and ends on end-of-speech at step 5. Rejecting the
// step's output backings must leave the codes unchanged. It logs exactly two rejections, one per
// cache rather than one per step, because the fallback lasts for the cache's life.
TEST_F(MagpieSynthesizerTest, RejectedBackingsAndStepwisePrefillGiveTheSameFrames) {
    auto s = make({.eosStep = 5});
    auto reference = generate(*s, opts(10, 0, 2.0f));
    ASSERT_TRUE(reference);
    EXPECT_EQ(reference->numFrames, 5);

    runtime_->rejectOutputBackings(magpietest::kEosStep);
    log_.sink().clear();
    auto plain = generate(*s, opts(10, 0, 2.0f));
    ASSERT_TRUE(plain) << plain.error().description;
    EXPECT_EQ(plain->codebookRows, reference->codebookRows);
    EXPECT_TRUE(plain->finishedOnEos);
    int rejections = 0;
    for (const auto& m : messages())
        rejections += m.starts_with("decoder_step outputBackings rejected (") &&
                      m.ends_with("); switching to fresh-alloc fallback for the rest of the run");
    EXPECT_EQ(rejections, 2);  // one per cache

    // A repo without the prefill model takes the step-by-step prefill and must still give the
    // reference codes.
    auto stepwise = make({.eosStep = 5, .withPrefill = false});
    auto slow = generate(*stepwise, opts(10, 0, 2.0f));
    ASSERT_TRUE(slow) << slow.error().description;
    EXPECT_EQ(slow->codebookRows, reference->codebookRows);
    EXPECT_TRUE(logged("(slow loop)"));
}

// topK 0 with seed 42 samples at random. Setting minFrames and maxSteps to 12 keeps exactly 12
// frames, so two runs on the same synthesiser can be compared code by code.
TEST_F(MagpieSynthesizerTest, ASeededChunkReproduces) {
    auto s = make();
    const auto random = opts(12, 12, 1.0f, 0, 42);
    auto first = generate(*s, random);
    auto second = generate(*s, random);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->codebookRows, second->codebookRows);
    // Not all one code: the draws really are random.
    EXPECT_NE(std::ranges::count(first->codebookRows[1], first->codebookRows[1][0]), 12);
}

// Speaker index 5 is rejected before any text-encoder prediction is made.
TEST_F(MagpieSynthesizerTest, ABadSpeakerIndexFailsBeforeTheTextEncoder) {
    auto s = make();
    auto frames = generate(*s, opts(4, 0), static_cast<MagpieSpeaker>(5));
    ASSERT_FALSE(frames);
    testfiles::expectMagpieError(frames.error(), MagpieError::invalidSpeakerIndex(5));
    EXPECT_EQ(calls(magpietest::kTextEncoder), 0u);
}

// With a cache of 16 positions, 16 minus the repo's context length frames fit. The chunk then
// stops short of maxSteps 100, without end-of-speech, and logs that the cache is full.
TEST_F(MagpieSynthesizerTest, AFullCacheEndsTheChunkInsteadOfWritingPastIt) {
    auto s = make({.maxCacheLength = 16});
    auto frames = generate(*s, opts(100, 0));
    ASSERT_TRUE(frames) << frames.error().description;
    EXPECT_EQ(frames->numFrames, 16 - magpietest::kRepoContext);
    EXPECT_FALSE(frames->finishedOnEos);
    EXPECT_TRUE(logged("Decoder cache full"));
}

// Unloading the store after the synthesiser was built makes generation fail as not initialised.
TEST_F(MagpieSynthesizerTest, MissingModelsAreNotInitialized) {
    auto s = make();
    store_->unload();
    auto frames = generate(*s, opts(4, 0));
    ASSERT_FALSE(frames);
    EXPECT_TRUE(isMagpieError(frames.error(), MagpieError::Case::notInitialized));
}

// ---- Synthesis

TEST_F(MagpieSynthesizerTest, AudioHelpers) {
    // m = min(count / 2, 110) gives 0 for count 1, 50 for 100 and 110 for 300. The first m samples
    // ramp j / m, the last m mirror them, and the middle stays 1.0.
    struct Fade {
        std::size_t count, m;
    };
    for (const auto& c : {Fade{1, 0}, Fade{100, 50}, Fade{300, 110}}) {
        SCOPED_TRACE(c.count);
        std::vector<float> samples(c.count, 1.0f);
        MagpieSynthesizer::fadeEdges(samples);
        for (std::size_t j = 0; j < c.m; ++j) {
            EXPECT_FLOAT_EQ(samples[j], static_cast<float>(j) / static_cast<float>(c.m));
            EXPECT_FLOAT_EQ(samples[c.count - 1 - j], samples[j]);
        }
        for (std::size_t j = c.m; j + c.m < c.count; ++j) EXPECT_EQ(samples[j], 1.0f);
    }
    // The peak is 0.3, so the scale is 3: 0.1 becomes 0.3 and -0.3 becomes -0.9.
    std::vector<float> quiet{0.1f, -0.3f};
    MagpieSynthesizer::peakNormalize(quiet);
    EXPECT_FLOAT_EQ(quiet[1], -0.9f);
    EXPECT_FLOAT_EQ(quiet[0], 0.3f);
    std::vector<float> silent(4, 0.0f), empty;
    MagpieSynthesizer::peakNormalize(silent);
    MagpieSynthesizer::peakNormalize(empty);
    EXPECT_EQ(silent, std::vector<float>(4, 0.0f));
    // 250 × 22050 / 1000 = 5512.5, rounded down to 5512.
    EXPECT_EQ(MagpieSynthesizer::pauseSamples(250), 5512u);
    EXPECT_EQ(MagpieSynthesizer::pauseSamples(0), 0u);
}

// A single chunk skips the per-chunk log and costs one text-encoder call per run, two for the
// pair. Every sample is 5.0 unnormalised, so the whole-text result carries no fade.
TEST_F(MagpieSynthesizerTest, OneChunkIsOneGenerationNormalisedWithTheCallersFlag) {
    auto s = make({.eosStep = 3});
    for (const bool normalize : {true, false}) {
        auto result = run(s->synthesize("Hello there.", MagpieSpeaker::sofia, MagpieLanguage::english,
                                        opts(10, 0, 1.0f, 1, 1, normalize)));
        ASSERT_TRUE(result) << result.error().description;
        EXPECT_EQ(result->codeCount, 3);
        EXPECT_TRUE(result->finishedOnEos);
        EXPECT_EQ(result->sampleRate, 22050);
        EXPECT_EQ(result->samples, std::vector<float>(3 * 1024, normalize ? 0.9f : 5.0f));
    }
    EXPECT_TRUE(logged("Chunker produced 1 chunk(s) from 12-char input (lang=en)"));
    EXPECT_FALSE(logged("Synthesizing chunk"));
    EXPECT_EQ(calls(magpietest::kTextEncoder), 2u);
}

// The chunker yields nothing for blank text, yet synthesize still encodes the text as given; the
// byte tokenizer's id for a space is checked. code0 0 makes the codec output silent, and
// peakNormalize leaves silence as zeros.
TEST_F(MagpieSynthesizerTest, BlankTextIsStillSynthesisedWholeAndSilenceStaysSilent) {
    auto s = make({.eosStep = 2, .code0 = 0});
    auto result = run(s->synthesize("   ", MagpieSpeaker::john, MagpieLanguage::english, opts(10, 0)));
    ASSERT_TRUE(result) << result.error().description;
    EXPECT_TRUE(logged("Chunker produced 0 chunk(s)"));
    EXPECT_EQ(result->samples, std::vector<float>(2 * 1024, 0.0f));
    const auto ids = runtime_->predictions(magpietest::kTextEncoder).at(0).inputs.at("text_tokens").multiArrayIf()->toFloats();
    EXPECT_EQ(ids[0], static_cast<float>(' ' % 90 + 1));  // the text as given

    // The stream of the same blank text ends at once, with no chunk and no error.
    auto stream = run(collect(s->synthesizeStream("   ", MagpieSpeaker::john, MagpieLanguage::english, opts(10, 0))));
    EXPECT_TRUE(stream.chunks.empty());
    EXPECT_FALSE(stream.error);
}

// Each chunk ends on end-of-speech after 3 frames, giving 6 codes in all. The 5512-sample pause
// sits only between the chunks, and the rest is normalised to 0.9.
TEST_F(MagpieSynthesizerTest, TwoChunksJoinWithTheirPause) {
    const auto chunks = MagpieChunker::chunk(kTwoSentences, MagpieLanguage::english);
    ASSERT_EQ(chunks.size(), 2u);
    ASSERT_EQ(chunks[0].pauseAfterMs, 250);
    auto s = make({.eosStep = 3});
    auto result = run(s->synthesize(kTwoSentences, MagpieSpeaker::john, MagpieLanguage::english, opts(10, 0)));
    ASSERT_TRUE(result) << result.error().description;
    EXPECT_EQ(result->codeCount, 6);
    EXPECT_TRUE(result->finishedOnEos);
    ASSERT_EQ(result->samples.size(), 2 * 3 * 1024 + 5512u);
    for (std::size_t i = 0; i < result->samples.size(); ++i) {
        const bool pause = i >= 3 * 1024 && i < 3 * 1024 + 5512;
        ASSERT_EQ(result->samples[i], pause ? 0.0f : 0.9f) << i;
    }
    EXPECT_TRUE(logged("Synthesizing chunk 1/2 ("));
    EXPECT_TRUE(logged("Synthesizing chunk 2/2 ("));
    EXPECT_GT(result->timings.arLoopSeconds, 0);
}

// The test tokenizer fails on FAIL in the second chunk, and the whole result is that error.
TEST_F(MagpieSynthesizerTest, AFailingChunkLeavesNoPartialResult) {
    auto s = make({.eosStep = 3});
    const std::string text = kTwoSentences.substr(0, kTwoSentences.find("The second")) +
                             "The second sentence FAIL follows it and is long enough for a chunk.";
    auto result = run(s->synthesize(text, MagpieSpeaker::john, MagpieLanguage::english, opts(10, 0)));
    ASSERT_FALSE(result);
    EXPECT_TRUE(isMagpieError(result.error(), MagpieError::Case::tokenizerDataMissing));
    // Draining the executor lets the first chunk's decode task, already started, run out before
    // the fixture is torn down.
    ex_.runUntilIdle();  // the first chunk's decoding finishes unobserved
}

// The chunker is called with a limit of 50, which must give at least two chunks, so the stream's
// chunk count and texts can be checked against it.
TEST_F(MagpieSynthesizerTest, StreamYieldsFadedChunksInOrder) {
    const auto chunks = MagpieChunker::chunk(kTwoSentences, MagpieLanguage::english, 50);
    ASSERT_GE(chunks.size(), 2u);
    auto s = make({.eosStep = 3});
    auto got = run(collect(s->synthesizeStream(kTwoSentences, MagpieSpeaker::john, MagpieLanguage::english, opts(10, 0))));
    ASSERT_FALSE(got.error) << got.error->description;
    ASSERT_EQ(got.chunks.size(), chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& c = got.chunks[i];
        const bool last = i + 1 == chunks.size();
        EXPECT_EQ(c.sequenceIndex, static_cast<int>(i));
        EXPECT_EQ(c.isFinal, last);
        EXPECT_EQ(c.text, chunks[i].text);
        EXPECT_EQ(c.codeCount, 3);
        EXPECT_TRUE(c.finishedOnEos);
        const std::size_t pause = last ? 0 : MagpieSynthesizer::pauseSamples(chunks[i].pauseAfterMs);
        // Every chunk but the last carries its pause after its audio.
        ASSERT_EQ(c.samples.size(), 3 * 1024 + pause);
        // Never normalised: the codec's 5.0, faded over 110 samples at both ends of the audio.
        EXPECT_EQ(c.samples[0], 0.0f);
        EXPECT_FLOAT_EQ(c.samples[55], 2.5f);
        EXPECT_EQ(c.samples[1000], 5.0f);
        EXPECT_EQ(c.samples[3 * 1024 - 1], 0.0f);
        for (std::size_t j = 3 * 1024; j < c.samples.size(); ++j) ASSERT_EQ(c.samples[j], 0.0f);
    }
    EXPECT_TRUE(logged("[stream] chunker produced " + std::to_string(chunks.size()) + " chunk(s)"));
}

// Ten long sentences give at least 8 chunks. The consumer stops after one chunk, so fewer
// text-encoder runs than chunks shows that production ended early.
TEST_F(MagpieSynthesizerTest, StoppingTheStreamCancelsTheProducer) {
    std::string text;
    for (int i = 0; i < 10; ++i)
        text += "Sentence number " + std::to_string(i) + " is long enough to be a chunk of speech of its very own here. ";
    const auto chunks = MagpieChunker::chunk(text, MagpieLanguage::english, 50);
    ASSERT_GE(chunks.size(), 8u);
    auto s = make({.eosStep = 3});
    auto got = run(collect(s->synthesizeStream(text, MagpieSpeaker::john, MagpieLanguage::english, opts(10, 0)), 1));
    ASSERT_EQ(got.chunks.size(), 1u);
    ex_.runUntilIdle();
    EXPECT_LT(calls(magpietest::kTextEncoder), chunks.size());
}

// The error arrives only after chunk 0 has been handed out, with sequence index 0.
TEST_F(MagpieSynthesizerTest, AStreamErrorComesAfterTheChunksAlreadyYielded) {
    auto s = make({.eosStep = 3});
    const std::string text = kTwoSentences.substr(0, kTwoSentences.find("The second")) +
                             "The second sentence FAIL follows it and is long enough for a chunk.";
    auto got = run(collect(s->synthesizeStream(text, MagpieSpeaker::john, MagpieLanguage::english, opts(10, 0))));
    ASSERT_TRUE(got.error);
    EXPECT_TRUE(isMagpieError(*got.error, MagpieError::Case::tokenizerDataMissing));
    ASSERT_FALSE(got.chunks.empty());
    EXPECT_EQ(got.chunks[0].sequenceIndex, 0);
}

// The repo's end-of-speech at step 2 does not shorten the warm-up: it still makes 16 decoder-step
// calls, single pass.
TEST_F(MagpieSynthesizerTest, WarmUpAlwaysRunsSixteenFrames) {
    auto s = make({.eosStep = 2});
    auto warmed = run(s->warmUp());
    ASSERT_TRUE(warmed) << warmed.error().description;
    EXPECT_EQ(calls(magpietest::kEosStep), 16u);
    EXPECT_TRUE(logged("Warmup complete (text_encoder + prefill + decoder_step + nanocodec)"));
}

// Phoneme tokens skip the chunker and are padded like text tokens. 300 of them exceed the allowed
// length and fail as text too long.
TEST_F(MagpieSynthesizerTest, PhonemeTokensArePaddedAndTooManyFail) {
    auto s = make({.eosStep = 2});
    auto result = run(s->synthesize(MagpiePhonemeTokens{{7, 8, 9}, MagpieLanguage::german}, MagpieSpeaker::aria,
                                    opts(10, 0)));
    ASSERT_TRUE(result) << result.error().description;
    EXPECT_EQ(result->codeCount, 2);
    auto tooLong = run(s->synthesize(MagpiePhonemeTokens{std::vector<std::int32_t>(300, 7), MagpieLanguage::english},
                                     MagpieSpeaker::aria, opts(10, 0)));
    ASSERT_FALSE(tooLong);
    EXPECT_TRUE(isMagpieError(tooLong.error(), MagpieError::Case::textTooLong));
}

}  // namespace
}  // namespace auralith
