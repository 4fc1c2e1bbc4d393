/*
 * Tests for UsageLog's word counting, hour buckets and raw values, for recording and the debounced
 * background write, for loading old, malformed and extreme files, and for totals, streaks and the
 * dominant time of day. The fixture points each log at a temporary folder, fixes the clock in the
 * Berlin zone and uses two manual executors: `executor` as the main thread, where the debounce
 * timer and reports run, and `pool` as the background, where the file write runs. Nothing moves
 * until a test advances or drains them. So a write needs the main executor advanced past the
 * delay, then the pool drained, then the main executor drained for any report.
 */
#include "Parlowen/brand/UsageLog.h"

#include <filesystem>
#include <fstream>
#include <limits>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/log/CaptureSink.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"
#include "platform/values/Files.h"

namespace parlowen {
namespace {

using platform::Date;
using platform::text::Calendar;
using platform::text::TimeZone;

// Reads the whole file as bytes; a file that cannot be opened reads as an empty string, because
// the stream iterator starts at its end.
std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Parent folders are made first so that a file can be planted where a log built afterwards will
// look for it.
void writeText(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

class UsageLogTest : public ::testing::Test {
protected:
    // The wall-clock fields are read in the fixture's Berlin calendar, and the result is
    // dereferenced unchecked, so every call must name a time that calendar accepts.
    Date local(int y, int mo, int d, int h = 12, int mi = 0, int s = 0) const {
        return *calendar.date(y, mo, d, h, mi, s);
    }
    // Each call builds a fresh log over the same `file`, which reads it in its constructor; a
    // second log is how tests check what the first one wrote.
    std::unique_ptr<UsageLog> makeLog() {
        return std::make_unique<UsageLog>(UsageLog::Dependencies{executor, pool, clock, zone}, file);
    }
    // Lets the debounce expire, the write run and its report come back.
    void settle() {
        // One second is past the half-second kPersistDelay, so the timer fires on the main
        // executor and hands the write to the pool; the pool then writes, and the last drain runs
        // whatever the write posted back to main.
        executor.advance(std::chrono::seconds(1));
        pool.runUntilIdle();
        executor.runUntilIdle();
    }
    // Records one dictation of `words` words on the given local day at noon.
    void dictateOn(UsageLog& log, int y, int mo, int d, int words = 1) {
        clock.set(local(y, mo, d));
        // Each "w " adds one word: words = 3 gives "w w w ", counted as 3. With words = 0 the text
        // is empty and the log ignores it.
        std::string text;
        for (int i = 0; i < words; ++i) text += "w ";
        log.recordDictation(text);
    }

    testsupport::TempDir dir;
    // The same folder and file name as defaultStorageURL builds, under a temporary root.
    std::filesystem::path file = dir / "Parlowen" / "usage.json";
    TimeZone zone = *TimeZone::named("Europe/Berlin");
    Calendar calendar{zone};
    // Noon in Berlin in June is 10:00 UTC, the time stamped into the corrupt-file name checked
    // later.
    platform::FixedClock clock{*calendar.date(2025, 6, 9, 12)};
    platform::ManualExecutor executor;  // the main thread
    platform::ManualExecutor pool;      // the background the writes run on
};

TEST(UsageLogWordCount, SplitsOnEveryWhiteSpaceCharacterOnly) {
    struct Case {
        std::string text;
        std::int64_t words;
    } cases[] = {
        {"Hello, world!", 2},
        {"a  b\tc\nd", 4},
        {"", 0},
        {"   \n\t ", 0},
        {"\u00A0\u00A0", 0},                     // no-break spaces only
        {"one\u2028two\u0085three\r\nfour", 4},  // line separator, next line, CRLF
        {"well-known word", 2},                  // hyphenated compound is one word
        {"a - b", 3},                            // a lone dash counts
        {"caf\u00E9 \u0301x", 2},                 // a combining mark on a space stays blank
    };
    // The text goes into the failure message so that a failing case can be told apart.
    for (const auto& c : cases) EXPECT_EQ(UsageLog::wordCount(c.text), c.words) << c.text;
}

TEST(UsageLogHours, BucketsCoverEachHourOnce) {
    // A multiset keeps duplicates, so 24 entries with each hour counted once proves the four
    // buckets split the day with no overlap and no gap.
    std::multiset<int> all;
    for (auto b : kAllTimeOfDayBuckets)
        for (int h : UsageLog::hours(b)) all.insert(h);
    ASSERT_EQ(all.size(), 24u);
    for (int h = 0; h < 24; ++h) EXPECT_EQ(all.count(h), 1u) << h;
}

TEST(UsageLogMilestone, RawValues) {
    EXPECT_EQ(wordMilestoneFromRawValue(1000), WordMilestone::thousand);
    // 1001 lies between two milestones and is not a raw value, so no milestone comes back.
    EXPECT_EQ(wordMilestoneFromRawValue(1001), std::nullopt);
    EXPECT_EQ(rawValue(TimeOfDayBucket::night), "night");
}

TEST_F(UsageLogTest, RecordsSessionsWordsAndHours) {
    auto log = makeLog();
    int daysChanges = 0, hourChanges = 0;
    // Comparing with log->days() inside the handler shows that subscribers see the new map while
    // the log still holds the old one.
    auto s1 = log->daysChanges().subscribe([&](const UsageLog::Days& next) {
        ++daysChanges;
        EXPECT_NE(next, log->days());  // told before the change lands
    });
    auto s2 = log->hourlyActivityChanges().subscribe([&](const auto&) { ++hourChanges; });

    // Both sessions fall in hour 14; the two texts count 2 and 4 words, as in the word-count
    // cases.
    clock.set(local(2025, 6, 9, 14, 30));
    log->recordDictation("Hello, world!");
    log->recordReadAloud("a  b\tc\nd");
    const auto& b = log->days().at("2025-06-09");
    EXPECT_EQ(b.dictation, (StreamStats{1, 2}));
    EXPECT_EQ(b.readAloud, (StreamStats{1, 4}));
    EXPECT_EQ(log->hourlyActivity()[14], 2);
    EXPECT_EQ(daysChanges, 2);
    EXPECT_EQ(hourChanges, 2);

    // Texts without words change nothing and schedule nothing.
    executor.advance(std::chrono::seconds(5));
    // The five seconds let the debounce from the records above fire, so nothing is pending before
    // the blank texts; the pool is never run, so only the timer matters here.
    ASSERT_FALSE(log->persistPending());
    for (const char* blank : {"", "  \n ", "\u00A0"}) log->recordDictation(blank);
    EXPECT_EQ(daysChanges, 2);
    EXPECT_FALSE(log->persistPending());
}

TEST_F(UsageLogTest, MidnightSplitsDaysAndHours) {
    auto log = makeLog();
    // Two seconds apart, yet they fall on different day keys and in hours 23 and 0.
    clock.set(local(2025, 6, 9, 23, 59, 59));
    log->recordDictation("late");
    clock.set(local(2025, 6, 10, 0, 0, 1));
    log->recordDictation("early");
    EXPECT_EQ(log->days().size(), 2u);
    EXPECT_TRUE(log->days().contains("2025-06-09"));
    EXPECT_TRUE(log->days().contains("2025-06-10"));
    EXPECT_EQ(log->hourlyActivity()[23], 1);
    EXPECT_EQ(log->hourlyActivity()[0], 1);
}

TEST_F(UsageLogTest, BurstIsWrittenOnceHalfASecondAfterTheLast) {
    auto log = makeLog();
    log->recordDictation("one two");
    // The second record, 200 ms after the first, restarts the delay. So after a further 499 ms
    // nothing is written, and the last millisecond fires the single write, which the pool then
    // runs.
    executor.advance(std::chrono::milliseconds(200));
    log->recordReadAloud("three");
    executor.advance(std::chrono::milliseconds(499));
    EXPECT_FALSE(std::filesystem::exists(file));
    executor.advance(std::chrono::milliseconds(1));
    pool.runUntilIdle();
    ASSERT_TRUE(std::filesystem::exists(file));
    const auto json = nlohmann::json::parse(readText(file));
    EXPECT_EQ(json["days"]["2025-06-09"]["dictation"]["wordCount"], 2);
    EXPECT_EQ(json["days"]["2025-06-09"]["readAloud"]["sessionCount"], 1);
    EXPECT_EQ(json["hourlyActivity"].size(), 24u);
    // The fixture clock stands at noon, so both sessions of the burst land in slot 12.
    EXPECT_EQ(json["hourlyActivity"][12], 2);
    EXPECT_EQ(readText(file).find('\n'), std::string::npos);  // compact

    // A fresh log reads back the same state.
    auto again = makeLog();
    EXPECT_EQ(again->days(), log->days());
    EXPECT_EQ(again->hourlyActivity(), log->hourlyActivity());
}

TEST_F(UsageLogTest, FlushWritesThePendingStateAndLaterQueuedWritesNeverOverwriteIt) {
    auto log = makeLog();
    log->recordDictation("first");
    // The timer fires and queues a snapshot holding one session on the strand; the pool is not
    // run, so that snapshot is still waiting.
    executor.advance(std::chrono::milliseconds(500));  // write queued on the strand, not yet run
    log->recordDictation("second");
    // The second record started a new delay; flush writes its state of two sessions at once on
    // this thread instead of waiting for it.
    log->flush();  // quit: the newest state lands at once
    EXPECT_FALSE(log->persistPending());
    EXPECT_EQ(nlohmann::json::parse(readText(file))["days"]["2025-06-09"]["dictation"]["sessionCount"], 2);

    // settle runs the older queued snapshot; the count still reads 2 afterwards.
    settle();  // the older queued snapshot must not land after it
    EXPECT_EQ(nlohmann::json::parse(readText(file))["days"]["2025-06-09"]["dictation"]["sessionCount"], 2);

    log->flush();  // nothing pending: no write
}

TEST_F(UsageLogTest, OlderDaysOnlyFormLoadsAndIsRewrittenInTheNewForm) {
    // The older form is a bare map of day keys at the top level, with no "days" wrapper and no
    // hourly list.
    writeText(file, R"({"2025-06-01":{"dictation":{"sessionCount":3,"wordCount":30},)"
                    R"("readAloud":{"sessionCount":0,"wordCount":0}}})");
    auto log = makeLog();
    EXPECT_EQ(log->days().at("2025-06-01").dictation, (StreamStats{3, 30}));
    // With no hourly list in the file, every hour starts at zero.
    EXPECT_EQ(log->hourlyActivity(), UsageLog::HourlyActivity{});
    EXPECT_EQ(readText(file).find("hourlyActivity"), std::string::npos);  // loading never writes

    log->recordDictation("hi");
    settle();
    const auto json = nlohmann::json::parse(readText(file));
    // The first write after loading keeps the stored days and adds the 24-slot hourly list of the
    // newer form.
    EXPECT_EQ(json["days"]["2025-06-01"]["dictation"]["wordCount"], 30);
    EXPECT_EQ(json["hourlyActivity"].size(), 24u);
}

TEST_F(UsageLogTest, HourlyListOfWrongLengthKeepsDaysAndResetsHours) {
    // One slot short and one slot too many: both keep the days, drop the hours and log nothing,
    // unlike the unusable count in the next test.
    for (int length : {23, 25}) {
        nlohmann::json hours = nlohmann::json::array();
        for (int i = 0; i < length; ++i) hours.push_back(7);
        writeText(file, nlohmann::json{{"days", {{"2025-06-01", {{"dictation", {{"sessionCount", 1}, {"wordCount", 5}}},
                                                                  {"readAloud", {{"sessionCount", 0}, {"wordCount", 0}}}}}}},
                                       {"hourlyActivity", hours}}
                                .dump());
        platform::ScopedLogCapture capture;
        auto log = makeLog();
        EXPECT_EQ(log->days().size(), 1u) << length;
        EXPECT_EQ(log->hourlyActivity(), UsageLog::HourlyActivity{}) << length;
        EXPECT_TRUE(capture->messages().empty()) << length;
    }
}

// Counts beyond a 64-bit count in an edited file are never wrapped: the day is
// left out of the statistics and written back exactly as it was.
TEST_F(UsageLogTest, ADayWithCountsBeyond64BitsIsKeptAsStored) {
    const std::string huge =
        R"({"dictation":{"sessionCount":18446744073709551616,"wordCount":1},"readAloud":{"sessionCount":0,"wordCount":0}})";
    // A count of 1.5 is not a whole number, and the odd spacing shows that the day is written back
    // byte for byte, not re-encoded.
    const std::string fraction =
        R"({ "dictation" : {"sessionCount":1.5,"wordCount":1}, "readAloud":{"sessionCount":0,"wordCount":0} })";
    // The first hour is one more than the largest signed 64-bit value.
    std::string hours = "[9223372036854775808";
    for (int i = 1; i < 24; ++i) hours += ",1";
    hours += "]";
    writeText(file, R"({"days":{"2025-06-01":)" + huge + R"(,"2025-06-02":{"dictation":{"sessionCount":2,"wordCount":7},)"
                    R"("readAloud":{"sessionCount":0,"wordCount":0}},"2025-06-03":)" + fraction +
                    R"(},"hourlyActivity":)" + hours + "}");
    platform::ScopedLogCapture capture;
    auto log = makeLog();
    // Of the three stored days only 2025-06-02 is usable, so the statistics hold one day and its
    // totals of 2 sessions and 7 words.
    EXPECT_EQ(log->days().size(), 1u);
    EXPECT_EQ(log->lifetimeTotals().dictation, (StreamStats{2, 7}));
    EXPECT_EQ(log->hourlyActivity(), UsageLog::HourlyActivity{}) << "an unusable hour count resets the hours";
    EXPECT_TRUE(capture->contains("day 2025-06-01 kept as stored", platform::LogLevel::error));
    EXPECT_TRUE(capture->contains("hourly activity reset", platform::LogLevel::error));

    log->recordDictation("fresh words");
    settle();
    const auto text = readText(file);
    EXPECT_NE(text.find(R"("2025-06-01":)" + huge + ","), std::string::npos) << text;
    EXPECT_NE(text.find(R"("2025-06-03":)" + fraction + ","), std::string::npos) << text;
    // No copy is moved aside, because the file did decode; the name would carry the fixture
    // clock's 10:00 UTC.
    EXPECT_FALSE(std::filesystem::exists(dir / "Parlowen" / "usage.json.corrupt-20250609T100000Z"));
    const auto json = nlohmann::json::parse(text);
    EXPECT_EQ(json["days"]["2025-06-02"]["dictation"]["wordCount"], 7);
    EXPECT_EQ(json["days"]["2025-06-09"]["dictation"]["wordCount"], 2);
    // Three stored days plus the day of the new session, whose text has 2 words.
    EXPECT_EQ(json["days"].size(), 4u);
}

// Counts at the very top of the 64-bit range, as an edited file may hold them,
// stay there when sessions are recorded and summed: never wrapped round into
// negative statistics.
TEST_F(UsageLogTest, CountsAtThe64BitLimitStayThere) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    const nlohmann::json full = {{"sessionCount", kMax}, {"wordCount", kMax}};
    nlohmann::json hours = nlohmann::json::array();
    for (int h = 0; h < 24; ++h) hours.push_back(0);
    // Two hours held at the top: 8 in the morning and 12 in the afternoon, the noon slot the new
    // sessions add to.
    hours[8] = kMax;   // morning
    hours[12] = kMax;  // afternoon, the hour of the session below
    writeText(file, nlohmann::json{{"days",
                                    {{"2025-06-08", {{"dictation", full}, {"readAloud", full}}},
                                     {"2025-06-09", {{"dictation", full}, {"readAloud", full}}}}},
                                   {"hourlyActivity", hours}}
                        .dump());
    auto log = makeLog();
    ASSERT_EQ(log->days().size(), 2u);

    log->recordDictation("one more");
    log->recordReadAloud("and another");
    const StreamStats top{kMax, kMax};
    EXPECT_EQ(log->days().at("2025-06-09"), (DayBucket{top, top}));
    EXPECT_EQ(log->hourlyActivity()[12], kMax);
    // Seven days ending on the 9th take in both stored days, each already at the top, and the sum
    // stays there.
    EXPECT_EQ(log->totals(7, local(2025, 6, 9)), (DayBucket{top, top}));
    EXPECT_EQ(log->lifetimeTotals(), (DayBucket{top, top}));
    EXPECT_EQ(log->dominantTimeOfDay(30, 2.0), (std::pair{TimeOfDayBucket::morning, kMax}));

    settle();
    EXPECT_EQ(nlohmann::json::parse(readText(file))["days"]["2025-06-09"]["dictation"]["sessionCount"], kMax);
}

TEST(UsageLogCounts, SaturatingAddStopsAtEitherEnd) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    const struct {
        std::int64_t a, b, sum;
    } cases[] = {{2, 3, 5}, {kMax, 1, kMax}, {kMax, kMax, kMax}, {kMin, -1, kMin}, {kMin, kMin, kMin},
                 {kMax, kMin, -1}, {kMax - 1, 1, kMax}};
    for (const auto& c : cases) EXPECT_EQ(saturatingAdd(c.a, c.b), c.sum) << c.a << " + " << c.b;
}

TEST_F(UsageLogTest, UnreadableFileGivesEmptyStatsAndIsMovedAsideBeforeTheFirstWrite) {
    using namespace std::string_literals;
    const std::string day =
        R"({"dictation":{"sessionCount":1,"wordCount":1},"readAloud":{"sessionCount":0,"wordCount":0}})";
    const std::string bad[] = {
        "[1,2]",
        "{not json",
        R"({"2025-06-01":{"dictation":{"sessionCount":1,"wordCount":1}}})",  // no readAloud
        R"({"days":{}})",                                                    // no hourlyActivity
        // Once read up to the NUL, and the second day lost at the next write.
        "{\"2025-06-01\":" + day + "}\0{\"2025-06-02\":"s + day + "}",
        // Once a stack overflow at every start.
        "{\"a\":" + std::string(70000, '[') + std::string(70000, ']') + ",\"b\":0}",
    };
    for (const auto& content : bad) {
        // Each case starts from an empty folder, so no file or moved-aside copy from the previous
        // case remains.
        std::filesystem::remove_all(dir.path());
        writeText(file, content);
        platform::ScopedLogCapture capture;
        auto log = makeLog();
        EXPECT_TRUE(log->days().empty()) << content;
        EXPECT_TRUE(capture->contains("usage log load failed: ", platform::LogLevel::error)) << content;
        // Loading alone neither rewrites nor moves the unreadable file.
        EXPECT_EQ(readText(file), content);  // untouched until a write

        clock.set(Date::fromTimeIntervalSince1970(1749470400));  // 2025-06-09T12:00:00Z
        log->recordDictation("fresh start");
        settle();
        // The copy moved aside is named from the clock's UTC time and keeps the old bytes
        // unchanged.
        EXPECT_EQ(readText(dir / "Parlowen" / "usage.json.corrupt-20250609T120000Z"), content) << content;
        EXPECT_EQ(nlohmann::json::parse(readText(file))["days"].size(), 1u);

        // Only the first write moves anything aside.
        log->recordDictation("again");
        settle();
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir / "Parlowen")) ++files;
        // Two files remain: the new usage.json and the single copy moved aside by the first write.
        EXPECT_EQ(files, 2u) << content;
    }
}

