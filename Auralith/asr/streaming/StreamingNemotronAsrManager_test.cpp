/*
 * Exercises StreamingNemotronAsrManager and NemotronStreamingConfig against fake models. The tests
 * cover metadata parsing over defaults and chunk-size mapping. They check a chunk loop that
 * decodes whole chunks and keeps the rest buffered, zero padding on finish, and full rollback when
 * a chunk fails. They also cover the join of each chunk's mel frames with the previous chunk's
 * last frames, a per-frame emission cap, and loading, reset, cleanup and download. The fixture
 * registers a TestModelRuntime, installs fake bundles in a temp folder and drives every coroutine
 * on a ManualExecutor. The fake's script, failAfter and geometry fields steer each call, and
 * recorded inputs are read back.
 */
#include "Auralith/asr/streaming/StreamingNemotronAsrManager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Auralith/asr/ASRError.h"
#include "Auralith/asr/streaming/testing/NemotronModels.h"
#include "Auralith/asr/streaming/TestRun.h"
#include "Auralith/foundation/testing/FakeModelHub.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/log/CaptureSink.h"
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
using testing::NemotronFrame;

// Samples in one chunk under the default configuration, as checked against defaults.chunkSamples()
// below; at 160 samples per 10 ms frame that is 112 frames.
constexpr std::size_t kChunk = 17920;

// Sample i holds the number of its 10 ms frame, so the fake preprocessor
// numbers a chunk's mel frames from where the chunk starts.
std::vector<float> frameNumbered(std::size_t count, std::size_t offset = 0) {
    std::vector<float> samples(count);
    // Integer division gives the frame number: with offset 17920, samples 0 to 159 hold 112 and
    // sample 160 holds 113, so a continued stream keeps counting where the previous call stopped.
    for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<float>((i + offset) / 160);
    return samples;
}

// The default frames' tokens for chunks [first, first + count).
std::vector<int> nemotronTokens(int count, int first = 0) {
    // Three ids per chunk, t = 0 to 2, as the fake emits them by default; count 2 from first 0
    // gives the six ids of chunks 0 and 1.
    std::vector<int> ids;
    for (int c = first; c < first + count; ++c)
        for (int t = 0; t < 3; ++t) ids.push_back(testing::defaultNemotronToken(c, t));
    return ids;
}

// Reads every element through toFloats, so integer arrays such as cacheLen are checked the same
// way as the float caches.
bool allZero(const MultiArray& a) {
    const auto v = a.toFloats();
    return std::all_of(v.begin(), v.end(), [](float x) { return x == 0; });
}

// Each test gets its own runtime registration, temp directory and manual executor, torn down in
// reverse declaration order.
class NemotronTest : public ::testing::Test {
protected:
    testing::ShowPrivateValues showPrivate_;

    // Builds a manager over freshly installed fake models in folder(); a nullopt size leaves the
    // manager at its default chunk size, which names itself 1120ms. With load true the models load
    // at once, and a failure is only an EXPECT because gtest's ASSERT macros need a void function.
    std::shared_ptr<StreamingNemotronAsrManager> make(bool load = true,
                                                      std::optional<std::string> metadata = testing::smallNemotronMetadata(),
                                                      std::optional<NemotronChunkSize> size = std::nullopt) {
        // Replaces fake_ on each call, so script, failAfter and the geometry fields must be set
        // after make(), not before.
        fake_ = testing::installFakeNemotronModels(*runtime_, folder(), metadata);
        auto manager = StreamingNemotronAsrManager::create({}, size, dependencies());
        if (load) {
            auto loaded = run(manager->loadModels(folder()));
            EXPECT_TRUE(loaded) << loaded.error().description;
        }
        return manager;
    }

    // Only HOME is set, so the default models directory resolves inside the temp directory; no
    // download function is installed here, so tests that need one add it. ex_ is passed by
    // pointer, so the manager must not outlive the fixture.
    StreamingNemotronDependencies dependencies() {
        StreamingNemotronDependencies d;
        d.executor = &ex_;
        d.environment = platform::Environment({{"HOME", dir_.path().string()}});
        return d;
    }

    fs::path folder() const { return dir_ / "models"; }

    template <class T>
    T run(Task<T> task) {
        // ManualExecutor only runs work when driven; runToEnd keeps driving until the task
        // finishes and returns its result.
        return testing::runToEnd(ex_, std::move(task));
    }

    void script(std::function<std::vector<NemotronFrame>(int)> frames) {
        // Swapped under the fake's mutex. The callback receives the chunk's number and returns
        // that chunk's frames, each a first id and how many consecutive ids it emits.
        std::lock_guard lock(fake_->mutex);
        fake_->script = std::move(frames);
    }

    // Collects input name from every recorded call of one model behaviour, in call order;
    // clearRecords() resets what it sees.
    std::vector<MultiArray> inputs(const std::string& behaviour, const std::string& name) const {
        std::vector<MultiArray> out;
        for (const auto& call : runtime_->predictions(behaviour))
            out.push_back(*call.inputs.at(name).multiArrayValue());
        return out;
    }
    // The encoder's "mel" input of every call.
    std::vector<MultiArray> encoderMels() const { return inputs("nemotron_encoder", "mel"); }
    // One entry per chunk that reached the preprocessor, including chunks whose later models
    // failed.
    std::vector<std::vector<float>> preprocessorAudio() const {
        std::vector<std::vector<float>> out;
        for (const auto& a : inputs("nemotron_preprocessor", "audio")) out.push_back(a.toFloats());
        return out;
    }

    // Declared before registration_ so it exists when registration_ is built from it; the
    // registration lasts as long as the fixture.
    std::shared_ptr<TestModelRuntime> runtime_ = std::make_shared<TestModelRuntime>();
    ScopedRuntimeRegistration registration_{runtime_};
    testsupport::TempDir dir_;
    platform::ManualExecutor ex_;
    // Null until the first make().
    std::shared_ptr<testing::FakeNemotron> fake_;
};

