#pragma once

// The Nemotron cache-aware streaming model: its published chunk-size
// variants and the geometry of a loaded model, read from the model folder's
// "metadata.json" over built-in defaults.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Auralith/foundation/Repo.h"
#include "platform/runtime/Error.h"

namespace auralith {

class NemotronChunkSize {
public:
    enum Value : std::int32_t { ms1120 = 1120, ms560 = 560, ms160 = 160, ms80 = 80 };

    constexpr NemotronChunkSize(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // ms1120, ms560, ms160, ms80.
    static std::span<const NemotronChunkSize> allCases();
    // Exactly 1120, 560, 160 or 80.
    static std::optional<NemotronChunkSize> fromRawValue(std::int64_t raw);
    constexpr std::int32_t rawValue() const { return value_; }
    Repo repo() const;
    // "nemotron_coreml_<ms>ms".
    std::string folderName() const;

private:
    Value value_;
};

struct NemotronStreamingConfig {
    std::int64_t sampleRate = 16000;
    std::int64_t melFeatures = 128;
    std::int64_t chunkMelFrames = 112;
    std::int64_t chunkMs = 1120;
    std::int64_t preEncodeCache = 9;
    std::int64_t totalMelFrames = 121;
    std::int64_t vocabSize = 1024;
    std::int64_t blankIdx = 1024;
    std::int64_t encoderDim = 1024;
    std::int64_t decoderHidden = 640;
    std::int64_t decoderLayers = 2;
    std::vector<std::int64_t> cacheChannelShape{1, 24, 70, 1024};
    std::vector<std::int64_t> cacheTimeShape{1, 24, 1024, 8};

    // 160 samples (10 ms at 16 kHz) per mel frame, whatever the sample rate says.
    std::int64_t chunkSamples() const { return chunkMelFrames * 160; }

    // Each known key that holds an exact integer (or a list of them, for the
    // shapes) replaces its default; any other value keeps it. Read and JSON
    // errors are passed on; a top level that is not an object fails with
    // "Invalid metadata.json format".
    static platform::Result<NemotronStreamingConfig> fromMetadataFile(const std::filesystem::path& url);
    static platform::Result<NemotronStreamingConfig> fromMetadataText(std::string_view text);

    bool operator==(const NemotronStreamingConfig&) const = default;
};

}  // namespace auralith
