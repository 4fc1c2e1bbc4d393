#pragma once

// The stored form of CosyVoice3 voice prompts and of fully assembled
// utterances.
//
// A voice prompt is a safetensors file ("llm_prompt_speech_ids" [1, N],
// "prompt_mel" [1, frames, 80] F32, "spk_embedding" [1, 192] F32) with a
// sidecar JSON file of the same name and the extension "json" that holds the
// transcript as "prompt_text". A front-end fixture carries one utterance into
// the synthesizer: the prefill rows, the prompt's tokens, mel and speaker
// embedding, and what a reference run produced, so that a run can be compared
// with it token by token.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/runtime/Error.h"

namespace auralith {

struct CosyVoice3PromptAssets {
    std::string promptText;
    std::vector<std::int32_t> promptSpeechIds;
    std::vector<float> promptMel;  // frame-major, 80 values per frame
    int promptMelFrames = 0;
    std::vector<float> spkEmbedding;  // 192 values

    // Fails with the reader's error, or invalidFixture for a tensor of the
    // wrong form or a sidecar that is missing or cannot be decoded.
    static platform::Result<CosyVoice3PromptAssets> load(const std::filesystem::path& location);

    friend bool operator==(const CosyVoice3PromptAssets&, const CosyVoice3PromptAssets&) = default;
};

struct CosyVoice3FrontendFixture {
    std::vector<float> lmInputEmbeds;  // tPre rows of 896 values
    int tPre = 0;                      // 1 ... 256
    std::vector<std::int32_t> promptSpeechIds;
    std::vector<float> promptMel;  // frame-major, 80 values per frame
    int promptMelFrames = 0;
    std::vector<float> spkEmbedding;           // 192 values
    std::vector<std::int32_t> decodedTokens;   // the reference run's tokens; empty when there is none
    std::int32_t seed = 0;                     // the reference run's seed
    std::int64_t numPromptMel = 0;             // prompt mel frames the reference flow model reported
    std::int64_t audioLengthSamples = 0;       // the reference run's output length

    // Every tensor is required; checks run in a fixed order and the first
    // failure is reported (a t_pre outside 1 ... 256 as prefillTooLong).
    static platform::Result<CosyVoice3FrontendFixture> load(const std::filesystem::path& location);

    friend bool operator==(const CosyVoice3FrontendFixture&, const CosyVoice3FrontendFixture&) = default;
};

}  // namespace auralith