TEST_F(UsageLogTest, FailedWriteIsLoggedOnTheMainExecutor) {
    // A plain file stands where the log's folder would have to be, so the write cannot create its
    // path.
    std::filesystem::create_directories(dir / "blocker");
    writeText(dir / "blocker" / "file", "");
    UsageLog log({executor, pool, clock, zone}, dir / "blocker" / "file" / "usage.json");
    platform::ScopedLogCapture capture;
    log.recordDictation("words here");
    executor.advance(std::chrono::seconds(1));
    pool.runUntilIdle();
    // After the pool runs, the failure has been posted back to the main executor but not yet
    // reported there.
    EXPECT_FALSE(capture->contains("usage log persist failed: "));  // reported on the main executor
    executor.runUntilIdle();
    EXPECT_TRUE(capture->contains("usage log persist failed: ", platform::LogLevel::error));
}

TEST_F(UsageLogTest, TotalsOverCalendarDays) {
    auto log = makeLog();
    dictateOn(*log, 2025, 6, 1, 10);  // eight days before the 9th
    dictateOn(*log, 2025, 6, 3, 5);
    dictateOn(*log, 2025, 6, 9, 2);
    // Seven days ending on the 9th run from the 3rd to the 9th: 5 + 2 words in 2 sessions, while
    // the 1st lies outside.
    EXPECT_EQ(log->totals(7, local(2025, 6, 9)).dictation, (StreamStats{2, 7}));
    // Ending on the 8th, the window runs from the 2nd to the 8th and holds only the 3rd.
    EXPECT_EQ(log->totals(7, local(2025, 6, 8)).dictation, (StreamStats{1, 5}));
    EXPECT_EQ(log->totals(7, local(2025, 6, 17)), DayBucket{});  // the latest session lies eight days back
    // A window of zero days holds nothing.
    EXPECT_EQ(log->totals(0, local(2025, 6, 9)), DayBucket{});
    EXPECT_EQ(log->lifetimeTotals().dictation, (StreamStats{3, 17}));
}

