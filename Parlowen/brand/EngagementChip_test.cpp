/*
 * Checks the chip texts and how engagementChipFor chooses a chip. The fixture builds a fresh
 * UsageLog in a temporary directory on a Europe/Berlin calendar. Before each recording it sets the
 * fixed clock to that day, so every dictation or read-aloud lands on the intended local day. Each
 * table case then gives the report's last opening and the current moment and compares the result,
 * and the log and its files are cleared between cases.
 */
#include "Parlowen/brand/EngagementChip.h"

#include <gtest/gtest.h>

#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"

namespace parlowen {
namespace {

using platform::Date;
using platform::text::Calendar;
using platform::text::TimeZone;
using M = WordMilestone;

// Produces "none" or "title / action" so that a failing case prints readable chips.
std::string describe(const std::optional<EngagementChip>& chip) {
    if (!chip) return "none";
    return std::string(engagementChipTitle(*chip)) + " / " + std::string(engagementChipAction(*chip));
}

TEST(EngagementChipTexts, EveryValueHasItsFixedTitleAndAction) {
    struct Case {
        EngagementChip chip;
        const char* title;
        const char* action;
    } cases[] = {
        {EngagementChip::milestone(M::hundred), "100 words!", "See your week"},
        {EngagementChip::milestone(M::thousand), "1,000 words!", "See your week"},
        {EngagementChip::milestone(M::tenThousand), "10,000 words!", "See your week"},
        {EngagementChip::milestone(M::hundredThousand), "100,000 words!", "See your week"},
        {EngagementChip::milestone(M::halfMillion), "500,000 words!", "See your week"},
        {EngagementChip::milestone(M::million), "1,000,000 words!", "See your week"},
        {EngagementChip::weeklyReport(), "Your week is ready", "Open report"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(engagementChipTitle(c.chip), c.title);
        EXPECT_EQ(engagementChipAction(c.chip), c.action);
    }
}

// Dictations on local days, the report's last opening and the moment asked about.
struct Day {
    // words becomes that many "w " tokens in the recorded text.
    int y, mo, d, words;
    bool readAloud = false;
};
struct At {
    // Noon is the default, so day-level cases stay well away from midnight and from clock changes.
    int y, mo, d, h = 12, mi = 0;
};

class ChipProviderTest : public ::testing::Test {
protected:
    Date local(const At& at) const { return *calendar.date(at.y, at.mo, at.d, at.h, at.mi); }
    std::unique_ptr<UsageLog> logWith(const std::vector<Day>& days) {
        // Both executors are ManualExecutors, so work the log queues runs only when runUntilIdle
        // is called.
        auto log = std::make_unique<UsageLog>(UsageLog::Dependencies{executor, pool, clock, zone},
                                              dir / "Parlowen" / "usage.json");
        for (const auto& day : days) {
            // The clock is set before each recording, so the words count toward that local day.
            clock.set(local({day.y, day.mo, day.d}));
            std::string text;
            for (int i = 0; i < day.words; ++i) text += "w ";
            if (day.readAloud)
                log->recordReadAloud(text);
            else
                log->recordDictation(text);
        }
        return log;
    }

    testsupport::TempDir dir;
    TimeZone zone = *TimeZone::named("Europe/Berlin");
    Calendar calendar{zone};
    platform::FixedClock clock{*calendar.date(2025, 6, 9, 12)};
    platform::ManualExecutor executor;
    platform::ManualExecutor pool;
};

// Some traces. With 500 words on 2 June and 734 on 3 June, the running total reaches 1,000 on 3
// June; the key "2025-06-02" sorts before "2025-06-03", so the thousand chip is shown. With 150
// words on 1 June and the report opened on 2 June, the hundred milestone fails. From 2 June 23:00
// to 9 June 01:00, the start of 9 June equals 2 June plus 7 days, so the report is stale. With the
// autumn change, 20 October plus 7 days is 27 October, which is after 26 October, so nothing is
// shown.
TEST_F(ChipProviderTest, ChoosesAMilestoneTheWeeklyReportOrNothing) {
    const auto thousand = EngagementChip::milestone(M::thousand);
    const auto weekly = EngagementChip::weeklyReport();
    struct Case {
        const char* name;
        std::vector<Day> days;
        std::optional<At> opened;
        At now;
        std::optional<EngagementChip> expected;
    } cases[] = {
        {"1,234 words, never opened", {{2025, 6, 2, 1000}, {2025, 6, 3, 234}}, std::nullopt, {2025, 6, 9}, thousand},
        {"read-aloud words count too", {{2025, 6, 2, 600}, {2025, 6, 2, 634, true}}, std::nullopt, {2025, 6, 9},
         thousand},
        {"opened on the day before the crossing", {{2025, 6, 2, 500}, {2025, 6, 3, 734}}, At{2025, 6, 2, 23, 59},
         {2025, 6, 5}, thousand},
        {"opened on the crossing day, before the crossing", {{2025, 6, 2, 1234}}, At{2025, 6, 2, 0, 5}, {2025, 6, 5},
         std::nullopt},
        {"opened after the crossing day", {{2025, 6, 2, 1234}}, At{2025, 6, 4}, {2025, 6, 5}, std::nullopt},
        {"two milestones crossed since the last opening: the higher",
         {{2025, 6, 1, 50}, {2025, 6, 3, 1000}, {2025, 6, 5, 9000}}, At{2025, 6, 1, 20}, {2025, 6, 6},
         EngagementChip::milestone(M::tenThousand)},
        {"the first day reaching the highest decides", {{2025, 6, 1, 150}, {2025, 6, 4, 30}}, At{2025, 6, 2},
         {2025, 6, 5}, std::nullopt},
        {"under 100 words, never opened, a dictation this week", {{2025, 6, 8, 40}}, std::nullopt, {2025, 6, 9},
         weekly},
        {"no new milestone, opened 6 days ago", {{2025, 5, 1, 150}, {2025, 6, 9, 5}}, At{2025, 6, 3, 9},
         {2025, 6, 9, 18}, std::nullopt},
        {"no new milestone, opened 7 days ago", {{2025, 5, 1, 150}, {2025, 6, 9, 5}}, At{2025, 6, 2, 23},
         {2025, 6, 9, 1}, weekly},
        {"a week with nothing recorded", {{2025, 5, 20, 40}}, std::nullopt, {2025, 6, 9}, std::nullopt},
        {"the oldest of the last 7 days still counts", {{2025, 6, 3, 40}}, std::nullopt, {2025, 6, 9, 23}, weekly},
        // 23:30 on 24 March to 00:30 on 31 March is 144 hours across the spring change, but 7 days.
        {"spring change: 7 calendar days in 144 hours", {{2025, 3, 30, 5}}, At{2025, 3, 24, 23, 30},
         {2025, 3, 31, 0, 30}, weekly},
        // 00:30 on 20 October to 23:59 on 26 October is over 7 * 24 hours across the autumn change, but 6 days.
        {"autumn change: 6 calendar days in over 168 hours", {{2025, 10, 26, 5}}, At{2025, 10, 20, 0, 30},
         {2025, 10, 26, 23, 59}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto log = logWith(c.days);
        std::optional<Date> opened;
        if (c.opened) opened = local(*c.opened);
        const auto chip = engagementChipFor(*log, opened, local(c.now));
        // Compares the optionals with EngagementChip's operator== and prints both sides with
        // describe when they differ.
        EXPECT_EQ(chip, c.expected) << c.name << ": got " << describe(chip) << ", expected " << describe(c.expected);
        // The next case starts from an empty log.
        log.reset();
        // Both executors are drained after the log is destroyed and before its directory is
        // removed, so no queued work is left for the next case.
        pool.runUntilIdle();
        executor.runUntilIdle();
        std::filesystem::remove_all(dir / "Parlowen");
    }
}

}  // namespace
}  // namespace parlowen
