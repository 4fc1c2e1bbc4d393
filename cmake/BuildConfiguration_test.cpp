// The build's own configuration, checked on fresh build folders configured
// the way scripts/test and .ci/run configure them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "platform/testsupport/Files.h"
#include "platform/testsupport/Process.h"
#include "platform/testsupport/TempHome.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const std::filesystem::path kSource = PARLOWEN_SOURCE_DIR;

// scripts/configure on `folder`, in CI mode or not (nothing else from the
// machine's environment decides).
void configure(const std::filesystem::path& folder, bool ci, std::vector<std::string> extra = {}) {
    auto env = platform::Environment::fromProcess().without("CI").without("PARLOWEN_CI").with(
        "PARLOWEN_BUILD_DIR", folder.string());
    if (ci) env = env.with("PARLOWEN_CI", "1");
    std::vector<std::string> argv{(kSource / "scripts/configure").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const auto r = testsupport::runProcess(argv, env, {.timeout = 150s});
    ASSERT_TRUE(r.ok()) << r.describe();
}

// The compile command of one source file (in the sources, or absolute: one
// the build made), from the folder's compile commands.
std::string compileCommand(const std::filesystem::path& folder, const std::string& source) {
    std::ifstream in(folder / "compile_commands.json");
    const auto commands = nlohmann::json::parse(in, nullptr, false);
    if (!commands.is_array()) return "(no compile commands)";
    for (const auto& entry : commands)
        if (entry.value("file", "") == (kSource / source).string()) return entry.value("command", "");
    return "(no command for " + source + ")";
}

TEST(BuildConfiguration, EveryConfigureSetsItsFlagsSoCiModeNeverSticksToAFolder) {
    testsupport::TempDir dir;
    const auto folder = dir / "build";
    // A library of one source, so it has a compile command of its own.
    const std::string source = "Auralith/asr/ScriptDetection.cpp";

    configure(folder, true);
    EXPECT_THAT(compileCommand(folder, source), HasSubstr(" -O1 -foptimize-sibling-calls -DNDEBUG "));
    EXPECT_THAT(compileCommand(folder, source), Not(HasSubstr(" -g ")));
    // CI's tests run the main-thread checks.
    EXPECT_THAT(compileCommand(folder, source), HasSubstr("-DPARLOWEN_DEBUG_CHECKS=1"));

    configure(folder, false);
    EXPECT_THAT(compileCommand(folder, source), HasSubstr(" -O2 -g -DNDEBUG "));
    EXPECT_THAT(compileCommand(folder, source), Not(HasSubstr("-O1")));
    EXPECT_THAT(compileCommand(folder, source), Not(HasSubstr("PARLOWEN_DEBUG_CHECKS")));

    // A folder configured by an earlier version, which forced CI's flags into the cache.
    configure(folder, true, {"-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -DNDEBUG"});
    configure(folder, false);
    EXPECT_THAT(compileCommand(folder, source), HasSubstr(" -O2 -g -DNDEBUG "));
}

// scripts/test chooses the flags with an argument, which wins over the
// environment both ways: no debug information unless asked for. Its plain
// build leaves the benchmarks out, and libraries compile in unity batches.
TEST(BuildConfiguration, TheTestCommandsBuildCarriesNoDebugInformationAndNoBenchmarks) {
    testsupport::TempDir dir;
    const auto folder = dir / "build";
    // A library of one source, so it has a compile command of its own.
    const std::string source = "Auralith/asr/ScriptDetection.cpp";

    configure(folder, false, {"-DPARLOWEN_CI=ON"});
    EXPECT_THAT(compileCommand(folder, "platform/runtime/CommandLine.cpp"), HasSubstr("(no command for"))
        << "a library source compiles in its unity batch";
    const auto unity = folder / "platform/runtime/CMakeFiles/parlowen_runtime.dir/Unity/unity_0_cxx.cxx";
    const std::string command = compileCommand(folder, unity.string());
    ASSERT_THAT(command, Not(HasSubstr("(no command for"))) << "no unity batch for the runtime library";
    EXPECT_THAT(command, HasSubstr(" -O1 -foptimize-sibling-calls -DNDEBUG "));
    EXPECT_THAT(command, Not(HasSubstr(" -g ")));
    // A test's own sources compile without optimisation, but keep the sibling
    // calls a long chain of coroutines needs.
    const std::string test = compileCommand(
        folder, (folder / "platform/runtime/CMakeFiles/runtime_test.dir/Unity/unity_0_cxx.cxx").string());
    EXPECT_THAT(test, HasSubstr(" -foptimize-sibling-calls "));
    EXPECT_THAT(test, HasSubstr(" -O0 "));
    EXPECT_LT(test.find(" -O1 "), test.find(" -O0 ")) << "-O0 must come last to win";

    const std::string ninja = testsupport::readText(folder / "build.ninja");
    const auto allAt = ninja.find("\nbuild bench/all: phony ");
    ASSERT_NE(allAt, std::string::npos);
    const std::string all = ninja.substr(allAt, ninja.find('\n', allAt + 1) - allAt);
    EXPECT_THAT(all, HasSubstr("bench/benchmarks_test"));
    EXPECT_THAT(all, Not(HasSubstr("bench/bench_runtime")));
    EXPECT_THAT(all, Not(HasSubstr("parlowen_bench_pch")));
    EXPECT_THAT(ninja, HasSubstr("\nbuild bench/bench_runtime: ")) << "scripts/bench still builds them";

    configure(folder, true, {"-DPARLOWEN_CI=OFF"});
    EXPECT_THAT(compileCommand(folder, source), HasSubstr(" -O2 -g -DNDEBUG "));
}

// A packager builds the two programs and nothing of the tests or benchmarks,
// on a machine that may not have GoogleTest at all.
TEST(BuildConfiguration, AFolderWithoutTestsOrBenchmarksConfiguresOnlyWhatShips) {
    testsupport::TempDir dir;
    const auto folder = dir / "build";
    configure(folder, true, {"-DPARLOWEN_BUILD_TESTS=OFF", "-DPARLOWEN_BUILD_BENCH=OFF"});
    std::ifstream in(folder / "build.ninja");
    std::stringstream text;
    text << in.rdbuf();
    const std::string ninja = text.str();
    EXPECT_THAT(ninja, HasSubstr("\nbuild Parlowen/shell/Parlowen: "));
    EXPECT_THAT(ninja, HasSubstr("\nbuild MacShareExtension/ParlowenMacShareExtension: "));
    for (const char* absent : {"gtest", "gmock", "benchmark", "_testing", "/testing/", "parlowen_testsupport"})
        EXPECT_THAT(ninja, Not(HasSubstr(absent)));
}

// Our doubles (Fake<Interface>, in testing/ folders) serve tests only: the
// programs a user runs contain none of them, so nothing the user does can end
// up in one.
TEST(ProgramBinaries, HoldNoTestDouble) {
    const std::regex doubleSymbol(R"((^|[^A-Za-z0-9_])(parlowen|platform|auralith)(::[A-Za-z0-9_]+)*::Fake[A-Z]\w*)");
    for (const char* program : {"Parlowen/shell/Parlowen", "MacShareExtension/ParlowenMacShareExtension"}) {
        const auto path = std::filesystem::path(PARLOWEN_BINARY_DIR) / program;
        ASSERT_TRUE(std::filesystem::exists(path)) << path << " is not built";
        const auto r = testsupport::runProcess({"nm", "--demangle", path.string()},
                                               platform::Environment::fromProcess(), {.timeout = 120s});
        ASSERT_EQ(r.exitCode, 0) << r.describe();
        std::istringstream symbols(r.out);
        int found = 0;
        for (std::string line; std::getline(symbols, line);)
            if (std::regex_search(line, doubleSymbol) && ++found <= 5) ADD_FAILURE() << program << ": " << line;
        EXPECT_EQ(found, 0) << program << " holds symbols of test doubles";
    }
}

// ctest names come from the test lists; a parameter printed as raw bytes
// puts memory addresses in them, and two suites of one name in two
// executables would make one name for two tests.
TEST(BuildConfiguration, TestNamesAreTheSameFromRunToRunAndEachNamesOneTest) {
    // Listed from a folder of its own: ctest writes its log where it runs,
    // and the suite's own log in the build folder must stay the suite's.
    testsupport::TempDir dir;
    std::ofstream(dir / "CTestTestfile.cmake") << "subdirs(\"" << PARLOWEN_BINARY_DIR << "\")\n";
    auto list = [&] {
        const auto r = testsupport::runProcess({"ctest", "-N"}, platform::Environment::fromProcess(),
                                               {.timeout = 120s, .workingDirectory = dir.path()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.out;
    };
    const std::string first = list();
    EXPECT_TRUE(list() == first) << "the test names changed between two listings";
    std::istringstream lines(first);
    std::set<std::string> names;
    const std::regex testLine(R"(^\s*Test +#\d+: (.+)$)");
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.find("-byte object <"), std::string::npos) << line;
        if (std::smatch m; std::regex_match(line, m, testLine)) {
            EXPECT_TRUE(names.insert(m[1]).second) << "two tests are named " << m[1];
        }
    }
    EXPECT_GT(names.size(), 100u) << first;
}

// Each GoogleTest suite is one CTest test: one whose every test failed
// fails (GoogleTest prints that none passed for it too, as for a suite
// that was all skipped), one whose every test was skipped is reported as
// skipped, and a skip beside a failure or a pass does not hide either.
TEST(BuildConfiguration, CTestReportsASuiteThatOnlyFailedAsFailedAndOneThatOnlySkippedAsSkipped) {
    testsupport::TempDir dir;
    const auto listed = testsupport::runProcess(
        {PARLOWEN_CMAKE_COMMAND, std::string("-DEXECUTABLE=") + PARLOWEN_SUITE_OUTCOMES,
         "-DWORKING_DIR=" + dir.path().string(), "-DOUTPUT=" + (dir / "CTestTestfile.cmake").string(),
         "-DTIMEOUT=60", "-DPROPERTIES=", "-P", (kSource / "cmake/GTestSuites.cmake").string()},
        platform::Environment::fromProcess(), {.timeout = 60s});
    ASSERT_TRUE(listed.ok()) << listed.describe();
    const auto run = testsupport::runProcess({"ctest", "--output-on-failure"}, platform::Environment::fromProcess(),
                                             {.timeout = 120s, .workingDirectory = dir.path()});
    EXPECT_NE(run.exitCode, 0) << "a failing suite let the run pass\n" << run.out;
    const std::map<std::string, std::string> expected{{"EveryTestFails", "Failed"},
                                                      {"EveryTestSkipped", "Skipped"},
                                                      {"OneSkippedOneFailed", "Failed"},
                                                      {"OneSkippedOnePassed", "Passed"}};
    const std::regex result(R"(Test +#\d+: (\w+) \.+\**\s*(Passed|Failed|Skipped))");
    std::map<std::string, std::string> reported;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);)
        if (std::smatch m; std::regex_search(line, m, result)) reported[m[1]] = m[2];
    EXPECT_EQ(reported, expected) << run.out;
}

