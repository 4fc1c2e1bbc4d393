/*
 * Builds a small ONNX graph for each Kokoro stage whose arithmetic matches the test fakes, then
 * writes a whole cache folder of those graphs as runtime bundles. There are also helpers to read
 * and compare WAV samples. writeKokoroAneOnnxFolder calls kokoroOnnxStage for every entry of
 * allKokoroAneStages. It saves each graph as model.onnx beside a bundle manifest that names the
 * ONNX runtime, and then adds the vocabulary and one voice pack. A test renders speech through
 * these bundles and through the fakes, and compares the results with wavSamples and
 * largestSampleDifference.
 */
#pragma once

// The seven Kokoro stages as tiny generated ONNX graphs that compute what the
// test runtime's fakes compute (KokoroAneTestModels.h), with 64-bit integer
// inputs, half-float tensors between stages and sizes known only at run time.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Auralith/tts/kokoro-ane/testing/KokoroAneModels.h"
#include "platform/ml/OnnxModelRuntime.h"
#include "platform/ml/OnnxModelWriter.h"
#include "platform/values/Bytes.h"

namespace auralith::testmodels {

// Builds the graph for one stage. The three axis initializers ax0, ax1 and ax2 are set before the
// switch, and each case then adds its own inputs, outputs, initializers and nodes. Where a case
// assigns g.nodes, that assignment must come before any call to column, because column appends a
// Slice node that the assignment would otherwise wipe out.
inline platform::ml::OnnxGraph kokoroOnnxStage(KokoroAneStage stage) {
    using namespace platform::ml;
    // Element-type codes for the Cast node's "to" attribute. Every cast helper converts to
    // float32, and kInt64 is used only to turn the boolean "done" mask into countable integers.
    constexpr std::int64_t kFloat = 1;  // ONNX's FLOAT for Cast
    constexpr std::int64_t kInt64 = 7;
    const auto i64 = DataType::int64, f16 = DataType::float16, f32 = DataType::float32;
    // A graph input or output whose dims may hold `any` (an empty optional), which leaves that
    // dimension open until run time.
    const auto open = [](std::string name, DataType type, std::vector<std::optional<std::int64_t>> dims) {
        return OnnxTensorInfo{std::move(name), type, std::move(dims)};
    };
    const auto node = [](std::string op, std::vector<std::string> in, std::string out,
                         std::vector<OnnxAttribute> attrs = {}) {
        return OnnxNode{std::move(op), std::move(in), {std::move(out)}, std::move(attrs)};
    };
    const auto attr = [](std::string name, std::int64_t v) { return OnnxAttribute{std::move(name), v, {}}; };
    // Every stage input that is half-float or int64 passes through this cast first, so all later
    // arithmetic, and every declared output, is float32.
    const auto cast = [&](std::string in, std::string out) { return node("Cast", {std::move(in)}, std::move(out), {attr("to", kFloat)}); };
    // The empty optional used for the token and frame dimensions, whose size is known only when
    // the graph runs.
    const std::optional<std::int64_t> any;
    OnnxGraph g;
    // Column k of a [1, 128] style as [1, 1].
    const auto column = [&](const std::string& style, int k, const std::string& out) {
        g.initializers.push_back(int64Initializer(out + "_s", {1}, {k}));
        g.initializers.push_back(int64Initializer(out + "_e", {1}, {k + 1}));
        g.nodes.push_back(node("Slice", {style, out + "_s", out + "_e", "ax1"}, out));
    };
    // This assignment replaces any initializers already present, so it must run before any case
    // pushes its own or calls column.
    g.initializers = {int64Initializer("ax0", {1}, {0}), int64Initializer("ax1", {1}, {1}),
                      int64Initializer("ax2", {1}, {2})};
    switch (stage) {
        case KokoroAneStage::albert:
            // bert_dur is float(input_ids × attention_mask) with a trailing axis added, [1,T]
            // becoming [1,T,1], so masked tokens give 0.
            g.inputs = {open("input_ids", i64, {1, any}), open("attention_mask", i64, {1, any})};
            g.outputs = {open("bert_dur", f32, {1, any, 1})};
            g.nodes = {node("Mul", {"input_ids", "attention_mask"}, "m"), cast("m", "mf"),
                       node("Unsqueeze", {"mf", "ax2"}, "bert_dur")};
            break;
        case KokoroAneStage::postAlbert:
            g.inputs = {open("bert_dur", f16, {1, any, 1}), open("input_ids", i64, {1, any}),
                        open("style_s", f16, {1, any}), open("speed", f16, {1}), open("attention_mask", i64, {1, any})};
            // From a per-token value b, duration = fmod(b, 3) + 1. So d has columns b + style[0]
            // and speed, and t_en is the ids as floats, shaped [1,1,T]. For example, id 5 gives 5
            // mod 3 = 2, so the duration is 3.
            g.outputs = {open("duration", f32, {1, any}), open("d", f32, {1, any, 2}), open("t_en", f32, {1, 1, any})};
            g.initializers.push_back(floatInitializer("three", {1}, {3.0f}));
            g.initializers.push_back(floatInitializer("one", {1}, {1.0f}));
            g.initializers.push_back(floatInitializer("zero", {1}, {0.0f}));
            // Mod on floating inputs needs fmod=1 in ONNX. For a non-negative b the result lies in
            // 0..2, so each duration lies in 1..3.
            g.nodes = {cast("bert_dur", "bf"), node("Squeeze", {"bf", "ax2"}, "b"),
                       node("Mod", {"b", "three"}, "bm", {attr("fmod", 1)}), node("Add", {"bm", "one"}, "duration"),
                       cast("style_s", "sf")};
            column("sf", 0, "s0");
            // b × 0 builds a zero tensor of b's shape [1,T,1], so adding the one-element speed
            // fills the second column for every token before the Concat on axis 2.
            for (auto& n : std::vector<OnnxNode>{
                     node("Add", {"bf", "s0"}, "dcol0"), cast("speed", "spf"), node("Mul", {"bf", "zero"}, "zeros"),
                     node("Add", {"zeros", "spf"}, "dcol1"), node("Concat", {"dcol0", "dcol1"}, "d", {attr("axis", 2)}),
                     cast("input_ids", "idf"), node("Unsqueeze", {"idf", "ax1"}, "t_en")})
                g.nodes.push_back(n);
            break;
        case KokoroAneStage::alignment:
            // Expands tokens to frames. Each frame gets the t_en value of the token that covers
            // it, and asr adds the first token's speed cell from d to every frame.
            g.inputs = {open("pred_dur", i64, {1, any}), open("d", f16, {1, any, any}), open("t_en", f16, {1, 1, any})};
            g.outputs = {open("en", f32, {1, 1, any}), open("asr", f32, {1, 1, any})};
            // CumSum's axis and Range's start and step must be scalars, so these are rank-0
            // initializers with an empty shape.
            g.initializers.push_back(int64Initializer("axis1", {}, {1}));
            g.initializers.push_back(int64Initializer("zero_i", {}, {0}));
            g.initializers.push_back(int64Initializer("one_i", {}, {1}));
            // d_s, d_e and d_ax slice axis 1 over [0,1) and axis 2 over [1,2), which picks
            // d[0,0,1], the speed column of the first token, as a [1,1,1] tensor.
            g.initializers.push_back(int64Initializer("d_s", {2}, {0, 1}));
            g.initializers.push_back(int64Initializer("d_e", {2}, {1, 2}));
            g.initializers.push_back(int64Initializer("d_ax", {2}, {1, 2}));
            // The ends are the cumulative durations, and with no axes input ReduceSum adds every
            // duration into a scalar total. Frame f is counted against each token end ≤ f, and
            // that count is the index of the token covering f. For durations [2,1], the ends are
            // [2,3] and the total is 3, so frames 0, 1 and 2 map to tokens 0, 0 and 1.
            g.nodes = {
                node("CumSum", {"pred_dur", "axis1"}, "ends2"),
                node("Squeeze", {"ends2", "ax0"}, "ends"),
                node("ReduceSum", {"pred_dur"}, "total", {attr("keepdims", 0)}),
                node("Range", {"zero_i", "total", "one_i"}, "frames"),
                node("Unsqueeze", {"frames", "ax1"}, "frameCol"),
                node("LessOrEqual", {"ends", "frameCol"}, "done"),
                node("Cast", {"done"}, "doneI", {attr("to", kInt64)}),
                node("ReduceSum", {"doneI", "ax1"}, "token", {attr("keepdims", 0)}),
                cast("t_en", "tf"),
                node("Gather", {"tf", "token"}, "en", {attr("axis", 2)}),
                cast("d", "df"),
                node("Slice", {"df", "d_s", "d_e", "d_ax"}, "speedCell"),
                node("Add", {"en", "speedCell"}, "asr"),
            };
            break;
        case KokoroAneStage::prosody:
            // Both outputs are [1,F] after the middle axis is squeezed: F0 = en + style[0] and N =
            // en × 0.5.
            g.inputs = {open("en", f16, {1, 1, any}), open("style_s", f16, {1, any})};
            g.outputs = {open("F0", f32, {1, any}), open("N", f32, {1, any})};
            g.initializers.push_back(floatInitializer("half", {1}, {0.5f}));
            g.nodes = {cast("en", "ef"), node("Squeeze", {"ef", "ax1"}, "e"), cast("style_s", "sf")};
            column("sf", 0, "s0");
            g.nodes.push_back(node("Add", {"e", "s0"}, "F0"));
            g.nodes.push_back(node("Mul", {"e", "half"}, "N"));
            break;
        case KokoroAneStage::noise:
            // Both inputs here are already float32, so no casts are needed. The outputs are F0 +
            // timbre[0] and F0 − timbre[1].
            g.inputs = {open("F0_curve", f32, {1, any}), open("style_timbre", f32, {1, any})};
            g.outputs = {open("x_source_0", f32, {1, any}), open("x_source_1", f32, {1, any})};
            column("style_timbre", 0, "t0");
            column("style_timbre", 1, "t1");
            g.nodes.push_back(node("Add", {"F0_curve", "t0"}, "x_source_0"));
            g.nodes.push_back(node("Sub", {"F0_curve", "t1"}, "x_source_1"));
            break;
        case KokoroAneStage::vocoder:
            // All six inputs are cast to float32 and combined as x_pre = x0 + x1 + N − F0 + asr +
            // timbre[2], every term being [1,F] or broadcast from [1,1].
            g.inputs = {open("asr", f16, {1, 1, any}),        open("F0_curve", f16, {1, any}),
                        open("N_pred", f16, {1, any}),        open("x_source_0", f16, {1, any}),
                        open("x_source_1", f16, {1, any}),    open("style_timbre", f16, {1, any})};
            g.outputs = {open("x_pre", f32, {1, any})};
            g.nodes = {cast("asr", "a3"), node("Squeeze", {"a3", "ax1"}, "a"), cast("F0_curve", "f"), cast("N_pred", "n"),
                       cast("x_source_0", "x0"), cast("x_source_1", "x1"), cast("style_timbre", "tf")};
            column("tf", 2, "t2");
            for (auto& n : std::vector<OnnxNode>{node("Add", {"x0", "x1"}, "s1"), node("Add", {"s1", "n"}, "s2"),
                                                 node("Sub", {"s2", "f"}, "s3"), node("Add", {"s3", "a"}, "s4"),
                                                 node("Add", {"s4", "t2"}, "x_pre")})
                g.nodes.push_back(n);
            break;
        case KokoroAneStage::tail: {
            // Each frame value x becomes a sine of 10x + 100 Hz, stepped by hz·2π/24000 per
            // position, over kKokoroSamplesPerFrame positions and scaled by 0.5. It is then
            // flattened from [1,F,P] to [1,F·P], so the audio holds P samples per frame with
            // magnitude at most 0.5. For example, x = 0 gives 100 Hz.
            g.inputs = {open("x_pre", f32, {1, any})};
            g.outputs = {open("audio", f32, {1, any})};
            std::vector<float> positions;
            // The positions 0 to P−1 within one frame, which multiply the per-frame phase step.
            for (std::int64_t i = 0; i < kKokoroSamplesPerFrame; ++i) positions.push_back(static_cast<float>(i));
            g.initializers.push_back(floatInitializer("ten", {1}, {10.0f}));
            g.initializers.push_back(floatInitializer("hundred", {1}, {100.0f}));
            g.initializers.push_back(floatInitializer("radians", {1}, {static_cast<float>(2 * M_PI / 24000.0)}));
            g.initializers.push_back(floatInitializer("positions", {kKokoroSamplesPerFrame}, positions));
            g.initializers.push_back(floatInitializer("half", {1}, {0.5f}));
            // Reshape target {1, −1}, which keeps the batch dimension of 1 and folds the frames
            // and positions into one axis.
            g.initializers.push_back(int64Initializer("flat", {2}, {1, -1}));
            g.nodes = {node("Mul", {"x_pre", "ten"}, "tx"),          node("Add", {"tx", "hundred"}, "hz"),
                       node("Mul", {"hz", "radians"}, "step"),       node("Unsqueeze", {"step", "ax2"}, "stepCol"),
                       node("Mul", {"stepCol", "positions"}, "phase"), node("Sin", {"phase"}, "wave"),
                       node("Mul", {"wave", "half"}, "scaled"),      node("Reshape", {"scaled", "flat"}, "audio")};
            break;
        }
    }
    return g;
}

// The English cache folder with the seven ONNX stages, "vocab.json" and "af_heart.bin".
inline platform::Status writeKokoroAneOnnxFolder(const std::filesystem::path& folder) {
    using namespace platform::ml;
    // Each stage gets a bundle folder named by modelFileName that holds model.onnx and a manifest.
    // The first failing write is returned, and nothing after it is written.
    std::filesystem::create_directories(folder);
    for (const auto stage : allKokoroAneStages) {
        const auto bundle = folder / std::string(modelFileName(stage));
        std::filesystem::create_directories(bundle);
        if (auto written = writeOnnxModel(bundle / "model.onnx", kokoroOnnxStage(stage)); !written) return written;
        // The bundle is described with int64 ids and points the ONNX runtime at model.onnx with
        // one intra-op thread.
        if (auto written = writeModelBundle(bundle, kokoroStageDescription(stage, DataType::int64), kOnnxRuntimeName,
                                            R"({"model": "model.onnx", "intraOpThreads": 1})");
            !written)
            return written;
    }
    // The vocabulary and the af_heart voice pack are written only after every stage bundle has
    // succeeded.
    std::ofstream(folder / "vocab.json") << kokoroVocabJson();
    std::ofstream(folder / "af_heart.bin", std::ios::binary) << kokoroVoicePackBytes(0.0f);
    return platform::ok();
}

// The 16-bit samples of a WAV from the manager (after its 44-byte header).
inline std::vector<int> wavSamples(const platform::Bytes& wav) {
    // Reads little-endian 16-bit samples from byte 44 onward. A trailing odd byte is dropped, and
    // a WAV of 45 bytes or fewer gives no samples. For example, bytes 0xFF 0xFF become −1 through
    // the int16 cast.
    std::vector<int> samples;
    for (std::size_t i = 44; i + 1 < wav.size(); i += 2)
        samples.push_back(static_cast<std::int16_t>(wav[i] | (wav[i + 1] << 8)));
    return samples;
}

// The largest difference between samples at the same place (both of one length).
inline int largestSampleDifference(const std::vector<int>& a, const std::vector<int>& b) {
    // Compares only up to the shorter length, and two empty vectors give 0.
    int worst = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

}  // namespace auralith::testmodels
