/*
 * Builds fake Qwen3 speech-recognition models for tests: descriptions and behaviours on the test
 * runtime, ONNX graphs that compute the same, a sparse embedding file, a vocabulary file, and
 * folders that bundle them. The encoder turns 13 sampled mel frames into word ids and marks each
 * row as audio. The decoder keeps a queue of pending ids in its state and emits one per call as
 * logits peaked at that id. On the test runtime the decoder also checks its masks, rotary rows and
 * fed word against what a real decoder relies on. Both folder writers pair the models with
 * qwen3StandardRows and writeQwen3Vocabulary, so every id the encoder produces has an embedding
 * row and a name.
 */
#include "Auralith/asr/qwen3/testing/Qwen3Models.h"

#include <cmath>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Auralith/asr/testing/TdtModels.h"
#include "platform/accel/Half.h"
#include "platform/ml/OnnxModelRuntime.h"

namespace auralith::testing {

namespace fs = std::filesystem;
using namespace platform::ml;
using platform::Result;
using platform::Status;

namespace {

// Sizes shared by descriptions, fakes and graphs: logits width, hidden row width, rotary row width
// and decoder queue length. kEnd is the id said when the queue is empty.
constexpr int kVocab = 151936;
constexpr int kHidden = 1024;
constexpr int kHead = 128;
constexpr int kQueue = 512;
constexpr std::int32_t kEnd = 151645;

// Float32 array feature whose dimensions may vary: shape is the default, and ranges gives one
// SizeRange per dimension in the same order.
FeatureDescription ranged(std::string name, Shape shape, std::vector<SizeRange> ranges) {
    auto f = arrayFeature(std::move(name), DataType::float32, std::move(shape));
    f.multiArrayConstraint->shapeConstraint.kind = ShapeConstraint::Kind::range;
    f.multiArrayConstraint->shapeConstraint.sizeRangeForDimension = std::move(ranges);
    return f;
}

// Plain array feature retyped as a state, which the fake decoder reads and writes through
// stateArray instead of taking it as an input.
FeatureDescription stateFeature(std::string name, Shape shape) {
    auto f = arrayFeature(std::move(name), DataType::float32, std::move(shape));
    f.type = FeatureType::state;
    return f;
}

// Dimension 1 of every input ranges over 1..512 rows (positions) while the hidden and rotary
// widths stay fixed. Both last mask dimensions range 1..512, so the mask can be the L×L prefill
// mask or the 1×(P+1) step mask.
std::vector<FeatureDescription> decoderInputs() {
    const SizeRange one{1, 1}, positions{1, 512};
    return {ranged("hidden_states", {1, 1, kHidden}, {one, positions, {kHidden, kHidden}}),
            ranged("position_cos", {1, 1, kHead}, {one, positions, {kHead, kHead}}),
            ranged("position_sin", {1, 1, kHead}, {one, positions, {kHead, kHead}}),
            ranged("attention_mask", {1, 1, 1, 1}, {one, one, positions, positions})};
}

platform::Error fakeError(std::string what) { return mlError(MLErrorCode::generic, "fake decoder: " + what); }

// The stream state stays failed once set, so the single check after writing covers both a failed
// open and a failed write.
Status writeText(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return platform::fail(mlError(MLErrorCode::io, "cannot write " + file.string()));
    return platform::ok();
}

}  // namespace

// One chunk of 128 mel bins by 100 frames in, 13 audio rows of hidden width out.
ModelDescription qwen3EncoderDescription() {
    ModelDescription d;
    d.inputs = {arrayFeature("mel_input", DataType::float32, {1, 128, 100})};
    d.outputs = {arrayFeature("audio_features", DataType::float32, {13, kHidden})};
    return d;
}

// Three states: the queue of pending ids, the count of positions fed, and said, the token emitted
// last, which the step check compares against. The ONNX folder's decoder has no said.
ModelDescription qwen3DecoderDescription() {
    ModelDescription d;
    d.inputs = decoderInputs();
    d.outputs = {arrayFeature("logits", DataType::float32, {1, kVocab})};
    d.states = {stateFeature("queue", {1, kQueue}), stateFeature("positions", {1, 1}), stateFeature("said", {1, 1})};
    return d;
}

// The score for id i is -(i - token)², so the token scores 0 and every other id is negative.
// Example: token 5 gives ids 4 and 6 the value -1 and id 3 the value -4.
MultiArray qwen3LogitsFor(std::int32_t token) {
    auto logits = *MultiArray::make({1, kVocab}, DataType::float32);
    float* v = logits.dataAs<float>();
    for (int i = 0; i < kVocab; ++i) {
        const float d = static_cast<float>(i) - static_cast<float>(token);
        v[i] = -(d * d);
    }
    return logits;
}

Result<FeatureMap> qwen3FakeEncoder(const TestPrediction& call) {
    const MultiArray mel = call.input("mel_input");
    const float* m = mel.dataAs<float>();
    auto out = *MultiArray::make({13, kHidden}, DataType::float32);
    float* o = out.dataAs<float>();
    for (int i = 0; i < 13; ++i) {
        float loudest = -1e30f;
        // Row i samples mel frame 8i (0, 8, ..., 96) and takes its maximum over all 128 bins. The
        // array is bin-major, so bin b of frame f sits at b*100 + f.
        for (int bin = 0; bin < 128; ++bin) loudest = std::max(loudest, m[bin * 100 + 8 * i]);
        // Element 0 is the word id, 1000 + i for a quiet frame or 16 more when the loudest bin is
        // positive. Example: a loud row 3 gives 1019. Element 1 is the audio marker the decoder
        // looks for, and no other element is written here.
        o[i * kHidden] = static_cast<float>(kQuietWordBase + i + (loudest > 0.0f ? 16 : 0));
        o[i * kHidden + 1] = 1.0f;
    }
    return FeatureMap{{"audio_features", out}};
}

Result<FeatureMap> qwen3FakeDecoder(const TestPrediction& call) {
    const MultiArray hidden = call.input("hidden_states");
    const MultiArray cosRows = call.input("position_cos");
    const MultiArray sinRows = call.input("position_sin");
    const MultiArray mask = call.input("attention_mask");
    const auto queue = call.stateArray("queue");
    const auto positions = call.stateArray("positions");
    const auto said = call.stateArray("said");
    // All three states must be bound, so a runtime that does not supply state fails the call here.
    if (!queue || !positions || !said) return platform::fail(fakeError("called without its state"));
    // count is the number of positions fed before this call; 0 marks the prefill call.
    const int count = static_cast<int>(positions->dataAs<float>()[0]);
    const auto length = hidden.shape()[1];
    if (cosRows.shape()[1] != length || sinRows.shape()[1] != length)
        return platform::fail(fakeError("rotary rows do not match the rows fed"));

    const float* m = mask.dataAs<float>();
    // Prefill must carry the causal mask, 0 on and below the diagonal and -1e9 above, compared
    // exactly. Example: with L = 2 the rows are [0, -1e9] and [0, 0].
    if (count == 0) {
        if (mask.shape() != Shape{1, 1, length, length}) return platform::fail(fakeError("prefill mask shape"));
        for (std::int64_t i = 0; i < length; ++i)
            for (std::int64_t j = 0; j < length; ++j)
                if (m[i * length + j] != (j > i ? -1e9f : 0.0f)) return platform::fail(fakeError("prefill mask values"));
    } else {
        // After prefill each call feeds exactly one row, and its mask is count + 1 zeros covering
        // every earlier position plus the new one.
        if (length != 1) return platform::fail(fakeError("a step feeds one row"));
        if (mask.shape() != Shape{1, 1, 1, count + 1})
            return platform::fail(fakeError(fmt::format("step mask {} at {} positions", shapeText(mask.shape()), count)));
        for (std::int64_t j = 0; j <= count; ++j)
            if (m[j] != 0.0f) return platform::fail(fakeError("step mask values"));
    }

    const float* h = hidden.dataAs<float>();
    const float* c = cosRows.dataAs<float>();
    const float* s = sinRows.dataAs<float>();
    // Second rotary frequency for base 1e6 and head width 128. Row i belongs to position p = count
    // + i. Column 0 must hold cos(p) and sin(p), and column 1 must hold cos(p·secondFrequency),
    // all within 1e-3. The halves must repeat exactly: column 64 equals column 0, and column 65 of
    // sin equals column 1.
    const double secondFrequency = 1.0 / std::pow(1000000.0, 2.0 / 128.0);
    for (std::int64_t i = 0; i < length; ++i) {
        const double p = static_cast<double>(count + i);
        const float* cr = c + i * kHead;
        const float* sr = s + i * kHead;
        if (std::abs(cr[0] - std::cos(p)) > 1e-3 || std::abs(sr[0] - std::sin(p)) > 1e-3 ||
            std::abs(cr[1] - std::cos(p * secondFrequency)) > 1e-3 || cr[64] != cr[0] || sr[65] != sr[1])
            return platform::fail(fakeError(fmt::format("rotary row {} is not that of position {}", i, count + i)));
    }
    // A fed row with the word marker in column 2, as qwen3StandardRows gives every fake word, must
    // carry in column 0 the id said on the previous call. Only row 0 is checked, which after
    // prefill is the only row.
    if (count > 0 && h[2] == 1.0f && h[0] != said->dataAs<float>()[0])
        return platform::fail(fakeError("the row fed is not the word said last"));

    // Each audio-marked row, in order and stored as id + 1, goes before the current queue, and 512
    // zeros of padding follow so the copy below always has enough entries. Element 0 is emitted
    // and the next 512 become the new queue; ids beyond that are dropped. Example: prefill with 13
    // audio rows and an empty queue emits 1001 (id 1000) and queues the other 12.
    std::vector<float> combined;
    for (std::int64_t i = 0; i < length; ++i)
        if (h[i * kHidden + 1] == 1.0f) combined.push_back(h[i * kHidden] + 1.0f);
    float* q = queue->dataAs<float>();
    combined.insert(combined.end(), q, q + kQueue);
    combined.resize(combined.size() + kQueue, 0.0f);
    const float emit = combined[0];
    std::copy_n(combined.begin() + 1, kQueue, q);
    // An emitted 0 means the queue was empty, so kEnd is said; otherwise the stored value minus 1
    // is the id. said and positions are updated so the next call's checks see them.
    const std::int32_t token = emit == 0.0f ? kEnd : static_cast<std::int32_t>(emit) - 1;
    said->dataAs<float>()[0] = static_cast<float>(token);
    positions->dataAs<float>()[0] = static_cast<float>(count + length);
    return FeatureMap{{"logits", qwen3LogitsFor(token)}};
}

void registerQwen3Fakes(TestModelRuntime& runtime) {
    runtime.registerBehaviour(kQwen3FakeEncoder, qwen3FakeEncoder);
    runtime.registerBehaviour(kQwen3FakeDecoder, qwen3FakeDecoder);
}

// Word rows cover the quiet ids 1000..1012 and the loud ids 1016..1028: column 0 holds the id and
// column 2 the marker 1, which the decoder's said check reads. Each listed prompt id gets id /
// 1024 in column 3 and id % 1024 in column 4, so its row differs from every other row.
EmbeddingRows qwen3StandardRows() {
    EmbeddingRows rows;
    for (int base : {kQuietWordBase, kLoudWordBase})
        for (int i = 0; i < 13; ++i) rows[base + i] = {{0, float(base + i)}, {2, 1.0f}};
    const std::int32_t special[] = {151644, 8948, 198, 151645, 872, 151669, 151676, 151670, 77091,
                                    3246,   56541, 279, 7461,  311, 6364,   6581,   1467,   13};
    for (const std::int32_t id : special) rows[id] = {{3, float(id / 1024)}, {4, float(id % 1024)}};
    return rows;
}

// Writes a little-endian 8-byte header holding the row count and the column count. Each value then
// goes in as a little-endian half float at 8 + (id * hiddenColumns + column) * 2, and a value
// whose two bytes would pass size is skipped. With the defaults, 151936 × 1024 × 2 + 8 =
// 311164936, so the whole table fits.
Status writeQwen3EmbeddingFile(const fs::path& file, const EmbeddingRows& rows, std::uint64_t size,
                               std::uint32_t vocabRows, std::uint32_t hiddenColumns) {
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        const unsigned char header[8] = {
            static_cast<unsigned char>(vocabRows),          static_cast<unsigned char>(vocabRows >> 8),
            static_cast<unsigned char>(vocabRows >> 16),    static_cast<unsigned char>(vocabRows >> 24),
            static_cast<unsigned char>(hiddenColumns),      static_cast<unsigned char>(hiddenColumns >> 8),
            static_cast<unsigned char>(hiddenColumns >> 16), static_cast<unsigned char>(hiddenColumns >> 24)};
        out.write(reinterpret_cast<const char*>(header), 8);
        for (const auto& [id, values] : rows) {
            for (const auto& [column, value] : values) {
                const std::uint64_t offset = 8 + (std::uint64_t(id) * hiddenColumns + std::uint64_t(column)) * 2;
                if (offset + 2 > size) continue;
                const platform::accel::Half half = platform::accel::floatToHalf(value);
                const unsigned char bytes[2] = {static_cast<unsigned char>(half), static_cast<unsigned char>(half >> 8)};
                out.seekp(static_cast<std::streamoff>(offset));
                out.write(reinterpret_cast<const char*>(bytes), 2);
            }
        }
        if (!out) return platform::fail(mlError(MLErrorCode::io, "cannot write " + file.string()));
    }
    // The stream closed at the end of the block above, so its buffered bytes are in the file
    // before the size is set. resize_file truncates or extends to exactly size, and the error_code
    // overload reports failure instead of throwing.
    std::error_code ec;
    fs::resize_file(file, size, ec);  // the rest is a hole: no disk
    if (ec) return platform::fail(mlError(MLErrorCode::io, ec.message()));
    return platform::ok();
}