// ---- Configuration

TEST(NemotronStreamingConfigTest, MetadataKeysAreReadOneByOneOverTheDefaults) {
    const NemotronStreamingConfig defaults;
    // Copies the defaults and applies one change, so each expected value differs from the defaults
    // only in the keys its case names.
    auto with = [&](auto change) {
        NemotronStreamingConfig c = defaults;
        change(c);
        return c;
    };
    // Each key is read on its own. A value of the wrong JSON type, a non-integral number or one
    // out of range leaves that field at its default without failing the parse, as do unknown keys;
    // 560.0 counts as an integer. A shape list is taken whole or not at all, so one string element
    // rejects it, while an empty list is accepted. A blank_idx beyond 32 bits passes here and is
    // refused only at load.
    const std::pair<const char*, NemotronStreamingConfig> cases[] = {
        {"{}", defaults},
        {R"({"chunk_ms": 560, "chunk_mel_frames": 56})", with([](auto& c) { c.chunkMs = 560, c.chunkMelFrames = 56; })},
        {R"({"chunk_ms": "560"})", defaults},
        {R"({"chunk_ms": 560.5})", defaults},
        {R"({"chunk_ms": 560.0})", with([](auto& c) { c.chunkMs = 560; })},
        {R"({"chunk_ms": null, "blank_idx": true, "mel_features": [80], "vocab_size": {"n": 1}})", defaults},
        {R"({"chunk_ms": 1e300, "sample_rate": 18446744073709551615})", defaults},
        {R"({"cache_time_shape": [1, 24, 1024, 4]})", with([](auto& c) { c.cacheTimeShape = {1, 24, 1024, 4}; })},
        {R"({"cache_time_shape": [1, "24", 1024, 4]})", defaults},
        {R"({"cache_channel_shape": [], "cache_time_shape": 8})", with([](auto& c) { c.cacheChannelShape = {}; })},
        {R"({"blank_idx": 1099511627776, "decoder_layers": 1, "other": 5})",
         with([](auto& c) { c.blankIdx = 1099511627776, c.decoderLayers = 1; })},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        auto config = NemotronStreamingConfig::fromMetadataText(text);
        ASSERT_TRUE(config) << config.error().description;
        EXPECT_EQ(*config, expected);
    }
    // totalMelFrames is derived rather than read; with 56 chunk frames it comes out at 121.
    EXPECT_EQ(NemotronStreamingConfig::fromMetadataText(R"({"chunk_ms": 560, "chunk_mel_frames": 56})")->totalMelFrames,
              121);

    // Valid JSON that is not an object is the ASR processing error; truncated text fails inside
    // the JSON parser and surfaces that error unchanged.
    auto list = NemotronStreamingConfig::fromMetadataText("[1, 2]");
    ASSERT_FALSE(list);
    EXPECT_TRUE(isASRError(list.error(), ASRError::Case::processingFailed));
    EXPECT_NE(list.error().description.find("Invalid metadata.json format"), std::string::npos);
    auto broken = NemotronStreamingConfig::fromMetadataText("{\"chunk_ms\": ");
    ASSERT_FALSE(broken);
    EXPECT_FALSE(isASRError(broken.error(), ASRError::Case::processingFailed));  // the parser's own error
    testsupport::TempDir dir;
    // A missing file is an error, not the defaults.
    EXPECT_FALSE(NemotronStreamingConfig::fromMetadataFile(dir / "metadata.json"));

    // chunkSamples follows chunkMelFrames at 160 samples a frame: 14 frames give 2240.
    NemotronStreamingConfig small;
    small.chunkMelFrames = 14;
    EXPECT_EQ(small.chunkSamples(), 2240);
    EXPECT_EQ(defaults.chunkSamples(), 17920);
}

TEST(NemotronStreamingConfigTest, ChunkSizesMapRawValuesToRepositories) {
    // Only the four listed sizes convert; 0 and 320 give nothing.
    EXPECT_FALSE(NemotronChunkSize::fromRawValue(320));
    EXPECT_FALSE(NemotronChunkSize::fromRawValue(0));
    EXPECT_EQ(NemotronChunkSize::fromRawValue(80), NemotronChunkSize::ms80);
    // allCases lists the sizes from longest to shortest; each row ties a raw millisecond value to
    // its repository and folder name.
    const std::tuple<NemotronChunkSize, int, Repo, const char*> table[] = {
        {NemotronChunkSize::ms1120, 1120, Repo::nemotronStreaming1120, "nemotron_coreml_1120ms"},
        {NemotronChunkSize::ms560, 560, Repo::nemotronStreaming560, "nemotron_coreml_560ms"},
        {NemotronChunkSize::ms160, 160, Repo::nemotronStreaming160, "nemotron_coreml_160ms"},
        {NemotronChunkSize::ms80, 80, Repo::nemotronStreaming80, "nemotron_coreml_80ms"},
    };
    ASSERT_EQ(NemotronChunkSize::allCases().size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& [size, raw, repo, folder] = table[i];
        EXPECT_EQ(NemotronChunkSize::allCases()[i], size);
        EXPECT_EQ(size.rawValue(), raw);
        EXPECT_EQ(NemotronChunkSize::fromRawValue(raw), size);
        EXPECT_EQ(size.repo(), repo);
        EXPECT_EQ(size.folderName(), folder);
    }
}

// ---- Chunk loop

