#pragma once

// Fakes of the eight StyleTTS2 stages on the test runtime, and a folder
// holding them. Each computes its outputs from its inputs, and multi-output
// stages name their outputs so that they sort into the order the pipeline
// reads them:
//   text_encoder  "text_features" [1, 2, T]: row h, token t = id_t + 100 h
//   bert          "bert_embedding" [1, L, 3]: id_l + d / 10;
//                 "d_en" [1, 2, L]: id_l · mask_l + 1000 c
//   ref_encoder   "ref_style" [1, 256]: every value the mean of the mel
//   sampler       "pred_style" [1, 256]: features_i + 10 + noise_init_i
//   duration      "duration_features" [1, T, 2]: d_en[0, 0, t] + c / 2;
//                 "duration_logits" [1, T, 4]: token t lasts [2, 1, 3][t mod 3]
//                 frames (logits ±20), or the table set, or -100 everywhere
//                 for the tokens in `silentTokens`
//   f0n           "F0_pred" [1, F] = en[0, 0, f] + s_0; "N_pred" [1, F] = en[0, 1, f];
//                 "har_source" [1, 1, 2F] = F0 of frame j / 2
//   decoder_pre   "x_pre" [1, 512, 2F]: channel c < H at 2f and 2f + 1 echoes asr[c, f], others 0
//   upsample      "waveform" [1, samples]: sample k = x_pre[0, 0, k mod 2F] + ref_0 (48,000 unless set)

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Auralith/tts/testing/G2PModels.h"
#include "Auralith/tts/styletts2/StyleTTS2ModelStore.h"
#include "platform/ml/TestModelRuntime.h"

namespace auralith::testmodels {

inline std::string styleTTS2Behaviour(StyleTTS2Stage stage) {
    switch (stage) {
        case StyleTTS2Stage::textEncoder: return "styletts2-text-encoder";
        case StyleTTS2Stage::bert: return "styletts2-bert";
        case StyleTTS2Stage::refEncoder: return "styletts2-ref-encoder";
        case StyleTTS2Stage::fusedDiffusionSampler: return "styletts2-sampler";
        case StyleTTS2Stage::durationPredictor: return "styletts2-duration";
        case StyleTTS2Stage::fusedF0nHarSource: return "styletts2-f0n";
        case StyleTTS2Stage::decoderPre: return "styletts2-decoder-pre";
        case StyleTTS2Stage::decoderUpsample: return "styletts2-decoder-upsample";
    }
    return {};
}

struct StyleTTS2Fakes {
    std::optional<std::vector<int>> durations;  // frames per token, whatever T is
    std::vector<std::int64_t> silentTokens;     // tokens whose logits are all far below zero
    std::optional<platform::ml::Shape> prosodyShape;  // "d_en" of this shape (zeros) instead
    bool logitsOfRankTwo = false;
    bool shortDecoderPre = false;  // 512 x F values instead of 512 x 2F
    std::int64_t samples = 48000;
    std::mutex mutex;

