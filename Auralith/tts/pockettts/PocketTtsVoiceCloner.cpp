/*
 * Turns a reference recording into a voice conditioning and stores or reloads it. Audio is loaded
 * and resampled, checked against a minimum and maximum duration, and zero-padded to whole frames.
 * It is then run through the encoder model, and the encoder's "conditioning" output is read as
 * floats, keeping at most `maxFrames` frames. Saved voices are raw 4-byte floats, least
 * significant byte first, with no header; a file's size alone fixes its frame count at 1024 floats
 * per frame. Failures are reported as `processingFailed` errors, except model, file-read and
 * file-write errors, which pass through as they are.
 */
#include "Auralith/tts/pockettts/PocketTtsVoiceCloner.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "Auralith/foundation/AudioConverter.h"
#include "Auralith/tts/pockettts/PocketTtsTypes.h"
#include "platform/ml/Feature.h"
#include "platform/values/Files.h"

namespace auralith::PocketTtsVoiceCloner {

namespace fs = std::filesystem;
namespace ml = platform::ml;

namespace {

// Floats per conditioning frame. It is used to validate and split voice files.
constexpr std::int64_t kVoiceWidth = PocketTtsConstants::conditioningDim;

std::unexpected<platform::Error> clonerFailure(std::string text) {
    return platform::fail(toError(PocketTTSError::processingFailed(std::move(text))));
}

std::string twoDecimals(double value) { return fmt::format("{:.2f}", value); }

}  // namespace

// Created on first use and shared by every function here.
const AppLogger& logger() {
    static const AppLogger instance("PocketTtsVoiceCloner");
    return instance;
}

// A successful but empty result is turned into its own error. Either failure is reported as
// "Failed to load audio file: " followed by the cause's description.
platform::Result<std::vector<float>> loadReferenceAudio(const fs::path& file) {
    const auto converter = AudioConverter::withSampleRate(sampleRate);
    auto samples = converter.resampleAudioFile(file);
    if (samples && !samples->empty()) return std::move(*samples);
    const platform::Error cause =
        samples ? toError(PocketTTSError::processingFailed("Audio file contains no samples")) : samples.error();
    return clonerFailure("Failed to load audio file: " + cause.description);
}

platform::Result<Conditioning> extractConditioning(std::span<const float> samples, const ml::Model& encoder) {
    // Duration in seconds at 24000 samples per second; for example, 36000 samples is 1.5 s.
    const double duration = static_cast<double>(samples.size()) / 24000.0;
    if (duration < minimumDuration)
        return clonerFailure("Audio too short for voice cloning: " + twoDecimals(duration) + "s (minimum 1.0s required)");
    if (duration > maximumDuration)
        return clonerFailure("Audio too long for voice cloning: " + twoDecimals(duration) + "s (maximum 30.0s allowed)");

    const auto count = static_cast<std::int64_t>(samples.size());
    // Rounds up to whole frames: with 1920 samples per frame, 30000 samples becomes 30720.
    const std::int64_t padded = (count + samplesPerFrame - 1) / samplesPerFrame * samplesPerFrame;
    logger().info(fmt::format("Encoding {} samples ({}s)", padded, twoDecimals(duration)));

    auto input = ml::MultiArray::make({1, 1, padded}, ml::DataType::float32);  // zero-filled: the padding
    if (!input) return platform::fail(input.error());
    // Only `count` samples are copied, so the rounded-up tail stays at the array's initial zeros.
    std::copy(samples.begin(), samples.end(), input->dataAs<float>());

    auto outputs = encoder.prediction(ml::DictionaryFeatureProvider{{"audio", *input}});
    if (!outputs) return platform::fail(outputs.error());
    const auto conditioning = ml::multiArrayFeature(*outputs, "conditioning");
    if (!conditioning) return clonerFailure("Failed to get conditioning output from encoder");
    // Read through the array's own element type and strides: half floats are
    // widened, single floats taken as they are; anything else would be
    // misread as floats.
    const auto type = conditioning->dataType();
    if (type != ml::DataType::float16 && type != ml::DataType::float32)
        return clonerFailure("Conditioning output has unsupported data type " +
                                std::string(ml::dataTypeName(type)));
    // The rank is checked first because the frame count and width are read from dimensions 1 and
    // 2.
    if (conditioning->rank() < 3)
        return clonerFailure("Conditioning output has shape " + ml::shapeText(conditioning->shape()) +
                                ", expected [1, frames, width]");

    const std::int64_t frames = conditioning->shape()[1];
    const std::int64_t width = conditioning->shape()[2];
    // Frames beyond `maxFrames` are dropped, keeping the earliest.
    const std::int64_t used = std::min<std::int64_t>(frames, maxFrames);
    logger().info(fmt::format("Encoded to {} frames, using {}", frames, used));

    const std::int64_t wanted = used * width;
    // Bounding by the element count keeps the reads inside the array. An array holding fewer than
    // `used * width` values still fails below rather than returning a partial voice.
    const std::int64_t copied = std::min(wanted, conditioning->count());
    std::vector<float> values(static_cast<std::size_t>(copied));
    // `getLogical` reads by logical index, following the array's strides and element type.
    for (std::int64_t i = 0; i < copied; ++i) values[static_cast<std::size_t>(i)] = static_cast<float>(conditioning->getLogical(i));
    if (copied != wanted)
        return clonerFailure(fmt::format("Conditioning extraction mismatch: got {}, expected {}", copied, wanted));
    return Conditioning{std::move(values), used};
}

// Loads and resamples the file first; a load error is returned unchanged.
platform::Result<Conditioning> cloneVoice(const fs::path& file, const ml::Model& encoder) {
    auto samples = loadReferenceAudio(file);
    if (!samples) return platform::fail(samples.error());
    return extractConditioning(*samples, encoder);
}

platform::Result<Conditioning> cloneVoice(std::span<const float> samples, const ml::Model& encoder) {
    return extractConditioning(samples, encoder);
}

// Each float's bits are written least significant byte first, so the file layout does not depend
// on the host's byte order. The file is closed by the deleter on every path. Failing to open, a
// short write or a failed flush reports the `errno` text.
platform::Status saveVoice(std::span<const float> conditioning, const fs::path& destination) {
    std::string bytes(conditioning.size() * 4, '\0');
    for (std::size_t i = 0; i < conditioning.size(); ++i) {
        const auto bits = std::bit_cast<std::uint32_t>(conditioning[i]);
        for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<char>(bits >> (8 * b));
    }
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(destination.c_str(), "wb"), &std::fclose);
    if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size() || std::fflush(file.get()) != 0)
        return platform::fail(
            platform::fileError(platform::FileErrorCode::writeFailed, "Cannot write", destination, std::strerror(errno)));
    // Size is reported in whole KB, for example 8192 bytes as 8.
    logger().info(fmt::format("Saved voice to {} ({} KB)", destination.filename().string(), bytes.size() / 1024));
    return platform::ok();
}

