// The on-device recogniser on generated graphs with the published Parakeet
// interface (ONNX Runtime), and the system recogniser's choice between it
// and the desktop's. The generated encoder hears nothing: it gives a token
// on every fourth frame of whatever it is fed, so the text tells how much
// audio was recognised, and that it came from Parakeet's decoder ("w5..").

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>
#include <mutex>

#include "Auralith/asr/testing/PublishedTdtModels.h"
#include "Parlowen/dictation/AppleSpeechEngine.h"
#include "Parlowen/dictation/ParakeetSpeechRecognizer.h"
#include "Parlowen/dictation/SystemSpeechRecognizer.h"
#include "platform/audio/AllocationProbe.h"
#include "platform/log/CaptureSink.h"
#include "platform/ml/OnnxModelRuntime.h"
#include "platform/ml/testing/OnnxFixture.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/speech/PocketSphinxRecognizer.h"
#include "platform/speech/testing/FakeSpeechRecognizer.h"
#include "platform/testsupport/TempHome.h"

namespace parlowen {
namespace {

using namespace std::chrono_literals;
namespace ml = platform::ml;
using platform::PcmBuffer;
using platform::PcmFormat;

struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> partials;
    std::optional<std::string> final;
    std::optional<platform::Error> error;

    platform::SpeechResultHandler handler() {
        return [this](const std::optional<platform::SpeechRecognitionResult>& r, const std::optional<platform::Error>& e) {
            std::lock_guard lock(mutex);
            if (r && r->isFinal) final = r->bestTranscription;
            else if (r) partials.push_back(r->bestTranscription);
            if (e) error = e;
            changed.notify_all();
        };
    }
    bool waitForEnd() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return final || error; });
    }
    bool waitForPartial() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return !partials.empty() || error; });
    }
};

// `seconds` of 48 kHz stereo microphone buffers of 1024 frames.
void speak(platform::SpeechAudioRequest& request, double seconds) {
    PcmBuffer buffer(PcmFormat::float32(48000, 2), 1024);
    const auto total = static_cast<std::size_t>(seconds * 48000);
    for (std::size_t at = 0; at < total; at += 1024) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(1024, total - at));
        for (std::uint32_t i = 0; i < n; ++i) {
            const float v = 0.1f * static_cast<float>(((at + i) % 97) / 97.0 - 0.5);
            buffer.setSample(0, i, v);
            buffer.setSample(1, i, v);
        }
        buffer.setFrameLength(n);
        request.append(buffer);
    }
}

// `seconds` of audio through a task of its own, to the task's end.
void recognise(ParakeetSpeechRecognizer& recognizer, Seen& seen, double seconds) {
    auto request = recognizer.makeRequest({});
    recognizer.recognitionTask(request, seen.handler());
    speak(*request, seconds);
    request->endAudio();
    ASSERT_TRUE(seen.waitForEnd());
}

// Polls `condition` until it holds, for at most `timeout`.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds timeout = 60s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A task ends on the recogniser's own thread, which may hold the last handle
// of the recogniser a moment after the test is done with it. A recogniser
// let go there cannot join its own thread, so that thread, with a load that
// uses the fixture, would run on past the test. Declared just after the
// recogniser, this waits for the test's handle to be the only one, so the
// recogniser stops from the test's thread.
class StopsHere {
public:
    explicit StopsHere(const std::shared_ptr<ParakeetSpeechRecognizer>& recognizer) : recognizer_(recognizer) {}
    ~StopsHere() {
        if (!eventually([&] { return recognizer_.use_count() == 1; }))
            ADD_FAILURE() << "the recogniser is still held elsewhere";
    }

private:
    const std::shared_ptr<ParakeetSpeechRecognizer>& recognizer_;
};

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

class ParakeetRecognizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(ml::registerOnnxRuntime(registry_));
        using namespace auralith::testing;
        ASSERT_TRUE(writePublishedBundle(dir_ / "encoder.mlmodelc", publishedEncoderGraph(kV2Tokens, 500, 4), "e.onnx"));
        ASSERT_TRUE(writePublishedBundle(dir_ / "fused.mlmodelc", fusedDecoderJointGraph(kV2Tokens, false), "f.onnx"));
    }

    // Loads the generated set, counting the loads; fails while `failing`.
    // A load waits for `loadMayEnd` when one is given: a slow machine's.
    ParakeetSpeechRecognizer::LoadModels loader(std::shared_future<void> loadMayEnd = {}) {
        return [this, loadMayEnd]() -> platform::Result<auralith::AsrModels> {
            ++loads_;
            if (loadMayEnd.valid()) loadMayEnd.wait();
            if (failing_) return platform::fail(platform::Error::make("test", 1, "broken", "the model is broken"));
            auralith::PublishedParakeetGraphs g;
            auto encoder = ml::Model::load(dir_ / "encoder.mlmodelc", {}, registry_);
            auto fused = ml::Model::load(dir_ / "fused.mlmodelc", {}, registry_);
            if (!encoder || !fused) return platform::fail((encoder ? fused : encoder).error());
            g.encoder = *encoder;
            g.decoderJoint = *fused;
            g.vocabulary = auralith::testing::publishedVocabulary(auralith::testing::kV2Tokens);
            return auralith::AsrModels::fromPublished(std::move(g));
        };
    }
    ParakeetSpeechRecognizer::Options quickRelease() {
        ParakeetSpeechRecognizer::Options o;
        o.releaseModelAfterIdle = 0.2;
        return o;
    }

    ml::RuntimeRegistry registry_;
    testsupport::TempDir dir_;
    std::atomic<int> loads_{0};
    std::atomic<bool> failing_{false};
};

// 3.84 s (48 frames): tokens on frames 2, 6, ..., 46, each heard once,
// while the windows report a growing transcript.
TEST_F(ParakeetRecognizerTest, HearsEveryFrameOnceWithPartialsOnTheWay) {
    ParakeetSpeechRecognizer recognizer("en-US", loader());
    Seen seen;
    auto request = recognizer.makeRequest({.shouldReportPartialResults = true});
    auto task = recognizer.recognitionTask(request, seen.handler());
    speak(*request, 2.0);
    ASSERT_TRUE(seen.waitForPartial());
    speak(*request, 1.84);
    request->endAudio();
    ASSERT_TRUE(seen.waitForEnd());
    ASSERT_FALSE(seen.error) << seen.error->description;
    const auto heard = words(*seen.final);
    EXPECT_EQ(heard.size(), 12u) << *seen.final;
    for (const auto& w : heard) EXPECT_TRUE(w.starts_with("w5")) << w;
    std::lock_guard lock(seen.mutex);
    ASSERT_FALSE(seen.partials.empty());
    for (const auto& partial : seen.partials) EXPECT_TRUE(seen.final->starts_with(partial)) << partial;
    EXPECT_EQ(task->state(), platform::SpeechTaskState::completed);
    EXPECT_EQ(recognizer.knownToLoad(), true);
}

TEST_F(ParakeetRecognizerTest, AppendAllocatesNothingAndCancelEndsTheTask) {
    ParakeetSpeechRecognizer recognizer("en-US", loader());
    Seen seen;
    auto request = recognizer.makeRequest({});
    auto task = recognizer.recognitionTask(request, seen.handler());
    PcmBuffer buffer(PcmFormat::int16(48000, 2), 1024);
    buffer.setFrameLength(1024);
    {
        platform::AllocationProbe probe;
        for (int i = 0; i < 20; ++i) request->append(buffer);
        EXPECT_EQ(probe.count(), 0u);
    }
    task->cancel();
    ASSERT_TRUE(seen.waitForEnd());
    ASSERT_TRUE(seen.error);
    EXPECT_TRUE(seen.error->isCancellation());
    EXPECT_FALSE(seen.final);
}

