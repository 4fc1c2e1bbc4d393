/*
 * Tests the end-of-utterance streaming recogniser against fake encoder, prediction and joint
 * models served by a TestModelRuntime. The fixture installs the fakes into a temporary folder,
 * builds a manager whose strand runs on the manual executor ex_, and drives every task to its end
 * on that executor. The fake encoder turns its chunk counter into tokens, and that counter is
 * carried in the caches. Scripted frames replace the default tokens for each counter. The cases
 * check the window arithmetic, finish padding, debounce timing, cache hand-over and reset,
 * rollback of failed chunks, chunks dropped across a reset, silence and dump edge cases, clean-up,
 * and download and default-folder resolution.
 */
#include "Auralith/asr/streaming/StreamingEouAsrManager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Auralith/asr/ASRError.h"
#include "Auralith/asr/streaming/testing/StreamingModels.h"
#include "platform/log/CaptureSink.h"
#include "Auralith/asr/streaming/TestRun.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
using testing::pcm;
using testing::words;
using namespace platform::ml;
using platform::Result;
using platform::Status;
using platform::Task;
using testing::EouFrame;

// Audio that differs from sample to sample, so every window has its own features.
std::vector<float> signal(std::size_t count, std::size_t offset = 0) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double n = static_cast<double>(i + offset);
        samples[i] = static_cast<float>(0.3 * std::sin(n * 0.05 + 0.00001 * n * n));
    }
    return samples;
}

// The tokens the fake's default frames give for chunks [0, chunks).
std::vector<int> defaultTokens(StreamingChunkSize size, int chunks, int firstCounter = 0) {
    // Each chunk yields encoderFrames(size) tokens, one per encoder frame. Each token is chosen by
    // the chunk counter and the frame index, so `firstCounter` lets a caller start past chunks
    // already decoded.
    std::vector<int> ids;
    for (int c = firstCounter; c < firstCounter + chunks; ++c)
        for (int t = 0; t < encoderFrames(size); ++t) ids.push_back(testing::defaultEouToken(c, t, size));
    return ids;
}

class StreamingEouTest : public ::testing::Test {
protected:
    testing::ShowPrivateValues showPrivate_;
    // Installs fresh fake models for `size` into folder() and keeps the fake in fake_ so tests can
    // script it. The HOME-only environment keeps any default folder inside the temporary
    // directory. With `load` false the manager has no models, which is the not-initialized path.
    std::shared_ptr<StreamingEouAsrManager> make(StreamingChunkSize size, int debounceMs = 1280, bool debug = false,
                                                 bool load = true) {
        fake_ = testing::installFakeEouModels(*runtime_, folder(), size);
        StreamingEouDependencies dependencies;
        dependencies.executor = &ex_;
        dependencies.environment = platform::Environment({{"HOME", dir_.path().string()}});
        auto manager = StreamingEouAsrManager::create({}, size, debounceMs, debug, std::move(dependencies));
        if (load) {
            auto loaded = run(manager->loadModels(folder()));
            EXPECT_TRUE(loaded) << loaded.error().description;
        }
        return manager;
    }

    fs::path folder() const { return dir_ / "models"; }

    template <class T>
    T run(Task<T> task) {
        // The manager's strand was built on ex_, so the task only advances while this drives that
        // executor.
        return testing::runToEnd(ex_, std::move(task));
    }

    void script(std::vector<std::vector<EouFrame>> chunks) {
        // The fake reads its script under this mutex, so it is swapped under the same lock.
        // Counters past the scripted list give no frames at all.
        std::lock_guard lock(fake_->mutex);
        fake_->script = [chunks](int counter) {
            return counter < static_cast<int>(chunks.size()) ? chunks[static_cast<std::size_t>(counter)]
                                                            : std::vector<EouFrame>{};
        };
    }

    // The features the encoder was given, call by call.
    std::vector<std::vector<float>> encoderFeatures() const {
        // One entry per recorded "eou_encoder" prediction, in call order, taken from its
        // "audio_signal" input.
        std::vector<std::vector<float>> out;
        for (const auto& call : runtime_->predictions("eou_encoder"))
            out.push_back(call.inputs.at("audio_signal").multiArrayValue()->toFloats());
        return out;
    }

    // A fresh processor at offset 0 gives the reference features for a window, to compare with
    // what the encoder received.
    static std::vector<float> melOf(std::vector<float> window) {
        AudioMelSpectrogram mel;
        return mel.computeFlatTransposed(window, 0).features;
    }