// The file must hold at least one float and a whole number of 1024-float frames: 8192 bytes is
// 2048 floats, which is 2 frames. Bytes past the last full float are not counted.
platform::Result<Conditioning> loadVoice(const fs::path& file) {
    auto bytes = platform::readFile(file);
    if (!bytes) return platform::fail(bytes.error());
    const std::size_t size = bytes->size();
    const std::size_t floats = size / 4;
    if (size < 4 || floats % kVoiceWidth != 0)
        return clonerFailure(fmt::format("Invalid voice file size: {} bytes (not divisible by embedding dim {})",
                                            size, kVoiceWidth));
    const auto frames = static_cast<std::int64_t>(floats / kVoiceWidth);
    // Voices longer than the cloner's own cap are refused rather than truncated.
    if (frames > maxFrames)
        return clonerFailure(fmt::format("Voice file too large: {} frames (max {})", frames, maxFrames));
    std::vector<float> values(floats);
    for (std::size_t i = 0; i < floats; ++i) {
        std::uint32_t bits = 0;
        // Reassembles each float in the byte order that `saveVoice` writes.
        for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>((*bytes)[i * 4 + b]) << (8 * b);
        values[i] = std::bit_cast<float>(bits);
    }
    logger().info(fmt::format("Loaded voice from {}: {} frames ({} KB)", file.filename().string(), frames, size / 1024));
    return Conditioning{std::move(values), frames};
}

}  // namespace auralith::PocketTtsVoiceCloner
