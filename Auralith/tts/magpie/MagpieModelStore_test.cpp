/*
 * Tests for the model store, using a repository already present in a temporary cache and fake
 * model runtimes. The fixture records each model load with its compute units and captures log
 * messages. The tests cover codec precision fallback, compute units per model, the legacy codec as
 * a last resort, an absent or broken prefill, and that a failure part way through keeps nothing,
 * so the next load starts over.
 */
#include "Auralith/tts/magpie/MagpieModelStore.h"

#include <gtest/gtest.h>

#include "Auralith/tts/magpie/MagpieTestHub.h"
#include "Auralith/tts/magpie/testing/MagpieModels.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using P = MagpieNanocodecPrecision;
using Units = ml::ComputeUnits;

// One float input and one float output are enough for the fake runtime to load a bundle.
ml::ModelDescription trivial() {
    ml::ModelDescription d;
    d.inputs = {ml::arrayFeature("x", ml::DataType::float32, {1})};
    d.outputs = {ml::arrayFeature("y", ml::DataType::float32, {1})};
    return d;
}

// A repository already in the cache (so nothing is downloaded): the models
// as trivial fakes, a small constants folder (dModel 4, one codebook of 3
// codes, context 2) and the local transformer's weights.
class MagpieModelStoreTest : public ::testing::Test, protected magpietest::MagpieTestHub {
protected:
    // Private values are not redacted, so log messages contain real paths and can be compared
    // exactly. TearDown turns redaction back on. Only the v3 codec is written, so any other
    // preferred precision has to fall back, and there is no legacy codec.
    void SetUp() override {
        platform::setRedactPrivate(false);
        magpietest::registerFakes(*runtime_);
        for (const char* name : {"text_encoder.mlmodelc", "decoder_step.mlmodelc", "nanocodec_decoder_v3.mlmodelc",
                                 "decoder_prefill.mlmodelc"})
            writeModel(name);
        const fs::path constants = repo() / "constants";
        fs::create_directories(constants);
        npytest::writeFile(constants / "constants.json",
                           R"({"d_model": 4, "num_codebooks": 1, "num_codes_per_codebook": 3, "speaker_context_length": 2})");
        // The five speaker tables are 2 x 4 (context 2, d_model 4), and the audio embedding is 3 x
        // 4 (three codes by d_model), matching constants.json.
        for (int s = 0; s < 5; ++s) npytest::writeFile(constants / ("speaker_" + std::to_string(s) + ".npy"), npytest::float32Table(2, 4));
        npytest::writeFile(constants / "audio_embedding_0.npy", npytest::float32Table(3, 4));
        magpietest::writeLocalTransformer(constants, 4, 1, 3);
    }
    void TearDown() override { platform::setRedactPrivate(true); }

    // The store is given `base()`, and the repository is expected at base/magpie-tts.
    fs::path base() const { return dir_.path() / "base"; }
    fs::path repo() const { return base() / "magpie-tts"; }
    void writeModel(const std::string& name) {
        ASSERT_TRUE(ml::writeTestModelBundle(repo() / name, trivial(), magpietest::kNone));
    }
    // A folder that is there but does not load.
    void breakModel(const std::string& name) {
        fs::remove_all(repo() / name);
        fs::create_directories(repo() / name);
    }
    std::unique_ptr<MagpieModelStore> store(P precision = P::fp32, Units units = Units::all) {
        return std::make_unique<MagpieModelStore>(services(), ex_, base(),
                                                  units, std::set<MagpieLanguage>{}, precision);
    }
    // Reduces each recorded load to its bundle folder name and compute units, in load order.
    std::vector<std::pair<std::string, Units>> loads() const {
        std::vector<std::pair<std::string, Units>> out;
        for (const auto& l : runtime_->loads()) out.emplace_back(l.bundle.filename().string(), l.configuration.computeUnits);
        return out;
    }
    std::vector<std::string> storeMessages() { return messages("MagpieModelStore"); }
};