// Maps "Ġq<i>" and "Ġl<i>" to the quiet and loud word ids; ordered_json keeps insertion order in
// the dump.
Status writeQwen3Vocabulary(const fs::path& file) {
    nlohmann::ordered_json vocabulary = nlohmann::ordered_json::object();
    for (int i = 0; i < 13; ++i) {
        vocabulary[fmt::format("\u0120q{}", i)] = kQuietWordBase + i;
        vocabulary[fmt::format("\u0120l{}", i)] = kLoudWordBase + i;
    }
    return writeText(file, vocabulary.dump());
}

// Writes the encoder bundle, then the decoder as a package or a compiled model per options, then
// the embeddings and the vocabulary. The first failure is returned, and later files are not
// written. The behaviour names let a test bind its own fakes in place of the standard ones.
Status writeQwen3TestFolder(const fs::path& folder, const Qwen3FolderOptions& options) {
    fs::create_directories(folder);
    if (auto s = writeTestModelBundle(folder / "qwen3_asr_audio_encoder_v2.mlmodelc", qwen3EncoderDescription(),
                                      options.encoderBehaviour);
        !s)
        return s;
    const fs::path decoder = folder / (options.decoderAsPackage ? "qwen3_asr_decoder_stateful.mlpackage"
                                                                : "qwen3_asr_decoder_stateful.mlmodelc");
    if (auto s = writeTestModelBundle(decoder, qwen3DecoderDescription(), options.decoderBehaviour,
                                      options.decoderAsPackage);
        !s)
        return s;
    if (auto s = writeQwen3EmbeddingFile(folder / "qwen3_asr_embeddings.bin", qwen3StandardRows()); !s) return s;
    return writeQwen3Vocabulary(folder / "vocab.json");
}

