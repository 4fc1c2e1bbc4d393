/*
 * Exercises the two sample sources that hand out windows of float samples, one backed by an
 * in-memory array and one by a memory-mapped file. It also checks the mapped file's clipped reads,
 * which must keep working after the file is removed or cut short, and `AudioSourceFactory`, which
 * streams a decoded file through a converter into a mapped temporary raw file. The fixture turns
 * private-value redaction off, points the factory at a temporary folder and at `FakeAudioMedia`,
 * and captures the log. The failure tests use the fake's fail switches to inject errors at each
 * stage and check the error text and that no temporary file is left.
 */
#include "Auralith/foundation/AudioSampleSource.h"
#include "Auralith/foundation/AudioConverter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <regex>

#include "platform/audio/AudioFile.h"
#include "platform/log/CaptureSink.h"
#include "platform/testsupport/TempHome.h"
#include "platform/audio/testing/FakeAudioMedia.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
using platform::PcmBuffer;
using platform::PcmFormat;

// Sample i holds the value i, so every copied value names its own index and a window can be
// checked against its offset alone.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
    return v;
}

// Lists only the folder's direct entries; the factory tests use it to prove the temporary folder
// holds nothing after a failure or a cleanup.
std::vector<fs::path> filesIn(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    return out;
}

// Both sources hold the same 100 ramp samples. The destination has 110 slots prefilled with -1, so
// anything written past the copied part, or past the source's end, shows up as a changed slot.
TEST(AudioSampleSource, WindowCopiesOfBothSources) {
    testsupport::TempDir dir;
    const std::vector<float> samples = ramp(100);
    {
        std::ofstream raw(dir / "ramp.raw", std::ios::binary);
        raw.write(reinterpret_cast<const char*>(samples.data()), 100 * sizeof(float));
    }
    // The disk-backed source's fields are filled in by hand here instead of through the factory,
    // so only its window copying is under test.
    auto mapped = MappedFile::map(dir / "ramp.raw");
    ASSERT_TRUE(mapped);
    DiskBackedAudioSampleSource disk;
    disk.mappedData = *mapped;
    disk.fileURL = dir / "ramp.raw";
    disk.count = 100;
    const ArrayAudioSampleSource array(samples);

    const struct {
        std::int64_t offset, count;
        int first;   // first sample copied (-1: none)
        int copied;  // how many
    } cases[] = {
        {-5, 10, 0, 10},  // a negative offset counts as 0, the count stays
        {95, 10, 95, 5},  // clipped at the end; the rest of the destination untouched
        {100, 10, -1, 0}, {250, 10, -1, 0}, {0, 0, -1, 0}, {10, -3, -1, 0},
        {0, 100, 0, 100}, {37, 1, 37, 1},
    };
    // The same table is run through the base-class pointer for each implementation, so both must
    // clip identically. For example, {95, 10} copies samples 95..99 into slots 0..4 and leaves
    // slots 5..109 at -1.
    for (const AudioSampleSource* source : {static_cast<const AudioSampleSource*>(&array),
                                            static_cast<const AudioSampleSource*>(&disk)}) {
        EXPECT_EQ(source->sampleCount(), 100);
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.offset << "+" << c.count);
            std::vector<float> destination(110, -1.0f);
            source->copySamples(destination.data(), c.offset, c.count);
            for (int i = 0; i < 110; ++i)
                ASSERT_EQ(destination[i], i < c.copied ? static_cast<float>(c.first + i) : -1.0f) << i;
        }
    }
    // Default-constructed sources have no samples, and the disk one has no mapping; a copy from
    // either must write nothing.
    std::vector<float> destination(4, -1.0f);
    ArrayAudioSampleSource().copySamples(destination.data(), 0, 4);
    DiskBackedAudioSampleSource().copySamples(destination.data(), 0, 4);
    EXPECT_EQ(destination, std::vector<float>(4, -1.0f));
}

