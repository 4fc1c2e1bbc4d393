// The Mandarin voice on ONNX Runtime: a tiny generated g2pW graph (64-bit ids,
// logits from the id at the target position, as the test runtime's fake
// computes them) and the seven generated stage graphs, against the same
// front end and voice on the test runtime.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "Auralith/tts/kokoro-ane/testing/KokoroAneMandarinFixture.h"
#include "Auralith/tts/kokoro-ane/KokoroAneOnnxModels.h"
#include "platform/ml/testing/OnnxFixture.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
using namespace platform::ml;

// logits[j] = −|j − (input_ids[0, target_position] mod 5)|; `targetRank` 2
// makes a graph that disagrees with the model's description.
OnnxGraph g2pwGraph(int targetRank = 1) {
    // Builds the graph in steps: Gather takes the id at target_position along axis 1, Cast turns
    // it to float, and Mod with fmod reduces it by the label count. Sub and Abs give each label's
    // distance, and Neg turns that into logits. Example: id 7 with 5 labels gives label 2 and
    // logits −2 −1 0 −1 −2.
    const auto i64 = DataType::int64, f32 = DataType::float32;
    OnnxGraph g;
    const std::vector<std::optional<std::int64_t>> ids{1, 512};
    g.inputs = {{"input_ids", i64, ids}, {"attention_mask", i64, ids}, {"token_type_ids", i64, ids},
                {"target_position", i64, targetRank == 1 ? std::vector<std::optional<std::int64_t>>{1}
                                                         : std::vector<std::optional<std::int64_t>>{1, 1}}};
    g.outputs = {{"logits", f32, {1, testmandarin::kLabelCount}}};
    g.initializers = {floatInitializer("labels", {testmandarin::kLabelCount}, {0, 1, 2, 3, 4}),
                      floatInitializer("count", {1}, {static_cast<float>(testmandarin::kLabelCount)})};
    g.nodes = {{"Gather", {"input_ids", "target_position"}, {"id"}, {{"axis", 1, {}, nullptr}}},
               {"Cast", {"id"}, {"idf"}, {{"to", 1, {}, nullptr}}},
               {"Mod", {"idf", "count"}, {"label"}, {{"fmod", 1, {}, nullptr}}},
               {"Sub", {"labels", "label"}, {"distance"}, {}},
               {"Abs", {"distance"}, {"far"}, {}},
               {"Neg", {"far"}, {"logits"}, {}}};
    return g;
}

// Stops at the first write failure. Otherwise it records the ONNX Runtime as the bundle's runtime
// with a single intra-op thread.
platform::Status writeG2pwOnnxBundle(const fs::path& bundle, int targetRank = 1) {
    fs::create_directories(bundle);
    if (auto written = writeOnnxModel(bundle / "model.onnx", g2pwGraph(targetRank)); !written) return written;
    return writeModelBundle(bundle, testmandarin::g2pwDescription(DataType::int64), kOnnxRuntimeName,
                            R"({"model": "model.onnx", "intraOpThreads": 1})");
}

class KokoroAneMandarinOnnxTest : public testmodels::KokoroAneMandarinFixture {
protected:
    void SetUp() override {
        KokoroAneMandarinFixture::SetUp();
        RuntimeRegistry probe;
        // Skips the whole suite when ONNX Runtime cannot be registered, probing with a throwaway
        // registry; the shared registry must then already know the runtime.
        PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(registerOnnxRuntime(probe));
        ASSERT_TRUE(RuntimeRegistry::shared().find(kOnnxRuntimeName));
        publish({});
    }
    // Both folders share the same layout under different roots. manager() passes the grandparent
    // as the model directory, for example home_/onnx for onnxFolder(), so each manager resolves
    // its own copy.
    fs::path onnxFolder() const { return home_ / "onnx/kokoro-82m-coreml/ANE-zh"; }
    fs::path fakeFolder() const { return home_ / "fakes/kokoro-82m-coreml/ANE-zh"; }

