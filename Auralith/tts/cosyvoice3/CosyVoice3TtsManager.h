#pragma once

// The public entry point of CosyVoice3 synthesis: owns the model store,
// builds the synthesiser and the text front end on demand, loads voice
// prompts, normalises and chunks the text to stay under the flow model's
// 250-token input, runs every chunk and joins the chunk audio with an 8 ms
// raised-cosine crossfade. Recorded fixture files run through the same
// synthesiser for parity checks.
//
// Operations run on the manager's strand; while one awaits the store, a
// loader or the synthesiser, another call may start. The synthesiser and the
// front end are only ever set, never cleared.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Auralith/foundation/AppLogger.h"
#include "Auralith/foundation/DownloadUtils.h"
#include "Auralith/tts/cosyvoice3/CosyVoice3ModelStore.h"
#include "Auralith/tts/cosyvoice3/CosyVoice3PromptAssets.h"
#include "Auralith/tts/cosyvoice3/CosyVoice3ResourceDownloader.h"
#include "Auralith/tts/cosyvoice3/CosyVoice3Synthesizer.h"
#include "Auralith/tts/cosyvoice3/CosyVoice3TextFrontend.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Strand.h"

namespace auralith {

class CosyVoice3TtsManager {
public:
    static constexpr const char* defaultVoiceId = "cosyvoice3-default-zh";
    static constexpr double crossfadeMilliseconds = 8.0;

    // No tokenizer files: such a manager runs fixtures but never synthesises text.
    CosyVoice3TtsManager(platform::Executor& executor, const CosyVoice3ResourceDownloader& downloader,
                         std::filesystem::path directory,
                         platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all);
    CosyVoice3TtsManager(platform::Executor& executor, const CosyVoice3ResourceDownloader& downloader,
                         std::filesystem::path directory, std::filesystem::path tokenizerDirectory,
                         std::filesystem::path textEmbeddingsFile, std::filesystem::path specialTokensFile,
                         platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all);

    // Models, tokenizer assets and (when asked) the default voice on disk,
    // then a manager over them; nothing is loaded.
    static platform::Task<platform::Result<std::unique_ptr<CosyVoice3TtsManager>>> downloadAndCreate(
        platform::Executor& executor, const CosyVoice3ResourceDownloader& downloader,
        std::optional<std::filesystem::path> cacheDirectory = std::nullopt, bool includeDefaultVoice = true,
        platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all,
        DownloadUtils::ProgressHandler progress = {});

    const std::filesystem::path& directory() const { return store_.directory(); }

    platform::Task<platform::Result<CosyVoice3PromptAssets>> loadVoice(std::string voiceId);
    platform::Task<platform::Status> loadIfNeeded();
    platform::Task<platform::Result<CosyVoice3SynthesisResult>> synthesizeFixture(std::filesystem::path fixtureFile,
                                                                                 CosyVoice3ParityOptions options);
    platform::Task<platform::Result<CosyVoice3SynthesisResult>> synthesize(std::string text,
                                                                          CosyVoice3PromptAssets prompt,
                                                                          CosyVoice3SynthesisOptions options = {},
                                                                          bool skipNormalization = false);

    // The token map of a special-tokens file: the "special_tokens" object when
    // there is one, else the top level; numbers only (fractions truncated).
    static platform::Result<Qwen2BpeTokenizer::TextMap<std::int32_t>> readSpecialTokens(const std::filesystem::path& file);
    // The text unchanged with skipNormalization, with both "<|" and "|>", or
    // without Chinese; else normalised.
    static std::string prepareText(const std::string& text, bool skipNormalization);
    // The chunker's pieces at 110 estimated speech tokens; [text] when it gives none.
    static std::vector<std::string> chunks(const std::string& text, bool disableAutoChunking);
    // Chunk results joined in order with the crossfade (k ≥ 1).
    static CosyVoice3SynthesisResult join(std::vector<CosyVoice3SynthesisResult> results);

    static const AppLogger& logger();

private:
    platform::Task<platform::Status> loadSynthesizer();

    platform::Executor& executor_;
    platform::Strand strand_;
    const CosyVoice3ResourceDownloader& downloader_;
    CosyVoice3ModelStore store_;
    std::optional<std::filesystem::path> tokenizerDirectory_;
    std::optional<std::filesystem::path> textEmbeddingsFile_;
    std::optional<std::filesystem::path> specialTokensFile_;
    std::shared_ptr<CosyVoice3Synthesizer> synthesizer_;
    std::shared_ptr<const CosyVoice3TextFrontend> textFrontend_;
};

}  // namespace auralith