TEST_F(NemotronTest, WholeChunksAreDecodedAndTheRestWaits) {
    {
        auto manager = make();
        // 17919 samples are one short of a chunk, so nothing is decoded and the returned text is
        // empty.
        EXPECT_EQ(run(manager->processAudio(pcm(frameNumbered(kChunk - 1)))), std::string());
        EXPECT_EQ(manager->processedChunks(), 0);
        // The last sample continues the numbering; appendAudio only buffers, and
        // processBufferedAudio then decodes the now-whole chunk.
        ASSERT_TRUE(manager->appendAudio(pcm(frameNumbered(1, kChunk - 1))));
        ASSERT_TRUE(run(manager->processBufferedAudio()));
        EXPECT_EQ(manager->processedChunks(), 1);
        EXPECT_EQ(manager->bufferedSampleCount(), 0u);
        EXPECT_EQ(manager->currentTranscript(), words(nemotronTokens(1)));
    }
    runtime_->clearRecords();
    {
        auto manager = make();
        // 40000 samples hold two chunks (35840 samples) with 4160 left over.
        const auto audio = frameNumbered(40000);
        ASSERT_TRUE(manager->appendAudio(pcm(audio)));
        ASSERT_TRUE(run(manager->processBufferedAudio()));
        EXPECT_EQ(manager->processedChunks(), 2);
        EXPECT_EQ(manager->bufferedSampleCount(), 4160u);
        const auto chunks = preprocessorAudio();
        ASSERT_EQ(chunks.size(), 2u);
        // The second chunk starts right where the first ended: chunks neither overlap nor skip
        // samples.
        EXPECT_EQ(chunks[1], std::vector<float>(audio.begin() + kChunk, audio.begin() + 2 * kChunk));
    }
}

TEST_F(NemotronTest, FinishDecodesEveryBufferedSampleThenEmptiesTheTokens) {
    // Each case lists how many real samples each chunk that finish() decodes holds; the rest of
    // every chunk is zeros.
    const std::pair<std::size_t, std::vector<std::size_t>> cases[] = {
        {5000, {5000}},            // one chunk, 12,920 zeros
        {20000, {kChunk, 2080}},   // a whole chunk, then the rest padded: nothing is dropped
        {0, {}},
    };
    for (const auto& [count, chunkContents] : cases) {
        SCOPED_TRACE(count);
        runtime_->clearRecords();
        auto manager = make();
        // A first full chunk gives finish() earlier tokens to return and the caches a state to
        // advance from.
        ASSERT_TRUE(manager->appendAudio(pcm(frameNumbered(kChunk))));
        ASSERT_TRUE(run(manager->processBufferedAudio()));
        const auto before = manager->currentTranscript();
        runtime_->clearRecords();
        // The offset only gives these samples values unlike the first chunk's.
        const auto audio = frameNumbered(count, 5 * kChunk);
        ASSERT_TRUE(manager->appendAudio(pcm(audio)));
        auto text = run(manager->finish());
        ASSERT_TRUE(text) << text.error().description;
        const auto chunks = preprocessorAudio();
        ASSERT_EQ(chunks.size(), chunkContents.size());
        std::size_t offset = 0;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            auto expected = std::vector<float>(audio.begin() + offset, audio.begin() + offset + chunkContents[i]);
            // The tail is zero-padded to a whole chunk, e.g. 5000 real samples plus 12920 zeros.
            expected.resize(kChunk, 0.0f);
            EXPECT_EQ(chunks[i], expected);
            offset += chunkContents[i];
        }
        // finish() returns the transcript of every token so far, the priming chunk's included, and
        // then clears the tokens.
        EXPECT_EQ(*text, words(nemotronTokens(1 + static_cast<int>(chunks.size()))));
        EXPECT_EQ(manager->bufferedSampleCount(), 0u);
        EXPECT_TRUE(manager->accumulatedTokenIds().empty());
        EXPECT_EQ(manager->currentTranscript(), "");
        // The acoustic state goes on: the next chunk runs on the advanced caches.
        EXPECT_EQ(manager->processedChunks(), 1 + static_cast<int>(chunks.size()));
        EXPECT_NE(before, "");
    }
}

TEST_F(NemotronTest, AFailedFinishKeepsThePaddedRestAndTheTokens) {
    auto manager = make();
    // One whole chunk plus 5000 samples; finish() must decode the chunk, then the padded rest.
    ASSERT_TRUE(manager->appendAudio(pcm(frameNumbered(kChunk + 5000))));
    fake_->failAfter["nemotron_encoder"] = 1;  // the whole chunk passes, the padded rest fails
    auto failed = run(manager->finish());
    ASSERT_FALSE(failed);
    // The padded rest stays buffered as a whole chunk of 17920 samples, not the 5000 appended, and
    // the first chunk's tokens are kept.
    EXPECT_EQ(manager->bufferedSampleCount(), kChunk);
    EXPECT_EQ(manager->currentTranscript(), words(nemotronTokens(1)));
    auto text = run(manager->finish());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, words(nemotronTokens(2)));
    const auto chunks = preprocessorAudio();
    EXPECT_EQ(chunks.back(), chunks[chunks.size() - 2]);  // the retry decoded the same padded samples
    // The retry's last real sample holds frame (17920 + 4999) / 160 = 143; the next one is
    // padding.
    EXPECT_EQ(chunks.back()[4999], static_cast<float>((kChunk + 4999) / 160));
    EXPECT_EQ(chunks.back()[5000], 0.0f);
}

TEST_F(NemotronTest, WithoutModelsTheStreamOperationsFail) {
    auto manager = make(false);
    // With no stream state the transcript reads as empty rather than failing.
    EXPECT_EQ(manager->currentTranscript(), "");
    auto buffered = run(manager->processBufferedAudio());  // even with nothing buffered
    ASSERT_FALSE(buffered);
    EXPECT_TRUE(isASRError(buffered.error(), ASRError::Case::notInitialized));
    auto processed = run(manager->processAudio(pcm(frameNumbered(10))));
    ASSERT_FALSE(processed);
    EXPECT_TRUE(isASRError(processed.error(), ASRError::Case::notInitialized));
    auto finished = run(manager->finish());
    ASSERT_FALSE(finished);
    EXPECT_TRUE(isASRError(finished.error(), ASRError::Case::notInitialized));
    ASSERT_TRUE(manager->appendAudio(pcm(frameNumbered(10))));  // appending needs no model
    EXPECT_EQ(manager->bufferedSampleCount(), 10u);
}

