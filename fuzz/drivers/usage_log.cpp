// The usage log ("usage.json"), as the weekly report's statistics read it.
//
// Beyond crashes it checks the arithmetic on stored counts: with no negative
// count in the file no statistic is negative, recording a session never
// lowers a total, and the log read back after a write is the one written.
// A file that is not read as it stands is moved aside with its bytes
// intact; a JSON text never holds a NUL byte, so a file with one is one of
// those.

#include "Parlowen/brand/UsageLog.h"
#include "fuzz/FuzzSupport.h"

using namespace parlowen;
using namespace parlowen::fuzz;

namespace {

struct Log {
    platform::ManualExecutor main;
    platform::FixedClock clock{platform::Date::fromTimeIntervalSinceReferenceDate(700000000)};
    UsageLog log;
    explicit Log(const std::filesystem::path& file)
        : log(UsageLog::Dependencies{main, main, clock, platform::text::TimeZone::utc()}, file) {}
};

bool nonNegative(const StreamStats& s) { return s.sessionCount >= 0 && s.wordCount >= 0; }
bool nonNegative(const DayBucket& d) { return nonNegative(d.dictation) && nonNegative(d.readAloud); }

bool storedCountsNonNegative(const UsageLog& log) {
    for (const auto& [key, day] : log.days())
        if (!nonNegative(day)) return false;
    for (auto count : log.hourlyActivity())
        if (count < 0) return false;
    return true;
}

// Every statistic the report and the engagement chip read.
void readStatistics(const UsageLog& log, bool expectNonNegative) {
    const platform::Date now = log.clock().now();
    const DayBucket week = log.totals(7, now);
    const DayBucket lifetime = log.lifetimeTotals();
    const int streak = log.currentStreak(now);
    const int longest = log.longestStreak();
    auto dominant = log.dominantTimeOfDay(10, 0.4);
    (void)log.isActiveDay(now);
    if (!expectNonNegative) return;
    check(nonNegative(week) && nonNegative(lifetime), "a total of non-negative counts is negative");
    check(streak >= 0 && longest >= 0, "a streak is negative");
    if (dominant) check(dominant->second >= 0, "the dominant time of day has a negative count");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    setUp();
    const Input input{data, size};
    const auto folder = freshScratchFolder();
    const auto file = folder / "usage.json";
    writeFile(file, input.text());

    UsageLog::Days written;
    UsageLog::HourlyActivity writtenHours{};
    {
        Log first(file);
        const bool nonNegative = storedCountsNonNegative(first.log);
        readStatistics(first.log, nonNegative);
        const DayBucket before = first.log.lifetimeTotals();
        first.log.recordDictation("one two three");
        first.log.recordReadAloud("four five");
        first.log.recordHourActivity(first.clock.now(), true);
        const DayBucket after = first.log.lifetimeTotals();
        if (nonNegative) {
            check(after.dictation.sessionCount >= before.dictation.sessionCount &&
                      after.dictation.wordCount >= before.dictation.wordCount &&
                      after.readAloud.sessionCount >= before.readAloud.sessionCount &&
                      after.readAloud.wordCount >= before.readAloud.wordCount,
                  "recording a session lowered a lifetime total");
            for (auto count : first.log.hourlyActivity()) check(count >= 0, "an hourly count went negative");
        }
        readStatistics(first.log, nonNegative);
        first.main.runUntilIdle();
        first.log.flush();
        first.main.runUntilIdle();
        written = first.log.days();
        writtenHours = first.log.hourlyActivity();
    }
    bool movedAside = false;
    for (const auto& [path, bytes] : filesBelow(folder)) {
        if (path == file) continue;
        movedAside = true;
        check(bytes == input.text(), "a usage log moved aside does not hold the original bytes");
    }
    if (input.contains(0)) check(movedAside, "a usage log with a NUL byte was taken as it is");

    Log second(file);
    check(second.log.days() == written && second.log.hourlyActivity() == writtenHours,
          "the usage log read back after a write differs from the one written");
    return 0;
}
