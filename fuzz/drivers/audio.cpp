// Audio files a user or a model hands the program. The first byte picks the
// reader, the rest is the file:
//   0  the speech package's conversion of a file to 16 kHz mono (every
//      recogniser, diarizer and voice-cloning entry that reads a user's file)
//   1  the on-device voice's WAV images: the payload, and two joined
//   2  the playing time of a finished render
//   3  the audio-file layer's reader, read to the end
//
// Beyond crashes it checks that converting a file takes memory in proportion
// to the samples the file holds, not to what its header claims, and that
// joined WAV images hold the samples of both in order.

#include <sys/resource.h>

#include <cmath>

#include "Auralith/foundation/AudioConverter.h"
#include "Parlowen/kokoro/KokoroWav.h"
#include "Parlowen/listenlater/render/AudioDuration.h"
#include "fuzz/FuzzSupport.h"
#include "platform/audio/AudioFile.h"

using namespace parlowen::fuzz;

namespace {

// The process's peak resident size so far, in bytes.
std::int64_t peakResidentBytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::int64_t>(usage.ru_maxrss) * 1024;
}

std::filesystem::path writeAudio(const Input& input) {
    const auto file = freshScratchFolder() / "audio";
    writeFile(file, input.text());
    return file;
}

void convert(const Input& input) {
    const auto file = writeAudio(input);
    // What the file holds, as the file layer reads its header.
    double frames = 0, channels = 0, rate = 0;
    if (auto reader = platform::openAudioFileForReading(file)) {
        frames = static_cast<double>(std::max<std::int64_t>((*reader)->length(), 0));
        channels = (*reader)->fileFormat().channelCount;
        rate = (*reader)->fileFormat().sampleRate;
    }
    const std::int64_t before = peakResidentBytes();
    auralith::AudioConverter converter;
    auto samples = converter.resampleAudioFile(file);
    const std::int64_t grown = peakResidentBytes() - before;
    const double target = converter.targetFormat().sampleRate;
    const double expectedOutput = rate > 0 ? frames * target / rate : 0;
    const double allowed = 64.0 * 1024 * 1024 + 8.0 * 4 * (frames * channels + expectedOutput);
    check(static_cast<double>(grown) <= allowed, "converting a file took memory out of proportion to its samples");
    if (samples) check(static_cast<double>(samples->size()) <= expectedOutput + target, "a conversion gave more samples than the file holds");
}

void wavImages(const Input& input) {
    const platform::Bytes wav = input.copy();
    auto payload = parlowen::pcmPayload(wav);
    auto view = parlowen::pcmPayloadView(wav);
    check(payload.has_value() == view.has_value(), "the payload and its view disagree");
    if (!payload) return;
    check(view->data() >= wav.data() && view->data() + view->size() <= wav.data() + wav.size(),
          "a payload view lies outside the image");
    check(platform::Bytes(view->begin(), view->end()) == *payload, "the payload and its view differ");
    const platform::Bytes joined = parlowen::concatenateWavs({wav, wav});
    auto joinedPayload = parlowen::pcmPayload(joined);
    check(joinedPayload.has_value(), "two joined images have no payload");
    platform::Bytes both = *payload;
    both.insert(both.end(), payload->begin(), payload->end());
    check(*joinedPayload == both, "two joined images do not hold both payloads in order");
    (void)parlowen::makeWav(*payload);
}

void duration(const Input& input) {
    const auto file = writeAudio(input);
    auto seconds = parlowen::loadAudioDuration(file);
    if (seconds) (void)std::isfinite(*seconds);
    const double reported = parlowen::audioDuration(platform::Url::fromFilePath(file));
    check(std::isfinite(reported) && reported >= 0, "a render's playing time is not a finite, non-negative number");
}

void readToEnd(const Input& input) {
    const auto file = writeAudio(input);
    auto reader = platform::openAudioFileForReading(file);
    if (!reader) return;
    const auto& format = (*reader)->processingFormat();
    if (!format.isValid()) return;
    platform::PcmBuffer buffer(format, 4096);
    for (int blocks = 0; blocks < 4096; ++blocks) {
        if (!(*reader)->read(buffer, 4096)) return;
        if (buffer.frameLength() == 0) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return runOneOf(data, size, {convert, wavImages, duration, readToEnd});
}
