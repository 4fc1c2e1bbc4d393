/*
 * Tests for the WAV writer, the converter's error values and the conversions themselves. Buffer
 * and array tests pass a FakeAudioMedia to the converter and then read back its recorded converter
 * requests, read sizes and injected failures. File tests write real WAV files into a temporary
 * directory, either through the platform writer or as hand-built headers. Several tests turn off
 * private-value redaction so that logged rates and counts can be matched word for word, then turn
 * it back on.
 */
#include "Auralith/foundation/AudioConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "platform/audio/AllocationProbe.h"
#include "platform/audio/AudioFile.h"
#include "platform/log/CaptureSink.h"
#include "platform/testsupport/TempHome.h"
#include "platform/values/Files.h"
#include "platform/audio/testing/FakeAudioMedia.h"

namespace auralith {
namespace {

using platform::PcmBuffer;
using platform::PcmFormat;

// Reads a little-endian 32-bit field. The top byte is widened to uint32 before the shift by 24,
// because a byte of 0x80 or more shifted in a plain int would exceed INT_MAX.
std::uint32_t u32(const platform::Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
// Reads a little-endian 16-bit field. samplesOf reinterprets the result as int16, so 0xFFFF comes
// back as -1.
std::uint16_t u16(const platform::Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }
// The four ASCII bytes at `at`, used to check chunk ids such as "RIFF" and "fmt ".
std::string tag(const platform::Bytes& b, std::size_t at) { return std::string(b.begin() + at, b.begin() + at + 4); }

// Decodes the 16-bit samples after the 44-byte header. The `at + 1` bound drops a trailing odd
// byte instead of reading past the end.
std::vector<std::int16_t> samplesOf(const platform::Bytes& wav) {
    std::vector<std::int16_t> out;
    for (std::size_t at = 44; at + 1 < wav.size(); at += 2) out.push_back(static_cast<std::int16_t>(u16(wav, at)));
    return out;
}

// The expected rates show truncation toward zero. For example, 22050.5 Hz writes 22050 as the
// sample rate and 22050.5 × 2 = 44101 as the byte rate. At 0.75 Hz the rate field is 0 while the
// byte rate is 1.
TEST(AudioWAV, HeaderIsExactlyFortyFourBytesWithTruncatedRates) {
    const struct {
        std::vector<float> samples;
        double rate;
        std::uint32_t sampleRate, byteRate;
    } cases[] = {
        {{}, 24000, 24000, 48000},
        {{0.25f, -0.5f}, 24000, 24000, 48000},
        {{0.1f}, 22050.5, 22050, 44101},
        {{0.1f}, 0.75, 0, 1},
    };
    // Each case checks every header field at a fixed offset: the sizes, format tag 1 (PCM), one
    // channel, block align 2 and 16 bits per sample.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        auto wav = AudioWAV::data(c.samples, c.rate);
        ASSERT_TRUE(wav);
        // The data size is two bytes per sample, so the RIFF size at offset 4 is that size plus
        // the 36 header bytes that follow the size field.
        const std::uint32_t n = 2 * static_cast<std::uint32_t>(c.samples.size());
        ASSERT_EQ(wav->size(), 44 + n);
        EXPECT_EQ(tag(*wav, 0), "RIFF");
        EXPECT_EQ(u32(*wav, 4), n + 36);
        EXPECT_EQ(tag(*wav, 8), "WAVE");
        EXPECT_EQ(tag(*wav, 12), "fmt ");
        EXPECT_EQ(u32(*wav, 16), 16u);
        EXPECT_EQ(u16(*wav, 20), 1);
        EXPECT_EQ(u16(*wav, 22), 1);
        EXPECT_EQ(u32(*wav, 24), c.sampleRate);
        EXPECT_EQ(u32(*wav, 28), c.byteRate);
        EXPECT_EQ(u16(*wav, 32), 2);
        EXPECT_EQ(u16(*wav, 34), 16);
        EXPECT_EQ(tag(*wav, 36), "data");
        EXPECT_EQ(u32(*wav, 40), n);
    }
}

// Samples are scaled by the largest finite magnitude to 32767 and then truncated. With a peak of
// 0.5, the value 0.25 becomes 0.5 × 32767 = 16383.5 → 16383, and 0.999 becomes 32734.2 → 32734.
TEST(AudioWAV, SamplesArePeakNormalisedAndTruncated) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        std::vector<float> samples;
        std::vector<std::int16_t> written;
    } cases[] = {
        {"normalised by the peak 0.5", {0.25f, -0.5f}, {16383, -32767}},
        {"silence stays silence", {0.0f, 0.0f}, {0, 0}},
        {"truncation toward zero", {0.5f, 1.0f, 0.999f}, {16383, 32767, 32734}},
        {"quiet input is raised to full scale", {0.01f, -0.02f}, {16383, -32767}},
        // A sample that is not a number is written as silence, not as a
        // full-scale click, and does not stop the others being normalised.
        {"NaN first", {nan, 0.5f}, {0, 32767}},
        {"NaN between", {0.25f, nan, -0.5f}, {16383, 0, -32767}},
        {"only NaN", {nan, nan}, {0, 0}},
        // Infinities are ignored by the peak and written as silence too, so
        // one of them does not scale every other sample to 0.
        {"+inf between", {0.25f, inf, -0.5f}, {16383, 0, -32767}},
        {"-inf between", {0.25f, -inf, -0.5f}, {16383, 0, -32767}},
        {"only infinities", {inf, -inf}, {0, 0}},
        // A huge finite value is a real peak: the others scale down by it.
        {"huge finite value", {0.25f, 3.0e38f, -1.5e38f}, {0, 32767, -16383}},
    };
    // A quiet input {0.01, -0.02} gives the same output as {0.25, -0.5}, so the scale depends only
    // on the ratio to the peak. In the huge-value case, -1.5e38 / 3e38 = -0.5 gives -16383, and
    // 0.25 scales to 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rate is fixed at 16000 here; only the sample bytes after the header are compared.
        auto wav = AudioWAV::data(c.samples, 16000);
        ASSERT_TRUE(wav);
        EXPECT_EQ(samplesOf(*wav), c.written);
    }
}

