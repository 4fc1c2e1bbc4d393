#pragma once

// Test support for synthesis: a small model repository in a temporary folder
// (dModel 4, two codebooks of 2024 codes, a 2-frame speaker context, one
// decoder layer) whose fakes make every frame predictable:
//
// decoder_step ("magpie_eos_step"): the caches as the decoder_step fake
//   writes them; the float16 hidden state is −1 in dimension 0 (so the local
//   transformer never samples end-of-speech) except at step `eosStep`
//   (position context + eosStep), where it is +1 (end-of-speech for sure).
// local transformer: codebook 0 picks `code0` (its output bias is 10 there)
//   unless end-of-speech wins; codebook 1 sees the audio embedding of that
//   code, all zeros unless `eosInCodebook1`, which makes it end-of-speech.
// codec: each frame becomes 1024 samples equal to its codebook-0 code.
// tokenizer: one id per byte; text containing "FAIL" cannot be tokenized.

#include <filesystem>
#include <memory>
#include <string>

#include "Auralith/tts/magpie/MagpieModelStore.h"
#include "Auralith/tts/magpie/testing/MagpieModels.h"
#include "Auralith/tts/magpie/MagpieTokenizer.h"

namespace auralith::magpietest {

inline constexpr const char* kEosStep = "magpie_eos_step";
// The text encoder is the all-zero fake (kNone), the only model that uses it.
inline constexpr const char* kTextEncoder = kNone;

struct RepoOptions {
    int eosStep = -1;  // never
    int code0 = 5;     // 0: silent audio
    bool withPrefill = true;
    bool eosInCodebook1 = false;
    std::int64_t maxCacheLength = 64;
    // The decoder step's fake: the end-of-speech one above, or the plain kDecoderStep.
    const char* decoderStep = kEosStep;
};

inline constexpr std::int64_t kRepoDModel = 4;
inline constexpr std::int64_t kRepoContext = 2;
inline constexpr std::int64_t kRepoCodes = 2024;

inline void registerSynthesisFakes(ml::TestModelRuntime& runtime) {
    registerFakes(runtime);
    runtime.registerBehaviour(kEosStep, [](const ml::TestPrediction& p) -> platform::Result<ml::FeatureMap> {
        auto out = decoderStepOutputs(p);
        if (!out) return out;
        const auto& meta = p.bundle.description.metadata.creatorDefined;
        const auto eosStep = std::stoll(meta.at("eosStep"));
        const auto context = std::stoll(meta.at("context"));
        const auto position = static_cast<std::int64_t>(p.input("position0").getLogical(0));
        const auto dModel = p.input("audio_embed").count();
        auto hidden = ml::MultiArray::make({1, 1, dModel}, ml::DataType::float16);
        if (!hidden) return platform::fail(hidden.error());
        for (std::int64_t e = 0; e < dModel; ++e) hidden->set(e, 0.0);
        hidden->set(0, position - context == eosStep ? 1.0 : -1.0);
        out->insert_or_assign(std::string(MagpieKvCache::hiddenOutputKey), ml::FeatureValue(*hidden));
        return out;
    });
}

// A one-id-per-byte tokenizer for every language.
class ByteTokenizer : public MagpieLanguageTokenizer {
public:
    explicit ByteTokenizer(MagpieLanguage language) : language_(language) {}
    MagpieLanguage language() const override { return language_; }
    platform::Result<std::vector<std::int32_t>> encode(std::string_view text) const override {
        if (text.find("FAIL") != std::string_view::npos)
            return platform::fail(toError(MagpieError::tokenizerDataMissing("en", "FAIL")));
        std::vector<std::int32_t> ids;
        for (const unsigned char c : text) ids.push_back(static_cast<std::int32_t>(c % 90) + 1);
        return ids;
    }
    platform::Result<std::vector<std::int32_t>> encodeIpaTokens(const std::vector<std::string>&) const override {
        return platform::fail(toError(MagpieError::invalidConstants("no IPA")));
    }

private:
    MagpieLanguage language_;
};

class ByteMagpieTokenizer : public MagpieTokenizer {
public:
    using MagpieTokenizer::MagpieTokenizer;
    platform::Result<std::shared_ptr<const MagpieLanguageTokenizer>> makeTokenizer(
        MagpieLanguage language) const override {
        return std::shared_ptr<const MagpieLanguageTokenizer>(std::make_shared<ByteTokenizer>(language));
    }
};

inline DecoderDims repoDims(const RepoOptions& o) { return {1, o.maxCacheLength, 1, kRepoDModel, kRepoDModel, 256}; }

// The decoder step's description, its hidden output in float16 as the real model's.
inline ml::ModelDescription repoDecoderStepDescription(const RepoOptions& o) {
    auto step = decoderStepDescription(repoDims(o));
    for (auto& output : step.outputs)
        if (output.name == MagpieKvCache::hiddenOutputKey)
            output = ml::arrayFeature(output.name, ml::DataType::float16, {1, 1, kRepoDModel});
    step.metadata.creatorDefined["eosStep"] = std::to_string(o.eosStep);
    step.metadata.creatorDefined["context"] = std::to_string(kRepoContext);
    return step;
}

// Writes the repository `base`/"magpie-tts".
inline void writeSynthesisRepo(const std::filesystem::path& base, const RepoOptions& o) {
    namespace fs = std::filesystem;
    const fs::path repo = base / "magpie-tts";
    const DecoderDims dims = repoDims(o);

    ml::ModelDescription encoder;
    encoder.inputs = {ml::arrayFeature("text_tokens", ml::DataType::int32, {1, 256}),
                      ml::arrayFeature("text_mask", ml::DataType::float32, {1, 256})};
    encoder.outputs = {ml::arrayFeature("encoder_output", ml::DataType::float32, {1, 256, kRepoDModel})};
    (void)ml::writeTestModelBundle(repo / "text_encoder.mlmodelc", encoder, kTextEncoder);

    fs::remove_all(repo / "decoder_step.mlmodelc");
    (void)ml::writeTestModelBundle(repo / "decoder_step.mlmodelc", repoDecoderStepDescription(o), o.decoderStep);
    fs::remove_all(repo / "decoder_prefill.mlmodelc");
    if (o.withPrefill)
        (void)ml::writeTestModelBundle(repo / "decoder_prefill.mlmodelc", decoderPrefillDescription(dims, kRepoContext),
                                       kDecoderPrefill);
    (void)ml::writeTestModelBundle(repo / "nanocodec_decoder_v3.mlmodelc", codecDescription(2, 256, 1024), kCodec);

    const fs::path constants = repo / "constants";
    fs::create_directories(constants);
    npytest::writeFile(constants / "constants.json",
                       R"({"d_model": 4, "num_codebooks": 2, "num_codes_per_codebook": 2024, "speaker_context_length": 2,
                           "num_decoder_layers": 1, "num_heads": 1, "head_dim": 4, "eos_token_id": 99,
                           "max_cache_length": )" + std::to_string(o.maxCacheLength) + "}");
    for (int s = 0; s < 5; ++s)
        npytest::writeFile(constants / ("speaker_" + std::to_string(s) + ".npy"), npytest::float32Table(kRepoContext, kRepoDModel));
    auto embedding0 = zeros(kRepoCodes * kRepoDModel);
    if (o.eosInCodebook1) embedding0[static_cast<std::size_t>(o.code0 * kRepoDModel)] = 1.0f;
    writeNpy(constants / "audio_embedding_0.npy", {kRepoCodes, kRepoDModel}, embedding0);
    writeNpy(constants / "audio_embedding_1.npy", {kRepoCodes, kRepoDModel}, zeros(kRepoCodes * kRepoDModel));
    writeLocalTransformer(constants, kRepoDModel, 2, kRepoCodes);
    const fs::path lt = constants / "local_transformer";
    auto bias = zeros(kRepoCodes);
    if (o.code0 > 0) bias[static_cast<std::size_t>(o.code0)] = 10.0f;
    writeNpy(lt / "out_proj_0_bias.npy", {kRepoCodes}, bias);
    // Codebook 0 never says end-of-speech when codebook 1 is to say it.
    if (o.eosInCodebook1) writeNpy(lt / "out_proj_0_weight.npy", {kRepoCodes, 256}, zeros(kRepoCodes * 256));
}

}  // namespace auralith::magpietest
