/*
 * Loads voice prompts and front-end fixtures from safetensors files. Each tensor's dtype, rank and
 * fixed dimensions are checked against the model constants, and then its value count is checked
 * against the product of its shape. Both loaders share readPromptTensors for the speech ids,
 * prompt mel and speaker embedding. The voice loader then reads the transcript from a JSON sidecar
 * named like the tensor file. The fixture loader first reads and range-checks the prefill
 * embeddings, and afterwards the reference run's tokens, seed and scalar counts. Every step
 * returns on its first failure, so the order of checks decides which error a caller sees.
 */
#include "Auralith/tts/cosyvoice3/CosyVoice3PromptAssets.h"

#include <nlohmann/json.hpp>

#include "Auralith/tts/cosyvoice3/CosyVoice3Constants.h"
#include "Auralith/tts/cosyvoice3/SafetensorsFile.h"
#include "platform/ml/MultiArray.h"
#include "platform/values/Files.h"
#include "platform/values/Json.h"

namespace auralith {

namespace {

using Shape = std::vector<std::int64_t>;

std::string shapeText(const Shape& shape) { return platform::ml::shapeText(shape); }

// The record fields need the values that the shape promises, so a file whose
// data section is shorter or longer than its shape is refused.
template <class T>
platform::Status matchesShape(const char* name, const std::vector<T>& values, const Shape& shape) {
    // The product starts at 1, so an empty shape (a scalar) needs one value and [1, 3, 80] needs
    // 240. A negative dimension or an overflowing product sets the running count to -1, and a
    // negative final count is reported as needing "more".
    std::int64_t needed = 1;
    for (const std::int64_t dimension : shape)
        if (dimension < 0 || __builtin_mul_overflow(needed, dimension, &needed)) needed = -1;
    // For example, 160 values against [1, 3, 80] fail with "holds 160 values but shape [1, 3, 80]
    // needs 240".
    if (needed != static_cast<std::int64_t>(values.size()))
        return cosyVoice3Failure(CosyVoice3Error::invalidFixture(
            std::string(name) + " holds " + std::to_string(values.size()) + " values but shape " + shapeText(shape) +
            " needs " + (needed < 0 ? std::string("more") : std::to_string(needed))));
    return platform::ok();
}

// The three prompt tensors that voice files and fixtures share.
struct PromptTensors {
    std::vector<std::int32_t> speechIds;
    std::vector<float> mel;
    int melFrames = 0;
    std::vector<float> spkEmbedding;
};

// Each tensor goes through header lookup, a form check, conversion and a value count, in that
// order.
platform::Result<PromptTensors> readPromptTensors(const SafetensorsFile& file) {
    PromptTensors out;

    auto ids = file.info("llm_prompt_speech_ids");
    if (!ids) return platform::fail(ids.error());
    // Only the rank and the leading 1 are checked here. The dtype is left to asInt32, which
    // accepts I64 ids and refuses F32.
    if (ids->shape.size() != 2 || ids->shape[0] != 1)
        return cosyVoice3Failure(
            CosyVoice3Error::invalidFixture("llm_prompt_speech_ids expects [1, N], got " + shapeText(ids->shape)));
    auto idValues = file.asInt32("llm_prompt_speech_ids");
    if (!idValues) return platform::fail(idValues.error());
    if (auto ok = matchesShape("llm_prompt_speech_ids", *idValues, ids->shape); !ok) return platform::fail(ok.error());
    out.speechIds = std::move(*idValues);

    auto mel = file.info("prompt_mel");
    if (!mel) return platform::fail(mel.error());
    // The middle dimension is free and becomes melFrames. The message prints only the shape, so an
    // F64 mel of the right shape reads as "got [1, 1, 80]".
    if (mel->dtype != SafetensorsFile::DType::f32 || mel->shape.size() != 3 || mel->shape[0] != 1 ||
        mel->shape[2] != CosyVoice3Constants::melBins)
        return cosyVoice3Failure(
            CosyVoice3Error::invalidFixture("prompt_mel expects [1, frames, 80] fp32, got " + shapeText(mel->shape)));
    auto melValues = file.asFloat32("prompt_mel");
    if (!melValues) return platform::fail(melValues.error());
    if (auto ok = matchesShape("prompt_mel", *melValues, mel->shape); !ok) return platform::fail(ok.error());
    out.mel = std::move(*melValues);
    out.melFrames = static_cast<int>(mel->shape[1]);

    auto spk = file.info("spk_embedding");
    if (!spk) return platform::fail(spk.error());
    // Comparing the whole shape pins both rank and size, so [192] and [1, 191] are both refused.
    if (spk->dtype != SafetensorsFile::DType::f32 || spk->shape != Shape{1, CosyVoice3Constants::speakerEmbeddingDim})
        return cosyVoice3Failure(
            CosyVoice3Error::invalidFixture("spk_embedding expects [1, 192] fp32, got " + shapeText(spk->shape)));
    auto spkValues = file.asFloat32("spk_embedding");
    if (!spkValues) return platform::fail(spkValues.error());
    if (auto ok = matchesShape("spk_embedding", *spkValues, spk->shape); !ok) return platform::fail(ok.error());
    out.spkEmbedding = std::move(*spkValues);
    return out;
}

// "prompt_text" of the sidecar JSON object; other members are ignored.
platform::Result<std::string> readSidecar(const std::filesystem::path& location) {
    auto bytes = platform::readFile(location);
    if (!bytes) return platform::fail(bytes.error());
    auto json = platform::decodeJson(platform::ByteView(*bytes));
    if (!json) return platform::fail(json.error());
    // A valid JSON array or string decodes but is refused here, before requireString looks for the
    // key.
    if (!json->is_object())
        return platform::fail(platform::jsonError(platform::JsonErrorCode::typeMismatch, "Expected a JSON object"));
    return platform::requireString(*json, "prompt_text");
}

}  // namespace

platform::Result<CosyVoice3PromptAssets> CosyVoice3PromptAssets::load(const std::filesystem::path& location) {
    auto file = SafetensorsFile::open(location);
    if (!file) return platform::fail(file.error());
    auto tensors = readPromptTensors(*file);
    if (!tensors) return platform::fail(tensors.error());

    // Only the last extension is swapped, so voice.safetensors pairs with voice.json in the same
    // folder.
    const std::filesystem::path sidecar = std::filesystem::path(location).replace_extension("json");
    std::error_code ec;
    // This overload does not throw, and a query that fails counts as missing. A folder of that
    // name exists, passes this check, and then fails in readSidecar.
    if (!std::filesystem::exists(sidecar, ec))
        return cosyVoice3Failure(CosyVoice3Error::invalidFixture("prompt sidecar JSON not found next to " +
                                                                 location.filename().string() + " \u2014 expected " +
                                                                 sidecar.filename().string()));
    auto promptText = readSidecar(sidecar);
    // Read, parse, type and missing-key failures are all rewrapped as invalidFixture, with the
    // underlying description appended.
    if (!promptText)
        return cosyVoice3Failure(CosyVoice3Error::invalidFixture("failed to decode " + sidecar.filename().string() +
                                                                 ": " + promptText.error().description));

    return CosyVoice3PromptAssets{std::move(*promptText), std::move(tensors->speechIds), std::move(tensors->mel),
                                  tensors->melFrames, std::move(tensors->spkEmbedding)};
}

platform::Result<CosyVoice3FrontendFixture> CosyVoice3FrontendFixture::load(const std::filesystem::path& location) {
    auto file = SafetensorsFile::open(location);
    if (!file) return platform::fail(file.error());
    CosyVoice3FrontendFixture out;

    auto embeds = file->info("lm_input_embeds");
    if (!embeds) return platform::fail(embeds.error());
    if (embeds->dtype != SafetensorsFile::DType::f32 || embeds->shape.size() != 3 || embeds->shape[0] != 1 ||
        embeds->shape[2] != CosyVoice3Constants::hiddenSize)
        return cosyVoice3Failure(CosyVoice3Error::invalidFixture(
            "lm_input_embeds expects [1, t_pre, 896] fp32, got shape=" + shapeText(embeds->shape) +
            " dtype=" + std::string(SafetensorsFile::rawValue(embeds->dtype))));
    auto embedValues = file->asFloat32("lm_input_embeds");
    if (!embedValues) return platform::fail(embedValues.error());
    // The range is checked before the value count and before the prompt tensors. A t_pre of 0 or
    // above prefillLength therefore reports prefillTooLong even if other tensors are also wrong.
    const std::int64_t tPre = embeds->shape[1];
    if (tPre < 1 || tPre > CosyVoice3Constants::prefillLength)
        return cosyVoice3Failure(CosyVoice3Error::prefillTooLong(tPre));
    if (auto ok = matchesShape("lm_input_embeds", *embedValues, embeds->shape); !ok) return platform::fail(ok.error());
    out.lmInputEmbeds = std::move(*embedValues);
    out.tPre = static_cast<int>(tPre);

    auto tensors = readPromptTensors(*file);
    if (!tensors) return platform::fail(tensors.error());
    out.promptSpeechIds = std::move(tensors->speechIds);
    out.promptMel = std::move(tensors->mel);
    out.promptMelFrames = tensors->melFrames;
    out.spkEmbedding = std::move(tensors->spkEmbedding);

    // decoded_tokens must be present but may be empty, giving an empty list.
    auto decoded = file->asInt32("decoded_tokens");
    if (!decoded) return platform::fail(decoded.error());
    out.decodedTokens = std::move(*decoded);
    auto seed = file->asInt32("seed");
    if (!seed) return platform::fail(seed.error());
    // Only the first seed value is kept, and an empty seed tensor yields 0.
    out.seed = seed->empty() ? 0 : seed->front();

    // scalarInt refuses an empty tensor, while both shape [] and shape [1] load.
    auto numPromptMel = file->scalarInt("num_prompt_mel");
    if (!numPromptMel) return platform::fail(numPromptMel.error());
    out.numPromptMel = *numPromptMel;
    auto audioLength = file->scalarInt("audio_length_samples");
    if (!audioLength) return platform::fail(audioLength.error());
    out.audioLengthSamples = *audioLength;
    return out;
}

}  // namespace auralith
