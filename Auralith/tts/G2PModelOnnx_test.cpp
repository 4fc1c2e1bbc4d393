// Both grapheme-to-phoneme models on ONNX Runtime with generated pairs whose
// next token is a function of every decoder input, against fakes on the test
// runtime that compute the same function: 64-bit ids, a new shape at every
// step and the runtime's own output layout must give the same words.

#include <gtest/gtest.h>

#include <fstream>

#include "Auralith/tts/G2PModel.h"
#include "Auralith/tts/testing/G2PModels.h"
#include "Auralith/tts/MultilingualG2PModel.h"
#include "Auralith/tts/Seq2SeqSupport.h"
#include "platform/ml/OnnxModelWriter.h"
#include "platform/ml/testing/OnnxFixture.h"
#include "platform/ml/TestModelRuntime.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
using namespace platform::ml;
using Phonemes = std::optional<std::vector<std::string>>;

// Width of the English decoder's logits, and also the number of ids, 0 to 10, that the vocabulary
// built in SetUp maps to phonemes; the English formula is taken mod this.
constexpr std::int64_t kEnglishV = 11;
// Width of the byte decoder's logits; the byte formula only picks ids 100 to 125, which fit below
// it.
constexpr std::int64_t kByteV = 130;
constexpr std::int64_t kFloatType = 1;  // ONNX's FLOAT for Cast

OnnxNode node(std::string op, std::vector<std::string> in, std::string out, std::vector<OnnxAttribute> attrs = {}) {
    return {std::move(op), std::move(in), {std::move(out)}, std::move(attrs)};
}
OnnxAttribute attr(std::string name, std::int64_t v) { return {std::move(name), v, {}}; }
// Every dimension is left unknown, so the graph accepts a new length along each axis at every
// decoding step.
OnnxTensorInfo growing(std::string name, DataType type, int rank) {
    return {std::move(name), type, std::vector<std::optional<std::int64_t>>(static_cast<std::size_t>(rank))};
}
// Equal of a [1, m, 1] column of chosen ids against these [n] floats broadcasts to [1, m, n], one
// one-hot row per position, which the graphs cast into logits.
std::vector<float> range(std::int64_t n) {
    std::vector<float> v;
    for (std::int64_t i = 0; i < n; ++i) v.push_back(static_cast<float>(i));
    return v;
}

// ids [1, n] → hidden [1, n, 1] (times the mask when there is one).
OnnxGraph encoderGraph(const std::string& output, bool withMask) {
    OnnxGraph g;
    g.inputs = {growing("input_ids", DataType::int64, 2)};
    g.outputs = {growing(output, DataType::float32, 3)};
    // Unsqueeze takes its axes as an input tensor; axis 2 adds the trailing hidden dimension of
    // size 1.
    g.initializers = {int64Initializer("ax2", {1}, {2})};
    std::string ids = "input_ids";
    if (withMask) {
        g.inputs.push_back(growing("attention_mask", DataType::int64, 2));
        // With a mask, positions where the mask is 0 add 0 to the hidden sums the decoders
        // compute.
        g.nodes.push_back(node("Mul", {"input_ids", "attention_mask"}, "masked"));
        ids = "masked";
    }
    // The cast comes first because the hidden output is float32.
    g.nodes.push_back(node("Cast", {ids}, "idsF", {attr("to", kFloatType)}));
    g.nodes.push_back(node("Unsqueeze", {"idsF", "ax2"}, output));
    return g;
}

