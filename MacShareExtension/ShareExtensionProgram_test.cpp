// The built program on a real display and the real SQLite database, with the
// application's queue bridge reading what it saved.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Parlowen/listenlater/queue/sync/testing/QueueSyncFixture.h"
#include "platform/log/CaptureSink.h"
#include "platform/log/LogSink.h"
#include "platform/runtime/Environment.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/testsupport/Process.h"
#include "platform/testsupport/Services.h"

namespace parlowen {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
namespace fs = std::filesystem;

// Removes PARLOWEN_LOG_STDERR, which the end-to-end fixture sets to 1 to get log lines in the
// program's output, so the exact comparison of standard error for a bad option sees only the
// option message.
platform::Environment quiet() { return platform::Environment::fromProcess().without("PARLOWEN_LOG_STDERR"); }

// Puts the built program's path, the PARLOWEN_SHARE_EXTENSION macro, before the arguments; each
// call gets the quiet environment unless another is passed.
testsupport::RunResult run(const std::vector<std::string>& arguments, const platform::Environment& env = quiet()) {
    std::vector<std::string> argv{PARLOWEN_SHARE_EXTENSION};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return testsupport::runProcess(argv, env);
}

// Expects exit code 0 for help and version, and 2 for an unknown option, which writes nothing to
// standard output and a two-line hint to standard error.
TEST(ShareExtensionProgram, AnswersHelpVersionAndBadOptions) {
    const auto help = run({"--help"});
    EXPECT_EQ(help.exitCode, 0) << help.describe();
    EXPECT_THAT(help.out, HasSubstr("Usage: ParlowenMacShareExtension "));
    EXPECT_THAT(help.out, HasSubstr("journalctl -t ParlowenMacShareExtension"));

    const auto version = run({"--version"});
    EXPECT_EQ(version.exitCode, 0) << version.describe();
    // MatchesRegex must match the whole output, so the version line must be exactly the name,
    // three dot-separated numbers and a newline.
    EXPECT_THAT(version.out, MatchesRegex("ParlowenMacShareExtension [0-9]+\\.[0-9]+\\.[0-9]+\n"));

    // A well-formed link after the unknown option does not change the outcome.
    const auto bad = run({"--frob", "https://example.com/a"});
    EXPECT_EQ(bad.exitCode, 2) << bad.describe();
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err,
              "ParlowenMacShareExtension: unknown option '--frob'\n"
              "Try 'ParlowenMacShareExtension --help' for more information.\n");
}

// A share on a display, in a temporary XDG home, with the application's
// bridge over the same database file.
class ShareExtensionEndToEnd : public ::testing::Test, protected queuesynctest::ApplicationSide {
protected:
    // The display must start before the test goes on; the loopback server's /article route answers
    // 200 with a short HTML page that serves as the shared link.
    void SetUp() override {
        PARLOWEN_REQUIRE_OR_SKIP(display.start());
        server.route("GET", "/article", testsupport::LoopbackReply::text(200, "<html><p>An article.</p></html>"));
    }

    // Points HOME and the three XDG directories into the temporary home, where the bridge fixture
    // reads the same database file. It also turns on log lines in the program's output and removes
    // QT_QPA_PLATFORM, so Qt uses the started display.
    platform::Environment programEnvironment() const {
        return display.environment()
            .with("HOME", home.path().string())
            .with("XDG_DATA_HOME", (home / "data").string())
            .with("XDG_CONFIG_HOME", (home / "config").string())
            .with("XDG_CACHE_HOME", (home / "cache").string())
            .with("PARLOWEN_LOG_STDERR", "1")
            .without("QT_QPA_PLATFORM");
    }

