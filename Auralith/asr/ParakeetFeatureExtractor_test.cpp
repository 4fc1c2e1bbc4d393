// The host front end of the published Parakeet encoders: NeMo's frame count
// and per-band normalisation, and the features of real read speech against
// an independent NumPy computation of NeMo's settings.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "Auralith/asr/ParakeetFeatureExtractor.h"
#include "Auralith/foundation/AudioConverter.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

using platform::ml::MultiArray;

TEST(ParakeetFeatures, CountOneFramePerWholeHop) {
    for (auto [samples, frames] : {std::pair<std::int64_t, std::int64_t>{0, 0}, {159, 0}, {160, 1}, {319, 1},
                                   {16000, 100}, {240000, 1500}}) {
        EXPECT_EQ(ParakeetFeatureExtractor::frameCount(samples), frames) << samples;
        ParakeetFeatureExtractor extractor;
        auto f = extractor.features(std::vector<float>(static_cast<std::size_t>(samples), 0.25f));
        ASSERT_TRUE(f);
        EXPECT_EQ(f->shape(), (platform::ml::Shape{1, 128, frames}));
    }
}

// Every band has mean 0 and deviation 1 (with n - 1) over the frames, up to
// the 1e-5 guard; a band that never changes, or a single frame, gives zeros.
TEST(ParakeetFeatures, NormaliseEveryBandOverTheWindow) {
    std::vector<float> audio(8000);
    std::uint32_t seed = 7;
    for (std::size_t i = 0; i < audio.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        const float noise = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
        audio[i] = (i < 4000 ? 0.5f : 0.05f) * std::sin(0.3f * static_cast<float>(i)) + 0.01f * noise;
    }
    ParakeetFeatureExtractor extractor;
    auto f = *extractor.features(audio);
    const std::int64_t n = f.shape()[2];
    for (std::int64_t band = 0; band < 128; ++band) {
        double sum = 0, squares = 0;
        for (std::int64_t t = 0; t < n; ++t) sum += f.getAt({0, band, t});
        for (std::int64_t t = 0; t < n; ++t) squares += std::pow(f.getAt({0, band, t}) - sum / n, 2);
        EXPECT_NEAR(sum / n, 0.0, 1e-4) << band;
        EXPECT_NEAR(std::sqrt(squares / (n - 1)), 1.0, 1e-3) << band;
    }

    auto silent = *extractor.features(std::vector<float>(1600, 0.0f));
    auto single = *extractor.features(std::vector<float>(200, 0.3f));
    for (const auto& array : {silent, single})
        for (float v : array.toFloats()) EXPECT_EQ(v, 0.0f);
}

// The reference runs in float64 outside the package (Debian's NumPy): a
// mismatch in the window, padding, filter bank, log guard, frame count or
// normalisation shows as a large difference.
TEST(ParakeetFeatures, MatchAnIndependentReferenceOnRealSpeech) {
    const std::filesystem::path recordings = "/usr/share/pocketsphinx/test/data/librivox";
    const std::filesystem::path script = PARAKEET_FEATURES_REFERENCE;
    ASSERT_TRUE(std::filesystem::exists(recordings)) << "pocketsphinx-testdata is missing (scripts/setup installs it)";
    testsupport::TempDir dir;
    double worst = 0;
    for (const auto& entry : std::filesystem::directory_iterator(recordings)) {
        if (entry.path().extension() != ".wav") continue;
        const auto wav = entry.path();
        const auto out = dir / "reference.f32";
        const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + wav.string() + "' '" +
                                    out.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        std::ifstream in(out, std::ios::binary);
        std::int64_t frames = 0;
        in.read(reinterpret_cast<char*>(&frames), sizeof frames);
        std::vector<float> reference(static_cast<std::size_t>(frames * 128));
        in.read(reinterpret_cast<char*>(reference.data()), static_cast<std::streamsize>(reference.size() * sizeof(float)));
        ASSERT_TRUE(in) << "short reference file";

        auto samples = AudioConverter().resampleAudioFile(wav);
        ASSERT_TRUE(samples) << samples.error().description;
        ParakeetFeatureExtractor extractor;
        auto features = extractor.features(*samples);
        ASSERT_TRUE(features);
        ASSERT_EQ(features->shape()[2], frames);
        const auto ours = features->toFloats();
        for (std::size_t i = 0; i < ours.size(); ++i)
            worst = std::max(worst, std::abs(static_cast<double>(ours[i]) - reference[i]));
    }
    // Normalised features are of order 1; single precision against double
    // leaves about 1e-4 on these recordings (7.4e-5 measured).
    EXPECT_LE(worst, 1e-3);
}

}  // namespace
}  // namespace auralith