// Row r's choice: (Σ ids[c] where mask[r, c] = 0) + position[r] + Σ hidden, mod V.
OnnxGraph englishDecoderGraph() {
    OnnxGraph g;
    g.inputs = {growing("decoder_input_ids", DataType::int64, 2), growing("encoder_hidden_states", DataType::float32, 3),
                growing("position_ids", DataType::int64, 2), growing("causal_mask", DataType::float32, 3)};
    g.outputs = {growing("logits", DataType::float32, 3)};
    // "zero" is what the causal mask is compared with, "V" is the modulus and "range" feeds the
    // one-hot Equal.
    g.initializers = {int64Initializer("ax2", {1}, {2}), floatInitializer("zero", {1}, {0.0f}),
                      floatInitializer("V", {1}, {static_cast<float>(kEnglishV)}),
                      floatInitializer("range", {kEnglishV}, range(kEnglishV))};
    // "open" is 1 where the mask is 0, and MatMul of [1, m, m] by [1, m, 1] gives each row's sum
    // of open ids; ReduceSum with no axes sums the whole hidden tensor to [1, 1, 1], which is
    // broadcast to every row; Mod needs fmod = 1 for float inputs.
    g.nodes = {
        node("Cast", {"decoder_input_ids"}, "idsF", {attr("to", kFloatType)}),
        node("Unsqueeze", {"idsF", "ax2"}, "idsCol"),
        node("Equal", {"causal_mask", "zero"}, "openB"),
        node("Cast", {"openB"}, "open", {attr("to", kFloatType)}),
        node("MatMul", {"open", "idsCol"}, "rowSum"),
        node("Cast", {"position_ids"}, "posF", {attr("to", kFloatType)}),
        node("Unsqueeze", {"posF", "ax2"}, "posCol"),
        node("ReduceSum", {"encoder_hidden_states"}, "hiddenSum", {attr("keepdims", 1)}),
        node("Add", {"rowSum", "posCol"}, "s1"),
        node("Add", {"s1", "hiddenSum"}, "s"),
        node("Mod", {"s", "V"}, "k", {attr("fmod", 1)}),
        node("Equal", {"k", "range"}, "hot"),
        node("Cast", {"hot"}, "logits", {attr("to", kFloatType)}),
    };
    return g;
}

// Row r's choice: 100 + ((Σ ids[0 … r]) + Σ hidden · mask) mod 26, a letter's byte id.
OnnxGraph byteDecoderGraph() {
    OnnxGraph g;
    g.inputs = {growing("decoder_input_ids", DataType::int64, 2), growing("encoder_hidden_states", DataType::float32, 3),
                growing("attention_mask", DataType::int64, 2)};
    g.outputs = {growing("logits", DataType::float32, 3)};
    // "axis1" is a scalar of shape {} because CumSum takes its axis as a 0-D tensor.
    g.initializers = {int64Initializer("ax2", {1}, {2}), int64Initializer("axis1", {}, {1}),
                      floatInitializer("letters", {1}, {26.0f}), floatInitializer("base", {1}, {100.0f}),
                      floatInitializer("range", {kByteV}, range(kByteV))};
    // CumSum along axis 1 leaves ids[0] + … + ids[r] at row r; the mask is broadcast as [1, n, 1]
    // so that masked hidden values drop out before the total; adding 100 moves 0–25 to 100–125.
    g.nodes = {
        node("Cast", {"decoder_input_ids"}, "idsF", {attr("to", kFloatType)}),
        node("CumSum", {"idsF", "axis1"}, "prefix"),
        node("Unsqueeze", {"prefix", "ax2"}, "prefixCol"),
        node("Cast", {"attention_mask"}, "maskF", {attr("to", kFloatType)}),
        node("Unsqueeze", {"maskF", "ax2"}, "maskCol"),
        node("Mul", {"encoder_hidden_states", "maskCol"}, "maskedHidden"),
        node("ReduceSum", {"maskedHidden"}, "hiddenSum", {attr("keepdims", 1)}),
        node("Add", {"prefixCol", "hiddenSum"}, "s"),
        node("Mod", {"s", "letters"}, "m26", {attr("fmod", 1)}),
        node("Add", {"m26", "base"}, "k"),
        node("Equal", {"k", "range"}, "hot"),
        node("Cast", {"hot"}, "logits", {attr("to", kFloatType)}),
    };
    return g;
}

// Double-precision total of every element; formula-decoder uses it in place of the graph's
// ReduceSum.
double sumOf(const MultiArray& a) {
    double s = 0;
    for (const float v : a.toFloats()) s += v;
    return s;
}

