/*
 * Reads and writes RIFF/WAVE images of the voice's PCM audio. `pcmPayloadView` walks the chunks to
 * the first "data" chunk, and `pcmPayload` copies those bytes. `makeWav` writes a 44-byte header
 * before raw samples. `concatenateWavs` joins the payloads under a new header in the voice's
 * format.
 */
#include "Parlowen/kokoro/KokoroWav.h"

#include <algorithm>
#include <cstring>

namespace parlowen {

namespace {
// Reads a little-endian 32-bit value; the caller must ensure four bytes exist at `at`.
std::uint32_t le32(const platform::Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
bool tagAt(const platform::Bytes& b, std::size_t at, const char* tag) { return std::memcmp(b.data() + at, tag, 4) == 0; }
// Writes `v` low byte first, keeping only `bytes` bytes.
void put(platform::Bytes& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void putTag(platform::Bytes& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }
}  // namespace

std::optional<platform::ByteView> pcmPayloadView(const platform::Bytes& wav) {
    // Anything under 12 bytes, or without "RIFF" at 0 and "WAVE" at 8, is no WAV.
    if (wav.size() < 12 || !tagAt(wav, 0, "RIFF") || !tagAt(wav, 8, "WAVE")) return std::nullopt;
    // 64-bit arithmetic keeps offset + 8 + size from wrapping for any 32-bit declared size.
    std::uint64_t offset = 12;
    // Only whole 8-byte chunk headers are read.
    while (offset + 8 <= wav.size()) {
        const std::uint64_t size = le32(wav, offset + 4);
        if (tagAt(wav, offset, "data")) {
            // A declared size past the end is clipped: a 1000-byte "data" chunk with 3 bytes left
            // yields those 3.
            const std::uint64_t end = std::min<std::uint64_t>(wav.size(), offset + 8 + size);
            return platform::ByteView(wav).subspan(static_cast<std::size_t>(offset + 8),
                                                   static_cast<std::size_t>(end - (offset + 8)));
        }
        // No pad byte after odd sizes: the voice's files never have one.
        offset += 8 + size;
    }
    return std::nullopt;
}

std::optional<platform::Bytes> pcmPayload(const platform::Bytes& wav) {
    const auto view = pcmPayloadView(wav);
    if (!view) return std::nullopt;
    return platform::Bytes(view->begin(), view->end());
}

platform::Bytes makeWav(const platform::Bytes& pcm, std::uint32_t sampleRate, std::uint16_t channels,
                        std::uint16_t bitsPerSample) {
    platform::Bytes out;
    out.reserve(kEmptyWavSize + pcm.size());
    const auto size = static_cast<std::uint32_t>(pcm.size());
    putTag(out, "RIFF");
    // The RIFF size counts everything after its own field: 36 header bytes plus the samples, e.g.
    // 40 for 4 bytes.
    put(out, 36 + size, 4);
    putTag(out, "WAVE");
    putTag(out, "fmt ");
    put(out, 16, 4);
    put(out, 1, 2);
    put(out, channels, 2);
    put(out, sampleRate, 4);
    // Byte rate: 24000 × 1 × 16 / 8 = 48000 for the voice's format.
    put(out, sampleRate * channels * bitsPerSample / 8, 4);
    // Block align: 2 bytes per mono 16-bit frame.
    put(out, channels * bitsPerSample / 8, 2);
    put(out, bitsPerSample, 2);
    putTag(out, "data");
    put(out, size, 4);
    out.insert(out.end(), pcm.begin(), pcm.end());
    return out;
}

platform::Bytes concatenateWavs(const std::vector<platform::Bytes>& wavs) {
    // A single input is returned as is, even when it is no WAV; an empty list gives a 44-byte
    // header with no samples.
    if (wavs.size() == 1) return wavs.front();
    platform::Bytes pcm;
    for (const auto& wav : wavs)
        if (auto payload = pcmPayloadView(wav)) pcm.insert(pcm.end(), payload->begin(), payload->end());
    // The new header always declares 24 kHz mono 16-bit, whatever the inputs' headers say.
    return makeWav(pcm, 24000, 1, 16);
}

}  // namespace parlowen
