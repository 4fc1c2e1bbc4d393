/*
 * Provides fake stage models and a cache folder built on them. The folder writer creates one test
 * bundle per stage, described as the synthesiser feeds it and named by the same behaviour string
 * that registerWith registers. A bundle loaded from that folder therefore runs the matching lambda
 * here. Around those bundles it writes a vocabulary and a voice pack made of a predictable float
 * pattern. The fakes' switches let tests override durations, drop t_en or silence the tail; the
 * postAlbert and tail lambdas read durations and silentTail under the struct's mutex.
 */
#pragma once

// Fakes of the seven Kokoro stages on the test runtime, and a cache folder
// holding them. Each stage computes its outputs from its inputs, so a
// mis-wired tensor changes the result:
//   albert     "bert_dur" [1, N, 1] = input_ids · attention_mask
//   postAlbert "duration" [1, N]: the table the test sets, else 1 + bert_dur mod 3;
//              "d" [1, N, 2] = (bert_dur + style_s[0], speed); "t_en" [1, 1, N] = input_ids
//   alignment  "en", "asr" [1, 1, F]: frame f carries t_en of the token it belongs
//              to (pred_dur gives each token's frames), "asr" + d[0, 0, 1]
//   prosody    "F0" [1, F] = en + style_s[0]; "N" [1, F] = en · 0.5
//   noise      "x_source_0" [1, F] = F0_curve + style_timbre[0]; "x_source_1" = F0_curve − style_timbre[1]
//   vocoder    "x_pre" [1, F] = x_source_0 + x_source_1 + N_pred − F0_curve + asr + style_timbre[2]
//   tail       "audio" [1, F · 600]: frame f's 600 samples are a tone of
//              frequency 100 + 10 · x_pre[f] Hz at 24 kHz, scaled by 0.5, each frame from phase 0

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Auralith/tts/testing/G2PModels.h"
#include "Auralith/tts/kokoro-ane/KokoroAneTypes.h"
#include "platform/ml/TestModelRuntime.h"

namespace auralith::testmodels {

// At 24 kHz, 600 samples make 25 ms of audio per frame.
inline constexpr std::int64_t kKokoroSamplesPerFrame = 600;

// The samples of the tail for the values of x_pre: frame f's 600 samples are
// 0.5 · sin(i · step_f), step_f = (100 + 10 · x_pre[f]) · 2π / 24000.
inline std::vector<float> kokoroTone(const std::vector<float>& xPre) {
    // Example: x_pre 0 gives 100 Hz, a step of about 0.0262 rad per sample and 2.5 cycles per
    // frame; x_pre 1 gives 110 Hz, and each frame's first sample is 0.
    std::vector<float> audio;
    // Output length is always frames × 600.
    audio.reserve(xPre.size() * kKokoroSamplesPerFrame);
    for (const float x : xPre) {
        const double step = (100.0 + 10.0 * x) * (2 * M_PI / 24000.0);
        for (std::int64_t i = 0; i < kKokoroSamplesPerFrame; ++i)
            audio.push_back(static_cast<float>(0.5 * std::sin(static_cast<double>(i) * step)));
    }
    return audio;
}

// The stage behaviours; registerWith must be called on the runtime before any fake bundle is
// loaded and predicted.
struct KokoroAneFakes {
    // Lets a test give "duration" a length other than N, so length mismatches between stages can
    // be provoked.
    std::optional<std::vector<float>> durations;  // "duration" as given, whatever N is
    // Drops "t_en" from postAlbert's outputs; the alignment fake then finds no t_en input to read.
    bool withoutTEn = false;
    bool silentTail = false;  // "audio" of no samples
    std::mutex mutex;

    // Behaviour names are "kokoro-" plus the stage's raw value; writeKokoroAneFolder stamps the
    // same name into each bundle.
    static std::string behaviour(KokoroAneStage stage) { return "kokoro-" + std::string(rawValue(stage)); }