    std::shared_ptr<TestModelRuntime> runtime_ = std::make_shared<TestModelRuntime>();
    ScopedRuntimeRegistration registration_{runtime_};
    testsupport::TempDir dir_;
    platform::ManualExecutor ex_;
    std::shared_ptr<testing::FakeEouEncoder> fake_;
};

TEST_F(StreamingEouTest, WindowsAdvanceByTheShiftAndLeaveTheRemainder) {
    {
        auto manager = make(StreamingChunkSize::ms160);
        // With ms160 a window is 2560 samples, so 2559 samples are one short and processAudio
        // decodes nothing.
        const auto audio = signal(2559);
        EXPECT_EQ(run(manager->processAudio(pcm(audio))), std::string());
        EXPECT_EQ(manager->processedChunks(), 0);
        ASSERT_TRUE(manager->appendAudio(pcm(signal(1, 2559))));
        ASSERT_TRUE(run(manager->processBufferedAudio()));
        EXPECT_EQ(manager->processedChunks(), 1);
        // One window ran and the buffer advanced by the 1280-sample shift. That leaves 2560 − 1280
        // = 1280 samples, and 1280 counts as processed.
        EXPECT_EQ(manager->bufferedSampleCount(), 1280u);
        EXPECT_EQ(manager->currentTranscript(), words(defaultTokens(StreamingChunkSize::ms160, 1)));
        EXPECT_EQ(manager->totalSamplesProcessed(), 1280);
    }
    runtime_->clearRecords();
    {
        auto manager = make(StreamingChunkSize::ms320);
        const auto audio = signal(20000);
        EXPECT_EQ(run(manager->processAudio(pcm(audio))), std::string());
        // ms320 windows are 10080 samples with a 5120 shift. Windows start at 0 and 5120, while
        // the next would end at 20320 > 20000. That leaves 20000 − 2·5120 = 9760 samples.
        EXPECT_EQ(manager->bufferedSampleCount(), 9760u);
        const auto features = encoderFeatures();
        ASSERT_EQ(features.size(), 2u);
        EXPECT_EQ(features[0], melOf({audio.begin(), audio.begin() + 10080}));
        EXPECT_EQ(features[1], melOf({audio.begin() + 5120, audio.begin() + 15200}));
        EXPECT_EQ(manager->currentTranscript(), words(defaultTokens(StreamingChunkSize::ms320, 2)));
    }
}

TEST_F(StreamingEouTest, FinishDecodesEverySampleThenEmptiesTheHistory) {
    {
        auto manager = make(StreamingChunkSize::ms160);
        const auto audio = signal(1000);
        ASSERT_TRUE(manager->appendAudio(pcm(audio)));
        auto text = run(manager->finish());
        ASSERT_TRUE(text) << text.error().description;
        EXPECT_EQ(*text, words(defaultTokens(StreamingChunkSize::ms160, 1)));
        auto padded = audio;
        // 1000 samples are less than one 2560-sample window, so finish pads the rest with zeros to
        // a full window.
        padded.resize(2560, 0.0f);
        ASSERT_EQ(encoderFeatures().size(), 1u);
        EXPECT_EQ(encoderFeatures()[0], melOf(padded));
        EXPECT_EQ(manager->bufferedSampleCount(), 0u);
        EXPECT_TRUE(manager->tokenHistory().empty());
        // The history and the buffer are now empty, so a second finish yields the empty text.
        EXPECT_EQ(run(manager->finish()), std::string());
    }
    runtime_->clearRecords();
    {
        // A whole window and a rest: both are decoded, nothing is dropped.
        auto manager = make(StreamingChunkSize::ms1280);
        const auto audio = signal(30000);
        ASSERT_TRUE(manager->appendAudio(pcm(audio)));
        auto text = run(manager->finish());
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, words(defaultTokens(StreamingChunkSize::ms1280, 2)));
        const auto features = encoderFeatures();
        ASSERT_EQ(features.size(), 2u);
        // The first 20480-sample window is decoded whole. The rest, samples 20480 to 29999, is
        // zero-padded to 20480 and decoded as a second chunk.
        std::vector<float> rest(audio.begin() + 20480, audio.end());
        rest.resize(20480, 0.0f);
        EXPECT_EQ(features[1], melOf(rest));
    }
}

