// The published single-graph exports on ONNX Runtime: generated graphs with
// each export's interface, whose audio length follows the padded id count and
// the speed and whose amplitude is the style row's mean.

#include <gtest/gtest.h>

#include <fstream>

#include "Auralith/tts/kokoro-ane/KokoroSingleGraph.h"
#include "Auralith/tts/kokoro-ane/testing/KokoroPublishedGraphs.h"
#include "platform/ml/OnnxModelRuntime.h"
#include "platform/ml/testing/OnnxFixture.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/RunTask.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
using testing::KokoroExport;
using testing::VocabularyFormat;

// One export under test: its folder name, which generated graph and vocabulary format to write,
// the input and output names its graph must expose, and the element type its speed input takes.
struct ExportCase {
    const char* name;
    KokoroExport which;
    VocabularyFormat vocabulary;
    const char* ids;
    const char* audio;
    platform::ml::DataType speedType;
};

// The last row pairs a kokoro-onnx graph with an int32 speed and a tokenizer.json vocabulary, so
// speed rounding is tested apart from the float exports.
const ExportCase kExports[] = {
    {"onnx-community", KokoroExport::onnxCommunity, VocabularyFormat::tokenizerJson, "input_ids", "waveform",
     platform::ml::DataType::float32},
    {"kokoro-onnx", KokoroExport::kokoroOnnx, VocabularyFormat::configJson, "tokens", "waveform",
     platform::ml::DataType::float32},
    {"sherpa-onnx", KokoroExport::sherpaOnnx, VocabularyFormat::tokensTxt, "tokens", "audio",
     platform::ml::DataType::float32},
    {"kokoro-onnx int32 speed", KokoroExport::kokoroOnnxInt32, VocabularyFormat::tokenizerJson, "input_ids", "waveform",
     platform::ml::DataType::int32},
};

class KokoroSingleGraphTest : public ::testing::Test {
protected:
    // Skips every test of the fixture when ONNX Runtime can't be registered. Both voice packs are
    // written into the temporary folder before any export's files exist.
    void SetUp() override {
        platform::ml::RuntimeRegistry probe;
        PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(platform::ml::registerOnnxRuntime(probe));
        std::ofstream(dir_ / "af_heart.bin", std::ios::binary) << testing::kokoroRowPackBytes(1);
        // The shared multi-speaker pack that sherpa-onnx reads. Its rows come out 0.25 above the
        // single pack's, which is the offset the peak check of the speed test adds for that
        // export.
        std::ofstream(dir_ / "voices.bin", std::ios::binary) << testing::kokoroRowPackBytes(2, 0.25f);
    }

    // The export's files on disk, its voice from the one pack (or, for
    // sherpa-onnx, speaker 1 of its voices.bin).
    std::unique_ptr<KokoroPublishedVoice> voice(const ExportCase& c) {
        // Each export gets its own folder, so the four model.onnx and vocab files never overwrite
        // one another.
        const fs::path folder = dir_ / c.name;
        fs::create_directories(folder);
        EXPECT_TRUE(platform::ml::writeOnnxModel(folder / "model.onnx", testing::kokoroExportGraph(c.which)));
        std::ofstream(folder / "vocab", std::ios::binary) << testing::kokoroVocabularyFile(c.vocabulary);
        KokoroPublishedVoice::Files files;
        files.graph = folder / "model.onnx";
        files.vocabulary = folder / "vocab";
        const bool sherpa = c.which == KokoroExport::sherpaOnnx;
        // Only "af_heart" resolves; any other name yields nullopt, which the voice reports as
        // voicePackMissing. Sherpa-onnx reads speaker index 1 of voices.bin, while the others read
        // the whole single-voice file with no index.
        files.voices = [this, sherpa](const std::string& name) -> std::optional<KokoroPublishedVoice::VoiceFile> {
            if (name != "af_heart") return std::nullopt;
            if (sherpa) return KokoroPublishedVoice::VoiceFile{dir_ / "voices.bin", 1};
            return KokoroPublishedVoice::VoiceFile{dir_ / "af_heart.bin", std::nullopt};
        };
        return std::make_unique<KokoroPublishedVoice>(ex_, std::move(files));
    }

    // Drives the task to its end on the fixture's manual executor, the one every voice here is
    // built on.
    template <class T>
    T run(platform::Task<T> task) {
        return testsupport::runToEnd(ex_, std::move(task));
    }

    platform::ManualExecutor ex_;
    testsupport::TempDir dir_;
};

TEST_F(KokoroSingleGraphTest, ReadsEachExportsInterfaceFromItsGraph) {
    for (const auto& c : kExports) {
        SCOPED_TRACE(c.name);
        // One file per export, so a failed write or load is traced to its export.
        const fs::path file = dir_ / (std::string(c.name) + ".onnx");
        ASSERT_TRUE(platform::ml::writeOnnxModel(file, testing::kokoroExportGraph(c.which)));
        auto model = platform::ml::Model::loadGraph(file);
        ASSERT_TRUE(model) << model.error().description;
        auto graph = KokoroSingleGraph::fromModel(*model);
        ASSERT_TRUE(graph) << graph.error().description;
        // Every export's ids are int64 and its style and speed inputs keep those names; only the
        // id and audio names and the speed type vary.
        EXPECT_EQ(graph->interface(), (KokoroGraphInterface{c.ids, "style", "speed", c.audio,
                                                            platform::ml::DataType::int64, c.speedType}));
    }
}

