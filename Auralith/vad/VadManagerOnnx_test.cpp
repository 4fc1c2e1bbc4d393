// The voice-activity manager with the real Silero model (v6, installed by
// scripts/setup) on ONNX Runtime, wrapped as the package's 256 ms bundle and
// loaded from the models directory of a temporary HOME: synthesised speech
// between silences, silence and noise, streaming events and a WAV file.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>

#include "Auralith/vad/VadManager.h"
#include "Auralith/vad/testing/VadModels.h"
#include "platform/audio/AudioOutputStream.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/ml/OnnxModelRuntime.h"
#include "platform/ml/OnnxModelWriter.h"
#include "platform/ml/testing/OnnxFixture.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/speechsynth/EspeakSpeechSynthesizer.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/testsupport/TempHome.h"
#include "platform/values/Files.h"
#include "platform/audio/testing/FakeAudioOutput.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;

constexpr const char* kText =
    "Voice activity detection finds the parts of a recording in which somebody is speaking. "
    "It lets a dictation program start and stop listening on its own.";

// Speech from the system synthesiser into buffers, at 16 kHz through the
// package's converter, without the engine's quiet start and end.
platform::Result<std::vector<float>> synthesisedSpeech() {
    // The synthesiser is built over an audio output, but the samples this function uses arrive
    // only through the write callback below.
    platform::FakeAudioOutput output;
    platform::EspeakSpeechSynthesizer synth(output, platform::Environment());
    std::mutex m;
    std::condition_variable cv;
    std::vector<platform::PcmBuffer> buffers;
    std::optional<platform::Error> error;
    bool ended = false;
    // The callback may run on the synthesiser's thread, so every change happens under the mutex.
    // An error is recorded, an empty buffer marks the end, and any other buffer is kept in order.
    synth.write({kText, std::nullopt, platform::kSpeechDefaultRate}, [&](platform::Result<platform::PcmBuffer> b) {
        std::lock_guard lock(m);
        if (!b) error = b.error();
        else if (b->empty()) ended = true;
        else buffers.push_back(std::move(*b));
        cv.notify_all();
    });
    {
        std::unique_lock lock(m);
        // A generous bound on a wait for the synthesiser's thread, not a timing.
        cv.wait_for(lock, std::chrono::seconds(50), [&] { return ended || error; });
    }
    if (error) return platform::fail(*error);
    // Covers a wait that ran out before the end marker, or an end with no audio at all.
    if (!ended || buffers.empty()) return platform::fail(platform::Error::make("test", 1, "espeak", "no speech"));
    std::uint32_t frames = 0;
    for (const auto& b : buffers) frames += b.frameLength();
    // The joined buffer takes the first buffer's format, and only channel 0 of each buffer is
    // copied into it, back to back.
    platform::PcmBuffer whole(buffers[0].format(), frames);
    std::uint32_t at = 0;
    for (const auto& b : buffers) {
        for (std::uint32_t i = 0; i < b.frameLength(); ++i) whole.setSample(0, at + i, b.sample(0, i));
        at += b.frameLength();
    }
    // The frame length is set explicitly after filling, so the converter reads every copied frame.
    whole.setFrameLength(frames);
    auto samples = AudioConverter().resampleBuffer(whole);
    if (!samples) return samples;
    auto loud = [](float v) { return std::abs(v) >= 0.01f; };
    auto first = std::find_if(samples->begin(), samples->end(), loud);
    // The reverse search's base() points one past the last sample with magnitude at least 0.01, so
    // the returned range keeps that sample.
    auto last = std::find_if(samples->rbegin(), samples->rend(), loud).base();
    return std::vector<float>(first, last);
}

// The fixed seed makes each noise vector the same on every run, so the noise tests are repeatable.
std::vector<float> gaussian(std::size_t n, float sigma, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, sigma);
    std::vector<float> v(n);
    for (auto& x : v) x = noise(random);
    return v;
}

class VadManagerOnnxTest : public ::testing::Test {
protected:
    static constexpr std::size_t kSilence = 65536;  // 4.096 s: whole chunks, so speech starts on the grid

