// The program at rest: once started and settled, how much processor time it
// takes over a minute in which nobody touches it, and how much memory it
// holds at the end of that minute. Figures, checked by scripts/bench: a
// program in the tray must not keep a core awake, nor hold on to what it
// loaded for work it is not doing. And the time from its start to its icon
// in the tray, what a user waits for after logging in.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "e2e/Figures.h"
#include "e2e/Session.h"
#include "platform/testsupport/LoopbackServer.h"

namespace e2e {
namespace {

// Fields of /proc/<pid>/stat after the command's name: "state" is 3.
std::vector<std::string> statFields(pid_t pid) {
    const std::string stat = testsupport::readProcFile(pid, "stat");
    const auto close = stat.rfind(')');
    std::vector<std::string> fields{"", "", ""};
    if (close == std::string::npos) return {};
    std::stringstream rest(stat.substr(close + 2));
    for (std::string f; rest >> f;) fields.push_back(f);
    return fields;
}

// The helper processes the program runs now, and theirs.
std::vector<pid_t> descendantsOf(pid_t pid) {
    std::map<pid_t, pid_t> parents;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto fields = statFields(std::stoi(name));
        if (fields.size() > 4) parents[std::stoi(name)] = std::stoi(fields[4]);
    }
    std::vector<pid_t> out;
    for (const auto& [child, parent] : parents)
        for (pid_t p = parent; p > 1; p = parents.count(p) ? parents[p] : 0)
            if (p == pid) {
                out.push_back(child);
                break;
            }
    return out;
}

// Resident memory, in MiB, of the program and the helper processes it runs
// (VmRSS: the pages of each in memory, its libraries' included).
std::optional<double> residentMiB(pid_t pid) {
    const auto kibOf = [](pid_t p) -> std::optional<double> {
        std::istringstream in(testsupport::readProcFile(p, "status"));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
        return std::nullopt;
    };
    auto total = kibOf(pid);
    if (!total) return std::nullopt;
    for (pid_t child : descendantsOf(pid)) *total += kibOf(child).value_or(0);
    return *total / 1024.0;
}

// Processor time, in seconds, that the program has used so far: all its
// threads, the helper processes it runs and those it has ended.
std::optional<double> cpuSeconds(pid_t pid) {
    const auto ticks = [](const std::vector<std::string>& f, std::initializer_list<int> which) {
        unsigned long long sum = 0;
        for (int i : which) sum += std::stoull(f[i]);
        return sum;
    };
    const auto own = statFields(pid);
    if (own.size() < 18) return std::nullopt;
    // utime, stime, and cutime, cstime of children it has waited for.
    unsigned long long total = ticks(own, {14, 15, 16, 17});
    for (pid_t child : descendantsOf(pid)) {
        const auto f = statFields(child);
        if (f.size() >= 16) total += ticks(f, {14, 15});
    }
    return double(total) / double(::sysconf(_SC_CLK_TCK));
}

TEST(Idle, TheProgramAtRestTakesAlmostNoProcessorTimeOrMemoryOverAMinute) {
    Session session;
    PARLOWEN_REQUIRE_OR_SKIP(session.start());
    ASSERT_TRUE(SettingsFile::afterFirstRun().write(session.settingsPath()));
    const auto launched = Clock::now();
    auto program = Program::start(session);
    ASSERT_TRUE(program) << program.error().description;
    ASSERT_TRUE(program->waitUntilReady(session));
    recordFigure("start_to_tray", {secondsBetween(launched, Clock::now())});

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
    const auto resident = residentMiB(program->pid());
    ASSERT_TRUE(resident) << program->log();
    recordFigure("idle_memory", {*resident});
    EXPECT_TRUE(program->terminate(3s)) << "still running 3 s after SIGTERM";
}

// An article as a news site serves it: title, byline, paragraphs, and the
// navigation and footer around them.
std::string harbourArticlePage() {
    std::string paragraphs;
    for (int i = 1; i <= 8; ++i)
        paragraphs += "<p>Paragraph " + std::to_string(i) +
                      ". The harbour town woke slowly, the fishermen mending their nets while gulls circled "
                      "over the grey water and the baker opened his shutters to the lanes.</p>";
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>A Morning in the Harbour Town</title></head>"
           "<body><nav><a href=\"/\">Home</a> <a href=\"/news\">News</a></nav><article>"
           "<h1>A Morning in the Harbour Town</h1><p class=\"byline\">By Ada Writer</p>" +
           paragraphs + "</article><footer>Copyright 2026 Example News.</footer></body></html>";
}

// What the program holds a minute after it has fetched, cleaned and
// rendered an article: a link shared while it was not running, which it
// takes in as it starts. A figure to watch: the web engine, once started,
// stays in the process.
TEST(Idle, WhatTheProgramHoldsAMinuteAfterAListenLaterArticle) {
    testsupport::LoopbackServer server;
    auto reply = testsupport::LoopbackReply::text(200, harbourArticlePage());
    reply.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
    server.route("GET", "/article", reply);
    Session session;
    PARLOWEN_REQUIRE_OR_SKIP(session.start());
    ASSERT_TRUE(SettingsFile::afterFirstRun().flag("enableListenLater", true).write(session.settingsPath()));
    const auto shared = session.run({PARLOWEN_E2E_SHARE_EXTENSION, server.url("/article")});
    ASSERT_TRUE(shared.ok()) << shared.describe() << shared.out;

    auto program = Program::start(session);
    ASSERT_TRUE(program) << program.error().description;
    ASSERT_TRUE(program->waitUntilReady(session));
    const auto rendered = [&] { return session.hasRenderedAudio(100000); };
    ASSERT_TRUE(testsupport::waitUntil(rendered, 120s)) << "the shared article was not rendered\n" << program->log();

    std::this_thread::sleep_for(60s);
    const auto resident = residentMiB(program->pid());
    ASSERT_TRUE(resident && program->running()) << program->log();
    recordFigure("listenlater.memory", {*resident});
    EXPECT_TRUE(program->terminate(3s)) << "still running 3 s after SIGTERM";
}

}  // namespace
}  // namespace e2e
