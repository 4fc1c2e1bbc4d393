/*
 * Supplies fake PocketTTS model behaviours, bundle descriptions and constant files so tests can
 * load a whole language pack without real weights. registerPackFakes binds behaviour names to
 * lambdas on a TestModelRuntime, and writeFakePack writes bundles naming those same behaviours, so
 * a test does both for one runtime before loading the pack. A PackControls shared through a
 * shared_ptr is read and updated by the LM step lambda on each call. Through it a test sets the
 * end-of-speech logit and sees which positions were fed. writeFakeConstants and writeFakeVoice add
 * the raw binaries, tokenizer model and safetensors voices that a pack folder holds.
 */
#pragma once

// A fake PocketTTS language pack for tests, on the ml layer's test runtime.
// The four models compute outputs with meaning, so wrong wiring shows:
//
//   cond_step / LM step: every cache comes back as it went in, every position
//     comes back + 1 (caches "new_cache_<N>_...", outputs in a shuffled order);
//     the LM step's transformer output holds layer 0's position, and its
//     end-of-speech logit is eosLogit(call), by default rising by 1 per call.
//   flow_decoder: velocity 0, so a latent is the noise it started from.
//   mimi_decoder: audio is latent[0] repeated, except samples 1 and 2, which
//     hold element 0 of the states "attn0_cache" and "conv0_prev"; every
//     state output is its input + 1. "conv0_prev" is fed by "var_9", and a
//     decoy "var_12" of the same shape holds the input − 100.

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Auralith/tts/pockettts/testing/PocketTtsModels.h"
#include "Auralith/tts/pockettts/testing/SentencePieceModels.h"
#include "platform/ml/TestModelRuntime.h"

