/*
 * Builds toy Cohere encoder and decoder models for tests. It produces model descriptions,
 * test-runtime behaviours that compute their outputs from their inputs, ONNX graphs for a tiny
 * pair, and a writer that lays a scripted set out in a folder. registerFakeCohereModels binds the
 * scripted encoder and decoder to a log and a drop-output name, both shared with the caller, and
 * to a decoder state private to that registration. The scripted decoder expects steps in order:
 * step 0 resets its record of the returned caches, and each later step must be fed the very arrays
 * the step before returned. tinyDecoderGraph expresses in ONNX nodes the same arithmetic that
 * tinyDecoder performs.
 */
#include "Auralith/asr/cohere/testing/CohereModels.h"

#include <array>
#include <cmath>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Auralith/asr/cohere/CohereAsrConfig.h"

namespace auralith::testing {

namespace fs = std::filesystem;
using namespace platform::ml;
using platform::Result;

namespace {

// cacheInputNames yields two names per layer, so every decoder here has sixteen cache inputs and
// sixteen cache outputs.
constexpr int kLayers = 8;
// Self-attention slots in each cache and in the full attention mask; decoder step s writes slot s.
constexpr int kPositions = 108;
// Shape of every cache: batch, 8 heads, kPositions slots, 128 values. The scripted decoder marks
// only head 0 values 0 to 2, while the tiny one fills all 8 × 128 values of a slot.
const Shape kCacheShape{1, 8, kPositions, 128};

// Order is k then v per layer (k_cache_0, v_cache_0, k_cache_1, …). fakeDecoder indexes
// state.previous and `written` by this order and reads written[0] as k_cache_0.
std::vector<std::string> cacheInputNames() {
    std::vector<std::string> names;
    for (int i = 0; i < kLayers; ++i) {
        names.push_back(fmt::format("k_cache_{}", i));
        names.push_back(fmt::format("v_cache_{}", i));
    }
    return names;
}

// The mask's last dimension may take any size from 1 to kPositions, so a caller can feed a mask
// that grows by one entry per step; the default shape is the full length.
FeatureDescription growingMask(DataType type) {
    FeatureDescription d = arrayFeature("attention_mask", type, {1, 1, 1, kPositions});
    d.multiArrayConstraint->shapeConstraint.kind = ShapeConstraint::Kind::range;
    d.multiArrayConstraint->shapeConstraint.sizeRangeForDimension = {{1, 1}, {1, 1}, {1, 1}, {1, kPositions}};
    return d;
}

// withKeyCache0 false removes only the k_cache_0 input; the outputs still list all sixteen caches.
// `growing` picks the ranged self mask over the fixed-length one.
ModelDescription decoderDescription(DataType cacheType, bool withKeyCache0, std::int64_t encoderFrames,
                                    std::int64_t vocabulary, bool growing) {
    ModelDescription d;
    d.inputs = {arrayFeature("input_id", DataType::int32, {1, 1}),
                arrayFeature("position_id", DataType::int32, {1, 1}),
                arrayFeature("encoder_hidden_states", DataType::float32, {1, encoderFrames, 2}),
                arrayFeature("cross_attention_mask", cacheType, {1, 1, 1, encoderFrames}),
                growing ? growingMask(cacheType) : arrayFeature("attention_mask", cacheType, {1, 1, 1, kPositions})};
    for (const auto& name : cacheInputNames())
        if (withKeyCache0 || name != "k_cache_0") d.inputs.push_back(arrayFeature(name, cacheType, kCacheShape));
    // Logits are Float16 whatever cacheType is.
    d.outputs = {arrayFeature("logits", DataType::float16, {1, 1, vocabulary})};
    for (const auto& name : cacheInputNames()) d.outputs.push_back(arrayFeature(name + "_out", cacheType, kCacheShape));
    return d;
}

// `open` counts entries equal to 0; closedValue keeps the last nonzero entry seen and stays 0 when
// every entry is open.
struct OpenCount {
    int open = 0;
    float closedValue = 0;
};
// Example: a mask [0, 0, -1e4, -1e4] gives open 2 and closedValue -1e4.
OpenCount openPositions(const MultiArray& mask) {
    OpenCount c;
    for (std::int64_t i = 0; i < mask.count(); ++i) {
        const double v = mask.getLogical(i);
        if (v == 0.0) ++c.open;
        else c.closedValue = static_cast<float>(v);
    }
    return c;
}

// One-hot scoring: only the chosen token is set to 10. A token outside [0, vocabulary) sets
// nothing, so no id stands out.
Result<MultiArray> logitsFor(int token, std::int64_t vocabulary) {
    auto logits = MultiArray::make({1, 1, vocabulary}, DataType::float16);
    if (!logits) return platform::fail(logits.error());
    if (token >= 0 && token < vocabulary) logits->set(token, 10.0);
    return logits;
}

// Turns a failed check into a prediction error, so the caller's predict call fails with a message
// naming the cache and step.
platform::Error fakeError(std::string text) {
    return platform::Error::make("FakeCohereDecoder", 1, "checkFailed", std::move(text));
}

// Lives behind a shared_ptr held by the decoder behaviour. `previous` holds the caches returned by
// the last step, in cacheInputNames order, and the mutex serialises decoder calls.
struct FakeDecoderState {
    std::mutex mutex;
    std::vector<MultiArray> previous;
};

Result<FeatureMap> fakeEncoder(const TestPrediction& call, FakeCohereLog& log) {
    const MultiArray features = call.input("input_features");
    const int featureLength = static_cast<int>(call.input("feature_length").get(0));
    // Valid frames are ceil(featureLength × 438 / 3500), capped at kFakeEncoderFrames; a length of
    // 1000 gives ceil(125.14) = 126, and a length of zero or less gives none.
    const int valid =
        featureLength <= 0 ? 0
                           : std::min(kFakeEncoderFrames,
                                      static_cast<int>(std::ceil(static_cast<double>(featureLength) * 438.0 / 3500.0)));
    auto hidden = MultiArray::make({1, kFakeEncoderFrames, 2}, DataType::float32);
    if (!hidden) return platform::fail(hidden.error());
    for (int j = 0; j < valid; ++j) {
        // Channel 0 holds 5 + j, which fakeDecoder turns into the token for generated step j.
        // Channel 1 copies mel row 0 at column 8j, and j < 438 keeps that column below 3500.
        hidden->setAt({0, j, 0}, 5 + j);
        hidden->setAt({0, j, 1}, features.getAt({0, 0, 8 * j}));
    }
    {
        // The log is shared with the test through a shared_ptr, and every append happens under its
        // mutex.
        std::lock_guard lock(log.mutex);
        log.encoderFeatureLengths.push_back(featureLength);
        // The whole of row 0 (3500 columns) is copied, so a test can check both the audio and the
        // padding the encoder was fed.
        std::vector<float> row(3500);
        for (int t = 0; t < 3500; ++t) row[t] = static_cast<float>(features.getAt({0, 0, t}));
        log.encoderFirstRows.push_back(std::move(row));
    }
    return FeatureMap{{"hidden_states", *hidden}};
}

Result<FeatureMap> fakeDecoder(const TestPrediction& call, FakeCohereLog& log, FakeDecoderState& state,
                               const std::string& dropOutput, TestModelRuntime* runtime) {
    const int s = static_cast<int>(call.input("position_id").get(0));
    const int inputId = static_cast<int>(call.input("input_id").get(0));
    const MultiArray mask = call.input("attention_mask");
    const MultiArray cross = call.input("cross_attention_mask");
    const MultiArray hidden = call.input("encoder_hidden_states");
    const auto names = cacheInputNames();

    std::lock_guard lock(state.mutex);
    // Step 0 resets the record to sixteen empty arrays and skips the identity check, so a new
    // sequence may start at any time with position 0.
    if (s == 0) state.previous.assign(names.size(), MultiArray());
    FeatureMap outputs;
    std::vector<MultiArray> written;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const MultiArray cache = call.input(names[i]);
        // isSameArray demands the identical array object the previous step returned; a copy with
        // equal contents fails here.
        if (s > 0 && !cache.isSameArray(state.previous[i]))
            return platform::fail(fakeError(fmt::format("{} at step {} is not the previous step's output", names[i], s)));
        // Slots below s must hold their mark r + 1 and all later slots 0. At step 2, slots 0 and 1
        // must hold 1 and 2, and slot 2 onward must hold 0.
        for (int r = 0; r < kPositions; ++r) {
            const double expected = r < s ? r + 1 : 0;
            if (cache.getAt({0, 0, r, 0}) != expected)
                return platform::fail(fakeError(fmt::format("{} at step {} holds {} at position {}", names[i], s,
                                                            cache.getAt({0, 0, r, 0}), r)));
        }
        auto out = cache.clone();
        if (!out) return platform::fail(out.error());
        // From step kPositions onward nothing is written, and each output is a plain copy of its
        // input.
        if (s < kPositions) {
            out->setAt({0, 0, s, 0}, s + 1);
            // The fed id is split into base-64 digits; id 500 is stored as 7 and 52.
            out->setAt({0, 0, s, 1}, inputId / 64);
            out->setAt({0, 0, s, 2}, inputId % 64);
        }
        written.push_back(*out);
        // A dropped cache output is still recorded in `written` and in the state, so the next step
        // checks against it.
        if (names[i] + "_out" != dropOutput) outputs.emplace(names[i] + "_out", *out);
    }
    state.previous = written;

