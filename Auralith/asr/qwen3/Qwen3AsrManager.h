#pragma once

// The Qwen3 recogniser: log-mel features, the audio encoder over one-second
// chunks, a chat prompt with one placeholder per audio vector, input
// embeddings with the audio vectors written over the placeholders, one
// prefill of the stateful decoder, greedy decoding one token per call within
// the 512-position cache, and byte-level detokenising.
//
// Operations run on the manager's strand. A transcription never waits once
// it has started (its predictions are synchronous), so transcriptions run
// strictly one after another; each makes its own decoder state.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Auralith/asr/qwen3/Qwen3AsrConfig.h"
#include "Auralith/asr/qwen3/Qwen3AsrModels.h"
#include "Auralith/asr/qwen3/Qwen3RoPE.h"
#include "Auralith/asr/whispermel/WhisperMelSpectrogram.h"
#include "platform/log/Log.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Strand.h"
#include "platform/runtime/Task.h"

namespace auralith {

class Qwen3AsrManager : public std::enable_shared_from_this<Qwen3AsrManager> {
public:
    using Language = Qwen3AsrConfig::Language;

    // The strand runs on `executor` (default: the ml layer's prediction pool).
    static std::shared_ptr<Qwen3AsrManager> create();
    static std::shared_ptr<Qwen3AsrManager> create(platform::Executor& executor);

    // Loads the set in `directory` and replaces the current one; on failure
    // the current set stays.
    platform::Task<platform::Status> loadModels(std::filesystem::path directory,
                                                platform::ml::ComputeUnits computeUnits);
    // Replaces the current set with one loaded elsewhere (or none).
    platform::Task<void> setModels(std::optional<Qwen3AsrModels> models);
    platform::Task<bool> hasModels();

    // 16 kHz mono samples to text. A language text is resolved leniently
    // (code or English name); an unknown one is logged and the model chooses.
    platform::Task<platform::Result<std::string>> transcribe(std::vector<float> samples,
                                                             std::optional<std::string> language,
                                                             int maxNewTokens);
    platform::Task<platform::Result<std::string>> transcribe(std::vector<float> samples,
                                                             std::optional<Language> language, int maxNewTokens);
    // From a mel matrix as WhisperMelSpectrogram::compute returns it.
    platform::Task<platform::Result<std::string>> transcribeFeatures(std::vector<std::vector<float>> mel,
                                                                     std::optional<std::string> language,
                                                                     int maxNewTokens);

    // ---- The pipeline's pure steps

    // The instruction naming the language, placed in the system turn.
    static const std::vector<std::int32_t>& languageInstructionTokens(Language language);
    // The chat prompt with `audioTokens` placeholders.
    static std::vector<std::int32_t> buildPrompt(int audioTokens, std::optional<Language> language);
    // Output ids to text: the language tag dropped, token texts joined,
    // byte-level characters mapped back to bytes, UTF-8 decoded (ill-formed
    // sequences become U+FFFD), trimmed.
    static std::string decodeTokens(std::span<const std::int32_t> ids, const Qwen3Vocabulary& vocabulary);
    // The byte of a byte-level character, or nothing outside the alphabet.
    static std::optional<std::uint8_t> byteOf(char32_t codePoint);

    // Category "Qwen3AsrManager" of subsystem "Auralith".
    static const platform::Logger& logger();

private:
    explicit Qwen3AsrManager(platform::Executor& executor);

    platform::Result<std::string> run(const std::vector<std::vector<float>>& mel,
                                      const std::optional<std::string>& language, int maxNewTokens);
    platform::Result<std::vector<std::vector<float>>> encodeAudio(const Qwen3AsrModels& models,
                                                                  const std::vector<std::vector<float>>& mel) const;
    platform::Result<std::vector<std::int32_t>> generate(const Qwen3AsrModels& models,
                                                         const std::vector<std::vector<float>>& embeddings,
                                                         int maxNewTokens) const;

    platform::Strand strand_;
    std::optional<Qwen3AsrModels> models_;
    Qwen3RoPE rope_;
    WhisperMelSpectrogram melExtractor_;
};

}  // namespace auralith
