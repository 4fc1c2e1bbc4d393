#pragma once

// Fakes of the grapheme-to-phoneme models on the test runtime. Their outputs
// are computed from every input, so wrong wiring gives wrong answers.
//
// English ("g2p-encoder", "g2p-decoder"): the encoder passes its ids on as
// hidden states [1, n, 1]. The decoder reads k = last "position_ids" − 2 and
// checks that "decoder_input_ids" repeats hidden states 0 … k and that the
// last row of "causal_mask" leaves exactly m columns open; then it chooses
// hidden state k + 1 (so it echoes the word's ids and then the end id), or 0
// when anything disagrees. A script, when set, gives step s's last-row scores.
//
// Multilingual ("mg2p-encoder", "mg2p-decoder"): the encoder passes on its
// ids times the attention mask; the decoder's step s (m = s + 1, the input
// starting with 0) chooses the reply's byte s + 3, then 1. The reply is the
// word after the prompt's ": ", unless a reply is set.

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/TestModelRuntime.h"

namespace auralith::testmodels {

inline platform::ml::FeatureDescription growingFeature(std::string name, platform::ml::DataType type, int rank) {
    platform::ml::FeatureDescription f;
    f.name = std::move(name);
    platform::ml::MultiArrayConstraint c;
    c.dataType = type;
    c.shape = platform::ml::Shape(static_cast<std::size_t>(rank), 1);
    c.shapeConstraint.kind = platform::ml::ShapeConstraint::Kind::range;
    c.shapeConstraint.sizeRangeForDimension.assign(static_cast<std::size_t>(rank), platform::ml::SizeRange{1, std::nullopt});
    f.multiArrayConstraint = c;
    return f;
}

// A float array of any shape.
inline platform::ml::FeatureDescription anyShapeFeature(std::string name) {
    platform::ml::FeatureDescription f;
    f.name = std::move(name);
    f.multiArrayConstraint = platform::ml::MultiArrayConstraint{};
    return f;
}

struct G2PFakes {
    static constexpr std::int64_t vocabularySize = 300;

    // Last-row scores per decoder step (English); beyond the script: the echo.
    std::vector<std::vector<float>> script;
    // Logits of no dimensions (English), to see that being refused.
    bool shapelessLogits = false;
    // Multilingual: the bytes to answer with; nothing: the word of the prompt.
    std::optional<std::string> reply;
    // Multilingual: never choose the end id.
    bool endless = false;
    std::mutex mutex;