    // The ids fed so far, as far as the self mask lets the decoder see them.
    const OpenCount self = openPositions(mask);
    const OpenCount crossOpen = openPositions(cross);
    std::vector<int> seen;
    // Reads back slots 0 to self.open − 2 of the fresh k_cache_0; the last open slot is this step,
    // whose id is appended as inputId. At step 3 with four open positions, slots 0 to 2 are read.
    for (int r = 0; r + 1 < self.open && r < kPositions; ++r)
        seen.push_back(static_cast<int>(written[0].getAt({0, 0, r, 1}) * 64 + written[0].getAt({0, 0, r, 2})));
    seen.push_back(inputId);

    int token;
    const int language = seen.size() > 4 ? seen[4] : 62;
    // The prompt check compares only the prefix seen so far. Positions 4 and 5 both hold
    // `language`, so the id at position 4 must repeat at position 5.
    const std::array<int, 10> prompt{13764, 7, 4, 16, language, language, 5, 9, 11, 13};
    bool promptOk = true;
    for (std::size_t i = 0; i < std::min<std::size_t>(seen.size(), prompt.size()); ++i)
        promptOk = promptOk && seen[i] == prompt[i];
    // The order of the checks picks the token: before step 9 always the end token, then a
    // self-mask count mismatch (501) ahead of a prompt mismatch (500).
    if (s < 9) {
        token = CohereAsrConfig::SpecialTokens::eosTokenId;
    } else if (self.open != s + 1) {
        token = 501;
    } else if (!promptOk) {
        token = 500;
    } else {
        // At s = 9, g = 0 and hidden[0][0] = 5 gives token 5, or 6 for a language other than 62. A
        // zero frame, or g at or past the open cross positions or the encoder frames, gives the
        // end token.
        const int g = s - 9;
        const double value = g < crossOpen.open && g < hidden.shape()[1] ? hidden.getAt({0, g, 0}) : 0.0;
        token = value != 0.0 ? static_cast<int>(value) + (language == 62 ? 0 : 1)
                             : CohereAsrConfig::SpecialTokens::eosTokenId;
    }
    auto logits = logitsFor(token, kFakeVocabulary);
    if (!logits) return platform::fail(logits.error());
    // When dropOutput is "logits", the logits are computed but left out of the outputs.
    if (dropOutput != "logits") outputs.emplace("logits", *logits);

