/*
 * Turns audio from files, PCM buffers or float spans into mono float samples at a target rate, and
 * encodes float samples as 16-bit mono WAV bytes. Rate changes feed fixed-size blocks through a
 * platform converter, keep only the first output channel, then drain the converter's tail. Buffers
 * with three or more channels are averaged to mono here first. Failures become AudioConverterError
 * values wrapped in platform::Error, except file-format and read errors, which pass through as
 * they are. The media object is held by pointer and supplies readers and converters.
 */
#include "Auralith/foundation/AudioConverter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/values/Files.h"
#include "platform/values/Number.h"

namespace auralith {

using platform::PcmBuffer;
using platform::PcmFormat;
using platform::PcmSampleType;
using platform::Result;

namespace {

// Input frames handed to the rate converter per call; bounds the work buffers
// whatever the length of the input.
constexpr std::uint32_t kBlockFrames = 16384;
// Frames of each buffer the converter's tail is drained into.
constexpr std::uint32_t kDrainFrames = 4096;
// A file's header may claim any length; room reserved from it up front is capped.
constexpr std::size_t kMaxReserve = std::size_t{1} << 24;
// Rates and channel counts audio files really have. A header claiming more
// (or less) is refused before any buffer is sized from it.
constexpr double kMinFileRate = 100;
constexpr double kMaxFileRate = 1536000;
constexpr std::uint32_t kMaxFileChannels = 256;
// Bytes of one read block at most, for files with very many channels; a block
// still holds at least 4096 frames.
constexpr std::size_t kMaxBlockBytes = std::size_t{64} << 20;

// Gives a fixed name for each case, used as the error's code name in toError; the fallback covers
// values outside the enum.
const char* caseNameOf(AudioConverterError::Case kind) {
    switch (kind) {
        case AudioConverterError::Case::conversionFailed: return "conversionFailed";
        case AudioConverterError::Case::sampleBufferCopyFailed: return "sampleBufferCopyFailed";
        case AudioConverterError::Case::failedToCreateConverter: return "failedToCreateConverter";
        case AudioConverterError::Case::failedToCreateBuffer: return "failedToCreateBuffer";
        case AudioConverterError::Case::sampleBufferFormatMissing: return "sampleBufferFormatMissing";
        case AudioConverterError::Case::failedToCreateSourceFormat: return "failedToCreateSourceFormat";
    }
    return "unknown";
}

std::unexpected<platform::Error> failWith(AudioConverterError error) { return platform::fail(toError(error)); }

// Rejects zero, negative, NaN and infinite rates before any converter or buffer is built from
// them.
bool usableRate(double rate) { return rate > 0 && std::isfinite(rate); }

// A rate as people write it: 44100, 22050.5.
std::string rateText(double rate) {
    // Whole rates below 1e15 print without decimals, so 44100.0 prints as 44100. Anything else,
    // such as 22050.5, goes through formatShortest.
    if (std::isfinite(rate) && std::trunc(rate) == rate && std::abs(rate) < 1e15) return fmt::format("{:.0f}", rate);
    return platform::formatShortest(rate);
}

// Nothing when a file of this format can be read; otherwise why not, naming the value.
std::optional<platform::Error> unsupportedFileFormat(const PcmFormat& format) {
    // The range test is written negated, so a NaN rate, which fails every comparison, is refused
    // too.
    if (!(format.sampleRate >= kMinFileRate && format.sampleRate <= kMaxFileRate))
        return platform::fileError(platform::FileErrorCode::readFailed,
                                   fmt::format("Cannot read audio at {} Hz: audio files are read at {} to {} Hz",
                                               rateText(format.sampleRate), rateText(kMinFileRate),
                                               rateText(kMaxFileRate)));
    if (format.channelCount == 0 || format.channelCount > kMaxFileChannels)
        return platform::fileError(platform::FileErrorCode::readFailed,
                                   fmt::format("Cannot read audio with {} channels: audio files are read with 1 to {}",
                                               format.channelCount, kMaxFileChannels));
    return std::nullopt;
}

// The same shape of samples: what a copy instead of a conversion needs.
bool matches(const PcmFormat& a, const PcmFormat& b) {
    // All four fields must agree; a match lets resampleBuffer skip the converter.
    return a.sampleRate == b.sampleRate && a.channelCount == b.channelCount && a.sampleType == b.sampleType &&
           a.interleaved == b.interleaved;
}

// Frames [start, start + n) of `src` into the front of `dst` (same format).
void copyFrames(const PcmBuffer& src, std::uint32_t start, std::uint32_t n, PcmBuffer& dst) {
    const PcmFormat& f = src.format();
    // Interleaved buffers hold one run with every channel per frame, so the unit is bytesPerFrame.
    // Planar buffers hold one run per channel, so the unit is bytesPerSample. For example, with
    // interleaved stereo int16, start 10 copies from byte 40.
    const std::size_t unit = f.interleaved ? f.bytesPerFrame() : f.bytesPerSample();
    for (std::uint32_t r = 0; r < src.channelRuns(); ++r) {
        const auto* from = f.sampleType == PcmSampleType::float32
                               ? reinterpret_cast<const std::byte*>(src.floatChannel(r))
                               : reinterpret_cast<const std::byte*>(src.int16Channel(r));
        auto* to = f.sampleType == PcmSampleType::float32 ? reinterpret_cast<std::byte*>(dst.floatChannel(r))
                                                          : reinterpret_cast<std::byte*>(dst.int16Channel(r));
        std::memcpy(to, from + start * unit, n * unit);
    }
    // The destination's length becomes n, whatever the block held before.
    dst.setFrameLength(n);
}

// Only channel 0 is kept. With a stride of 2, frame i is read from s[2 * i]. A missing float
// channel or an empty buffer appends nothing.
void appendFirstChannel(const PcmBuffer& buffer, std::vector<float>& out) {
    const float* s = buffer.floatChannel(0);
    if (!s || buffer.frameLength() == 0) return;
    const std::size_t stride = buffer.stride();
    if (stride == 1) {
        out.insert(out.end(), s, s + buffer.frameLength());
        return;
    }
    for (std::uint32_t i = 0; i < buffer.frameLength(); ++i) out.push_back(s[i * stride]);
}

// Ends the converter's input and collects what it still holds.
platform::Status drain(platform::AudioFormatConverter& converter, std::vector<float>& out) {
    // One 4096-frame buffer is reused, flushing until a call yields no frames. A tail longer than
    // the buffer is therefore collected over several calls.
    PcmBuffer tail(converter.outputFormat(), kDrainFrames);
    for (;;) {
        tail.setFrameLength(0);
        if (auto s = converter.flush(tail); !s)
            return platform::fail(toError(AudioConverterError::conversionFailed(s.error())));
        if (tail.frameLength() == 0) return platform::ok();
        appendFirstChannel(tail, out);
    }
}

}  // namespace

AudioConverterError AudioConverterError::conversionFailed(std::optional<platform::Error> underlying) {
    // The underlying error is held behind a shared pointer, so copies of this error share it;
    // status is 0 for this case.
    return {Case::conversionFailed,
            underlying ? std::make_shared<const platform::Error>(std::move(*underlying)) : nullptr, 0};
}

std::string AudioConverterError::description() const {
    switch (kind) {
        case Case::conversionFailed:
            return "Audio conversion failed: " + (underlying ? underlying->description : std::string("Unknown error"));
        case Case::sampleBufferCopyFailed:
            // This is the only case whose text shows the stored status number.
            return fmt::format("Failed to copy samples from CMSampleBuffer (status: {})", status);
        case Case::failedToCreateConverter: return "Failed to create audio converter";
        case Case::failedToCreateBuffer: return "Failed to create conversion buffer";
        case Case::sampleBufferFormatMissing: return "Sample buffer is missing a valid audio format description.";
        case Case::failedToCreateSourceFormat:
            return "Failed to create a source audio format description for CMSampleBuffer.";
    }
    return "Audio conversion failed";
}

platform::Error toError(const AudioConverterError& error) {
    // The enum value doubles as the error code, so isAudioConverterError can match a case by
    // domain and code alone.
    return platform::Error::make(kAudioConverterErrorDomain, static_cast<int>(error.kind), caseNameOf(error.kind),
                                 error.description(), error.underlying);
}

bool isAudioConverterError(const platform::Error& error, AudioConverterError::Case kind) {
    return error.is(kAudioConverterErrorDomain, static_cast<int>(kind));
}

// Where convertFrames takes its input from: frames of one format, copied a
// block at a time into the converter's input buffer.
struct AudioConverter::Source {
    PcmFormat format;
    std::uint64_t frames = 0;
    // fill copies frames [start, start + n) into block and sets its frame length; convertFrames
    // calls it once per block, in order.
    std::function<void(std::uint32_t start, std::uint32_t n, PcmBuffer& block)> fill;
};

// media is stored as a pointer, so the AudioMedia must outlive this converter and any copy of it.
AudioConverter::AudioConverter(PcmFormat targetFormat, bool debug, platform::AudioMedia& media)
    : logger_("AudioConverter"), targetFormat_(targetFormat), debug_(debug), media_(&media) {}

AudioConverter AudioConverter::withSampleRate(double sampleRate, bool debug, platform::AudioMedia& media) {
    return AudioConverter(PcmFormat::float32(sampleRate, 1), debug, media);
}

Result<std::unique_ptr<platform::AudioFileReader>> AudioConverter::openAudioFile(
    const std::filesystem::path& path) const {
    return media_->openForReading(path);
}

Result<std::vector<float>> AudioConverter::resampleAudioFile(const std::filesystem::path& path) const {
    auto file = openAudioFile(path);
    if (!file) return platform::fail(file.error());
    return resampleAudioFile(**file);
}

Result<std::vector<float>> AudioConverter::resampleAudioFile(platform::AudioFileReader& file) const {
    // Reads the file in chunks and converts each one to mono float at the target rate, unless the
    // file is already in that exact format.
    const PcmFormat in = file.processingFormat();
    const double rate = in.sampleRate;
    const PcmFormat out = PcmFormat::float32(targetFormat_.sampleRate, 1);
    // An unusable target rate is reported as failedToCreateSourceFormat before the file's own
    // format is examined.
    if (!usableRate(out.sampleRate)) return failWith(AudioConverterError::failedToCreateSourceFormat());
    if (auto unsupported = unsupportedFileFormat(in)) return platform::fail(std::move(*unsupported));
    // About one second per read, and never less than 4096 frames, unless the
    // file holds fewer: buffers are sized from the frames there are, never
    // from the header's rate alone.
    const std::int64_t length = std::max<std::int64_t>(file.length(), 0);
    const std::size_t frameBytes = std::size_t{in.channelCount} * in.bytesPerSample();
    // For example, a 48000 Hz stereo file with 4-byte samples has 8-byte frames, so perRead is
    // min(48000, 64 MiB / 8) = 48000. The clamp keeps a chunk between 4096 and 2^20 frames, and a
    // 1000-frame file gets a 1000-frame chunk.
    const double perRead = std::min(std::trunc(rate), static_cast<double>(kMaxBlockBytes / frameBytes));
    const auto chunk = static_cast<std::uint32_t>(std::min<std::int64_t>(
        static_cast<std::int64_t>(std::clamp(perRead, 4096.0, double{1u << 20})), std::max<std::int64_t>(length, 1)));

    std::vector<float> samples;
    // For example, 441000 frames at 44100 Hz resampled to 16000 Hz reserve ceil(160000) = 160000
    // samples. The reservation never exceeds 2^24.
    const double expected = std::ceil(static_cast<double>(length) * out.sampleRate / rate);
    samples.reserve(static_cast<std::size_t>(std::min(expected, static_cast<double>(kMaxReserve))));

    // A mono float file already at the target rate needs no converter.
    std::unique_ptr<platform::AudioFormatConverter> converter;
    // The whole format is compared, so interleaving or a second channel also forces a converter.
    if (in != out) {
        auto made = media_->makeConverter(in, out, kResamplingQuality);
        if (!made) return failWith(AudioConverterError::failedToCreateConverter());
        converter = std::move(*made);
    }
    PcmBuffer block(in, chunk);
    // Without a converter this buffer is never written, so one frame is enough to pass the
    // capacity check.
    PcmBuffer converted(out, converter ? converter->maxOutputFrames(chunk) : 1);
    if (block.frameCapacity() == 0 || converted.frameCapacity() == 0)
        return failWith(AudioConverterError::failedToCreateBuffer());

    while (file.framePosition() < file.length()) {
        const auto want = static_cast<std::uint32_t>(std::min<std::int64_t>(file.length() - file.framePosition(), chunk));
        if (auto s = file.read(block, want); !s) return platform::fail(s.error());
        // A read that yields no frames ends the loop early, even if the position is still short of
        // the length.
        if (block.frameLength() == 0) break;
        if (!converter) {
            appendFirstChannel(block, samples);
            continue;
        }
        converted.setFrameLength(0);
        if (auto s = converter->convert(block, converted); !s)
            return failWith(AudioConverterError::conversionFailed(s.error()));
        appendFirstChannel(converted, samples);
    }
    // The drain happens only after every block, because flushing ends the converter's input.
    if (converter)
        if (auto s = drain(*converter, samples); !s) return platform::fail(s.error());
    return samples;
}

Result<std::vector<float>> AudioConverter::resampleBuffer(const PcmBuffer& buffer) const {
    // Input already in the target format has channel 0 copied directly. A non-float or empty
    // buffer gives an empty vector, not an error.
    if (matches(buffer.format(), targetFormat_)) {
        std::vector<float> out;
        if (!buffer.hasFloatData() || buffer.frameLength() == 0) return out;
        out.reserve(buffer.frameLength());
        appendFirstChannel(buffer, out);
        return out;
    }
    return convertBuffer(buffer, targetFormat_);
}

Result<std::vector<float>> AudioConverter::resampleToTargetRate(std::span<const float> samples,
                                                                double sampleRate) const {
    if (samples.empty()) return std::vector<float>{};
    // Equal rates return a plain copy, skipping the converter.
    if (sampleRate == targetFormat_.sampleRate) return std::vector<float>(samples.begin(), samples.end());
    return resample(samples, sampleRate, targetFormat_.sampleRate);
}

Result<std::vector<float>> AudioConverter::resample(std::span<const float> samples, double sourceRate,
                                                    double destinationRate) const {
    if (!usableRate(sourceRate) || !usableRate(destinationRate))
        return failWith(AudioConverterError::failedToCreateSourceFormat());
    // Frame positions reach fill as 32-bit values, so longer spans are refused up front.
    if (samples.size() > std::numeric_limits<std::uint32_t>::max())
        return failWith(AudioConverterError::failedToCreateBuffer());
    Source source{PcmFormat::float32(sourceRate, 1), samples.size(),
                  [samples](std::uint32_t start, std::uint32_t n, PcmBuffer& block) {
                      std::copy_n(samples.data() + start, n, block.floatChannel(0));
                      block.setFrameLength(n);
                  }};
    return convertFrames(source, PcmFormat::float32(destinationRate, 1));
}

Result<std::vector<float>> AudioConverter::convertBuffer(const PcmBuffer& buffer, const PcmFormat& outputFormat) const {
    // Three or more channels take the averaging path; mono and stereo buffers reach the platform
    // converter in their own layout.
    if (buffer.format().channelCount >= 3) return convertManually(buffer, outputFormat);
    Source source{buffer.format(), buffer.frameLength(),
                  [&buffer](std::uint32_t start, std::uint32_t n, PcmBuffer& block) {
                      copyFrames(buffer, start, n, block);
                  }};
    return convertFrames(source, outputFormat);
}

Result<std::vector<float>> AudioConverter::convertFrames(const Source& source, const PcmFormat& outputFormat) const {
    const PcmFormat& in = source.format;
    if (!usableRate(in.sampleRate) || !usableRate(outputFormat.sampleRate))
        return failWith(AudioConverterError::failedToCreateConverter());
    auto made = media_->makeConverter(in, outputFormat, kResamplingQuality);
    if (!made) return failWith(AudioConverterError::failedToCreateConverter());
    platform::AudioFormatConverter& converter = **made;

    // For example, 16384 frames going from 48000 Hz to 16000 Hz reserve ceil(5461.33) = 5462
    // samples. A capacity that overflows 32 bits, or is NaN, fails with failedToCreateBuffer.
    const double capacity = std::ceil(outputFormat.sampleRate / in.sampleRate * static_cast<double>(source.frames));
    if (!(capacity <= std::numeric_limits<std::uint32_t>::max()))
        return failWith(AudioConverterError::failedToCreateBuffer());
    std::vector<float> samples;
    samples.reserve(static_cast<std::size_t>(capacity));

    const auto blockFrames = static_cast<std::uint32_t>(std::min<std::uint64_t>(source.frames, kBlockFrames));
    PcmBuffer block(in, std::max<std::uint32_t>(blockFrames, 1));
    // At least one frame: an empty input at equal rates still makes a buffer to drain into.
    PcmBuffer converted(outputFormat, std::max<std::uint32_t>(converter.maxOutputFrames(blockFrames), 1));
    if (block.frameCapacity() == 0 || converted.frameCapacity() == 0)
        return failWith(AudioConverterError::failedToCreateBuffer());
    // start fits in 32 bits when passed to fill, because span sources are checked in resample and
    // buffer lengths are already 32-bit.
    for (std::uint64_t start = 0; start < source.frames; start += blockFrames) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(blockFrames, source.frames - start));
        source.fill(static_cast<std::uint32_t>(start), n, block);
        converted.setFrameLength(0);
        if (auto s = converter.convert(block, converted); !s)
            return failWith(AudioConverterError::conversionFailed(s.error()));
        appendFirstChannel(converted, samples);
    }
    if (auto s = drain(converter, samples); !s) return platform::fail(s.error());

    // For example, 48000 samples in and 16000 out log a ratio of 0.3333333333333333.
    if (debug_)
        logger_.debug(fmt::format("Audio conversion: {} samples → {} samples, ratio: {}", source.frames,
                                  samples.size(),
                                  platform::formatShortest(static_cast<double>(samples.size()) /
                                                           static_cast<double>(source.frames))));
    return samples;
}

