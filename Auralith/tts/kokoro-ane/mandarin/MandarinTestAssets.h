#pragma once

// A small Mandarin world for the front end's tests: dictionaries, the g2pW
// vocabulary and catalogue, and a strict fake of the g2pW model on the test
// runtime.
//
// The fake's logits come from the token id at the target position:
// logits[j] = −|j − (id mod 5)|, so the label whose index is id mod 5 wins and
// a wrong id or position picks another label. With the vocabulary below:
//   中 (id 8) → label 3 ㄓㄨㄥˋ (the dictionary's first reading is zhōng)
//   重 (id 10) → label 3 ㄓㄨㄥˋ of its candidates {3, 4}
//   好 (id 5) → label 0 ㄏㄠˇ
//   [CLS] (id 2), wrongly targeted for 中 → label 2 ㄓㄨㄥ

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Auralith/tts/kokoro-ane/mandarin/MandarinJiebaHmm.h"
#include "Auralith/tts/kokoro-ane/mandarin/MandarinPinyinDict.h"
#include "platform/ml/TestModelRuntime.h"
#include "platform/values/Bytes.h"

namespace auralith::testmandarin {

inline const std::unordered_map<std::string, std::vector<std::string>>& phraseTable() {
    static const std::unordered_map<std::string, std::vector<std::string>> table = {
        {"你好", {"nǐ", "hǎo"}}, {"世界", {"shì", "jiè"}}, {"中国", {"zhōng", "guó"}}, {"重要", {"zhòng", "yào"}},
    };
    return table;
}

inline const MandarinPinyinDict::Singles& singlesTable() {
    static const MandarinPinyinDict::Singles table = {
        {U'你', {"nǐ"}},          {U'好', {"hǎo", "hào"}},    {U'世', {"shì"}},  {U'界', {"jiè"}},
        {U'我', {"wǒ"}},          {U'用', {"yòng"}},          {U'中', {"zhōng", "zhòng"}},
        {U'国', {"guó"}},         {U'重', {"zhòng", "chóng"}}, {U'要', {"yào"}},  {U'一', {"yī"}},
        {U'丫', {"qqq"}},  // a reading the bopomofo map cannot write
    };
    return table;
}

inline std::shared_ptr<const MandarinPinyinDict> dictionary() {
    return std::make_shared<const MandarinPinyinDict>(MandarinPhraseTable(phraseTable()), singlesTable());
}

// The record files of the two dictionaries.
inline void appendReadings(platform::Bytes& out, const std::vector<std::string>& readings) {
    out.push_back(static_cast<std::uint8_t>(readings.size()));
    for (const auto& r : readings) {
        out.push_back(static_cast<std::uint8_t>(r.size()));
        out.insert(out.end(), r.begin(), r.end());
    }
}
inline std::string singlesFile() {
    platform::Bytes out;
    for (const auto& [cp, readings] : singlesTable()) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(cp >> (8 * i)));
        appendReadings(out, readings);
    }
    return std::string(out.begin(), out.end());
}
inline std::string phrasesFile() {
    platform::Bytes out;
    for (const auto& [key, readings] : phraseTable()) {
        out.push_back(static_cast<std::uint8_t>(key.size()));
        out.push_back(static_cast<std::uint8_t>(key.size() >> 8));
        out.insert(out.end(), key.begin(), key.end());
        appendReadings(out, readings);
    }
    return std::string(out.begin(), out.end());
}

// Tables under which every character is a word of its own.
inline MandarinJiebaHmmTables jiebaTables() {
    using Row = MandarinJiebaHmmTables::Row;
    const double never = MandarinJiebaHmm::minLogProbability;
    const Row start = {never, never, never, 0.0};
    const std::array<Row, 4> trans = {Row{never, never, 0.0, never}, Row{never, 0.0, never, never},
                                      Row{never, never, never, 0.0}, Row{never, never, never, 0.0}};
    MandarinJiebaHmmTables::Emissions emit;
    for (const char* c : {"我", "用", "好", "中"}) emit[c] = Row{-1.0, -1.0, -1.0, -0.1};
    return MandarinJiebaHmmTables(start, trans, std::move(emit));
}

inline constexpr const char* kVocab = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n你\n好\n世\n界\n中\n国\n重\n";
inline constexpr const char* kCatalog = "中 ㄓㄨㄥ\n中 ㄓㄨㄥˋ\n重 ㄓㄨㄥˋ\n重 ㄔㄨㄥˊ\n好 ㄏㄠˇ\n好 ㄏㄠˋ\n";
inline constexpr std::int64_t kLabelCount = 5;
inline constexpr const char* kG2pwBehaviour = "g2pw-fake";

// The model's interface: three [1, 512] id sequences and a [1] position, in
// `ids`; "logits" of any shape.
inline platform::ml::ModelDescription g2pwDescription(platform::ml::DataType ids = platform::ml::DataType::int32) {
    using namespace platform::ml;
    ModelDescription d;
    const auto input = [&](const char* name, Shape shape) {
        FeatureDescription f;
        f.name = name;
        MultiArrayConstraint c;
        c.dataType = ids;
        c.shape = std::move(shape);
        f.multiArrayConstraint = c;
        d.inputs.push_back(f);
    };
    input("input_ids", {1, 512});
    input("attention_mask", {1, 512});
    input("token_type_ids", {1, 512});
    input("target_position", {1});
    FeatureDescription logits;
    logits.name = "logits";
    logits.isOptional = true;
    logits.multiArrayConstraint = MultiArrayConstraint{};
    d.outputs.push_back(logits);
    return d;
}

// The logits the fake (and the generated ONNX graph) give for a token id.
inline std::vector<float> g2pwLogits(std::int64_t id) {
    std::vector<float> out;
    for (std::int64_t j = 0; j < kLabelCount; ++j)
        out.push_back(-std::fabs(static_cast<float>(j) - static_cast<float>(id % kLabelCount)));
    return out;
}

struct G2pwFake {
    // Set: these logits whatever the input; empty: no "logits" output at all.
    std::optional<std::vector<float>> fixedLogits;

    void registerWith(platform::ml::TestModelRuntime& runtime) {
        using namespace platform::ml;
        runtime.registerBehaviour(kG2pwBehaviour, [this](const TestPrediction& p) -> platform::Result<FeatureMap> {
            const auto ids = p.input("input_ids");
            const auto target = static_cast<std::int64_t>(p.input("target_position").get(0));
            if (target < 0 || target >= ids.shape()[1])
                return platform::fail(platform::Error::make("g2pw-fake", 1, "position", "target outside the ids"));
            const auto values = fixedLogits ? *fixedLogits : g2pwLogits(static_cast<std::int64_t>(ids.getAt({0, target})));
            FeatureMap out;
            if (fixedLogits && fixedLogits->empty()) return out;
            auto logits = *MultiArray::make({1, static_cast<std::int64_t>(values.size())}, DataType::float32);
            for (std::size_t j = 0; j < values.size(); ++j) logits.set(static_cast<std::int64_t>(j), values[j]);
            out.emplace("logits", logits);
            return out;
        });
    }
};

inline void writeText(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

}  // namespace auralith::testmandarin