    {
        std::lock_guard logLock(log.mutex);
        // mask.shape().back() records how long the self mask was at this step, which changes when
        // the ranged mask is fed. The cache type is taken from v_cache_0 as fed.
        log.decoderSteps.push_back({s, inputId, mask.shape().back(), self.open, self.closedValue, crossOpen.open,
                                    crossOpen.closedValue, call.input("v_cache_0").dataType()});
    }
    // The recorded inputs would hold sixteen cache copies per step.
    runtime->clearRecords();
    return outputs;
}

// Copies input_features[0, j, c] for j < 16 and c < 2, and ignores feature_length.
Result<FeatureMap> tinyEncoder(const TestPrediction& call) {
    const MultiArray features = call.input("input_features");
    auto hidden = MultiArray::make({1, kTinyEncoderFrames, 2}, DataType::float32);
    if (!hidden) return platform::fail(hidden.error());
    for (int j = 0; j < kTinyEncoderFrames; ++j)
        for (int c = 0; c < 2; ++c) hidden->setAt({0, j, c}, features.getAt({0, j, c}));
    return FeatureMap{{"hidden_states", *hidden}};
}

// Keeps no state between calls and checks nothing about its inputs.
Result<FeatureMap> tinyDecoder(const TestPrediction& call) {
    const int s = static_cast<int>(call.input("position_id").get(0));
    const double inputId = call.input("input_id").get(0);
    const MultiArray mask = call.input("attention_mask");
    const MultiArray cross = call.input("cross_attention_mask");
    const MultiArray hidden = call.input("encoder_hidden_states");
    FeatureMap outputs;
    MultiArray key0;
    for (const auto& name : cacheInputNames()) {
        auto out = call.input(name).clone();
        if (!out) return platform::fail(out.error());
        // Every head and value of slot position_id becomes s + 1.
        for (int h = 0; h < 8; ++h)
            for (int d = 0; d < 128; ++d) out->setAt({0, h, s, d}, s + 1);
        if (name == "k_cache_0") key0 = *out;
        outputs.emplace(name + "_out", *out);
    }
    // Sums inputId, key0's slot value at every open self position (the slot just written counts as
    // s + 1), and hidden[j][0] at every open cross position. With inputId 7, open slots 0 and 1
    // holding 1 and 2, and no open cross position, x = 10.
    double x = inputId;
    for (int r = 0; r < kPositions; ++r)
        if (mask.getLogical(r) == 0.0) x += key0.getAt({0, 0, r, 0});
    for (int j = 0; j < kTinyEncoderFrames; ++j)
        if (cross.getLogical(j) == 0.0) x += static_cast<float>(hidden.getAt({0, j, 0}));
    // The sum is floored, then fmod 59 is taken, then 5 is added: x = 10 gives 15, and x = 70.4
    // gives 70 mod 59 = 11, so 16. A negative x gives a negative fmod and a token below 5.
    const int token = 5 + static_cast<int>(std::fmod(std::floor(static_cast<float>(x)), 59.0));
    auto logits = logitsFor(token, kTinyVocabulary);
    if (!logits) return platform::fail(logits.error());
    outputs.emplace("logits", *logits);
    return outputs;
}

}  // namespace

