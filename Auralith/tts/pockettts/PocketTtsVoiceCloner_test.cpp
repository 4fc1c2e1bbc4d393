/*
 * Tests the voice cloner against fake Mimi encoders served by a test model runtime, whose recorded
 * predictions show whether the encoder ran and with what input. Each test gets a fresh temporary
 * directory for encoder bundles, WAV files and voice files, plus a log capture whose text is
 * checked for the cloner's messages. The bundle's name picks the encoder's behaviour (float32,
 * float16, strided, int32, flat or unnamed output), so one fixture can build several encoders in a
 * single test.
 */
#include "Auralith/tts/pockettts/PocketTtsVoiceCloner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "Auralith/foundation/AudioConverter.h"
#include "Auralith/tts/pockettts/testing/PocketTtsModels.h"
#include "Auralith/tts/pockettts/PocketTtsTypes.h"
#include "platform/accel/Half.h"
#include "platform/log/CaptureSink.h"
#include "platform/log/Log.h"
#include "platform/testsupport/TempHome.h"
#include "platform/values/Files.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
namespace Cloner = PocketTtsVoiceCloner;

// Distinct values at every index, so a shifted or transposed read shows.
std::vector<float> ramp(std::size_t count, double rate = 24000) {
    // A 220 Hz sine at half amplitude plus a small offset that cycles over 97 indices, so
    // neighbouring samples and frames differ.
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 220 * static_cast<double>(i) / rate) + 1e-4 * (i % 97));
    return samples;
}

// Writes raw bytes with no WAV encoding, for files the loaders must refuse; the temporary stream
// is closed, and so flushed, at the end of the statement.
void writeBytes(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

class PocketTtsVoiceClonerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Redaction stays off during the test so captured messages carry file names and sizes;
        // TearDown turns it back on.
        platform::setRedactPrivate(false);
        // The fakes must be registered before encoder() loads any bundle.
        testmodels::registerMimiEncoderFakes(*runtime_);
    }
    void TearDown() override { platform::setRedactPrivate(true); }

    // Writes a bundle named after the behaviour into the temporary directory and loads it; the
    // runtime registered in SetUp serves its predictions.
    ml::Model encoder(const std::string& behaviour = testmodels::kMimiEncoderF32) {
        const auto bundle = dir_.path() / (behaviour + ".mlmodelc");
        EXPECT_TRUE(testmodels::writeMimiEncoderBundle(bundle, behaviour));
        auto model = ml::Model::load(bundle);
        EXPECT_TRUE(model) << model.error().description;
        return *model;
    }
    // Checks that the error is the processingFailed case and returns its description for
    // comparison.
    std::string processingText(const platform::Error& error) {
        EXPECT_TRUE(isPocketTTSError(error, PocketTTSError::Case::processingFailed)) << error.description;
        return error.description;
    }
    // Encodes the samples as a WAV at the given rate and writes it, so loadReferenceAudio is
    // tested on real files at any rate.
    fs::path wavFile(const std::string& name, std::span<const float> samples, double rate) {
        auto bytes = AudioWAV::data(samples, rate);
        EXPECT_TRUE(bytes);
        const fs::path file = dir_.path() / name;
        EXPECT_TRUE(platform::writeFileAtomically(file, *bytes));
        return file;
    }

    // Declared before registration_, which is built from it, because members are constructed in
    // declaration order.
    std::shared_ptr<ml::TestModelRuntime> runtime_ = std::make_shared<ml::TestModelRuntime>();
    ml::ScopedRuntimeRegistration registration_{runtime_};
    testsupport::TempDir dir_;
    platform::ScopedLogCapture log_;
};

