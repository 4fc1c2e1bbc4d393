// A second run of the suite from one build beside the first runs the same
// road at the same time. Sharing the road's artifacts folder, each road read
// the other's program log as its own (a road's start deletes the log there)
// and the other's terminal output: a verdict seen or missed in another
// program's log, words typed by another run's terminal. Here each run is a
// process of this very test.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <thread>

#include "e2e/Session.h"
#include "platform/runtime/Environment.h"
#include "platform/testsupport/Process.h"
#include "platform/testsupport/TempHome.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Set in the process that plays the other run.
constexpr const char* kOtherRun = "PARLOWEN_E2E_ARTIFACTS_OTHER_RUN";
constexpr const char* kOtherRunsLog = "the other run's program\n";

std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The artifacts base this process's roads write under, while it lives.
class ArtifactsBase {
public:
    explicit ArtifactsBase(const std::filesystem::path& base)
        : before_(platform::Environment::fromProcess().get("PARLOWEN_E2E_ARTIFACTS")) {
        ::setenv("PARLOWEN_E2E_ARTIFACTS", base.c_str(), 1);
    }
    ~ArtifactsBase() {
        if (before_) ::setenv("PARLOWEN_E2E_ARTIFACTS", before_->c_str(), 1);
        else ::unsetenv("PARLOWEN_E2E_ARTIFACTS");
    }
    ArtifactsBase(const ArtifactsBase&) = delete;
    ArtifactsBase& operator=(const ArtifactsBase&) = delete;

private:
    std::optional<std::string> before_;
};

TEST(ArtifactsFolder, ARoadRunBesideAnotherRunOfItKeepsItsOwnArtifacts) {
    const auto* self = ::testing::UnitTest::GetInstance()->current_test_info();
    if (std::getenv(kOtherRun)) {
        // The other run: its program's log in its folder, and it runs on.
        std::ofstream(artifactsFolder() / "program.log") << kOtherRunsLog;
        std::cout << "folder=" << artifactsFolder().string() << std::endl;
        std::this_thread::sleep_for(60s);
        return;
    }
    testsupport::TempDir base, outputs;
    const ArtifactsBase artifacts(base.path());
    const auto startOtherRun = [&](const std::string& name) {
        auto run = testsupport::Process::spawn(
            {std::filesystem::read_symlink("/proc/self/exe").string(),
             std::string("--gtest_filter=") + self->test_suite_name() + "." + self->name()},
            platform::Environment::fromProcess().with(kOtherRun, "1"), {.outputFile = outputs / (name + ".txt")});
        EXPECT_TRUE(run) << run.error().description;
        return run ? std::optional(std::move(*run)) : std::nullopt;
    };
    // The folder the other run said it writes to, once it has.
    const auto folderOf = [](const testsupport::Process& run) -> std::optional<std::filesystem::path> {
        std::optional<std::filesystem::path> folder;
        testsupport::waitUntil(
            [&] {
                const std::string out = run.output();
                const auto at = out.find("folder=");
                if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
                folder = out.substr(at + 7, out.find('\n', at) - at - 7);
                return true;
            },
            30s);
        return folder;
    };

    auto other = startOtherRun("beside");
    ASSERT_TRUE(other);
    const auto theirs = folderOf(*other);
    ASSERT_TRUE(theirs) << other->output();
    EXPECT_EQ(theirs->parent_path(), base.path());

    const auto ours = artifactsFolder();
    EXPECT_NE(ours, *theirs);
    EXPECT_EQ(artifactsFolder(), ours) << "a run keeps its folder";
    // What starting our program does to the log in our folder leaves theirs alone.
    std::filesystem::remove(ours / "program.log");
    EXPECT_EQ(contents(*theirs / "program.log"), kOtherRunsLog);

    // Runs one after another use the road's folder, as ever.
    other->stop();
    auto next = startOtherRun("after");
    ASSERT_TRUE(next);
    EXPECT_EQ(folderOf(*next), theirs);
    next->stop();
}

}  // namespace
}  // namespace e2e
