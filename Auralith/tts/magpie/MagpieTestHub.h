#pragma once

// Test support: what a Magpie store's test needs around it. A temporary home,
// the test model runtime, hub services whose hub is unreachable (so nothing
// is downloaded unless a test wants a download to fail), a manual executor
// and captured log lines. Fixtures derive from it next to ::testing::Test.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "Auralith/tts/magpie/MagpieResourceDownloader.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/log/CaptureSink.h"
#include "platform/log/Log.h"
#include "platform/ml/TestModelRuntime.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/runtime/Task.h"
#include "platform/testsupport/RunTask.h"
#include "platform/testsupport/TempHome.h"

namespace auralith::magpietest {

class MagpieTestHub {
protected:
    MagpieDownloadServices services() { return {downloads_, registry_, http_}; }

    // Runs the task to its end on the manual executor; move-only results are moved out.
    template <class T>
    T run(platform::Task<T> task) {
        return testsupport::runToEnd(ex_, std::move(task));
    }
    std::vector<std::string> messages(std::string_view category) {
        std::vector<std::string> out;
        for (const auto& line : log_.sink().linesOfCategory(category)) out.push_back(line.message);
        return out;
    }
    bool logged(std::string_view category, std::string_view text) {
        for (const auto& m : messages(category))
            if (m.find(text) != std::string::npos) return true;
        return false;
    }

    testsupport::TempDir dir_;
    std::shared_ptr<platform::ml::TestModelRuntime> runtime_ = std::make_shared<platform::ml::TestModelRuntime>();
    platform::ml::ScopedRuntimeRegistration registration_{runtime_};
    ModelRegistry registry_{platform::Environment({{"HOME", dir_.path().string()}, {"REGISTRY_URL", "http://127.0.0.1:9"}})};
    platform::CurlHttpClient http_;
    platform::ManualExecutor ex_;
    SystemInfoReporter reporter_{ex_};
    DownloadUtils downloads_{http_, registry_, reporter_};
    platform::ScopedLogCapture log_;
};

}  // namespace auralith::magpietest