TEST_F(UsageLogTest, StreaksFollowCalendarDays) {
    auto log = makeLog();
    for (int d : {1, 2, 3, 5}) dictateOn(*log, 2025, 6, d);
    // Ending on the 4th gives 0 because that day had no session. Ending on the 5th counts only the
    // 5th, since the 4th breaks the run; the 1st to the 3rd make the longest run, 3.
    EXPECT_EQ(log->currentStreak(local(2025, 6, 3)), 3);
    EXPECT_EQ(log->currentStreak(local(2025, 6, 4)), 0);
    EXPECT_EQ(log->currentStreak(local(2025, 6, 5)), 1);
    EXPECT_EQ(log->longestStreak(), 3);
}

TEST_F(UsageLogTest, StreaksAcrossDaylightSavingChanges) {
    auto log = makeLog();
    // Berlin moves to summer time on 30 March and back on 26 October 2025.
    for (int d = 28; d <= 31; ++d) dictateOn(*log, 2025, 3, d);
    for (int d = 25; d <= 27; ++d) dictateOn(*log, 2025, 10, d);
    // At 00:30 on the 31st, the run from the 28th over the switch day counts four calendar days.
    EXPECT_EQ(log->currentStreak(local(2025, 3, 31, 0, 30)), 4);
    EXPECT_EQ(log->currentStreak(local(2025, 10, 27, 23, 30)), 3);
    EXPECT_EQ(log->longestStreak(), 4);
    // Three calendar days ending on the 31st are the 29th, the 30th and the 31st, one session
    // each, even though the 30th lasts only 23 hours.
    EXPECT_EQ(log->totals(3, local(2025, 3, 31, 1)).dictation.sessionCount, 3);
}