// 2147483648 (2^31) is refused while 2147483647 is accepted. Negative, NaN and infinite rates are
// refused too, so the boundary lies between those two values.
TEST(AudioWAV, RatesTheHeaderCannotHoldFail) {
    const float one[] = {0.5f};
    for (double rate : {-1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                        2147483648.0})
        EXPECT_FALSE(AudioWAV::data(one, rate)) << rate;
    EXPECT_TRUE(AudioWAV::data(one, 2147483647.0));
}

// Each case is turned into a platform error, and the test checks its text and that
// isAudioConverterError recognises its own case. With no cause, conversionFailed falls back to
// "Unknown error".
TEST(AudioConverterError, DescriptionsAndUnderlyingErrors) {
    const platform::Error cause = platform::Error::make("test", 7, "broken", "the converter broke");
    const struct {
        AudioConverterError error;
        const char* text;
    } cases[] = {
        {AudioConverterError::conversionFailed(cause), "Audio conversion failed: the converter broke"},
        {AudioConverterError::conversionFailed(std::nullopt), "Audio conversion failed: Unknown error"},
        {AudioConverterError::sampleBufferCopyFailed(-12731),
         "Failed to copy samples from CMSampleBuffer (status: -12731)"},
        {AudioConverterError::failedToCreateConverter(), "Failed to create audio converter"},
        {AudioConverterError::failedToCreateBuffer(), "Failed to create conversion buffer"},
        {AudioConverterError::sampleBufferFormatMissing(), "Sample buffer is missing a valid audio format description."},
        {AudioConverterError::failedToCreateSourceFormat(),
         "Failed to create a source audio format description for CMSampleBuffer."},
    };
    for (const auto& c : cases) {
        const platform::Error e = toError(c.error);
        EXPECT_EQ(e.description, c.text);
        EXPECT_TRUE(isAudioConverterError(e, c.error.kind));
    }
    // Only conversionFailed carries a cause, and toError must hand it on as the error's underlying
    // value, equal to the original.
    ASSERT_TRUE(toError(AudioConverterError::conversionFailed(cause)).underlying);
    EXPECT_EQ(*toError(AudioConverterError::conversionFailed(cause)).underlying, cause);
}

