// The cloud voices end to end: a loopback server answers each sentence with a
// tone of its own pitch, the real HTTP client streams it, and a private
// PulseAudio server plays it into a null sink whose monitor the test records.

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <numbers>

#include <nlohmann/json.hpp>

#include "Parlowen/readaloud/CartesiaTTSEngine.h"
#include "Parlowen/readaloud/ElevenLabsTTSEngine.h"
#include "Parlowen/readaloud/OpenAITTSEngine.h"
#include "platform/audio/PulseAudio.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/keychain/SecretStore.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/testsupport/Services.h"
#include "platform/keychain/testing/FakeSecretStore.h"

namespace parlowen {
namespace {

using namespace std::chrono_literals;

// s16le at 24 kHz, half scale.
std::string tone(double hz, double seconds) {
    // 24000 frames per second at two bytes each, so 0.4 s is 9600 frames or 19200 bytes.
    const auto frames = static_cast<std::size_t>(seconds * 24000);
    std::string out(frames * 2, '\0');
    for (std::size_t i = 0; i < frames; ++i) {
        // 16000 out of the 32767 range, stored low byte first as s16le needs.
        auto v = static_cast<std::int16_t>(16000 * std::sin(2 * std::numbers::pi * hz * double(i) / 24000));
        out[2 * i] = static_cast<char>(v & 0xFF);
        out[2 * i + 1] = static_cast<char>((v >> 8) & 0xFF);
    }
    return out;
}

// Any other sentence, such as "Three.", gets 1200 Hz. The three pitches are far enough apart for
// tones() to tell them apart by zero crossings.
double pitchOf(const std::string& sentence) {
    if (sentence == "One.") return 400;
    if (sentence == "Two.") return 800;
    return 1200;
}

// Records the default source (the fixture's sink monitor unless moved).
class Recorder {
public:
    explicit Recorder(platform::PulseAudio& pulse) : input_(pulse.makeInputEngine()) {
        format_ = input_->inputFormat();
        // Only channel 0 is kept. samples_ is appended under mutex_ so readers see whole blocks.
        input_->installTap(1024, format_, [this](const platform::PcmBuffer& b) {
            std::lock_guard lock(mutex_);
            samples_.insert(samples_.end(), b.floatChannel(0), b.floatChannel(0) + b.frameLength());
        });
    }
    // input_ is declared before samples_ and so outlives it. Stopping here keeps the tap from
    // writing into a destroyed vector.
    ~Recorder() { input_->stop(); }
    platform::Status start() { return input_->start(); }
    double rate() const { return format_.sampleRate; }
    // Returns a copy, so analysis runs without holding the lock.
    std::vector<float> samples() const {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return samples_.size();
    }