TEST_F(UsageLogTest, DayWithoutSessionsBreaksAStreak) {
    writeText(file, R"({"days":{)"
                    R"("2025-06-01":{"dictation":{"sessionCount":1,"wordCount":1},"readAloud":{"sessionCount":0,"wordCount":0}},)"
                    R"("2025-06-02":{"dictation":{"sessionCount":0,"wordCount":9},"readAloud":{"sessionCount":0,"wordCount":0}},)"
                    R"("2025-06-03":{"dictation":{"sessionCount":0,"wordCount":0},"readAloud":{"sessionCount":2,"wordCount":0}},)"
                    R"("2025-06-04":{"dictation":{"sessionCount":1,"wordCount":1},"readAloud":{"sessionCount":0,"wordCount":0}},)"
                    R"("garbage":{"dictation":{"sessionCount":1,"wordCount":1},"readAloud":{"sessionCount":0,"wordCount":0}}},)"
                    R"("hourlyActivity":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})");
    auto log = makeLog();
    EXPECT_FALSE(log->isActiveDay(local(2025, 6, 2)));
    EXPECT_TRUE(log->isActiveDay(local(2025, 6, 3)));  // sessions count, words do not
    EXPECT_EQ(log->currentStreak(local(2025, 6, 4)), 2);
    // The 1st stands alone and the 3rd and 4th make 2, so the longest streak is 2.
    EXPECT_EQ(log->longestStreak(), 2);
}