    // Speech is synthesised once for the whole suite. A failure is stored as text rather than
    // asserted here, and each test's SetUp then fails with that text.
    static void SetUpTestSuite() {
        auto s = synthesisedSpeech();
        speechError_ = s ? std::string() : s.error().description;
        if (s) speech_ = new std::vector<float>(std::move(*s));
    }
    static void TearDownTestSuite() {
        delete speech_;
        speech_ = nullptr;
    }

    void SetUp() override {
        ml::RuntimeRegistry probe;
        // A throwaway registry checks that ONNX Runtime registers before any model work. The next
        // guard does the same for the presence of the model file.
        PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(ml::registerOnnxRuntime(probe));
        v6_ = ml::onnxRuntimePrefix() / "models" / "silero_vad_v6.onnx";
        std::error_code ec;
        PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(
            fs::is_regular_file(v6_, ec)
                ? platform::ok()
                : platform::Status(platform::fail(platform::Error::make("test", 2, "missing", v6_.string() + " is missing"))));
        ASSERT_TRUE(speech_) << speechError_;
        // HOME and XDG_DATA_HOME point into the temporary directory, and REGISTRY_URL points at
        // the loopback server. Any download would therefore reach hub_, where it is counted.
        env_ = platform::Environment(std::map<std::string, std::string>{
            {"HOME", home_.path().string()}, {"XDG_DATA_HOME", (home_ / "data").string()}, {"REGISTRY_URL", hub_.baseUrl()}});
        // The bundle goes into the Models folder under data/Auralith, which is where the default
        // create is expected to look. That is why the request count is checked to be zero
        // afterwards.
        ASSERT_TRUE(ml::writeSileroVadUnifiedBundle(
            vadtest::sileroBundlePath(home_ / "data" / "Auralith" / "Models"), v6_));
        registry_ = std::make_unique<ModelRegistry>(env_);
        downloads_ = std::make_unique<DownloadUtils>(http_, *registry_, reporter_);
        VadManager::Dependencies deps;
        deps.downloads = downloads_.get();
        deps.environment = env_;
        // With the manual executor as the strand's base, manager work advances only while run()
        // pumps ex_.
        deps.executor = &ex_;
        auto manager = run(VadManager::create(VadConfig::defaultValue(), deps));
        ASSERT_TRUE(manager) << manager.error().description;
        manager_ = *manager;
        EXPECT_EQ(hub_.requestCount(), 0u) << "the bundle in place is used as it is";
    }

    template <class T>
    T run(platform::Task<T> task) {
        // The task is spawned on ex_ and the executor is pumped until the handle reports done,
        // within a 50 s bound. value() is read even if that bound expired.
        auto h = platform::spawn(ex_, std::move(task));
        EXPECT_TRUE(ex_.runUntil([&] { return h.done(); }, std::chrono::seconds(50)));
        return h.value();
    }

    // Silence, the speech, silence; the speech's bounds in seconds.
    std::vector<float> clip(double* start, double* end) const {
        std::vector<float> audio(kSilence, 0.0f);
        audio.insert(audio.end(), speech_->begin(), speech_->end());
        audio.insert(audio.end(), kSilence, 0.0f);
        *start = double(kSilence) / 16000;
        *end = double(kSilence + speech_->size()) / 16000;
        return audio;
    }

    // The speech is heap-held and static so that all tests share one synthesis. TearDownTestSuite
    // frees it.
    static std::vector<float>* speech_;
    static std::string speechError_;
    fs::path v6_;
    testsupport::TempDir home_;
    testsupport::LoopbackServer hub_;
    // ex_ is declared before reporter_, which receives it at construction, because members are
    // built in declaration order.
    platform::ManualExecutor ex_;
    platform::CurlHttpClient http_;
    SystemInfoReporter reporter_{ex_};
    platform::Environment env_;
    std::unique_ptr<ModelRegistry> registry_;
    std::unique_ptr<DownloadUtils> downloads_;
    std::shared_ptr<VadManager> manager_;
};

