#pragma once

// The numeric side data of Magpie synthesis, read from the "constants" folder
// of its model repository in one call: the model configuration
// ("constants.json", optional; built-in defaults take its place), the text
// end-of-sequence id ("tokenizer_metadata.json", optional), the five speaker
// context embeddings and one audio-code embedding table per codebook (.npy,
// required, of the configured shapes). Synchronous; no state.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "Auralith/foundation/AppLogger.h"
#include "Auralith/tts/magpie/MagpieTypes.h"
#include "platform/runtime/Error.h"
#include "platform/values/Json.h"

namespace auralith {

struct MagpieModelConfig {
    std::int64_t dModel = MagpieConstants::dModel;
    std::int64_t numDecoderLayers = MagpieConstants::numDecoderLayers;
    std::int64_t numHeads = MagpieConstants::numHeads;
    std::int64_t headDim = MagpieConstants::headDim;
    std::int64_t numCodebooks = MagpieConstants::numCodebooks;
    std::int64_t numCodesPerCodebook = MagpieConstants::numCodesPerCodebook;
    std::int64_t maxCacheLength = MagpieConstants::maxCacheLength;
    std::int64_t maxTextLength = MagpieConstants::maxTextLength;
    std::int32_t audioBosId = MagpieConstants::audioBosId;
    std::int32_t audioEosId = MagpieConstants::audioEosId;
    std::int64_t speakerContextLength = MagpieConstants::speakerContextLength;

    // Each key on its own: one that is absent, null, not an integer or out of
    // its field's range keeps the default. `object` must be a JSON object.
    static MagpieModelConfig decode(const platform::Json& object);
    friend bool operator==(const MagpieModelConfig&, const MagpieModelConfig&) = default;
};

struct MagpieConstantsBundle {
    MagpieModelConfig config;
    // Five tables of speakerContextLength × dModel, speaker index order.
    std::vector<std::vector<float>> speakerEmbeddings;
    // numCodebooks tables of numCodesPerCodebook × dModel, codebook 0 first.
    std::vector<std::vector<float>> audioEmbeddings;
    std::int32_t textEosId = 0;
};

namespace MagpieConstantsLoader {

const AppLogger& logger();

platform::Result<MagpieConstantsBundle> load(const std::filesystem::path& folder);
// Defaults (and one warning) when "constants.json" is missing; fails with
// invalidConstants when it is unreadable, not JSON, not an object, or gives
// a codebook count that is negative or beyond a signed 32-bit value.
platform::Result<MagpieModelConfig> loadConfig(const std::filesystem::path& folder);
// "eos_token_id", else "text_eos_id", else 0 (also when the file is missing or
// not a JSON object). An integral id outside the signed 32-bit range is
// refused with invalidConstants.
platform::Result<std::int32_t> loadTextEosId(const std::filesystem::path& folder);

}  // namespace MagpieConstantsLoader

}  // namespace auralith