TEST_F(NemotronTest, AFailedChunkLeavesTheStreamAsItWasSoTheRetryDecodesTheSameSamples) {
    auto manager = make();
    std::vector<std::string> partials;
    // The partial callback must not fire for any failed attempt, as the count of one after the
    // loop shows.
    manager->setPartialCallback([&](const std::string& t) { partials.push_back(t); });
    // Two tokens per frame, so a failure inside a frame comes after emissions.
    script([](int c) {
        std::vector<NemotronFrame> frames;
        for (int t = 0; t < 3; ++t) frames.push_back({testing::defaultNemotronToken(c, t), 2});
        return frames;
    });
    ASSERT_TRUE(manager->appendAudio(pcm(frameNumbered(kChunk))));
    ASSERT_TRUE(run(manager->processBufferedAudio()));  // a first chunk: context to keep
    // Snapshot of the stream after one good chunk; every failed attempt below is compared against
    // it.
    const auto state = *manager->streamState();
    const auto tokens = manager->accumulatedTokenIds();
    ASSERT_EQ(tokens.size(), 6u);
    ASSERT_TRUE(manager->appendAudio(pcm(frameNumbered(kChunk, kChunk))));
    // The decoder's fourth call starts frame 1 after two emissions; the
    // joint's fifth comes after frame 1's first emission.
    const std::pair<const char*, int> failures[] = {
        {"nemotron_preprocessor", 0}, {"nemotron_encoder", 0}, {"nemotron_decoder", 3}, {"nemotron_joint", 4}};
    // Each model in turn fails during the second chunk. Each attempt must leave buffer, tokens,
    // chunk count, caches, mel cache, decoder state and last token as they were.
    for (const auto& [behaviour, after] : failures) {
        SCOPED_TRACE(behaviour);
        {
            std::lock_guard lock(fake_->mutex);
            fake_->failAfter[behaviour] = after;
        }
        auto failed = run(manager->processBufferedAudio());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().description, "boom");
        EXPECT_EQ(manager->bufferedSampleCount(), kChunk);
        EXPECT_EQ(manager->accumulatedTokenIds(), tokens);
        EXPECT_EQ(manager->processedChunks(), 1);
        const auto now = *manager->streamState();
        // cacheLen counts the one chunk that succeeded.
        EXPECT_EQ(now.cacheLen.getLogical(0), 1);
        EXPECT_EQ(now.cacheChannel.toFloats(), state.cacheChannel.toFloats());
        EXPECT_EQ(now.cacheTime.toFloats(), state.cacheTime.toFloats());
        EXPECT_EQ(now.melCache->toFloats(), state.melCache->toFloats());
        EXPECT_EQ(now.hState.toFloats(), state.hState.toFloats());
        EXPECT_EQ(now.cState.toFloats(), state.cState.toFloats());
        EXPECT_EQ(now.lastToken, state.lastToken);
    }
    EXPECT_EQ(partials.size(), 1u);
    // With the failures done, the retry decodes the buffered chunk; the expected ids are each
    // frame's token followed by the next id.
    ASSERT_TRUE(run(manager->processBufferedAudio()));
    EXPECT_EQ(manager->processedChunks(), 2);
    EXPECT_EQ(manager->bufferedSampleCount(), 0u);
    std::vector<int> expected;
    for (int c = 0; c < 2; ++c)
        for (int t = 0; t < 3; ++t) {
            expected.push_back(testing::defaultNemotronToken(c, t));
            expected.push_back(testing::defaultNemotronToken(c, t) + 1);
        }
    EXPECT_EQ(manager->currentTranscript(), words(expected));
    EXPECT_EQ(partials.back(), words(expected));
    // The retry ran on the first chunk's caches (counter 1), and its mel
    // cache holds the first chunk's last frames.
    EXPECT_EQ(fake_->counters.back(), 1);
    const auto mel = encoderMels().back();
    // Slots 0 to 8 hold frames 103 to 111, and slot 9 of bin 1 holds 1000 plus 112, the second
    // chunk's first frame.
    EXPECT_EQ(mel.getAt({0, 0, 0}), 103);
    EXPECT_EQ(mel.getAt({0, 0, 8}), 111);
    EXPECT_EQ(mel.getAt({0, 1, 9}), 1000 + 112);
}

// ---- Mel join