// The build number's script, as the build runs it before compiling its
// generated source: on a folder that is no checkout, on a checkout as
// commits come, on the ways a user gets the sources other than a full
// clone, and with the number a packager gives.
class BuildNumber : public ::testing::Test {
protected:
    static constexpr const char* kVersion = "0.1.0";
    testsupport::TempDir dir;
    std::filesystem::path sources = dir / "sources";
    std::filesystem::path output = dir / "out" / "BuildNumber.cpp";

    void SetUp() override { std::filesystem::create_directories(sources); }

    std::filesystem::path numberFile = dir / "out" / "build-number";

    // The number the script wrote for `from`, or a failure's description.
    std::string run(const std::string& override = "") { return runOn(sources, override); }
    std::string runOn(const std::filesystem::path& from, const std::string& override = "") {
        const auto r = testsupport::runProcess(
            {PARLOWEN_CMAKE_COMMAND, "-DSOURCE_DIR=" + from.string(), "-DOUTPUT=" + output.string(),
             std::string("-DFALLBACK=") + kVersion, "-DGIT=" + git(), "-DOVERRIDE=" + override,
             "-DNUMBER_FILE=" + numberFile.string(),
             "-DCOMMIT_TIME_FILE=" + (from / "packaging/commit-time").string(), "-P",
             (kSource / "cmake/BuildNumber.cmake").string()},
            platform::Environment::fromProcess(), {.timeout = 60s});
        if (!r.ok()) return "(failed: " + r.describe() + ")";
        std::ifstream in(output);
        std::stringstream text;
        text << in.rdbuf();
        const std::string all = text.str();
        const std::string start = "kBuildNumber[] = \"";
        const auto at = all.find(start);
        if (at == std::string::npos) return "(no number in: " + all + ")";
        const std::string number = all.substr(at + start.size(), all.find('"', at + start.size()) - at - start.size());
        // The package's version is read from the number file: it must say the same.
        std::ifstream numberIn(numberFile);
        std::stringstream numberText;
        numberText << numberIn.rdbuf();
        if (numberText.str() != number + "\n") return "(the number file says \"" + numberText.str() + "\")";
        return number;
    }
    static std::string git() {
        const auto r = testsupport::runProcess({"sh", "-c", "command -v git"}, platform::Environment::fromProcess(),
                                               {.timeout = 10s});
        return r.out.substr(0, r.out.find('\n'));
    }
    testsupport::RunResult inGit(const std::filesystem::path& where, std::vector<std::string> args,
                                     const std::string& date = "") {
        args.insert(args.begin(), {"git", "-C", where.string(), "-c", "user.name=Builder", "-c",
                                   "user.email=builder@example.org", "-c", "commit.gpgsign=false"});
        auto env = platform::Environment::fromProcess().with("GIT_CONFIG_NOSYSTEM", "1");
        if (!date.empty()) env = env.with("GIT_COMMITTER_DATE", date).with("GIT_AUTHOR_DATE", date);
        auto r = testsupport::runProcess(args, env, {.timeout = 30s});
        EXPECT_TRUE(r.ok()) << r.describe();
        return r;
    }
    void commit(const std::filesystem::path& where, const std::string& date) {
        inGit(where, {"commit", "--allow-empty", "-q", "-m", "change"}, date);
    }
    // A checkout laid out as the project's: its archive placeholder and the
    // attribute that has `git archive` fill it in, as the project has them.
    void projectLikeCheckout() {
        inGit(sources, {"init", "-q"});
        std::filesystem::create_directories(sources / "packaging");
        std::filesystem::copy_file(kSource / "packaging/commit-time", sources / "packaging/commit-time");
        std::filesystem::copy_file(kSource / ".gitattributes", sources / ".gitattributes");
        inGit(sources, {"add", "."});
    }
    // Whether dpkg takes `a` for a lower version than `b`.
    static bool lower(const std::string& a, const std::string& b) {
        return testsupport::runProcess({"dpkg", "--compare-versions", std::string(kVersion) + "+" + a, "lt",
                                        std::string(kVersion) + "+" + b},
                                       platform::Environment::fromProcess(), {.timeout = 10s})
            .ok();
    }
};