// Left and right carry the same tone at 0.5 and 0.25: the mono mix is 0.375 of it.
PcmBuffer stereoTone(double rate, std::uint32_t frames, double hz = 440) {
    // The buffer's frame length is set only after all frames are written, so the conversion sees
    // every frame.
    PcmBuffer b(PcmFormat::float32(rate, 2), frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const float v = static_cast<float>(std::sin(2 * std::numbers::pi * hz * i / rate));
        b.setSample(0, i, 0.5f * v);
        b.setSample(1, i, 0.25f * v);
    }
    b.setFrameLength(frames);
    return b;
}

// Checks a mono 16 kHz result against the 0.375-amplitude tone, away from the filter's edges.
void expectMixedTone(const std::vector<float>& out, double hz = 440) {
    double worst = 0;
    for (std::size_t i = 400; i + 400 < out.size(); ++i) {
        const double expected = 0.375 * std::sin(2 * std::numbers::pi * hz * i / 16000.0);
        worst = std::max(worst, std::abs(out[i] - expected));
    }
    EXPECT_LT(worst, 2e-3);
}

// The frame counts include an odd one (48001), one below a block (4095) and one of several blocks
// (100000). A 3:1 rate drop gives about frames / 3 outputs, for example 48001 → 16000.3 and 4095 →
// 1365.
TEST(AudioConverter, StereoAt48kBecomesMonoAt16kOfTheExpectedLength) {
    platform::FakeAudioMedia media;
    const AudioConverter converter(AudioConverter::defaultTargetFormat(), false, media);
    for (std::uint32_t frames : {48000u, 48001u, 4095u, 100000u}) {
        SCOPED_TRACE(frames);
        auto out = converter.resampleBuffer(stereoTone(48000, frames));
        ASSERT_TRUE(out) << out.error().description;
        // Drained to the end: the whole signal, not just the first block's worth.
        EXPECT_NEAR(static_cast<double>(out->size()), frames / 3.0, 1.0);
        expectMixedTone(*out);
    }
    // The highest quality stands in for the mastering algorithm.
    ASSERT_FALSE(media.converterRequests().empty());
    // The first recorded converter request must ask for veryHigh quality and the mono float 16 kHz
    // output; the stereo mix happens inside that converter.
    EXPECT_EQ(media.converterRequests()[0].quality, platform::Resampler::Quality::veryHigh);
    EXPECT_EQ(media.converterRequests()[0].output, PcmFormat::float32(16000, 1));
}

TEST(AudioConverter, OtherLayoutsConvertToo) {
    const AudioConverter converter;
    // Interleaved 16-bit stereo at 16 kHz: only mixed, not resampled.
    PcmBuffer ints(PcmFormat::int16(16000, 2), 3);
    // The expected output is (L + R) / 2 per frame: (0.5 + 0.25)/2 = 0.375, (-0.25 + 0.25)/2 = 0
    // and (0 - 1)/2 = -0.5. No rate change takes place, because the input is already at 16 kHz.
    const float left[] = {0.5f, -0.25f, 0}, right[] = {0.25f, 0.25f, -1};
    for (std::uint32_t i = 0; i < 3; ++i) {
        ints.setSample(0, i, left[i]);
        ints.setSample(1, i, right[i]);
    }
    ints.setFrameLength(3);
    auto out = converter.resampleBuffer(ints);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (std::vector<float>{0.375f, 0.0f, -0.5f}));
    // An empty buffer in another format converts to nothing, resampled or not.
    for (const PcmFormat& format : {PcmFormat::float32(44100, 1), PcmFormat::float32(16000, 2)}) {
        // The buffer has room for 16 frames but its frame length is never set, so both the
        // resampling format (44.1 kHz) and the mixing-only format (16 kHz stereo) must return an
        // empty vector, not an error.
        auto none = converter.resampleBuffer(PcmBuffer(format, 16));
        ASSERT_TRUE(none) << format.description() << ": " << none.error().description;
        EXPECT_TRUE(none->empty());
    }
}

