/*
 * Tokenizes the prompt transcript and the text to speak, requires the end-of-prompt marker among
 * the resulting ids, and passes the joined ids and the prompt speech ids to the embeddings. The
 * embeddings frame them with the start and task tokens. The row count is checked against the
 * prefill length only after the rows are built.
 */
#include "Auralith/tts/cosyvoice3/CosyVoice3TextFrontend.h"

#include <algorithm>
#include <string>

#include "Auralith/tts/cosyvoice3/CosyVoice3Constants.h"

namespace auralith {

platform::Result<CosyVoice3TextFrontend::Assembled> CosyVoice3TextFrontend::assemble(
    std::string_view promptText, std::string_view ttsText, std::span<const std::int32_t> promptSpeechIds) const {
    const std::vector<std::int32_t> promptIds = tokenizer_->encode(promptText);
    const std::vector<std::int32_t> ttsIds = tokenizer_->encode(ttsText);
    // Checked on ids: the text "<|endofprompt|>" counts only as the special token.
    if (std::ranges::find(promptIds, endOfPromptId) == promptIds.end() &&
        std::ranges::find(ttsIds, endOfPromptId) == ttsIds.end())
        return cosyVoice3Failure(CosyVoice3Error::invalidShape(
            "<|endofprompt|> (id " + std::to_string(endOfPromptId) + ") not present in promptText or ttsText"));

    // Prompt ids come first, then the ids to speak; the same joined list is returned as
    // textTokenIds.
    std::vector<std::int32_t> textIds = promptIds;
    textIds.insert(textIds.end(), ttsIds.begin(), ttsIds.end());
    auto built = embeddings_->buildLmInputEmbeds(textIds, promptSpeechIds, CosyVoice3Constants::sosToken,
                                                 CosyVoice3Constants::taskIdToken);
    if (!built) return platform::fail(built.error());
    // Because this check follows the build, an out-of-range id is reported ahead of an overlong
    // input; 1 marker + 252 letters + 2 + 1 speech id is 256 and passes, one letter more fails.
    if (built->t > CosyVoice3Constants::prefillLength)
        return cosyVoice3Failure(CosyVoice3Error::invalidShape(
            "assembled T_pre=" + std::to_string(built->t) + " exceeds LLM-Prefill length " +
            std::to_string(CosyVoice3Constants::prefillLength)));
    return Assembled{std::move(built->array), built->t, std::move(textIds)};
}

}  // namespace auralith
