#pragma once

// The Mandarin (zh-CN) recogniser on a Parakeet CTC model set: up to 15 s of
// 16 kHz audio go through the preprocessor (mel features), the encoder and
// the CTC head, and the logits are decoded greedily into text.
//
// A manager owns its loaded set and runs its operations one at a time on
// its own strand: a transcription runs from start to end before the next
// one starts. Copies of a manager share the set and the strand.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Auralith/asr/ctc/ParakeetLanguageModels.h"
#include "Auralith/foundation/AppLogger.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"

namespace auralith {

// The Mandarin CTC set.
struct CtcZhCnConfig {
    static constexpr int blankId = 7000;
    static constexpr Repo::Value repo = Repo::parakeetCtcZhCn;
    static constexpr std::string_view displayName = "CTC zh-CN";
    static constexpr std::string_view loggerCategory = "CtcZhCnModels";
    static constexpr std::string_view preprocessorFileName = "Preprocessor.mlmodelc";
    static constexpr std::string_view encoderFileName = "Encoder-v2-int8.mlmodelc";
    static constexpr std::string_view decoderFileName = "Decoder.mlmodelc";
    static constexpr std::string_view vocabularyFileName = "vocab.json";
    static constexpr std::optional<std::string_view> jointFileName = std::nullopt;
    static constexpr bool supportsFp32Encoder = true;
    static constexpr std::optional<std::string_view> fp32EncoderFileName = "Encoder-v1-fp32.mlmodelc";
};

using CtcZhCnModels = ParakeetLanguageModels<CtcZhCnConfig>;

class CtcZhCnManager {
public:
    static constexpr int kMaxAudioSamples = 240000;  // 15 s at 16 kHz
    static constexpr int kSampleRate = 16000;

    // `executor` is what the manager's strand runs on (default: the
    // prediction worker pool).
    CtcZhCnManager(CtcZhCnModels models, int maxAudioSamples, int sampleRate,
                   platform::Executor* executor = nullptr);

    // Downloads the set into its default cache folder unless it is there,
    // loads it (the int8 or the full-precision encoder) and makes a manager
    // for 240000 samples at 16000 Hz.
    static platform::Task<platform::Result<CtcZhCnManager>> load(
        LanguageModelSource source, bool useInt8Encoder = true,
        std::optional<platform::ml::ModelConfiguration> configuration = std::nullopt,
        DownloadUtils::ProgressHandler progress = {}, platform::Executor* executor = nullptr);

    // The text of 16 kHz mono samples; `audioLength` (default: the sample
    // count) is the length the preprocessor is told. Only the first
    // maxAudioSamples samples are recognised; what lies beyond is logged.
    platform::Task<platform::Result<std::string>> transcribe(std::vector<float> audio,
                                                             std::optional<int> audioLength = std::nullopt) const;
    // The text of an audio file, converted to mono at the manager's rate.
    platform::Task<platform::Result<std::string>> transcribe(std::filesystem::path audioURL) const;

    // The three model steps and the decoder. transcribe runs them on the
    // strand; called directly they run on the caller's thread.
    platform::Result<std::pair<platform::ml::MultiArray, platform::ml::MultiArray>> runPreprocessor(
        std::span<const float> samples, int length) const;
    platform::Result<platform::ml::MultiArray> runEncoder(const platform::ml::MultiArray& mel,
                                                          const platform::ml::MultiArray& melLength) const;
    platform::Result<platform::ml::MultiArray> runDecoder(const platform::ml::MultiArray& encoderOutput) const;
    // Greedy: best token per frame of [1, T, V] (first maximum wins), repeats
    // merged, blank dropped; text trimmed of white space and line breaks.
    // Fewer than three dimensions is a processing error.
    platform::Result<std::string> decodeLogits(const platform::ml::MultiArray& logits) const;

    // Zeros appended up to `targetLength`, or the first `targetLength` samples.
    static std::vector<float> padOrTruncate(std::vector<float> samples, int targetLength);

    const CtcZhCnModels& models() const;
    int maxAudioSamples() const;
    int sampleRate() const;

    // Category "CtcZhCnManager", the package's default subsystem.
    static const AppLogger& logger();

private:
    struct Impl;
    static platform::Task<platform::Result<std::string>> transcribeSamples(std::shared_ptr<const Impl> impl,
                                                                           std::vector<float> audio,
                                                                           std::optional<int> audioLength);
    static platform::Task<platform::Result<std::string>> transcribeFile(std::shared_ptr<const Impl> impl,
                                                                        std::filesystem::path path);
    std::shared_ptr<const Impl> impl_;
};

}  // namespace auralith