    void registerWith(platform::ml::TestModelRuntime& runtime) {
        using namespace platform::ml;
        using R = platform::Result<FeatureMap>;
        using S = StyleTTS2Stage;
        const auto array = [](const Shape& shape) { return *MultiArray::make(shape, DataType::float32); };
        runtime.registerBehaviour(styleTTS2Behaviour(S::textEncoder), [array](const TestPrediction& p) -> R {
            const auto ids = p.input("tokens");
            const auto t = ids.shape()[1];
            auto out = array({1, 2, t});
            for (std::int64_t h = 0; h < 2; ++h)
                for (std::int64_t i = 0; i < t; ++i) out.setAt({0, h, i}, ids.getAt({0, i}) + 100.0 * h);
            return FeatureMap{{"text_features", out}};
        });
        runtime.registerBehaviour(styleTTS2Behaviour(S::bert), [this, array](const TestPrediction& p) -> R {
            const auto ids = p.input("tokens"), mask = p.input("attention_mask");
            const auto l = ids.shape()[1];
            auto embedding = array({1, l, 3});
            for (std::int64_t i = 0; i < l; ++i)
                for (std::int64_t d = 0; d < 3; ++d) embedding.setAt({0, i, d}, ids.getAt({0, i}) + d / 10.0);
            std::lock_guard lock(mutex);
            if (prosodyShape) return FeatureMap{{"bert_embedding", embedding}, {"d_en", array(*prosodyShape)}};
            auto prosody = array({1, 2, l});
            for (std::int64_t c = 0; c < 2; ++c)
                for (std::int64_t i = 0; i < l; ++i)
                    prosody.setAt({0, c, i}, ids.getAt({0, i}) * mask.getAt({0, i}) + 1000.0 * c);
            return FeatureMap{{"bert_embedding", embedding}, {"d_en", prosody}};
        });
        runtime.registerBehaviour(styleTTS2Behaviour(S::refEncoder), [array](const TestPrediction& p) -> R {
            const auto values = p.input("mel").toFloats();
            double sum = 0;
            for (const float v : values) sum += v;
            auto out = array({1, 256});
            for (std::int64_t i = 0; i < 256; ++i) out.setAt({0, i}, sum / static_cast<double>(values.size()));
            return FeatureMap{{"ref_style", out}};
        });
        runtime.registerBehaviour(styleTTS2Behaviour(S::fusedDiffusionSampler), [array](const TestPrediction& p) -> R {
            const auto features = p.input("features"), noise = p.input("noise_init");
            auto out = array({1, 256});
            for (std::int64_t i = 0; i < 256; ++i)
                out.setAt({0, i}, features.getAt({0, i}) + 10.0 + noise.getAt({0, 0, i}));
            return FeatureMap{{"pred_style", out}};
        });
        runtime.registerBehaviour(styleTTS2Behaviour(S::durationPredictor), [this, array](const TestPrediction& p) -> R {
            const auto dEn = p.input("d_en");
            const auto t = dEn.shape()[2];
            auto features = array({1, t, 2});
            for (std::int64_t i = 0; i < t; ++i)
                for (std::int64_t c = 0; c < 2; ++c) features.setAt({0, i, c}, dEn.getAt({0, 0, i}) + c / 2.0);
            std::lock_guard lock(mutex);
            if (logitsOfRankTwo) return FeatureMap{{"duration_features", features}, {"duration_logits", array({t, 4})}};
            auto logits = array({1, t, 4});
            static constexpr int pattern[] = {2, 1, 3};
            for (std::int64_t i = 0; i < t; ++i) {
                const bool silent = std::find(silentTokens.begin(), silentTokens.end(), i) != silentTokens.end();
                const int frames = durations ? (*durations)[static_cast<std::size_t>(i)] : pattern[i % 3];
                for (std::int64_t k = 0; k < 4; ++k) logits.setAt({0, i, k}, silent ? -100.0 : k < frames ? 20.0 : -20.0);
            }
            return FeatureMap{{"duration_features", features}, {"duration_logits", logits}};
        });
        runtime.registerBehaviour(styleTTS2Behaviour(S::fusedF0nHarSource), [array](const TestPrediction& p) -> R {
            const auto en = p.input("en"), s = p.input("s");
            const auto f = en.shape()[2];
            auto f0 = array({1, f}), n = array({1, f}), har = array({1, 1, 2 * f});
            for (std::int64_t i = 0; i < f; ++i) {
                f0.setAt({0, i}, en.getAt({0, 0, i}) + s.getAt({0, 0}));
                n.setAt({0, i}, en.getAt({0, 1, i}));
            }
            for (std::int64_t j = 0; j < 2 * f; ++j) har.setAt({0, 0, j}, f0.getAt({0, j / 2}));
            return FeatureMap{{"F0_pred", f0}, {"N_pred", n}, {"har_source", har}};
        });
        runtime.registerBehaviour(styleTTS2Behaviour(S::decoderPre), [this, array](const TestPrediction& p) -> R {
            const auto asr = p.input("asr");
            const auto h = asr.shape()[1], f = asr.shape()[2];
            std::lock_guard lock(mutex);
            const std::int64_t width = shortDecoderPre ? f : 2 * f;
            auto out = array({1, 512, width});
            for (std::int64_t c = 0; c < std::min<std::int64_t>(h, 512); ++c)
                for (std::int64_t j = 0; j < width; ++j) out.setAt({0, c, j}, asr.getAt({0, c, j / 2}));
            return FeatureMap{{"x_pre", out}};
        });
        runtime.registerBehaviour(styleTTS2Behaviour(S::decoderUpsample), [this, array](const TestPrediction& p) -> R {
            const auto x = p.input("x_pre"), ref = p.input("ref");
            const auto width = x.shape()[2];
            std::lock_guard lock(mutex);
            auto out = array({1, samples});
            for (std::int64_t k = 0; k < samples; ++k)
                out.setAt({0, k}, x.getAt({0, 0, k % width}) + ref.getAt({0, 0}));
            return FeatureMap{{"waveform", out}};
        });
    }
};

// The description of each stage as the synthesiser feeds it; `outputs`
// replaces the declared output names.
inline platform::ml::ModelDescription styleTTS2StageDescription(
    StyleTTS2Stage stage, std::optional<std::vector<std::string>> outputs = std::nullopt) {
    using platform::ml::DataType;
    using S = StyleTTS2Stage;
    const auto i32 = DataType::int32, f = DataType::float32;
    platform::ml::ModelDescription d;
    const auto in = [&](const char* name, DataType type, int rank) { d.inputs.push_back(growingFeature(name, type, rank)); };
    std::vector<std::string> names;
    switch (stage) {
        case S::textEncoder:
            in("tokens", i32, 2), in("input_lengths", i32, 1), in("text_mask", f, 2), names = {"text_features"};
            break;
        case S::bert: in("tokens", i32, 2), in("attention_mask", i32, 2), names = {"d_en", "bert_embedding"}; break;
        case S::refEncoder: in("mel", f, 4), names = {"ref_style"}; break;
        case S::fusedDiffusionSampler:
            in("noise_init", f, 3), in("noises_aux", f, 4), in("embedding", f, 3), in("features", f, 2);
            names = {"pred_style"};
            break;
        case S::durationPredictor:
            in("d_en", f, 3), in("s", f, 2), in("text_mask", f, 2), names = {"duration_logits", "duration_features"};
            break;
        case S::fusedF0nHarSource: in("en", f, 3), in("s", f, 2), names = {"har_source", "N_pred", "F0_pred"}; break;
        case S::decoderPre:
            in("asr", f, 3), in("f0_pred", f, 2), in("n_pred", f, 2), in("ref", f, 2), names = {"x_pre"};
            break;
        case S::decoderUpsample: in("x_pre", f, 3), in("ref", f, 2), in("har_source", f, 3), names = {"waveform"}; break;
    }
    for (const auto& name : outputs ? *outputs : names) {
        d.outputs.push_back(anyShapeFeature(name));
        d.outputs.back().isOptional = true;
    }
    return d;
}

inline void writeStyleTTS2Bundle(const std::filesystem::path& bundle, StyleTTS2Stage stage) {
    (void)platform::ml::writeTestModelBundle(bundle, styleTTS2StageDescription(stage), styleTTS2Behaviour(stage));
}

// The eight default bundles (except `skip`) in `folder`.
inline void writeStyleTTS2Folder(const std::filesystem::path& folder, std::optional<StyleTTS2Stage> skip = std::nullopt) {
    std::filesystem::create_directories(folder);
    for (const auto& row : StyleTTS2ModelStore::defaultModels)
        if (row.stage != skip) writeStyleTTS2Bundle(folder / std::string(row.bundle), row.stage);
}

// The BERT and sampler bundles of one bucket in `folder`.
inline void writeStyleTTS2Bucket(const std::filesystem::path& folder, std::int64_t bucket) {
    writeStyleTTS2Bundle(folder / ("bert_fp16_t" + std::to_string(bucket) + ".mlmodelc"), StyleTTS2Stage::bert);
    writeStyleTTS2Bundle(folder / ("fused_diffusion_sampler_fp16_t" + std::to_string(bucket) + ".mlmodelc"),
                         StyleTTS2Stage::fusedDiffusionSampler);
}

}  // namespace auralith::testmodels