TEST_F(NemotronTest, MelFramesJoinThePreviousChunksLastFrames) {
    // Mel frame t of a chunk holds 1000 f + (chunk start frame) + t.
    struct Case {
        int melFrames;
        int lastUsed;       // the last of this chunk's frames in the encoder input
        int firstCached;    // the first frame the mel cache keeps
    };
    // The encoder input is nine cached slots, then the chunk's frames, then zeros to 121 slots.
    // With 100 frames, frames 0 to 99 fill slots 9 to 108 and the cache keeps 91 to 99. With 130,
    // only 112 frames fit, yet the cache keeps the preprocessor's last nine, 121 to 129. With 112
    // it keeps 103 to 111.
    for (const Case c : {Case{100, 99, 91}, Case{130, 111, 121}, Case{112, 111, 103}}) {
        SCOPED_TRACE(c.melFrames);
        runtime_->clearRecords();
        auto manager = make();
        // Set after make() and before any chunk, so both chunks use it.
        fake_->melFrames = c.melFrames;
        ASSERT_TRUE(manager->appendAudio(pcm(frameNumbered(2 * kChunk))));
        ASSERT_TRUE(run(manager->processBufferedAudio()));
        const auto mels = encoderMels();
        ASSERT_EQ(mels.size(), 2u);
        EXPECT_EQ(mels[0].shape(), (Shape{1, 4, 121}));
        for (int f = 0; f < 4; ++f) {
            for (int j = 0; j < 121; ++j) {
                SCOPED_TRACE(::testing::Message() << "bin " << f << " frame " << j);
                // The first chunk after a reset starts from zeros.
                const double first = j < 9 || j > 9 + c.lastUsed ? 0.0 : 1000.0 * f + (j - 9);
                EXPECT_EQ(mels[0].getAt({0, f, j}), first);
                double second;
                if (j < 9) second = 1000.0 * f + c.firstCached + j;
                else if (j > 9 + c.lastUsed) second = 0;
                else second = 1000.0 * f + 112 + (j - 9);
                EXPECT_EQ(mels[1].getAt({0, f, j}), second);
            }
        }
        const auto cache = manager->streamState()->melCache;
        ASSERT_TRUE(cache);
        EXPECT_EQ(cache->shape(), (Shape{1, 4, 9}));
        // The cache now holds the second chunk's last nine frames, so its first bin-3 value is
        // 3000 + 112 + firstCached.
        EXPECT_EQ(cache->getAt({0, 3, 0}), 3000 + 112 + c.firstCached);
    }
}

TEST_F(NemotronTest, PreprocessorBinsBeyondTheModelsAreIgnoredAndShortOutputsFail) {
    auto manager = make();
    // The two surplus bins are dropped, so the encoder still sees its 4 bins.
    fake_->extraMelBins = 2;
    ASSERT_TRUE(manager->appendAudio(pcm(frameNumbered(kChunk))));
    ASSERT_TRUE(run(manager->processBufferedAudio()));
    EXPECT_EQ(encoderMels()[0].shape(), (Shape{1, 4, 121}));
    // One bin short is a processing error, and the chunk stays buffered for a retry.
    fake_->extraMelBins = -1;
    ASSERT_TRUE(manager->appendAudio(pcm(frameNumbered(kChunk))));
    auto failed = run(manager->processBufferedAudio());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(isASRError(failed.error(), ASRError::Case::processingFailed));
    EXPECT_EQ(manager->bufferedSampleCount(), kChunk);
}

TEST_F(NemotronTest, AnEncoderWithoutCacheLengthOutputKeepsSendingTheZeroLength) {
    auto manager = make(false);
    // Set before rewriting the bundles, so the loaded encoder lacks that output.
    fake_->cacheLenOut = false;
    testing::writeFakeNemotronBundles(folder(), *fake_);
    ASSERT_TRUE(run(manager->loadModels(folder())));
    ASSERT_TRUE(manager->appendAudio(pcm(frameNumbered(3 * kChunk))));
    ASSERT_TRUE(run(manager->processBufferedAudio()));
    // The fake's counters still advance from chunk to chunk, while every cache_len input stays the
    // int32 zero it started at.
    EXPECT_EQ(fake_->counters, (std::vector<int>{0, 1, 2}));
    for (const auto& length : inputs("nemotron_encoder", "cache_len")) {
        EXPECT_EQ(length.dataType(), DataType::int32);
        EXPECT_EQ(length.getLogical(0), 0);
    }
    EXPECT_EQ(manager->currentTranscript(), words(nemotronTokens(3)));
}

// ---- Decoding

TEST_F(NemotronTest, AFrameEmitsAtMostTenSymbols) {
    auto manager = make();
    // The first frame asks for 20 ids and is cut at 10; the second emits 3; the third is blank.
    script([](int) { return std::vector<NemotronFrame>{{100, 20}, {500, 3}, {700, 0}}; });
    ASSERT_TRUE(manager->appendAudio(pcm(frameNumbered(kChunk))));
    ASSERT_TRUE(run(manager->processBufferedAudio()));
    std::vector<int> expected;
    for (int i = 0; i < 10; ++i) expected.push_back(100 + i);
    for (int i = 0; i < 3; ++i) expected.push_back(500 + i);
    EXPECT_EQ(manager->currentTranscript(), words(expected));
    // Ten runs for the full frame, one more than its emissions for the others.
    EXPECT_EQ(runtime_->predictions("nemotron_decoder").size(), 10u + 4 + 1);
    EXPECT_EQ(runtime_->predictions("nemotron_joint").size(), 10u + 4 + 1);
    // The decoder ran again at each frame's start with the last emitted token.
    const auto tokens = inputs("nemotron_decoder", "token");
    // Index 10 is the first run of the second frame, and index 14 that of the third.
    EXPECT_EQ(tokens[10].getLogical(0), 109);
    EXPECT_EQ(tokens[14].getLogical(0), 502);
    const auto state = *manager->streamState();
    EXPECT_EQ(state.lastToken, 502);
    // The fake's decoder state counts its steps: 10 + 3 = 13 emissions, none for the blank frame.
    EXPECT_EQ(state.hState.getLogical(0), 13);  // one step per emission
    EXPECT_EQ(state.hState.shape(), (Shape{1, 1, 3}));
}

