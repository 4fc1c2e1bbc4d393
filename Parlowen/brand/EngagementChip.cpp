#include "Parlowen/brand/EngagementChip.h"

namespace parlowen {

std::string_view engagementChipTitle(const EngagementChip& chip) {
    if (chip.kind == EngagementChip::Kind::weeklyReport) return "Your week is ready";
    switch (chip.reached) {
        case WordMilestone::hundred: return "100 words!";
        case WordMilestone::thousand: return "1,000 words!";
        case WordMilestone::tenThousand: return "10,000 words!";
        case WordMilestone::hundredThousand: return "100,000 words!";
        case WordMilestone::halfMillion: return "500,000 words!";
        case WordMilestone::million: return "1,000,000 words!";
    }
    return "";
}

std::string_view engagementChipAction(const EngagementChip& chip) {
    return chip.kind == EngagementChip::Kind::weeklyReport ? "Open report" : "See your week";
}

namespace {

std::int64_t words(const DayBucket& day) { return saturatingAdd(day.dictation.wordCount, day.readAloud.wordCount); }

// The highest milestone `total` reaches, if any.
std::optional<WordMilestone> highestReached(std::int64_t total) {
    std::optional<WordMilestone> best;
    for (auto m : kAllWordMilestones)
        if (total >= static_cast<std::int64_t>(m)) best = m;
    return best;
}

// The key of the first day, in key order, on which the running total reached `milestone`.
std::optional<std::string> crossingDay(const UsageLog::Days& days, WordMilestone milestone) {
    std::int64_t running = 0;
    for (const auto& [key, day] : days) {
        running = saturatingAdd(running, words(day));
        if (running >= static_cast<std::int64_t>(milestone)) return key;
    }
    return std::nullopt;
}

}  // namespace

std::optional<EngagementChip> engagementChipFor(const UsageLog& log,
                                                std::optional<platform::Date> lastQuonReportOpenedAt,
                                                platform::Date now) {
    const std::int64_t lifetime = words(log.lifetimeTotals());

    if (auto milestone = highestReached(lifetime)) {
        auto crossed = crossingDay(log.days(), *milestone);
        // Day keys ("yyyy-MM-dd") order as the days do.
        if (crossed && (!lastQuonReportOpenedAt || log.dayKey(*lastQuonReportOpenedAt) < *crossed))
            return EngagementChip::milestone(*milestone);
    }

    const auto& calendar = log.calendar();
    // Whole calendar days, so a day made 23 or 25 hours long by a clock change counts as one.
    const bool reportStale =
        !lastQuonReportOpenedAt ||
        calendar.startOfDay(now) >= calendar.addingDays(calendar.startOfDay(*lastQuonReportOpenedAt), 7);
    if (reportStale) {
        const DayBucket week = log.totals(7, now);
        if (week.dictation.sessionCount > 0 || week.readAloud.sessionCount > 0) return EngagementChip::weeklyReport();
    }
    return std::nullopt;
}

}  // namespace parlowen
