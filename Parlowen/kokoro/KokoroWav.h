#pragma once

// WAV images of the on-device voice (24 kHz, mono, 16-bit little-endian PCM):
// the samples of one, a header for samples, and several joined into one.
// Pure functions, callable from any thread.

#include <cstdint>
#include <optional>

#include "platform/values/Bytes.h"

namespace parlowen {

inline constexpr std::size_t kEmptyWavSize = 44;

// The bytes of the first "data" chunk (clipped to the end when its size runs
// past it), or nothing when the bytes are no RIFF/WAVE image or have no data chunk.
std::optional<platform::Bytes> pcmPayload(const platform::Bytes& wav);
// The same bytes in place, valid while `wav` is.
std::optional<platform::ByteView> pcmPayloadView(const platform::Bytes& wav);

// A 44-byte PCM header followed by `pcm` unchanged.
platform::Bytes makeWav(const platform::Bytes& pcm, std::uint32_t sampleRate = 24000, std::uint16_t channels = 1,
                        std::uint16_t bitsPerSample = 16);

// One WAV: a single input unchanged; otherwise the inputs' samples in order
// (all in the voice's format) under one new header.
platform::Bytes concatenateWavs(const std::vector<platform::Bytes>& wavs);

}  // namespace parlowen