    // The loud stretches' pitches, in order, each once: 50 ms windows that are
    // loud throughout, by zero crossings; a pitch counts once two windows in
    // a row agree (a window across a change mixes two).
    std::vector<int> tones() const {
        auto s = samples();
        // At 48 kHz, for example, a window is 2400 samples and each fifth of it 480.
        const auto window = static_cast<std::size_t>(rate() * 0.05);
        const std::size_t part = window / 5;
        std::vector<int> out;
        int previous = 0;
        for (std::size_t at = 0; at + window <= s.size(); at += window) {
            bool loud = true;
            // Every fifth must have an RMS above 0.1. A half-scale tone is about 0.35, so windows
            // touching silence are skipped and break the run.
            for (std::size_t p = at; p + part <= at + window; p += part) loud = loud && rmsOf(s, p, p + part) > 0.1;
            if (!loud) {
                previous = 0;
                continue;
            }
            int crossings = 0;
            for (std::size_t i = at + 1; i < at + window; ++i)
                if (s[i - 1] < 0 && s[i] >= 0) ++crossings;
            // Only rising crossings count: 400 Hz over 50 ms gives about 20, so hz ≈ 400.
            const double hz = crossings / 0.05;
            // Snaps to the nearest pitch, using the midpoints 600 and 1000.
            const int nearest = hz < 600 ? 400 : hz < 1000 ? 800 : 1200;
            // A pitch is kept only when two windows in a row agree and it differs from the last
            // one kept.
            if (nearest == previous && (out.empty() || out.back() != nearest)) out.push_back(nearest);
            previous = nearest;
        }
        return out;
    }
    static double rmsOf(const std::vector<float>& s, std::size_t from, std::size_t to) {
        // Clamped to the recording; an empty range gives 0 rather than dividing by zero.
        to = std::min(to, s.size());
        double energy = 0;
        for (std::size_t i = from; i < to; ++i) energy += double(s[i]) * s[i];
        return to > from ? std::sqrt(energy / double(to - from)) : 0;
    }
    // Root mean square of the samples in [from, to).
    double rms(std::size_t from, std::size_t to) const { return rmsOf(samples(), from, to); }

private:
    std::unique_ptr<platform::AudioInputEngine> input_;
    platform::PcmFormat format_;
    mutable std::mutex mutex_;
    std::vector<float> samples_;
};

class CloudVoicePulseTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips the test when no private PulseAudio server can be started.
        PARLOWEN_REQUIRE_OR_SKIP(pulseServer.start());
        // Keys for all three voices, so any engine built by use() can fetch.
        for (auto key : {KeychainStore::Key::openAI, KeychainStore::Key::cartesia, KeychainStore::Key::elevenLabs})
            ASSERT_TRUE(keychain.write(key, "key-test"));
        // Every voice's synthesis path answers with the tone of the sentence it was sent.
        for (const char* path : {"/v1/audio/speech", "/tts/bytes", "/v1/text-to-speech/voice1/stream"}) {
            http.route("POST", path, [this](const testsupport::LoopbackRequest& r) {
                auto body = nlohmann::json::parse(r.body);
                // The text comes from "input", else "transcript", else "text", so one handler
                // serves every voice's request body.
                std::string text = body.value("input", body.value("transcript", body.value("text", "")));
                testsupport::LoopbackReply reply;
                // seconds is read when each request arrives, so a test can lengthen the tone
                // before speaking.
                std::string pcm = tone(pitchOf(text), seconds);
                // 6000-byte chunks are 3000 samples, 125 ms at 24 kHz; a 0.4 s tone arrives as
                // four chunks, the last one 1200 bytes.
                for (std::size_t at = 0; at < pcm.size(); at += 6000) reply.chunks.push_back(pcm.substr(at, 6000));
                return reply;
            });
        }
        // Built only after the server is up, from that server's environment.
        pulse = std::make_unique<platform::PulseAudio>(pulseServer.environment());
        use(std::make_unique<OpenAITTSEngine>(services(), http.baseUrl()));
    }
    // The engine gets references to the fixture's members, which must outlive it.
    CloudVoiceServices services() { return {main, client, keychain, *pulse, *pulse, defaults}; }
    void use(std::unique_ptr<CloudVoiceEngine> e) {
        // Replacing the engine destroys the previous one. Clearing events keeps each voice's
        // sequence separate.
        engine = std::move(e);
        events.clear();
        engine->onStateChange = [this](const SpeechSynthesisState& s) {
            events.push_back(std::string(caseName(s.kind)) +
                             (s.hasSentence() ? " " + std::to_string(s.sentenceIndex) : ""));
        };
        engine->onError = [this](const platform::Error& e) { events.push_back("error: " + e.description); };
    }
    // Drops the engine first, while everything it references still exists.
    void TearDown() override { engine.reset(); }

    // Runs the manual executor until done holds or the limit passes, and reports whether done
    // held.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 15000ms) {
        return main.runUntil(done, limit);
    }
    bool finished() const { return engine->state() == SpeechSynthesisState::finished(); }

    testsupport::PulseAudioServer pulseServer;
    testsupport::LoopbackServer http;
    double seconds = 0.4;
    platform::ManualExecutor main;
    platform::CurlHttpClient client;
    platform::FakeSecretStore secrets;
    // Declared after secrets and main, which its initializer uses; member order matters here.
    KeychainStore keychain{secrets, main};
    platform::FakeUserDefaults defaults;
    std::unique_ptr<platform::PulseAudio> pulse;
    std::unique_ptr<CloudVoiceEngine> engine;
    std::vector<std::string> events;
};

TEST_F(CloudVoicePulseTest, SpeaksThreeSentencesInOrderIntoTheSink) {
    Recorder recorder(*pulse);
    ASSERT_TRUE(recorder.start());
    engine->speak("One. Two. Three.", "coral", 0.5f);
    ASSERT_TRUE(runUntil([&] { return finished(); })) << "still " << caseName(engine->state().kind);
    // Let the monitor catch the tail.
    const std::size_t end = recorder.size() + static_cast<std::size_t>(recorder.rate() * 0.3);
    ASSERT_TRUE(runUntil([&] { return recorder.size() >= end; }, 5000ms));
    EXPECT_EQ(recorder.tones(), (std::vector<int>{400, 800, 1200}));
    EXPECT_EQ(events, (std::vector<std::string>{"loading 0", "speaking 0", "loading 1", "speaking 1", "loading 2",
                                                "speaking 2", "finished"}));
}