TEST_F(KokoroSingleGraphTest, AudioLengthFollowsThePaddedIdsAndTheSpeedAndTheRowIsTheIdCount) {
    // "hɛlˈO" is 5 phonemes: 7 padded ids, row 5.
    for (const auto& c : kExports) {
        auto v = voice(c);
        ASSERT_TRUE(run(v->initialize()));
        for (float speed : {1.0f, 2.0f, 0.5f}) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(speed));
            auto result = run(v->synthesizePhonemes("hɛlˈO", std::nullopt, speed));
            ASSERT_TRUE(result) << result.error().description;
            // An int32 speed takes the nearest whole number, never 0.
            const double fed = c.speedType == platform::ml::DataType::int32 ? std::max(1.0, std::round(static_cast<double>(speed))) : static_cast<double>(speed);
            EXPECT_EQ(static_cast<std::int64_t>(result->samples.size()), testing::kokoroGraphSamples(7, fed));
            EXPECT_EQ(result->sampleRate, 24000);
            // Seven encoder tokens: the five phonemes plus one pad at each end.
            EXPECT_EQ(result->encoderTokens, 7);
            float peak = 0;
            for (float s : result->samples) peak = std::max(peak, std::fabs(s));
            // The generated graph's amplitude is the style row's mean, so the peak shows which row
            // was used; sherpa's pack adds its 0.25.
            const float row = 6.0f / 1024.0f + (c.which == KokoroExport::sherpaOnnx ? 0.25f : 0.0f);
            EXPECT_NEAR(peak, row, 1e-4f) << "the style must be row 5 of the voice's pack";
        }
    }
}

TEST_F(KokoroSingleGraphTest, TheWavIsTwentyFourKilohertzMonoOfTheSamples) {
    auto v = voice(kExports[0]);
    auto wav = run(v->synthesizeWavPhonemes("ab", std::string("af_heart"), 1.0f));
    ASSERT_TRUE(wav) << wav.error().description;
    auto u32 = [&](std::size_t at) {
        // Reads a little-endian 32-bit field of the WAV header.
        return static_cast<std::uint32_t>((*wav)[at]) | static_cast<std::uint32_t>((*wav)[at + 1]) << 8 |
               static_cast<std::uint32_t>((*wav)[at + 2]) << 16 | static_cast<std::uint32_t>((*wav)[at + 3]) << 24;
    };
    // Offset 24 of the header holds the sample rate and offset 40 the data size in bytes. "ab"
    // pads to 4 ids, and two bytes per sample mean one 16-bit channel.
    EXPECT_EQ(u32(24), 24000u);
    EXPECT_EQ(u32(40), static_cast<std::uint32_t>(testing::kokoroGraphSamples(4, 1.0) * 2));
}

TEST_F(KokoroSingleGraphTest, FailsAsTheVoiceDoesForLongPhonemesAndUnknownVoices) {
    auto v = voice(kExports[0]);
    // 510 phonemes pad to 512 ids, the longest sequence accepted; one more phoneme must fail with
    // phonemeSequenceTooLong.
    auto longest = run(v->synthesizePhonemes(std::string(510, 'a'), std::nullopt, 1.0f));
    ASSERT_TRUE(longest) << longest.error().description;
    EXPECT_EQ(static_cast<std::int64_t>(longest->samples.size()), testing::kokoroGraphSamples(512, 1.0));
    auto tooLong = run(v->synthesizePhonemes(std::string(511, 'a'), std::nullopt, 1.0f));
    ASSERT_FALSE(tooLong);
    EXPECT_TRUE(isKokoroAneError(tooLong.error(), KokoroAneError::Case::phonemeSequenceTooLong));
    // The voices callback knows no "zz_nobody", so the lookup fails as a missing pack.
    auto unknown = run(v->synthesizePhonemes("ab", std::string("zz_nobody"), 1.0f));
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(isKokoroAneError(unknown.error(), KokoroAneError::Case::voicePackMissing));
}

TEST_F(KokoroSingleGraphTest, AGraphWithoutTheThreeInputsIsRefusedInPlainWords) {
    platform::ml::OnnxGraph g = testing::kokoroExportGraph(KokoroExport::onnxCommunity);
    // Drops the graph's last input and rebuilds its body as a single Identity from style to
    // waveform, so the model still loads and only the input count is wrong.
    g.inputs.pop_back();
    g.nodes.clear();
    g.initializers.clear();
    g.nodes.push_back({"Identity", {"style"}, {"waveform"}, {}});
    g.outputs = {{"waveform", platform::ml::DataType::float32, {1, 256}}};
    ASSERT_TRUE(platform::ml::writeOnnxModel(dir_ / "two.onnx", g));
    auto model = platform::ml::Model::loadGraph(dir_ / "two.onnx");
    ASSERT_TRUE(model) << model.error().description;
    auto graph = KokoroSingleGraph::fromModel(*model);
    ASSERT_FALSE(graph);
    EXPECT_NE(graph.error().description.find("takes 2 inputs, not 3"), std::string::npos) << graph.error().description;
}

}  // namespace
}  // namespace auralith