TEST(AudioConverter, ABufferAlreadyInTheTargetFormatComesBackBitForBit) {
    platform::FakeAudioMedia media;
    const AudioConverter converter(AudioConverter::defaultTargetFormat(), false, media);
    PcmBuffer b(AudioConverter::defaultTargetFormat(), 5);
    // The values are compared with memcmp, not ==, because NaN never equals itself and -0.0 equals
    // 0.0. Only a byte comparison proves that the negative zero, the subnormal 1e-42 and the NaN
    // pass through unchanged.
    const float values[] = {-0.0f, 1e-42f, 3.5f, -1.25f, std::numeric_limits<float>::quiet_NaN()};
    std::memcpy(b.floatChannel(0), values, sizeof values);
    b.setFrameLength(5);
    auto out = converter.resampleBuffer(b);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 5u);
    EXPECT_EQ(std::memcmp(out->data(), values, sizeof values), 0);
    // The same buffer cut to zero frames must come back empty, and neither call may ask the media
    // for a converter.
    b.setFrameLength(0);
    EXPECT_TRUE(converter.resampleBuffer(b)->empty());
    EXPECT_TRUE(media.converterRequests().empty()) << "copied, not converted";
}

// Six channels at 44.1 kHz: channel c carries `hz` at amplitude 0.125·(c + 1)
// · `scale` (the average is 0.4375·scale) plus `tone` on every channel.
PcmBuffer sixChannels(std::uint32_t frames, double hz, double scale, double toneHz, double tone) {
    // Channel amplitudes run 0.125, 0.25, … 0.75, which sum to 2.625 and average 0.4375. That is
    // why a scale of 0.375 / 0.4375 gives an averaged amplitude of exactly 0.375.
    PcmBuffer six(PcmFormat::float32(44100, 6), frames);
    for (std::uint32_t i = 0; i < frames; ++i)
        for (std::uint32_t c = 0; c < 6; ++c)
            six.setSample(c, i,
                          static_cast<float>(0.125 * (c + 1) * scale * std::sin(2 * std::numbers::pi * hz * i / 44100) +
                                             tone * std::sin(2 * std::numbers::pi * toneHz * i / 44100)));
    six.setFrameLength(frames);
    return six;
}