// The same functions on the test runtime.
void registerFormulaFakes(TestModelRuntime& runtime) {
    // Copies the ids into [1, n, 1] exactly as the unmasked ONNX encoder does.
    runtime.registerBehaviour("formula-encoder", [](const TestPrediction& p) -> platform::Result<FeatureMap> {
        const auto ids = p.input("input_ids");
        const auto n = ids.shape()[1];
        auto hidden = MultiArray::make({1, n, 1}, DataType::float32);
        for (std::int64_t i = 0; i < n; ++i) hidden->setAt({0, i, 0}, ids.getAt({0, i}));
        return FeatureMap{{"encoder_hidden_states", *hidden}};
    });
    // For each row r: position plus the hidden total plus every id whose mask entry is exactly 0;
    // s is never negative, so fmod gives a column from 0 to 10, which is set to 1.
    runtime.registerBehaviour("formula-decoder", [](const TestPrediction& p) -> platform::Result<FeatureMap> {
        const auto ids = p.input("decoder_input_ids");
        const auto positions = p.input("position_ids");
        const auto mask = p.input("causal_mask");
        const double hidden = sumOf(p.input("encoder_hidden_states"));
        const auto m = ids.shape()[1];
        auto logits = MultiArray::make({1, m, kEnglishV}, DataType::float32);
        for (std::int64_t r = 0; r < m; ++r) {
            double s = positions.getAt({0, r}) + hidden;
            for (std::int64_t c = 0; c < m; ++c) s += mask.getAt({0, r, c}) == 0.0 ? ids.getAt({0, c}) : 0.0;
            logits->setAt({0, r, static_cast<std::int64_t>(std::fmod(s, kEnglishV))}, 1.0);
        }
        return FeatureMap{{"logits", *logits}};
    });
    // Multiplies each id by its mask entry, like the masked ONNX encoder.
    runtime.registerBehaviour("formula-byte-encoder", [](const TestPrediction& p) -> platform::Result<FeatureMap> {
        const auto ids = p.input("input_ids");
        const auto mask = p.input("attention_mask");
        const auto n = ids.shape()[1];
        auto hidden = MultiArray::make({1, n, 1}, DataType::float32);
        for (std::int64_t i = 0; i < n; ++i) hidden->setAt({0, i, 0}, ids.getAt({0, i}) * mask.getAt({0, i}));
        return FeatureMap{{"last_hidden_state", *hidden}};
    });
    // Reads the description's name "encoder_attention_mask", which the ONNX bundle maps to its
    // graph's "attention_mask"; the running prefix plays the part of CumSum.
    runtime.registerBehaviour("formula-byte-decoder", [](const TestPrediction& p) -> platform::Result<FeatureMap> {
        const auto ids = p.input("decoder_input_ids");
        const auto hidden = p.input("encoder_hidden_states");
        const auto mask = p.input("encoder_attention_mask");
        double h = 0;
        for (std::int64_t i = 0; i < hidden.shape()[1]; ++i) h += hidden.getAt({0, i, 0}) * mask.getAt({0, i});
        const auto m = ids.shape()[1];
        auto logits = MultiArray::make({1, m, kByteV}, DataType::float32);
        double prefix = 0;
        for (std::int64_t r = 0; r < m; ++r) {
            prefix += ids.getAt({0, r});
            logits->setAt({0, r, 100 + static_cast<std::int64_t>(std::fmod(prefix + h, 26))}, 1.0);
        }
        return FeatureMap{{"logits", *logits}};
    });
}

ModelDescription describe(std::vector<FeatureDescription> inputs, std::vector<FeatureDescription> outputs) {
    ModelDescription d;
    d.inputs = std::move(inputs);
    d.outputs = std::move(outputs);
    return d;
}