TEST_F(PocketTtsVoiceClonerTest, DurationLimitsAreCheckedBeforeTheEncoderRuns) {
    const auto model = encoder();
    struct Case {
        std::size_t samples;
        std::string error;  // empty: accepted
    };
    // Both bounds are inclusive: 24,000 samples is exactly 1 s and 720,000 exactly 30 s, and one
    // sample more is refused.
    const std::vector<Case> cases{
        {0, "Processing failed: Audio too short for voice cloning: 0.00s (minimum 1.0s required)"},
        // 0.99996 s prints as 1.00 but is still too short.
        {23999, "Processing failed: Audio too short for voice cloning: 1.00s (minimum 1.0s required)"},
        {24000, ""},
        {30 * 24000, ""},
        {30 * 24000 + 1, "Processing failed: Audio too long for voice cloning: 30.00s (maximum 30.0s allowed)"},
    };
    for (const auto& c : cases) {
        // Each case starts with no recorded predictions, so the count shows whether this case
        // reached the encoder.
        runtime_->clearRecords();
        auto result = Cloner::extractConditioning(ramp(c.samples), model);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << c.samples << ": " << result.error().description;
            // An accepted length runs the encoder exactly once; a refused one never reaches it.
            EXPECT_EQ(runtime_->predictions().size(), 1u);
        } else {
            ASSERT_FALSE(result) << c.samples;
            EXPECT_EQ(processingText(result.error()), c.error);
            EXPECT_TRUE(runtime_->predictions().empty()) << c.samples;
        }
    }
}

TEST_F(PocketTtsVoiceClonerTest, PadsToWholeFramesAndKeepsAtMost250) {
    const auto model = encoder();
    const auto samples = ramp(24001);
    auto result = Cloner::extractConditioning(samples, model);
    ASSERT_TRUE(result) << result.error().description;
    // 24,001 samples need 13 frames because 12 × 1920 is only 23,040, so 13 × 1920 = 24,960
    // samples go to the encoder.
    const auto inputs = runtime_->predictions().at(0).inputs;
    const auto audio = *inputs.at("audio").multiArrayValue();
    EXPECT_EQ(audio.shape(), (ml::Shape{1, 1, 24960}));
    // Index 24,000 is the last real sample; the padding starts right after it.
    EXPECT_EQ(audio.getAt({0, 0, 24000}), samples[24000]);
    EXPECT_EQ(audio.getAt({0, 0, 24001}), 0.0);  // the 959 padded zeros
    EXPECT_TRUE(log_->contains("Encoding 24960 samples (1.00s)"));
    EXPECT_TRUE(log_->contains("Encoded to 13 frames, using 13"));
    EXPECT_EQ(result->frames, 13);
    ASSERT_EQ(result->values.size(), 13u * 1024);
    // Values are frame-major with 1024 per frame, so frame 5, value 7 sits at 5 × 1024 + 7.
    EXPECT_EQ(result->values[5 * 1024 + 7], testmodels::mimiFakeValue(samples, 5, 7));
    EXPECT_EQ(result->values[12 * 1024 + 1023], testmodels::mimiFakeValue(samples, 12, 1023));

    // Thirty seconds is 720,000 / 1920 = 375 frames; the first 250 are kept, giving 250 × 1024 =
    // 256,000 values.
    const auto long30 = ramp(30 * 24000);
    auto longest = Cloner::cloneVoice(std::span<const float>(long30), model);
    ASSERT_TRUE(longest) << longest.error().description;
    EXPECT_TRUE(log_->contains("Encoded to 375 frames, using 250"));
    EXPECT_EQ(longest->frames, 250);
    ASSERT_EQ(longest->values.size(), 256000u);
    // The last kept value belongs to frame 249, so truncation drops frames from the end.
    EXPECT_EQ(longest->values.back(), testmodels::mimiFakeValue(long30, 249, 1023));
}