TEST_F(MagpieModelStoreTest, PrecisionNamesAndFiles) {
    EXPECT_EQ(magpieNanocodecPrecisionFromRawValue("fp32Pal"), P::fp32Pal);
    EXPECT_FALSE(magpieNanocodecPrecisionFromRawValue("FP16"));
    EXPECT_FALSE(magpieNanocodecPrecisionFromRawValue("fp32pal"));
    EXPECT_EQ(modelFile(P::fp16), "nanocodec_decoder_v2.mlmodelc");
    EXPECT_EQ(modelFile(P::fp32Pal), "nanocodec_decoder_v4.mlmodelc");
    EXPECT_EQ(store()->nanocodecPrecision(), P::fp32);
}

// With fp16 preferred, v2 and v4 are absent, so v3 loads on the CPU. That gives ten messages: the
// opening line, eight load messages, and the timing summary.
TEST_F(MagpieModelStoreTest, Fp16PreferredFallsBackToV3OnTheCpuAndLoadsOnce) {
    auto s = store(P::fp16);
    EXPECT_TRUE(isMagpieError(s->constants().error(), MagpieError::Case::notInitialized));
    EXPECT_FALSE(s->repositoryDirectory());
    ASSERT_TRUE(run(s->loadIfNeeded()));

    const auto messages = storeMessages();
    ASSERT_EQ(messages.size(), 10u) << ::testing::PrintToString(messages);
    EXPECT_EQ(messages[0], "Loading Magpie CoreML models from " + repo().string() + "\u2026");
    EXPECT_EQ(std::vector<std::string>(messages.begin() + 1, messages.end() - 1),
              (std::vector<std::string>{
                  "Loaded text_encoder.mlmodelc", "Loaded decoder_step.mlmodelc",
                  "Optional model nanocodec_decoder_v2.mlmodelc not present; skipping",
                  "Requested fp16 nanocodec absent; trying fp32Pal (nanocodec_decoder_v4.mlmodelc)",
                  "Optional model nanocodec_decoder_v4.mlmodelc not present; skipping",
                  "Requested fp16 nanocodec absent; trying fp32 (nanocodec_decoder_v3.mlmodelc)",
                  "Loaded nanocodec_decoder_v3.mlmodelc", "Loaded decoder_prefill.mlmodelc"}));
    EXPECT_TRUE(messages.back().starts_with("Magpie models loaded in ")) << messages.back();
    EXPECT_TRUE(messages.back().ends_with("s (prefill present)")) << messages.back();
    // The fallback warning is expected at LogLevel::error, and the "not present" line at notice.
    EXPECT_TRUE(log_->contains("Requested fp16 nanocodec absent; trying fp32Pal", platform::LogLevel::error));
    EXPECT_TRUE(log_->contains("Optional model nanocodec_decoder_v2.mlmodelc not present", platform::LogLevel::notice));

    // With `all` requested, the encoder and prefill keep `all`, the step gets cpuAndNeuralEngine,
    // and v3 is pinned to cpuOnly.
    EXPECT_EQ(loads(), (std::vector<std::pair<std::string, Units>>{{"text_encoder.mlmodelc", Units::all},
                                                                  {"decoder_step.mlmodelc", Units::cpuAndNeuralEngine},
                                                                  {"nanocodec_decoder_v3.mlmodelc", Units::cpuOnly},
                                                                  {"decoder_prefill.mlmodelc", Units::all}}));
    EXPECT_TRUE(s->hasDecoderPrefill());
    EXPECT_EQ(s->nanocodecDecoder()->bundlePath(), repo() / "nanocodec_decoder_v3.mlmodelc");
    EXPECT_TRUE(s->textEncoder() && s->decoderStep() && s->decoderPrefill());
    EXPECT_EQ((*s->constants())->config.dModel, 4);
    EXPECT_EQ((*s->localTransformer())->numCodesPerCodebook, 3);
    EXPECT_EQ(*s->repositoryDirectory(), repo());

    // Loaded: no I/O, no downloader.
    log_->clear();
    ASSERT_TRUE(run(s->loadIfNeeded()));
    EXPECT_EQ(runtime_->loads().size(), 4u);
    EXPECT_TRUE(log_->messages().empty());

    // After `unload` the accessors fail but the repository path remains. Loading again loads all
    // four models once more, for a total of eight.
    s->unload();
    EXPECT_TRUE(isMagpieError(s->constants().error(), MagpieError::Case::notInitialized));
    EXPECT_FALSE(s->decoderStep());
    EXPECT_FALSE(s->hasDecoderPrefill());
    EXPECT_EQ(*s->repositoryDirectory(), repo());
    ASSERT_TRUE(run(s->loadIfNeeded()));
    EXPECT_EQ(runtime_->loads().size(), 8u);
}

