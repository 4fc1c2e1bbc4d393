#pragma once

// The fixture of whole-text Kokoro tests: the whole-model fixture plus the
// process's Kokoro objects, a tiny vocabulary and lexicon on disk, a voice
// file, the two fake bundles (T = 16 and 48, style width 8) and scripted
// sentence splitting. Words: "c" is one token, "ab" two.

#include <fstream>
#include <string>

#include "Auralith/tts/KokoroSynthesisPipeline.h"
#include "Auralith/tts/testing/KokoroWholeModelFixture.h"
#include "Auralith/tts/testing/FakeKokoroLanguageServices.h"

namespace auralith::testmodels {

class KokoroSynthesisFixture : public KokoroWholeModelFixture {
protected:
    static constexpr int kShort = 16;
    static constexpr int kLong = 48;
    static constexpr float kStyle = 0.5f;

    void SetUp() override {
        KokoroWholeModelFixture::SetUp();
        const auto kokoro = modelsFolder() / "kokoro";
        std::filesystem::create_directories(kokoro / "voices");
        std::ofstream(kokoro / "vocab_index.json") << R"({"vocab": {"a": 1, "b": 2, "c": 3, " ": 4, ".": 5}})";
        std::ofstream(kokoro / "us_lexicon_cache.json")
            << R"({"lower": {"ab": ["a", "b"], "c": ["c"], "abc": ["a", "b", "c"]}, "caseSensitive": {"C": ["c"]}})";
        writeVoice("af_heart", kStyle);
        writeBundle(TtsVariant::fiveSecond, {.tokens = kShort, .width = 8});
        writeBundle(TtsVariant::fifteenSecond, {.tokens = kLong, .width = 8});
        script_->audioLength = 1000;
    }

    void writeVoice(const std::string& voice, float style) {
        std::ofstream(modelsFolder() / "kokoro" / "voices" / (voice + ".json"))
            << "{\"embedding\": [" << style << ", 0, 0, 0, 0, 0, 0, 0]}";
    }

    KokoroSynthesizer::SynthesisServices synthesisServices() {
        KokoroSynthesizer::SynthesisServices s{package_, language_, ex_};
        s.maxConcurrentPredictions = 64;
        s.standardOutput = [](std::string_view) {};
        return s;
    }

    // The fake's sample i for a chunk of `tokens` unmasked ids starting with `firstId`.
    static float fake(std::int64_t tokens, double firstId, std::int64_t i) {
        return kokoroFakeSample(tokens, firstId, kStyle, i);
    }

    KokoroPackageContext package_{ex_, registry_, http_};
    FakeKokoroLanguageServices language_;
};

}  // namespace auralith::testmodels