TEST_F(NemotronTest, ChunksWithoutTokensStillAdvanceTheStream) {
    auto manager = make();
    std::vector<std::string> partials;
    manager->setPartialCallback([&](const std::string& t) { partials.push_back(t); });
    ASSERT_TRUE(manager->appendAudio(pcm(frameNumbered(kChunk))));
    ASSERT_TRUE(run(manager->processBufferedAudio()));
    const auto before = *manager->streamState();
    // Once with three encoder frames, all blank, and once with none at all; either way the decoder
    // state and last token must stay as the first chunk left them.
    for (int frames : {3, 0}) {
        SCOPED_TRACE(frames);
        fake_->encoderFrames = frames;
        script([](int) { return std::vector<NemotronFrame>{}; });  // every frame blank
        ASSERT_TRUE(manager->appendAudio(pcm(frameNumbered(kChunk))));
        ASSERT_TRUE(run(manager->processBufferedAudio()));
        const auto now = *manager->streamState();
        EXPECT_EQ(now.lastToken, before.lastToken);
        EXPECT_EQ(now.hState.toFloats(), before.hState.toFloats());
        EXPECT_EQ(now.cState.toFloats(), before.cState.toFloats());
    }
    const auto now = *manager->streamState();
    // cacheLen and cacheTime still count three chunks, though two had no tokens.
    EXPECT_EQ(now.cacheLen.getLogical(0), 3);
    EXPECT_EQ(now.cacheTime.getLogical(0), 3);
    EXPECT_EQ(manager->processedChunks(), 3);
    // Tokenless chunks call no partial.
    EXPECT_EQ(partials.size(), 1u);

    // A later chunk with tokens reports the whole transcript.
    fake_->encoderFrames = 3;
    // An empty script brings back the default frames, keyed by chunk number, so this fourth chunk
    // yields nemotronTokens(1, 3).
    script({});
    ASSERT_TRUE(manager->appendAudio(pcm(frameNumbered(kChunk))));
    ASSERT_TRUE(run(manager->processBufferedAudio()));
    std::vector<int> expected = nemotronTokens(1);
    for (int id : nemotronTokens(1, 3)) expected.push_back(id);
    ASSERT_EQ(partials.size(), 2u);
    EXPECT_EQ(partials[0], words(nemotronTokens(1)));
    EXPECT_EQ(partials[1], words(expected));
}

// ---- Loading, names, reset

TEST_F(NemotronTest, TheDisplayNameFollowsTheLoadedMetadata) {
    platform::ScopedLogCapture capture;
    // The manager is asked for 560 ms, but before loading the name still reports 1120ms; only the
    // loaded metadata changes it.
    auto manager = make(false, testing::smallNemotronMetadata(560, 56), NemotronChunkSize::ms560);
    EXPECT_EQ(manager->displayName(), "Nemotron 0.6B (1120ms)");
    ASSERT_TRUE(run(manager->loadModels(folder())));
    EXPECT_EQ(manager->displayName(), "Nemotron 0.6B (560ms)");
    // 56 mel frames at 160 samples give 8960 samples, so a default-size buffer holds exactly two
    // chunks.
    EXPECT_EQ(manager->config().chunkSamples(), 8960);
    ASSERT_TRUE(manager->appendAudio(pcm(frameNumbered(kChunk))));
    ASSERT_TRUE(run(manager->processBufferedAudio()));
    EXPECT_EQ(manager->processedChunks(), 2);
    const auto messages = capture->messages();
    auto has = [&](const std::string& m) { return std::find(messages.begin(), messages.end(), m) != messages.end(); };
    EXPECT_TRUE(has("Loading Nemotron CoreML models from " + folder().string() + "..."));
    EXPECT_TRUE(has("Loaded config: 560ms chunks, 56 mel frames"));
    EXPECT_TRUE(has("Nemotron models loaded successfully (560ms chunks)."));

    // A blank id beyond 32 bits is refused before any model loads.
    std::ofstream(folder() / "metadata.json") << R"({"chunk_ms": 80, "blank_idx": 1099511627776})";
    runtime_->clearRecords();
    auto refused = run(manager->loadModels(folder()));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(isASRError(refused.error(), ASRError::Case::processingFailed));
    EXPECT_TRUE(runtime_->loads().empty());
    EXPECT_EQ(manager->displayName(), "Nemotron 0.6B (560ms)");

    // A top-level list stops the load too, with its own message.
    std::ofstream(folder() / "metadata.json") << "[]";
    auto invalid = run(manager->loadModels(folder()));
    ASSERT_FALSE(invalid);
    EXPECT_NE(invalid.error().description.find("Invalid metadata.json format"), std::string::npos);
}

TEST_F(NemotronTest, WithoutMetadataTheDefaultGeometryHolds) {
    auto manager = make(false, std::nullopt, NemotronChunkSize::ms560);
    // Set before loading, so the encoder input takes 128 bins from the models while the
    // configuration stays at its defaults.
    fake_->melFeatures = 128;
    ASSERT_TRUE(run(manager->loadModels(folder())));
    EXPECT_EQ(manager->config(), NemotronStreamingConfig{});
    EXPECT_EQ(manager->displayName(), "Nemotron 0.6B (1120ms)");
    const auto state = *manager->streamState();
    // These are the default geometry's state shapes; the mel cache stays absent until a first
    // chunk runs.
    EXPECT_EQ(state.cacheChannel.shape(), (Shape{1, 24, 70, 1024}));
    EXPECT_EQ(state.cacheTime.shape(), (Shape{1, 24, 1024, 8}));
    EXPECT_EQ(state.cacheLen.shape(), (Shape{1}));
    EXPECT_EQ(state.cacheLen.dataType(), DataType::int32);
    EXPECT_EQ(state.hState.shape(), (Shape{2, 1, 640}));
    EXPECT_EQ(state.lastToken, 1024);
    EXPECT_FALSE(state.melCache);
    ASSERT_TRUE(manager->appendAudio(pcm(frameNumbered(kChunk))));
    ASSERT_TRUE(run(manager->processBufferedAudio()));
    EXPECT_EQ(encoderMels()[0].shape(), (Shape{1, 128, 121}));
    EXPECT_EQ(manager->currentTranscript(), words(nemotronTokens(1)));
}