// Fault mended: the model loaded by the warm-up at launch was let go at
// once, having heard nothing, and the first dictation loaded it again while
// the user spoke. A load counts as use: the model stays for the idle time.
TEST_F(ParakeetRecognizerTest, KeepsTheWarmUpsModelForTheDictationThatFollows) {
    ParakeetSpeechRecognizer recognizer("en-US", loader());
    {
        Seen seen;  // a warm-up: started and cancelled at once
        auto task = recognizer.recognitionTask(recognizer.makeRequest({}), seen.handler());
        task->cancel();
        ASSERT_TRUE(seen.waitForEnd());
    }
    ASSERT_TRUE(eventually([&] { return recognizer.holdsModel(); }));
    Seen seen;
    recognise(recognizer, seen, 1.0);
    EXPECT_FALSE(seen.error);
    EXPECT_EQ(loads_, 1);
    EXPECT_TRUE(recognizer.holdsModel());
}

// The model goes once nothing was heard for the idle time, and the next task loads it again.
TEST_F(ParakeetRecognizerTest, LetsTheModelGoWhenIdleAndLoadsItAgain) {
    ParakeetSpeechRecognizer recognizer("en-US", loader(), quickRelease());
    for (int dictation = 1; dictation <= 2; ++dictation) {
        Seen seen;
        std::atomic<bool> heldAtTheEnd{false};
        auto handler = seen.handler();
        auto request = recognizer.makeRequest({});
        recognizer.recognitionTask(request, [&](const auto& result, const auto& error) {
            if ((result && result->isFinal) || error) heldAtTheEnd = recognizer.holdsModel();
            handler(result, error);
        });
        speak(*request, 1.0);
        request->endAudio();
        ASSERT_TRUE(seen.waitForEnd());
        EXPECT_FALSE(seen.error);
        EXPECT_TRUE(heldAtTheEnd);
        EXPECT_EQ(loads_, dictation);
        EXPECT_TRUE(eventually([&] { return !recognizer.holdsModel(); }));
    }
}

// Fault mended: a dictation ended while the model was still loading (a
// slower machine, the first dictation after the model was let go) waited
// 4 s for the recogniser, then kept what it had: nothing. Now the words are
// kept while the model loads, the engine says it loads, and the finish
// waits for the load: every word arrives.
TEST_F(ParakeetRecognizerTest, ADictationFinishedWhileTheModelLoadsArrivesWhole) {
    std::promise<void> loadMayEnd;
    auto recognizer = std::make_shared<ParakeetSpeechRecognizer>("en-US", loader(loadMayEnd.get_future().share()));
    StopsHere stopsHere(recognizer);
    platform::ManualExecutor main;
    AppleSpeechEngine engine(recognizer, main);
    std::mutex mutex;
    std::vector<bool> loading;
    engine.setOnModelLoading([&](bool now) {
        std::lock_guard lock(mutex);
        loading.push_back(now);
    });
    auto started = platform::spawn(main, engine.start());
    main.runUntilIdle();
    ASSERT_TRUE(started.done() && started.value());
    PcmBuffer buffer(PcmFormat::float32(48000, 2), 1024);
    for (std::size_t at = 0; at < 184320; at += 1024) {  // 3.84 s
        for (std::uint32_t i = 0; i < 1024; ++i) {
            const float v = 0.1f * static_cast<float>(((at + i) % 97) / 97.0 - 0.5);
            buffer.setSample(0, i, v);
            buffer.setSample(1, i, v);
        }
        buffer.setFrameLength(1024);
        engine.append(buffer);
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return loading == std::vector<bool>{true};
    }));
    auto finished = platform::spawn(main, engine.finish());
    main.runUntilIdle();
    main.advance(30s);  // longer than any wait for a recogniser that has its model
    EXPECT_FALSE(finished.done()) << "the finish gave up while the model loaded";
    loadMayEnd.set_value();
    ASSERT_TRUE(main.runUntil([&] { return finished.done(); }, 60s));
    ASSERT_TRUE(finished.value());
    EXPECT_EQ(words(*finished.value()).size(), 12u) << *finished.value();
    std::lock_guard lock(mutex);
    EXPECT_EQ(loading, (std::vector<bool>{true, false}));
}

