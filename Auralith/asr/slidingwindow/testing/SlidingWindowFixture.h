/*
 * Sets up the sliding-window tests: SetUp registers fake preprocessor, encoder and joint
 * behaviours on a test model runtime and writes their bundles to a temp folder, which models()
 * then loads with an "▁w<id>" vocabulary. dependencies() hands the manager that one manual
 * executor for every role, so nothing runs until a test drives it. run() drives a single task to
 * completion, feed() streams framed audio and then runs the executor to idle, and drain() collects
 * whatever updates are ready. A test calls initialize and start, as started() does, before feeding
 * audio.
 */
#pragma once

// The sliding-window tests' fixture: the recognition manager's fake segment
// pipeline, allowed windows of up to 32 s, on a manual executor; framed
// audio streamed in one-second buffers; update streams drained.

#include <gtest/gtest.h>

#include "Auralith/asr/testing/AsrManagerModels.h"
#include "Auralith/asr/testing/TdtModels.h"
#include "Auralith/asr/slidingwindow/SlidingWindowAsrManager.h"
#include "platform/log/CaptureSink.h"
#include "platform/log/Log.h"
#include "platform/ml/TestModelRuntime.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"
#include "platform/audio/testing/FakeAudioMedia.h"

namespace auralith::testing {


// Windows reach 27 s (432,000 samples, 338 frames).
inline constexpr int kWindowFrames = 400;
// 512,000 samples is 32 s at 16 kHz; it is passed with kWindowFrames to the preprocessor
// description written in SetUp.
inline constexpr std::int64_t kWindowSamples = 512000;

// "wA wA+2 ... wB": the tokens of the even stream frames A-1 .. B-1.
inline std::string ids(int first, int last) {
    // Steps by two, so ids(1, 5) gives "w1 w3 w5"; if last is below first the result is empty.
    std::string text;
    for (int id = first; id <= last; id += 2) text += (text.empty() ? "w" : " w") + std::to_string(id);
    return text;
}

class SlidingWindowFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The 8192 used here and for the encoder and joint matches the id range models() gives
        // words to.
        registerToyModels(*runtime_, 8192);
        runtime_->registerBehaviour("sw_preprocessor", fakePreprocessorFrames(kWindowFrames));
        runtime_->registerBehaviour("sw_encoder", fakeEncoder(8192, true, true, kWindowFrames));
        runtime_->registerBehaviour("sw_joint", fakeJoint(8192));
        writeToyBundles(dir_.path(), 2, kHidden);
        ASSERT_TRUE(platform::ml::writeTestModelBundle(dir_ / "Preprocessor.mlmodelc",
                                         preprocessorDescription(kWindowFrames, kWindowSamples), "sw_preprocessor"));
        ASSERT_TRUE(platform::ml::writeTestModelBundle(dir_ / "Encoder.mlmodelc", encoderDescription(true, true, kWindowFrames),
                                         "sw_encoder"));
        ASSERT_TRUE(platform::ml::writeTestModelBundle(dir_ / "JointDecision.mlmodelc", jointDescription(kHidden, false),
                                         "sw_joint"));
    }

    AsrModels models() {
        AsrModels m;
        m.preprocessor = *platform::ml::Model::load(dir_ / "Preprocessor.mlmodelc");
        m.encoder = *platform::ml::Model::load(dir_ / "Encoder.mlmodelc");
        m.decoder = *platform::ml::Model::load(dir_ / "Decoder.mlmodelc");
        m.joint = *platform::ml::Model::load(dir_ / "JointDecision.mlmodelc");
        // Ids start at 1, so id 0 has no word; every other id up to 8191 reads as "▁w<id>", which
        // the tests expect back as "w<id>".
        for (int id = 1; id < 8192; ++id) m.vocabulary[id] = "\u2581w" + std::to_string(id);
        m.version = AsrModelVersion::v3;
        return m;
    }

    SlidingWindowAsrDependencies dependencies() {
        // The same executor is passed for every executor slot, so all of the manager's work is
        // queued on ex_ and runs only when a test drives it.
        return {&ex_, {&ex_, &ex_, cache_, temporary_.path()}, &media_, std::nullopt, std::nullopt};
    }

    std::shared_ptr<SlidingWindowAsrManager> started(SlidingWindowAsrConfig config) {
        auto manager = SlidingWindowAsrManager::create(config, dependencies());
        // EXPECT rather than ASSERT, so the manager is returned even if initialize or start fails.
        EXPECT_TRUE(run(manager->initialize(models())));
        EXPECT_TRUE(run(manager->start(AudioSource::microphone)));
        return manager;
    }

    template <class T>
    T run(platform::Task<T> task) {
        auto handle = platform::spawn(ex_, std::move(task));
        // Runs the executor until the spawned task reports done, bounded by the 600 s limit.
        EXPECT_TRUE(ex_.runUntil([&] { return handle.done(); }, std::chrono::seconds(600)));
        if constexpr (!std::is_void_v<T>) return handle.value();
    }

    // Stream samples [from, to) of the framed audio in one-second buffers.
    void feed(SlidingWindowAsrManager& manager, std::size_t from, std::size_t to) {
        // The audio is regenerated only when it is shorter than `to`, and at least 1,000,000
        // samples are made so that later feeds reuse it.
        if (audio_.size() < to) audio_ = framedAudio(std::max<std::size_t>(to, 1'000'000));
        for (std::size_t at = from; at < to; at += 16000) {
            // The last buffer may be short: feeding 0 to 20,000 sends 16,000 samples and then
            // 4,000.
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(16000, to - at));
            platform::PcmBuffer buffer(platform::PcmFormat::float32(16000, 1), n);
            std::copy_n(audio_.begin() + static_cast<std::ptrdiff_t>(at), n, buffer.floatChannel(0));
            buffer.setFrameLength(n);
            manager.streamAudio(std::move(buffer));
        }
        // The executor runs once after every buffer has been queued, so the manager processes the
        // whole slice in one go.
        ex_.runUntilIdle();
    }

    static platform::Task<platform::Result<std::optional<SlidingWindowTranscriptionUpdate>>> nextOf(platform::Channel<SlidingWindowTranscriptionUpdate> updates) {
        co_return co_await updates.next();
    }
    static std::vector<SlidingWindowTranscriptionUpdate> drain(platform::Channel<SlidingWindowTranscriptionUpdate>& updates, platform::ManualExecutor& ex) {
        std::vector<SlidingWindowTranscriptionUpdate> out;
        for (;;) {
            auto h = platform::spawn(ex, nextOf(updates));
            ex.runUntilIdle();
            // If next() is still pending once the executor is idle, no update is ready; the
            // pending wait is cancelled and the executor run again so it settles before the loop
            // ends.
            if (!h.done()) {
                h.cancel();
                ex.runUntilIdle();
                break;
            }
            auto v = h.value();
            // An error or an end-of-stream value also ends the drain.
            if (!v || !*v) break;
            out.push_back(**v);
        }
        return out;
    }
    std::vector<SlidingWindowTranscriptionUpdate> drain(platform::Channel<SlidingWindowTranscriptionUpdate>& updates) { return drain(updates, ex_); }

    ShowPrivateValues show_;
    platform::ScopedLogCapture logs_;
    std::shared_ptr<platform::ml::TestModelRuntime> runtime_ = std::make_shared<platform::ml::TestModelRuntime>();
    // Declared after runtime_ because members are built in declaration order and the registration
    // takes runtime_.
    platform::ml::ScopedRuntimeRegistration registration_{runtime_};
    ::testsupport::TempDir dir_;
    ::testsupport::TempDir temporary_;
    platform::ManualExecutor ex_;
    // Must stay after ex_, which it is built with.
    std::shared_ptr<MLArrayCache> cache_ = std::make_shared<MLArrayCache>(ex_);
    platform::FakeAudioMedia media_;
    std::vector<float> audio_;
};


}  // namespace auralith::testing