class G2PModelOnnxTest : public ::testing::Test {
protected:
    // Each test gets two homes with the same vocabulary and the same descriptions, so only the
    // runtime behind the bundles differs.
    void SetUp() override {
        RuntimeRegistry probe;
        // Probing a fresh registry makes the test skip, rather than fail, when ONNX Runtime is not
        // available.
        PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(registerOnnxRuntime(probe));
        // The bundles name their runtime, and loading resolves that name through the shared
        // registry.
        ASSERT_TRUE(RuntimeRegistry::shared().find(kOnnxRuntimeName)) << "the shared registry lacks ONNX Runtime";
        registerFormulaFakes(*runtime_);
        for (const auto* home : {&onnxHome_, &fakeHome_}) fs::create_directories(folder(*home));
        // Graphemes a, b and c are 4 to 6, and every id 0 to 10 that the English formula can
        // choose has a phoneme "p<id>".
        std::string vocabulary = R"({"grapheme_to_id": {"a": 4, "b": 5, "c": 6}, "id_to_phoneme": {)";
        for (std::int64_t i = 0; i < kEnglishV; ++i)
            vocabulary += (i ? ", " : "") + ("\"" + std::to_string(i) + "\": \"p" + std::to_string(i) + "\"");
        vocabulary += "}}";
        for (const auto* home : {&onnxHome_, &fakeHome_}) std::ofstream(folder(*home) / "g2p_vocab.json") << vocabulary;
        writeBundles();
    }
    // The models are looked for here under HOME, which is why environment() only has to set HOME.
    static fs::path folder(const testsupport::TempDir& home) { return home / ".cache/auralith/Models/kokoro"; }
    // The mapping text is spliced in just before the closing brace of the configuration, so it
    // must start with a comma.
    void onnxBundle(const fs::path& bundle, const OnnxGraph& graph, const ModelDescription& description,
                    const std::string& mapping = "") {
        fs::create_directories(bundle);
        ASSERT_TRUE(writeOnnxModel(bundle / "model.onnx", graph));
        ASSERT_TRUE(writeModelBundle(bundle, description, kOnnxRuntimeName,
                                     R"({"model": "model.onnx", "intraOpThreads": 1)" + mapping + "}"));
    }
    // The ONNX home gets graph bundles on ONNX Runtime and the fake home gets test bundles that
    // name the formula behaviours, both with identical feature descriptions.
    void writeBundles() {
        using testmodels::growingFeature;
        const auto i64 = DataType::int64, f32 = DataType::float32;
        const auto english = describe({growingFeature("input_ids", i64, 2)},
                                      {growingFeature("encoder_hidden_states", f32, 3)});
        const auto englishDecoder = describe(
            {growingFeature("decoder_input_ids", i64, 2), growingFeature("encoder_hidden_states", f32, 3),
             growingFeature("position_ids", i64, 2), growingFeature("causal_mask", f32, 3)},
            {testmodels::anyShapeFeature("logits")});
        const auto bytes = describe({growingFeature("input_ids", i64, 2), growingFeature("attention_mask", i64, 2)},
                                    {growingFeature("last_hidden_state", f32, 3)});
        const auto bytesDecoder = describe(
            {growingFeature("decoder_input_ids", i64, 2), growingFeature("encoder_hidden_states", f32, 3),
             growingFeature("encoder_attention_mask", i64, 2)},
            {testmodels::anyShapeFeature("logits")});
        const auto onnx = folder(onnxHome_);
        onnxBundle(onnx / "G2PEncoder.mlmodelc", encoderGraph("encoder_hidden_states", false), english);
        onnxBundle(onnx / "G2PDecoder.mlmodelc", englishDecoderGraph(), englishDecoder);
        // The multilingual encoder takes a mask and calls its output "last_hidden_state".
        onnxBundle(onnx / "MultilingualG2PEncoder.mlmodelc", encoderGraph("last_hidden_state", true), bytes);
        // The exporter calls the decoder's encoder mask "attention_mask".
        onnxBundle(onnx / "MultilingualG2PDecoder.mlmodelc", byteDecoderGraph(), bytesDecoder,
                   R"(, "inputs": {"encoder_attention_mask": "attention_mask"})");
        const auto fake = folder(fakeHome_);
        ASSERT_TRUE(writeTestModelBundle(fake / "G2PEncoder.mlmodelc", english, "formula-encoder"));
        ASSERT_TRUE(writeTestModelBundle(fake / "G2PDecoder.mlmodelc", englishDecoder, "formula-decoder"));
        ASSERT_TRUE(writeTestModelBundle(fake / "MultilingualG2PEncoder.mlmodelc", bytes, "formula-byte-encoder"));
        ASSERT_TRUE(writeTestModelBundle(fake / "MultilingualG2PDecoder.mlmodelc", bytesDecoder, "formula-byte-decoder"));
    }
    platform::Environment environment(const testsupport::TempDir& home) const {
        return platform::Environment({{"HOME", home.path().string()}});
    }
    template <class T>
    T run(platform::Task<T> task) {
        auto h = platform::spawn(ex_, std::move(task));
        EXPECT_TRUE(ex_.runUntil([&] { return h.done(); }, std::chrono::seconds(60)));
        return h.value();
    }
    // The choice at the last row for one decoder run of m = 3 with the given inputs.
    std::int64_t englishChoice(const fs::path& bundle, std::vector<std::int64_t> positions, bool transposed) {
        auto model = Model::load(bundle);
        EXPECT_TRUE(model) << model.error().description;
        const std::vector<std::int64_t> ids{1, 4, 5};
        // Unless transposed, -10000 sits above the diagonal (c > r), so row r sees columns 0 … r;
        // transposed hides c < r instead.
        auto mask = *MultiArray::make({1, 3, 3}, DataType::float32);
        for (std::int64_t r = 0; r < 3; ++r)
            for (std::int64_t c = 0; c < 3; ++c)
                mask.setAt({0, r, c}, (transposed ? c < r : c > r) ? -10000.0 : 0.0);
        // Five hidden positions holding 0 … 4, a total of 10, against three decoder rows.
        auto hidden = *MultiArray::make({1, 5, 1}, DataType::float32);
        for (std::int64_t i = 0; i < 5; ++i) hidden.setAt({0, i, 0}, static_cast<double>(i));
        FeatureMap inputs;
        inputs.emplace("decoder_input_ids", *integerInput(*model, "decoder_input_ids", {1, 3}, ids));
        inputs.emplace("position_ids", *integerInput(*model, "position_ids", {1, 3}, positions));
        inputs.emplace("causal_mask", mask);
        inputs.emplace("encoder_hidden_states", hidden);
        auto out = model->prediction(DictionaryFeatureProvider(std::move(inputs)));
        EXPECT_TRUE(out) << out.error().description;
        // Row 2 is the last of the three.
        return *greedyChoice(*multiArrayFeature(*out, "logits"), 2);
    }