Result<std::vector<float>> AudioConverter::convertManually(const PcmBuffer& buffer,
                                                           const PcmFormat& outputFormat) const {
    const PcmFormat& in = buffer.format();
    // Only planar float32 input is averaged here; any other layout fails with
    // failedToCreateBuffer.
    if (in.sampleType != PcmSampleType::float32 || in.interleaved)
        return failWith(AudioConverterError::failedToCreateBuffer());
    if (!usableRate(in.sampleRate) || !usableRate(outputFormat.sampleRate))
        return failWith(AudioConverterError::failedToCreateConverter());
    const std::uint32_t channels = in.channelCount;
    const std::uint32_t frames = buffer.frameLength();

    std::vector<float> mono(frames, 0.0f);
    // Each output frame is the plain mean of all channels. For example, 0.3, 0.6 and 0.9 sum to
    // 1.8, and scaling by 1/3 gives 0.6.
    for (std::uint32_t c = 0; c < channels; ++c) {
        const float* s = buffer.floatChannel(c);
        for (std::uint32_t i = 0; i < frames; ++i) mono[i] += s[i];
    }
    const float scale = 1.0f / static_cast<float>(channels);
    for (float& v : mono) v *= scale;
    // When the rates are equal, the mix is returned without resampling.
    if (in.sampleRate == outputFormat.sampleRate) return mono;

    // The mono mix goes through the same rate converter as every other path:
    // its low-pass keeps content above the target's Nyquist frequency from
    // folding back into the band.
    if (debug_)
        logger_.debug(fmt::format("Manual resampling: {} channels → mono, {}Hz → {}Hz", channels,
                                  platform::formatShortest(in.sampleRate),
                                  platform::formatShortest(outputFormat.sampleRate)));
    return resample(mono, in.sampleRate, outputFormat.sampleRate);
}