// ---- ONNX

OnnxGraph qwen3EncoderGraph() {
    // Computes qwen3FakeEncoder's output with graph nodes: each frame's maximum over bins, the 13
    // frames 0, 8, ..., 96 gathered, 16 added where that maximum is positive, and each id joined
    // with the audio marker 1 and 1022 zeros.
    OnnxGraph g;
    g.inputs = {{"mel_input", DataType::float32, {1, 128, 100}}};
    g.outputs = {{"audio_features", DataType::float32, {13, kHidden}}};
    std::vector<std::int64_t> frames;
    std::vector<float> bases;
    for (int i = 0; i < 13; ++i) {
        frames.push_back(8 * i);
        bases.push_back(float(kQuietWordBase + i));
    }
    g.initializers = {int64Initializer("frames", {13}, frames),
                      floatInitializer("zero", {}, {0.0f}),
                      floatInitializer("sixteen", {}, {16.0f}),
                      floatInitializer("bases", {1, 13}, bases),
                      int64Initializer("column", {2}, {13, 1}),
                      floatInitializer("ones", {13, 1}, std::vector<float>(13, 1.0f)),
                      floatInitializer("rest", {13, kHidden - 2}, std::vector<float>(13 * (kHidden - 2), 0.0f))};
    // Shapes: ReduceMax over axis 1 without keepdims gives [1, 100], Gather [1, 13], bases
    // broadcast to [1, 13], Reshape [13, 1], and Concat along axis 1 gives [13, 1024].
    g.nodes = {
        {"ReduceMax", {"mel_input"}, {"loudest"}, {{"axes", std::nullopt, {1}}, {"keepdims", 0, {}}}},  // [1, 100]
        {"Gather", {"loudest", "frames"}, {"picked"}, {{"axis", 1, {}}}},                                  // [1, 13]
        {"Greater", {"picked", "zero"}, {"sound"}},
        {"Cast", {"sound"}, {"soundF"}, {{"to", 1, {}}}},
        {"Mul", {"soundF", "sixteen"}, {"shift"}},
        {"Add", {"shift", "bases"}, {"ids"}},
        {"Reshape", {"ids", "column"}, {"idColumn"}},
        {"Concat", {"idColumn", "ones", "rest"}, {"audio_features"}, {{"axis", 1, {}}}},
    };
    return g;
}