    testsupport::TempDir onnxHome_, fakeHome_;
    // runtime_ must be declared before registration_, whose initializer uses it.
    std::shared_ptr<TestModelRuntime> runtime_ = std::make_shared<TestModelRuntime>();
    ScopedRuntimeRegistration registration_{runtime_};
    platform::ManualExecutor ex_;
};

TEST_F(G2PModelOnnxTest, EnglishWordDecodesAlikeOnBothRuntimes) {
    G2PModel onnx(ex_, environment(onnxHome_));
    G2PModel fake(ex_, environment(fakeHome_));
    for (const char* word : {"abc", "cab", "a"}) {
        SCOPED_TRACE(word);
        auto a = run(onnx.phonemize(word));
        auto b = run(fake.phonemize(word));
        ASSERT_TRUE(a) << a.error().description;
        ASSERT_TRUE(b) << b.error().description;
        // The word must give a value, so the equality below never passes on two empty results.
        ASSERT_TRUE(*a);
        EXPECT_EQ(*a, *b);
    }
    EXPECT_EQ(runtime_->loads().size(), 2u);  // the fakes only; the ONNX pair ran on ONNX Runtime
}

TEST_F(G2PModelOnnxTest, SpanishCasaDecodesAlikeOnBothRuntimes) {
    MultilingualG2PModel onnx(ex_, environment(onnxHome_));
    MultilingualG2PModel fake(ex_, environment(fakeHome_));
    auto a = run(onnx.phonemize("casa", MultilingualG2PLanguage::spanish));
    auto b = run(fake.phonemize("casa", MultilingualG2PLanguage::spanish));
    ASSERT_TRUE(a) << a.error().description;
    ASSERT_TRUE(b) << b.error().description;
    ASSERT_TRUE(*a);
    EXPECT_EQ((*a)->size(), 128u);  // the function never chooses the end id
    EXPECT_EQ(*a, *b);
}

// The first two checks run on each bundle and the last one compares the two bundles.
TEST_F(G2PModelOnnxTest, PositionsAndMaskReachTheChoiceOnBothRuntimes) {
    for (const auto* home : {&onnxHome_, &fakeHome_}) {
        const auto bundle = folder(*home) / "G2PDecoder.mlmodelc";
        // Last row: open ids 1 + 4 + 5 = 10, position 4, hidden 10, so 24 mod 11 = 2.
        const auto right = englishChoice(bundle, {2, 3, 4}, false);
        // Position 2 instead of 4 gives 22 mod 11 = 0.
        EXPECT_NE(englishChoice(bundle, {0, 1, 2}, false), right);
        // Only column 2 is open, so 5 + 4 + 10 = 19 mod 11 = 8.
        EXPECT_NE(englishChoice(bundle, {2, 3, 4}, true), right);
    }
    EXPECT_EQ(englishChoice(folder(onnxHome_) / "G2PDecoder.mlmodelc", {2, 3, 4}, false),
              englishChoice(folder(fakeHome_) / "G2PDecoder.mlmodelc", {2, 3, 4}, false));
}

}  // namespace
}  // namespace auralith