TEST(AudioConverter, ThreeOrMoreChannelsAreAveragedThenResampledWithoutAliasing) {
    platform::ScopedLogCapture capture;
    platform::setRedactPrivate(false);
    platform::FakeAudioMedia media;
    const AudioConverter converter(AudioConverter::defaultTargetFormat(), true, media);
    const std::uint32_t frames = 44100;

    // A full-scale 12 kHz tone lies above the 8 kHz Nyquist frequency of the
    // target: nothing of it may fold back into the band (below −60 dB).
    auto alias = converter.resampleBuffer(sixChannels(frames, 440, 0, 12000, 1.0));
    // With scale 0, only the full-scale 12 kHz tone is left. 44100 frames should give about 16000
    // outputs, and a limit of 1e-3 on the loudest settled sample is the −60 dB bound.
    ASSERT_TRUE(alias) << alias.error().description;
    EXPECT_NEAR(static_cast<double>(alias->size()), frames * 16000.0 / 44100.0, 1.0);
    double loudest = 0;
    for (std::size_t i = 400; i + 400 < alias->size(); ++i) loudest = std::max(loudest, std::abs(double((*alias)[i])));
    EXPECT_LT(loudest, 1e-3);

    // The in-band content is the average of the channels: 0.375 of the
    // 440 Hz tone when the channel amplitudes average to it.
    auto mixed = converter.resampleBuffer(sixChannels(frames, 440, 0.375 / 0.4375, 12000, 0.5));
    ASSERT_TRUE(mixed);
    expectMixedTone(*mixed);
    // The last converter request must have a mono 44.1 kHz input, which shows that the six
    // channels were averaged by hand before the rate converter ran.
    ASSERT_FALSE(media.converterRequests().empty());
    EXPECT_EQ(media.converterRequests().back().quality, platform::Resampler::Quality::veryHigh);
    EXPECT_EQ(media.converterRequests().back().input, PcmFormat::float32(44100, 1));
    EXPECT_TRUE(capture->contains("Manual resampling: 6 channels → mono, 44100.0Hz → 16000.0Hz"));

    // The reference mono signal is the plain mean of the six float channels, computed here
    // independently of the converter.
    const auto six = sixChannels(4410, 440, 1, 12000, 0.0);
    std::vector<double> mono(4410);
    for (std::uint32_t i = 0; i < 4410; ++i) {
        double sum = 0;
        for (std::uint32_t c = 0; c < 6; ++c) sum += six.floatChannel(c)[i];
        mono[i] = sum / 6;
    }
    // At the target rate only the average is taken, and always mono.
    auto same = converter.convertBuffer(six, PcmFormat::float32(44100, 2));
    // Although the requested output has two channels at the input's rate, the result is one
    // averaged sample per frame (4410). It is checked against the reference at every 101st frame.
    ASSERT_TRUE(same);
    ASSERT_EQ(same->size(), 4410u);
    for (std::uint32_t i = 0; i < 4410; i += 101) EXPECT_NEAR((*same)[i], mono[i], 1e-6);

    // The hand path needs one plane of floats per channel.
    PcmBuffer interleaved(PcmFormat::float32(44100, 4, true), 8);
    // An interleaved four-channel float buffer has no separate plane per channel, so the hand path
    // refuses it with failedToCreateBuffer rather than mixing it.
    interleaved.setFrameLength(8);
    auto refused = converter.resampleBuffer(interleaved);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(isAudioConverterError(refused.error(), AudioConverterError::Case::failedToCreateBuffer));
    platform::setRedactPrivate(true);
}

TEST(AudioConverter, SampleArraysAtOtherRates) {
    platform::ScopedLogCapture capture;
    platform::setRedactPrivate(false);
    platform::FakeAudioMedia media;
    const AudioConverter converter(AudioConverter::defaultTargetFormat(), true, media);
    // An empty input and an input already at 16 kHz both return at once: the first stays empty,
    // and the second is the same three values.
    EXPECT_TRUE(converter.resampleToTargetRate({}, 44100)->empty());
    const std::vector<float> same{0.1f, 0.2f, -0.3f};
    EXPECT_EQ(*converter.resampleToTargetRate(same, 16000), same);
    EXPECT_TRUE(media.converterRequests().empty()) << "neither touches a converter";

    std::vector<float> tone(24000);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<float>(0.375 * std::sin(2 * std::numbers::pi * 440 * i / 24000.0));
    // 24000 samples at 24 kHz become exactly 24000 × 16000 / 24000 = 16000 samples. The debug log
    // reports the ratio 16000 / 24000 = 0.666… with full double precision.
    auto out = converter.resampleToTargetRate(tone, 24000);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), 16000u);
    expectMixedTone(*out);
    EXPECT_TRUE(capture->contains("Audio conversion: 24000 samples → 16000 samples, ratio: 0.6666666666666666"));

    // withSampleRate sets only the target rate. resample still takes both rates from its
    // arguments, so doubling from 24 kHz to 48 kHz yields 48000 samples.
    auto at24k = AudioConverter::withSampleRate(24000, false, media);
    EXPECT_EQ(at24k.targetFormat(), PcmFormat::float32(24000, 1));
    EXPECT_EQ(at24k.resample(tone, 24000, 48000)->size(), 48000u);

    // Zero, negative and infinite source rates fail with failedToCreateSourceFormat. The same
    // rates given as the target through withSampleRate also make resampleToTargetRate fail.
    for (double bad : {0.0, -16000.0, std::numeric_limits<double>::infinity()}) {
        auto failed = converter.resample(tone, bad, 16000);
        ASSERT_FALSE(failed);
        EXPECT_TRUE(isAudioConverterError(failed.error(), AudioConverterError::Case::failedToCreateSourceFormat));
        EXPECT_FALSE(AudioConverter::withSampleRate(bad, false, media).resampleToTargetRate(tone, 24000));
    }
    platform::setRedactPrivate(true);
}

