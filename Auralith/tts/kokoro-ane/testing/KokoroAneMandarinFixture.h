#pragma once

// The Mandarin variant's cache folder and model-hub assets for the store and
// manager tests: the seven stage fakes, a vocabulary that holds the bopomofo
// symbols, the "zf_001" pack, the g2pW bundle on the test runtime's fake, and
// the dictionaries, segmentation tables, g2pW vocabulary and catalogue on the hub.

#include <filesystem>
#include <fstream>
#include <string>

#include "Auralith/tts/kokoro-ane/testing/KokoroAneFixture.h"
#include "Auralith/tts/kokoro-ane/mandarin/MandarinCustomLexicon.h"
#include "Auralith/tts/kokoro-ane/mandarin/MandarinTestAssets.h"

namespace auralith::testmodels {

// "a" … "z" and space as in English, then every bopomofo symbol, digit and
// punctuation mark of the Mandarin front end, with ids cycling through 1 … 27
// so the stages' half-float tensors stay in the English tests' range.
inline std::string kokoroMandarinVocabJson() {
    std::string json = kokoroVocabJson();
    json.pop_back();  // the closing brace
    std::vector<std::string> symbols(MandarinCustomLexicon::bopomofoSymbols().begin(),
                                     MandarinCustomLexicon::bopomofoSymbols().end());
    std::sort(symbols.begin(), symbols.end());
    int k = 0;
    for (const auto& s : symbols) {
        if (s == " " || s == "\"") continue;
        json += ", \"" + s + "\": " + std::to_string(1 + k++ % 27);
    }
    return json + "}";
}

// The Mandarin cache folder: stages, vocabulary, "voices/zf_001.bin" and a
// g2pW bundle (an empty folder when `g2pwBundle` is false).
inline void writeKokoroAneMandarinFolder(const std::filesystem::path& folder, bool g2pwBundle = true,
                                         platform::ml::DataType g2pwIds = platform::ml::DataType::int32) {
    writeKokoroAneFolder(folder);
    std::filesystem::remove(folder / "af_heart.bin");
    std::filesystem::create_directories(folder / "voices");
    std::ofstream(folder / "voices/zf_001.bin", std::ios::binary) << kokoroVoicePackBytes(0.25f);
    std::ofstream(folder / "vocab.json") << kokoroMandarinVocabJson();
    const auto bundle = folder / "g2pw/g2pw.mlmodelc";
    std::filesystem::create_directories(bundle);
    if (g2pwBundle)
        (void)platform::ml::writeTestModelBundle(bundle, testmandarin::g2pwDescription(g2pwIds),
                                                 testmandarin::kG2pwBehaviour);
}

class KokoroAneMandarinFixture : public KokoroAneFixture {
protected:
    void SetUp() override {
        KokoroAneFixture::SetUp();
        g2pwFake_.registerWith(*runtime_);
    }
    std::filesystem::path zh() const { return modelsRoot() / "kokoro-82m-coreml/ANE-zh"; }

    struct Assets {
        bool jieba = true;
        bool g2pw = true;
        std::string catalog = testmandarin::kCatalog;
        std::string jiebaEmit;  // empty: the valid table
    };
    // The Mandarin assets on the hub.
    void publish(const Assets& assets) {
        hub_.addFile("ANE-zh/assets/pinyin_single.bin", testmandarin::singlesFile());
        hub_.addFile("ANE-zh/assets/pinyin_phrases.bin", testmandarin::phrasesFile());
        if (assets.jieba) {
            const auto files = testmandarin::jiebaTables().encoded();
            const auto text = [](const platform::Bytes& b) { return std::string(b.begin(), b.end()); };
            hub_.addFile("ANE-zh/assets/jieba_hmm_start.bin", text(files.start));
            hub_.addFile("ANE-zh/assets/jieba_hmm_trans.bin", text(files.trans));
            hub_.addFile("ANE-zh/assets/jieba_hmm_emit.bin", assets.jiebaEmit.empty() ? text(files.emit) : assets.jiebaEmit);
        }
        if (assets.g2pw) {
            hub_.addFile("ANE-zh/g2pw/vocab.txt", testmandarin::kVocab);
            hub_.addFile("ANE-zh/g2pw/POLYPHONIC_CHARS.txt", assets.catalog);
        }
        hub_.publish();
    }
    std::size_t mandarinAssetRequests() const {
        std::size_t n = 0;
        for (const auto& f : hub_.requestedFiles())
            if (f.starts_with("ANE-zh/assets/") || f.starts_with("ANE-zh/g2pw/")) ++n;
        return n;
    }

    testmandarin::G2pwFake g2pwFake_;
};

}  // namespace auralith::testmodels