OnnxGraph qwen3DecoderGraph() {
    // Same queue step without the test-runtime checks: state travels in queue_in and positions_in
    // and comes back in queue_out and positions_out, with no said state.
    OnnxGraph g;
    g.inputs = {{"hidden_states", DataType::float32, {1, std::nullopt, kHidden}},
                {"position_cos", DataType::float32, {1, std::nullopt, kHead}},
                {"position_sin", DataType::float32, {1, std::nullopt, kHead}},
                {"attention_mask", DataType::float32, {1, 1, std::nullopt, std::nullopt}},
                {"queue_in", DataType::float32, {1, kQueue}},
                {"positions_in", DataType::float32, {1, 1}}};
    g.outputs = {{"logits", DataType::float32, {1, kVocab}},
                 {"queue_out", DataType::float32, {1, kQueue}},
                 {"positions_out", DataType::float32, {1, 1}}};
    g.initializers = {int64Initializer("rowsShape", {2}, {-1, kHidden}),
                      int64Initializer("idColumn", {}, {0}),
                      int64Initializer("markerColumn", {}, {1}),
                      floatInitializer("one", {}, {1.0f}),
                      floatInitializer("zero", {}, {0.0f}),
                      int64Initializer("flat", {1}, {-1}),
                      int64Initializer("queueShape", {1}, {kQueue}),
                      floatInitializer("empty", {kQueue}, std::vector<float>(kQueue, 0.0f)),
                      int64Initializer("s0", {1}, {0}),
                      int64Initializer("s1", {1}, {1}),
                      int64Initializer("s513", {1}, {kQueue + 1}),
                      int64Initializer("queueOutShape", {2}, {1, kQueue}),
                      floatInitializer("end", {1}, {float(kEnd)}),
                      floatInitializer("limit", {}, {float(kVocab)}),
                      int64Initializer("logitsShape", {2}, {1, kVocab}),
                      int64Initializer("lengthIndex", {}, {1})};
    // Rows are flattened to [L, 1024] and columns 0 and 1 gathered; NonZero finds the rows whose
    // marker equals 1. Their ids + 1 precede the queue and 512 zeros; element 0 is emitted and
    // elements 1..512 become queue_out. Where picks kEnd for an emitted 0 and otherwise emitted
    // minus 1. The logits are -(v - token)² over Range 0..151935, and positions_out adds the fed
    // row count L.
    g.nodes = {
        {"Reshape", {"hidden_states", "rowsShape"}, {"rows"}},
        {"Gather", {"rows", "idColumn"}, {"ids"}, {{"axis", 1, {}}}},
        {"Gather", {"rows", "markerColumn"}, {"markers"}, {{"axis", 1, {}}}},
        {"Equal", {"markers", "one"}, {"isAudio"}},
        {"NonZero", {"isAudio"}, {"audioAt2"}},
        {"Reshape", {"audioAt2", "flat"}, {"audioAt"}},
        {"Gather", {"ids", "audioAt"}, {"audioIds"}, {{"axis", 0, {}}}},
        {"Add", {"audioIds", "one"}, {"fed"}},
        {"Reshape", {"queue_in", "queueShape"}, {"queue"}},
        {"Concat", {"fed", "queue", "empty"}, {"combined"}, {{"axis", 0, {}}}},
        {"Slice", {"combined", "s0", "s1"}, {"emit"}},
        {"Slice", {"combined", "s1", "s513"}, {"rest"}},
        {"Reshape", {"rest", "queueOutShape"}, {"queue_out"}},
        {"Equal", {"emit", "zero"}, {"isEmpty"}},
        {"Sub", {"emit", "one"}, {"saidId"}},
        {"Where", {"isEmpty", "end", "saidId"}, {"token"}},
        {"Range", {"zero", "limit", "one"}, {"vocabulary"}},
        {"Sub", {"vocabulary", "token"}, {"distance"}},
        {"Mul", {"distance", "distance"}, {"squared"}},
        {"Neg", {"squared"}, {"scores"}},
        {"Reshape", {"scores", "logitsShape"}, {"logits"}},
        {"Shape", {"hidden_states"}, {"shape"}},
        {"Gather", {"shape", "lengthIndex"}, {"length"}, {{"axis", 0, {}}}},
        {"Cast", {"length"}, {"lengthF"}, {{"to", 1, {}}}},
        {"Add", {"positions_in", "lengthF"}, {"positions_out"}},
    };
    return g;
}

