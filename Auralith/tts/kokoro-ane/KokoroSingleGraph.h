#pragma once

// The Kokoro voice as its makers publish it: the whole model in one ONNX
// graph that takes the padded phoneme ids, one 256-value style row and a
// speed, and gives 24 kHz audio. The exports differ only in names and types:
// the ids are "input_ids" or "tokens" (int64 [1, T]), the speed is float32
// or int32 [1], the audio is "waveform", "audio" or simply the first output.
// Where a graph's names are none of these, its inputs are taken by position
// (ids, style, speed), as one of the runtimes feeds them.
//
// `KokoroPublishedVoice` puts such a graph together with its vocabulary and
// voice packs behind the calls the application makes of the voice: phonemes,
// a voice and a speed in, 24 kHz mono speech out. The row of a voice pack is
// the one the published runtimes choose: row T − 2 for T padded ids.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "Auralith/foundation/AppLogger.h"
#include "Auralith/tts/kokoro-ane/KokoroAneTypes.h"
#include "Auralith/tts/kokoro-ane/KokoroAneVocab.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "platform/values/Bytes.h"

namespace auralith {

// Which of a graph's features play which part.
struct KokoroGraphInterface {
    std::string ids, style, speed, audio;
    platform::ml::DataType idsType = platform::ml::DataType::int32;
    platform::ml::DataType speedType = platform::ml::DataType::float32;

    // Fails (predictionFailed of stage "kokoro") when the graph has fewer
    // than three inputs, no output, or inputs of other element types.
    static platform::Result<KokoroGraphInterface> of(const platform::ml::ModelDescription& description);
    friend bool operator==(const KokoroGraphInterface&, const KokoroGraphInterface&) = default;
};

class KokoroSingleGraph {
public:
    static platform::Result<KokoroSingleGraph> fromModel(platform::ml::Model model);

    const KokoroGraphInterface& interface() const { return interface_; }
    // The audio for padded ids, a style row of 256 values and a speed (an
    // int32 speed is the nearest whole number, at least 1). Runs on the
    // model's prediction executor. Failures are predictionFailed.
    platform::Task<platform::Result<std::vector<float>>> predict(std::vector<std::int32_t> ids,
                                                                 std::vector<float> style, float speed) const;

private:
    KokoroSingleGraph(platform::ml::Model model, KokoroGraphInterface interface)
        : model_(std::move(model)), interface_(std::move(interface)) {}
    platform::ml::Model model_;
    KokoroGraphInterface interface_;
};

class KokoroPublishedVoice {
public:
    // Where a voice's pack is: the file and, for a file of several speakers'
    // packs, the speaker in it. Nothing when the voice is unknown.
    struct VoiceFile {
        std::filesystem::path path;
        std::optional<std::int64_t> speaker;
    };
    using VoiceLocator = std::function<std::optional<VoiceFile>(const std::string& voice)>;

    struct Files {
        std::filesystem::path graph;
        std::filesystem::path vocabulary;
        VoiceLocator voices;
        std::string defaultVoice{KokoroAneConstants::defaultEnglishVoice};
        platform::ml::ModelConfiguration configuration;
    };

    // Loads nothing; operations move to `workers`.
    KokoroPublishedVoice(platform::Executor& workers, Files files);

    // Loads the graph, the vocabulary and the default voice (once), then the
    // packs of `preloadVoices`.
    platform::Task<platform::Status> initialize(std::optional<std::set<std::string>> preloadVoices = std::nullopt);
    bool isReady() const;

    // Fails as the seven-stage voice does: phonemeSequenceTooLong over 510
    // characters, voicePackMissing or invalidVoicePack, predictionFailed.
    platform::Task<platform::Result<KokoroAneSynthesisResult>> synthesizePhonemes(std::string phonemes,
                                                                                   std::optional<std::string> voice,
                                                                                   float speed);
    // The same as a 16-bit mono WAV at 24 kHz.
    platform::Task<platform::Result<platform::Bytes>> synthesizeWavPhonemes(std::string phonemes,
                                                                             std::optional<std::string> voice,
                                                                             float speed);

private:
    struct Loaded {
        std::shared_ptr<const KokoroSingleGraph> graph;
        std::shared_ptr<const KokoroAneVocab> vocabulary;
    };
    platform::Result<Loaded> loaded();
    platform::Result<std::shared_ptr<const KokoroAneVoicePack>> voicePack(const std::string& voice);

    AppLogger logger_{"KokoroPublishedVoice"};
    platform::Executor& workers_;
    Files files_;
    mutable std::mutex mutex_;
    std::optional<Loaded> loaded_;
    std::map<std::string, std::shared_ptr<const KokoroAneVoicePack>, std::less<>> packs_;
};

}  // namespace auralith
