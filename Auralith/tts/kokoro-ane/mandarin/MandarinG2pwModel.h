#pragma once

// The g2pW polyphone classifier: a BERT model that reads a sentence one
// character per token and scores every reading of the polyphone catalogue for
// one token position. `MandarinBertTokenizer` turns characters into the
// model's ids; `MandarinG2pwModel` runs one prediction per character to
// classify and picks the best of that character's candidate readings.

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Auralith/tts/kokoro-ane/mandarin/MandarinPolyphoneCatalog.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Strand.h"
#include "platform/runtime/Task.h"

namespace auralith {

class MandarinBertTokenizer {
public:
    struct Encoded {
        std::vector<std::int32_t> inputIds;
        std::vector<std::int32_t> attentionMask;
        std::vector<std::int32_t> tokenTypeIds;
        std::vector<std::int64_t> tokenPositionForChar;
        friend bool operator==(const Encoded&, const Encoded&) = default;
    };

    struct LoadError {
        enum class Case { missingSpecialToken, emptyVocab };
        Case kind = Case::missingSpecialToken;
        std::string token;               // missingSpecialToken
        std::filesystem::path url;       // emptyVocab
        static LoadError missingSpecialToken(std::string token) { return {Case::missingSpecialToken, std::move(token), {}}; }
        static LoadError emptyVocab(std::filesystem::path url) { return {Case::emptyVocab, {}, std::move(url)}; }
        std::string description() const;
        friend bool operator==(const LoadError&, const LoadError&) = default;
    };

    using Vocab = std::unordered_map<std::string, std::int32_t>;

    // Reads "vocab.txt": one token per line, its id the line number from 0
    // (a repeated token keeps its last line). A read error passes unchanged.
    static platform::Result<MandarinBertTokenizer> fromVocabURL(const std::filesystem::path& vocabURL);
    // The token table of a vocabulary file's text.
    static Vocab parseVocab(std::string_view text);
    // Fails naming the first of "[CLS]", "[SEP]", "[PAD]", "[UNK]" that is missing.
    static std::expected<MandarinBertTokenizer, LoadError> fromVocab(Vocab vocab);

    // `maxLength` is at least 2: [CLS], up to maxLength − 2 characters, [SEP], pads.
    Encoded encode(std::span<const std::string> characters, std::int64_t maxLength) const;

    const Vocab& vocab() const { return vocab_; }
    std::int32_t clsId() const { return clsId_; }
    std::int32_t sepId() const { return sepId_; }
    std::int32_t padId() const { return padId_; }
    std::int32_t unkId() const { return unkId_; }

private:
    Vocab vocab_;
    std::int32_t clsId_ = 0, sepId_ = 0, padId_ = 0, unkId_ = 0;
};

platform::Error toError(const MandarinBertTokenizer::LoadError& error);

// Immutable after construction; its operations run on its own strand, one at
// a time, and give way while a prediction runs on the ml layer's worker pool,
// so several callers interleave at those waits.
class MandarinG2pwModel {
public:
    struct InferenceError {
        enum class Case { missingOutput, shapeMismatch };
        Case kind = Case::missingOutput;
        std::string text;  // the output name, or the mismatch's detail
        static InferenceError missingOutput(std::string name) { return {Case::missingOutput, std::move(name)}; }
        static InferenceError shapeMismatch(std::string detail) { return {Case::shapeMismatch, std::move(detail)}; }
        std::string description() const;
        friend bool operator==(const InferenceError&, const InferenceError&) = default;
    };

    MandarinG2pwModel(platform::Executor& executor, platform::ml::Model model, MandarinBertTokenizer tokenizer,
                      MandarinPolyphoneCatalog catalog, std::int64_t maxLength);
    MandarinG2pwModel(const MandarinG2pwModel&) = delete;
    MandarinG2pwModel& operator=(const MandarinG2pwModel&) = delete;

    // Position → the chosen catalogue label, for each position whose character
    // the catalogue lists and the encoder kept. The first failing prediction
    // fails the call.
    platform::Task<platform::Result<std::map<std::int64_t, std::string>>> predict(std::vector<std::string> characters,
                                                                                  std::vector<std::int64_t> positions);
    // One prediction: the logits, one score per catalogue label. The spans
    // must stay alive until the task ends.
    platform::Task<platform::Result<std::vector<float>>> runModel(std::span<const std::int32_t> inputIds,
                                                                  std::span<const std::int32_t> attentionMask,
                                                                  std::span<const std::int32_t> tokenTypeIds,
                                                                  std::int64_t targetPosition);

    static platform::Result<platform::ml::MultiArray> makeInt32Array(std::span<const std::int32_t> values,
                                                                     const platform::ml::Shape& shape);
    static std::vector<float> floatArray(const platform::ml::MultiArray& array);

    const platform::ml::Model& model() const { return model_; }
    const MandarinBertTokenizer& tokenizer() const { return tokenizer_; }
    const MandarinPolyphoneCatalog& catalog() const { return catalog_; }
    std::int64_t maxLength() const { return maxLength_; }

private:
    // The values as the model's input `name` takes them: Int32, or 64-bit
    // integers when its description says so (graphs exported that way).
    platform::Result<platform::ml::MultiArray> integerInput(std::string_view name, std::span<const std::int32_t> values,
                                                            const platform::ml::Shape& shape) const;

    platform::ml::Model model_;
    MandarinBertTokenizer tokenizer_;
    MandarinPolyphoneCatalog catalog_;
    std::int64_t maxLength_;
    platform::Strand strand_;
};

platform::Error toError(const MandarinG2pwModel::InferenceError& error);

}  // namespace auralith
