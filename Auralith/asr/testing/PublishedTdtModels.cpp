/*
 * Builds tiny ONNX graphs that stand in for published TDT models, plus the scripted inputs and
 * expected results the tests compare against. scriptedEncoderOutput lays each frame's script into
 * encoder rows: row 0 holds one more than the tokens consumed before the frame, rows 1–10 hold up
 * to ten tokens, and rows 11–20 hold their duration classes. The joint subtracts row 0 from the
 * prediction network's run counter to pick the slot to emit, so it follows the script only while
 * the decoder consumes tokens in step with expectedDecode. The decoder, joiner and fused graphs
 * share one prediction subgraph and one joint subgraph. writePublishedBundle stores any graph with
 * a manifest naming the ONNX runtime.
 */
#include "Auralith/asr/testing/PublishedTdtModels.h"

#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/ml/OnnxModelRuntime.h"

namespace auralith::testing {

using namespace platform::ml;

namespace {

// Tokens sit in rows 1 to kSlots of a frame, so kSlots + 1 must not exceed kDurationSlot.
constexpr int kSlots = 10;       // tokens one frame may give
constexpr int kDurationSlot = 11;  // e[11 + j]: the duration class of token j
constexpr int kDurations = 5;
// Logit for the chosen token and duration class; every other class scores 0, so the choice is
// unambiguous.
constexpr float kOn = 20.0f;

// A nullopt dimension is left dynamic in the graph signature, as for the batch and time axes
// below.
OnnxTensorInfo tensor(std::string name, DataType type, std::vector<std::optional<std::int64_t>> dims) {
    return {std::move(name), type, std::move(dims)};
}

// The toy LSTM: count and last token in layer 0 of the first state, the
// tokens' sum in the second; `layer0` is [N, 640, 1].
void appendPrediction(OnnxGraph& g, const std::string& targets, const std::string& hIn, const std::string& cIn,
                      const std::string& hOut, const std::string& cOut, const std::string& layer0) {
    // Yields h_out = h_in · keep + one0 + one1 · token: element 0 gains one per run, element 1 is
    // replaced by the token, and c's element 0 accumulates the tokens. Because the masks broadcast
    // over [2, N, 640], both layers change alike. The "p_" names keep these initializers apart
    // from the joint's "j_" ones in the fused graph.
    std::vector<float> one0(640, 0.0f), one1(640, 0.0f), keep(640, 1.0f);
    one0[0] = 1;
    one1[1] = 1;
    keep[1] = 0;
    g.initializers.push_back(floatInitializer("p_one0", {1, 1, 640}, one0));
    g.initializers.push_back(floatInitializer("p_one1", {1, 1, 640}, one1));
    g.initializers.push_back(floatInitializer("p_keep", {1, 1, 640}, keep));
    g.initializers.push_back(int64Initializer("p_token_shape", {3}, {1, 1, 1}));
    g.initializers.push_back(int64Initializer("p_l_start", {1}, {0}));
    g.initializers.push_back(int64Initializer("p_l_end", {1}, {1}));
    g.initializers.push_back(int64Initializer("p_l_axis", {1}, {0}));
    // The token is reshaped to [1, 1, 1] so it broadcasts over the state. Transposing the sliced
    // layer [1, N, 640] with perm {1, 2, 0} gives the [N, 640, 1] layout the joint reads.
    const std::vector<OnnxNode> nodes = {
        {"Cast", {targets}, {"p_token_f"}, {{"to", 1, {}}}},
        {"Reshape", {"p_token_f", "p_token_shape"}, {"p_token"}},
        {"Mul", {hIn, "p_keep"}, {"p_h_kept"}},
        {"Add", {"p_h_kept", "p_one0"}, {"p_h_counted"}},
        {"Mul", {"p_one1", "p_token"}, {"p_token_slot"}},
        {"Add", {"p_h_counted", "p_token_slot"}, {hOut}},
        {"Mul", {"p_one0", "p_token"}, {"p_token_sum"}},
        {"Add", {cIn, "p_token_sum"}, {cOut}},
        {"Slice", {hOut, "p_l_start", "p_l_end", "p_l_axis"}, {"p_layer0"}},
        {"Transpose", {"p_layer0"}, {layer0}, {{"perm", std::nullopt, {1, 2, 0}}}},
    };
    // Appends after any nodes already in the graph; the caller decides the overall order.
    g.nodes.insert(g.nodes.end(), nodes.begin(), nodes.end());
}

// The scripted joint of the header on the frame `encoder` [N, 1024, 1] and
// the prediction output `decoder` [N, 640, 1], scores to `scores`.
void appendJoint(OnnxGraph& g, const std::string& encoder, const std::string& decoder, const std::string& scores,
                 int tokenCount, bool checkCount) {
    // -1 flattens encoder and decoder frames to vectors, so a scalar index of 0 reads row 0 or
    // element 0.
    g.initializers.push_back(int64Initializer("j_flat", {1}, {-1}));
    g.initializers.push_back(int64Initializer("j_one_shape", {1}, {1}));
    g.initializers.push_back(int64Initializer("j_zero_index", {}, {0}));
    g.initializers.push_back(floatInitializer("j_low", {}, {-0.5f}));
    g.initializers.push_back(floatInitializer("j_high", {}, {kSlots - 0.5f}));
    g.initializers.push_back(floatInitializer("j_min", {}, {0.0f}));
    g.initializers.push_back(floatInitializer("j_max", {}, {kSlots - 1.0f}));
    g.initializers.push_back(int64Initializer("j_token_offset", {}, {1}));
    g.initializers.push_back(int64Initializer("j_duration_offset", {}, {kDurationSlot}));
    // An out-of-range slot emits kWrongToken with duration class 1, so a decode that drifts from
    // the script shows in the transcript.
    g.initializers.push_back(floatInitializer("j_wrong", {}, {static_cast<float>(kWrongToken)}));
    g.initializers.push_back(floatInitializer("j_one", {}, {1.0f}));
    g.initializers.push_back(floatInitializer("j_zero", {}, {0.0f}));
    g.initializers.push_back(int64Initializer("j_token_depth", {}, {tokenCount}));
    g.initializers.push_back(int64Initializer("j_duration_depth", {}, {kDurations}));
    g.initializers.push_back(floatInitializer("j_values", {2}, {0.0f, kOn}));
    // Token scores followed by the kDurations duration scores, as a single [1, 1, 1, C] result.
    g.initializers.push_back(int64Initializer("j_scores_shape", {4}, {1, 1, 1, tokenCount + kDurations}));
    std::vector<OnnxNode> nodes = {
        {"Reshape", {encoder, "j_flat"}, {"j_e"}},
        {"Reshape", {decoder, "j_flat"}, {"j_d"}},
    };
    // The slot is the prediction counter minus the encoder's row 0. Example: row 0 = 3 and counter
    // = 4 selects slot 1, the frame's second token. Without the check, slot 0 is always used.
    if (checkCount) {
        nodes.push_back({"Gather", {"j_d", "j_zero_index"}, {"j_count"}, {{"axis", 0, {}}}});
        nodes.push_back({"Gather", {"j_e", "j_zero_index"}, {"j_expected"}, {{"axis", 0, {}}}});
        nodes.push_back({"Sub", {"j_count", "j_expected"}, {"j_slot"}});
    } else {
        nodes.push_back({"Identity", {"j_zero"}, {"j_slot"}});
    }
    // Validity is tested before clipping. Clipping only keeps the Gather indices inside rows 1–10
    // and 11–20, while an invalid slot is still replaced by j_wrong and j_one. Cast "to" 7 is the
    // ONNX int64 type.
    const std::vector<OnnxNode> rest = {
        {"Greater", {"j_slot", "j_low"}, {"j_above"}},
        {"Less", {"j_slot", "j_high"}, {"j_below"}},
        {"And", {"j_above", "j_below"}, {"j_valid"}},
        {"Clip", {"j_slot", "j_min", "j_max"}, {"j_clipped"}},
        {"Cast", {"j_clipped"}, {"j_index"}, {{"to", 7, {}}}},
        {"Add", {"j_index", "j_token_offset"}, {"j_token_index"}},
        {"Add", {"j_index", "j_duration_offset"}, {"j_duration_index"}},
        {"Gather", {"j_e", "j_token_index"}, {"j_token_scripted"}, {{"axis", 0, {}}}},
        {"Gather", {"j_e", "j_duration_index"}, {"j_duration_scripted"}, {{"axis", 0, {}}}},
        {"Where", {"j_valid", "j_token_scripted", "j_wrong"}, {"j_token_f"}},
        {"Where", {"j_valid", "j_duration_scripted", "j_one"}, {"j_duration_f"}},
        {"Cast", {"j_token_f"}, {"j_token_scalar"}, {{"to", 7, {}}}},
        {"Cast", {"j_duration_f"}, {"j_duration_scalar"}, {{"to", 7, {}}}},
        {"Reshape", {"j_token_scalar", "j_one_shape"}, {"j_token"}},
        {"Reshape", {"j_duration_scalar", "j_one_shape"}, {"j_duration"}},
        {"OneHot", {"j_token", "j_token_depth", "j_values"}, {"j_token_scores"}},
        {"OneHot", {"j_duration", "j_duration_depth", "j_values"}, {"j_duration_scores"}},
        {"Concat", {"j_token_scores", "j_duration_scores"}, {"j_all"}, {{"axis", 1, {}}}},
        {"Reshape", {"j_all", "j_scores_shape"}, {scores}},
    };
    // The slot nodes must come before the nodes that read j_slot.
    nodes.insert(nodes.end(), rest.begin(), rest.end());
    g.nodes.insert(g.nodes.end(), nodes.begin(), nodes.end());
}

}  // namespace

// Returns [1, kPublishedHidden, frames] and leaves unset rows as they come from MultiArray::make.
// consumedBefore offsets row 0 by the tokens an earlier window already consumed.
MultiArray scriptedEncoderOutput(const std::vector<ScriptedFrame>& frames, int tokenCount, int consumedBefore) {
    const auto n = static_cast<std::int64_t>(frames.size());
    auto out = *MultiArray::make({1, kPublishedHidden, n}, DataType::float32);
    // Unused slots hold the last id, the vocabulary's <blk>.
    const int blank = tokenCount - 1;
    // Tokens emitted before each frame in a correct decode.
    const ScriptedDecode decode = expectedDecode(frames);
    for (std::int64_t t = 0; t < n; ++t) {
        // Counts the tokens expectedDecode emits on frames before t. Frames the decode skips are
        // filled in as well but never read.
        int before = consumedBefore;
        for (int f : decode.frames)
            if (f < t) ++before;
        out.setAt({0, 0, t}, 1 + before);
        const auto& frame = frames[static_cast<std::size_t>(t)];
        for (int j = 0; j < kSlots; ++j) {
            const auto slot = static_cast<std::size_t>(j);
            const bool isToken = slot < frame.tokens.size();
            // Example: tokens {(7, 2)}, blankDuration 3 → row 1 = 7, row 11 = 2, row 2 = blank,
            // row 12 = 3, and later slots are blank with duration class 1.
            out.setAt({0, 1 + j, t}, isToken ? frame.tokens[slot].first : blank);
            out.setAt({0, kDurationSlot + j, t},
                      isToken ? frame.tokens[slot].second : (slot == frame.tokens.size() ? frame.blankDuration : 1));
        }
    }
    return out;
}

ScriptedDecode expectedDecode(const std::vector<ScriptedFrame>& frames, int maxSymbolsPerFrame) {
    // Duration classes map to themselves as frame counts.
    static constexpr int kBins[kDurations] = {0, 1, 2, 3, 4};
    ScriptedDecode d;
    const auto end = static_cast<int>(frames.size());
    int t = 0;
    // Simulates greedy TDT decoding. Each loop either emits a token or advances t, and
    // zero-duration tokens are bounded by the frame's list, so the loop ends.
    while (t < end) {
        const auto& frame = frames[static_cast<std::size_t>(t)];
        int emitted = 0;
        for (;;) {
            if (static_cast<std::size_t>(emitted) >= frame.tokens.size()) {
                // A blank of duration class 0 still moves on one frame, so the decode cannot
                // stall.
                t += std::max(1, kBins[frame.blankDuration]);
                break;
            }
            const auto [token, durationClass] = frame.tokens[static_cast<std::size_t>(emitted)];
            const int duration = kBins[durationClass];
            d.tokens.push_back(token);
            d.frames.push_back(t);
            d.durations.push_back(duration);
            // Reaching the symbol cap moves on duration + 1 frames. Example: a cap of 2 and a
            // second token of duration 0 on frame 4 resume at frame 5.
            if (++emitted == maxSymbolsPerFrame) {
                t += duration + 1;
                break;
            }
            // Duration 0 keeps the decode on this frame for the next scripted token.
            if (duration > 0) {
                t += duration;
                break;
            }
        }
    }
    return d;
}

// A decoder with its own input and output names: the state pair passes through the toy LSTM, and
// "outputs" is layer 0 as [N, 640, 1].
OnnxGraph sherpaDecoderGraph() {
    OnnxGraph g;
    g.inputs = {tensor("targets", DataType::int32, {std::nullopt, 1}),
                tensor("target_length", DataType::int32, {std::nullopt}),
                tensor("states.1", DataType::float32, {2, std::nullopt, 640}),
                tensor("onnx::Slice_3", DataType::float32, {2, std::nullopt, 640})};
    g.outputs = {tensor("outputs", DataType::float32, {std::nullopt, 640, 1}),
                 tensor("prednet_lengths", DataType::int32, {std::nullopt}),
                 tensor("states", DataType::float32, {2, std::nullopt, 640}),
                 tensor("162", DataType::float32, {2, std::nullopt, 640})};
    appendPrediction(g, "targets", "states.1", "onnx::Slice_3", "states", "162", "outputs");
    // The lengths output echoes target_length unchanged.
    g.nodes.push_back({"Identity", {"target_length"}, {"prednet_lengths"}});
    return g;
}

// The declared output has a dynamic batch, but the joint's final reshape always yields batch 1.
OnnxGraph sherpaJoinerGraph(int tokenCount, bool checkCount) {
    OnnxGraph g;
    g.inputs = {tensor("encoder_outputs", DataType::float32, {std::nullopt, kPublishedHidden, 1}),
                tensor("decoder_outputs", DataType::float32, {std::nullopt, 640, 1})};
    g.outputs = {tensor("outputs", DataType::float32, {std::nullopt, 1, 1, tokenCount + kDurations})};
    appendJoint(g, "encoder_outputs", "decoder_outputs", "outputs", tokenCount, checkCount);
    return g;
}

// Runs the prediction step and the joint in one call. The new states and the scores come out
// together, and "f_prediction" links the two subgraphs.
OnnxGraph fusedDecoderJointGraph(int tokenCount, bool checkCount) {
    OnnxGraph g;
    g.inputs = {tensor("encoder_outputs", DataType::float32, {std::nullopt, kPublishedHidden, 1}),
                tensor("targets", DataType::int32, {std::nullopt, 1}),
                tensor("target_length", DataType::int32, {std::nullopt}),
                tensor("input_states_1", DataType::float32, {2, std::nullopt, 640}),
                tensor("input_states_2", DataType::float32, {2, std::nullopt, 640})};
    g.outputs = {tensor("outputs", DataType::float32, {std::nullopt, std::nullopt, std::nullopt, tokenCount + kDurations}),
                 tensor("prednet_lengths", DataType::int32, {std::nullopt}),
                 tensor("output_states_1", DataType::float32, {2, std::nullopt, 640}),
                 tensor("output_states_2", DataType::float32, {2, std::nullopt, 640})};
    appendPrediction(g, "targets", "input_states_1", "input_states_2", "output_states_1", "output_states_2",
                     "f_prediction");
    appendJoint(g, "encoder_outputs", "f_prediction", "outputs", tokenCount, checkCount);
    g.nodes.push_back({"Identity", {"target_length"}, {"prednet_lengths"}});
    return g;
}

// For T feature frames, gives ceil(T / 8) frames, as (T + 7) / 8 in int64. A frame i with i mod
// every == 2 carries firstToken + (i / every) mod 20, and every other frame is blank. Row 0 is
// zero, and row 11 gives slot 0 duration class 1. Example: every = 4, firstToken = 10 → frames 2,
// 6 and 10 carry 10, 11 and 12.
OnnxGraph publishedEncoderGraph(int tokenCount, int firstToken, int every) {
    OnnxGraph g;
    g.inputs = {tensor("audio_signal", DataType::float32, {std::nullopt, 128, std::nullopt}),
                tensor("length", DataType::int64, {std::nullopt})};
    g.outputs = {tensor("outputs", DataType::float32, {std::nullopt, kPublishedHidden, std::nullopt}),
                 tensor("encoded_lengths", DataType::int64, {std::nullopt})};
    g.initializers = {
        int64Initializer("e_time_axis", {1}, {2}),       int64Initializer("e_zero", {}, {0}),
        int64Initializer("e_one", {}, {1}),              int64Initializer("e_seven", {}, {7}),
        int64Initializer("e_eight", {}, {8}),            int64Initializer("e_every", {}, {every}),
        int64Initializer("e_at", {}, {2}),               int64Initializer("e_twenty", {}, {20}),
        int64Initializer("e_first", {}, {firstToken}),   floatInitializer("e_blank", {}, {float(tokenCount - 1)}),
        floatInitializer("e_zero_f", {}, {0.0f}),        floatInitializer("e_one_f", {}, {1.0f}),
        int64Initializer("e_row_axis", {2}, {0, 1}),
        int64Initializer("e_pad_slots", {6}, {0, 0, 0, 0, kDurationSlot - 2, 0}),
        int64Initializer("e_pad_rest", {6}, {0, 0, 0, 0, kPublishedHidden - kDurationSlot - 1, 0}),
        int64Initializer("e_seven_1", {1}, {7}),         int64Initializer("e_eight_1", {1}, {8}),
    };
    // Both Pads fill with zeros: the first widens [1, 2, F] to rows 0–10, then Concat adds row 11,
    // and the second reaches kPublishedHidden rows.
    g.nodes = {
        {"Shape", {"audio_signal"}, {"e_shape"}},
        {"Gather", {"e_shape", "e_time_axis"}, {"e_t1"}, {{"axis", 0, {}}}},
        {"Squeeze", {"e_t1"}, {"e_t"}},
        {"Add", {"e_t", "e_seven"}, {"e_t7"}},
        {"Div", {"e_t7", "e_eight"}, {"e_frames"}},
        {"Range", {"e_zero", "e_frames", "e_one"}, {"e_index"}},
        {"Mod", {"e_index", "e_every"}, {"e_phase"}},
        {"Equal", {"e_phase", "e_at"}, {"e_is_token"}},
        {"Div", {"e_index", "e_every"}, {"e_group"}},
        {"Mod", {"e_group", "e_twenty"}, {"e_offset"}},
        {"Add", {"e_offset", "e_first"}, {"e_token_i"}},
        {"Cast", {"e_token_i"}, {"e_token_f"}, {{"to", 1, {}}}},
        {"Where", {"e_is_token", "e_token_f", "e_blank"}, {"e_row1"}},
        {"Cast", {"e_index"}, {"e_index_f"}, {{"to", 1, {}}}},
        {"Mul", {"e_index_f", "e_zero_f"}, {"e_row0"}},
        {"Add", {"e_row0", "e_one_f"}, {"e_row11"}},
        {"Unsqueeze", {"e_row0", "e_row_axis"}, {"e_r0"}},
        {"Unsqueeze", {"e_row1", "e_row_axis"}, {"e_r1"}},
        {"Unsqueeze", {"e_row11", "e_row_axis"}, {"e_r11"}},
        {"Concat", {"e_r0", "e_r1"}, {"e_head"}, {{"axis", 1, {}}}},
        {"Pad", {"e_head", "e_pad_slots"}, {"e_slots"}},
        {"Concat", {"e_slots", "e_r11"}, {"e_scripted"}, {{"axis", 1, {}}}},
        {"Pad", {"e_scripted", "e_pad_rest"}, {"outputs"}},
        {"Add", {"length", "e_seven_1"}, {"e_length7"}},
        {"Div", {"e_length7", "e_eight_1"}, {"encoded_lengths"}},
    };
    return g;
}

// One "piece id" line per id. Example: tokenCount 4, prefix "w" → "<unk> 0", "▁w1 1", "▁w2 2",
// "<blk> 3".
std::string publishedVocabulary(int tokenCount, const std::string& wordPrefix) {
    std::string text = "<unk> 0\n";
    for (int id = 1; id < tokenCount - 1; ++id)
        text += "\u2581" + wordPrefix + std::to_string(id) + " " + std::to_string(id) + "\n";
    text += "<blk> " + std::to_string(tokenCount - 1) + "\n";
    return text;
}

platform::Status writePublishedBundle(const std::filesystem::path& bundle, const OnnxGraph& graph,
                                      const std::string& fileName, int threads) {
    std::filesystem::create_directories(bundle);
    // A failed model write is returned before any manifest is written.
    if (auto written = writeOnnxModel(bundle / fileName, graph); !written) return written;
    nlohmann::ordered_json manifest;
    manifest["formatVersion"] = 1;
    manifest["kind"] = "compiled";
    manifest["runtime"] = kOnnxRuntimeName;
    // The manifest lists itself and the model file. ordered_json keeps the keys in the order they
    // are set here.
    manifest["files"] = {kManifestFileName, fileName};
    manifest["runtimeOptions"] = {{"model", fileName}, {"intraOpThreads", threads}};
    std::ofstream(bundle / kManifestFileName, std::ios::trunc) << manifest.dump(2);
    return platform::ok();
}

}  // namespace auralith::testing