Result<platform::Bytes> AudioWAV::data(std::span<const float> samples, double sampleRate) {
    // The output is a 44-byte little-endian header for mono 16-bit PCM, followed by two bytes per
    // input sample.
    const std::uint64_t dataBytes = 2 * static_cast<std::uint64_t>(samples.size());
    constexpr double kLimit = 4294967296.0;  // 2^32
    // Inputs are refused when the RIFF size or the byte rate would not fit the header's 32-bit
    // fields, or when the rate is negative or not finite.
    if (dataBytes + 36 >= static_cast<std::uint64_t>(kLimit) || !std::isfinite(sampleRate) || sampleRate < 0 ||
        2 * sampleRate >= kLimit)
        return platform::fail(platform::Error::make(
            kErrorDomain, 1, "unrepresentable",
            fmt::format("Cannot write {} samples at {} Hz as WAV data", samples.size(), sampleRate)));

    // The peak ignores samples that are not finite (NaN, ±inf), and they are
    // written as silence: one such sample neither silences the rest (an
    // infinite peak would scale every other sample to 0) nor becomes a
    // full-scale click.
    float peak = samples.empty() ? 1.0f : 0.0f;
    for (float s : samples)
        if (std::isfinite(s) && std::abs(s) > peak) peak = std::abs(s);

    platform::Bytes out;
    out.reserve(44 + dataBytes);
    // put writes the low bytes of value, least significant first, so put(16, 4) emits 10 00 00 00.
    auto put = [&out](std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    auto tag = [&out](const char (&text)[5]) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(text[i]));
    };
    tag("RIFF");
    // The RIFF size counts everything after this field: 36 header bytes plus the sample bytes.
    put(dataBytes + 36, 4);
    tag("WAVE");
    tag("fmt ");
    // The fmt chunk is 16 bytes long, followed by format tag 1 (PCM) and channel count 1.
    put(16, 4);
    put(1, 2);
    put(1, 2);
    // The rate is truncated, so 22050.5 Hz is stored as 22050, while the byte rate is 44101 from
    // the unrounded 2 * rate.
    put(static_cast<std::uint32_t>(sampleRate), 4);
    put(static_cast<std::uint32_t>(2 * sampleRate), 4);
    // Block align is 2 bytes, with 16 bits per sample.
    put(2, 2);
    put(16, 2);
    tag("data");
    put(dataBytes, 4);
    for (float s : samples) {
        std::int16_t v = 0;
        if (!std::isfinite(s)) {
            put(0, 2);
            continue;
        }
        // Samples are normalised to the peak. With peak 0.5, a sample of 0.25 becomes 0.5 and
        // writes 16383.
        if (peak > 0) s /= peak;
        // Values of 1.0 and above map to 32767, and values below -1 clamp to -1, so the most
        // negative output is -32767.
        if (s >= 1.0f) v = 32767;
        else v = static_cast<std::int16_t>(std::max(s, -1.0f) * 32767.0f);
        put(static_cast<std::uint16_t>(v), 2);
    }
    return out;
}

}  // namespace auralith
