/*
 * Tests the model store over a fake pack written under a temporary home, so loading never has to
 * download anything. The fixture registers fake model behaviours with a test runtime and writes
 * the pack and the voice "alba". Each test then drives the store's tasks on a ManualExecutor
 * through run. Counting the runtime's loads per file shows what the store loads, and when it loads
 * it again.
 */
#include "Auralith/tts/pockettts/PocketTtsModelStore.h"

#include <gtest/gtest.h>

#include "Auralith/foundation/AssetDownloader.h"
#include "Auralith/tts/pockettts/testing/FakePocketTtsPacks.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using Case = PocketTTSError::Case;
using P = PocketTtsPrecision;

// A store over a pack already on disk, so nothing is downloaded.
class PocketTtsModelStoreTest : public ::testing::Test {
protected:
    // Order matters: the runtime is registered before the fakes are added to it, and the pack is
    // written before any store is built.
    void SetUp() override {
        runtime_ = std::make_shared<ml::TestModelRuntime>();
        registration_ = std::make_unique<ml::ScopedRuntimeRegistration>(runtime_);
        testmodels::registerPackFakes(*runtime_, kLayers, controls_);
        ASSERT_TRUE(testmodels::writeFakePack(pack(), kLayers));
        testmodels::writeFakeVoice(pack(), "alba", kLayers);
    }

    fs::path root() const { return dir_.path() / "root"; }
    // The language directory the store is expected to resolve for english under root(); the test
    // below compares repositoryDirectory with it.
    fs::path pack() const { return root() / "Models" / "pocket-tts" / "v2" / "english"; }
    std::unique_ptr<PocketTtsModelStore> store(P precision = P::fp16) {
        return std::make_unique<PocketTtsModelStore>(PocketTtsDownloadServices{downloads_, registry_, http_}, ex_,
                                                     PocketTtsLanguage::english, root(), precision);
    }
    // Spawns the task on ex_, pumps the executor until it finishes or 20 seconds pass, and returns
    // its result.
    template <class T>
    T run(platform::Task<T> task) {
        auto h = platform::spawn(ex_, std::move(task));
        EXPECT_TRUE(ex_.runUntil([&] { return h.done(); }, std::chrono::seconds(20)));
        return h.value();
    }
    // How many times the runtime loaded a bundle with this file name, which shows whether a call
    // reused the loaded pack or loaded it again.
    int loadsOf(const std::string& file) const {
        int n = 0;
        for (const auto& load : runtime_->loads()) n += load.bundle.filename() == file;
        return n;
    }

    static constexpr int kLayers = 6;  // the english pack's transformer
    testsupport::TempDir dir_;
    std::shared_ptr<ml::TestModelRuntime> runtime_;
    std::unique_ptr<ml::ScopedRuntimeRegistration> registration_;
    std::shared_ptr<testmodels::PackControls> controls_ = std::make_shared<testmodels::PackControls>();
    // dir_ is declared earlier, so its path exists when HOME is set from it; members are built in
    // declaration order.
    ModelRegistry registry_{platform::Environment({{"HOME", dir_.path().string()}, {"REGISTRY_URL", "http://127.0.0.1:9"}})};
    platform::CurlHttpClient http_;
    platform::ManualExecutor ex_;
    SystemInfoReporter reporter_{ex_};
    // Declared after http_, registry_ and reporter_, which it is built from.
    DownloadUtils downloads_{http_, registry_, reporter_};
};

TEST_F(PocketTtsModelStoreTest, LoadsThePackOnceAndHandsOutModelsKeysAndConstants) {
    auto s = store();
    // Before loading, every accessor fails with modelNotFound.
    EXPECT_TRUE(isPocketTTSError(s->condStep().error(), Case::modelNotFound));
    EXPECT_EQ(s->constants().error().description.find("PocketTTS constants not loaded") != std::string::npos, true);
    ASSERT_TRUE(run(s->loadIfNeeded()));
    // The second call finds the store loaded, so each bundle is loaded once.
    ASSERT_TRUE(run(s->loadIfNeeded()));
    EXPECT_EQ(loadsOf("cond_step.mlmodelc"), 1);
    EXPECT_EQ(loadsOf("flowlm_step.mlmodelc"), 1);
    // The first load is cond_step, the first file in the store's loading table.
    EXPECT_EQ(runtime_->loads()[0].configuration.computeUnits, ml::ComputeUnits::cpuAndGPU);
    EXPECT_EQ(*s->repositoryDirectory(), pack());
    auto models = s->models();
    ASSERT_TRUE(models);
    EXPECT_EQ(models->condLayerKeys.cacheKeys.size(), 6u);
    EXPECT_EQ(*models->flowlmLayerKeys.eosLogit, "eos_logit");
    EXPECT_EQ(models->mimiKeys.audioOutput, "audio");
    EXPECT_EQ((*s->constants())->bosEmbedding.size(), 32u);
    EXPECT_TRUE(s->flowDecoder());
    EXPECT_TRUE(s->mimiDecoder());
}