TEST_F(StreamingEouTest, WithoutModelsOnlyAnEmptyStreamSucceeds) {
    auto manager = make(StreamingChunkSize::ms160, 1280, false, false);
    EXPECT_EQ(manager->currentTranscript(), "");
    // With nothing buffered, finish succeeds even without models.
    EXPECT_EQ(run(manager->finish()), std::string());
    manager->appendSilence(0.05);
    EXPECT_TRUE(run(manager->processBufferedAudio()));  // less than a window: nothing to decode
    auto finished = run(manager->finish());
    ASSERT_FALSE(finished);
    EXPECT_TRUE(isASRError(finished.error(), ASRError::Case::notInitialized));
    // 0.05 s is 800 samples; finish padded them to 2560 before failing, and the padded window is
    // left in the buffer.
    EXPECT_EQ(manager->bufferedSampleCount(), 2560u);  // the padded rest stays
    auto chunk = run(manager->processChunk(std::vector<float>(2560)));
    ASSERT_FALSE(chunk);
    EXPECT_TRUE(isASRError(chunk.error(), ASRError::Case::notInitialized));
}

struct DebounceCase {
    const char* name;
    StreamingChunkSize size;
    int debounceMs;
    std::vector<std::vector<EouFrame>> chunks;
    // Also the number of chunk steps that should fire the partial callback.
    int confirmedAfter;  // chunk index, -1: never
    int partials;
};

TEST_F(StreamingEouTest, EndOfUtteranceIsConfirmedAfterTheDebounceOfDecodedAudio) {
    const std::vector<EouFrame> eou{{testing::kEouToken}};
    const std::vector<EouFrame> word{{7}};
    const std::vector<EouFrame> wordThenEou{{8}, {testing::kEouToken}};
    const std::vector<EouFrame> silent{};
    std::vector<std::vector<EouFrame>> seventeen(17, eou);
    std::vector<std::vector<EouFrame>> sixteen(16, eou);
    // For ms1280 each chunk is 1280 ms of decoded audio. With a 1280 debounce, a candidate seen at
    // chunk n is confirmed at n+1. In the second case the word in chunk 1 cancels chunk 0's
    // candidate and confirmation only comes at chunk 3. A chunk with no end-of-utterance token
    // cancels too. Only chunks carrying word tokens produce partials.
    const DebounceCase cases[] = {
        {"second end-of-utterance chunk", StreamingChunkSize::ms1280, 1280, {word, eou, eou, eou}, 2, 1},
        {"a token cancels the candidate", StreamingChunkSize::ms1280, 1280, {eou, wordThenEou, eou, eou}, 3, 1},
        {"a chunk without it cancels", StreamingChunkSize::ms1280, 1280, {eou, silent, eou}, -1, 0},
        {"debounce 0 confirms at once", StreamingChunkSize::ms1280, 0, {eou}, 0, 0},
        {"ms160 needs sixteen more chunks", StreamingChunkSize::ms160, 1280, seventeen, 16, 0},
        {"ms160 one short", StreamingChunkSize::ms160, 1280, sixteen, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto manager = make(c.size, c.debounceMs);
        script(c.chunks);
        std::vector<std::string> confirmations, partials;
        manager->setEouCallback([&](const std::string& text) { confirmations.push_back(text); });
        manager->setPartialCallback([&](const std::string& text) { partials.push_back(text); });
        int confirmedAt = -1;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            // The scripted frames ignore the audio, so zero-filled windows of the exact chunk
            // length are enough.
            ASSERT_TRUE(run(manager->processChunk(std::vector<float>(static_cast<std::size_t>(chunkSamples(c.size))))));
            if (confirmedAt < 0 && manager->eouDetected()) confirmedAt = static_cast<int>(i);
        }
        EXPECT_EQ(confirmedAt, c.confirmedAfter);
        EXPECT_EQ(confirmations.size(), c.confirmedAfter < 0 ? 0u : 1u);
        EXPECT_EQ(static_cast<int>(partials.size()), c.partials);
        if (!confirmations.empty()) {
            // The confirmation passes the transcript as it stood when the end of utterance was
            // confirmed.
            EXPECT_EQ(confirmations[0], manager->currentTranscript());
        }
    }
}

