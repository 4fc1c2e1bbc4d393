#pragma once

// The end-of-utterance streaming recogniser: a cache-aware encoder run on
// fixed windows of 16 kHz audio, its caches carried from chunk to chunk,
// greedy RNN-T decoding, and an end of utterance confirmed once the model's
// end-of-utterance token has persisted over a debounce interval of decoded
// audio.
//
// Operations run on the recogniser's strand one step at a time; a wait (a
// download, the encoder's prediction) lets other queued operations run, and
// a chunk whose wait spanned a reset, a load or a clean-up is dropped. The
// immediate operations (appending audio, the transcript, the settings) may
// be called from any thread. Callbacks run inside the chunk step.
//
// A chunk that fails leaves the stream as it was: its new encoder caches,
// debug features and decoder state are committed only with its tokens.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Auralith/asr/streaming/RnntDecoder.h"
#include "Auralith/asr/streaming/StreamingAsrUtils.h"
#include "Auralith/asr/streaming/StreamingChunkSize.h"
#include "Auralith/foundation/AppLogger.h"
#include "Auralith/foundation/AudioConverter.h"
#include "Auralith/foundation/AudioMelSpectrogram.h"
#include "Auralith/foundation/DownloadUtils.h"
#include "Auralith/foundation/ModelNames.h"
#include "Auralith/foundation/Repo.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Environment.h"
#include "platform/runtime/Strand.h"
#include "platform/runtime/Task.h"

namespace auralith {

// How the recogniser fetches a repository: DownloadUtils::downloadRepo with no variant.
using StreamingRepoDownload = std::function<platform::Task<platform::Status>(Repo, std::filesystem::path,
                                                                             DownloadUtils::ProgressHandler)>;

struct StreamingEouDependencies {
    platform::Executor* executor = nullptr;  // the strand's base; default: the prediction worker pool
    platform::Environment environment = platform::Environment::fromProcess();  // for the default folder
    StreamingRepoDownload download;  // absent: a download fails

