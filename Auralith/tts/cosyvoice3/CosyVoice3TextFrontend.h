#pragma once

// Turns a voice prompt's transcript, the text to speak and the prompt's
// speech tokens into the language model's prefill rows: the start row, the
// text rows (prompt text, then the text to speak), the task row and the
// prompt's speech rows, at most 256 in all. The marker "<|endofprompt|>"
// must be among the tokens of one of the two texts. Stateless after
// construction: concurrent calls are safe.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "Auralith/tts/cosyvoice3/CosyVoice3TextEmbeddings.h"
#include "Auralith/tts/cosyvoice3/Qwen2BpeTokenizer.h"
#include "platform/ml/MultiArray.h"
#include "platform/runtime/Error.h"

namespace auralith {

class CosyVoice3TextFrontend {
public:
    // The id of "<|endofprompt|>" in the Qwen2 special-token map.
    static constexpr std::int32_t endOfPromptId = 151646;

    struct Assembled {
        platform::ml::MultiArray lmInputEmbeds;  // float32 [1, tPre, 896]
        int tPre = 0;                            // 1 ... 256
        std::vector<std::int32_t> textTokenIds;  // prompt-text ids, then those of the text to speak
    };

    CosyVoice3TextFrontend(std::shared_ptr<const Qwen2BpeTokenizer> tokenizer,
                           std::shared_ptr<const CosyVoice3TextEmbeddings> embeddings)
        : tokenizer_(std::move(tokenizer)), embeddings_(std::move(embeddings)) {}

    // Fails with invalidShape when neither text holds the marker, when a row id
    // is outside its table, or when the rows come to more than 256.
    platform::Result<Assembled> assemble(std::string_view promptText, std::string_view ttsText,
                                         std::span<const std::int32_t> promptSpeechIds) const;

    const std::shared_ptr<const Qwen2BpeTokenizer>& tokenizer() const { return tokenizer_; }
    const std::shared_ptr<const CosyVoice3TextEmbeddings>& embeddings() const { return embeddings_; }

private:
    std::shared_ptr<const Qwen2BpeTokenizer> tokenizer_;
    std::shared_ptr<const CosyVoice3TextEmbeddings> embeddings_;
};

}  // namespace auralith