TEST_F(StreamingEouTest, CandidateAndConfirmationAreLoggedWithTheirChunkNumbers) {
    platform::ScopedLogCapture capture;
    auto manager = make(StreamingChunkSize::ms1280, 1280);
    script({{{7}}, {{testing::kEouToken}}, {{testing::kEouToken}}});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(manager->processChunk(std::vector<float>(20480))));
    const auto messages = capture->messages();
    auto has = [&](const std::string& m) { return std::find(messages.begin(), messages.end(), m) != messages.end(); };
    EXPECT_TRUE(has("Initialized with chunk size: 1280ms, EOU debounce: 1280ms"));
    // The candidate appears at chunk 1, after chunk 0's word. It is confirmed one 1280 ms chunk
    // later, at chunk 2.
    EXPECT_TRUE(has("EOU candidate at chunk 1, starting debounce timer"));
    EXPECT_TRUE(has("EOU confirmed at chunk 2 after 1280ms silence"));
    EXPECT_TRUE(has("Models loaded successfully."));
}

TEST_F(StreamingEouTest, CachesAreReplacedByTheEncodersOutputsAndResetToZeros) {
    auto manager = make(StreamingChunkSize::ms160);
    // 5120 samples hold three ms160 windows, ending at 2560, 3840 and 5120.
    ASSERT_TRUE(manager->appendAudio(pcm(signal(2560 + 1280 * 2))));
    ASSERT_TRUE(run(manager->processBufferedAudio()));
    EXPECT_EQ(manager->processedChunks(), 3);
    auto caches = *manager->caches();
    // The fake writes its counter into the caches it returns. After three chunks the carried value
    // is 3 in the length cache and in the last element of cacheLastTime (17·512·8 − 1 = 69631).
    EXPECT_EQ(caches.cacheLastChannelLen.getLogical(0), 3);
    EXPECT_EQ(caches.cacheLastTime.getLogical(69631), 3);
    // The fake saw the counters 0, 1, 2: every chunk ran on the previous one's caches.
    EXPECT_EQ(fake_->counters, (std::vector<int>{0, 1, 2}));

    manager->setEouDebounceMs(0);
    run(manager->reset());
    caches = *manager->caches();
    // Reset rebuilds every cache at its model shape, filled with zeros, rather than clearing the
    // optional.
    EXPECT_EQ(caches.cacheLastChannel.shape(), (Shape{17, 1, 70, 512}));
    EXPECT_EQ(caches.cacheLastTime.shape(), (Shape{17, 1, 512, 8}));
    EXPECT_EQ(caches.cacheLastChannelLen.shape(), (Shape{1}));
    EXPECT_EQ(caches.preCache.shape(), (Shape{1, 128, 16}));
    for (const auto* a : {&caches.cacheLastChannel, &caches.cacheLastTime, &caches.cacheLastChannelLen, &caches.preCache}) {
        const auto v = a->toFloats();
        EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](float x) { return x == 0; }));
    }
    // The decoder's last token goes back to blank, so the first chunk after the reset decodes as
    // if from the start.
    EXPECT_EQ(manager->rnntDecoder()->lastToken(), RnntDecoder::blankId);
    EXPECT_EQ(manager->processedChunks(), 0);
    EXPECT_EQ(manager->totalSamplesProcessed(), 0);
    EXPECT_EQ(manager->bufferedSampleCount(), 0u);
    EXPECT_EQ(manager->currentTranscript(), "");
    EXPECT_EQ(manager->eouDebounceMs(), 0);  // settings stay

    // The stream starts over.
    ASSERT_TRUE(manager->appendAudio(pcm(signal(2560))));
    ASSERT_TRUE(run(manager->processBufferedAudio()));
    // With zeroed caches the fake's counter restarts at 0, so the tokens match a fresh stream's
    // first chunk.
    EXPECT_EQ(manager->currentTranscript(), words(defaultTokens(StreamingChunkSize::ms160, 1)));
}

