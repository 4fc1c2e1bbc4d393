/*
 * Builds model descriptions for test bundles and registers fake behaviours that compute outputs
 * from the inputs of each prediction. Each behaviour reads its output names, shapes and element
 * types from the description of the bundle being run, so the fake's output sizes follow whatever
 * description builder the test used. Output names come from MagpieKvCache's key tables, indexed by
 * layer number. The codec fake also reads samplesPerFrame from metadata that only codecDescription
 * sets, so a codec bundle must be described by that builder. The NPY fixture writers turn float
 * vectors into little-endian float32 files through the npytest helpers.
 */
#pragma once

// Test-runtime fakes of Magpie's models, with outputs that follow from their
// inputs, and writers of small NPY fixtures (local transformer weights).
//
// decoder_step: every layer's key and value caches are echoed with slot
//   `position` overwritten by "audio_embed" (keys) and its negation (values);
//   each position output is its input + 1; the hidden output "input" is
//   audio_embed + layer 0's position (float32 unless described otherwise).
// decoder_prefill: every described output stacks keys (slot t = context row
//   t) and values (the negation), float16 [2, 1, slots, heads, headDim].
// codec: "audio" holds samplesPerFrame copies of codebook 0's code per window
//   position (as a float), in the element type and count the description gives.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Auralith/tts/magpie/MagpieKvCache.h"
#include "Auralith/tts/magpie/NpyTestFiles.h"
#include "platform/ml/TestModelRuntime.h"