TEST_F(ParakeetRecognizerTest, AModelThatCannotLoadEndsTheTaskAndIsTriedAgainOnlyWhenAsked) {
    failing_ = true;
    ParakeetSpeechRecognizer recognizer("en-US", loader());
    // Half a second of speech, heard to the task's end: its error, if any.
    const auto dictate = [&]() -> std::optional<std::optional<platform::Error>> {
        Seen seen;
        auto request = recognizer.makeRequest({});
        recognizer.recognitionTask(request, seen.handler());
        speak(*request, 0.5);
        request->endAudio();
        if (!seen.waitForEnd()) return std::nullopt;
        return seen.error;
    };
    for (int i = 0; i < 2; ++i) {
        const auto ended = dictate();
        ASSERT_TRUE(ended);
        ASSERT_TRUE(*ended);
        EXPECT_TRUE((*ended)->is("SpeechRecognizer",
                                 static_cast<int>(platform::SpeechRecognizerErrorCode::modelUnavailable)));
    }
    EXPECT_EQ(recognizer.knownToLoad(), false);
    EXPECT_EQ(loads_, 1);

    // New files, or the user asking again: the next task loads once more.
    failing_ = false;
    recognizer.forgetFailedLoad();
    EXPECT_EQ(recognizer.knownToLoad(), std::nullopt);
    const auto ended = dictate();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(*ended);
    EXPECT_EQ(recognizer.knownToLoad(), true);
    EXPECT_EQ(loads_, 2);
    recognizer.forgetFailedLoad();  // a load that worked is not forgotten
    EXPECT_EQ(recognizer.knownToLoad(), true);
}

// Files just downloaded are loaded without a dictation, so whether they load
// is known at once; a model that loads is kept for the dictation that
// follows, one that does not is not tried again until asked.
TEST_F(ParakeetRecognizerTest, PreparingLoadsTheModelOnceWithoutATask) {
    for (const bool broken : {false, true}) {
        SCOPED_TRACE(broken ? "files that do not load" : "files that load");
        failing_ = broken;
        loads_ = 0;
        ParakeetSpeechRecognizer recognizer("en-US", loader());
        recognizer.prepareModel();
        ASSERT_TRUE(eventually([&] { return recognizer.knownToLoad().has_value(); }));
        EXPECT_EQ(recognizer.knownToLoad(), !broken);
        EXPECT_EQ(recognizer.holdsModel(), !broken);
        recognizer.prepareModel();  // held, or known not to load: nothing more

        Seen seen;
        recognise(recognizer, seen, 1.0);
        EXPECT_EQ(seen.error.has_value(), broken);
        EXPECT_EQ(loads_, 1);
    }
}

// ---- The system recogniser's choice

TEST(SystemSpeechRecognizer, EachRequestGoesToTheRecogniserChosenWhenItWasMade) {
    auto desktop = std::make_shared<platform::FakeSpeechRecognizer>();
    auto onDevice = std::make_shared<platform::FakeSpeechRecognizer>();
    bool haveModel = false;
    SystemSpeechRecognizer system("en-US", desktop, [&]() -> std::shared_ptr<platform::SpeechRecognizer> {
        return haveModel ? onDevice : nullptr;
    });
    auto first = system.makeRequest({});
    haveModel = true;
    auto second = system.makeRequest({});
    system.recognitionTask(first, {});
    system.recognitionTask(second, {});
    PcmBuffer buffer(PcmFormat::float32(16000, 1), 160);
    buffer.setFrameLength(160);
    first->append(buffer);
    second->append(buffer);
    second->append(buffer);
    ASSERT_EQ(desktop->taskCount(), 1);
    ASSERT_EQ(onDevice->taskCount(), 1);
    EXPECT_EQ(desktop->task(0)->request->appendedBuffers(), 1);
    EXPECT_EQ(onDevice->task(0)->request->appendedBuffers(), 2);
}