// v2 is written so that fp16 loads it with the decoder units. cpuOnly stays cpuOnly everywhere;
// cpuAndGPU keeps the encoder and prefill but moves the step and v2 to cpuAndNeuralEngine.
TEST_F(MagpieModelStoreTest, ComputeUnitsPerModel) {
    writeModel("nanocodec_decoder_v2.mlmodelc");
    struct Case {
        Units asked;
        P precision;
        std::vector<std::pair<std::string, Units>> expected;
    };
    const Case cases[] = {
        {Units::cpuOnly, P::fp16,
         {{"text_encoder.mlmodelc", Units::cpuOnly}, {"decoder_step.mlmodelc", Units::cpuOnly},
          {"nanocodec_decoder_v2.mlmodelc", Units::cpuOnly}, {"decoder_prefill.mlmodelc", Units::cpuOnly}}},
        {Units::cpuAndGPU, P::fp16,
         {{"text_encoder.mlmodelc", Units::cpuAndGPU}, {"decoder_step.mlmodelc", Units::cpuAndNeuralEngine},
          {"nanocodec_decoder_v2.mlmodelc", Units::cpuAndNeuralEngine}, {"decoder_prefill.mlmodelc", Units::cpuAndGPU}}},
        {Units::all, P::fp32,
         {{"text_encoder.mlmodelc", Units::all}, {"decoder_step.mlmodelc", Units::cpuAndNeuralEngine},
          {"nanocodec_decoder_v3.mlmodelc", Units::cpuOnly}, {"decoder_prefill.mlmodelc", Units::all}}},
    };
    for (const auto& c : cases) {
        runtime_->clearRecords();
        auto s = store(c.precision, c.asked);
        ASSERT_TRUE(run(s->loadIfNeeded()));
        EXPECT_EQ(loads(), c.expected) << ml::computeUnitsName(c.asked);
        EXPECT_EQ(s->computeUnits(), c.asked);
    }
}

// With fp32 preferred, v3 fails to load and v4 and v2 are absent. The legacy codec is then
// required and missing, so the error is "file not found", and the already loaded encoder is
// discarded.
TEST_F(MagpieModelStoreTest, LegacyCodecIsTheLastResort) {
    // The downloader needs a v3 folder to count the repository as present; this one does not load.
    breakModel("nanocodec_decoder_v3.mlmodelc");
    auto s = store(P::fp32);
    auto failed = run(s->loadIfNeeded());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().description, "Magpie model file not found: nanocodec_decoder.mlmodelc");
    EXPECT_TRUE(log_->contains("Failed to load optional nanocodec_decoder_v3.mlmodelc: ", platform::LogLevel::error));
    EXPECT_TRUE(log_->contains("No chunked nanocodec (v2/v3/v4) present; falling back to legacy monolithic CPU-only "
                               "nanocodec_decoder.mlmodelc (audibly noisy)",
                               platform::LogLevel::notice));
    EXPECT_FALSE(s->textEncoder());  // nothing half-loaded stays

    // The same store succeeds once the legacy folder exists. The third load record is expected to
    // be the legacy codec, on the CPU.
    writeModel("nanocodec_decoder.mlmodelc");
    runtime_->clearRecords();
    ASSERT_TRUE(run(s->loadIfNeeded()));
    EXPECT_EQ(s->nanocodecDecoder()->bundlePath(), repo() / "nanocodec_decoder.mlmodelc");
    EXPECT_EQ(loads()[2], (std::pair<std::string, Units>{"nanocodec_decoder.mlmodelc", Units::cpuOnly}));

    // A legacy folder that is present but broken gives corruptedModel instead of "not found".
    breakModel("nanocodec_decoder.mlmodelc");
    auto other = store(P::fp32);
    auto corrupted = run(other->loadIfNeeded());
    ASSERT_FALSE(corrupted);
    EXPECT_TRUE(isMagpieError(corrupted.error(), MagpieError::Case::corruptedModel));
    EXPECT_TRUE(corrupted.error().description.starts_with("Magpie model appears corrupted: nanocodec_decoder.mlmodelc ("));
}