TEST_F(StreamingEouTest, AFailedChunkLeavesTheStreamAsItWasSoARetryMatches) {
    auto manager = make(StreamingChunkSize::ms160, 1280, true);
    // 3840 samples hold two ms160 windows, ending at 2560 and 3840.
    ASSERT_TRUE(manager->appendAudio(pcm(signal(2560 + 1280))));
    for (const char* failing : {"eou_joint", "eou_encoder", "eou_prediction"}) {
        SCOPED_TRACE(failing);
        // Each model in turn fails its next prediction once, so the first chunk fails at a
        // different stage each time.
        runtime_->failPredictions(failing, platform::Error::make("test", 1, "boom", "boom"), 1);
        ASSERT_FALSE(run(manager->processBufferedAudio()));
    }
    // The first chunk failed three times over; nothing of it stayed.
    EXPECT_EQ(manager->processedChunks(), 0);
    // Even with debug features on, a failed chunk leaves no features behind, because they are
    // committed with its tokens.
    EXPECT_EQ(manager->debugFeatureCount(), 0u);
    EXPECT_EQ(manager->bufferedSampleCount(), 3840u);
    EXPECT_EQ(manager->caches()->cacheLastChannelLen.getLogical(0), 0);
    EXPECT_EQ(manager->rnntDecoder()->lastToken(), RnntDecoder::blankId);

    ASSERT_TRUE(run(manager->processBufferedAudio()));
    EXPECT_EQ(manager->currentTranscript(), words(defaultTokens(StreamingChunkSize::ms160, 2)));
    // Two committed windows, each 128 mel bins by 17 frames.
    EXPECT_EQ(manager->debugFeatureCount(), 2u * 128 * 17);
}

TEST_F(StreamingEouTest, AnEncoderWithoutItsOutputFailsTheChunkAndKeepsTheCaches) {
    auto manager = make(StreamingChunkSize::ms160);
    // This first chunk yields "w1 w2", which the reload below keeps.
    ASSERT_TRUE(run(manager->processChunk(signal(2560))));
    const auto behaviour = testing::fakeEouEncoder(StreamingChunkSize::ms160, fake_);
    runtime_->registerBehaviour("eou_encoder", [behaviour](const TestPrediction& call) -> Result<FeatureMap> {
        auto out = behaviour(call);
        // The encoder still returns its caches but drops "encoded_output"; the description below
        // marks that output optional so the model still loads.
        if (out) out->erase("encoded_output");
        return out;
    });
    auto description = testing::eouEncoderDescription(StreamingChunkSize::ms160);
    description.outputs[0].isOptional = true;
    ASSERT_TRUE(writeTestModelBundle(folder() / "streaming_encoder.mlmodelc", description, "eou_encoder"));
    ASSERT_TRUE(run(manager->loadModels(folder())));  // a reload keeps the token history
    ASSERT_TRUE(manager->appendAudio(pcm(signal(2560))));
    auto failed = run(manager->processBufferedAudio());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(isASRError(failed.error(), ASRError::Case::processingFailed));
    EXPECT_NE(failed.error().description.find("Missing encoder output"), std::string::npos);
    // The reload zeroed the caches, and the failed chunk did not replace them with the encoder's
    // new ones.
    EXPECT_EQ(manager->caches()->cacheLastChannelLen.getLogical(0), 0);
    // The window is not consumed, so the same 2560 samples wait for a retry.
    EXPECT_EQ(manager->bufferedSampleCount(), 2560u);
    EXPECT_EQ(manager->currentTranscript(), "w1 w2");
}

TEST_F(StreamingEouTest, AChunkWhoseWaitSpansAResetIsDropped) {
    auto manager = make(StreamingChunkSize::ms160);
    // The encoder's answer is delayed, so the chunk is still waiting when reset runs on the
    // strand.
    runtime_->setLatency("eou_encoder", platform::milliseconds(50));
    ASSERT_TRUE(manager->appendAudio(pcm(signal(2560))));
    auto processing = platform::spawn(ex_, manager->processBufferedAudio());
    ex_.runUntilIdle();
    ASSERT_FALSE(processing.done());
    ASSERT_TRUE(manager->appendAudio(pcm(signal(100))));
    auto resetting = platform::spawn(ex_, manager->reset());
    ex_.runUntilIdle();
    // The reset ran during the chunk's wait; it did not wait for the chunk to finish.
    EXPECT_TRUE(resetting.done());
    ex_.advance(platform::milliseconds(60));
    ASSERT_TRUE(processing.done());
    // A dropped chunk is not an error: the task succeeds but commits no tokens, caches or counts.
    EXPECT_TRUE(processing.value());
    EXPECT_EQ(manager->processedChunks(), 0);
    EXPECT_EQ(manager->currentTranscript(), "");
    EXPECT_EQ(manager->caches()->cacheLastChannelLen.getLogical(0), 0);
    ASSERT_TRUE(manager->appendAudio(pcm(signal(100))));
    // The dropped chunk removes no samples from the buffer it finds after the reset.
    EXPECT_EQ(manager->bufferedSampleCount(), 100u);  // audio after the reset is not cut
}

