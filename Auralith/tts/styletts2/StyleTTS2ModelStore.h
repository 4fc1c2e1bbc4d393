#pragma once

// The stage models of the StyleTTS2 voice: the eight default models, loaded
// together once (after fetching what the cache lacks), and the BERT and
// diffusion-sampler pairs sized for 64, 128 or 256 tokens, fetched and loaded
// on first need and kept until `unloadAll`. One per manager initialisation.
//
// Operations run on the store's strand and give way while a download runs.
// A bucket model asked for while it is being fetched is fetched once: later
// askers wait for the first. Each model gets its own configuration with the
// compute units of its row; cpuOnly for the store makes every model cpuOnly.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "Auralith/foundation/AppLogger.h"
#include "Auralith/tts/styletts2/StyleTTS2ResourceDownloader.h"
#include "Auralith/tts/styletts2/StyleTTS2Types.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Strand.h"
#include "platform/runtime/Task.h"

namespace auralith {

enum class StyleTTS2Stage {
    textEncoder,
    bert,
    refEncoder,
    fusedDiffusionSampler,
    durationPredictor,
    fusedF0nHarSource,
    decoderPre,
    decoderUpsample,
};

struct StyleTTS2DefaultModel {
    StyleTTS2Stage stage;
    std::string_view bundle;
    platform::ml::ComputeUnits computeUnits;
};

class StyleTTS2ModelStore {
public:
    using Model = platform::ml::Model;
    using ComputeUnits = platform::ml::ComputeUnits;

    // In load order.
    static constexpr std::array<StyleTTS2DefaultModel, 8> defaultModels{{
        {StyleTTS2Stage::textEncoder, "text_encoder_fp16.mlmodelc", ComputeUnits::cpuOnly},
        {StyleTTS2Stage::bert, "bert_fp16.mlmodelc", ComputeUnits::all},
        {StyleTTS2Stage::refEncoder, "ref_encoder_fp16.mlmodelc", ComputeUnits::cpuAndGPU},
        {StyleTTS2Stage::fusedDiffusionSampler, "fused_diffusion_sampler_fp16.mlmodelc", ComputeUnits::all},
        {StyleTTS2Stage::durationPredictor, "duration_predictor_fp16.mlmodelc", ComputeUnits::cpuOnly},
        {StyleTTS2Stage::fusedF0nHarSource, "fused_f0n_har_source.mlmodelc", ComputeUnits::cpuOnly},
        {StyleTTS2Stage::decoderPre, "decoder_pre_fp16.mlmodelc", ComputeUnits::cpuAndNeuralEngine},
        {StyleTTS2Stage::decoderUpsample, "decoder_upsample_fp16.mlmodelc", ComputeUnits::cpuOnly},
    }};
    static constexpr ComputeUnits bucketComputeUnits = ComputeUnits::all;

    // Loads nothing. `directory` is the models root; none: the package's model cache.
    StyleTTS2ModelStore(platform::Executor& executor, const StyleTTS2ResourceDownloader& downloader,
                        std::optional<std::filesystem::path> directory, ComputeUnits computeUnits);
    StyleTTS2ModelStore(const StyleTTS2ModelStore&) = delete;
    StyleTTS2ModelStore& operator=(const StyleTTS2ModelStore&) = delete;

    // Fetches what is missing and loads the eight default models; returns at
    // once (silently) when they are loaded. Models loaded before a failing
    // one stay.
    platform::Task<platform::Status> loadModels();

    // A default model, or notInitialized.
    platform::Task<platform::Result<Model>> model(StyleTTS2Stage stage);
    platform::Task<platform::Result<Model>> textEncoder() { return model(StyleTTS2Stage::textEncoder); }
    platform::Task<platform::Result<Model>> bert() { return model(StyleTTS2Stage::bert); }
    platform::Task<platform::Result<Model>> refEncoder() { return model(StyleTTS2Stage::refEncoder); }
    platform::Task<platform::Result<Model>> fusedDiffusionSampler() {
        return model(StyleTTS2Stage::fusedDiffusionSampler);
    }
    platform::Task<platform::Result<Model>> durationPredictor() { return model(StyleTTS2Stage::durationPredictor); }
    platform::Task<platform::Result<Model>> fusedF0nHarSource() { return model(StyleTTS2Stage::fusedF0nHarSource); }
    platform::Task<platform::Result<Model>> decoderPre() { return model(StyleTTS2Stage::decoderPre); }
    platform::Task<platform::Result<Model>> decoderUpsample() { return model(StyleTTS2Stage::decoderUpsample); }

    // The BERT or sampler model for `count` token ids: the default one up to
    // 57, else the smallest bucket that holds them (fetched and loaded on
    // first need; needs a successful loadModels first).
    platform::Task<platform::Result<Model>> bertModel(std::int64_t count);
    platform::Task<platform::Result<Model>> samplerModel(std::int64_t count);
    // The smallest of 64, 128, 256 that is at least `count`, or noBucketAvailable.
    static platform::Result<std::int64_t> bucketSize(std::int64_t count);

    platform::Task<std::optional<std::filesystem::path>> repositoryDirectory();
    // Drops every model; the repository folder stays, so buckets still load.
    platform::Task<void> unloadAll();

    ComputeUnits computeUnits() const { return computeUnits_; }
    const std::optional<std::filesystem::path>& directory() const { return directory_; }

private:
    enum class BucketKind { bert, sampler };
    using Outcome = std::shared_ptr<std::optional<platform::Result<Model>>>;
    struct Pending {
        platform::JoinHandle<void> handle;
        Outcome outcome;
    };

    ComputeUnits unitsFor(ComputeUnits column) const {
        return computeUnits_ == ComputeUnits::cpuOnly ? ComputeUnits::cpuOnly : column;
    }
    platform::Task<platform::Result<Model>> bucketModel(BucketKind kind, std::int64_t count);
    static platform::Task<void> loadBucket(StyleTTS2ModelStore* self, BucketKind kind, std::int64_t bucket,
                                           Outcome outcome);
    platform::Result<Model> loadBundle(const std::filesystem::path& folder, std::string_view bundle,
                                       ComputeUnits units) const;

    AppLogger logger_{"StyleTTS2ModelStore"};
    std::array<std::optional<Model>, 8> models_;
    std::map<std::int64_t, Model> bucketBertModels_;
    std::map<std::int64_t, Model> bucketSamplerModels_;
    std::map<std::pair<BucketKind, std::int64_t>, Pending> pendingBuckets_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::optional<std::filesystem::path> directory_;
    ComputeUnits computeUnits_;
    const StyleTTS2ResourceDownloader& downloader_;
    platform::Strand strand_;
};

}  // namespace auralith