Status writeQwen3OnnxFolder(const fs::path& folder) {
    fs::create_directories(folder);
    // Both graphs are stored as user bundles carrying the same feature descriptions as the
    // test-runtime folder.
    if (auto s = writeUserBundle(folder / "qwen3_asr_audio_encoder_v2.mlmodelc", qwen3EncoderGraph(),
                                 qwen3EncoderDescription());
        !s)
        return s;
    // This decoder description has no said state, matching the graph's inputs and outputs.
    ModelDescription decoder;
    decoder.inputs = decoderInputs();
    decoder.outputs = {arrayFeature("logits", DataType::float32, {1, kVocab})};
    decoder.states = {stateFeature("queue", {1, kQueue}), stateFeature("positions", {1, 1})};
    // Names the ONNX file and pairs each decoder state with the graph input it is read from and
    // the output it is written to.
    const std::string options =
        R"({"model":"model.onnx","states":{"queue":{"input":"queue_in","output":"queue_out"},)"
        R"("positions":{"input":"positions_in","output":"positions_out"}}})";
    if (auto s = writeUserBundle(folder / "qwen3_asr_decoder_stateful.mlmodelc", qwen3DecoderGraph(), decoder, options);
        !s)
        return s;
    if (auto s = writeQwen3EmbeddingFile(folder / "qwen3_asr_embeddings.bin", qwen3StandardRows()); !s) return s;
    return writeQwen3Vocabulary(folder / "vocab.json");
}

// Space-separated words made of kind and index, from first to first + count - 1. Example: ('q', 3,
// 2) gives "q2 q3 q4", and count 0 gives an empty string.
std::string qwen3Words(char kind, int count, int first) {
    std::string text;
    for (int i = first; i < first + count; ++i) {
        if (!text.empty()) text += ' ';
        text += fmt::format("{}{}", kind, i);
    }
    return text;
}

}  // namespace auralith::testing