// Windows read in order across a file of several megabytes, then again out of
// order through a copy sharing the file, hold the file's samples.
TEST(AudioSampleSource, WindowsReadAfterTheirPagesWereReleasedHoldTheFile) {
    testsupport::TempDir dir;
    // With 4-byte floats this is 3 × 1048576 + 1234 = 3146962 samples, about 12 MB, so the windows
    // walk across many pages of the mapping.
    const auto n = static_cast<std::int64_t>(3 * (std::size_t{4} << 20) / sizeof(float) + 1234);
    const std::vector<float> samples = ramp(static_cast<std::size_t>(n));
    {
        std::ofstream raw(dir / "long.raw", std::ios::binary);
        raw.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(n * sizeof(float)));
    }
    DiskBackedAudioSampleSource disk;
    disk.mappedData = MappedFile::map(dir / "long.raw").value();
    disk.count = n;
    // The copy is taken before any read, so the second pass reads through a second source object
    // that shares the same mapping.
    const DiskBackedAudioSampleSource copy = disk;

    // Windows of 160000 samples advance by 32000, so they overlap and the last few run past the
    // end of the file.
    constexpr std::int64_t window = 160000, step = 32000;
    std::vector<float> destination(window);
    auto expectWindow = [&](const DiskBackedAudioSampleSource& source, std::int64_t start) {
        std::fill(destination.begin(), destination.end(), -1.0f);
        source.copySamples(destination.data(), start, window);
        // The expected count is clipped at the end. For example, a start of n - 10 copies 10
        // samples and leaves the remaining 159990 slots at -1.
        const std::int64_t copied = std::min(window, n - start);
        for (std::int64_t i = 0; i < window; ++i)
            ASSERT_EQ(destination[static_cast<std::size_t>(i)], i < copied ? static_cast<float>(start + i) : -1.0f)
                << start << "+" << i;
    };
    for (std::int64_t start = 0; start < n; start += step) expectWindow(disk, start);
    // These starts come out of order and include the last ten samples, so correct reads cannot
    // depend on reading forward.
    for (const std::int64_t start : {std::int64_t{0}, n - 10, n / 2, step, n / 3 + 7}) expectWindow(copy, start);
}