// Clears under the log's mutex, so it cannot interleave with a behaviour appending.
void FakeCohereLog::clear() {
    std::lock_guard lock(mutex);
    decoderSteps.clear();
    encoderFeatureLengths.clear();
    encoderFirstRows.clear();
}

ModelDescription fakeEncoderDescription() {
    ModelDescription d;
    d.inputs = {arrayFeature("input_features", DataType::float32, {1, 128, 3500}),
                arrayFeature("feature_length", DataType::int32, {1})};
    d.outputs = {arrayFeature("hidden_states", DataType::float32, {1, kFakeEncoderFrames, 2})};
    return d;
}

// The scripted decoder always takes the ranged, growing self mask.
ModelDescription fakeDecoderDescription(DataType cacheType, bool withKeyCache0) {
    return decoderDescription(cacheType, withKeyCache0, kFakeEncoderFrames, kFakeVocabulary, true);
}

// The lambdas hold their own shared_ptr copies of the log, drop name and state, which keeps them
// alive. The decoder also holds a pointer to `runtime` so it can clear its records after each
// call.
FakeCohereModels registerFakeCohereModels(TestModelRuntime& runtime) {
    FakeCohereModels models;
    auto log = models.log;
    auto drop = models.dropOutput;
    auto state = std::make_shared<FakeDecoderState>();
    runtime.registerBehaviour("cohere_fake_encoder", [log](const TestPrediction& call) { return fakeEncoder(call, *log); });
    runtime.registerBehaviour("cohere_fake_decoder", [log, state, drop, rt = &runtime](const TestPrediction& call) {
        return fakeDecoder(call, *log, *state, *drop, rt);
    });
    runtime.registerBehaviour("cohere_tiny_encoder", tinyEncoder);
    runtime.registerBehaviour("cohere_tiny_decoder", tinyDecoder);
    return models;
}