std::vector<float>* VadManagerOnnxTest::speech_ = nullptr;
std::string VadManagerOnnxTest::speechError_;

// The manager's one 4096-sample chunk must match the plain model run as eight windows with its
// state carried, taking the last window's probability.
TEST_F(VadManagerOnnxTest, TheWrapperGivesTheModelsAnswerAfterItsEightWindows) {
    // The npm model window by window, its state carried.
    const fs::path plain = home_ / "plain" / "SileroV6.mlmodelc";
    ASSERT_TRUE(ml::writeSileroVadBundle(plain, v6_));
    auto model = ml::Model::load(plain);
    ASSERT_TRUE(model) << model.error().description;
    // One recurrent state object is kept across every window of every chunk in the loop, mirroring
    // the VadState the manager passes back in.
    auto state = model->makeState();
    ASSERT_TRUE(state);
    // Each window holds the context samples followed by the chunk samples.
    auto window = *ml::MultiArray::make({1, ml::kSileroContext + ml::kSileroChunk}, ml::DataType::float32);

    double start = 0, end = 0;
    const auto audio = clip(&start, &end);
    std::optional<VadState> vadState;
    // Across the onset of speech; both start from zero state and context at chunk 14.
    for (std::size_t chunk = 14; chunk < 22; ++chunk) {
        float expected = 0;
        for (std::size_t w = 0; w < 8; ++w) {
            const std::size_t at = chunk * 4096 + w * 512;
            float* samples = window.dataAs<float>();
            // Only the very first window, at chunk 14, gets zero context. Every other window takes
            // the 64 samples before it, crossing chunk borders. Example: chunk 15, window 0 reads
            // samples 61376 to 61439.
            for (std::size_t i = 0; i < 64; ++i) samples[i] = (chunk == 14 && w == 0) ? 0.0f : audio[at - 64 + i];
            std::copy_n(audio.begin() + std::ptrdiff_t(at), ml::kSileroChunk, samples + ml::kSileroContext);
            // Each window is fed with a sample rate of 16000, and the prediction uses the shared
            // state.
            ml::DictionaryFeatureProvider in{{"audio", window}, {"sampleRate", ml::FeatureValue::fromInt64(16000)}};
            auto p = model->prediction(in, *state);
            ASSERT_TRUE(p) << p.error().description;
            expected = static_cast<float>(ml::multiArrayFeature(*p, "probability")->get(0));
        }
        std::vector<float> samples(audio.begin() + std::ptrdiff_t(chunk * 4096),
                                   audio.begin() + std::ptrdiff_t(chunk * 4096 + 4096));
        // The first call passes no state, matching the fresh model state. Later calls pass the
        // previous result's outputState.
        auto result = run(manager_->processChunk(samples, vadState));
        ASSERT_TRUE(result) << result.error().description;
        EXPECT_NEAR(result->probability, expected, 1e-5) << "chunk " << chunk;
        vadState = result->outputState;
    }
}

TEST_F(VadManagerOnnxTest, SpeechBetweenSilencesIsOneSegmentAlsoInNoise) {
    double start = 0, end = 0;
    const auto quiet = clip(&start, &end);
    auto noisy = quiet;
    // Noise with sigma 0.05 is added over the whole clip, silences included.
    const auto noise = gaussian(noisy.size(), 0.05f, 7);
    for (std::size_t i = 0; i < noisy.size(); ++i) noisy[i] += noise[i];
    for (const std::vector<float>* audio : std::vector<const std::vector<float>*>{&quiet, &noisy}) {
        SCOPED_TRACE(audio == &quiet ? "silence" : "noise");
        auto segments = run(manager_->detectSpeechSegments(*audio));
        ASSERT_TRUE(segments) << segments.error().description;
        ASSERT_EQ(segments->size(), 1u);
        // The segment must lie within 0.15 s of the known speech bounds at both ends.
        EXPECT_NEAR(segments->front().startTime, start, 0.15);
        EXPECT_NEAR(segments->front().endTime, end, 0.15);
        auto extracted = run(manager_->extractSpeechAudio(*audio));
        ASSERT_TRUE(extracted);
        ASSERT_EQ(extracted->size(), 1u);
        // The extracted audio has exactly as many samples as the segment reports.
        EXPECT_EQ(static_cast<std::int64_t>(extracted->front().size()), segments->front().sampleCount());
    }
}