TEST_F(StreamingEouTest, NamesSilenceAndTheDebugDump) {
    EXPECT_EQ(make(StreamingChunkSize::ms160, 1280, false, false)->displayName(), "Parakeet EOU 120M (160ms)");
    // The name gives the window length: 10080 samples at 16 kHz is 630 ms, while ms160 is 2560
    // samples and ms1280 is 20480.
    EXPECT_EQ(make(StreamingChunkSize::ms320, 1280, false, false)->displayName(), "Parakeet EOU 120M (630ms)");
    EXPECT_EQ(make(StreamingChunkSize::ms1280, 1280, false, false)->displayName(), "Parakeet EOU 120M (1280ms)");

    auto manager = make(StreamingChunkSize::ms160, 1280, true);
    // 0.5 s gives 8000 samples. Negative, NaN, infinite and too-large durations each add nothing.
    const std::pair<double, std::size_t> silences[] = {{0.5, 8000},  {-0.00005, 0}, {-1, 0},
                                                       {NAN, 0},     {INFINITY, 0}, {1e300, 0}};
    std::size_t expected = 0;
    for (auto [seconds, added] : silences) {
        manager->appendSilence(seconds);
        expected += added;
        EXPECT_EQ(manager->bufferedSampleCount(), expected) << seconds;
    }

    platform::ScopedLogCapture capture;
    ASSERT_TRUE(run(manager->processChunk(signal(2560))));
    const auto file = dir_ / "features.json";
    ASSERT_TRUE(run(manager->dumpDebugFeatures(file)));
    std::ifstream in(file);
    const auto json = nlohmann::json::parse(in);
    // One ms160 window gives 128 × 17 = 2176 values.
    EXPECT_EQ(json["count"], 128 * 17);
    EXPECT_EQ(json["mel_features"].size(), 128u * 17);
    EXPECT_FLOAT_EQ(json["mel_features"][5].get<float>(), melOf(signal(2560))[5]);
    const auto messages = capture->messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Dumped 2176 features to " + file.string()), messages.end());
    // A path whose parent is a file cannot be opened, so the dump fails.
    EXPECT_FALSE(run(manager->dumpDebugFeatures(file / "inside-a-file.json")));
}

TEST_F(StreamingEouTest, CleanupReleasesTheModelsAndKeepsTheSettings) {
    auto manager = make(StreamingChunkSize::ms160);
    std::vector<std::string> partials;
    manager->setPartialCallback([&](const std::string& t) { partials.push_back(t); });
    ASSERT_TRUE(run(manager->processChunk(signal(2560))));
    ASSERT_TRUE(run(manager->processChunk(signal(2560))));
    // The partials grow across chunks because the token history accumulates.
    EXPECT_EQ(partials, (std::vector<std::string>{"w1 w2", "w1 w2 w4 w5"}));
    run(manager->cleanup());
    // Clean-up releases the caches, so the accessor reports them as absent, not zeroed.
    EXPECT_FALSE(manager->caches());
    EXPECT_EQ(manager->currentTranscript(), "");
    auto chunk = run(manager->processChunk(signal(2560)));
    ASSERT_FALSE(chunk);
    EXPECT_TRUE(isASRError(chunk.error(), ASRError::Case::notInitialized));
    // Loaded again, it streams as new.
    ASSERT_TRUE(run(manager->loadModels(folder())));
    ASSERT_TRUE(run(manager->processChunk(signal(2560))));
    // After the reload the zeroed caches restart the fake's counter, so the first chunk's partial
    // repeats.
    EXPECT_EQ(partials.back(), "w1 w2");
}

// ---- Download and load

