#pragma once

// The fixture of model loaders' tests: a fake model hub on a loopback
// server, the download service pointed at it, HOME and XDG_DATA_HOME in a
// temporary folder, a manual executor, captured logs with redaction off.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Auralith/foundation/DownloadUtils.h"
#include "Auralith/foundation/ModelRegistry.h"
#include "Auralith/foundation/SystemInfo.h"
#include "Auralith/foundation/testing/FakeModelHub.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/log/CaptureSink.h"
#include "platform/log/Log.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/testsupport/TempHome.h"
#include "platform/values/Bytes.h"
#include "platform/values/Files.h"

namespace auralith::testhub {

class HubDownloadsTest : public ::testing::Test {
protected:
    explicit HubDownloadsTest(std::string remotePath) : hub_(server_, std::move(remotePath)) {
        platform::setRedactPrivate(false);
    }
    ~HubDownloadsTest() override { platform::setRedactPrivate(true); }

    void SetUp() override {
        env_ = platform::Environment(std::map<std::string, std::string>{{"REGISTRY_URL", server_.baseUrl()},
                                                                        {"HOME", home_.path().string()},
                                                                        {"XDG_DATA_HOME", (home_ / "data").string()}});
        registry_ = std::make_unique<ModelRegistry>(env_);
        downloads_ = std::make_unique<DownloadUtils>(http_, *registry_, reporter_);
    }

    // Every file below `folder` on the hub, at `prefix` + its path relative to the folder.
    void addFilesToHub(const std::filesystem::path& folder, const std::string& prefix = {}) {
        for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
            if (e.is_regular_file())
                hub_.addFile(prefix + std::filesystem::relative(e.path(), folder).string(), readText(e.path()));
    }
    static std::string readText(const std::filesystem::path& p) {
        return platform::toString(platform::readFile(p).value());
    }
    // The messages of one log category, in order.
    std::vector<std::string> messages(std::string_view category) {
        std::vector<std::string> out;
        for (const auto& line : log_->linesOfCategory(category)) out.push_back(line.message);
        return out;
    }
    // The lines of the one-time cache repair, "First load failed: " without its error.
    std::vector<std::string> repairLines() {
        std::vector<std::string> repair;
        for (const auto& m : messages("DownloadUtils"))
            if (m.starts_with("First load failed: ") || m.starts_with("Deleting cache") ||
                m.starts_with("Successfully deleted corrupted cache at ") || m.starts_with("Failed to delete cache"))
                repair.push_back(m.starts_with("First") ? "First load failed: " : m);
        return repair;
    }
    // The models root in Application Support.
    std::filesystem::path modelsRoot() const { return home_ / "data" / "Auralith" / "Models"; }

    platform::ManualExecutor ex_;
    platform::ScopedLogCapture log_;
    testsupport::TempDir home_;
    testsupport::LoopbackServer server_;
    FakeModelHub hub_;
    platform::CurlHttpClient http_;
    SystemInfoReporter reporter_{ex_};
    platform::Environment env_;
    std::unique_ptr<ModelRegistry> registry_;
    std::unique_ptr<DownloadUtils> downloads_;
};

}  // namespace auralith::testhub