    // The seven ONNX stages in the Mandarin layout, with the g2pW graph.
    void writeOnnxFolder(int targetRank = 1) {
        // Rearranges the generated English layout into the Mandarin one: the pack is under
        // voices/zf_001.bin with values 0.25, the Mandarin vocabulary is written, and the g2pW
        // bundle sits at g2pw/g2pw.mlmodelc.
        ASSERT_TRUE(testmodels::writeKokoroAneOnnxFolder(onnxFolder()));
        fs::create_directories(onnxFolder() / "voices");
        fs::rename(onnxFolder() / "af_heart.bin", onnxFolder() / "voices/zf_001.bin");
        std::ofstream(onnxFolder() / "voices/zf_001.bin", std::ios::binary) << testmodels::kokoroVoicePackBytes(0.25f);
        std::ofstream(onnxFolder() / "vocab.json") << testmodels::kokoroMandarinVocabJson();
        ASSERT_TRUE(writeG2pwOnnxBundle(onnxFolder() / "g2pw/g2pw.mlmodelc", targetRank));
    }
    std::unique_ptr<KokoroAneManager> manager(const fs::path& folder) {
        KokoroAneManager::Options options;
        options.variant = KokoroAneVariant::mandarin;
        options.directory = folder.parent_path().parent_path();
        return std::make_unique<KokoroAneManager>(ex_, downloader_, g2p_, options);
    }
};

// Runs the same texts through the ONNX and fake-runtime managers. The decoded samples must agree
// in count, be non-empty, and differ by at most 1.
TEST_F(KokoroAneMandarinOnnxTest, ChineseGivesTheSamplesOfTheFakes) {
    writeOnnxFolder();
    testmodels::writeKokoroAneMandarinFolder(fakeFolder());
    auto onnx = manager(onnxFolder());
    auto fake = manager(fakeFolder());

    // The polyphone resolves to the fake's label on both runtimes.
    auto onnxStore = onnx->store();
    ASSERT_TRUE(run(onnxStore->loadModels()));
    auto g2p = run(onnxStore->loadMandarinG2P());
    ASSERT_TRUE(g2p) << g2p.error().description;
    ASSERT_TRUE(g2p->g2pw()) << "the generated graph loads against its description";
    // Positions 1 to 3 are predicted. The ONNX side must not touch the fake runtime's g2pW
    // behaviour, while the fake manager later must use it.
    auto chosen = run(g2p->g2pw()->predict({"我", "中", "重", "好"}, {1, 2, 3}));
    ASSERT_TRUE(chosen) << chosen.error().description;
    EXPECT_EQ(*chosen, (std::map<std::int64_t, std::string>{{1, "ㄓㄨㄥˋ"}, {2, "ㄓㄨㄥˋ"}, {3, "ㄏㄠˇ"}}));
    EXPECT_TRUE(runtime_->predictions(testmandarin::kG2pwBehaviour).empty());

    for (const char* text : {"我中", "你好，世界。重要的中"}) {
        SCOPED_TRACE(text);
        auto real = run(onnx->synthesizeWav(text, std::nullopt, 1.1f));
        ASSERT_TRUE(real) << real.error().description;
        auto expected = run(fake->synthesizeWav(text, std::nullopt, 1.1f));
        ASSERT_TRUE(expected) << expected.error().description;
        const auto a = testmodels::wavSamples(*real), b = testmodels::wavSamples(*expected);
        ASSERT_EQ(a.size(), b.size());
        ASSERT_GT(a.size(), 0u);
        EXPECT_LE(testmodels::largestSampleDifference(a, b), 1);
    }
    EXPECT_FALSE(runtime_->predictions(testmandarin::kG2pwBehaviour).empty()) << "the fake side used its model";
}

// With the mismatched rank-2 graph, g2pW fails to load and a warning is logged. The Mandarin G2P
// then runs on dictionaries only, so "我中" becomes the plain dictionary readings wo3 and zhong1
// joined together.
TEST_F(KokoroAneMandarinOnnxTest, AGraphAgainstItsDescriptionLeavesTheDictionaries) {
    writeOnnxFolder(2);
    auto onnx = manager(onnxFolder());
    auto wav = run(onnx->synthesizeWav("我中"));
    ASSERT_TRUE(wav) << wav.error().description;
    const auto messages = log_->messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
        return m.starts_with("g2pW load failed (") && m.ends_with(") \u2014 Mandarin G2P will run dict-only");
    }));
    EXPECT_TRUE(log_->contains("jieba=true, g2pw=off)"));
    auto g2p = run(onnx->store()->loadMandarinG2P());
    ASSERT_TRUE(g2p);
    auto phonemes = run(g2p->phonemize("我中"));
    ASSERT_TRUE(phonemes);
    EXPECT_EQ(*phonemes, *MandarinBopomofoMap::bopomofo({"wo", 3, false}) + *MandarinBopomofoMap::bopomofo({"zhong", 1, false}));
}

}  // namespace
}  // namespace auralith