namespace auralith::testmodels {

// Behaviour names written into the bundles; the runtime finds the registered lambda by this name,
// so a bundle and its registration must use the same constant.
inline constexpr const char* kCondStepFake = "pockettts-cond-step";
inline constexpr const char* kFlowLMFake = "pockettts-flowlm-step";
inline constexpr const char* kFlowDecoderFake = "pockettts-flow-decoder";
inline constexpr const char* kMimiDecoderFake = "pockettts-mimi-decoder";
inline constexpr const char* kMimiDecoderF16Fake = "pockettts-mimi-decoder-f16";

struct PackControls {
    // Post-incremented by each LM step call, so the first call since a reset reads the logit for
    // 0.
    std::atomic<int> lmCalls{0};
    // The LM step's end-of-speech logit at its n-th call (from 0) since the last reset.
    std::function<float(int)> eosLogit = [](int call) { return -4.5f + static_cast<float>(call) - 10.0f; };
    // Element 0 of layer 0's position at each LM step call since the last reset.
    std::vector<float> lmPositions;
    // The call at which the default logit first passes -4.0.
    void crossAt(int call) {
        // Gives -4.5 at call − 1 and -3.5 at call, so the logit crosses -4.0 exactly there;
        // crossAt(3) yields -5.5, -4.5, -3.5 for calls 1, 2, 3.
        eosLogit = [call](int n) { return -4.5f + static_cast<float>(n - call) + 1.0f; };
    }
};

// Inputs come in pairs per layer, "cache<i>" then "position<i>", the names the step lambda reads
// back.
inline std::vector<platform::ml::FeatureDescription> layerInputs(int layers) {
    std::vector<platform::ml::FeatureDescription> inputs;
    for (int i = 0; i < layers; ++i) {
        inputs.push_back(floatArray({"cache" + std::to_string(i), {2, 1, 512, 16, 64}}));
        inputs.push_back(floatArray({"position" + std::to_string(i), {1}}));
    }
    return inputs;
}

// The flow LM step takes a 32-wide sequence and the BOS embedding, the conditioning step a
// 1024-wide vector. Both then take the per-layer inputs, and their outputs are declared in the
// fixed shuffled order, so that order carries no meaning.
inline platform::ml::ModelDescription stepModelDescription(int layers, bool flowLM) {
    platform::ml::ModelDescription d;
    if (flowLM) {
        d.inputs = {floatArray({"sequence", {1, 1, 32}}), floatArray({"bos_emb", {32}})};
    } else {
        d.inputs = {floatArray({"conditioning", {1, 1, 1024}})};
    }
    for (auto& f : layerInputs(layers)) d.inputs.push_back(f);
    for (const auto& o : shuffled(stepModelOutputs(layers, flowLM))) d.outputs.push_back(floatArray(o));
    return d;
}

inline platform::ml::ModelDescription flowDecoderDescription() {
    platform::ml::ModelDescription d;
    d.inputs = {floatArray({"transformer_out", {1, 1024}}), floatArray({"latent", {1, 32}}), floatArray({"s", {1, 1}}),
                floatArray({"t", {1, 1}})};
    d.outputs = {floatArray({"velocity", {1, 32}})};
    return d;
}

// Two states, one fed back under its own name and one by "var_9", plus the decoy. Audio is
// declared float16 when halfAudio is set, so the pack's audio reading is tried with both types.
inline platform::ml::ModelDescription mimiFakeDescription(bool halfAudio) {
    using platform::ml::DataType;
    platform::ml::ModelDescription d;
    d.inputs = {floatArray({"latent", {1, 32}}), floatArray({"attn0_cache", {1, 3}}), floatArray({"conv0_prev", {1, 3}})};
    d.outputs = {floatArray({"var_9", {1, 3}}), floatArray({"attn0_cache", {1, 3}}),
                 floatArray({"audio", {1, 1, 1920}}, halfAudio ? DataType::float16 : DataType::float32),
                 floatArray({"var_12", {1, 3}})};
    return d;
}

// Returns a new array of the input's shape and type holding each logical element plus `add`; an
// allocation failure from make is passed back as it is.
inline platform::Result<platform::ml::MultiArray> plusOne(const platform::ml::MultiArray& in, double add = 1.0) {
    auto out = platform::ml::MultiArray::make(in.shape(), in.dataType());
    if (!out) return out;
    for (std::int64_t i = 0; i < in.count(); ++i) out->setLogical(i, in.getLogical(i) + add);
    return out;
}

inline void registerPackFakes(platform::ml::TestModelRuntime& runtime, int layers,
                              std::shared_ptr<PackControls> controls) {
    using namespace platform::ml;
    // Makes the step lambda for either model; both capture the same controls and layer count, and
    // only the flow LM one records positions and emits an end-of-speech logit.
    auto stepBehaviour = [layers, controls](bool flowLM) {
        return [layers, controls, flowLM](const TestPrediction& p) -> platform::Result<FeatureMap> {
            // Recorded before any output is made, so the position is pushed even if the call later
            // fails.
            if (flowLM) controls->lmPositions.push_back(static_cast<float>(p.input("position0").get(0)));
            FeatureMap out;
            for (int i = 0; i < layers; ++i) {
                // The cache name's number is 2i + 1, as in stepModelOutputs; each cache goes back
                // unchanged, while each position goes back one higher, so 4 becomes 5.
                out.emplace("new_cache_" + std::to_string(2 * i + 1) + "_internal_tensor_assign_2",
                            p.input("cache" + std::to_string(i)));
                auto position = plusOne(p.input("position" + std::to_string(i)));
                if (!position) return platform::fail(position.error());
                out.emplace("new_position_" + std::to_string(i), *position);
            }
            auto transformer = MultiArray::make({1, 1, 1024}, DataType::float32);
            auto hidden = MultiArray::make({1, 1, 32}, DataType::float32);
            // If either allocation fails, a default Error is returned.
            if (!transformer || !hidden) return platform::fail(platform::Error{});
            // Every transformer value is layer 0's position, so a reader of transformer_out sees
            // which call produced it.
            for (std::int64_t k = 0; k < 1024; ++k) transformer->set(k, p.input("position0").get(0));
            out.emplace("transformer_out", *transformer);
            out.emplace("hidden", *hidden);
            if (flowLM) {
                auto eos = MultiArray::make({1, 1, 1}, DataType::float32);
                if (!eos) return platform::fail(eos.error());
                // Reads the logit for the current count, then advances the count.
                eos->set(0, controls->eosLogit(controls->lmCalls++));
                out.emplace("eos_logit", *eos);
            }
            return out;
        };
    };
    runtime.registerBehaviour(kCondStepFake, stepBehaviour(false));
    runtime.registerBehaviour(kFlowLMFake, stepBehaviour(true));
    // Velocity is the array exactly as make returns it; nothing is set in it.
    runtime.registerBehaviour(kFlowDecoderFake, [](const TestPrediction&) -> platform::Result<FeatureMap> {
        auto v = MultiArray::make({1, 32}, DataType::float32);
        if (!v) return platform::fail(v.error());
        return FeatureMap{{"velocity", *v}};
    });
    auto mimi = [](bool half) {
        return [half](const TestPrediction& p) -> platform::Result<FeatureMap> {
            const auto latent = p.input("latent");
            const auto attn = p.input("attn0_cache");
            const auto conv = p.input("conv0_prev");
            auto audio = MultiArray::make({1, 1, 1920}, half ? DataType::float16 : DataType::float32);
            if (!audio) return platform::fail(audio.error());
            for (std::int64_t k = 0; k < 1920; ++k) audio->set(k, latent.get(0));
            audio->set(1, attn.get(0));
            audio->set(2, conv.get(0));
            auto attnNext = plusOne(attn);
            auto convNext = plusOne(conv);
            // With conv0_prev starting at 0, correct pairing feeds back 1, while a decoder that
            // pairs it with var_12 feeds back -100, and sample 2 of the next frame shows which.
            auto decoy = plusOne(conv, -100.0);
            if (!attnNext || !convNext || !decoy) return platform::fail(platform::Error{});
            return FeatureMap{{"audio", *audio}, {"attn0_cache", *attnNext}, {"var_9", *convNext}, {"var_12", *decoy}};
        };
    };
    // The two Mimi behaviours differ only in the type of the audio array.
    runtime.registerBehaviour(kMimiDecoderFake, mimi(false));
    runtime.registerBehaviour(kMimiDecoderF16Fake, mimi(true));
}

// Creates the parent folders and writes the bytes raw, replacing any earlier file of that name.
inline void writeBytes(const std::filesystem::path& file, const void* data, std::size_t size) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Tokens: "▁" 0, "▁H" 1, letters by themselves; the table row t holds t + 0.5.
inline void writeFakeConstants(const std::filesystem::path& languageDirectory, int tableRows = 64) {
    // Pieces: the mark is id 0 at -1, then a 1, d 2, e 3, h 4, H 5, l 6, o 7, r 8, w 9, W 10, .
    // 11, ? 12, each at -2; the default 64 table rows cover all 13 ids.
    const auto folder = languageDirectory / "constants_bin";
    std::vector<float> bos(32);
    // BOS values 0, 0.25, ..., 7.75, written as 128 raw bytes in host byte order.
    for (int i = 0; i < 32; ++i) bos[i] = 0.25f * static_cast<float>(i);
    writeBytes(folder / "bos_emb.bin", bos.data(), bos.size() * 4);
    std::vector<float> table(static_cast<std::size_t>(tableRows) * 1024);
    // i / 1024 is the row, so row 2 holds 2.5 in all 1024 columns.
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<float>(i / 1024) + 0.5f;
    writeBytes(folder / "text_embed_table.bin", table.data(), table.size() * 4);
    std::vector<std::pair<std::string, float>> pieces{{"\u2581", -1.0f}};
    for (const char* letter : {"a", "d", "e", "h", "H", "l", "o", "r", "w", "W", ".", "?"})
        pieces.emplace_back(letter, -2.0f);
    const auto model = auralith::testing::modelBytes(pieces);
    writeBytes(folder / "tokenizer.model", model.data(), model.size());
}

// The four bundles and the constants of a pack; the LM step under both file names.
inline platform::Status writeFakePack(const std::filesystem::path& languageDirectory, int layers,
                                      bool halfMimiAudio = false) {
    using platform::ml::writeTestModelBundle;
    // The initializer list writes all five bundles before the loop checks any status. The first
    // failure is returned, and writeFakeConstants runs only if none failed.
    for (auto status : {writeTestModelBundle(languageDirectory / "cond_step.mlmodelc",
                                             stepModelDescription(layers, false), kCondStepFake),
                        writeTestModelBundle(languageDirectory / "flowlm_step.mlmodelc",
                                             stepModelDescription(layers, true), kFlowLMFake),
                        writeTestModelBundle(languageDirectory / "flowlm_stepv2.mlmodelc",
                                             stepModelDescription(layers, true), kFlowLMFake),
                        writeTestModelBundle(languageDirectory / "flow_decoder.mlmodelc", flowDecoderDescription(),
                                             kFlowDecoderFake),
                        writeTestModelBundle(languageDirectory / "mimi_decoder.mlmodelc",
                                             mimiFakeDescription(halfMimiAudio),
                                             halfMimiAudio ? kMimiDecoderF16Fake : kMimiDecoderFake)})
        if (!status) return status;
    writeFakeConstants(languageDirectory);
    return platform::ok();
}

}  // namespace auralith::testmodels