    void registerWith(platform::ml::TestModelRuntime& runtime) {
        using namespace platform::ml;
        runtime.registerBehaviour("g2p-encoder", [](const TestPrediction& p) -> platform::Result<FeatureMap> {
            const auto ids = p.input("input_ids");
            const auto n = ids.shape()[1];
            auto hidden = MultiArray::make({1, n, 1}, DataType::float32);
            for (std::int64_t i = 0; i < n; ++i) hidden->setAt({0, i, 0}, ids.getAt({0, i}));
            return FeatureMap{{"encoder_hidden_states", *hidden}};
        });
        runtime.registerBehaviour("g2p-decoder", [this](const TestPrediction& p) -> platform::Result<FeatureMap> {
            const auto ids = p.input("decoder_input_ids");
            const auto positions = p.input("position_ids");
            const auto mask = p.input("causal_mask");
            const auto hidden = p.input("encoder_hidden_states");
            const auto m = ids.shape()[1];
            std::lock_guard lock(mutex);
            if (shapelessLogits) {
                auto scalar = MultiArray::make({}, DataType::float32);
                return FeatureMap{{"logits", *scalar}};
            }
            auto logits = MultiArray::make({1, m, vocabularySize}, DataType::float32);
            // Earlier rows favour another id, so reading the wrong row shows.
            for (std::int64_t r = 0; r + 1 < m; ++r) logits->setAt({0, r, 0}, 100.0);
            const auto step = static_cast<std::size_t>(m - 1);
            if (step < script.size()) {
                for (std::size_t j = 0; j < script[step].size(); ++j)
                    logits->setAt({0, m - 1, static_cast<std::int64_t>(j)}, script[step][j]);
                return FeatureMap{{"logits", *logits}};
            }
            const auto k = static_cast<std::int64_t>(positions.getAt({0, m - 1})) - 2;
            std::int64_t open = 0;
            for (std::int64_t c = 0; c < m; ++c) open += mask.getAt({0, m - 1, c}) == 0.0 ? 1 : 0;
            bool agrees = k >= 0 && k + 1 < hidden.shape()[1] && open == m;
            for (std::int64_t i = 0; agrees && i <= k && i < m; ++i)
                agrees = ids.getAt({0, i}) == hidden.getAt({0, i, 0});
            const std::int64_t choice = agrees ? static_cast<std::int64_t>(hidden.getAt({0, k + 1, 0})) : 0;
            logits->setAt({0, m - 1, choice}, 1.0);
            return FeatureMap{{"logits", *logits}};
        });
        runtime.registerBehaviour("mg2p-encoder", [](const TestPrediction& p) -> platform::Result<FeatureMap> {
            const auto ids = p.input("input_ids");
            const auto mask = p.input("attention_mask");
            const auto n = ids.shape()[1];
            auto hidden = MultiArray::make({1, n, 1}, DataType::float32);
            for (std::int64_t i = 0; i < n; ++i) hidden->setAt({0, i, 0}, ids.getAt({0, i}) * mask.getAt({0, i}));
            return FeatureMap{{"last_hidden_state", *hidden}};
        });
        runtime.registerBehaviour("mg2p-decoder", [this](const TestPrediction& p) -> platform::Result<FeatureMap> {
            const auto ids = p.input("decoder_input_ids");
            const auto hidden = p.input("encoder_hidden_states");
            const auto mask = p.input("encoder_attention_mask");
            const auto m = ids.shape()[1];
            std::string answer;
            std::lock_guard lock(mutex);
            if (reply) {
                answer = *reply;
            } else {
                // The word: the hidden bytes after ">: ", where the mask is open.
                std::string prompt;
                for (std::int64_t i = 0; i < hidden.shape()[1]; ++i)
                    if (mask.getAt({0, i}) == 1.0) prompt.push_back(static_cast<char>(hidden.getAt({0, i, 0}) - 3));
                const auto at = prompt.find(">: ");
                answer = at == std::string::npos ? std::string() : prompt.substr(at + 3);
            }
            auto logits = MultiArray::make({1, m, vocabularySize}, DataType::float32);
            for (std::int64_t r = 0; r + 1 < m; ++r) logits->setAt({0, r, 2}, 100.0);
            std::int64_t choice = 1;
            const auto s = static_cast<std::size_t>(m - 1);
            if (ids.getAt({0, 0}) != 0) choice = 2;
            else if (endless) choice = 3 + 'x';
            else if (s < answer.size()) choice = static_cast<unsigned char>(answer[s]) + 3;
            logits->setAt({0, m - 1, choice}, 1.0);
            return FeatureMap{{"logits", *logits}};
        });
    }
};

// The four bundles in `folder`, with integer inputs of `integerType`.
inline void writeEnglishG2PBundles(const std::filesystem::path& folder,
                                   platform::ml::DataType integerType = platform::ml::DataType::int32) {
    using namespace platform::ml;
    ModelDescription encoder;
    encoder.inputs = {growingFeature("input_ids", integerType, 2)};
    encoder.outputs = {growingFeature("encoder_hidden_states", DataType::float32, 3)};
    (void)writeTestModelBundle(folder / "G2PEncoder.mlmodelc", encoder, "g2p-encoder");
    ModelDescription decoder;
    decoder.inputs = {growingFeature("decoder_input_ids", integerType, 2),
                      growingFeature("encoder_hidden_states", DataType::float32, 3),
                      growingFeature("position_ids", integerType, 2),
                      growingFeature("causal_mask", DataType::float32, 3)};
    decoder.outputs = {anyShapeFeature("logits")};
    (void)writeTestModelBundle(folder / "G2PDecoder.mlmodelc", decoder, "g2p-decoder");
}

inline void writeMultilingualG2PBundles(const std::filesystem::path& folder,
                                        platform::ml::DataType integerType = platform::ml::DataType::int32) {
    using namespace platform::ml;
    ModelDescription encoder;
    encoder.inputs = {growingFeature("input_ids", integerType, 2), growingFeature("attention_mask", integerType, 2)};
    encoder.outputs = {growingFeature("last_hidden_state", DataType::float32, 3)};
    (void)writeTestModelBundle(folder / "MultilingualG2PEncoder.mlmodelc", encoder, "mg2p-encoder");
    ModelDescription decoder;
    decoder.inputs = {growingFeature("decoder_input_ids", integerType, 2),
                      growingFeature("encoder_hidden_states", DataType::float32, 3),
                      growingFeature("encoder_attention_mask", integerType, 2)};
    decoder.outputs = {anyShapeFeature("logits")};
    (void)writeTestModelBundle(folder / "MultilingualG2PDecoder.mlmodelc", decoder, "mg2p-decoder");
}

}  // namespace auralith::testmodels