TEST_F(NemotronTest, ResetStartsTheStreamOverAndCleanupReleasesTheModels) {
    auto manager = make();
    std::vector<std::string> partials;
    manager->setPartialCallback([&](const std::string& t) { partials.push_back(t); });
    // Two chunks plus five samples, so reset must also drop a partly filled buffer.
    ASSERT_TRUE(manager->appendAudio(pcm(frameNumbered(2 * kChunk + 5))));
    ASSERT_TRUE(run(manager->processBufferedAudio()));
    // reset() clears the stream but keeps the loaded models and the partial callback.
    run(manager->reset());
    EXPECT_EQ(manager->processedChunks(), 0);
    EXPECT_EQ(manager->bufferedSampleCount(), 0u);
    EXPECT_EQ(manager->currentTranscript(), "");
    auto state = *manager->streamState();
    EXPECT_TRUE(allZero(state.cacheChannel) && allZero(state.cacheTime) && allZero(state.cacheLen));
    EXPECT_TRUE(allZero(state.hState) && allZero(state.cState));
    EXPECT_FALSE(state.melCache);
    EXPECT_EQ(state.lastToken, 1024);
    ASSERT_TRUE(manager->appendAudio(pcm(frameNumbered(kChunk))));
    ASSERT_TRUE(run(manager->processBufferedAudio()));
    // The fake numbers chunks from zero again, so this chunk's tokens equal the very first
    // chunk's.
    EXPECT_EQ(partials.back(), words(nemotronTokens(1)));  // counter 0 again, callback kept

    platform::ScopedLogCapture capture;
    // cleanup() drops the models and the stream state; a later loadModels brings the manager back.
    run(manager->cleanup());
    EXPECT_FALSE(manager->streamState());
    EXPECT_EQ(manager->currentTranscript(), "");
    auto chunk = run(manager->processBufferedAudio());
    ASSERT_FALSE(chunk);
    EXPECT_TRUE(isASRError(chunk.error(), ASRError::Case::notInitialized));
    const auto messages = capture->messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "StreamingNemotronAsrManager resources cleaned up"),
              messages.end());
    ASSERT_TRUE(run(manager->loadModels(folder())));
    ASSERT_TRUE(manager->appendAudio(pcm(frameNumbered(kChunk))));
    ASSERT_TRUE(run(manager->processBufferedAudio()));
    EXPECT_EQ(manager->currentTranscript(), words(nemotronTokens(1)));
}

TEST_F(NemotronTest, AChunkWhoseWaitSpansAResetIsDropped) {
    auto manager = make();
    // A 50 ms encoder delay on the manual clock keeps the chunk in flight.
    runtime_->setLatency("nemotron_encoder", platform::milliseconds(50));
    ASSERT_TRUE(manager->appendAudio(pcm(frameNumbered(kChunk))));
    auto processing = platform::spawn(ex_, manager->processBufferedAudio());
    ex_.runUntilIdle();
    ASSERT_FALSE(processing.done());
    // reset completes while the chunk waits on its encoder call.
    auto resetting = platform::spawn(ex_, manager->reset());
    ex_.runUntilIdle();
    EXPECT_TRUE(resetting.done());
    ASSERT_TRUE(manager->appendAudio(pcm(frameNumbered(100))));
    // Wakes the encoder; the chunk from before the reset finishes without error, but its results
    // are discarded.
    ex_.advance(platform::milliseconds(60));
    ASSERT_TRUE(processing.done());
    EXPECT_TRUE(processing.value());
    EXPECT_EQ(manager->processedChunks(), 0);
    EXPECT_EQ(manager->currentTranscript(), "");
    EXPECT_EQ(manager->streamState()->cacheLen.getLogical(0), 0);
    // The 100 samples appended after the reset stay; removing the earlier chunk does not take
    // them.
    EXPECT_EQ(manager->bufferedSampleCount(), 100u);  // audio after the reset is not cut
}

// ---- Download

struct Fetch {
    // Records each download request, then installs fake models under the repository's folder name
    // inside the target directory.
    static Task<Status> into(TestModelRuntime* runtime, std::vector<std::pair<Repo, fs::path>>* log, Repo repo,
                             fs::path directory) {
        log->emplace_back(repo, directory);
        testing::installFakeNemotronModels(*runtime, directory / std::string(repo.folderName()),
                                           testing::smallNemotronMetadata());
        co_return platform::ok();
    }
};