    // Downloads through the package's service, which must outlive the recogniser.
    static StreamingRepoDownload downloadsFrom(DownloadUtils& downloads);
};

// The folder of `repo` under `base`, fetched through the dependencies'
// download unless it already holds every file of `required` (so a partly
// fetched folder is completed). Logs "Using cached <family> models at
// <folder>" or "Downloading <family> models to <base>...". A failed `base`
// is returned as it is. The dependencies and the logger must outlive the task.
platform::Task<platform::Result<std::filesystem::path>> fetchStreamingModels(
    const StreamingEouDependencies* dependencies, platform::Result<std::filesystem::path> base, Repo repo,
    ModelNameSet required, std::string family, const AppLogger* logger, DownloadUtils::ProgressHandler progress);

class StreamingEouAsrManager final : public StreamingAsrManager,
                                     public std::enable_shared_from_this<StreamingEouAsrManager> {
public:
    using Dependencies = StreamingEouDependencies;

    static constexpr int kSampleRate = 16000;
    static constexpr int hopLength = 160;

    static std::shared_ptr<StreamingEouAsrManager> create(platform::ml::ModelConfiguration configuration,
                                                          StreamingChunkSize chunkSize, int eouDebounceMs,
                                                          bool debugFeatures, Dependencies dependencies = {});

    // Application Support + "Auralith/Models/parakeet-eou-streaming"; fails
    // when the environment names no data folder and no home.
    static platform::Result<std::filesystem::path> defaultModelsDirectory(const platform::Environment& environment);
    static Repo repoFor(StreamingChunkSize chunkSize);

    // ---- Settings and state
    bool eouDetected() const { return eouDetected_.load(); }
    int eouDebounceMs() const { return eouDebounceMs_.load(); }
    void setEouDebounceMs(int milliseconds) { eouDebounceMs_.store(milliseconds); }
    platform::ml::ModelConfiguration configuration() const;
    StreamingChunkSize chunkSize() const { return chunkSize_; }
    bool debugFeatures() const { return debugFeatures_; }
    const AppLogger& logger() const { return logger_; }
    // "Parakeet EOU 120M (<window ms>ms)".
    std::string displayName() const override;

    void setEouCallback(TextCallback callback);
    void setPartialCallback(TextCallback callback) override;

    // ---- Loading
    platform::Task<platform::Status> loadModels(std::filesystem::path folder);
    platform::Task<platform::Status> downloadAndLoadModels(
        std::optional<std::filesystem::path> baseDirectory = std::nullopt,
        std::optional<platform::ml::ModelConfiguration> configuration = std::nullopt,
        DownloadUtils::ProgressHandler progress = {});
    // The contract's load: downloadAndLoadModels with nothing given.
    platform::Task<platform::Status> loadModels() override;
    platform::Task<platform::Status> resetEncoderCaches();

    // ---- Streaming
    platform::Status appendAudio(const platform::PcmBuffer& buffer) override;
    // Appends seconds × 16000 zero samples (truncated); a negative or
    // unrepresentable count appends nothing.
    void appendSilence(double seconds);
    // Appends, then decodes every whole window; returns the empty text.
    platform::Task<platform::Result<std::string>> processAudio(platform::PcmBuffer buffer);
    platform::Task<platform::Status> processBufferedAudio() override;
    // Every whole window still buffered, then the zero-padded rest; returns
    // the transcript and empties the token history.
    platform::Task<platform::Result<std::string>> finish() override;
    platform::Task<void> reset() override;
    platform::Task<void> cleanup() override;
    // One window of samples (normally chunkSamples long).
    platform::Task<platform::Status> processChunk(std::vector<float> samples);
    std::string currentTranscript() const override;
    // Writes {"mel_features": [...], "count": n} pretty-printed to the file.
    platform::Task<platform::Status> dumpDebugFeatures(std::filesystem::path url);

    // ---- For tests and tools
    std::size_t bufferedSampleCount() const;
    std::vector<std::int64_t> tokenHistory() const;
    int processedChunks() const { return processedChunks_.load(); }
    std::int64_t totalSamplesProcessed() const { return totalSamplesProcessed_.load(); }
    std::size_t debugFeatureCount() const;
    struct Caches {
        platform::ml::MultiArray preCache, cacheLastChannel, cacheLastTime, cacheLastChannelLen;
    };
    // Absent until loaded.
    std::optional<Caches> caches() const;
    std::shared_ptr<const RnntDecoder> rnntDecoder() const;

private:
    StreamingEouAsrManager(platform::ml::ModelConfiguration configuration, StreamingChunkSize chunkSize,
                           int eouDebounceMs, bool debugFeatures, Dependencies dependencies);

    // Strand-side helpers (run only on the strand).
    platform::Status resetEncoderCachesNow();
    void resetNow();
    platform::Task<platform::Status> loadModelsOnStrand(std::filesystem::path folder);
    platform::Task<platform::Status> windowLoop();
    // False when the chunk was dropped because a reset, load or clean-up ran during its wait.
    platform::Task<platform::Result<bool>> runChunk(std::vector<float> samples);
    platform::Task<platform::Status> chunkForFinish(std::vector<float> samples);

    AppLogger logger_{"StreamingEOU"};
    const StreamingChunkSize chunkSize_;
    const bool debugFeatures_;
    Dependencies dependencies_;
    AudioConverter audioConverter_;
    platform::Strand strand_;

    // Strand state (written only on the strand; the mutex also guards the
    // writes of what the accessors read: caches_, rnntDecoder_, debugFeatureBuffer_).
    AudioMelSpectrogram melProcessor_;
    std::optional<platform::ml::Model> streamingEncoder_, decoder_, joint_;
    std::shared_ptr<RnntDecoder> rnntDecoder_;
    std::optional<Caches> caches_;
    std::vector<float> debugFeatureBuffer_;
    std::optional<std::int64_t> eouFirstDetectedAt_;
    std::uint64_t generation_ = 0;

    // Read from any thread.
    std::atomic<int> processedChunks_{0};
    std::atomic<std::int64_t> totalSamplesProcessed_{0};
    std::atomic<bool> eouDetected_{false};
    std::atomic<int> eouDebounceMs_;

    mutable std::mutex mutex_;  // the fields below; never held across a call out or a wait
    std::vector<float> audioBuffer_;
    std::vector<std::int64_t> accumulatedTokenIds_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    TextCallback eouCallback_;
    TextCallback partialCallback_;
    platform::ml::ModelConfiguration configuration_;
};

}  // namespace auralith
