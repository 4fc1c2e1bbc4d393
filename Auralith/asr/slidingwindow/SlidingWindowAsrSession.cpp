/*
 * Keeps one loaded model set and, per audio source, at most one sliding-window recogniser and one
 * streaming engine, all behind a shared session. Public calls first move onto the strand, and
 * after every awaited call out they move back onto it, because the awaited work may finish
 * elsewhere. A creation checks for an existing object, waits on any creation already pending for
 * that source, then spawns a private maker whose join handle sits in a pending map that only
 * strand code touches. The maker writes its outcome into a shared `Creation`, and stores the
 * object under `mutex_` only once it is fully ready. `cleanup` stops everything and drops the
 * models, so the next stream loads them again.
 */
#include "Auralith/asr/slidingwindow/SlidingWindowAsrSession.h"

#include "platform/ml/Model.h"

namespace auralith {

using platform::Result;
using platform::Status;
using platform::Task;

namespace {
// Downloads the v3 int8 set and then loads it from the returned directory; a download error is
// returned at once and no load is tried.
Task<Result<AsrModels>> downloadAndLoad(AsrModelSource source) {
    auto directory = co_await AsrModels::download(source, std::nullopt, false, AsrModelVersion::v3,
                                                  ParakeetEncoderPrecision::int8);
    if (!directory) co_return platform::fail(directory.error());
    co_return co_await AsrModels::load(source, *directory, std::nullopt, AsrModelVersion::v3,
                                       ParakeetEncoderPrecision::int8);
}

// Used when neither a custom loader nor a model source is configured, so the load fails with
// `modelsNotLoaded` rather than doing nothing.
Task<Result<AsrModels>> noModelSource() {
    co_return platform::fail(toError(SlidingWindowAsrError::modelsNotLoaded()));
}
}  // namespace

// The constructor is private, so `make_shared` cannot reach it. The object must still be owned by
// a `shared_ptr`, because every coroutine below calls `shared_from_this`.
std::shared_ptr<SlidingWindowAsrSession> SlidingWindowAsrSession::create(Dependencies dependencies) {
    return std::shared_ptr<SlidingWindowAsrSession>(new SlidingWindowAsrSession(std::move(dependencies)));
}

SlidingWindowAsrSession::SlidingWindowAsrSession(Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      strand_(dependencies_.executor ? *dependencies_.executor : platform::ml::predictionExecutor()) {
    logger_.info("Created new SlidingWindowAsrSession");
}

bool SlidingWindowAsrSession::hasLoadedModels() const {
    std::lock_guard lock(mutex_);
    return loadedModels_.has_value();
}

Task<Status> SlidingWindowAsrSession::loadModels() {
    // Holding `self` keeps the session alive across every suspension below, even if the caller
    // drops its pointer.
    auto self = shared_from_this();
    co_await platform::resumeOn(strand_);
    // Makes repeated calls cheap: once models are present, nothing is downloaded or loaded again.
    if (hasLoadedModels()) {
        logger_.info("Models already loaded, skipping initialization");
        co_return platform::ok();
    }
    logger_.info("Loading ASR models for session...");
    // Named first: g++ 12 mishandles a co_await inside a conditional expression.
    Task<Result<AsrModels>> loading = dependencies_.loadAsrModels ? dependencies_.loadAsrModels()
                                      : dependencies_.modelSource ? downloadAndLoad(*dependencies_.modelSource)
                                                                  : noModelSource();
    // The loader may complete on another executor, so the next line returns to the strand before
    // any state is touched.
    auto loaded = co_await std::move(loading);
    co_await platform::resumeOn(strand_);
    // On failure `loadedModels_` keeps its old value, so a failed load leaves the session
    // unchanged.
    if (!loaded) co_return platform::fail(loaded.error());
    {
        std::lock_guard lock(mutex_);
        loadedModels_ = std::move(*loaded);
    }
    logger_.info("ASR models loaded successfully");
    co_return platform::ok();
}

Task<Result<std::shared_ptr<SlidingWindowAsrManager>>> SlidingWindowAsrSession::createStream(
    AudioSource source, SlidingWindowAsrConfig config) {
    auto self = shared_from_this();
    co_await platform::resumeOn(strand_);
    // Loops until no stream exists and none is pending. If an earlier creation for this source
    // succeeded, its recogniser is returned and this call's `config` is ignored. If it failed, the
    // loop breaks and this call tries again. If a third call began a creation meanwhile, the loop
    // waits on that one too.
    for (;;) {
        if (auto existing = stream(source)) {
            logger_.warning("Stream already exists for source: " + std::string(caseName(source)) +
                            ". Returning existing stream.");
            co_return existing;
        }
        auto pending = pendingStreams_.find(source);
        if (pending == pendingStreams_.end()) break;
        // Another call is making this source's recogniser: its object is ours.
        auto earlier = pending->second;
        co_await earlier;
        co_await platform::resumeOn(strand_);
        if (!stream(source) && !pendingStreams_.contains(source)) break;
    }
    // `out` is shared with the spawned maker. Its result starts as `cancelled`, which is what this
    // call returns if the maker stops before writing.
    auto out = std::make_shared<Creation<std::shared_ptr<SlidingWindowAsrManager>>>();
    auto stop = co_await platform::currentStopToken();
    // The maker runs as its own task with the caller's stop token, so an overlapping call can
    // await the same handle.
    auto handle = platform::spawn(strand_, makeStream(self, source, config, out), stop);
    // Recorded before awaiting so that overlapping calls for this source find it and wait instead
    // of building a second recogniser.
    pendingStreams_[source] = handle;
    co_await handle;
    co_await platform::resumeOn(strand_);
    // Erased after every outcome, success or failure, so a later call never waits on a finished
    // creation.
    pendingStreams_.erase(source);
    co_return std::move(out->result);
}

Task<void> SlidingWindowAsrSession::makeStream(std::shared_ptr<SlidingWindowAsrSession> self, AudioSource source,
                                               SlidingWindowAsrConfig config,
                                               std::shared_ptr<Creation<std::shared_ptr<SlidingWindowAsrManager>>> out) {
    // Loads on demand, so `createStream` works without an explicit `loadModels` call.
    if (!self->hasLoadedModels()) {
        if (auto loaded = co_await self->loadModels(); !loaded) {
            out->result = platform::fail(loaded.error());
            co_return;
        }
    }
    // Copied under the lock: another task such as `cleanup` may reset `loadedModels_` while this
    // one was suspended.
    std::optional<AsrModels> models;
    {
        std::lock_guard lock(self->mutex_);
        models = self->loadedModels_;
    }
    // Catches models dropped between the load and the copy above.
    if (!models) {
        out->result = platform::fail(toError(SlidingWindowAsrError::modelsNotLoaded()));
        co_return;
    }
    self->logger_.info("Creating new stream for source: " + std::string(caseName(source)));
    // The manager is stored only after both `initialize` and `start` succeed, so `streams_` never
    // holds a half-made recogniser.
    auto manager = SlidingWindowAsrManager::create(config, self->dependencies_.recognisers);
    if (auto installed = co_await manager->initialize(std::move(*models)); !installed) {
        out->result = platform::fail(installed.error());
        co_return;
    }
    if (auto started = co_await manager->start(source); !started) {
        out->result = platform::fail(started.error());
        co_return;
    }
    {
        std::lock_guard lock(self->mutex_);
        self->streams_[source] = manager;
    }
    out->result = manager;
}

// Returns nullptr when the source has no recogniser.
std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::stream(AudioSource source) const {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(source);
    return it == streams_.end() ? nullptr : it->second;
}

void SlidingWindowAsrSession::removeStream(AudioSource source) {
    {
        std::lock_guard lock(mutex_);
        // When no entry was removed, the method returns before logging, so removing an absent
        // source is silent.
        if (streams_.erase(source) == 0) return;
    }
    logger_.info("Removed stream for source: " + std::string(caseName(source)));
}

// Returns a copy so callers can iterate without holding `mutex_`.
SlidingWindowAsrSession::Streams SlidingWindowAsrSession::activeStreams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

Task<Result<std::shared_ptr<StreamingAsrManager>>> SlidingWindowAsrSession::createEngine(StreamingModelVariant variant,
                                                                                         AudioSource source) {
    auto self = shared_from_this();
    co_await platform::resumeOn(strand_);
    for (;;) {
        // As in `createStream`, an existing engine is returned even if `variant` differs from the
        // one it was made with.
        if (auto existing = engine(source)) {
            logger_.warning("Engine already exists for source: " + std::string(caseName(source)) +
                            ". Returning existing engine.");
            co_return existing;
        }
        auto pending = pendingEngines_.find(source);
        if (pending == pendingEngines_.end()) break;
        auto earlier = pending->second;
        co_await earlier;
        co_await platform::resumeOn(strand_);
        if (!engine(source) && !pendingEngines_.contains(source)) break;
    }
    auto out = std::make_shared<Creation<std::shared_ptr<StreamingAsrManager>>>();
    auto stop = co_await platform::currentStopToken();
    auto handle = platform::spawn(strand_, makeEngine(self, variant, source, out), stop);
    pendingEngines_[source] = handle;
    co_await handle;
    co_await platform::resumeOn(strand_);
    pendingEngines_.erase(source);
    co_return std::move(out->result);
}

Task<void> SlidingWindowAsrSession::makeEngine(std::shared_ptr<SlidingWindowAsrSession> self,
                                               StreamingModelVariant variant, AudioSource source,
                                               std::shared_ptr<Creation<std::shared_ptr<StreamingAsrManager>>> out) {
    self->logger_.info("Creating " + std::string(variant.displayName()) +
                       " engine for source: " + std::string(caseName(source)));
    // The engine loads its own models, independent of `loadedModels_`. A failed load leaves
    // `engines_` untouched.
    std::shared_ptr<StreamingAsrManager> engine = variant.createManager(std::nullopt, self->dependencies_.engines);
    if (auto loaded = co_await engine->loadModels(); !loaded) {
        out->result = platform::fail(loaded.error());
        co_return;
    }
    {
        std::lock_guard lock(self->mutex_);
        self->engines_[source] = engine;
    }
    out->result = engine;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::engine(AudioSource source) const {
    std::lock_guard lock(mutex_);
    auto it = engines_.find(source);
    return it == engines_.end() ? nullptr : it->second;
}

void SlidingWindowAsrSession::removeEngine(AudioSource source) {
    {
        std::lock_guard lock(mutex_);
        if (engines_.erase(source) == 0) return;
    }
    logger_.info("Removed engine for source: " + std::string(caseName(source)));
}

// Works on snapshots taken under the lock, so no call out runs while `mutex_` is held.
Task<void> SlidingWindowAsrSession::cleanup() {
    auto self = shared_from_this();
    co_await platform::resumeOn(strand_);
    logger_.info("Cleaning up SlidingWindowAsrSession...");
    Streams streams;
    std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines;
    {
        std::lock_guard lock(mutex_);
        streams = streams_;
        engines = engines_;
    }
    // Recognisers are cancelled without waiting. Engines are reset one at a time, and the code
    // returns to the strand after each reset.
    for (auto& [source, manager] : streams) {
        manager->cancel();
        logger_.info("Cancelled stream for source: " + std::string(caseName(source)));
    }
    for (auto& [source, engine] : engines) {
        co_await engine->reset();
        co_await platform::resumeOn(strand_);
        logger_.info("Reset engine for source: " + std::string(caseName(source)));
    }
    {
        std::lock_guard lock(mutex_);
        streams_.clear();
        engines_.clear();
        loadedModels_.reset();
    }
    logger_.info("SlidingWindowAsrSession cleanup complete");
}

}  // namespace auralith