TEST_F(NemotronTest, MissingFilesAreDownloadedIntoTheDefaultFolderThenLoaded) {
    platform::ScopedLogCapture capture;
    // XDG_DATA_HOME replaces HOME here, so the default directory is data/Auralith/Models, and the
    // 1120 ms variant's folder lies under nemotron-streaming/1120ms.
    const fs::path data = dir_ / "data";
    const fs::path base = data / "Auralith" / "Models";
    const fs::path modelFolder = base / "nemotron-streaming" / "1120ms";
    std::vector<std::pair<Repo, fs::path>> downloads;
    auto deps = dependencies();
    deps.environment = platform::Environment({{"XDG_DATA_HOME", data.string()}});
    // The download target is the models base directory, not the variant's own folder.
    deps.download = [this, &downloads](Repo repo, fs::path directory, DownloadUtils::ProgressHandler) {
        return Fetch::into(runtime_.get(), &downloads, repo, std::move(directory));
    };
    // A partly fetched folder: the encoder alone does not count as present.
    fs::create_directories(modelFolder / "encoder" / "encoder_int8.mlmodelc");
    auto manager = StreamingNemotronAsrManager::create({}, std::nullopt, deps);
    // Without an argument, loadModels uses the default directory and downloads once because the
    // folder is incomplete.
    ASSERT_TRUE(run(manager->loadModels()));
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].first, Repo::nemotronStreaming1120);
    EXPECT_EQ(downloads[0].second, base);
    EXPECT_TRUE(manager->streamState());

    // Complete now: no second download; the configuration given is used.
    auto again = StreamingNemotronAsrManager::create({}, NemotronChunkSize::ms1120, deps);
    ModelConfiguration cpu;
    cpu.computeUnits = ComputeUnits::cpuOnly;
    // The folder is complete now, so no download runs, and the given compute units reach the
    // runtime's load.
    ASSERT_TRUE(run(again->downloadAndLoadModels(std::nullopt, cpu)));
    EXPECT_EQ(downloads.size(), 1u);
    EXPECT_EQ(again->mlConfiguration().computeUnits, ComputeUnits::cpuOnly);
    EXPECT_EQ(runtime_->loads().back().configuration.computeUnits, ComputeUnits::cpuOnly);
    const auto messages = capture->messages();
    auto has = [&](const std::string& m) { return std::find(messages.begin(), messages.end(), m) != messages.end(); };
    EXPECT_TRUE(has("Downloading Nemotron models to " + base.string() + "..."));
    EXPECT_TRUE(has("Using cached Nemotron models at " + modelFolder.string()));

    // The 560 ms variant has its own folder; a failed download is the error.
    auto other = StreamingNemotronAsrManager::create({}, NemotronChunkSize::ms560, deps);
    // From here on, downloads fail; the failure's description is returned as is and no stream
    // state is created.
    deps.download = [](Repo, fs::path, DownloadUtils::ProgressHandler) -> Task<Status> {
        return []() -> Task<Status> { co_return platform::fail(platform::Error::make("test", 2, "offline", "offline")); }();
    };
    auto offline = StreamingNemotronAsrManager::create({}, NemotronChunkSize::ms560, deps);
    auto failed = run(offline->downloadAndLoadModels(dir_ / "elsewhere"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().description, "offline");
    EXPECT_FALSE(offline->streamState());
    (void)other;
}

// The package's download service against the 1120 ms repository on
// 127.0.0.1: the whole folder (metadata, bundles, tokenizer) is fetched
// into the models directory, then loaded and streamed.
TEST_F(NemotronTest, TheRepositoryIsFetchedFromTheHubThenStreams) {
    const fs::path staging = dir_ / "staging";
    testing::installFakeNemotronModels(*runtime_, staging, testing::smallNemotronMetadata());
    testsupport::LoopbackServer server;
    const Repo repo = Repo::nemotronStreaming1120;
    // The fake hub serves the repository's files over HTTP on the loopback server.
    testhub::FakeModelHub hub(server, std::string(repo.remotePath()));
    for (const auto& e : fs::recursive_directory_iterator(staging))
        if (e.is_regular_file()) {
            std::ifstream in(e.path(), std::ios::binary);
            std::stringstream content;
            content << in.rdbuf();
            // Each file sits under the repository's sub-path and keeps its layout relative to the
            // staging folder.
            hub.addFile(std::string(*repo.subPath()) + "/" + fs::relative(e.path(), staging).string(), content.str());
        }
    hub.publish();

    const fs::path data = dir_ / "data";
    // REGISTRY_URL points the registry at the loopback hub; XDG_DATA_HOME sets where the models
    // land.
    const platform::Environment env(std::map<std::string, std::string>{
        {"REGISTRY_URL", server.baseUrl()}, {"HOME", dir_.path().string()}, {"XDG_DATA_HOME", data.string()}});
    platform::CurlHttpClient http;
    ModelRegistry registry(env);
    SystemInfoReporter reporter(ex_);
    DownloadUtils downloads(http, registry, reporter);
    auto deps = dependencies();
    deps.environment = env;
    // The real download chain is used: HTTP client, registry and download utilities.
    deps.download = StreamingNemotronDependencies::downloadsFrom(downloads);
    auto manager = StreamingNemotronAsrManager::create({}, std::nullopt, deps);
    // Real network I/O is involved, so the executor is driven until the task ends or 30 seconds
    // pass.
    auto wait = [this](auto handle) {
        EXPECT_TRUE(ex_.runUntil([&] { return handle.done(); }, std::chrono::seconds(30)));
        return handle.value();
    };
    auto loaded = wait(platform::spawn(ex_, manager->loadModels()));
    ASSERT_TRUE(loaded) << loaded.error().description;
    const fs::path folder = data / "Auralith" / "Models" / "nemotron-streaming" / "1120ms";
    // Every required model must exist in the variant's folder after the fetch.
    for (const auto& name : ModelNames::NemotronStreaming::requiredModels())
        EXPECT_TRUE(fs::exists(folder / name)) << name;
    EXPECT_GT(hub.fileRequests(), 0u);
    // One chunk plus 100 samples, so finish() decodes two chunks, the second padded.
    ASSERT_TRUE(manager->appendAudio(pcm(frameNumbered(kChunk + 100))));
    auto text = wait(platform::spawn(ex_, manager->finish()));
    ASSERT_TRUE(text) << text.error().description;
    EXPECT_EQ(*text, words(nemotronTokens(2)));
}

TEST_F(NemotronTest, WithoutADataFolderTheDefaultDirectoryIsAnError) {
    auto deps = dependencies();
    // Neither HOME nor XDG_DATA_HOME is set, so no default directory exists and loading fails
    // before any download.
    deps.environment = platform::Environment(std::map<std::string, std::string>{});
    auto manager = StreamingNemotronAsrManager::create({}, std::nullopt, deps);
    auto loaded = run(manager->loadModels());
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(isASRError(loaded.error(), ASRError::Case::processingFailed));
    // With only HOME set, the default lies under .local/share/Auralith/Models.
    EXPECT_EQ(*StreamingNemotronAsrManager::defaultModelsDirectory(
                  platform::Environment(std::map<std::string, std::string>{{"HOME", "/home/u"}})),
              fs::path("/home/u/.local/share/Auralith/Models"));
}

}  // namespace
}  // namespace auralith
