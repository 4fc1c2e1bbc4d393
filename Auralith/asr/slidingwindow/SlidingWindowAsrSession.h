#pragma once

// Transcribes several live audio sources at once: one transducer model set
// loaded once and shared by a sliding-window recogniser per source, and
// beside them at most one cache-aware streaming engine per source (which
// loads its own models). The session creates, hands out, forgets and stops
// these objects; it neither feeds audio nor reads results.
//
// Operations run on the session's strand; the waiting ones (loading,
// creating, cleaning up) let the others run meanwhile. A creation for a
// source that another creation is still making waits for that one and
// returns its object, so each map holds at most one entry per source.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "Auralith/asr/AsrModels.h"
#include "Auralith/asr/slidingwindow/SlidingWindowAsrManager.h"
#include "Auralith/asr/streaming/StreamingAsrUtils.h"
#include "Auralith/asr/streaming/StreamingModelVariant.h"
#include "Auralith/foundation/AppLogger.h"
#include "Auralith/foundation/AudioSampleSource.h"
#include "platform/runtime/Strand.h"
#include "platform/runtime/Task.h"

namespace auralith {

struct SlidingWindowAsrSessionDependencies {
    platform::Executor* executor = nullptr;  // the strand's base; default: the prediction worker pool
    // Downloads (when missing) and loads the v3 set; default: through `modelSource`.
    std::function<platform::Task<platform::Result<AsrModels>>()> loadAsrModels;
    std::optional<AsrModelSource> modelSource;
    SlidingWindowAsrDependencies recognisers;  // for every recogniser the session makes
    StreamingEouDependencies engines;          // for every streaming engine
};

class SlidingWindowAsrSession : public std::enable_shared_from_this<SlidingWindowAsrSession> {
public:
    using Dependencies = SlidingWindowAsrSessionDependencies;
    using Streams = std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>>;

    static std::shared_ptr<SlidingWindowAsrSession> create(Dependencies dependencies = {});

    platform::Task<platform::Status> loadModels();
    platform::Task<platform::Result<std::shared_ptr<SlidingWindowAsrManager>>> createStream(
        AudioSource source, SlidingWindowAsrConfig config = SlidingWindowAsrConfig::defaultValue());
    std::shared_ptr<SlidingWindowAsrManager> stream(AudioSource source) const;
    void removeStream(AudioSource source);
    Streams activeStreams() const;

    platform::Task<platform::Result<std::shared_ptr<StreamingAsrManager>>> createEngine(StreamingModelVariant variant,
                                                                                         AudioSource source);
    std::shared_ptr<StreamingAsrManager> engine(AudioSource source) const;
    void removeEngine(AudioSource source);

    platform::Task<void> cleanup();

    bool hasLoadedModels() const;
    const AppLogger& logger() const { return logger_; }

private:
    explicit SlidingWindowAsrSession(Dependencies dependencies);

    template <class T>
    struct Creation {
        platform::Result<T> result = platform::fail(platform::Error::cancelled());
    };
    static platform::Task<void> makeStream(std::shared_ptr<SlidingWindowAsrSession> self, AudioSource source,
                                           SlidingWindowAsrConfig config,
                                           std::shared_ptr<Creation<std::shared_ptr<SlidingWindowAsrManager>>> out);
    static platform::Task<void> makeEngine(std::shared_ptr<SlidingWindowAsrSession> self,
                                           StreamingModelVariant variant, AudioSource source,
                                           std::shared_ptr<Creation<std::shared_ptr<StreamingAsrManager>>> out);

    AppLogger logger_{"SlidingWindowSession"};
    Dependencies dependencies_;
    platform::Strand strand_;

    // Strand state: the creations under way, per source.
    std::map<AudioSource, platform::JoinHandle<void>> pendingStreams_;
    std::map<AudioSource, platform::JoinHandle<void>> pendingEngines_;

    mutable std::mutex mutex_;  // the fields below; never held across a call out
    std::optional<AsrModels> loadedModels_;
    Streams streams_;
    std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines_;
};

}  // namespace auralith