// Reads are clipped to the file, leave the rest of the destination alone, and
// still work once the file has been removed.
TEST(AudioSampleSource, MappedFileReadsAreClippedAndOutliveTheFileName) {
    testsupport::TempDir dir;
    const std::vector<float> samples = ramp(64);
    {
        std::ofstream raw(dir / "ramp.raw", std::ios::binary);
        raw.write(reinterpret_cast<const char*>(samples.data()), 64 * sizeof(float));
    }
    // The mapping is taken first and the file's name is removed after it; every read below goes
    // through the mapping alone.
    const auto mapped = MappedFile::map(dir / "ramp.raw").value();
    fs::remove(dir / "ramp.raw");
    // Offsets and lengths are in bytes of the 256-byte file. For example, {40, 1000} has 216 bytes
    // left from byte 40, which is 54 whole floats starting at sample 10, and {252, 16} has one
    // float left.
    const struct {
        std::size_t offset, length;
        int copied;  // whole floats from offset / 4
    } cases[] = {{0, 256, 64}, {40, 100, 25}, {40, 1000, 54}, {252, 16, 1}, {256, 4, 0}, {1000, 4, 0}, {8, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
        std::vector<float> destination(70, -1.0f);
        mapped->read(c.offset, destination.data(), c.length);
        for (int i = 0; i < 70; ++i)
            ASSERT_EQ(destination[i], i < c.copied ? static_cast<float>(c.offset / 4 + i) : -1.0f) << i;
    }
    // A zero-length file still maps, and a read from it writes nothing into the destination.
    std::ofstream(dir / "empty.raw").close();
    std::vector<float> destination(4, -1.0f);
    MappedFile::map(dir / "empty.raw").value()->read(0, destination.data(), 16);
    EXPECT_EQ(destination, std::vector<float>(4, -1.0f));
}

// A file cut short after it was mapped: what is left reads as it is, the
// bytes it lost as zeros, and nothing reaches past its end.
TEST(AudioSampleSource, AFileCutShortUnderTheReaderGivesZerosForWhatItLost) {
    testsupport::TempDir dir;
    const std::vector<float> samples = ramp(4096);
    {
        std::ofstream raw(dir / "ramp.raw", std::ios::binary);
        raw.write(reinterpret_cast<const char*>(samples.data()), 4096 * sizeof(float));
    }
    const auto mapped = MappedFile::map(dir / "ramp.raw").value();
    // The file is cut to 1000 floats after mapping. The read below still asks for the original
    // 4096 floats, and the slots beyond 1000 must come back as 0 rather than -1.
    fs::resize_file(dir / "ramp.raw", 1000 * sizeof(float));
    std::vector<float> destination(4096, -1.0f);
    mapped->read(0, destination.data(), 4096 * sizeof(float));
    for (std::size_t i = 0; i < 4096; ++i) ASSERT_EQ(destination[i], i < 1000 ? samples[i] : 0.0f) << i;
}

// The fixture's members are built in declaration order, so the log capture is active before the
// factory runs, and the factory is given the temporary folder and the fake media before each test
// body.
class AudioSourceFactoryTest : public ::testing::Test {
protected:
    AudioSourceFactoryTest() {
        // Redaction is switched off for the test and switched back on in the destructor.
        platform::setRedactPrivate(false);
        factory_.temporaryDirectory = temporary_.path();
        factory_.media = &media_;
    }
    ~AudioSourceFactoryTest() override { platform::setRedactPrivate(true); }

    // A 440 Hz sine with the left channel at 0.5 and the right at 0.25 of full scale. Its mono
    // mix, the mean of the two channels, is 0.375 of the sine, which the streaming test checks
    // for.
    static PcmBuffer stereoTone(double rate, std::uint32_t frames) {
        PcmBuffer b(PcmFormat::float32(rate, 2), frames);
        for (std::uint32_t i = 0; i < frames; ++i) {
            const float v = static_cast<float>(std::sin(2 * std::numbers::pi * 440 * i / rate));
            b.setSample(0, i, 0.5f * v);
            b.setSample(1, i, 0.25f * v);
        }
        // The frame length is set explicitly after filling; the buffer's capacity alone is not its
        // content.
        b.setFrameLength(frames);
        return b;
    }

    platform::ScopedLogCapture capture_;
    testsupport::TempDir files_;
    testsupport::TempDir temporary_;
    platform::FakeAudioMedia media_;
    AudioSourceFactory factory_;
};

TEST_F(AudioSourceFactoryTest, AStereoFileIsStreamedIntoAMappedTemporaryFile) {
    // 44100 × 3 + 123 = 132423 frames.
    const std::uint32_t frames = 44100 * 3 + 123;  // several blocks and a short last one
    {
        auto writer = platform::AudioFileWriter::create(files_ / "talk.wav", platform::AudioFileType::wav, 44100, 2,
                                                        platform::PcmSampleType::float32);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->write(stereoTone(44100, frames)));
    }
    auto made = factory_.makeDiskBackedSource(files_ / "talk.wav", 16000);
    ASSERT_TRUE(made) << made.error().description;
    const DiskBackedAudioSampleSource& source = made->source;
    EXPECT_GE(made->elapsed, 0.0);
    // The expected count is 132423 × 16000 / 44100 ≈ 48044.6 samples; resampling may round either
    // way, hence the tolerance of 2.
    EXPECT_NEAR(static_cast<double>(source.sampleCount()), frames * 16000.0 / 44100, 2);
    EXPECT_EQ(source.floatStride, 4);
    EXPECT_EQ(fs::file_size(source.fileURL), static_cast<std::uintmax_t>(4 * source.sampleCount()));
    EXPECT_EQ(source.fileURL.parent_path(), temporary_.path());
    // The name must carry an uppercase version-4 UUID, so that concurrent conversions in one
    // folder get distinct files.
    EXPECT_TRUE(std::regex_match(source.fileURL.filename().string(),
                                 std::regex("auralith-streaming-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                                            "[0-9A-F]{12}\\.raw")))
        << source.fileURL;

    // The mono mix of the tone (0.375 of it) at 16 kHz, read through windows.
    std::vector<float> window(1000);
    double worst = 0;
    // Windows of 1000 samples start at sample 1000 and stop 2000 short of the end, so the first
    // and last samples are excluded from the comparison.
    for (std::int64_t at = 1000; at + 2000 < source.sampleCount(); at += 1000) {
        source.copySamples(window.data(), at, 1000);
        for (int i = 0; i < 1000; ++i)
            worst = std::max(worst, std::abs(window[i] - 0.375 * std::sin(2 * std::numbers::pi * 440 * (at + i) / 16000.0)));
    }
    EXPECT_LT(worst, 2e-3);

    EXPECT_TRUE(capture_->contains("Streaming conversion 44100.0Hz×2ch → 16000.0Hz×1ch", platform::LogLevel::debug));
    EXPECT_TRUE(capture_->contains(fmt::format("Streaming audio total samples={}", source.sampleCount())));
    EXPECT_TRUE(capture_->contains(fmt::format("Streaming audio temp file size={} bytes", 4 * source.sampleCount())));
    EXPECT_FALSE(capture_->contains("Mapped sample count mismatch"));
    // The first converter the factory asked the media for must produce mono float32 at 16 kHz.
    ASSERT_FALSE(media_.converterRequests().empty());
    EXPECT_EQ(media_.converterRequests()[0].output, PcmFormat::float32(16000, 1));

    // The converter's file path gives the same samples: both recognition
    // entry points resample at one quality.
    EXPECT_EQ(media_.converterRequests()[0].quality, AudioConverter::kResamplingQuality);
    // A second conversion of the same file goes through `AudioConverter`'s in-memory path on the
    // same fake media. The two results must agree to 1e-6 sample for sample.
    auto converted = AudioConverter(AudioConverter::defaultTargetFormat(), false, media_)
                         .resampleAudioFile(files_ / "talk.wav");
    ASSERT_TRUE(converted);
    ASSERT_EQ(static_cast<std::int64_t>(converted->size()), source.sampleCount());
    std::vector<float> all(converted->size());
    source.copySamples(all.data(), 0, source.sampleCount());
    double apart = 0;
    for (std::size_t i = 0; i < all.size(); ++i) apart = std::max(apart, double(std::abs(all[i] - (*converted)[i])));
    EXPECT_LT(apart, 1e-6);

    // A copy shares the mapping; cleanup removes the file and the mapping stays readable.
    const DiskBackedAudioSampleSource copy = source;
    // Copying a source copies the shared pointer to the mapping, not the bytes; both objects read
    // the same mapped object.
    EXPECT_EQ(copy.mappedData.get(), source.mappedData.get());
    source.cleanup();
    EXPECT_FALSE(fs::exists(source.fileURL));
    float one = 0;
    // Reading through the copy after `cleanup` proves the mapping stays readable once the file's
    // name is gone.
    copy.copySamples(&one, 1000, 1);
    EXPECT_NEAR(one, 0.375 * std::sin(2 * std::numbers::pi * 440 * 1000 / 16000.0), 2e-3);
    source.cleanup();  // a second removal is ignored
}

TEST_F(AudioSourceFactoryTest, AnEmptyFileGivesAnEmptySource) {
    // The buffer has room for one frame but no frame length is set, unlike `stereoTone`'s.
    media_.addFile("/mem/empty.wav", PcmBuffer(PcmFormat::float32(16000, 1), 1));
    auto made = factory_.makeDiskBackedSource("/mem/empty.wav", 16000);
    ASSERT_TRUE(made) << made.error().description;
    EXPECT_EQ(made->source.sampleCount(), 0);
    made->source.cleanup();
    // A cleanup after an empty conversion must still remove the temporary file it created.
    EXPECT_TRUE(filesIn(temporary_.path()).empty());
}

// One factory meets each failure in turn. Each fail switch is cleared, or a fresh fake file is
// used, before the next case, so exactly one stage fails each time.
TEST_F(AudioSourceFactoryTest, FailuresAreProcessingErrorsAndLeaveNoTemporaryFile) {
    media_.addFile("/mem/long.wav", stereoTone(44100, 50000));  // four blocks
    const platform::Error cause = platform::Error::make("test", 1, "io", "disk went away");

    // A missing file fails before any temporary file exists; its error must be recognised by
    // `isAudioSourceError`, and the description begins with the nested "Processing failed"
    // prefixes.
    auto missing = factory_.makeDiskBackedSource(files_ / "missing.wav", 16000);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(isAudioSourceError(missing.error()));
    EXPECT_EQ(missing.error().description.rfind("Processing failed: Streaming audio source creation failed: Could not "
                                                "open audio file",
                                                0),
              0u)
        << missing.error().description;
    EXPECT_TRUE(capture_->contains("Streaming audio source creation failed: ", platform::LogLevel::error));

    // Converter creation fails here; the error names the input format (rate, channels, sample
    // type, layout) instead of the cause.
    media_.failConverterCreation(cause);
    auto unsupported = factory_.makeDiskBackedSource("/mem/long.wav", 16000);
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error().description,
              "Processing failed: Unsupported audio format 44100 Hz, 2 ch, Float32, deinterleaved; failed to create "
              "converter");
    media_.failConverterCreation(std::nullopt);
    EXPECT_TRUE(filesIn(temporary_.path()).empty());

    // Reading fails with the given arguments after the temporary file was created, so the
    // half-written file must be removed.
    media_.failRead("/mem/long.wav", 1, cause);
    auto unreadable = factory_.makeDiskBackedSource("/mem/long.wav", 16000);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().description, "Processing failed: Failed while reading audio: disk went away");
    EXPECT_TRUE(capture_->contains("Streaming conversion failed before file mapping: Processing failed: Failed while "
                                   "reading audio: disk went away",
                                   platform::LogLevel::error));
    EXPECT_TRUE(filesIn(temporary_.path()).empty()) << "the half-written file is removed";

    media_.addFile("/mem/other.wav", stereoTone(44100, 50000));
    // The conversion step fails with the given arguments; the cause's description is carried into
    // the processing error.
    media_.failConversion(2, cause);
    auto broken = factory_.makeDiskBackedSource("/mem/other.wav", 16000);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().description, "Processing failed: Audio conversion failed: disk went away");
    EXPECT_TRUE(filesIn(temporary_.path()).empty());

    media_.addFile("/mem/third.wav", stereoTone(44100, 100));
    // Only the converter's final flush fails. A short file of 100 frames checks that the tail
    // stage is also reported and cleaned up.
    media_.failFlush(cause);
    auto tail = factory_.makeDiskBackedSource("/mem/third.wav", 16000);
    ASSERT_FALSE(tail);
    EXPECT_EQ(tail.error().description, "Processing failed: Audio conversion failed: disk went away");
    media_.failFlush(std::nullopt);
    EXPECT_TRUE(filesIn(temporary_.path()).empty());

    // The temporary folder does not exist, so creating the buffer file fails; the error names the
    // full path it tried, up to the "auralith-streaming-" prefix.
    factory_.temporaryDirectory = temporary_ / "no" / "such" / "folder";
    auto nowhere = factory_.makeDiskBackedSource("/mem/third.wav", 16000);
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().description.rfind("Processing failed: Failed to create temporary audio buffer at " +
                                                    (temporary_ / "no" / "such" / "folder").string() +
                                                    "/auralith-streaming-",
                                                0),
              0u)
        << nowhere.error().description;
}

}  // namespace
}  // namespace auralith
