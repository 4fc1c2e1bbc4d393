#pragma once

// A streaming face for the Qwen3 recogniser, which transcribes whole
// utterances: incoming 16 kHz samples collect in a buffer cut to the latest
// maxAudioSeconds, and the whole buffer is transcribed again whenever
// chunkSeconds of new audio have arrived. `finish` gives the final result and
// starts over.
//
// Operations run on the wrapper's strand but do not hold it while a
// transcription is awaited: an addAudio meanwhile appends to the buffer (the
// transcription in flight works on its snapshot).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Auralith/asr/qwen3/Qwen3AsrConfig.h"
#include "Auralith/asr/qwen3/Qwen3AsrManager.h"
#include "platform/log/Log.h"
#include "platform/runtime/Strand.h"
#include "platform/runtime/Task.h"

namespace auralith {

struct Qwen3StreamingConfig {
    double minAudioSeconds = 1.0;
    double chunkSeconds = 2.0;
    double maxAudioSeconds = 30.0;
    std::optional<Qwen3AsrConfig::Language> language;

    static Qwen3StreamingConfig defaultConfig() { return {}; }
    // Every duration finite, not negative, and small enough to count in samples.
    platform::Status validate() const;
};

struct Qwen3StreamingResult {
    std::string transcript;
    double audioDuration = 0;
    bool isFinal = false;
    friend bool operator==(const Qwen3StreamingResult&, const Qwen3StreamingResult&) = default;
};

inline constexpr const char* kQwen3StreamingErrorDomain = "Qwen3StreamingManager";

class Qwen3StreamingManager : public std::enable_shared_from_this<Qwen3StreamingManager> {
public:
    static constexpr int kMaxNewTokens = 512;

    // Fails when a duration of the configuration is invalid. The strand runs
    // on `executor` (default: the ml layer's prediction pool).
    static platform::Result<std::shared_ptr<Qwen3StreamingManager>> create(std::shared_ptr<Qwen3AsrManager> asrManager,
                                                                           Qwen3StreamingConfig config = {});
    static platform::Result<std::shared_ptr<Qwen3StreamingManager>> create(std::shared_ptr<Qwen3AsrManager> asrManager,
                                                                           Qwen3StreamingConfig config,
                                                                           platform::Executor& executor);

    // Replaces the settings (buffer and transcript kept); refuses invalid ones.
    platform::Task<platform::Status> updateConfig(Qwen3StreamingConfig config);
    platform::Task<void> reset();
    // A result when this call transcribed, else nothing.
    platform::Task<platform::Result<std::optional<Qwen3StreamingResult>>> addAudio(std::vector<float> samples);
    platform::Task<platform::Result<Qwen3StreamingResult>> finish();
    platform::Task<std::string> currentTranscript();
    platform::Task<double> bufferedDuration();

    // Category "Qwen3StreamingManager" of subsystem "Auralith".
    static const platform::Logger& logger();

private:
    Qwen3StreamingManager(std::shared_ptr<Qwen3AsrManager> asrManager, Qwen3StreamingConfig config,
                          platform::Executor& executor);
    platform::Task<platform::Result<std::string>> transcribeSnapshot(std::vector<float> snapshot,
                                                                     std::optional<Qwen3AsrConfig::Language> language);
    double bufferedSeconds() const;

    std::shared_ptr<Qwen3AsrManager> asrManager_;
    platform::Strand strand_;
    Qwen3StreamingConfig config_;
    std::vector<float> audioBuffer_;
    std::string lastTranscript_;
    std::int64_t samplesSinceLastTranscribe_ = 0;
};

}  // namespace auralith