// fixedMask only selects the decoder's file name; the description written is the same either way.
void writeFakeCohereSet(const fs::path& folder, bool fixedMask, const std::string& vocabularyJson, DataType cacheType) {
    fs::create_directories(folder);
    (void)writeTestModelBundle(folder / "cohere_encoder.mlmodelc", fakeEncoderDescription(), "cohere_fake_encoder");
    const char* decoder = fixedMask ? "cohere_decoder_cache_external_v2.mlmodelc" : "cohere_decoder_cache_external.mlmodelc";
    (void)writeTestModelBundle(folder / decoder, fakeDecoderDescription(cacheType), "cohere_fake_decoder");
    std::ofstream(folder / "vocab.json") << vocabularyJson;
}

// ordered_json keeps insertion order, so the keys "5" to "511" appear in ascending id order in the
// dump.
std::string fakeVocabularyJson() {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    for (int id = 5; id < kFakeVocabulary; ++id) json[std::to_string(id)] = fmt::format("\u2581w{}", id);
    return json.dump();
}

// Takes the scripted encoder's inputs and narrows the output to kTinyEncoderFrames frames.
ModelDescription tinyEncoderDescription() {
    ModelDescription d = fakeEncoderDescription();
    d.outputs = {arrayFeature("hidden_states", DataType::float32, {1, kTinyEncoderFrames, 2})};
    return d;
}

// The tiny decoder has a fixed-length self mask, Float16 caches and every cache input.
ModelDescription tinyDecoderDescription() {
    return decoderDescription(DataType::float16, true, kTinyEncoderFrames, kTinyVocabulary, false);
}

// The Slice from (0, 0, 0) to (1, 16, 2) takes input_features[0, 0..15, 0..1], the same values
// tinyEncoder copies.
OnnxGraph tinyEncoderGraph() {
    OnnxGraph g;
    g.inputs = {{"input_features", DataType::float32, {1, 128, 3500}}, {"feature_length", DataType::int32, {1}}};
    g.outputs = {{"hidden_states", DataType::float32, {1, kTinyEncoderFrames, 2}}};
    g.initializers = {int64Initializer("starts", {3}, {0, 0, 0}),
                      int64Initializer("ends", {3}, {1, kTinyEncoderFrames, 2})};
    g.nodes = {{"Slice", {"input_features", "starts", "ends"}, {"hidden_states"}}};
    return g;
}

