#pragma once

#include "platform/audio/AudioMedia.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include "platform/audio/AudioFile.h"
#include "platform/audio/PcmBuffer.h"
#include "platform/audio/Resampler.h"
#include "platform/runtime/Error.h"

namespace platform {

// The test double. Files added here are read from memory; other paths are
// opened by libsndfile. Converters are the real ones, wrapped so that a chosen
// call fails. Thread-safe.
class FakeAudioMedia final : public AudioMedia {
public:
    FakeAudioMedia();
    ~FakeAudioMedia() override;

    Result<std::unique_ptr<AudioFileReader>> openForReading(const std::filesystem::path& path) override;
    Result<std::unique_ptr<AudioFormatConverter>> makeConverter(const PcmFormat& input, const PcmFormat& output,
                                                               Resampler::Quality quality) override;

    // A file holding `contents` (its format is the file's stored format).
    void addFile(const std::filesystem::path& path, PcmBuffer contents);
    // Opening `path` fails with `error`.
    void failOpen(const std::filesystem::path& path, Error error);
    // Read number `readIndex` (0 = the first) of every reader of `path` fails.
    void failRead(const std::filesystem::path& path, int readIndex, Error error);
    // While set, makeConverter fails with it.
    void failConverterCreation(std::optional<Error> error);
    // Convert call number `callIndex` (0 = the first), counted over all converters, fails.
    void failConversion(int callIndex, Error error);
    // Every flush fails while set.
    void failFlush(std::optional<Error> error);

    struct ConverterRequest {
        PcmFormat input;
        PcmFormat output;
        Resampler::Quality quality;
    };
    std::vector<ConverterRequest> converterRequests() const;
    // The frame counts asked for by each read of `path` (files added here only).
    std::vector<std::uint32_t> readRequests(const std::filesystem::path& path) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace platform