namespace auralith::testmodels {

// "<name>.safetensors" in the pack's constants_bin: `layers` layers of
// `positions` cached positions, each holding 1, 2, 3, ... and offset `positions`.
inline void writeFakeVoice(const std::filesystem::path& languageDirectory, const std::string& name, int layers,
                           int positions = 1) {
    // Builds a safetensors file: 8 bytes of header length in host byte order, the JSON header,
    // then the data block, whose offsets the header gives from the block's start.
    std::string header = "{";
    std::string data;
    for (int i = 0; i < layers; ++i) {
        const std::string prefix = "\"transformer.layers." + std::to_string(i) + ".self_attn/";
        const std::size_t begin = data.size();
        // 2048 × positions floats match the declared shape [2, 1, positions, 16, 64].
        for (int k = 0; k < 2048 * positions; ++k) {
            const float v = static_cast<float>(k + 1);
            data.append(reinterpret_cast<const char*>(&v), 4);
        }
        const std::size_t middle = data.size();
        const std::int64_t offset = positions;
        data.append(reinterpret_cast<const char*>(&offset), 8);
        // With positions 1, layer 0's cache spans data bytes 0 to 8192 and its offset 8192 to
        // 8200, so layer 1 begins at 8200.
        header += (i ? "," : "") + prefix + "cache\":{\"dtype\":\"F32\",\"shape\":[2,1," + std::to_string(positions) +
                  ",16,64],\"data_offsets\":[" +
                  std::to_string(begin) + "," + std::to_string(middle) + "]}," + prefix +
                  "offset\":{\"dtype\":\"I64\",\"shape\":[1],\"data_offsets\":[" + std::to_string(middle) + "," +
                  std::to_string(data.size()) + "]}";
    }
    header += "}";
    // Eight zero bytes reserve the length field, which the memcpy fills before the header and data
    // are appended.
    std::string file(8, '\0');
    const std::uint64_t length = header.size();
    std::memcpy(file.data(), &length, 8);
    file += header + data;
    writeBytes(languageDirectory / "constants_bin" / (name + ".safetensors"), file.data(), file.size());
}

}  // namespace auralith::testmodels
