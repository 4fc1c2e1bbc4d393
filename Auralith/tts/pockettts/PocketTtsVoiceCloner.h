#pragma once

// Voice cloning: a few seconds of someone's recorded speech, resampled to
// 24 kHz mono and run through the Mimi encoder, become conditioning frames
// PocketTTS can speak with. The frames are also written to and read from
// voice files (1024 little-endian 32-bit floats per frame, no header), so a
// cloned voice is reused without the encoder. Stateless: every operation may
// run on any thread at the same time.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "Auralith/foundation/AppLogger.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Error.h"

namespace auralith {

namespace PocketTtsVoiceCloner {

inline constexpr int sampleRate = 24000;
inline constexpr int samplesPerFrame = 1920;
inline constexpr int maxFrames = 250;
inline constexpr double minimumDuration = 1.0;
inline constexpr double maximumDuration = 30.0;

// `frames` rows of conditioning values, frame-major.
struct Conditioning {
    std::vector<float> values;
    std::int64_t frames = 0;
    friend bool operator==(const Conditioning&, const Conditioning&) = default;
};

const AppLogger& logger();

// The file's samples, mono at 24000 Hz. Every failure, an empty file
// included, is processingFailed "Failed to load audio file: " + its cause.
platform::Result<std::vector<float>> loadReferenceAudio(const std::filesystem::path& file);
// Runs the encoder ("audio" [1, 1, n] in, "conditioning" [1, frames, width]
// out) on 1 to 30 seconds of mono 24000 Hz samples, zero-padded to whole
// frames, and keeps at most 250 frames. The encoder's own errors are passed on.
platform::Result<Conditioning> extractConditioning(std::span<const float> samples, const platform::ml::Model& encoder);
platform::Result<Conditioning> cloneVoice(const std::filesystem::path& file, const platform::ml::Model& encoder);
platform::Result<Conditioning> cloneVoice(std::span<const float> samples, const platform::ml::Model& encoder);

// Writes the values as a voice file (a plain write, not atomic).
platform::Status saveVoice(std::span<const float> conditioning, const std::filesystem::path& destination);
// Reads a voice file of 1 to 250 frames; up to three bytes after the last whole float are ignored.
platform::Result<Conditioning> loadVoice(const std::filesystem::path& file);

}  // namespace PocketTtsVoiceCloner

}  // namespace auralith
