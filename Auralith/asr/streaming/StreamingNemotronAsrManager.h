#pragma once

// The Nemotron cache-aware streaming recogniser: four models (preprocessor,
// streaming encoder, RNN-T prediction and joint networks) run on fixed
// chunks of 16 kHz audio, the encoder caches, the last mel frames and the
// decoder state carried from chunk to chunk, greedy RNN-T decoding with at
// most ten symbols per encoder frame.
//
// Operations run on the recogniser's strand one at a time; a wait (a
// download, a prediction) lets other queued operations run, and a chunk
// whose wait spanned a reset, a load or a clean-up is dropped. The immediate
// operations (appending audio, the transcript, the settings) may be called
// from any thread. The partial callback runs inside the chunk step.
//
// A chunk that fails leaves the stream as it was: its encoder caches, mel
// frames, tokens and decoder state are staged and committed together only
// when the whole chunk succeeds, so a retry decodes the same samples afresh.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Auralith/asr/streaming/NemotronStreamingConfig.h"
#include "Auralith/asr/streaming/StreamingAsrUtils.h"
#include "Auralith/asr/streaming/StreamingEouAsrManager.h"
#include "Auralith/foundation/AppLogger.h"
#include "Auralith/foundation/AudioConverter.h"
#include "Auralith/foundation/DownloadUtils.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Strand.h"
#include "platform/runtime/Task.h"

namespace auralith {

// The same services as the end-of-utterance recogniser: the strand's base
// executor, the environment for the default folder, and the download.
using StreamingNemotronDependencies = StreamingEouDependencies;

class StreamingNemotronAsrManager final : public StreamingAsrManager,
                                          public std::enable_shared_from_this<StreamingNemotronAsrManager> {
public:
    using Dependencies = StreamingNemotronDependencies;

    static constexpr int maxSymbolsPerFrame = 10;

    // No file or model work; `chunkSize` only picks the repository to fetch.
    static std::shared_ptr<StreamingNemotronAsrManager> create(platform::ml::ModelConfiguration configuration,
                                                               std::optional<NemotronChunkSize> chunkSize = std::nullopt,
                                                               Dependencies dependencies = {});

    // Application Support + "Auralith/Models"; fails when the environment
    // names no data folder and no home.
    static platform::Result<std::filesystem::path> defaultModelsDirectory(const platform::Environment& environment);
    // The chunk size's repository; the 1120 ms one when none is given.
    static Repo repoFor(std::optional<NemotronChunkSize> chunkSize);

    // "Nemotron 0.6B (<config.chunkMs>ms)".
    std::string displayName() const override;
    NemotronStreamingConfig config() const;
    platform::ml::ModelConfiguration mlConfiguration() const;
    std::optional<NemotronChunkSize> requestedChunkSize() const { return requestedChunkSize_; }
    const AppLogger& logger() const { return logger_; }

    void setPartialCallback(TextCallback callback) override;

    // ---- Loading
    // Reads "metadata.json" (when present), the four models and the
    // tokenizer from `folder`, then starts a fresh stream state.
    platform::Task<platform::Status> loadModels(std::filesystem::path folder);
    platform::Task<platform::Status> downloadAndLoadModels(
        std::optional<std::filesystem::path> directory = std::nullopt,
        std::optional<platform::ml::ModelConfiguration> configuration = std::nullopt,
        DownloadUtils::ProgressHandler progress = {});
    // The contract's load: downloadAndLoadModels with nothing given.
    platform::Task<platform::Status> loadModels() override;
    // Zero encoder caches, no mel cache, zero decoder state, the blank as last token.
    platform::Task<platform::Status> resetStates();

    // ---- Streaming
    platform::Status appendAudio(const platform::PcmBuffer& buffer) override;
    // Appends, then decodes every whole chunk; returns the empty text.
    platform::Task<platform::Result<std::string>> processAudio(platform::PcmBuffer buffer);
    platform::Task<platform::Status> processBufferedAudio() override;
    // Every whole chunk still buffered, then the zero-padded rest; returns
    // the transcript and empties the token list. The acoustic state stays.
    platform::Task<platform::Result<std::string>> finish() override;
    platform::Task<void> reset() override;
    platform::Task<void> cleanup() override;
    std::string currentTranscript() const override;

    // ---- For tests and tools
    std::size_t bufferedSampleCount() const;
    std::vector<std::int64_t> accumulatedTokenIds() const;
    int processedChunks() const { return processedChunks_.load(); }
    // The carried stream state; absent until loaded (`melCache` until the first chunk).
    struct StreamState {
        platform::ml::MultiArray cacheChannel, cacheTime, cacheLen;
        std::optional<platform::ml::MultiArray> melCache;
        platform::ml::MultiArray hState, cState;
        std::int32_t lastToken = 1024;
    };
    std::optional<StreamState> streamState() const;

private:
    StreamingNemotronAsrManager(platform::ml::ModelConfiguration configuration,
                                std::optional<NemotronChunkSize> chunkSize, Dependencies dependencies);

    // Strand-side helpers (run only on the strand).
    platform::Task<platform::Status> loadModelsOnStrand(std::filesystem::path folder);
    platform::Status resetStatesNow();
    void resetNow();
    bool modelsLoaded() const { return preprocessor_ && encoder_ && decoder_ && joint_; }
    platform::Task<platform::Status> chunkLoop();
    // False when the chunk was dropped because a reset, load or clean-up ran during its wait.
    platform::Task<platform::Result<bool>> processChunk(std::vector<float> samples);
    platform::Task<platform::Status> chunkForFinish(std::vector<float> samples);

    AppLogger logger_{"NemotronStreaming"};
    const std::optional<NemotronChunkSize> requestedChunkSize_;
    Dependencies dependencies_;
    AudioConverter audioConverter_;
    platform::Strand strand_;

    // Strand state (written only on the strand; the mutex also guards the
    // writes of state_, which the accessor reads).
    std::optional<platform::ml::Model> preprocessor_, encoder_, decoder_, joint_;
    std::optional<StreamState> state_;
    std::uint64_t generation_ = 0;

    std::atomic<int> processedChunks_{0};

    mutable std::mutex mutex_;  // the fields below; never held across a call out or a wait
    std::vector<float> audioBuffer_;
    std::vector<std::int64_t> accumulatedTokenIds_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    TextCallback partialCallback_;
    NemotronStreamingConfig config_;
    platform::ml::ModelConfiguration mlConfiguration_;
};

}  // namespace auralith