TEST(AudioConverter, ConverterFailuresBecomeConverterErrors) {
    platform::FakeAudioMedia media;
    const AudioConverter converter(AudioConverter::defaultTargetFormat(), false, media);
    const PcmBuffer input = stereoTone(48000, 40000);  // three blocks
    const platform::Error cause = platform::Error::make("test", 1, "broken", "filter exploded");

    // A converter that cannot be created is reported as failedToCreateConverter, even though the
    // media supplied a cause. Creation failure is then turned off again for the remaining cases.
    media.failConverterCreation(cause);
    auto noConverter = converter.resampleBuffer(input);
    ASSERT_FALSE(noConverter);
    EXPECT_TRUE(isAudioConverterError(noConverter.error(), AudioConverterError::Case::failedToCreateConverter));
    media.failConverterCreation(std::nullopt);

    // Failing the conversion at index 1, the second block, must surface as conversionFailed. Its
    // text is the cause's description, and its underlying error equals the cause.
    media.failConversion(1, cause);  // the second block
    auto midway = converter.resampleBuffer(input);
    ASSERT_FALSE(midway);
    EXPECT_EQ(midway.error().description, "Audio conversion failed: filter exploded");
    ASSERT_TRUE(midway.error().underlying);
    EXPECT_EQ(*midway.error().underlying, cause);

    // A failure in the final flush, after all blocks were fed, must also surface as
    // conversionFailed.
    media.failFlush(cause);
    auto tail = converter.resampleBuffer(input);
    ASSERT_FALSE(tail);
    EXPECT_TRUE(isAudioConverterError(tail.error(), AudioConverterError::Case::conversionFailed));
}

class AudioConverterFiles : public ::testing::Test {
protected:
    // Writes the buffer through the platform WAV writer, with its rate and channel count and the
    // chosen sample type on disk. Each step is asserted, so a failure stops the calling test.
    void writeFile(const std::string& name, const PcmBuffer& contents, platform::PcmSampleType type) {
        auto writer = platform::AudioFileWriter::create(dir_ / name, platform::AudioFileType::wav,
                                                        contents.format().sampleRate,
                                                        contents.format().channelCount, type);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->write(contents));
        ASSERT_TRUE(writer->close());
    }
    // A WAV file of 32-bit float samples (all zero) with whatever rate and
    // channel count its header is given.
    std::filesystem::path writeFloatWav(const std::string& name, std::uint16_t channels, std::uint32_t rate,
                                        std::uint32_t frames) {
        // Builds the header byte by byte, so that rates and channel counts no writer would accept
        // can still be put on disk.
        const std::uint32_t data = frames * channels * 4;
        platform::Bytes b;
        // Appends `value` as `bytes` little-endian bytes, dropping any higher bits.
        auto put = [&b](std::uint64_t value, int bytes) {
            for (int i = 0; i < bytes; ++i) b.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        };
        auto tag = [&b](const char* text) { b.insert(b.end(), text, text + 4); };
        tag("RIFF");
        put(36 + data, 4);
        tag("WAVE");
        tag("fmt ");
        put(16, 4);
        // Format tag 3 marks IEEE float samples, which the 32-bit sample size and four-byte block
        // size that follow agree with.
        put(3, 2);  // IEEE float
        put(channels, 2);
        put(rate, 4);
        // The byte rate is computed in 64 bits, then cut to four bytes by put. For example, 1e9 Hz
        // × 1024 channels × 4 would not fit 32 bits.
        put(static_cast<std::uint64_t>(rate) * channels * 4, 4);
        put(channels * 4, 2);
        put(32, 2);
        tag("data");
        put(data, 4);
        // resize zero-fills the data chunk, so every sample in the file is 0.0.
        b.resize(b.size() + data);
        const auto path = dir_ / name;
        // EXPECT is used rather than ASSERT because an ASSERT cannot be used in a function that
        // returns a path.
        EXPECT_TRUE(platform::writeFileAtomically(path, b));
        return path;
    }
    testsupport::TempDir dir_;
};