TEST_F(UsageLogTest, DominantTimeOfDay) {
    struct Case {
        std::int64_t morning, afternoon, evening, night;
        std::optional<std::pair<TimeOfDayBucket, std::int64_t>> expected;
    } cases[] = {
        {40, 10, 10, 0, std::pair{TimeOfDayBucket::morning, std::int64_t{40}}},
        {19, 10, 10, 0, std::nullopt},
        {20, 5, 4, 0, std::nullopt},  // 29 in all
        {0, 0, 35, 0, std::nullopt},  // one bucket only: nothing to compare with
        {2, 4, 4, 30, std::pair{TimeOfDayBucket::night, std::int64_t{30}}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir.path());
        nlohmann::json hours = nlohmann::json::array();
        for (int h = 0; h < 24; ++h) hours.push_back(0);
        // Hours 8, 13, 20 and 2 stand for morning, afternoon, evening and night, one hour each.
        hours[8] = c.morning;
        hours[13] = c.afternoon;
        hours[20] = c.evening;
        hours[2] = c.night;
        writeText(file, nlohmann::json{{"days", nlohmann::json::object()}, {"hourlyActivity", hours}}.dump());
        auto log = makeLog();
        // For the first case, 60 in all reaches the minimum of 30, and 40 is at least twice the
        // next bucket's 10. The 19 of the second case falls short of 20, the 29 of the third is
        // below 30, and in the last case night's 30 is well over twice the 4 of the next bucket.
        EXPECT_EQ(log->dominantTimeOfDay(30, 2.0), c.expected) << c.morning << "/" << c.afternoon << "/" << c.evening;
    }
}

TEST(UsageLogPaths, DefaultStorageUnderApplicationSupport) {
    platform::XdgDirs dirs(platform::Environment(std::map<std::string, std::string>{
        {"HOME", "/home/u"}, {"XDG_DATA_HOME", "/data"}}));
    // XDG_DATA_HOME is set, so it is used in place of a folder under HOME.
    EXPECT_EQ(UsageLog::defaultStorageURL(dirs), std::filesystem::path("/data/Parlowen/usage.json"));
}

}  // namespace
}  // namespace parlowen