TEST_F(CloudVoicePulseTest, CartesiaAndElevenLabsSpeakTwoSentencesInOrder) {
    for (int voice = 0; voice < 2; ++voice) {
        SCOPED_TRACE(voice == 0 ? "Cartesia" : "ElevenLabs");
        if (voice == 0)
            use(std::make_unique<CartesiaTTSEngine>(services(), http.baseUrl()));
        else
            use(std::make_unique<ElevenLabsTTSEngine>(services(), http.baseUrl()));
        Recorder recorder(*pulse);
        ASSERT_TRUE(recorder.start());
        // "voice1" matches the ElevenLabs route path; Cartesia gets the same name.
        engine->speak("One. Two.", "voice1", 0.5f);
        ASSERT_TRUE(runUntil([&] { return finished(); })) << "still " << caseName(engine->state().kind);
        const std::size_t end = recorder.size() + static_cast<std::size_t>(recorder.rate() * 0.3);
        ASSERT_TRUE(runUntil([&] { return recorder.size() >= end; }, 5000ms));
        EXPECT_EQ(recorder.tones(), (std::vector<int>{400, 800}));
        EXPECT_EQ(events, (std::vector<std::string>{"loading 0", "speaking 0", "loading 1", "speaking 1", "finished"}));
    }
}

TEST_F(CloudVoicePulseTest, StopMidSentenceSilencesTheSink) {
    // A 4 s tone keeps the sentence playing long enough to stop it halfway.
    seconds = 4;
    Recorder recorder(*pulse);
    ASSERT_TRUE(recorder.start());
    engine->speak("One.", "coral", 0.5f);
    const auto window = static_cast<std::size_t>(recorder.rate() * 0.05);
    // Waits until the last 50 ms recorded are loud, that is, the tone is audible.
    ASSERT_TRUE(runUntil([&] {
        auto n = recorder.size();
        return n > window && recorder.rms(n - window, n) > 0.1;
    })) << "the tone never arrived";
    engine->stop();
    // stop reaches idle at once, without running the executor.
    EXPECT_EQ(engine->state(), SpeechSynthesisState::idle());
    const std::size_t stoppedAt = recorder.size();
    const std::size_t end = stoppedAt + static_cast<std::size_t>(recorder.rate() * 1.0);
    ASSERT_TRUE(runUntil([&] { return recorder.size() >= end; }, 5000ms));
    // Allow the capture's own latency, then nothing more is heard.
    EXPECT_LT(recorder.rms(stoppedAt + static_cast<std::size_t>(recorder.rate() * 0.5), end), 0.01);
}

TEST_F(CloudVoicePulseTest, ThePreferredOutputDeviceGetsTheAudio) {
    // A second null sink whose monitor becomes the default source, so a Recorder built afterwards
    // hears only that sink.
    auto loaded = pulseServer.run({"pactl", "load-module", "module-null-sink", "sink_name=second",
                                   "sink_properties=device.description=Second_Sink"});
    ASSERT_TRUE(loaded.ok()) << loaded.describe();
    auto moved = pulseServer.run({"pactl", "set-default-source", "second.monitor"});
    ASSERT_TRUE(moved.ok()) << moved.describe();
    // The preference names the sink, and the engine reads it when it starts the output.
    defaults.set(CloudVoiceEngine::kPreferredOutputKey, std::string("second"));

    Recorder recorder(*pulse);  // now on the second sink's monitor
    ASSERT_TRUE(recorder.start());
    engine->speak("Two.", "coral", 0.5f);
    ASSERT_TRUE(runUntil([&] { return finished(); }));
    const std::size_t end = recorder.size() + static_cast<std::size_t>(recorder.rate() * 0.3);
    ASSERT_TRUE(runUntil([&] { return recorder.size() >= end; }, 5000ms));
    // An 800 Hz tone from "Two." on the second sink shows the audio went there.
    EXPECT_EQ(recorder.tones(), (std::vector<int>{800}));
}

}  // namespace
}  // namespace parlowen