TEST_F(BuildNumber, IsTheCommitsTimeAndTheFileChangesOnlyWithIt) {
    if (git().empty()) GTEST_SKIP() << "git is not installed";
    projectLikeCheckout();
    commit(sources, "2026-12-14T09:30:15Z");
    EXPECT_EQ(run(), "20261214.093015");
    const auto written = std::filesystem::last_write_time(output);
    // Another build with nothing committed leaves the source as it was: nothing recompiles.
    std::filesystem::last_write_time(output, written - 10s);
    EXPECT_EQ(run(), "20261214.093015");
    EXPECT_EQ(std::filesystem::last_write_time(output), written - 10s);
    // Times are UTC, whatever zone the commit was made in.
    commit(sources, "2026-12-14T11:31:00+02:00");
    EXPECT_EQ(run(), "20261214.093100");
    EXPECT_EQ(run("57"), "57") << "a packager's number wins";
}

// A version that grows whichever way the sources came: a shallow clone has
// only its last commit (a commit count would say 1) and an archive has no
// history at all; both must give what the full clone gives, and a later
// commit must give a higher package version than the one installed.
TEST_F(BuildNumber, AShallowCloneAndAnArchiveGiveTheFullClonesNumberWhichGrowsWithEachCommit) {
    if (git().empty()) GTEST_SKIP() << "git is not installed";
    projectLikeCheckout();
    for (const char* date : {"2026-12-01T08:00:00Z", "2026-12-02T08:00:00Z", "2026-12-14T09:30:15Z"})
        commit(sources, date);
    const std::string full = run();
    EXPECT_EQ(full, "20261214.093015");

    const auto shallow = dir / "shallow";
    inGit(dir.path(), {"init", "-q", shallow.string()});
    inGit(shallow, {"fetch", "-q", "--depth", "1", "file://" + sources.string(), "HEAD"});
    inGit(shallow, {"checkout", "-q", "FETCH_HEAD"});
    ASSERT_EQ(inGit(shallow, {"rev-list", "--count", "HEAD"}).out, "1\n") << "not a shallow clone";
    EXPECT_EQ(runOn(shallow), full);

    const auto archive = dir / "archive";
    std::filesystem::create_directories(archive);
    const auto unpacked = testsupport::runProcess(
        {"sh", "-c", "git -C \"$1\" archive HEAD | tar -x -C \"$2\"", "sh", sources.string(), archive.string()},
        platform::Environment::fromProcess(), {.timeout = 30s});
    ASSERT_TRUE(unpacked.ok()) << unpacked.describe();
    EXPECT_EQ(runOn(archive), full);

    // dpkg takes the number of the next commit for an upgrade, including
    // over the commit counts earlier packages carried.
    commit(sources, "2026-12-14T09:30:16Z");
    const std::string next = run();
    EXPECT_TRUE(lower(full, next)) << full << " then " << next;
    EXPECT_TRUE(lower("1511", full)) << full;
}

TEST_F(BuildNumber, OutsideACheckoutOrArchiveIsThePackageVersion) {
    EXPECT_EQ(run(), kVersion) << "sources that are neither";
    // The project's placeholder as a checkout has it is no time.
    std::filesystem::create_directories(sources / "packaging");
    std::filesystem::copy_file(kSource / "packaging/commit-time", sources / "packaging/commit-time");
    EXPECT_EQ(run(), kVersion);
    if (git().empty()) return;
    // Sources unpacked inside some other checkout are still no checkout of their own.
    inGit(dir.path(), {"init", "-q"});
    commit(dir.path(), "2026-12-14T09:30:15Z");
    EXPECT_EQ(run(), kVersion);
    // Whatever is given is kept to what a version holds: it goes into a string literal.
    EXPECT_EQ(run("1.2\"; evil(); \""), "1.2evil");
}

}  // namespace