// A 48 kHz stereo buffer of 0.1 s whose first sample is `mark`.
PcmBuffer marked(float mark) {
    PcmBuffer buffer(PcmFormat::float32(48000, 2), 4800);
    buffer.setFrameLength(4800);
    buffer.setSample(0, 0, mark);
    buffer.setSample(1, 0, mark);
    return buffer;
}

// Fault mended: the audio of a dictation that waited for the on-device
// model was lost when the model then failed to load; a notice said only that
// the model could not be loaded.
TEST_F(ParakeetRecognizerTest, AudioHeldForAModelThatFailsToLoadIsHeardByTheDesktopRecogniser) {
    failing_ = true;
    std::promise<void> loadMayEnd;
    auto desktop = std::make_shared<platform::FakeSpeechRecognizer>();
    auto onDevice = std::make_shared<ParakeetSpeechRecognizer>("en-US", loader(loadMayEnd.get_future().share()));
    StopsHere stopsHere(onDevice);
    SystemSpeechRecognizer system("en-US", desktop, [&] { return onDevice; });
    std::mutex loadingMutex;
    std::vector<bool> loading;
    auto request = system.makeRequest({.onModelLoading = [&](bool l) {
        std::lock_guard lock(loadingMutex);
        loading.push_back(l);
    }});
    Seen seen;
    auto task = system.recognitionTask(request, seen.handler());
    request->append(marked(0.1f));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(loadingMutex);
        return !loading.empty();
    }));
    request->append(marked(0.2f));
    loadMayEnd.set_value();
    ASSERT_TRUE(eventually([&] { return desktop->taskCount() == 1; }));
    EXPECT_NE(task->state(), platform::SpeechTaskState::completed) << "the words are still to come";
    request->append(marked(0.3f));
    request->endAudio();

    const auto& heard = desktop->task(0)->request;
    EXPECT_EQ(heard->appendedFrames(), 3u * 4800u) << "every frame said, once";
    const auto marks = heard->marks();
    ASSERT_FALSE(marks.empty());
    EXPECT_EQ(marks.front(), 0.1f);
    EXPECT_EQ(marks.back(), 0.3f);
    EXPECT_TRUE(heard->audioEnded());
    desktop->emitResult(0, "hello world", true);
    {
        std::lock_guard lock(seen.mutex);
        EXPECT_EQ(seen.final, "hello world");
        EXPECT_FALSE(seen.error) << seen.error->description;
    }
    EXPECT_EQ(task->state(), platform::SpeechTaskState::completed);
    std::lock_guard lock(loadingMutex);
    EXPECT_EQ(loading, (std::vector<bool>{true, false}));
}

// Fault mended: the desktop recogniser's request had room for 20 s of audio,
// and a longer dictation kept while the on-device model loaded, handed over
// at once when the load failed, lost what did not fit.
TEST_F(ParakeetRecognizerTest, ALongDictationHandedOverAfterAFailedLoadKeepsEveryFrame) {
    failing_ = true;
    platform::ScopedLogCapture logs;
    auto model = platform::PocketSphinxModel::forLocale("en-US");
    ASSERT_TRUE(model) << "pocketsphinx-en-us is not installed";
    auto desktop = std::make_shared<platform::PocketSphinxRecognizer>(
        *model, platform::PocketSphinxRecognizer::Options{.endpointSilence = 0});
    std::promise<void> loadMayEnd;
    ParakeetSpeechRecognizer::Options roomy;
    roomy.requestBufferSeconds = 40;  // this test's audio arrives at once
    auto onDevice =
        std::make_shared<ParakeetSpeechRecognizer>("en-US", loader(loadMayEnd.get_future().share()), roomy);
    StopsHere stopsHere(onDevice);
    SystemSpeechRecognizer system("en-US", desktop, [&] { return onDevice; });
    auto request = system.makeRequest({});
    Seen seen;
    auto task = system.recognitionTask(request, seen.handler());
    ASSERT_TRUE(eventually([&] { return loads_ > 0; }));
    for (int i = 0; i < 300; ++i) request->append(marked(0.1f));  // half a minute
    loadMayEnd.set_value();
    request->endAudio();
    ASSERT_TRUE(seen.waitForEnd());
    EXPECT_FALSE(seen.error) << seen.error->description;
    EXPECT_FALSE(logs->contains("frames of audio dropped")) << ::testing::PrintToString(logs->messages());
}

