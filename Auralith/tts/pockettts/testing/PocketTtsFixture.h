#pragma once

// A loaded PocketTTS model store over the fake pack (see PocketTtsPackFakes.h),
// on a ManualExecutor, for the tests of synthesis, sessions and the manager.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "Auralith/foundation/AssetDownloader.h"
#include "Auralith/tts/pockettts/PocketTtsModelStore.h"
#include "Auralith/tts/pockettts/testing/FakePocketTtsPacks.h"
#include "Auralith/tts/pockettts/PocketTtsStreaming.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/log/Log.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/RunTask.h"
#include "platform/testsupport/TempHome.h"

namespace auralith::testing {

// What a frame stream gave before it ended, and how it ended.
struct Drained {
    std::vector<PocketTtsSynthesizer::AudioFrame> frames;
    platform::Status end = platform::ok();
    bool ended = false;  // false when the reader stopped before the end
};

// Reads up to `limit` frames (then stops reading, without `stop`).
inline platform::Task<Drained> drain(const PocketTtsSynthesizer::AudioFrameStream& stream,
                                     std::size_t limit = static_cast<std::size_t>(-1)) {
    Drained out;
    while (out.frames.size() < limit) {
        auto next = co_await stream.next();
        if (!next) {
            out.end = platform::fail(next.error());
            out.ended = true;
            break;
        }
        if (!*next) {
            out.ended = true;
            break;
        }
        out.frames.push_back(std::move(**next));
    }
    co_return out;
}

inline std::vector<float> samplesOf(const std::vector<PocketTtsSynthesizer::AudioFrame>& frames) {
    std::vector<float> all;
    for (const auto& f : frames) all.insert(all.end(), f.samples.begin(), f.samples.end());
    return all;
}

// Log lines show their text only while redaction is off.
struct Unredacted {
    Unredacted() { platform::setRedactPrivate(false); }
    ~Unredacted() { platform::setRedactPrivate(true); }
};

class PocketTtsPackTest : public ::testing::Test {
protected:
    static constexpr int kLayers = 6;  // the english pack's transformer

    void SetUp() override {
        runtime_ = std::make_shared<platform::ml::TestModelRuntime>();
        registration_ = std::make_unique<platform::ml::ScopedRuntimeRegistration>(runtime_);
        testmodels::registerPackFakes(*runtime_, kLayers, controls_);
        ASSERT_TRUE(testmodels::writeFakePack(pack(), kLayers));
        testmodels::writeFakeVoice(pack(), "alba", kLayers);
    }

    std::filesystem::path root() const { return dir_.path() / "root"; }
    std::filesystem::path pack() const { return root() / "Models" / "pocket-tts" / "v2" / "english"; }
    PocketTtsDownloadServices services() { return PocketTtsDownloadServices{downloads_, registry_, http_}; }
    PocketTtsModelStore& loadedStore() {
        if (!store_) {
            store_ = std::make_unique<PocketTtsModelStore>(services(), ex_, PocketTtsLanguage::english, root());
            EXPECT_TRUE(run(store_->loadIfNeeded()));
        }
        return *store_;
    }
    // Runs the task to its end (results may be move-only).
    template <class T>
    T run(platform::Task<T> task) {
        return testsupport::runToEnd(ex_, std::move(task));
    }
    // Calls of the language-model step from now on.
    void resetCalls() {
        controls_->lmCalls = 0;
        controls_->lmPositions.clear();
    }
    // Step calls copy caches of megabytes: long runs do not record them.
    void stopRecordingSteps() {
        runtime_->stopRecording(testmodels::kCondStepFake);
        runtime_->stopRecording(testmodels::kFlowLMFake);
    }

    testsupport::TempDir dir_;
    std::shared_ptr<platform::ml::TestModelRuntime> runtime_;
    std::unique_ptr<platform::ml::ScopedRuntimeRegistration> registration_;
    std::shared_ptr<testmodels::PackControls> controls_ = std::make_shared<testmodels::PackControls>();
    ModelRegistry registry_{
        platform::Environment({{"HOME", dir_.path().string()}, {"REGISTRY_URL", "http://127.0.0.1:9"}})};
    platform::CurlHttpClient http_;
    platform::ManualExecutor ex_;
    SystemInfoReporter reporter_{ex_};
    DownloadUtils downloads_{http_, registry_, reporter_};
    std::unique_ptr<PocketTtsModelStore> store_;
};

}  // namespace auralith::testing
