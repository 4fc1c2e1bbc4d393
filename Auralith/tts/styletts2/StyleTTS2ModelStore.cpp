/*
 * Holds the StyleTTS2 stage models and loads them on demand, resuming on the store's strand before
 * every read or write of its state. loadModels asks the downloader for the repository folder,
 * records it, then loads the default bundles in table order into slots indexed by stage. A bucket
 * request maps a token count to a bucket size and loads the matching BERT or sampler bundle once:
 * concurrent askers share one spawned loadBucket through pendingBuckets_ and a shared outcome.
 * unloadAll empties the model caches but keeps the repository folder.
 */
#include "Auralith/tts/styletts2/StyleTTS2ModelStore.h"

#include <chrono>

#include <fmt/format.h>

#include "Auralith/foundation/CacheRoots.h"

namespace auralith {

namespace fs = std::filesystem;

namespace {

std::string bucketBundle(bool bert, std::int64_t bucket) {
    return fmt::format("{}_t{}.mlmodelc", bert ? "bert_fp16" : "fused_diffusion_sampler_fp16", bucket);
}

}  // namespace

StyleTTS2ModelStore::StyleTTS2ModelStore(platform::Executor& executor, const StyleTTS2ResourceDownloader& downloader,
                                         std::optional<fs::path> directory, ComputeUnits computeUnits)
    : directory_(std::move(directory)), computeUnits_(computeUnits), downloader_(downloader), strand_(executor) {}

platform::Result<StyleTTS2ModelStore::Model> StyleTTS2ModelStore::loadBundle(const fs::path& folder,
                                                                             std::string_view bundle,
                                                                             ComputeUnits units) const {
    const fs::path path = folder / std::string(bundle);
    // Checking first makes a missing bundle report modelFileNotFound rather than a runtime load
    // error.
    if (!existsAt(path))
        return platform::fail(toError(StyleTTS2Error::modelFileNotFound(std::string(bundle))));
    platform::ml::ModelConfiguration configuration;
    configuration.computeUnits = units;
    auto model = Model::load(path, configuration);
    if (!model)
        return platform::fail(toError(StyleTTS2Error::corruptedModel(std::string(bundle), model.error().description)));
    logger_.info("Loaded " + std::string(bundle));
    return model;
}

platform::Task<platform::Status> StyleTTS2ModelStore::loadModels() {
    co_await platform::resumeOn(strand_);
    // The first slot alone decides whether the set counts as loaded. It is filled first, so a
    // repeat call skips the download and logs nothing.
    if (models_[0]) co_return platform::ok();
    auto repo = co_await downloader_.ensureModels(directory_);
    // The download may finish on another context, so control returns to the strand before touching
    // state.
    co_await platform::resumeOn(strand_);
    if (!repo) co_return platform::fail(repo.error());
    // Recorded before any bundle loads, so bucket loads can find the folder even if a default
    // bundle then fails.
    repoDirectory_ = *repo;
    logger_.info("Loading StyleTTS2 CoreML models from " + repo->string() + "\u2026");
    const auto started = std::chrono::steady_clock::now();
    // Row i goes into slot i, and model() reads slots by stage value, so the table must list
    // stages in enum order. A failing bundle returns at once, and the slots filled so far stay
    // filled.
    for (std::size_t i = 0; i < defaultModels.size(); ++i) {
        auto model = loadBundle(*repo, defaultModels[i].bundle, unitsFor(defaultModels[i].computeUnits));
        if (!model) co_return platform::fail(model.error());
        models_[i] = std::move(*model);
    }
    logger_.info(fmt::format("StyleTTS2 default models loaded in {:.2f}s",
                             std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()));
    co_return platform::ok();
}

platform::Task<platform::Result<StyleTTS2ModelStore::Model>> StyleTTS2ModelStore::model(StyleTTS2Stage stage) {
    co_await platform::resumeOn(strand_);
    const auto& slot = models_[static_cast<std::size_t>(stage)];
    if (!slot) co_return platform::fail(toError(StyleTTS2Error::notInitialized()));
    co_return *slot;
}

platform::Result<std::int64_t> StyleTTS2ModelStore::bucketSize(std::int64_t count) {
    // Returns the first bucket not below count, which relies on the list being ascending: 65 gives
    // 128, and a count above the last bucket fails.
    for (const auto bucket : StyleTTS2Constants::tokenBuckets)
        if (bucket >= count) return bucket;
    return platform::fail(toError(StyleTTS2Error::noBucketAvailable(count)));
}

platform::Task<platform::Result<StyleTTS2ModelStore::Model>> StyleTTS2ModelStore::bertModel(std::int64_t count) {
    return bucketModel(BucketKind::bert, count);
}

platform::Task<platform::Result<StyleTTS2ModelStore::Model>> StyleTTS2ModelStore::samplerModel(std::int64_t count) {
    return bucketModel(BucketKind::sampler, count);
}

platform::Task<platform::Result<StyleTTS2ModelStore::Model>> StyleTTS2ModelStore::bucketModel(BucketKind kind,
                                                                                            std::int64_t count) {
    co_await platform::resumeOn(strand_);
    // Short inputs use the default pair, whose slots unloadAll can empty while buckets still work.
    if (count <= StyleTTS2Constants::unbucketedTokenLength) {
        const auto stage = kind == BucketKind::bert ? StyleTTS2Stage::bert : StyleTTS2Stage::fusedDiffusionSampler;
        const auto& slot = models_[static_cast<std::size_t>(stage)];
        if (!slot) co_return platform::fail(toError(StyleTTS2Error::notInitialized()));
        co_return *slot;
    }
    auto bucket = bucketSize(count);
    if (!bucket) co_return platform::fail(bucket.error());
    auto& loaded = kind == BucketKind::bert ? bucketBertModels_ : bucketSamplerModels_;
    // A loaded bucket is served from the cache without touching the pending map.
    if (const auto it = loaded.find(*bucket); it != loaded.end()) co_return it->second;
    // The folder comes from loadModels, so buckets need it to have run once.
    if (!repoDirectory_) co_return platform::fail(toError(StyleTTS2Error::notInitialized()));

    const auto key = std::make_pair(kind, *bucket);
    auto pending = pendingBuckets_.find(key);
    // Only the first asker for a given kind and bucket spawns the load; later askers find its
    // entry and wait on the same handle.
    if (pending == pendingBuckets_.end()) {
        auto outcome = std::make_shared<std::optional<platform::Result<Model>>>();
        auto handle = platform::spawn(strand_, loadBucket(this, kind, *bucket, outcome));
        pending = pendingBuckets_.emplace(key, Pending{std::move(handle), std::move(outcome)}).first;
    }
    // Copied because loadBucket erases the map entry when it finishes; the copy keeps the handle
    // and the shared outcome alive for this waiter.
    Pending waiting = pending->second;
    co_await waiting.handle;
    co_await platform::resumeOn(strand_);
    // The joined load has filled the outcome, so both dereferences hold: first the shared pointer,
    // then the optional.
    co_return **waiting.outcome;
}

platform::Task<void> StyleTTS2ModelStore::loadBucket(StyleTTS2ModelStore* self, BucketKind kind, std::int64_t bucket,
                                                     Outcome outcome) {
    co_await platform::resumeOn(self->strand_);
    // Copied before the first suspension. bucketModel only spawns this after seeing repoDirectory_
    // set.
    const fs::path repo = *self->repoDirectory_;
    // Stores the result for every waiter and removes the pending entry, so a request after a
    // failure starts a fresh fetch.
    const auto finish = [&](platform::Result<Model> result) {
        *outcome = std::move(result);
        self->pendingBuckets_.erase({kind, bucket});
    };
    auto fetched = co_await self->downloader_.ensureBucket(bucket, repo);
    co_await platform::resumeOn(self->strand_);
    if (!fetched) {
        finish(platform::fail(fetched.error()));
        co_return;
    }
    auto model = self->loadBundle(repo, bucketBundle(kind == BucketKind::bert, bucket),
                                  self->unitsFor(bucketComputeUnits));
    // Cached before finish erases the pending entry, so a request arriving afterwards finds the
    // model. A failed load is not cached.
    if (model) (kind == BucketKind::bert ? self->bucketBertModels_ : self->bucketSamplerModels_)[bucket] = *model;
    finish(std::move(model));
}

platform::Task<std::optional<fs::path>> StyleTTS2ModelStore::repositoryDirectory() {
    co_await platform::resumeOn(strand_);
    co_return repoDirectory_;
}

platform::Task<void> StyleTTS2ModelStore::unloadAll() {
    co_await platform::resumeOn(strand_);
    // repoDirectory_ is kept, and a bucket load still in flight stores its model after this clear.
    for (auto& slot : models_) slot.reset();
    bucketBertModels_.clear();
    bucketSamplerModels_.clear();
}

}  // namespace auralith