namespace auralith::magpietest {

namespace ml = platform::ml;

// Behaviour names registerFakes attaches; kNone only allocates each described output with its
// shape and type.
inline constexpr const char* kDecoderStep = "magpie_decoder_step";
inline constexpr const char* kDecoderPrefill = "magpie_decoder_prefill";
inline constexpr const char* kCodec = "magpie_codec";
inline constexpr const char* kNone = "magpie_none";

// With the defaults, heads·headDim = 2·3 = 6 equals dModel, so the step fake's copy of audio_embed
// fills a whole cache slot.
struct DecoderDims {
    std::int64_t layers = 2;
    std::int64_t slots = 8;
    std::int64_t heads = 2;
    std::int64_t headDim = 3;
    std::int64_t dModel = 6;
    std::int64_t textLength = 5;
    ml::Shape cacheShape() const { return {1, slots, heads, headDim}; }
};

inline ml::ModelDescription decoderStepDescription(const DecoderDims& d) {
    ml::ModelDescription description;
    description.inputs = {ml::arrayFeature("audio_embed", ml::DataType::float32, {1, 1, d.dModel}),
                          ml::arrayFeature("encoder_output", ml::DataType::float32, {1, d.textLength, d.dModel}),
                          ml::arrayFeature("encoder_mask", ml::DataType::float32, {1, d.textLength})};
    // The hidden output is listed first; the loop below adds a key, value and position output for
    // each layer, in layer order.
    description.outputs = {ml::arrayFeature(std::string(MagpieKvCache::hiddenOutputKey), ml::DataType::float32,
                                            {1, 1, d.dModel})};
    for (std::int64_t i = 0; i < d.layers; ++i) {
        const auto n = std::to_string(i);
        const auto row = static_cast<std::size_t>(i);
        description.inputs.push_back(ml::arrayFeature("cache_k" + n, ml::DataType::float16, d.cacheShape()));
        description.inputs.push_back(ml::arrayFeature("cache_v" + n, ml::DataType::float16, d.cacheShape()));
        // Each layer takes its own float16 position of shape [1], which the step fake reads as the
        // cache slot to write.
        description.inputs.push_back(ml::arrayFeature("position" + n, ml::DataType::float16, {1}));
        description.outputs.push_back(
            ml::arrayFeature(std::string(MagpieKvCache::kOutputKeys[row]), ml::DataType::float16, d.cacheShape()));
        description.outputs.push_back(
            ml::arrayFeature(std::string(MagpieKvCache::vOutputKeys[row]), ml::DataType::float16, d.cacheShape()));
        description.outputs.push_back(
            ml::arrayFeature(std::string(MagpieKvCache::positionOutputKeys[row]), ml::DataType::float16, {1}));
    }
    return description;
}

// `layers` outputs from layer `firstLayer` on (1 leaves out "var_208").
inline ml::ModelDescription decoderPrefillDescription(const DecoderDims& d, std::int64_t contextLength,
                                                      std::int64_t firstLayer = 0) {
    ml::ModelDescription description;
    description.inputs = {ml::arrayFeature("audio_embed", ml::DataType::float32, {1, contextLength, d.dModel}),
                          ml::arrayFeature("encoder_output", ml::DataType::float32, {1, d.textLength, d.dModel}),
                          ml::arrayFeature("encoder_mask", ml::DataType::float32, {1, d.textLength})};
    // Outputs are indexed by absolute layer number, so firstLayer 1 drops index 0 while later
    // layers keep their own names; the leading 2 of each shape holds keys, then values.
    for (std::int64_t i = firstLayer; i < d.layers; ++i)
        description.outputs.push_back(ml::arrayFeature(std::string(MagpieKvCache::prefillOutputKeys[static_cast<std::size_t>(i)]),
                                                       ml::DataType::float16, {2, 1, d.slots, d.heads, d.headDim}));
    return description;
}

// `audioElements` 0: tIn × samplesPerFrame. Without `withAudio` the output is "other".
inline ml::ModelDescription codecDescription(std::int64_t codebooks, std::int64_t tIn, std::int64_t samplesPerFrame,
                                             ml::DataType audioType = ml::DataType::float32,
                                             std::int64_t audioElements = 0, bool withAudio = true) {
    ml::ModelDescription description;
    description.inputs = {ml::arrayFeature("tokens", ml::DataType::int32, {1, codebooks, tIn})};
    description.outputs = {ml::arrayFeature(withAudio ? "audio" : "other", audioType,
                                            {1, audioElements > 0 ? audioElements : tIn * samplesPerFrame})};
    // The window length is read from the tokens constraint; the samples per
    // frame ride along in the metadata for the fake.
    description.metadata.creatorDefined["samplesPerFrame"] = std::to_string(samplesPerFrame);
    return description;
}

// The decoder_step fake's outputs (see the top of this file).
inline platform::Result<ml::FeatureMap> decoderStepOutputs(const ml::TestPrediction& p) {
    const auto embed = p.input("audio_embed").toFloats();
    ml::FeatureMap out;
    // Layers are counted by probing for cache_k0, cache_k1 and so on until one is absent, so layer
    // inputs must be numbered from 0 without gaps.
    for (std::size_t i = 0; p.bundle.description.input("cache_k" + std::to_string(i)); ++i) {
        const auto n = std::to_string(i);
        const auto position = p.input("position" + n);
        const double at = position.getLogical(0);
        auto k = p.input("cache_k" + n).clone();
        auto v = p.input("cache_v" + n).clone();
        auto next = ml::MultiArray::make({1}, ml::DataType::float16);
        if (!k || !v || !next) return platform::fail(ml::mlError(ml::MLErrorCode::generic, "alloc"));
        const std::int64_t slots = k->shape()[1], width = k->shape()[2] * k->shape()[3];
        // The position is truncated to a slot; a position outside [0, slots) leaves the caches as
        // plain copies, but the position output still advances by one.
        const auto slot = static_cast<std::int64_t>(at);
        if (slot >= 0 && slot < slots)
            for (std::int64_t e = 0; e < std::min<std::int64_t>(width, static_cast<std::int64_t>(embed.size())); ++e) {
                k->setLogical(slot * width + e, embed[static_cast<std::size_t>(e)]);
                v->setLogical(slot * width + e, -embed[static_cast<std::size_t>(e)]);
            }
        next->set(0, at + 1);
        out.emplace(std::string(MagpieKvCache::kOutputKeys[i]), *k);
        out.emplace(std::string(MagpieKvCache::vOutputKeys[i]), *v);
        out.emplace(std::string(MagpieKvCache::positionOutputKeys[i]), *next);
    }
    // In the element type the description gives (float32 unless it says otherwise).
    const auto* hiddenOutput = p.bundle.description.output(MagpieKvCache::hiddenOutputKey);
    const auto hiddenType = hiddenOutput && hiddenOutput->multiArrayConstraint ? hiddenOutput->multiArrayConstraint->dataType
                                                                               : ml::DataType::float32;
    auto hidden = ml::MultiArray::make({1, 1, static_cast<std::int64_t>(embed.size())}, hiddenType);
    if (!hidden) return platform::fail(hidden.error());
    // Layer 0's input position is used before incrementing, so an embed element of 0.5 at position
    // 3 gives 3.5.
    const double position0 = p.input("position0").getLogical(0);
    for (std::size_t e = 0; e < embed.size(); ++e)
        hidden->set(static_cast<std::int64_t>(e), static_cast<float>(embed[e] + static_cast<float>(position0)));
    out.emplace(std::string(MagpieKvCache::hiddenOutputKey), *hidden);
    return out;
}

inline void registerFakes(ml::TestModelRuntime& runtime) {
    using platform::Result;
    // Dereferences every output's multiArrayConstraint, so every described output must be an array
    // feature.
    runtime.registerBehaviour(kNone, [](const ml::TestPrediction& p) -> Result<ml::FeatureMap> {
        ml::FeatureMap out;
        for (const auto& o : p.bundle.description.outputs) {
            auto a = ml::MultiArray::make(o.multiArrayConstraint->shape, o.multiArrayConstraint->dataType);
            if (!a) return platform::fail(a.error());
            out.emplace(o.name, *a);
        }
        return out;
    });
    runtime.registerBehaviour(kDecoderStep, decoderStepOutputs);
    runtime.registerBehaviour(kDecoderPrefill, [](const ml::TestPrediction& p) -> Result<ml::FeatureMap> {
        const auto embed = p.input("audio_embed");
        // frames is the context length and width the model width, taken from the audio_embed input
        // as given.
        const std::int64_t frames = embed.shape()[1], width = embed.shape()[2];
        ml::FeatureMap out;
        for (const auto& o : p.bundle.description.outputs) {
            const auto& shape = o.multiArrayConstraint->shape;
            auto stacked = ml::MultiArray::make(shape, ml::DataType::float16);
            if (!stacked) return platform::fail(stacked.error());
            // slab is the size of one half of the stack; with 8 slots of width 6 it is 48, so row
            // 1's first key goes to 6 and its value to 54.
            const std::int64_t slots = shape[2], slotWidth = shape[3] * shape[4], slab = slots * slotWidth;
            // Frames beyond the slot count and embedding elements beyond the slot width are not
            // written.
            for (std::int64_t t = 0; t < std::min(frames, slots); ++t)
                for (std::int64_t e = 0; e < std::min(width, slotWidth); ++e) {
                    const double value = embed.get(t * width + e);
                    stacked->set(t * slotWidth + e, value);
                    stacked->set(slab + t * slotWidth + e, -value);
                }
            out.emplace(o.name, *stacked);
        }
        return out;
    });
    runtime.registerBehaviour(kCodec, [](const ml::TestPrediction& p) -> Result<ml::FeatureMap> {
        const auto tokens = p.input("tokens");
        const std::int64_t tIn = tokens.shape()[2];
        const auto& output = p.bundle.description.outputs.front();
        // at throws if the metadata key is missing, and stoll throws if its text is not a number.
        const auto spf = std::stoll(p.bundle.description.metadata.creatorDefined.at("samplesPerFrame"));
        auto audio = ml::MultiArray::make(output.multiArrayConstraint->shape, output.multiArrayConstraint->dataType);
        if (!audio) return platform::fail(audio.error());
        for (std::int64_t i = 0; i < audio->count(); ++i) {
            // Each code covers spf consecutive samples (with spf 3, samples 0 to 2 take position 0
            // and 3 to 5 take position 1); positions past the window are clamped to its last code.
            const std::int64_t j = std::min<std::int64_t>(i / spf, tIn - 1);
            // Reads codebook 0 only, so the other codebooks do not affect the audio.
            audio->set(i, tokens.getAt({0, 0, j}));
        }
        return ml::FeatureMap{{output.name, *audio}};
    });
}

// ---- NPY fixtures ----

inline std::string shapeTuple(const std::vector<std::int64_t>& shape) {
    std::string text = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    // A single dimension gets a trailing comma, as a Python one-element tuple; an empty shape
    // becomes "()", which the reader refuses.
    return text + (shape.size() == 1 ? ",)" : ")");
}

inline void writeNpy(const std::filesystem::path& file, const std::vector<std::int64_t>& shape,
                     const std::vector<float>& values) {
    // The fixture files sit in subfolders such as local_transformer, and the file stream does not
    // create missing directories.
    std::filesystem::create_directories(file.parent_path());
    // npyBytes uses its default major version 1, and float32 payloads are written with "<f4", so
    // the fixtures assume a little-endian host.
    npytest::writeFile(file, npytest::npyBytes(npytest::headerFor("<f4", shapeTuple(shape)), npytest::payloadOf(values)));
}

inline std::vector<float> zeros(std::int64_t n) { return std::vector<float>(static_cast<std::size_t>(n), 0.0f); }

// The local transformer of the sampler tests, in `folder`/local_transformer:
// in_proj the identity on the first 256 dimensions, attention and
// feed-forward zero, norms one, position embeddings zero, every out_proj
// zero but row 2017 (end of speech) = 1000·e0 when the codebook is that large.
inline void writeLocalTransformer(const std::filesystem::path& folder, std::int64_t dModel, std::int64_t codebooks,
                                  std::int64_t codes) {
    const auto dir = folder / "local_transformer";
    // Every tensor width comes from L = 256 and F = 1024; only dModel, codebooks and codes vary.
    constexpr std::int64_t L = 256, F = 1024;
    auto inProj = zeros(L * dModel);
    // in_proj is stored [L, dModel] row-major, so element i·dModel + i is row i, column i; when
    // dModel is under 256 only dModel rows get their one.
    for (std::int64_t i = 0; i < std::min<std::int64_t>(L, dModel); ++i) inProj[static_cast<std::size_t>(i * dModel + i)] = 1.0f;
    writeNpy(dir / "in_proj_weight.npy", {L, dModel}, inProj);
    writeNpy(dir / "in_proj_bias.npy", {L}, zeros(L));
    writeNpy(dir / "pos_emb.npy", {10, L}, zeros(10 * L));
    writeNpy(dir / "norm1_weight.npy", {L}, std::vector<float>(L, 1.0f));
    writeNpy(dir / "norm2_weight.npy", {L}, std::vector<float>(L, 1.0f));
    writeNpy(dir / "sa_qkv_weight.npy", {3 * L, L}, zeros(3 * L * L));
    writeNpy(dir / "sa_o_weight.npy", {L, L}, zeros(L * L));
    // The first feed-forward weight has a trailing axis of 1 while the second is a plain matrix,
    // so each file is written with the shape its reader expects.
    writeNpy(dir / "ffn_conv1_weight.npy", {F, L, 1}, zeros(F * L));
    writeNpy(dir / "ffn_conv2_weight.npy", {L, F}, zeros(L * F));
    for (std::int64_t c = 0; c < codebooks; ++c) {
        auto out = zeros(codes * L);
        // Row 2017 of the [codes, L] table starts at 2017·256 = 516352; the codes > 2017 guard
        // keeps that index within the table.
        if (codes > 2017) out[static_cast<std::size_t>(2017 * L)] = 1000.0f;
        writeNpy(dir / ("out_proj_" + std::to_string(c) + "_weight.npy"), {codes, L}, out);
        writeNpy(dir / ("out_proj_" + std::to_string(c) + "_bias.npy"), {codes}, zeros(codes));
    }
}

}  // namespace auralith::magpietest
