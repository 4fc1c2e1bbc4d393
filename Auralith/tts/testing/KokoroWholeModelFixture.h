/*
 * Each whole-model Kokoro test gets a fresh temporary HOME whose cache root holds the models
 * folder, a test runtime that answers the behaviour "kokoro" from the shared script_, and a loader
 * that reads bundles straight from that folder. Tests write bundles with writeBundle, hand
 * services() to the code under test and drive its coroutines with run on the manual executor.
 * loaderCalls_ records every load, and loaderFailures_ makes chosen loads fail.
 */
#pragma once

// The fixture of the whole-model Kokoro tests: a temporary HOME, the model
// hub on the loopback server with the package's download service, the strict
// test runtime, and a loader that reads bundles from the models folder and
// counts (and can fail) its calls.

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Auralith/foundation/DownloadUtils.h"
#include "Auralith/foundation/SystemInfo.h"
#include "Auralith/foundation/testing/FakeModelHub.h"
#include "Auralith/tts/KokoroLexicon.h"
#include "Auralith/tts/KokoroModels.h"
#include "Auralith/tts/testing/KokoroWholeModelModels.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/log/CaptureSink.h"
#include "platform/log/Log.h"
#include "platform/ml/TestModelRuntime.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/testsupport/TempHome.h"

namespace auralith::testmodels {

class KokoroWholeModelFixture : public ::testing::Test {
protected:
    // Redaction of private values stays off until TearDown sets it back to true.
    void SetUp() override {
        platform::setRedactPrivate(false);
        runtime_->registerBehaviour("kokoro", kokoroWholeModelBehaviour(script_));
        // Voice caches are process-wide statics, so they are cleared in both SetUp and TearDown to
        // keep one test's voices out of the next.
        KokoroSynthesizer::clearVoiceCaches();
    }
    void TearDown() override {
        platform::setRedactPrivate(true);
        KokoroSynthesizer::clearVoiceCaches();
    }

    std::filesystem::path cacheRoot() const { return home_.path() / ".cache/auralith"; }
    std::filesystem::path modelsFolder() const { return cacheRoot() / "Models"; }

    // ASSERT_TRUE needs a void function; a failed write returns from this helper only, and the
    // calling test goes on unless it checks for fatal failures.
    void writeBundle(TtsVariant variant, KokoroWholeModelShape shape = {}) {
        ASSERT_TRUE(writeKokoroWholeModelBundle(modelsFolder(), variant, shape, "kokoro"));
    }

    // Loads the requested bundles straight from the folder; queued failures come first.
    TtsModels::Services services() {
        // Only names, folder and variant reach load; the repo, compute units and progress handler
        // are ignored.
        return {downloads_, environment_,
                [this](Repo, std::vector<std::string> names, std::filesystem::path folder, platform::ml::ComputeUnits,
                       std::optional<std::string> variant, DownloadUtils::ProgressHandler) {
                    return load(std::move(names), std::move(folder), std::move(variant));
                }};
    }
    platform::Task<platform::Result<DownloadUtils::LoadedModels>> load(std::vector<std::string> names,
                                                                       std::filesystem::path folder,
                                                                       std::optional<std::string> variant) {
        // Every call is recorded first, including one that then fails.
        loaderCalls_.push_back({names, variant});
        // Each queued failure is used by exactly one call, oldest first; once the queue is empty,
        // calls load from disk.
        if (!loaderFailures_.empty()) {
            auto error = loaderFailures_.front();
            loaderFailures_.pop_front();
            co_return platform::fail(error);
        }
        DownloadUtils::LoadedModels models;
        for (const auto& name : names) {
            // Bundles are looked up under "<folder>/kokoro/<name>"; a name that fails to load is
            // left out of the returned map and does not fail the call.
            auto model = platform::ml::Model::load(folder / "kokoro" / name);
            if (model) models.insert_or_assign(name, *model);
        }
        co_return models;
    }

    template <class T>
    T run(platform::Task<T> task) {
        auto h = platform::spawn(ex_, std::move(task));
        // Up to 4000 rounds: each runs ready work for at most 5 ms of wall time, then moves the
        // manual clock 1 ms, so timers due within about 4 s of manual time can fire.
        for (int i = 0; i < 4000 && !h.done(); ++i) {
            ex_.runUntil([&] { return h.done(); }, std::chrono::milliseconds(5));
            if (!h.done()) ex_.advance(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(h.done());
        if constexpr (!std::is_void_v<T>) return h.value();
    }

    struct LoaderCall {
        std::vector<std::string> names;
        std::optional<std::string> variant;
    };

    // Declaration order is initialisation order: home_ and server_ come before environment_, which
    // reads their path and URL, and registry_, downloads_ and registration_ use members declared
    // above them.
    testsupport::TempDir home_;
    testsupport::LoopbackServer server_;
    testhub::FakeModelHub hub_{server_, "Corvexa/kokoro-82m-coreml"};
    platform::Environment environment_{{{"HOME", home_.path().string()}, {"REGISTRY_URL", server_.url("")}}};
    ModelRegistry registry_{environment_};
    platform::CurlHttpClient http_;
    platform::ManualExecutor ex_;
    platform::ScopedLogCapture log_;
    SystemInfoReporter reporter_{ex_};
    DownloadUtils downloads_{http_, registry_, reporter_};
    std::shared_ptr<platform::ml::TestModelRuntime> runtime_ = std::make_shared<platform::ml::TestModelRuntime>();
    platform::ml::ScopedRuntimeRegistration registration_{runtime_};
    // The same object the "kokoro" behaviour captured in SetUp, so a test can change its fields
    // between predictions.
    std::shared_ptr<KokoroWholeModelScript> script_ = std::make_shared<KokoroWholeModelScript>();
    std::vector<LoaderCall> loaderCalls_;
    std::deque<platform::Error> loaderFailures_;
};

}  // namespace auralith::testmodels