// A missing prefill does not fail the load. `decoderPrefill()` still reports notInitialized, and
// the summary line ends in "absent".
TEST_F(MagpieModelStoreTest, WithoutPrefillTheSummarySaysAbsent) {
    fs::remove_all(repo() / "decoder_prefill.mlmodelc");
    auto s = store();
    ASSERT_TRUE(run(s->loadIfNeeded()));
    EXPECT_FALSE(s->hasDecoderPrefill());
    EXPECT_TRUE(isMagpieError(s->decoderPrefill().error(), MagpieError::Case::notInitialized));
    const auto messages = storeMessages();
    EXPECT_TRUE(std::find(messages.begin(), messages.end(),
                          "Optional model decoder_prefill.mlmodelc not present; skipping") != messages.end());
    EXPECT_TRUE(messages.back().ends_with("s (prefill absent)")) << messages.back();

    // A prefill that fails to load is skipped the same way.
    breakModel("decoder_prefill.mlmodelc");
    auto broken = store();
    ASSERT_TRUE(run(broken->loadIfNeeded()));
    EXPECT_FALSE(broken->hasDecoderPrefill());
    EXPECT_TRUE(log_->contains("Failed to load optional decoder_prefill.mlmodelc: ", platform::LogLevel::error));
}

// The weights are read after every model has loaded, so this failure tests that nothing already
// loaded is kept. The repository path stays set.
TEST_F(MagpieModelStoreTest, AFailurePartWayKeepsNothingAndTheNextLoadStartsOver) {
    const fs::path weight = repo() / "constants" / "local_transformer" / "sa_o_weight.npy";
    fs::remove(weight);
    auto s = store();
    auto failed = run(s->loadIfNeeded());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().description, "Magpie model file not found: local_transformer/sa_o_weight.npy");
    for (const auto& accessor : {s->textEncoder(), s->decoderStep(), s->nanocodecDecoder()})
        EXPECT_TRUE(isMagpieError(accessor.error(), MagpieError::Case::notInitialized));
    EXPECT_FALSE(s->constants());
    EXPECT_EQ(*s->repositoryDirectory(), repo());

    // After the weight is restored, the retry loads all four models again, so the eight loads are
    // the four from the failed attempt plus four new ones.
    magpietest::writeLocalTransformer(repo() / "constants", 4, 1, 3);
    ASSERT_TRUE(run(s->loadIfNeeded()));
    EXPECT_EQ(runtime_->loads().size(), 8u);  // every model again
    EXPECT_TRUE(s->localTransformer());

    // A fresh store with a broken required encoder fails with corruptedModel.
    breakModel("text_encoder.mlmodelc");
    auto corrupted = run(store()->loadIfNeeded());
    ASSERT_FALSE(corrupted);
    EXPECT_TRUE(corrupted.error().description.starts_with("Magpie model appears corrupted: text_encoder.mlmodelc ("));
}

}  // namespace
}  // namespace auralith