TEST_F(PocketTtsVoiceClonerTest, ConditioningIsReadThroughItsElementType) {
    const auto samples = ramp(24000);
    // The float16 encoder's values must equal the exact fake values rounded through half
    // precision.
    auto half = Cloner::extractConditioning(samples, encoder(testmodels::kMimiEncoderF16));
    ASSERT_TRUE(half) << half.error().description;
    ASSERT_EQ(half->values.size(), 13u * 1024);  // 24,000 samples padded to 13 frames
    // The indices cover the first value, frame boundaries and the very last value of frame 12.
    for (const std::size_t i : {0u, 1u, 1023u, 5000u, 12u * 1024 + 511, 13u * 1024 - 1}) {
        const float exact = testmodels::mimiFakeValue(samples, static_cast<std::int64_t>(i / 1024),
                                                      static_cast<std::int64_t>(i % 1024));
        EXPECT_EQ(half->values[i], platform::accel::halfToFloat(platform::accel::floatToHalf(exact))) << i;
    }

    // Strided storage is read by index, not as one contiguous run.
    auto strided = Cloner::extractConditioning(samples, encoder(testmodels::kMimiEncoderStrided));
    ASSERT_TRUE(strided) << strided.error().description;
    auto dense = Cloner::extractConditioning(samples, encoder(testmodels::kMimiEncoderF32));
    ASSERT_TRUE(dense) << dense.error().description;
    // Reading strided storage must give the same frames and values as the dense float32 output.
    EXPECT_EQ(*strided, *dense);

    // Outputs the cloner refuses: a non-float element type, a shape without the leading batch
    // axis, and no output named conditioning.
    const std::vector<std::pair<std::string, std::string>> refused{
        {testmodels::kMimiEncoderInt32, "Processing failed: Conditioning output has unsupported data type int32"},
        {testmodels::kMimiEncoderFlat,
         "Processing failed: Conditioning output has shape [13, 1024], expected [1, frames, width]"},
        {testmodels::kMimiEncoderUnnamed, "Processing failed: Failed to get conditioning output from encoder"},
    };
    for (const auto& [behaviour, text] : refused) {
        auto result = Cloner::extractConditioning(samples, encoder(behaviour));
        ASSERT_FALSE(result) << behaviour;
        EXPECT_EQ(processingText(result.error()), text);
    }

    // The encoder's own failure is passed on as it is.
    runtime_->failPredictions(testmodels::kMimiEncoderF32, platform::Error::make("ml", 7, "boom", "encoder broke"));
    auto failed = Cloner::extractConditioning(samples, encoder());
    ASSERT_FALSE(failed);
    // The description is not wrapped in the processingFailed text.
    EXPECT_EQ(failed.error().description, "encoder broke");
}

TEST_F(PocketTtsVoiceClonerTest, ReferenceAudioIsResampledToMono24kAndEmptyFilesAreRefused) {
    // One second at 48 kHz should come out near 24,000 samples; the tolerance of 2 allows for the
    // resampler's ends.
    auto loaded = Cloner::loadReferenceAudio(wavFile("48k.wav", ramp(48000, 48000), 48000));
    ASSERT_TRUE(loaded) << loaded.error().description;
    EXPECT_NEAR(static_cast<double>(loaded->size()), 24000, 2);

    auto empty = Cloner::loadReferenceAudio(wavFile("empty.wav", {}, 24000));
    ASSERT_FALSE(empty);
    // Two layers of processingFailed text appear, because the loader's cause is wrapped whole.
    EXPECT_EQ(processingText(empty.error()),
              "Processing failed: Failed to load audio file: Processing failed: Audio file contains no samples");

    writeBytes(dir_.path() / "noise.wav", "not audio at all");
    auto unreadable = Cloner::loadReferenceAudio(dir_.path() / "noise.wav");
    ASSERT_FALSE(unreadable);
    // The cause text varies, so only the prefix is checked, and the length check proves that
    // something follows it.
    EXPECT_TRUE(processingText(unreadable.error()).starts_with("Processing failed: Failed to load audio file: "));
    EXPECT_GT(unreadable.error().description.size(), std::string("Processing failed: Failed to load audio file: ").size());
}

TEST_F(PocketTtsVoiceClonerTest, ClonesFromAFileIntoAVoiceFileThatLoadsBack) {
    const auto samples = ramp(36000);
    const auto model = encoder(testmodels::kMimiEncoderF16);
    // 36,000 samples is 1.5 s, and 36,000 / 1920 = 18.75 rounds up to 19 frames.
    auto cloned = Cloner::cloneVoice(wavFile("speaker.wav", samples, 24000), model);
    ASSERT_TRUE(cloned) << cloned.error().description;
    EXPECT_EQ(cloned->frames, 19);  // 36000 samples padded to 19 × 1920

    const fs::path voice = dir_.path() / "speaker.voice";
    ASSERT_TRUE(Cloner::saveVoice(cloned->values, voice));
    // At four bytes per float and 1024 floats per frame, 19 × 4096 = 77,824 bytes, which the log
    // shows as 76 KB.
    EXPECT_EQ(fs::file_size(voice), 19u * 4096);
    EXPECT_TRUE(log_->contains("Saved voice to speaker.voice (76 KB)"));
    auto loaded = Cloner::loadVoice(voice);
    ASSERT_TRUE(loaded) << loaded.error().description;
    EXPECT_EQ(*loaded, *cloned);
    EXPECT_TRUE(log_->contains("Loaded voice from speaker.voice: 19 frames (76 KB)"));
}