    void registerWith(platform::ml::TestModelRuntime& runtime) {
        using namespace platform::ml;
        using R = platform::Result<FeatureMap>;
        // Every output is float32 whatever the description's input types, and the make result is
        // dereferenced unchecked.
        const auto array = [](const Shape& shape) { return *MultiArray::make(shape, DataType::float32); };
        // bert_dur is id times mask per token, so id 3 with mask 1 gives 3 and a masked token
        // gives 0.
        runtime.registerBehaviour(behaviour(KokoroAneStage::albert), [array](const TestPrediction& p) -> R {
            const auto ids = p.input("input_ids"), mask = p.input("attention_mask");
            const auto n = ids.shape()[1];
            auto out = array({1, n, 1});
            for (std::int64_t i = 0; i < n; ++i) out.setAt({0, i, 0}, ids.getAt({0, i}) * mask.getAt({0, i}));
            return FeatureMap{{"bert_dur", out}};
        });
        // Default durations are 1 + bert_dur mod 3: bert_dur 3 gives 1 frame, bert_dur 5 gives 3.
        runtime.registerBehaviour(behaviour(KokoroAneStage::postAlbert), [this, array](const TestPrediction& p) -> R {
            const auto bert = p.input("bert_dur"), ids = p.input("input_ids"), style = p.input("style_s");
            const auto speed = p.input("speed");
            const auto n = ids.shape()[1];
            std::lock_guard lock(mutex);
            std::vector<float> table;
            if (durations) table = *durations;
            else
                for (std::int64_t i = 0; i < n; ++i)
                    table.push_back(1.0f + static_cast<float>(std::fmod(bert.getAt({0, i, 0}), 3.0)));
            // The duration tensor takes the table's length, not N, when a table is set.
            auto duration = array({1, static_cast<std::int64_t>(table.size())});
            for (std::size_t i = 0; i < table.size(); ++i) duration.set(static_cast<std::int64_t>(i), table[i]);
            auto d = array({1, n, 2});
            for (std::int64_t i = 0; i < n; ++i) {
                d.setAt({0, i, 0}, bert.getAt({0, i, 0}) + style.getAt({0, 0}));
                d.setAt({0, i, 1}, speed.getAt({0}));
            }
            FeatureMap out{{"duration", duration}, {"d", d}};
            if (!withoutTEn) {
                auto tEn = array({1, 1, n});
                for (std::int64_t i = 0; i < n; ++i) tEn.setAt({0, 0, i}, ids.getAt({0, i}));
                out.emplace("t_en", tEn);
            }
            return out;
        });
        // Token i of pred_dur yields that many frames carrying t_en[i] (−1 past t_en's end);
        // pred_dur [2, 1] with t_en [3, 5] gives en [3, 3, 5]. Durations are cut to whole frames,
        // so 2.9 counts as 2.
        runtime.registerBehaviour(behaviour(KokoroAneStage::alignment), [array](const TestPrediction& p) -> R {
            const auto pred = p.input("pred_dur"), d = p.input("d"), tEn = p.input("t_en");
            std::vector<float> frames;
            for (std::int64_t i = 0; i < pred.shape()[1]; ++i) {
                const double token = i < tEn.shape()[2] ? tEn.getAt({0, 0, i}) : -1.0;
                for (std::int64_t k = 0; k < static_cast<std::int64_t>(pred.getAt({0, i})); ++k)
                    frames.push_back(static_cast<float>(token));
            }
            const auto f = static_cast<std::int64_t>(frames.size());
            auto en = array({1, 1, f}), asr = array({1, 1, f});
            for (std::int64_t i = 0; i < f; ++i) {
                en.setAt({0, 0, i}, frames[static_cast<std::size_t>(i)]);
                // asr adds d[0, 0, 1], which postAlbert filled with speed.
                asr.setAt({0, 0, i}, frames[static_cast<std::size_t>(i)] + d.getAt({0, 0, 1}));
            }
            return FeatureMap{{"en", en}, {"asr", asr}};
        });
        // F0 shifts en by style_s[0, 0], and N halves it.
        runtime.registerBehaviour(behaviour(KokoroAneStage::prosody), [array](const TestPrediction& p) -> R {
            const auto en = p.input("en"), style = p.input("style_s");
            const auto f = en.shape()[2];
            auto f0 = array({1, f}), n = array({1, f});
            for (std::int64_t i = 0; i < f; ++i) {
                f0.setAt({0, i}, en.getAt({0, 0, i}) + style.getAt({0, 0}));
                n.setAt({0, i}, en.getAt({0, 0, i}) * 0.5);
            }
            return FeatureMap{{"F0", f0}, {"N", n}};
        });
        // Both sources share the F0 curve and differ only by which timbre entry they add or
        // subtract.
        runtime.registerBehaviour(behaviour(KokoroAneStage::noise), [array](const TestPrediction& p) -> R {
            const auto f0 = p.input("F0_curve"), timbre = p.input("style_timbre");
            const auto f = f0.shape()[1];
            auto x0 = array({1, f}), x1 = array({1, f});
            for (std::int64_t i = 0; i < f; ++i) {
                x0.setAt({0, i}, f0.getAt({0, i}) + timbre.getAt({0, 0}));
                x1.setAt({0, i}, f0.getAt({0, i}) - timbre.getAt({0, 1}));
            }
            return FeatureMap{{"x_source_0", x0}, {"x_source_1", x1}};
        });
        // When wired as described, the sum reduces to 2.5 · en + style_s[0] + speed + timbre[0] −
        // timbre[1] + timbre[2]; en 3 with everything else 0 gives x_pre 7.5, so any mis-wired
        // tensor moves the tone.
        runtime.registerBehaviour(behaviour(KokoroAneStage::vocoder), [array](const TestPrediction& p) -> R {
            const auto asr = p.input("asr"), f0 = p.input("F0_curve"), n = p.input("N_pred");
            const auto x0 = p.input("x_source_0"), x1 = p.input("x_source_1"), timbre = p.input("style_timbre");
            const auto f = f0.shape()[1];
            auto x = array({1, f});
            for (std::int64_t i = 0; i < f; ++i)
                x.setAt({0, i}, x0.getAt({0, i}) + x1.getAt({0, i}) + n.getAt({0, i}) - f0.getAt({0, i}) +
                                    asr.getAt({0, 0, i}) + timbre.getAt({0, 2}));
            return FeatureMap{{"x_pre", x}};
        });
        // silentTail yields an audio tensor of shape [1, 0].
        runtime.registerBehaviour(behaviour(KokoroAneStage::tail), [this, array](const TestPrediction& p) -> R {
            const auto xPre = p.input("x_pre");
            std::vector<float> samples;
            {
                std::lock_guard lock(mutex);
                if (!silentTail) samples = kokoroTone(xPre.toFloats());
            }
            auto audio = array({1, static_cast<std::int64_t>(samples.size())});
            // memcpy is skipped for an empty sample buffer.
            if (!samples.empty()) std::memcpy(audio.data(), samples.data(), samples.size() * sizeof(float));
            return FeatureMap{{"audio", audio}};
        });
    }
};

// The description of each stage as the synthesiser feeds it.
inline platform::ml::ModelDescription kokoroStageDescription(KokoroAneStage stage,
                                                             platform::ml::DataType ids = platform::ml::DataType::int32) {
    using platform::ml::DataType;
    // `ids` sets the integer type of input_ids, attention_mask and pred_dur; other inputs are half
    // or full float as each stage expects.
    const auto h = DataType::float16, f = DataType::float32;
    platform::ml::ModelDescription d;
    const auto in = [&](const char* name, DataType type, int rank) { d.inputs.push_back(growingFeature(name, type, rank)); };
    const auto out = [&](const char* name) { d.outputs.push_back(anyShapeFeature(name)); };
    switch (stage) {
        case KokoroAneStage::albert: in("input_ids", ids, 2), in("attention_mask", ids, 2), out("bert_dur"); break;
        case KokoroAneStage::postAlbert:
            in("bert_dur", h, 3), in("input_ids", ids, 2), in("style_s", h, 2), in("speed", h, 1);
            in("attention_mask", ids, 2), out("duration"), out("d"), out("t_en");
            break;
        case KokoroAneStage::alignment:
            in("pred_dur", ids, 2), in("d", h, 3), in("t_en", h, 3), out("en"), out("asr");
            break;
        case KokoroAneStage::prosody: in("en", h, 3), in("style_s", h, 2), out("F0"), out("N"); break;
        case KokoroAneStage::noise:
            in("F0_curve", f, 2), in("style_timbre", f, 2), out("x_source_0"), out("x_source_1");
            break;
        case KokoroAneStage::vocoder:
            in("asr", h, 3), in("F0_curve", h, 2), in("N_pred", h, 2), in("x_source_0", h, 2), in("x_source_1", h, 2);
            in("style_timbre", h, 2), out("x_pre");
            break;
        case KokoroAneStage::tail: in("x_pre", f, 2), out("audio"); break;
    }
    // Every output is marked optional, matching postAlbert's ability to leave out t_en.
    for (auto& feature : d.outputs) feature.isOptional = true;
    return d;
}

// A pack whose value at flat index i is (i mod 1000) / 1000 + seed.
inline std::string kokoroVoicePackBytes(float seed) {
    // 130560 floats of 4 bytes each fill 522240 bytes; for example index 1234 holds 0.234 + seed,
    // written in the host's byte order.
    std::string bytes(522240, '\0');
    for (std::size_t i = 0; i < 130560; ++i) {
        const float v = static_cast<float>(i % 1000) / 1000.0f + seed;
        std::memcpy(bytes.data() + i * 4, &v, 4);
    }
    return bytes;
}

// Vocabulary: "a" → 1 … "z" → 26, space → 27.
inline std::string kokoroVocabJson() {
    // Example: 'c' maps to 3; each letter entry ends with ", " so the space entry can close the
    // object, and the last character is always '}'.
    std::string json = "{";
    for (char c = 'a'; c <= 'z'; ++c) json += std::string("\"") + c + "\": " + std::to_string(c - 'a' + 1) + ", ";
    return json + "\" \": 27}";
}

// The English cache folder with the seven fake stages (except `skip`), "vocab.json" and "af_heart.bin".
inline void writeKokoroAneFolder(const std::filesystem::path& folder, std::optional<KokoroAneStage> skip = std::nullopt) {
    std::filesystem::create_directories(folder);
    for (const auto stage : allKokoroAneStages) {
        // With `skip` unset, the comparison never matches, so every stage is written.
        if (stage == skip) continue;
        (void)platform::ml::writeTestModelBundle(folder / std::string(modelFileName(stage)), kokoroStageDescription(stage),
                                                 KokoroAneFakes::behaviour(stage));
    }
    std::ofstream(folder / "vocab.json") << kokoroVocabJson();
    // The English pack uses seed 0, so its values are exactly (i mod 1000) / 1000.
    std::ofstream(folder / "af_heart.bin", std::ios::binary) << kokoroVoicePackBytes(0.0f);
}

}  // namespace auralith::testmodels