TEST_F(VadManagerOnnxTest, SilenceAndNoiseAloneAreNeverSpeech) {
    const std::vector<std::pair<const char*, std::vector<float>>> inputs{
        {"silence", std::vector<float>(kSilence * 2, 0.0f)},
        {"noise 0.05", gaussian(kSilence * 2, 0.05f, 11)},
        {"noise 0.2", gaussian(kSilence * 2, 0.2f, 13)},
    };
    for (const auto& [name, audio] : inputs) {
        SCOPED_TRACE(name);
        auto results = run(manager_->process(audio));
        ASSERT_TRUE(results) << results.error().description;
        // Example: 131072 samples / 4096 per chunk gives 32 results.
        ASSERT_EQ(results->size(), 32u);
        for (const auto& r : *results) EXPECT_LT(r.probability, 0.1f);
        auto segments = run(manager_->detectSpeechSegments(audio));
        ASSERT_TRUE(segments);
        EXPECT_TRUE(segments->empty());
    }
}

TEST_F(VadManagerOnnxTest, StreamingEventsAndAWavFileAgreeWithTheSegments) {
    double start = 0, end = 0;
    const auto audio = clip(&start, &end);
    auto segments = run(manager_->detectSpeechSegments(audio));
    ASSERT_TRUE(segments);
    ASSERT_EQ(segments->size(), 1u);

    VadStreamState state = VadStreamState::fresh();
    std::vector<VadStreamEvent> events;
    // The clip is fed in 4096-sample steps. The final step takes whatever remains, which may be
    // shorter.
    for (std::size_t at = 0; at < audio.size(); at += 4096) {
        std::vector<float> chunk(audio.begin() + std::ptrdiff_t(at),
                                 audio.begin() + std::ptrdiff_t(std::min(audio.size(), at + 4096)));
        // State is threaded by hand: each step's returned state becomes the input to the next
        // step.
        auto step = run(manager_->streamStep(std::move(chunk), state, VadSegmentationConfig::defaultValue(), true, 3));
        ASSERT_TRUE(step) << step.error().description;
        if (step->event) events.push_back(*step->event);
        state = step->state;
    }
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].isSpeechStart());
    EXPECT_TRUE(events[1].isSpeechEnd());
    // The streamed start and end must land on exactly the sample indices of the offline segment.
    EXPECT_EQ(events[0].sampleIndex, segments->front().startSampleIndex());
    EXPECT_EQ(events[1].sampleIndex, segments->front().endSampleIndex());
    // processedSamples counts real samples, including a short final chunk.
    EXPECT_EQ(state.processedSamples, static_cast<std::int64_t>(audio.size()));

    // The clip as a 44.1 kHz WAV file, converted back by the manager.
    auto resampled = AudioConverter().resample(audio, 16000, 44100);
    ASSERT_TRUE(resampled);
    auto wav = AudioWAV::data(*resampled, 44100);
    ASSERT_TRUE(wav);
    const fs::path file = home_ / "clip.wav";
    ASSERT_TRUE(platform::writeFileAtomically(file, *wav));
    auto results = run(manager_->process(file));
    ASSERT_TRUE(results) << results.error().description;
    const auto fromFile =
        manager_->buildSegments(*results, static_cast<std::int64_t>(results->size()) * 4096, VadSegmentationConfig{});
    ASSERT_EQ(fromFile.size(), 1u);
    // The 0.256 s tolerance is one chunk: 4096 / 16000.
    EXPECT_NEAR(fromFile[0].startTime, segments->front().startTime, 0.256);
    EXPECT_NEAR(fromFile[0].endTime, segments->front().endTime, 0.256);
}

}  // namespace
}  // namespace auralith
