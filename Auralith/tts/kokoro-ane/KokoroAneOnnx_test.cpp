// The manager on ONNX Runtime with seven generated stage graphs against the
// same pipeline on the test runtime's fakes: real half-float tensors, 64-bit
// ids and shapes known only at run time must give the same speech.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "Auralith/tts/kokoro-ane/KokoroAneOnnxModels.h"
#include "Auralith/tts/kokoro-ane/testing/KokoroAneFixture.h"
#include "platform/ml/testing/OnnxFixture.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;

// Builds two model folders under the fixture's home: one of ONNX bundles and one of test-runtime
// fakes, each with the af_heart and af_sky voice packs.
class KokoroAneOnnxTest : public testmodels::KokoroAneFixture {
protected:
    void SetUp() override {
        KokoroAneFixture::SetUp();
        platform::ml::RuntimeRegistry probe;
        // The test is skipped when ONNX Runtime cannot register, which is probed in a throwaway
        // registry so that the shared one is left untouched.
        PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(platform::ml::registerOnnxRuntime(probe));
        ASSERT_TRUE(platform::ml::RuntimeRegistry::shared().find(platform::ml::kOnnxRuntimeName));
        ASSERT_TRUE(testmodels::writeKokoroAneOnnxFolder(onnxRoot() / "kokoro-82m-coreml/ANE"));
        testmodels::writeKokoroAneFolder(fakeRoot() / "kokoro-82m-coreml/ANE");
        // af_sky is written with 0.5 into both folders, so the two voices differ while each folder
        // holds the same pair of voices.
        for (const auto& root : {onnxRoot(), fakeRoot()})
            std::ofstream(root / "kokoro-82m-coreml/ANE/af_sky.bin", std::ios::binary)
                << testmodels::kokoroVoicePackBytes(0.5f);
    }
    fs::path onnxRoot() const { return home_ / "onnx"; }
    fs::path fakeRoot() const { return home_ / "fakes"; }
    // Each manager gets its own root but shares the fixture's executor, downloader and G2P, so the
    // two pipelines differ only in their model bundles.
    std::unique_ptr<KokoroAneManager> manager(const fs::path& root) {
        KokoroAneManager::Options options;
        options.directory = root;
        return std::make_unique<KokoroAneManager>(ex_, downloader_, g2p_, options);
    }
};

// Two voices times two phoneme strings, all at speed 1.1. The ONNX samples may differ from the
// fakes' by at most 1, which absorbs the half-float rounding between stages, while the 44-byte
// headers must match exactly.
TEST_F(KokoroAneOnnxTest, GivesTheSamplesOfTheFakesForTwoVoicesAndTwoLengths) {
    auto onnx = manager(onnxRoot());
    auto fake = manager(fakeRoot());
    auto ready = run(onnx->initialize());
    ASSERT_TRUE(ready) << ready.error().description;
    ASSERT_TRUE(run(fake->initialize()));
    // Seven loads means the ONNX manager's stages went to ONNX Runtime and none to the test
    // runtime.
    EXPECT_EQ(runtime_->loads().size(), 7u) << "only the fake bundles load on the test runtime";
    for (const char* voice : {"af_heart", "af_sky"})
        for (const char* phonemes : {"abc", "hello world the quick brown fox"}) {
            SCOPED_TRACE(std::string(voice) + " / " + phonemes);
            auto real = run(onnx->synthesizeWavPhonemes(phonemes, std::string(voice), 1.1f));
            ASSERT_TRUE(real) << real.error().description;
            auto expected = run(fake->synthesizeWavPhonemes(phonemes, std::string(voice), 1.1f));
            ASSERT_TRUE(expected) << expected.error().description;
            const auto a = testmodels::wavSamples(*real), b = testmodels::wavSamples(*expected);
            ASSERT_EQ(a.size(), b.size());
            ASSERT_GT(a.size(), 0u);
            EXPECT_LE(testmodels::largestSampleDifference(a, b), 1);
            EXPECT_EQ(std::vector<std::uint8_t>(real->begin(), real->begin() + 44),
                      std::vector<std::uint8_t>(expected->begin(), expected->begin() + 44));
        }
}

// With an empty root and a hub holding only vocab.json, initialize must fail with the download
// error's domain and leave the manager not ready.
TEST_F(KokoroAneOnnxTest, WithoutABundleInitializeReportsTheDownloadError) {
    hub_.addFile("ANE/vocab.json", testmodels::kokoroVocabJson());  // the hub lacks the stages
    hub_.publish();
    auto none = manager(home_ / "empty");
    auto result = run(none->initialize());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().domain, HuggingFaceDownloadError::kDomain) << result.error().description;
    EXPECT_FALSE(run(none->isReady()));
}

}  // namespace
}  // namespace auralith
