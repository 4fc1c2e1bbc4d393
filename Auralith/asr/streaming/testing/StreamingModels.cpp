/*
 * Provides the fake streaming EOU encoder on the test runtime and an ONNX graph that computes the
 * same token rows and cache updates, plus writers for the encoder, prediction and joint bundles.
 * The fake reads the chunk counter from cache_last_channel_len and checks that the time, channel
 * and pre-encode caches hold what the previous call returned. To make that check possible it
 * records, in the shared FakeEouEncoder, the channel value the next call must receive. Each call
 * adds the mean of its mel input to the channel and pre-encode caches, and 1 to the time cache and
 * the length. The graph does the same updates without the checks, with int64 lengths and output
 * names mapped through the bundle options.
 */
#include "Auralith/asr/streaming/testing/StreamingModels.h"

#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/ml/OnnxModelRuntime.h"

namespace auralith::testing {

namespace fs = std::filesystem;
using namespace platform::ml;
using platform::Result;

namespace {

// Every contract breach is reported as a generic ML error whose text starts with "fake encoder: ".
platform::Error fakeError(std::string why) { return mlError(MLErrorCode::generic, "fake encoder: " + std::move(why)); }

// The single value every element holds, or nothing when they differ.
std::optional<double> uniformValue(const MultiArray& a) {
    // Elements are compared after conversion to float, the precision in which plus() writes
    // float32 caches.
    const auto values = a.toFloats();
    if (values.empty()) return std::nullopt;
    for (float v : values)
        if (v != values.front()) return std::nullopt;
    return values.front();
}

MultiArray plus(const MultiArray& a, double amount) {
    auto out = MultiArray::make(a.shape(), a.dataType());
    const auto n = a.count();
    for (std::int64_t i = 0; i < n; ++i) {
        // Float32 operands and their sum are taken in single precision, so the fake's cache values
        // follow the float32 arithmetic of the graph's Add; other types add in double.
        if (a.dataType() == DataType::float32)
            out->setLogical(i, static_cast<float>(static_cast<float>(a.getLogical(i)) + static_cast<float>(amount)));
        else
            out->setLogical(i, a.getLogical(i) + amount);
    }
    return *out;
}

}  // namespace

int eouFramesPerChunk(StreamingChunkSize size) { return encoderFrames(size) + 1; }

int defaultEouToken(int chunk, int frame, StreamingChunkSize size) {
    // Ids run on without gaps across chunks: with F frames per chunk, chunk c frame t gets 1 + cF
    // + t, so chunk 0 holds 1 … F and chunk 1 starts at F + 1.
    return 1 + chunk * eouFramesPerChunk(size) + frame;
}

ModelDescription eouEncoderDescription(StreamingChunkSize size) {
    const auto& caches = EncoderCacheManager::parakeetEouCaches();
    ModelDescription d;
    // Every shape is fixed: 128 mel bins by melFrames(size) for the signal, preEncodeCache(size)
    // frames for the pre-encode cache, and the cache shapes from parakeetEouCaches.
    d.inputs = {arrayFeature("audio_signal", DataType::float32, {1, 128, melFrames(size)}),
                arrayFeature("audio_length", DataType::int32, {1}),
                arrayFeature("pre_cache", DataType::float32, {1, 128, preEncodeCache(size)}),
                arrayFeature("cache_last_channel", DataType::float32, caches.channelShape),
                arrayFeature("cache_last_time", DataType::float32, caches.timeShape),
                arrayFeature("cache_last_channel_len", DataType::int32, caches.lenShape)};
    d.outputs = {arrayFeature("encoded_output", DataType::float32, {1, kEouFeatureSize, eouFramesPerChunk(size)}),
                 arrayFeature("new_pre_cache", DataType::float32, {1, 128, preEncodeCache(size)}),
                 arrayFeature("new_cache_last_channel", DataType::float32, caches.channelShape),
                 arrayFeature("new_cache_last_time", DataType::float32, caches.timeShape),
                 arrayFeature("new_cache_last_channel_len", DataType::int32, caches.lenShape)};
    return d;
}

TestBehaviour fakeEouEncoder(StreamingChunkSize size, std::shared_ptr<FakeEouEncoder> state) {
    return [size, state](const TestPrediction& call) -> Result<FeatureMap> {
        const auto audio = call.input("audio_signal");
        // audio_length must equal the signal's frame count, dimension 2.
        if (call.input("audio_length").getLogical(0) != static_cast<double>(audio.shape()[2]))
            return platform::fail(fakeError("audio_length is not the frame count"));
        // The counter comes from the length input, because the channel cache grows by a mean and
        // not by 1.
        const int counter = static_cast<int>(call.input("cache_last_channel_len").getLogical(0));
        const auto time = uniformValue(call.input("cache_last_time"));
        if (!time || *time != counter) return platform::fail(fakeError("the time cache is not the previous output"));
        // Counter 0 expects caches that are uniformly 0. Any later counter expects the channel
        // value stored by the call for counter − 1, and a counter that no call produced fails.
        double expected = 0;
        {
            std::lock_guard lock(state->mutex);
            if (counter > 0) {
                auto it = state->meanSumAfter.find(counter);
                if (it == state->meanSumAfter.end()) return platform::fail(fakeError("no chunk gave this counter"));
                expected = it->second;
            }
        }
        // pre_cache gets the same +mean each call as the channel cache, so both must stay uniform
        // at the stored value, within 1e-3.
        for (const char* name : {"cache_last_channel", "pre_cache"}) {
            const auto value = uniformValue(call.input(name));
            if (!value || std::abs(*value - expected) > 1e-3)
                return platform::fail(fakeError(std::string(name) + " is not the previous output"));
        }
        double sum = 0;
        const auto features = audio.toFloats();
        for (float v : features) sum += v;
        // The mean is taken over every feature of the chunk's mel input.
        const float mean = static_cast<float>(sum / static_cast<double>(features.size()));

        const int frames = eouFramesPerChunk(size);
        std::vector<EouFrame> script;
        EouScript scriptFn;
        {
            std::lock_guard lock(state->mutex);
            scriptFn = state->script;
            state->counters.push_back(counter);
        }
        if (scriptFn) {
            script = scriptFn(counter);
        } else {
            // The default frames carry the token in row 0 and 0 in row 1.
            for (int t = 0; t < frames; ++t) script.push_back({defaultEouToken(counter, t, size), 0});
        }
        auto encoded = MultiArray::make({1, kEouFeatureSize, frames}, DataType::float32);
        for (int t = 0; t < frames; ++t) {
            // Frames past the script's end get EouFrame{}; script entries beyond the frame count
            // are ignored.
            const EouFrame f = t < static_cast<int>(script.size()) ? script[static_cast<std::size_t>(t)] : EouFrame{};
            encoded->setAt({0, 0, t}, f.first);
            encoded->setAt({0, 1, t}, f.second);
        }
        // The channel's first element is stored as the expectation for counter + 1, replacing any
        // earlier call's with the same counter. Counter 0 with mean 2.5 stores 2.5 for counter 1;
        // a next chunk with mean 1.5 stores 4.0 for counter 2.
        auto newChannel = plus(call.input("cache_last_channel"), mean);
        {
            std::lock_guard lock(state->mutex);
            state->meanSumAfter[counter + 1] = newChannel.getLogical(0);
        }
        return FeatureMap{{"encoded_output", *encoded},
                          {"new_pre_cache", plus(call.input("pre_cache"), mean)},
                          {"new_cache_last_channel", newChannel},
                          {"new_cache_last_time", plus(call.input("cache_last_time"), 1)},
                          {"new_cache_last_channel_len", plus(call.input("cache_last_channel_len"), 1)}};
    };
}

void writeEouVocab(const fs::path& folder, int count) {
    fs::create_directories(folder);
    nlohmann::ordered_json vocab = nlohmann::ordered_json::object();
    // Ids 1 through count get a piece; id 0 gets none.
    for (int id = 1; id <= count; ++id) vocab[std::to_string(id)] = "\u2581w" + std::to_string(id);
    std::ofstream(folder / "vocab.json") << vocab.dump();
}

std::shared_ptr<FakeEouEncoder> installFakeEouModels(TestModelRuntime& runtime, const fs::path& folder,
                                                     StreamingChunkSize size) {
    // Only the encoder uses the returned state; the prediction and joint behaviours hold none of
    // it, and the bundle write statuses are discarded.
    auto state = std::make_shared<FakeEouEncoder>();
    runtime.registerBehaviour("eou_encoder", fakeEouEncoder(size, state));
    runtime.registerBehaviour("eou_prediction", toyLstm);
    runtime.registerBehaviour("eou_joint", toyJoint(kEouBlank, false));
    (void)writeTestModelBundle(folder / "streaming_encoder.mlmodelc", eouEncoderDescription(size), "eou_encoder");
    (void)writeTestModelBundle(folder / "decoder.mlmodelc", predictionDescription(1), "eou_prediction");
    (void)writeTestModelBundle(folder / "joint_decision.mlmodelc", jointDescription(kEouFeatureSize, false),
                               "eou_joint");
    writeEouVocab(folder);
    return state;
}

OnnxGraph eouEncoderGraph(StreamingChunkSize size) {
    const auto& caches = EncoderCacheManager::parakeetEouCaches();
    const int frames = eouFramesPerChunk(size);
    // Wraps every fixed size in an optional, the graph's dimension type.
    auto dims = [](const std::vector<std::int64_t>& shape) {
        std::vector<std::optional<std::int64_t>> d;
        for (auto v : shape) d.emplace_back(v);
        return d;
    };
    OnnxGraph g;
    g.inputs = {{"audio_signal", DataType::float32, {1, 128, melFrames(size)}},
                {"audio_length", DataType::int64, {1}},
                {"pre_cache", DataType::float32, {1, 128, preEncodeCache(size)}},
                {"cache_last_channel", DataType::float32, dims(caches.channelShape)},
                {"cache_last_time", DataType::float32, dims(caches.timeShape)},
                {"cache_last_channel_len", DataType::int64, {1}}};
    g.outputs = {{"encoder_out", DataType::float32, {1, kEouFeatureSize, frames}},
                 {"pre_cache_next", DataType::float32, {1, 128, preEncodeCache(size)}},
                 {"cache_last_channel_next", DataType::float32, dims(caches.channelShape)},
                 {"cache_last_time_next", DataType::float32, dims(caches.timeShape)},
                 {"cache_last_channel_len_next", DataType::int64, {1}}};
    // steps hold 1 … F; adding counter · F gives defaultEouToken(counter, t) for each frame.
    std::vector<float> steps;
    for (int t = 0; t < frames; ++t) steps.push_back(static_cast<float>(1 + t));
    g.initializers = {floatInitializer("one_f", {1}, {1.0f}),
                      int64Initializer("one_i", {1}, {1}),
                      floatInitializer("frames_f", {1}, {static_cast<float>(frames)}),
                      floatInitializer("steps", {1, frames}, steps),
                      floatInitializer("other_rows", {kEouFeatureSize - 1, frames},
                                       std::vector<float>(static_cast<std::size_t>((kEouFeatureSize - 1) * frames), 0.0f)),
                      int64Initializer("encoded_shape", {3}, {1, kEouFeatureSize, frames})};
    // ReduceMean over all axes equals the fake's mean, and that one scalar is added to both
    // pre_cache and the channel cache.
    g.nodes = {{"ReduceMean", {"audio_signal"}, {"mean"}, {{"keepdims", 0, {}}}},
               {"Add", {"pre_cache", "mean"}, {"pre_cache_next"}},
               {"Add", {"cache_last_channel", "mean"}, {"cache_last_channel_next"}},
               {"Add", {"cache_last_time", "one_f"}, {"cache_last_time_next"}},
               {"Add", {"cache_last_channel_len", "one_i"}, {"cache_last_channel_len_next"}},
               {"Cast", {"cache_last_channel_len"}, {"counter"}, {{"to", 1, {}}}},  // to float
               {"Mul", {"counter", "frames_f"}, {"base"}},
               {"Add", {"steps", "base"}, {"tokens"}},
               {"Concat", {"tokens", "other_rows"}, {"rows"}, {{"axis", 0, {}}}},
               {"Reshape", {"rows", "encoded_shape"}, {"encoder_out"}}};
    return g;
}

namespace {

platform::Status writeOnnxBundle(const fs::path& bundle, const OnnxGraph& graph, const ModelDescription& description,
                                 nlohmann::ordered_json options) {
    fs::create_directories(bundle);
    // The bundle holds model.onnx, and the options gain the model file name and one intra-op
    // thread.
    if (auto s = writeOnnxModel(bundle / "model.onnx", graph); !s) return s;
    options["model"] = "model.onnx";
    options["intraOpThreads"] = 1;
    return writeModelBundle(bundle, description, kOnnxRuntimeName, options.dump());
}

}  // namespace

platform::Status writeOnnxEouModels(const fs::path& folder, StreamingChunkSize size) {
    // outputs maps each description name to the graph output that feeds it; types marks the three
    // lengths as int64 while the description lists them as int32.
    const nlohmann::ordered_json encoderOptions{
        {"outputs",
         {{"encoded_output", "encoder_out"},
          {"new_pre_cache", "pre_cache_next"},
          {"new_cache_last_channel", "cache_last_channel_next"},
          {"new_cache_last_time", "cache_last_time_next"},
          {"new_cache_last_channel_len", "cache_last_channel_len_next"}}},
        {"types", {{"audio_length", "int64"}, {"cache_last_channel_len", "int64"}, {"new_cache_last_channel_len", "int64"}}}};
    // The first failing bundle's status is returned; the vocabulary write is not checked.
    if (auto s = writeOnnxBundle(folder / "streaming_encoder.mlmodelc", eouEncoderGraph(size),
                                 eouEncoderDescription(size), encoderOptions);
        !s)
        return s;
    if (auto s = writeOnnxBundle(folder / "decoder.mlmodelc", toyLstmGraph(), predictionDescription(1),
                                 nlohmann::ordered_json::object());
        !s)
        return s;
    if (auto s = writeOnnxBundle(folder / "joint_decision.mlmodelc", toyJointGraph(kEouFeatureSize, kEouBlank),
                                 jointDescription(kEouFeatureSize, false), nlohmann::ordered_json::object());
        !s)
        return s;
    writeEouVocab(folder);
    return platform::ok();
}

}  // namespace auralith::testing
