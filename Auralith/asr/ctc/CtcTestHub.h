/*
 * A test fixture that wires together a loopback HTTP server, a temporary home, a test model
 * runtime with the Mandarin models registered, and a download service built on them. SetUp points
 * the environment's registry URL at the loopback server and HOME and XDG_DATA_HOME into the
 * temporary folder, then builds the registry and the download service from it. A test calls
 * publishZh to serve a written set and source() to get a language-model source whose fetch goes
 * through scriptedFetch. run drives one task on the manual executor.
 */
#pragma once

// The fixture of the model-set and recogniser tests: the package's download
// service against the Mandarin repository served on 127.0.0.1 (or nothing),
// the test runtime with the toy Mandarin set, a temporary HOME, and a
// fetch that records its calls and can fail a number of times first.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Auralith/asr/ctc/CtcZhCnManager.h"
#include "Auralith/asr/ctc/testing/CtcZhCnModels.h"
#include "Auralith/foundation/testing/FakeModelHub.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/log/CaptureSink.h"
#include "platform/ml/TestModelRuntime.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/testsupport/TempHome.h"

namespace auralith::testing {

// Turns off redaction of private values while it lives and sets it back to true when destroyed; as
// the fixture's first member it is built first and torn down last, so paths stay visible in every
// captured log line.
struct ShowPrivateValues {
    ShowPrivateValues() { platform::setRedactPrivate(false); }
    ~ShowPrivateValues() { platform::setRedactPrivate(true); }
};

// The arguments of one fetch; the variant and the progress handler are not kept.
struct RecordedFetch {
    std::vector<std::string> names;
    std::filesystem::path root;
    platform::ml::ComputeUnits units;
};

// Shared through a shared_ptr between the fixture and the fetch lambda, so a test can set
// failuresLeft before loading and read calls afterwards.
struct FetchScript {
    std::vector<RecordedFetch> calls;
    int failuresLeft = 0;  // fetches that fail with "scripted failure" before the real one runs
};

inline platform::Task<platform::Result<DownloadUtils::LoadedModels>> scriptedFetch(
    std::shared_ptr<FetchScript> script, DownloadUtils* downloads, Repo repo, std::vector<std::string> names,
    std::filesystem::path root, platform::ml::ComputeUnits units, std::optional<std::string> variant,
    DownloadUtils::ProgressHandler progress) {
    // The call is recorded before the failure check, so failed attempts are counted too: with
    // failuresLeft = 2, the first two calls fail, the third reaches loadModels, and calls holds
    // three entries.
    script->calls.push_back({names, root, units});
    if (script->failuresLeft > 0) {
        --script->failuresLeft;
        co_return platform::fail(platform::Error::make("Test", 1, "scripted", "scripted failure"));
    }
    co_return co_await downloads->loadModels(repo, std::move(names), std::move(root), units, std::move(variant),
                                             std::move(progress));
}

class CtcHubTest : public ::testing::Test {
protected:
    void SetUp() override {
        registerZhModels(*runtime_);
        // Setting HOME and XDG_DATA_HOME inside the temporary folder makes default cache folders
        // such as zhFolder() land there instead of in the real home.
        env_ = platform::Environment(std::map<std::string, std::string>{{"REGISTRY_URL", server_.baseUrl()},
                                                                        {"HOME", home_.path().string()},
                                                                        {"XDG_DATA_HOME", (home_ / "data").string()}});
        // The registry and the download service are built only after env_ is set, because both
        // depend on it.
        registry_ = std::make_unique<ModelRegistry>(env_);
        downloads_ = std::make_unique<DownloadUtils>(http_, *registry_, reporter_);
    }

    // The Mandarin repository on the hub: every bundle of a written set and its vocabulary.
    testhub::FakeModelHub& publishZh(const std::string& vocabulary) {
        const std::filesystem::path set = staging_ / "set";
        writeZhSet(set, vocabulary);
        // Calling publishZh again replaces the previous hub.
        hub_ = std::make_unique<testhub::FakeModelHub>(server_, std::string(Repo(Repo::parakeetCtcZhCn).remotePath()));
        for (const auto& e : std::filesystem::recursive_directory_iterator(set))
            if (e.is_regular_file()) {
                std::ifstream in(e.path(), std::ios::binary);
                std::stringstream s;
                s << in.rdbuf();
                // Each file is keyed by its path relative to the set root, so the hub's layout
                // matches the written folder.
                hub_->addFile(std::filesystem::relative(e.path(), set).string(), s.str());
            }
        hub_->publish();
        return *hub_;
    }

    LanguageModelSource source() {
        auto s = LanguageModelSource::from(*downloads_, env_);
        // The lambda holds its own reference to the script, but only a raw pointer to the download
        // service, so the source must not be used after the fixture is gone.
        s.fetch = [script = script_, downloads = downloads_.get()](
                      Repo repo, std::vector<std::string> names, std::filesystem::path root,
                      platform::ml::ComputeUnits units, std::optional<std::string> variant,
                      DownloadUtils::ProgressHandler progress) {
            return scriptedFetch(script, downloads, repo, std::move(names), std::move(root), units,
                                 std::move(variant), std::move(progress));
        };
        return s;
    }

    template <class T>
    T run(platform::Task<T> task) {
        auto h = platform::spawn(ex_, std::move(task));
        // Drives the executor until the task's handle reports done, for at most 20 seconds.
        EXPECT_TRUE(ex_.runUntil([&] { return h.done(); }, std::chrono::seconds(20)));
        return h.value();
    }

    std::vector<std::string> lines(std::string_view category) {
        std::vector<std::string> out;
        for (const auto& line : log_->linesOfCategory(category)) out.push_back(line.message);
        return out;
    }

    std::filesystem::path zhFolder() const { return CtcZhCnModels::defaultCacheDirectory(env_); }

    ShowPrivateValues showPaths_;
    testsupport::LoopbackServer server_;
    platform::CurlHttpClient http_;
    platform::ManualExecutor ex_;
    testsupport::TempDir home_;
    testsupport::TempDir staging_;
    platform::ScopedLogCapture log_;
    // Declared before registration_ so that the runtime exists when the registration takes it.
    std::shared_ptr<platform::ml::TestModelRuntime> runtime_ = std::make_shared<platform::ml::TestModelRuntime>();
    platform::ml::ScopedRuntimeRegistration registration_{runtime_};
    // Built on ex_, which is declared earlier and therefore already constructed.
    SystemInfoReporter reporter_{ex_};
    platform::Environment env_;
    std::unique_ptr<ModelRegistry> registry_;
    std::unique_ptr<DownloadUtils> downloads_;
    std::unique_ptr<testhub::FakeModelHub> hub_;
    std::shared_ptr<FetchScript> script_ = std::make_shared<FetchScript>();
};

}  // namespace auralith::testing
