#pragma once

// Generated graphs with the interfaces of the published single-graph Kokoro
// exports (names, element types, ranks as each publishes them), whose audio
// follows from their inputs: T padded ids at speed s give floor(T · 300 / s)
// samples of a 440 Hz tone whose amplitude is the mean of the style row. So
// a missing pad, a wrong speed conversion or a wrong sample rate shows in the
// length (and the duration), and a wrong style row in the amplitude.

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Auralith/foundation/PublishedModels.h"
#include "platform/ml/OnnxModelWriter.h"

namespace auralith::testing {

enum class KokoroExport {
    onnxCommunity,   // input_ids, style, speed float32 -> waveform [N]
    kokoroOnnx,      // tokens, style, speed float32 -> waveform [N] (the first output)
    sherpaOnnx,      // tokens, style, speed float32 -> audio [1, N] (fed by position)
    kokoroOnnxInt32, // input_ids, style, speed int32 -> waveform [N], duration int64 [T]
};

inline constexpr double kSamplesPerId = 300.0;
inline constexpr double kToneHz = 440.0;

// The sample count the generated graphs give for T padded ids at `speed`
// (as the graph receives it).
inline std::int64_t kokoroGraphSamples(std::int64_t paddedIds, double speed) {
    return static_cast<std::int64_t>(std::floor(static_cast<double>(paddedIds) * kSamplesPerId / speed));
}

inline platform::ml::OnnxGraph kokoroExportGraph(KokoroExport which) {
    using platform::ml::DataType;
    using platform::ml::OnnxAttribute;
    const auto open = std::nullopt;
    const bool tokens = which == KokoroExport::kokoroOnnx || which == KokoroExport::sherpaOnnx;
    const DataType speedType = which == KokoroExport::kokoroOnnxInt32 ? DataType::int32 : DataType::float32;
    const std::string ids = tokens ? "tokens" : "input_ids";
    const std::string audio = which == KokoroExport::sherpaOnnx ? "audio" : "waveform";
    const auto castTo = [](DataType t) {
        return OnnxAttribute{"to", t == DataType::float32 ? 1 : t == DataType::int64 ? 7 : 6, {}, nullptr};
    };
    platform::ml::OnnxGraph g;
    g.inputs = {{ids, DataType::int64, {1, open}}, {"style", DataType::float32, {1, 256}}, {"speed", speedType, {1}}};
    if (which == KokoroExport::sherpaOnnx)
        g.outputs = {{audio, DataType::float32, {1, open}}};
    else
        g.outputs = {{audio, DataType::float32, {open}}};
    if (which == KokoroExport::kokoroOnnxInt32) g.outputs.push_back({"duration", DataType::int64, {open}});
    g.initializers = {platform::ml::int64Initializer("one", {}, {1}),
                      platform::ml::floatInitializer("per_id", {}, {static_cast<float>(kSamplesPerId)}),
                      platform::ml::floatInitializer("zero_f", {}, {0.0f}),
                      platform::ml::floatInitializer("one_f", {}, {1.0f}),
                      platform::ml::floatInitializer("omega", {}, {static_cast<float>(2.0 * M_PI * kToneHz / 24000.0)}),
                      platform::ml::int64Initializer("axis0", {1}, {0}),
                      platform::ml::int64Initializer("shape_out", {which == KokoroExport::sherpaOnnx ? 2 : 1},
                                                     which == KokoroExport::sherpaOnnx
                                                         ? std::vector<std::int64_t>{1, -1}
                                                         : std::vector<std::int64_t>{-1}),
                      platform::ml::int64Initializer("flat", {1}, {-1})};
    std::string speed = "speed";
    if (speedType != DataType::float32) {
        g.nodes.push_back({"Cast", {"speed"}, {"speed_f"}, {castTo(DataType::float32)}});
        speed = "speed_f";
    }
    g.nodes.push_back({"Shape", {ids}, {"ids_shape"}, {}});
    g.nodes.push_back({"Gather", {"ids_shape", "one"}, {"t"}, {OnnxAttribute{"axis", 0, {}, nullptr}}});
    g.nodes.push_back({"Cast", {"t"}, {"t_f"}, {castTo(DataType::float32)}});
    g.nodes.push_back({"Mul", {"t_f", "per_id"}, {"t_scaled"}, {}});
    g.nodes.push_back({"Div", {"t_scaled", speed}, {"n_1"}, {}});
    g.nodes.push_back({"Floor", {"n_1"}, {"n_floor"}, {}});
    g.nodes.push_back({"Squeeze", {"n_floor", "axis0"}, {"n"}, {}});
    g.nodes.push_back({"Range", {"zero_f", "n", "one_f"}, {"positions"}, {}});
    g.nodes.push_back({"Mul", {"positions", "omega"}, {"phase"}, {}});
    g.nodes.push_back({"Sin", {"phase"}, {"tone"}, {}});
    g.nodes.push_back({"ReduceMean", {"style"}, {"amplitude"},
                       {OnnxAttribute{"axes", std::nullopt, {1}, nullptr}, OnnxAttribute{"keepdims", 1, {}, nullptr}}});
    g.nodes.push_back({"Mul", {"tone", "amplitude"}, {"scaled"}, {}});
    g.nodes.push_back({"Reshape", {"scaled", "shape_out"}, {audio}, {}});
    if (which == KokoroExport::kokoroOnnxInt32) g.nodes.push_back({"Reshape", {ids, "flat"}, {"duration"}, {}});
    return g;
}

// A vocabulary of the published alphabet's common symbols (pad "$" = 0), as
// a tokenizer's JSON, a configuration's "vocab" or "<phoneme> <id>" lines.
inline const std::vector<std::pair<std::string, int>>& kokoroTestVocabulary() {
    static const std::vector<std::pair<std::string, int>> entries = [] {
        std::vector<std::pair<std::string, int>> out = {{"$", 0}, {";", 1}, {":", 2}, {",", 3}, {".", 4}, {"!", 5},
                                                        {"?", 6}, {"—", 9}, {"…", 10}, {"\"", 11}, {"(", 12},
                                                        {")", 13}, {" ", 16}, {"\u0303", 17}};
        int id = 20;
        for (const char* s : {"A", "I", "O", "Q", "S", "T", "W", "Y", "ᵊ", "a", "b", "d", "e", "f", "h", "i", "j", "k",
                              "l", "m", "n", "o", "p", "r", "s", "t", "u", "v", "w", "z", "ɑ", "ɐ", "ɒ", "æ", "ð", "ʤ",
                              "ə", "ɚ", "ɛ", "ɜ", "ɡ", "ɪ", "ŋ", "ɔ", "θ", "ɹ", "ɾ", "ʃ", "ʧ", "ʊ", "ʌ", "ʒ", "ʔ",
                              "ˈ", "ˌ", "ː", "ᵻ"})
            out.emplace_back(s, id++);
        return out;
    }();
    return entries;
}

enum class VocabularyFormat { tokenizerJson, configJson, tokensTxt };

inline std::string kokoroVocabularyFile(VocabularyFormat format) {
    std::string body;
    if (format == VocabularyFormat::tokensTxt) {
        for (const auto& [symbol, id] : kokoroTestVocabulary()) body += symbol + " " + std::to_string(id) + "\n";
        return body;
    }
    for (const auto& [symbol, id] : kokoroTestVocabulary()) {
        if (!body.empty()) body += ",";
        body += "\"" + (symbol == "\"" ? std::string("\\\"") : symbol) + "\":" + std::to_string(id);
    }
    return format == VocabularyFormat::tokenizerJson
               ? R"({"version":"1.0","normalizer":null,"model":{"vocab":{)" + body + "}}}"
               : R"({"istftnet":{},"n_token":178,"vocab":{)" + body + "}}";
}

// A voice pack whose row r holds the value (r + 1) / 1024 throughout, so the
// style's mean names the row; `speakers` packs in a row make a voices.bin.
inline std::string kokoroRowPackBytes(int speakers = 1, float speakerStep = 1.0f) {
    std::vector<float> values;
    values.reserve(static_cast<std::size_t>(speakers) * 510 * 256);
    for (int s = 0; s < speakers; ++s)
        for (int r = 0; r < 510; ++r)
            for (int k = 0; k < 256; ++k) values.push_back(static_cast<float>(r + 1) / 1024.0f + speakerStep * s);
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
}

// A published single-graph voice's files by path, as a hub would serve them:
// the onnx-community stand-in graph and its tokenizer vocabulary.
inline std::map<std::string, std::string> kokoroStandInFiles(const PublishedModel& row) {
    std::map<std::string, std::string> contents;
    for (const auto& file : row.files)
        contents[file.path] = file.role == PublishedFileRole::vocabulary
                                  ? kokoroVocabularyFile(VocabularyFormat::tokenizerJson)
                                  : platform::ml::onnxModelBytes(kokoroExportGraph(KokoroExport::onnxCommunity));
    return contents;
}

}  // namespace auralith::testing