OnnxGraph tinyDecoderGraph() {
    OnnxGraph g;
    g.inputs = {{"input_id", DataType::int32, {1, 1}},
                {"position_id", DataType::int32, {1, 1}},
                {"encoder_hidden_states", DataType::float32, {1, kTinyEncoderFrames, 2}},
                {"cross_attention_mask", DataType::float16, {1, 1, 1, kTinyEncoderFrames}},
                {"attention_mask", DataType::float16, {1, 1, 1, kPositions}}};
    // The constant tensors 0..107 and 0..63 are compared with Equal against the position and the
    // token to build one-hot vectors.
    std::vector<float> positions(kPositions), ids(kTinyVocabulary);
    for (int r = 0; r < kPositions; ++r) positions[r] = static_cast<float>(r);
    for (int v = 0; v < kTinyVocabulary; ++v) ids[v] = static_cast<float>(v);
    g.initializers = {floatInitializer("positions", {1, 1, kPositions, 1}, positions),
                      floatInitializer("vocabulary_ids", {1, 1, kTinyVocabulary}, ids),
                      floatInitializer("zero", {1}, {0.0f}),
                      floatInitializer("one", {1}, {1.0f}),
                      floatInitializer("five", {1}, {5.0f}),
                      floatInitializer("fifty_nine", {1}, {59.0f}),
                      floatInitializer("ten", {1}, {10.0f}),
                      int64Initializer("column_starts", {4}, {0, 0, 0, 0}),
                      int64Initializer("column_ends", {4}, {1, 1, kPositions, 1}),
                      int64Initializer("row_shape", {4}, {1, 1, 1, kPositions}),
                      int64Initializer("hidden_starts", {3}, {0, 0, 0}),
                      int64Initializer("hidden_ends", {3}, {1, kTinyEncoderFrames, 1}),
                      int64Initializer("hidden_shape", {4}, {1, 1, 1, kTinyEncoderFrames})};
    // The ONNX Cast `to` attribute is a TensorProto type code: 1 is float and 10 is float16.
    auto cast = [](std::string in, std::string out, std::int64_t to) {
        return OnnxNode{"Cast", {std::move(in)}, {std::move(out)}, {{"to", to, {}, nullptr}}};
    };
    // keepdims 0 reduces every axis and yields a scalar.
    auto reduceAll = [](std::string in, std::string out) {
        return OnnxNode{"ReduceSum", {std::move(in)}, {std::move(out)}, {{"keepdims", 0, {}, nullptr}}};
    };
    // slot is one-hot over positions at position_id, keep = 1 − slot, and written = slot ×
    // (position + 1). Position 2 gives written [0, 0, 3, 0, …], shaped [1, 1, 108, 1] so it
    // broadcasts over heads and values.
    g.nodes = {cast("position_id", "position_f", 1),
               {"Equal", {"positions", "position_f"}, {"slot_bool"}},
               cast("slot_bool", "slot", 1),
               {"Sub", {"one", "slot"}, {"keep"}},
               {"Add", {"position_f", "one"}, {"mark"}},
               {"Mul", {"slot", "mark"}, {"written"}}};
    // For each cache, the slot is zeroed, its mark is added and the result is cast back to
    // float16. This matches tinyDecoder filling every head and value of the slot.
    for (const auto& name : cacheInputNames()) {
        g.inputs.push_back({name, DataType::float16, {1, 8, kPositions, 128}});
        g.outputs.push_back({name + "_out", DataType::float16, {1, 8, kPositions, 128}});
        g.nodes.push_back(cast(name, name + "_f", 1));
        g.nodes.push_back({"Mul", {name + "_f", "keep"}, {name + "_kept"}});
        g.nodes.push_back({"Add", {name + "_kept", "written"}, {name + "_new"}});
        g.nodes.push_back(cast(name + "_new", name + "_out", 10));
    }
    // Logits are inserted ahead of the cache outputs, so they become the first output.
    g.outputs.insert(g.outputs.begin(), {"logits", DataType::float16, {1, 1, kTinyVocabulary}});
    // The history reads k_cache_0_new, so the slot just written counts as step + 1. Mod with fmod
    // = 1 keeps C fmod semantics, matching std::fmod in tinyDecoder.
    const std::vector<OnnxNode> scoring = {
        // The history: k_cache_0's first value at each open self-mask position.
        {"Slice", {"k_cache_0_new", "column_starts", "column_ends"}, {"column"}},
        {"Reshape", {"column", "row_shape"}, {"row"}},
        cast("attention_mask", "self_f", 1),
        {"Equal", {"self_f", "zero"}, {"self_open_bool"}},
        cast("self_open_bool", "self_open", 1),
        {"Mul", {"row", "self_open"}, {"history_terms"}},
        reduceAll("history_terms", "history_sum"),
        // The encoder: hidden[j][0] at each open cross-mask position.
        {"Slice", {"encoder_hidden_states", "hidden_starts", "hidden_ends"}, {"hidden_column"}},
        {"Reshape", {"hidden_column", "hidden_shape"}, {"hidden_row"}},
        cast("cross_attention_mask", "cross_f", 1),
        {"Equal", {"cross_f", "zero"}, {"cross_open_bool"}},
        cast("cross_open_bool", "cross_open", 1),
        {"Mul", {"hidden_row", "cross_open"}, {"hidden_terms"}},
        reduceAll("hidden_terms", "hidden_sum"),
        cast("input_id", "input_f", 1),
        reduceAll("input_f", "input_sum"),
        {"Add", {"history_sum", "hidden_sum"}, {"partial"}},
        {"Add", {"partial", "input_sum"}, {"x"}},
        {"Floor", {"x"}, {"x_floor"}},
        {"Mod", {"x_floor", "fifty_nine"}, {"x_mod"}, {{"fmod", 1, {}, nullptr}}},
        {"Add", {"x_mod", "five"}, {"token"}},
        {"Equal", {"vocabulary_ids", "token"}, {"hit_bool"}},
        cast("hit_bool", "hit", 1),
        {"Mul", {"hit", "ten"}, {"scores"}},
        cast("scores", "logits", 10),
    };
    g.nodes.insert(g.nodes.end(), scoring.begin(), scoring.end());
    return g;
}

}  // namespace auralith::testing
