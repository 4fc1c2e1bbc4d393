// The program at rest: once started and settled, how much processor time it
// takes over a minute in which nobody touches it. A figure, checked by
// scripts/bench: a program in the tray must not keep a core awake.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/Figures.h"
#include "e2e/Session.h"

namespace e2e {
namespace {

// Processor time the process has used so far, in seconds (all its threads).
std::optional<double> cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::stringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stoull(field);
        if (i == 15) system = std::stoull(field);
    }
    return double(user + system) / double(::sysconf(_SC_CLK_TCK));
}

TEST(Idle, TheProgramAtRestTakesAlmostNoProcessorTimeOverAMinute) {
    Session session;
    PARLOWEN_REQUIRE_OR_SKIP(session.start());
    ASSERT_TRUE(SettingsFile::afterFirstRun().write(session.settingsPath()));
    auto program = Program::start(session);
    ASSERT_TRUE(program) << program.error().description;
    ASSERT_TRUE(program->waitUntilReady(session));

    // Settled: its start-up work is over once two seconds pass with under 1 % of a core.
    const auto settled = testsupport::waitUntil(
        [&] {
            const auto before = cpuSeconds(program->pid());
            std::this_thread::sleep_for(2s);
            const auto after = cpuSeconds(program->pid());
            return before && after && (*after - *before) / 2.0 < 0.01;
        },
        120s);
    ASSERT_TRUE(settled) << "the program kept busy for two minutes after its start\n" << program->log();

    const auto start = cpuSeconds(program->pid());
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(60s);
    const auto end = cpuSeconds(program->pid());
    const double wall = secondsBetween(t0, Clock::now());
    ASSERT_TRUE(start && end && program->running()) << program->log();
    recordFigure("idle_cpu", {(*end - *start) / wall * 100.0});
    EXPECT_TRUE(program->terminate(3s)) << "still running 3 s after SIGTERM";
}

}  // namespace
}  // namespace e2e