TEST_F(AudioConverterFiles, FilesAreMixedAndConvertedBlockByBlock) {
    writeFile("stereo.wav", stereoTone(48000, 96000), platform::PcmSampleType::float32);
    const AudioConverter converter;
    auto out = converter.resampleAudioFile(dir_ / "stereo.wav");
    ASSERT_TRUE(out) << out.error().description;
    // 96000 frames at 48 kHz is two seconds, which is 32000 samples at 16 kHz, give or take one.
    EXPECT_NEAR(static_cast<double>(out->size()), 32000, 1);
    expectMixedTone(*out);
}

TEST_F(AudioConverterFiles, AFileAtTheTargetRateIsOnlyMixed) {
    PcmBuffer mono(PcmFormat::float32(16000, 1), 20000);
    // The ramp runs from -0.25 to 0.2475, and memcmp later checks that a 16 kHz mono file is read
    // back bit for bit, with no converter requested.
    for (std::uint32_t i = 0; i < 20000; ++i) mono.setSample(0, i, static_cast<float>(i % 200) / 400.0f - 0.25f);
    mono.setFrameLength(20000);
    writeFile("mono.wav", mono, platform::PcmSampleType::float32);
    writeFile("stereo16k.wav", stereoTone(16000, 5000), platform::PcmSampleType::float32);
    // This buffer's frame length is never set, so the int16 file holds no samples and must read as
    // an empty vector, not as an error.
    writeFile("empty.wav", PcmBuffer(PcmFormat::float32(16000, 1), 1), platform::PcmSampleType::int16);

    platform::FakeAudioMedia media;
    const AudioConverter converter(AudioConverter::defaultTargetFormat(), false, media);
    auto same = converter.resampleAudioFile(dir_ / "mono.wav");
    ASSERT_TRUE(same);
    ASSERT_EQ(same->size(), 20000u);
    EXPECT_EQ(std::memcmp(same->data(), mono.floatChannel(0), 20000 * sizeof(float)), 0);
    EXPECT_TRUE(media.converterRequests().empty());

    auto mixed = converter.resampleAudioFile(dir_ / "stereo16k.wav");
    ASSERT_TRUE(mixed);
    ASSERT_EQ(mixed->size(), 5000u);
    const PcmBuffer tone = stereoTone(16000, 5000);
    // For a 16 kHz stereo file, each output sample is the mean of the two channels, with no
    // resampling.
    for (std::uint32_t i = 0; i < 5000; i += 7) EXPECT_FLOAT_EQ((*mixed)[i], (tone.sample(0, i) + tone.sample(1, i)) / 2);

    auto empty = converter.resampleAudioFile(dir_ / "empty.wav");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// A 44-byte header must not cost gigabytes: rates and channel counts no audio
// file has are refused, naming the value, before anything is sized from them.
TEST_F(AudioConverterFiles, HeadersNoAudioFileHasAreRefusedNamingTheValue) {
    // The cases bracket each limit: 99 Hz is refused but 100 Hz is read, 1536001 Hz is refused but
    // 1536000 Hz is read, and 257 channels are refused but 256 are read. When both values are out
    // of range, as with 1024 channels at 1e9 Hz, the error names the rate.
    const struct {
        std::uint16_t channels;
        std::uint32_t rate;
        std::uint32_t frames;
        const char* named;  // in the error; nothing when the file is read
    } cases[] = {
        {1024, 1000000000, 0, "1000000000 Hz"},
        {1, 1, 1, "1 Hz"},
        {1, 99, 10, "99 Hz"},
        {1, 800, 10, nullptr},
        {2, 1536001, 10, "1536001 Hz"},
        {257, 16000, 0, "257 channels"},
        {1, 100, 10, nullptr},
        {2, 1536000, 100, nullptr},
        {256, 8000, 10, nullptr},
    };
    const AudioConverter converter;
    for (const auto& c : cases) {
        const std::string name = std::to_string(c.channels) + "ch-" + std::to_string(c.rate) + ".wav";
        SCOPED_TRACE(name);
        auto out = converter.resampleAudioFile(writeFloatWav(name, c.channels, c.rate, c.frames));
        if (!c.named) {
            EXPECT_TRUE(out) << out.error().description;
            continue;
        }
        ASSERT_FALSE(out);
        // A refusal uses the file layer's readFailed code, not an AudioConverterError, and its
        // description must contain the offending value.
        EXPECT_TRUE(out.error().is(platform::kFileErrorDomain, static_cast<int>(platform::FileErrorCode::readFailed)));
        EXPECT_NE(out.error().description.find(c.named), std::string::npos) << out.error().description;
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A short file at a high rate with many channels: its read block holds the
// frames there are, not one second of the header's rate (6 MB here).
TEST_F(AudioConverterFiles, BuffersAreSizedFromTheFramesTheFileHolds) {
    const AudioConverter converter;
    // The file has only 600 frames. One second at the header's 192 kHz with 8 float channels would
    // be 192000 × 8 × 4 bytes, about 6 MB.
    auto file = converter.openAudioFile(writeFloatWav("short.wav", 8, 192000, 600));
    ASSERT_TRUE(file);
    // The probe counts allocations of 1 MiB or more made from here on, so opening the file
    // beforehand is left out of the count.
    platform::AllocationProbe probe(std::size_t{1} << 20);
    auto out = converter.resampleAudioFile(**file);
    const std::size_t large = probe.largeCount();
    ASSERT_TRUE(out) << out.error().description;
    // 600 frames at 192 kHz give 600 × 16000 / 192000 = 50 output samples, and no large allocation
    // may have happened.
    EXPECT_NEAR(static_cast<double>(out->size()), 50, 1);
    EXPECT_EQ(large, 0u);
}
#endif

TEST_F(AudioConverterFiles, ReadsAboutOneSecondAtATimeAndPassFileErrorsOn) {
    platform::FakeAudioMedia media;
    // The in-memory files are stereo tones served by the media, so the sizes of the read requests
    // can be inspected afterwards.
    media.addFile("/mem/44k.wav", stereoTone(44100, 100000));
    media.addFile("/mem/4k.wav", stereoTone(4000, 9000));
    const AudioConverter converter(AudioConverter::defaultTargetFormat(), false, media);
    auto out = converter.resampleAudioFile("/mem/44k.wav");
    ASSERT_TRUE(out);
    EXPECT_NEAR(static_cast<double>(out->size()), 100000 * 16000.0 / 44100, 1);
    // Reads are one second of frames at the file's rate: 44100, 44100 and the remaining 100000 −
    // 88200 = 11800.
    EXPECT_EQ(media.readRequests("/mem/44k.wav"), (std::vector<std::uint32_t>{44100, 44100, 11800}));
    // Never less than 4096 frames per read, even for a slow rate.
    ASSERT_TRUE(converter.resampleAudioFile("/mem/4k.wav"));
    // At 4 kHz the minimum of 4096 frames applies: 4096 + 4096 + 808 = 9000.
    EXPECT_EQ(media.readRequests("/mem/4k.wav"), (std::vector<std::uint32_t>{4096, 4096, 808}));

    const platform::Error readError = platform::Error::make("file", 2, "readFailed", "disk went away");
    // The second read fails, and the returned error must be the read error itself, with no
    // AudioConverterError around it.
    media.failRead("/mem/44k.wav", 1, readError);
    auto failed = converter.resampleAudioFile("/mem/44k.wav");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), readError) << "passed on unchanged";

    // A path that exists neither on disk nor among the media's files fails with the file layer's
    // notFound code.
    auto missing = converter.resampleAudioFile(dir_ / "missing.wav");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(platform::kFileErrorDomain, static_cast<int>(platform::FileErrorCode::notFound)));
}

}  // namespace
}  // namespace auralith