TEST_F(StreamingEouTest, MissingFilesAreDownloadedIntoTheDefaultFolderThenLoaded) {
    platform::ScopedLogCapture capture;
    const fs::path data = dir_ / "data";
    const fs::path base = data / "Auralith" / "Models" / "parakeet-eou-streaming";
    // Fetched files land under the base in the repository's own folder, then the chunk-size
    // folder.
    const fs::path modelFolder = base / "parakeet-eou-streaming" / "320ms";
    std::vector<std::pair<Repo, fs::path>> downloads;
    runtime_->registerBehaviour("unused", testing::toyLstm);
    fake_ = std::make_shared<testing::FakeEouEncoder>();

    StreamingEouDependencies dependencies;
    dependencies.executor = &ex_;
    dependencies.environment = platform::Environment({{"XDG_DATA_HOME", data.string()}});
    // A static coroutine takes its arguments by value into its frame. A capturing lambda coroutine
    // would keep its captures in a closure object that can be destroyed before the task runs.
    struct Fetch {
        static Task<Status> into(TestModelRuntime* runtime, std::vector<std::pair<Repo, fs::path>>* log, Repo repo,
                                 fs::path directory) {
            log->emplace_back(repo, directory);
            testing::installFakeEouModels(*runtime, directory / std::string(repo.folderName()),
                                          StreamingChunkSize::ms320);
            co_return platform::ok();
        }
    };
    dependencies.download = [this, &downloads](Repo repo, fs::path directory, DownloadUtils::ProgressHandler) {
        return Fetch::into(runtime_.get(), &downloads, repo, std::move(directory));
    };
    auto manager = StreamingEouAsrManager::create({}, StreamingChunkSize::ms320, 1280, false, dependencies);
    ASSERT_TRUE(run(manager->loadModels()));
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].first, Repo::parakeetEou320);
    // The download receives the base, not the model folder; the repository's folder name is
    // appended below it.
    EXPECT_EQ(downloads[0].second, base);
    ASSERT_TRUE(manager->caches());
    // The ms320 model's pre-cache has 9 frames, against 16 for ms160.
    EXPECT_EQ(manager->caches()->preCache.shape(), (Shape{1, 128, 9}));

    // Present now: no second download.
    auto again = StreamingEouAsrManager::create({}, StreamingChunkSize::ms320, 1280, false, dependencies);
    ModelConfiguration cpu;
    cpu.computeUnits = ComputeUnits::cpuOnly;
    // The files from the first load are all present, so no fetch happens and only the
    // configuration passed here changes.
    ASSERT_TRUE(run(again->downloadAndLoadModels(std::nullopt, cpu)));
    EXPECT_EQ(downloads.size(), 1u);
    EXPECT_EQ(again->configuration().computeUnits, ComputeUnits::cpuOnly);
    const auto messages = capture->messages();
    auto has = [&](const std::string& m) { return std::find(messages.begin(), messages.end(), m) != messages.end(); };
    EXPECT_TRUE(has("Downloading Parakeet EOU models to " + base.string() + "..."));
    EXPECT_TRUE(has("Using cached Parakeet EOU models at " + modelFolder.string()));
    EXPECT_TRUE(has("Loading CoreML models from " + modelFolder.string() + "..."));

    // A damaged vocabulary fails the load.
    std::ofstream(modelFolder / "vocab.json") << "[1, 2]";
    EXPECT_FALSE(run(again->loadModels(modelFolder)));
}

TEST_F(StreamingEouTest, WithoutADataFolderTheDefaultDirectoryIsAnError) {
    bool downloaded = false;
    StreamingEouDependencies dependencies;
    dependencies.executor = &ex_;
    dependencies.environment = platform::Environment(std::map<std::string, std::string>{});
    dependencies.download = [&downloaded](Repo, fs::path, DownloadUtils::ProgressHandler) -> Task<Status> {
        downloaded = true;
        // The inner lambda captures nothing, so its coroutine frame depends on no closure that
        // ends with this statement.
        return [](/* no capture */) -> Task<Status> { co_return platform::ok(); }();
    };
    auto manager = StreamingEouAsrManager::create({}, StreamingChunkSize::ms160, 1280, false, dependencies);
    auto loaded = run(manager->loadModels());
    ASSERT_FALSE(loaded);
    // Without XDG_DATA_HOME or HOME the default folder fails first, and the download is never
    // attempted.
    EXPECT_FALSE(downloaded);
    EXPECT_FALSE(StreamingEouAsrManager::defaultModelsDirectory(platform::Environment(std::map<std::string, std::string>{})));
    EXPECT_EQ(*StreamingEouAsrManager::defaultModelsDirectory(platform::Environment(std::map<std::string, std::string>{{"HOME", "/home/u"}})),
              fs::path("/home/u/.local/share/Auralith/Models/parakeet-eou-streaming"));
}

}  // namespace
}  // namespace auralith