TEST_F(PocketTtsVoiceClonerTest, VoiceFilesRoundTripAndKeepTheirSizeRules) {
    // One frame and 250 frames are the smallest and largest sizes loadVoice accepts.
    for (const std::size_t frames : {1u, 250u}) {
        std::vector<float> values(frames * 1024);
        // A different value at every index, so a shifted or reordered read shows.
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) * -0.25f + 1e-7f;
        const fs::path file = dir_.path() / ("v" + std::to_string(frames));
        ASSERT_TRUE(Cloner::saveVoice(values, file));
        auto loaded = Cloner::loadVoice(file);
        ASSERT_TRUE(loaded) << loaded.error().description;
        EXPECT_EQ(loaded->values, values);
        EXPECT_EQ(loaded->frames, static_cast<std::int64_t>(frames));
    }
    // Little-endian binary32, whatever the machine.
    ASSERT_TRUE(Cloner::saveVoice(std::vector<float>{1.0f}, dir_.path() / "one"));
    // The saved bytes of 1.0f are checked one by one, so the format cannot follow the host's byte
    // order.
    EXPECT_EQ(platform::readFile(dir_.path() / "one").value(), (platform::Bytes{0x00, 0x00, 0x80, 0x3F}));

    struct Case {
        std::size_t bytes;
        std::string error;  // empty: one frame
    };
    // 4099 bytes is one frame plus three stray bytes, 4095 bytes holds only 1023 whole floats, 0
    // bytes is refused as well, and 251 × 4096 bytes is one frame over the limit.
    const std::vector<Case> cases{
        {4099, ""},  // three stray bytes are ignored
        {4095, "Processing failed: Invalid voice file size: 4095 bytes (not divisible by embedding dim 1024)"},
        {0, "Processing failed: Invalid voice file size: 0 bytes (not divisible by embedding dim 1024)"},
        {251 * 4096, "Processing failed: Voice file too large: 251 frames (max 250)"},
    };
    for (const auto& c : cases) {
        const fs::path file = dir_.path() / ("size" + std::to_string(c.bytes));
        std::string bytes(c.bytes, '\0');
        // Each whole four-byte slot holds its own byte offset as a float, so float 1023 reads back
        // as 1023 × 4 = 4092.
        for (std::size_t i = 0; i + 4 <= c.bytes; i += 4) {
            const float v = static_cast<float>(i);
            std::memcpy(bytes.data() + i, &v, 4);
        }
        writeBytes(file, bytes);
        auto loaded = Cloner::loadVoice(file);
        if (c.error.empty()) {
            ASSERT_TRUE(loaded) << loaded.error().description;
            EXPECT_EQ(loaded->frames, 1);
            ASSERT_EQ(loaded->values.size(), 1024u);
            EXPECT_EQ(loaded->values[1023], 4092.0f);
        } else {
            ASSERT_FALSE(loaded) << c.bytes;
            EXPECT_EQ(processingText(loaded.error()), c.error);
        }
    }

    // A missing file keeps its file-domain notFound error instead of becoming processingFailed.
    auto missing = Cloner::loadVoice(dir_.path() / "absent");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(platform::kFileErrorDomain, static_cast<int>(platform::FileErrorCode::notFound)));
    // Saving into a folder that does not exist fails with a file-domain error.
    auto unwritable = Cloner::saveVoice(std::vector<float>{1.0f}, dir_.path() / "no-such-folder" / "v");
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(unwritable.error().domain, platform::kFileErrorDomain);
}

}  // namespace
}  // namespace auralith