// Fault mended: while the on-device model loaded, the system recogniser's
// request copied every buffer on the audio thread.
TEST_F(ParakeetRecognizerTest, TheSystemRequestAllocatesNothingWhileTheModelLoads) {
    std::promise<void> loadMayEnd;
    auto desktop = std::make_shared<platform::FakeSpeechRecognizer>();
    auto onDevice = std::make_shared<ParakeetSpeechRecognizer>("en-US", loader(loadMayEnd.get_future().share()));
    StopsHere stopsHere(onDevice);
    SystemSpeechRecognizer system("en-US", desktop, [&] { return onDevice; });
    auto request = system.makeRequest({});
    Seen seen;
    auto task = system.recognitionTask(request, seen.handler());
    PcmBuffer buffer(PcmFormat::float32(48000, 2), 480);
    buffer.setFrameLength(480);
    ASSERT_TRUE(eventually([&] { return loads_ > 0; }));
    {
        platform::AllocationProbe probe;
        for (int i = 0; i < 50; ++i) request->append(buffer);
        EXPECT_EQ(probe.count(), 0u);
    }
    loadMayEnd.set_value();
    task->cancel();
    ASSERT_TRUE(seen.waitForEnd());
}

// Once the on-device recogniser gives words, a cancelled task or another
// error is not handed to the desktop.
TEST(SystemSpeechRecognizer, OnlyAFailedLoadHandsTheAudioOver) {
    for (const std::string ending : {"words", "cancelled", "other error"}) {
        SCOPED_TRACE(ending);
        auto desktop = std::make_shared<platform::FakeSpeechRecognizer>();
        auto onDevice = std::make_shared<platform::FakeSpeechRecognizer>();
        SystemSpeechRecognizer system("en-US", desktop, [&] { return onDevice; });
        auto request = system.makeRequest({});
        Seen seen;
        auto task = system.recognitionTask(request, seen.handler());
        request->append(marked(0.1f));
        if (ending == "words") onDevice->emitResult(0, "hello");
        if (ending == "cancelled") task->cancel();
        const auto error = ending == "other error"
                               ? platform::speechRecognizerError(platform::SpeechRecognizerErrorCode::unsupportedAudio, "no")
                               : platform::speechRecognizerError(platform::SpeechRecognizerErrorCode::modelUnavailable,
                                                                 "the on-device speech model could not be loaded");
        onDevice->emitError(0, error);
        EXPECT_EQ(desktop->taskCount(), 0);
        std::lock_guard lock(seen.mutex);
        EXPECT_TRUE(seen.error);
    }
}

TEST(SystemSpeechRecognizer, WithoutAnyModelATaskEndsAtOnceWithWhy) {
    SystemSpeechRecognizer system("de-DE", nullptr, [] { return nullptr; });
    Seen seen;
    auto task = system.recognitionTask(system.makeRequest({}), seen.handler());
    ASSERT_TRUE(seen.error);
    EXPECT_EQ(seen.error->description, "no speech model for de-DE");
    EXPECT_EQ(task->state(), platform::SpeechTaskState::completed);
}

}  // namespace
}  // namespace parlowen
