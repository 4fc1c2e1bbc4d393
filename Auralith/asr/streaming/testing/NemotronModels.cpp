/*
 * Builds the fake Nemotron model set twice: once as behaviours on the test runtime and once as
 * four small ONNX graphs for the small geometry that compute the same values. The preprocessor
 * numbers mel frames from the chunk's first sample. The encoder reads the chunk counter from its
 * caches, returns every cache plus 1, and emits per-frame rows of run start, run length and mel
 * mean. The prediction network echoes the token and advances its state, and the joint turns
 * jointToken's choice into logits that peak at it. The runtime fakes share one FakeNemotron under
 * its mutex; the graph writers pass each graph through describe(), which makes the bundle
 * description from its fixed dimensions.
 */
#include "Auralith/asr/streaming/testing/NemotronModels.h"

#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/ml/OnnxModelRuntime.h"

namespace auralith::testing {

namespace fs = std::filesystem;
using namespace platform::ml;
using platform::Result;

namespace {

// Every contract breach the fakes detect is reported as a generic ML error whose text starts with
// "fake Nemotron: ".
platform::Error nemotronError(std::string why) { return mlError(MLErrorCode::generic, "fake Nemotron: " + std::move(why)); }

// Reads every element through logical indexing and returns the shared value, or nothing for an
// empty array or any mismatch; a cache of all 2.0 yields 2, while [2, 2, 3, …] yields nothing.
std::optional<double> nemotronUniformValue(const MultiArray& a) {
    const auto n = a.count();
    if (n == 0) return std::nullopt;
    const double first = a.getLogical(0);
    for (std::int64_t i = 1; i < n; ++i)
        if (a.getLogical(i) != first) return std::nullopt;
    return first;
}

// Builds a new array of the same shape and type holding each element plus amount, so each call's
// cache outputs are fresh arrays derived from its inputs.
MultiArray nemotronPlus(const MultiArray& a, double amount) {
    auto out = MultiArray::make(a.shape(), a.dataType());
    const auto n = a.count();
    for (std::int64_t i = 0; i < n; ++i) out->setLogical(i, a.getLogical(i) + amount);
    return *out;
}

// The joint's rule, shared by the fake and the graph's expected behaviour.
// The injected failure of this call, if any.
std::optional<platform::Error> injected(FakeNemotron& state, const std::string& behaviour) {
    // The same mutex guards the settings the behaviours read, so the count-down and those reads
    // never interleave.
    std::lock_guard lock(state.mutex);
    auto it = state.failAfter.find(behaviour);
    if (it == state.failAfter.end()) return std::nullopt;
    // Post-decrement: with failAfter["x"] = 2, calls one and two see 2 and 1 and pass, call three
    // sees 0, fails with "boom" and erases the entry, so every later call passes again; a value of
    // 0 fails the first call.
    if (it->second-- > 0) return std::nullopt;
    state.failAfter.erase(it);
    return platform::Error::make("test", 1, "boom", "boom");
}

// first is the run start A, count the run length K, consumed the token d the prediction network
// last saw. With A = 5 and K = 3 (last = 7): d = 0 gives 5, d = 5 gives 6, d = 6 gives 7, d = 7
// gives blank, so the frame yields 5 6 7. With A = 11 and K = 1, any d other than 11 gives 11, and
// d = 11 gives blank.
int jointToken(double first, double count, double consumed, int blank) {
    const double last = first + count - 1;
    // K ≤ 0 is tested before the run checks, so a padding frame NemotronFrame{} (A = 0, K = 0)
    // gives blank at once whatever d is.
    if (count <= 0) return blank;
    if (consumed >= first && consumed < last) return static_cast<int>(consumed) + 1;
    if (consumed == last) return blank;
    return static_cast<int>(first);
}

// Empty shapes leave sizes open; only the length inputs are pinned to one element.
ModelDescription preprocessorDescription() {
    ModelDescription d;
    d.inputs = {arrayFeature("audio", DataType::float32, {}), arrayFeature("audio_length", DataType::int32, {1})};
    d.outputs = {arrayFeature("mel", DataType::float32, {})};
    return d;
}

// The last argument for cache_len_out is the negation of cacheLenOut; the fake encoder reads and
// checks cache_len only when cacheLenOut is set.
ModelDescription encoderDescription(bool cacheLenOut) {
    ModelDescription d;
    d.inputs = {arrayFeature("mel", DataType::float32, {}), arrayFeature("mel_length", DataType::int32, {1}),
                arrayFeature("cache_channel", DataType::float32, {}), arrayFeature("cache_time", DataType::float32, {}),
                arrayFeature("cache_len", DataType::int32, {})};
    d.outputs = {arrayFeature("encoded", DataType::float32, {}), arrayFeature("cache_channel_out", DataType::float32, {}),
                 arrayFeature("cache_time_out", DataType::float32, {}),
                 arrayFeature("cache_len_out", DataType::int32, {}, !cacheLenOut)};
    return d;
}

ModelDescription decoderDescription() {
    ModelDescription d;
    d.inputs = {arrayFeature("token", DataType::int32, {1, 1}), arrayFeature("token_length", DataType::int32, {1}),
                arrayFeature("h_in", DataType::float32, {}), arrayFeature("c_in", DataType::float32, {})};
    d.outputs = {arrayFeature("decoder_out", DataType::float32, {}), arrayFeature("h_out", DataType::float32, {}),
                 arrayFeature("c_out", DataType::float32, {})};
    return d;
}

ModelDescription jointDescription() {
    ModelDescription d;
    d.inputs = {arrayFeature("encoder", DataType::float32, {}), arrayFeature("decoder", DataType::float32, {})};
    d.outputs = {arrayFeature("logits", DataType::float32, {})};
    return d;
}

// The lambda checks that audio_length equals the last dimension of audio and then fills mel[f, t]
// = 1000 f + audio[0] + t. In the streaming test, sample i holds i / 160, so a chunk starting at
// sample 17920 k starts with value 112 k, and its frames read 112 k, 112 k + 1, …, numbering them
// across the whole stream.
TestBehaviour fakePreprocessor(std::shared_ptr<FakeNemotron> state) {
    return [state](const TestPrediction& call) -> Result<FeatureMap> {
        if (auto e = injected(*state, "nemotron_preprocessor")) return platform::fail(*e);
        const auto audio = call.input("audio");
        const std::int64_t n = audio.shape().back();
        if (call.input("audio_length").getLogical(0) != static_cast<double>(n))
            return platform::fail(nemotronError("audio_length is not the sample count"));
        std::int64_t frames, bins;
        {
            std::lock_guard lock(state->mutex);
            // Settings are copied under the mutex so that one call uses one consistent geometry; T
            // defaults to n / 160, so 17920 samples give 112 frames, the chunk_mel_frames of
            // smallNemotronMetadata.
            frames = state->melFrames ? *state->melFrames : n / 160;
            bins = state->melFeatures + state->extraMelBins;
        }
        // An empty audio array has no first sample, so the base falls back to 0.
        const double base = n > 0 ? audio.getLogical(0) : 0.0;
        auto mel = MultiArray::make({1, bins, frames}, DataType::float32);
        float* out = mel->dataAs<float>();
        for (std::int64_t f = 0; f < bins; ++f)
            for (std::int64_t t = 0; t < frames; ++t) out[f * frames + t] = static_cast<float>(1000.0 * f + base + t);
        return FeatureMap{{"mel", *mel}};
    };
}

TestBehaviour fakeDecoder(std::shared_ptr<FakeNemotron> state) {
    return [state](const TestPrediction& call) -> Result<FeatureMap> {
    // The failure hook runs before any input is read.
    if (auto e = injected(*state, "nemotron_decoder")) return platform::fail(*e);
    const double token = call.input("token").getLogical(0);
    const auto h = call.input("h_in");
    auto out = MultiArray::make({1, 2, 1}, DataType::float32);
    // The token goes to logical 0, where the joint reads it back as the consumed token d; h_in[0]
    // goes to logical 1. Each call adds 1 to every h element and the token to every c element.
    out->setLogical(0, token);
    out->setLogical(1, h.getLogical(0));
    return FeatureMap{{"decoder_out", *out}, {"h_out", nemotronPlus(h, 1)}, {"c_out", nemotronPlus(call.input("c_in"), token)}};
    };
}

// blank is captured by value, so the logits width stays fixed after registration.
TestBehaviour fakeJoint(std::shared_ptr<FakeNemotron> state, int blank) {
    return [state, blank](const TestPrediction& call) -> Result<FeatureMap> {
        if (auto e = injected(*state, "nemotron_joint")) return platform::fail(*e);
        const auto e = call.input("encoder");
        const auto g = call.input("decoder");
        // The encoder input is one frame [1, 4, 1], so logical 0 and 1 are rows 0 and 1 of that
        // frame: the A and K the encoder wrote.
        const int token = jointToken(e.getLogical(0), e.getLogical(1), g.getLogical(0), blank);
        auto logits = MultiArray::make({1, 1, 1, blank + 1}, DataType::float32);
        float* out = logits->dataAs<float>();
        // Logits are 0 at the chosen id and strictly negative elsewhere, so an argmax returns the
        // token; token 3 gives −3, −2, −1, 0, −1, ….
        for (int i = 0; i <= blank; ++i) out[i] = -static_cast<float>(std::abs(i - token));
        return FeatureMap{{"logits", *logits}};
    };
}

}  // namespace

int defaultNemotronToken(int chunk, int frame, int framesPerChunk) {
    // Ids step by ten per frame, which leaves room for a run of up to ten tokens before the next
    // frame's start. Chunk 1, frame 2, with three frames per chunk, gives 1 + 10 · (3 + 2) = 51.
    return 1 + 10 * (chunk * framesPerChunk + frame);
}

std::string smallNemotronMetadata(int chunkMs, int chunkMelFrames) {
    // ordered_json keeps the keys in insertion order in the dumped text.
    nlohmann::ordered_json m{{"chunk_ms", chunkMs},
                             {"chunk_mel_frames", chunkMelFrames},
                             {"mel_features", 4},
                             {"decoder_hidden", 3},
                             {"decoder_layers", 1},
                             {"cache_channel_shape", {1, 2, 3, 4}},
                             {"cache_time_shape", {1, 2, 4, 2}}};
    return m.dump();
}

TestBehaviour fakeNemotronEncoder(std::shared_ptr<FakeNemotron> state) {
    return [state](const TestPrediction& call) -> Result<FeatureMap> {
        if (auto e = injected(*state, "nemotron_encoder")) return platform::fail(*e);
        const auto mel = call.input("mel");
        if (call.input("mel_length").getLogical(0) != static_cast<double>(mel.shape().back()))
            return platform::fail(nemotronError("mel_length is not the frame count"));
        // The channel cache must be uniform, and its value is the counter c. Each call returns its
        // input plus 1, so a cache that starts uniform at 0 holds n after n calls.
        const auto counter = nemotronUniformValue(call.input("cache_channel"));
        if (!counter) return platform::fail(nemotronError("the channel cache is not one the encoder made"));
        const int c = static_cast<int>(*counter);
        const auto time = nemotronUniformValue(call.input("cache_time"));
        // The time cache must carry the same counter, so caches mixed from two different chunks
        // are refused.
        if (!time || *time != c) return platform::fail(nemotronError("the time cache is not the previous output"));
        NemotronScript script;
        int frames;
        bool withLength;
        {
            // The counter is appended to counters under the lock. The script is called only after
            // the lock is released, so a script can lock state->mutex itself without deadlocking.
            std::lock_guard lock(state->mutex);
            script = state->script;
            frames = state->encoderFrames;
            withLength = state->cacheLenOut;
            state->counters.push_back(c);
        }
        // cache_len is compared only while cache_len_out is returned; otherwise its content goes
        // unchecked.
        if (withLength && call.input("cache_len").getLogical(0) != c)
            return platform::fail(nemotronError("the cache length is not the previous output"));
        std::vector<NemotronFrame> scripted;
        if (script) {
            scripted = script(c);
        } else {
            // The default gives one token per frame: chunk 2 with F = 3 gives 61, 71, 81.
            for (int t = 0; t < frames; ++t) scripted.push_back({defaultNemotronToken(c, t, frames), 1});
        }
        double sum = 0;
        for (float v : mel.toFloats()) sum += v;
        // The divisor is at least 1, so an empty mel gives a mean of 0 instead of a division by
        // zero.
        const float mean = static_cast<float>(sum / static_cast<double>(std::max<std::int64_t>(mel.count(), 1)));
        auto encoded = MultiArray::make({1, kNemotronEncoderWidth, frames}, DataType::float32);
        for (int t = 0; t < frames; ++t) {
            // Frames past the script's end get NemotronFrame{} (count 0), which the joint turns
            // into blank at once; script entries beyond F are ignored.
            const NemotronFrame f = t < static_cast<int>(scripted.size()) ? scripted[static_cast<std::size_t>(t)] : NemotronFrame{};
            encoded->setAt({0, 0, t}, f.first);
            encoded->setAt({0, 1, t}, f.count);
            encoded->setAt({0, 2, t}, mean);
        }
        FeatureMap out{{"encoded", *encoded},
                       {"cache_channel_out", nemotronPlus(call.input("cache_channel"), 1)},
                       {"cache_time_out", nemotronPlus(call.input("cache_time"), 1)}};
        // cache_len_out is emitted under the same flag that shaped the description.
        if (withLength) out.emplace("cache_len_out", nemotronPlus(call.input("cache_len"), 1));
        return out;
    };
}

void writeNemotronTokenizer(const fs::path& folder, int blank) {
    fs::create_directories(folder);
    nlohmann::ordered_json vocab = nlohmann::ordered_json::object();
    // Ids 0 through blank − 1 get a piece; the blank id itself has no entry.
    for (int id = 0; id < blank; ++id) vocab[std::to_string(id)] = "\u2581w" + std::to_string(id);
    std::ofstream(folder / "tokenizer.json") << vocab.dump();
}

std::vector<NemotronBundle> nemotronBundles(bool cacheLenOut) {
    return {{"preprocessor.mlmodelc", preprocessorDescription(), "nemotron_preprocessor"},
            {"encoder/encoder_int8.mlmodelc", encoderDescription(cacheLenOut), "nemotron_encoder"},
            {"decoder.mlmodelc", decoderDescription(), "nemotron_decoder"},
            {"joint.mlmodelc", jointDescription(), "nemotron_joint"}};
}

void writeFakeNemotronBundles(const fs::path& folder, const FakeNemotron& fake) {
    // The status of each bundle write is discarded.
    for (const auto& bundle : nemotronBundles(fake.cacheLenOut))
        (void)writeTestModelBundle(folder / bundle.path, bundle.description, bundle.behaviour);
}

std::shared_ptr<FakeNemotron> installFakeNemotronModels(TestModelRuntime& runtime, const fs::path& folder,
                                                        std::optional<std::string> metadata, int melFeatures) {
    // One FakeNemotron is shared by the four behaviours and returned, so settings, scripts and
    // failAfter can be changed through the pointer after installation; only the joint copies
    // blank, at this point.
    auto state = std::make_shared<FakeNemotron>();
    state->melFeatures = melFeatures;
    runtime.registerBehaviour("nemotron_preprocessor", fakePreprocessor(state));
    runtime.registerBehaviour("nemotron_encoder", fakeNemotronEncoder(state));
    runtime.registerBehaviour("nemotron_decoder", fakeDecoder(state));
    runtime.registerBehaviour("nemotron_joint", fakeJoint(state, state->blank));
    fs::create_directories(folder);
    // The bundles are written from the fresh state, so the encoder description includes
    // cache_len_out.
    writeFakeNemotronBundles(folder, *state);
    writeNemotronTokenizer(folder, state->blank);
    if (metadata) std::ofstream(folder / "metadata.json") << *metadata;
    return state;
}

// ---- ONNX

namespace {

// The geometry matches smallNemotronMetadata: 4 mel bins, 112 mel frames per chunk (17920 samples
// at 160 per frame), 121 mel frames into the encoder, 3 encoder frames per chunk, and blank 1024,
// the FakeNemotron default.
constexpr int kSmallMel = 4;
constexpr int kChunkFrames = 112;
constexpr int kTotalFrames = 121;
constexpr int kEncoderFrames = 3;
constexpr int kBlank = 1024;

using Dims = std::vector<std::optional<std::int64_t>>;

OnnxGraph preprocessorGraph() {
    OnnxGraph g;
    // The audio input is fixed at 112 · 160 = 17920 samples, so this graph accepts only chunks of
    // exactly that length.
    g.inputs = {{"audio", DataType::float32, {1, kChunkFrames * 160}}, {"audio_length", DataType::int32, {1}}};
    g.outputs = {{"mel", DataType::float32, {1, kSmallMel, kChunkFrames}}};
    std::vector<float> grid;
    for (int f = 0; f < kSmallMel; ++f)
        for (int t = 0; t < kChunkFrames; ++t) grid.push_back(static_cast<float>(1000 * f + t));
    g.initializers = {floatInitializer("grid", {1, kSmallMel, kChunkFrames}, grid), int64Initializer("zero", {1}, {0}),
                      int64Initializer("one", {1}, {1}), int64Initializer("shape3", {3}, {1, 1, 1})};
    // Slice takes audio[:, 0:1] on axis 1 (starts zero, ends one, axes one), Reshape makes it [1,
    // 1, 1], and Add broadcasts it over the grid 1000 f + t; this reproduces the fake's mel
    // without reading audio_length.
    g.nodes = {{"Slice", {"audio", "zero", "one", "one"}, {"first"}},
               {"Reshape", {"first", "shape3"}, {"first3"}},
               {"Add", {"grid", "first3"}, {"mel"}}};
    return g;
}

OnnxGraph encoderGraph() {
    OnnxGraph g;
    g.inputs = {{"mel", DataType::float32, {1, kSmallMel, kTotalFrames}},
                {"mel_length", DataType::int32, {1}},
                {"cache_channel", DataType::float32, {1, 2, 3, 4}},
                {"cache_time", DataType::float32, {1, 2, 4, 2}},
                {"cache_len", DataType::int64, {1}}};
    g.outputs = {{"encoded", DataType::float32, {1, kNemotronEncoderWidth, kEncoderFrames}},
                 {"cache_channel_out", DataType::float32, {1, 2, 3, 4}},
                 {"cache_time_out", DataType::float32, {1, 2, 4, 2}},
                 {"cache_len_out", DataType::int64, {1}}};
    std::vector<float> starts;
    // The starts are 1, 11 and 21, the chunk-0 tokens; the graph adds counter · 30 to move them to
    // chunk c, so c = 2 gives 61, 71, 81, equal to defaultNemotronToken(2, t).
    for (int t = 0; t < kEncoderFrames; ++t) starts.push_back(static_cast<float>(defaultNemotronToken(0, t, kEncoderFrames)));
    g.initializers = {floatInitializer("one_f", {1}, {1.0f}),
                      int64Initializer("one_i", {1}, {1}),
                      floatInitializer("chunk_step", {1}, {10.0f * kEncoderFrames}),
                      floatInitializer("starts", {1, kEncoderFrames}, starts),
                      floatInitializer("counts", {1, kEncoderFrames}, std::vector<float>(kEncoderFrames, 1.0f)),
                      floatInitializer("zeros", {1, kEncoderFrames}, std::vector<float>(kEncoderFrames, 0.0f)),
                      int64Initializer("encoded_shape", {3}, {1, kNemotronEncoderWidth, kEncoderFrames})};
    // ReduceMean over all axes of a cache whose elements all equal c yields c, the fake's counter;
    // the graph itself does not compare caches or lengths.
    g.nodes = {{"ReduceMean", {"cache_channel"}, {"counter"}, {{"keepdims", 0, {}}}},
               {"Add", {"cache_channel", "one_f"}, {"cache_channel_out"}},
               {"Add", {"cache_time", "one_f"}, {"cache_time_out"}},
               {"Add", {"cache_len", "one_i"}, {"cache_len_out"}},
               {"Mul", {"counter", "chunk_step"}, {"base"}},
               {"Add", {"starts", "base"}, {"first_row"}},
               {"ReduceMean", {"mel"}, {"mel_mean"}, {{"keepdims", 0, {}}}},
               {"Add", {"zeros", "mel_mean"}, {"mean_row"}},
               {"Concat", {"first_row", "counts", "mean_row", "zeros"}, {"rows"}, {{"axis", 0, {}}}},
               {"Reshape", {"rows", "encoded_shape"}, {"encoded"}}};
    return g;
}

OnnxGraph decoderGraph() {
    OnnxGraph g;
    g.inputs = {{"token", DataType::int32, {1, 1}},
                {"token_length", DataType::int32, {1}},
                {"h_in", DataType::float32, {1, 1, 3}},
                {"c_in", DataType::float32, {1, 1, 3}}};
    g.outputs = {{"decoder_out", DataType::float32, {1, 2, 1}},
                 {"h_out", DataType::float32, {1, 1, 3}},
                 {"c_out", DataType::float32, {1, 1, 3}}};
    g.initializers = {floatInitializer("one_f", {1}, {1.0f}), int64Initializer("shape3", {3}, {1, 1, 1}),
                      int64Initializer("starts", {3}, {0, 0, 0}), int64Initializer("ends", {3}, {1, 1, 1})};
    // Cast with to = 1 converts the token to ONNX float. The [1, 1, 1] reshape lets it broadcast
    // into c_out and concatenate with h_in[0, 0, 0] along axis 1 into decoder_out [1, 2, 1], as
    // fakeDecoder does.
    g.nodes = {{"Cast", {"token"}, {"token_f"}, {{"to", 1, {}}}},
               {"Reshape", {"token_f", "shape3"}, {"token3"}},
               {"Add", {"h_in", "one_f"}, {"h_out"}},
               {"Add", {"c_in", "token3"}, {"c_out"}},
               {"Slice", {"h_in", "starts", "ends"}, {"h0"}},
               {"Concat", {"token3", "h0"}, {"decoder_out"}, {{"axis", 1, {}}}}};
    return g;
}

OnnxGraph jointGraph() {
    OnnxGraph g;
    g.inputs = {{"encoder", DataType::float32, {1, kNemotronEncoderWidth, 1}}, {"decoder", DataType::float32, {1, 2, 1}}};
    g.outputs = {{"logits", DataType::float32, {1, 1, 1, kBlank + 1}}};
    std::vector<float> ids;
    for (int i = 0; i <= kBlank; ++i) ids.push_back(static_cast<float>(i));
    g.initializers = {floatInitializer("ids", {1, 1, 1, kBlank + 1}, ids),
                      floatInitializer("one", {1}, {1.0f}),
                      floatInitializer("zero", {1}, {0.0f}),
                      floatInitializer("blank", {1}, {static_cast<float>(kBlank)}),
                      int64Initializer("s0", {3}, {0, 0, 0}),
                      int64Initializer("e0", {3}, {1, 1, 1}),
                      int64Initializer("s1", {3}, {0, 1, 0}),
                      int64Initializer("e1", {3}, {1, 2, 1})};
    // Node for node this is jointToken. first, count and consumed are sliced from encoder[0, 0,
    // 0], encoder[0, 1, 0] and decoder[0, 0, 0]. The Where chain tests count ≤ 0 outermost, then d
    // in [first, last), then d = last, the same precedence as the early returns.
    g.nodes = {{"Slice", {"encoder", "s0", "e0"}, {"first"}},
               {"Slice", {"encoder", "s1", "e1"}, {"count"}},
               {"Slice", {"decoder", "s0", "e0"}, {"consumed"}},
               {"Add", {"first", "count"}, {"end"}},
               {"Sub", {"end", "one"}, {"last"}},
               {"GreaterOrEqual", {"consumed", "first"}, {"from_first"}},
               {"Less", {"consumed", "last"}, {"before_last"}},
               {"And", {"from_first", "before_last"}, {"in_run"}},
               {"Equal", {"consumed", "last"}, {"at_last"}},
               {"LessOrEqual", {"count", "zero"}, {"no_run"}},
               {"Add", {"consumed", "one"}, {"next"}},
               {"Where", {"at_last", "blank", "first"}, {"outside"}},
               {"Where", {"in_run", "next", "outside"}, {"in_frame"}},
               {"Where", {"no_run", "blank", "in_frame"}, {"token"}},
               {"Sub", {"ids", "token"}, {"distance"}},
               {"Abs", {"distance"}, {"magnitude"}},
               {"Neg", {"magnitude"}, {"logits"}}};
    return g;
}

platform::Status writeBundle(const fs::path& bundle, const OnnxGraph& graph, const ModelDescription& description,
                             nlohmann::ordered_json options) {
    // The bundle holds model.onnx, and the caller's options gain the model file name and one
    // intra-op thread.
    fs::create_directories(bundle);
    if (auto s = writeOnnxModel(bundle / "model.onnx", graph); !s) return s;
    options["model"] = "model.onnx";
    options["intraOpThreads"] = 1;
    return writeModelBundle(bundle, description, kOnnxRuntimeName, options.dump());
}

ModelDescription describe(const OnnxGraph& graph) {
    ModelDescription d;
    auto shape = [](const Dims& dims) {
        Shape s;
        // Every dimension is dereferenced, so each graph passed here must give all of its sizes.
        for (const auto& v : dims) s.push_back(*v);
        return s;
    };
    // The recogniser's side holds the cache length in 32 bits; the graph in 64.
    auto type = [](DataType t) { return t == DataType::int64 ? DataType::int32 : t; };
    for (const auto& i : graph.inputs) d.inputs.push_back(arrayFeature(i.name, type(i.type), shape(i.dims)));
    for (const auto& o : graph.outputs) d.outputs.push_back(arrayFeature(o.name, type(o.type), shape(o.dims)));
    return d;
}

}  // namespace

platform::Status writeOnnxNemotronModels(const fs::path& folder) {
    const nlohmann::ordered_json empty = nlohmann::ordered_json::object();
    // types marks cache_len and cache_len_out as int64 on the graph side, while describe() lists
    // them as int32.
    const nlohmann::ordered_json encoderOptions{{"types", {{"cache_len", "int64"}, {"cache_len_out", "int64"}}}};
    const auto pre = preprocessorGraph();
    const auto enc = encoderGraph();
    const auto dec = decoderGraph();
    const auto joint = jointGraph();
    // The first failing bundle's status is returned; the tokenizer and metadata writes are not
    // checked. The paths match nemotronBundles, so either set of models loads from the same
    // layout.
    if (auto s = writeBundle(folder / "preprocessor.mlmodelc", pre, describe(pre), empty); !s) return s;
    if (auto s = writeBundle(folder / "encoder" / "encoder_int8.mlmodelc", enc, describe(enc), encoderOptions); !s)
        return s;
    if (auto s = writeBundle(folder / "decoder.mlmodelc", dec, describe(dec), empty); !s) return s;
    if (auto s = writeBundle(folder / "joint.mlmodelc", joint, describe(joint), empty); !s) return s;
    writeNemotronTokenizer(folder, kBlank);
    // The default metadata gives 1120 ms chunks of 112 mel frames, the chunk length the
    // preprocessor graph accepts.
    std::ofstream(folder / "metadata.json") << smallNemotronMetadata();
    return platform::ok();
}

}  // namespace auralith::testing