    // status and log come from the process once it has ended; sawTitle and shownFor describe its
    // window.
    struct Share {
        testsupport::ExitStatus status;
        std::string log;
        bool sawTitle = false;
        std::chrono::milliseconds shownFor{0};
    };
    // Runs the program and watches its window's title (which follows the panel)
    // for `expectedTitle`; reports how long the program stayed after that.
    Share share(const std::string& argument, const std::string& expectedTitle) {
        Share result;
        auto program = testsupport::Process::spawn({PARLOWEN_SHARE_EXTENSION, argument}, programEnvironment(),
                                                   {.outputFile = home / "share.log"});
        EXPECT_TRUE(program) << program.error().description;
        // When spawning fails, the default Share is returned, so sawTitle stays false and the
        // caller's checks fail after the spawn error is already reported.
        if (!program) return result;
        // xdotool search exits with success only when some window's name matches the pattern,
        // which it treats as a regular expression.
        const auto xdotool = [&] {
            return testsupport::runProcess({"xdotool", "search", "--name", expectedTitle}, display.environment(),
                                           {.timeout = 5s});
        };
        // The wait also ends when the program exits, so an early exit does not cost the full 20
        // seconds; sawTitle is true only if the title appeared while the program was still
        // running.
        result.sawTitle = testsupport::waitUntil([&] { return xdotool().ok() || !program->running(); }, 20s) &&
                          program->running();
        // shownFor runs from when the title was seen, or the wait gave up, until exit; the link
        // test bounds it from 1000 ms to 10 s, and the word test requires at least 2000 ms.
        const auto seen = std::chrono::steady_clock::now();
        EXPECT_TRUE(program->waitForExit(20s));
        result.shownFor = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - seen);
        // A missing exit status becomes a default ExitStatus, which the callers' checks on code
        // then compare.
        result.status = program->exitStatus().value_or(testsupport::ExitStatus{});
        result.log = program->output();
        return result;
    }

    testsupport::XvfbDisplay display;
    testsupport::LoopbackServer server;
    platform::ScopedLogCapture logs;
};

TEST_F(ShareExtensionEndToEnd, ALinkIsSavedAndTheApplicationsBridgeTakesItUp) {
    const std::string link = server.url("/article");
    const auto shared = share(link, "Added to Quon");
    EXPECT_TRUE(shared.sawTitle) << shared.log;
    EXPECT_EQ(shared.status.code, 0) << shared.log;
    EXPECT_GE(shared.shownFor, 1000ms);
    EXPECT_LT(shared.shownFor, 10s);
    EXPECT_THAT(shared.log, HasSubstr("queued pendingRender item "));

    runToEnd(bridge.refreshPendingItems());
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].sourceURL->absoluteString(), link);
    EXPECT_EQ(pending[0].title, "127.0.0.1");
    EXPECT_EQ(pending[0].state, QueueItem::State::pendingRender);
    EXPECT_THAT(shared.log, HasSubstr("queued pendingRender item " + pending[0].id.uuidString()));
}

// "word" has no scheme, so no URL is found; the program exits with 1 and nothing becomes pending.
TEST_F(ShareExtensionEndToEnd, APlainWordFailsAfterTheLongerPause) {
    const auto shared = share("word", "Couldn't add to Quon: Couldn't read a URL from the share.");
    EXPECT_TRUE(shared.sawTitle) << shared.log;
    EXPECT_EQ(shared.status.code, 1) << shared.log;
    EXPECT_GE(shared.shownFor, 2000ms);
    runToEnd(bridge.refreshPendingItems());
    EXPECT_TRUE(pending.empty());
}

TEST_F(ShareExtensionEndToEnd, AnUnwritableDatabaseFolderShowsTheSaveError) {
    // Permission bits do not stop root from writing, so as root a regular file is put where the
    // container folder would be made; otherwise data becomes read and execute only for its owner.
    if (geteuid() == 0) {
        // Root writes through permissions: stand a file where the container folder goes.
        fs::create_directories(home / "data");
        std::ofstream(home / "data" / QueueCloudKitBridge::kDefaultContainerIdentifier) << "not a folder";
    } else {
        fs::create_directories(home / "data");
        fs::permissions(home / "data", fs::perms::owner_read | fs::perms::owner_exec);
    }
    // Only the start of the title is matched, because the error's description depends on which of
    // the two ways blocked the save.
    const auto shared = share(server.url("/article"), "Couldn't add to Quon: ");
    EXPECT_TRUE(shared.sawTitle) << shared.log;
    EXPECT_EQ(shared.status.code, 1) << shared.log;
    EXPECT_THAT(shared.log, HasSubstr("queue failed: "));
    // Gives the folder full owner permissions again so the temporary home can be removed.
    fs::permissions(home / "data", fs::perms::owner_all);
}

}  // namespace
}  // namespace parlowen