// For int8 the store loads flowlm_stepv2.mlmodelc and never the fp16 file, but its errors still
// say flowlm_step. Here the v2 file is replaced by one without eos_logit, so key discovery fails
// after all four models have loaded.
TEST_F(PocketTtsModelStoreTest, Int8LoadsTheV2StepButNamesItFlowlmStep) {
    // The int8 step lacks its end-of-speech output; the fp16 one is whole.
    auto broken = testmodels::stepModelDescription(kLayers, true);
    std::erase_if(broken.outputs, [](const auto& o) { return o.name == "eos_logit"; });
    ASSERT_TRUE(ml::writeTestModelBundle(pack() / "flowlm_stepv2.mlmodelc", broken, testmodels::kFlowLMFake));
    auto s = store(P::int8);
    auto failed = run(s->loadIfNeeded());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().domain, kPocketTtsLayerKeysErrorDomain);
    EXPECT_NE(failed.error().description.find("flowlm_step"), std::string::npos) << failed.error().description;
    EXPECT_EQ(failed.error().description.find("stepv2"), std::string::npos);
    EXPECT_EQ(loadsOf("flowlm_stepv2.mlmodelc"), 1);
    EXPECT_EQ(loadsOf("flowlm_step.mlmodelc"), 0);
    // Nothing half-loaded stays: the accessors say so and a retry loads again.
    EXPECT_TRUE(isPocketTTSError(s->condStep().error(), Case::modelNotFound));
    EXPECT_FALSE(s->models());
    EXPECT_FALSE(run(s->loadIfNeeded()));
    // A second cond_step load shows that the retry started over instead of keeping the first
    // models.
    EXPECT_EQ(loadsOf("cond_step.mlmodelc"), 2);

    // The pack mended, the next call loads it.
    ASSERT_TRUE(ml::writeTestModelBundle(pack() / "flowlm_stepv2.mlmodelc",
                                         testmodels::stepModelDescription(kLayers, true), testmodels::kFlowLMFake));
    EXPECT_TRUE(run(s->loadIfNeeded()));
    EXPECT_TRUE(s->flowlmStep());
}

TEST_F(PocketTtsModelStoreTest, ConstantsFailureLeavesTheStoreUnloaded) {
    fs::remove(pack() / "constants_bin" / "bos_emb.bin");
    // A four-byte bos_emb.bin makes the constants load fail after the models and keys succeeded;
    // the store still keeps none of them.
    testmodels::writeBytes(pack() / "constants_bin" / "bos_emb.bin", "abcd", 4);
    auto s = store();
    auto failed = run(s->loadIfNeeded());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().domain, kPocketTtsConstantsLoadErrorDomain);
    EXPECT_FALSE(s->condStep());
    EXPECT_FALSE(s->constants());
}

// voiceData needs the language directory, which only loadIfNeeded records. "alba!" also resolves
// here and gets its own cache entry, so both names still answer after the voice file is removed.
TEST_F(PocketTtsModelStoreTest, VoicesNeedTheRepositoryAndAreCachedByTheNameAsked) {
    auto s = store();
    auto early = run(s->voiceData("alba"));
    ASSERT_FALSE(early);
    EXPECT_TRUE(isPocketTTSError(early.error(), Case::modelNotFound));
    EXPECT_NE(early.error().description.find("PocketTTS repository not loaded"), std::string::npos);

    ASSERT_TRUE(run(s->loadIfNeeded()));
    auto plain = run(s->voiceData("alba"));
    ASSERT_TRUE(plain) << plain.error().description;
    EXPECT_EQ(plain->cacheSnapshot->layers.size(), 6u);
    ASSERT_TRUE(run(s->voiceData("alba!")));
    // Both names are now answered without the file.
    fs::remove(pack() / "constants_bin" / "alba.safetensors");
    EXPECT_TRUE(run(s->voiceData("alba")));
    EXPECT_TRUE(run(s->voiceData("alba!")));
}

TEST_F(PocketTtsModelStoreTest, MimiEncoderIsAskedForExplicitly) {
    auto s = store();
    ml::ModelDescription encoder = testmodels::mimiEncoderDescription(testmodels::kMimiEncoderF32);
    // Written at root/Models/pocket-tts, two levels above the language directory, where
    // isMimiEncoderAvailable looks.
    ASSERT_TRUE(ml::writeTestModelBundle(root() / "Models" / "pocket-tts" / "mimi_encoder.mlmodelc", encoder,
                                         testmodels::kMimiEncoderF32));
    EXPECT_FALSE(s->isMimiEncoderAvailable());  // not before the pack is loaded, whatever is on disk
    const std::vector<float> samples(24000, 0.5f);
    auto early = s->cloneVoiceFromSamples(samples);
    ASSERT_FALSE(early);
    // The samples are not used until the encoder has been loaded with loadMimiEncoderIfNeeded.
    EXPECT_EQ(early.error().description.find("Call loadMimiEncoderIfNeeded() first.") != std::string::npos, true);

    ASSERT_TRUE(run(s->loadIfNeeded()));
    EXPECT_TRUE(s->isMimiEncoderAvailable());
    // The encoder's fake behaviour is registered only now, just before the encoder is loaded and
    // used.
    testmodels::registerMimiEncoderFakes(*runtime_);
    ASSERT_TRUE(run(s->loadMimiEncoderIfNeeded()));
    auto voice = s->cloneVoiceFromSamples(samples);
    ASSERT_TRUE(voice) << voice.error().description;
    EXPECT_EQ(voice->promptLength, 13);  // 24000 samples padded to 13 frames
    // Each of the 13 frames holds 1024 values, and a cloned voice carries no cache snapshot.
    EXPECT_EQ(voice->audioPrompt.size(), 13u * 1024);
    EXPECT_EQ(voice->audioPrompt[0], 1.0f);
    EXPECT_FALSE(voice->cacheSnapshot);
}

}  // namespace
}  // namespace auralith
