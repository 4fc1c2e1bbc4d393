/*
 * Gives each test a temporary home, with the registry and downloader pointed at a loopback model
 * hub. It also sets up a manual executor with virtual time, captured logs and a test model runtime
 * registered for the fixture's lifetime. run drives a task to completion by alternating ready work
 * with advances of the clock.
 */
#pragma once

// The fixture of the CosyVoice3 store, downloader, synthesiser and manager
// tests: a temporary HOME, the voice's repository on a loopback model hub, the
// package's download service and the test model runtime.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "Auralith/foundation/DownloadUtils.h"
#include "Auralith/foundation/SystemInfo.h"
#include "Auralith/foundation/testdata/FakeModelHub.h"
#include "Auralith/tts/cosyvoice3/CosyVoice3ResourceDownloader.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/log/CaptureSink.h"
#include "platform/ml/TestModelRuntime.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/testsupport/TempHome.h"

namespace auralith::testing {

class CosyVoice3Fixture : public ::testing::Test {
protected:
    // Private values stay unredacted in logs during the test so log lines can be matched, and
    // TearDown turns redaction back on.
    void SetUp() override { platform::setRedactPrivate(false); }
    void TearDown() override { platform::setRedactPrivate(true); }

    std::filesystem::path repoFolder() const { return home_.path() / ".cache/auralith/Models/cosyvoice3"; }

    template <class T>
    T run(platform::Task<T> task) {
        auto h = platform::spawn(ex_, std::move(task));
        settle([&] { return h.done(); });
        EXPECT_TRUE(h.done());
        if constexpr (!std::is_void_v<T>) return std::move(const_cast<T&>(h.value()));
    }
    // Runs at most 2000 rounds of up to 5 ms of work, advancing the virtual clock 1 ms between
    // rounds so timers fire. The bound keeps a stuck task from hanging the test, and run then
    // fails its EXPECT.
    void settle(const std::function<bool()>& done) {
        for (int i = 0; i < 2000 && !done(); ++i) {
            ex_.runUntil(done, std::chrono::milliseconds(5));
            if (!done()) ex_.advance(std::chrono::milliseconds(1));
        }
    }
    static void touch(const std::filesystem::path& p, const std::string& content = "x") {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << content;
    }

    // Members are built in declaration order and later ones take earlier ones (hub_ the server,
    // registry_ the home and URL, downloads_ the client, registry and reporter), so this order
    // must be kept.
    testsupport::TempDir home_;
    testsupport::LoopbackServer server_;
    testhub::FakeModelHub hub_{server_, CosyVoice3ResourceDownloader::repository};
    ModelRegistry registry_{
        platform::Environment({{"HOME", home_.path().string()}, {"REGISTRY_URL", server_.url("")}})};
    platform::CurlHttpClient http_;
    platform::ManualExecutor ex_;
    platform::ScopedLogCapture log_;
    SystemInfoReporter reporter_{ex_};
    DownloadUtils downloads_{http_, registry_, reporter_};
    CosyVoice3ResourceDownloader downloader_{downloads_, http_, registry_};
    std::shared_ptr<platform::ml::TestModelRuntime> runtime_ = std::make_shared<platform::ml::TestModelRuntime>();
    platform::ml::ScopedRuntimeRegistration registration_{runtime_};
};

}  // namespace auralith::testing
