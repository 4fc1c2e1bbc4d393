/*
 * Supplies the system AudioMedia. Files open through openAudioFileForReading, and each converter
 * is a PcmConverter inside an adapter that forwards every call unchanged. makeConverter builds the
 * PcmConverter with a fixed internal chunk and hands back its error as is when that fails. The
 * adapter holds the converter by value, so it is the converter's owner. systemAudioMedia returns
 * one instance that is built on first use.
 */
#include "platform/audio/AudioMedia.h"

#include <algorithm>
#include <utility>

#include "platform/audio/PcmConverter.h"
#include "platform/values/Files.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

// Input frames one internal pass of the wrapped converter takes.
constexpr std::uint32_t kConverterChunk = 16384;

class SoxrFormatConverter final : public AudioFormatConverter {
public:
    explicit SoxrFormatConverter(PcmConverter converter) : converter_(std::move(converter)) {}
    const PcmFormat& inputFormat() const override { return converter_.inputFormat(); }
    const PcmFormat& outputFormat() const override { return converter_.outputFormat(); }
    std::uint32_t maxOutputFrames(std::uint32_t inputFrames) const override {
        return converter_.maxOutputFrames(inputFrames);
    }
    Status convert(const PcmBuffer& input, PcmBuffer& output) override { return converter_.convert(input, output); }
    Status flush(PcmBuffer& output) override { return converter_.flush(output); }

private:
    PcmConverter converter_;
};

class SystemAudioMedia final : public AudioMedia {
public:
    Result<std::unique_ptr<AudioFileReader>> openForReading(const fs::path& path) override {
        return openAudioFileForReading(path);
    }
    Result<std::unique_ptr<AudioFormatConverter>> makeConverter(const PcmFormat& input, const PcmFormat& output,
                                                               Resampler::Quality quality) override {
        auto made = PcmConverter::make(input, output, kConverterChunk, quality);
        // A failed make returns the PcmConverter's error unchanged; only a made converter is moved
        // into the adapter.
        if (!made) return fail(made.error());
        return std::unique_ptr<AudioFormatConverter>(new SoxrFormatConverter(std::move(*made)));
    }
};

}  // namespace

AudioMedia& systemAudioMedia() {
    // A function-local static is built once, on the first call, with initialisation the language
    // makes thread-safe, and it lives until the program exits.
    static SystemAudioMedia media;
    return media;
}

}  // namespace platform
