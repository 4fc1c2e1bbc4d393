/*
 * Turns usage counts into the report's display strings. QuonReportCopy holds one week of totals,
 * the current date, a calendar and a locale. From these it derives the date range, the word
 * totals, minute estimates and session counts; numbers are formatted for the locale, while dates
 * always use en_US. The free functions cover the lifetime word milestones, the time-of-day line
 * and the streak texts, and they depend only on their arguments.
 */
#include "Parlowen/brand/QuonReportCopy.h"

#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace parlowen {

namespace {
// Each dictated word is counted as 11/600 of a minute saved, so 600 words give 11 minutes.
constexpr double kMinutesSavedPerDictatedWord = 0.018333333333333333;  // 11/600
// Audio time is estimated as words divided by this rate, so 175 words give one minute.
constexpr double kListeningWordsPerMinute = 175.0;
}  // namespace

// The aggregate fields are, in order: weekly totals from log.totals(7, now), the date, the log's
// calendar and the locale.
QuonReportCopy QuonReportCopy::make(const UsageLog& log, platform::Date now, std::string locale) {
    return QuonReportCopy{log.totals(7, now), now, log.calendar(), std::move(locale)};
}

// The range covers seven calendar days, counting now as the last one. Only the end date carries
// the year, so Jan 2, 2026 gives "Dec 27 – Jan 2, 2026".
std::string QuonReportCopy::dateRangeText() const {
    const auto start = calendar.addingDays(now, -6);
    const auto& zone = calendar.timeZone();
    return platform::text::formatDate(start, "MMM d", "en_US", zone) + " \u2013 " +
           platform::text::formatDate(now, "MMM d, yyyy", "en_US", zone);
}

// Only words count as activity: sessions that recorded no words leave the report in its empty
// state.
bool QuonReportCopy::hasActivity() const { return weekly.dictation.wordCount != 0 || weekly.readAloud.wordCount != 0; }

std::int64_t QuonReportCopy::totalWords() const {
    // The sum saturates instead of overflowing, so two counts already at the int64 maximum still
    // total the maximum.
    return saturatingAdd(weekly.dictation.wordCount, weekly.readAloud.wordCount);
}

std::string QuonReportCopy::totalWordsText() const { return platform::text::formatInteger(totalWords(), locale); }

std::string QuonReportCopy::timeReclaimedText() const {
    return formatMinutes(static_cast<double>(weekly.dictation.wordCount) * kMinutesSavedPerDictatedWord);
}

std::string QuonReportCopy::audioListenedText() const {
    return formatMinutes(static_cast<double>(weekly.readAloud.wordCount) / kListeningWordsPerMinute);
}

// Each kind of session appears only when its count is at least one, with singular or plural
// wording chosen from the count. When both appear they are joined with a middle dot, e.g. "3
// dictations · 2 read-aloud sessions".
std::string QuonReportCopy::sessionsText() const {
    std::vector<std::string> parts;
    if (const auto n = weekly.dictation.sessionCount; n >= 1)
        parts.push_back(platform::text::formatInteger(n, locale) + (n == 1 ? " dictation" : " dictations"));
    if (const auto n = weekly.readAloud.sessionCount; n >= 1)
        parts.push_back(platform::text::formatInteger(n, locale) + " read-aloud " + (n == 1 ? "session" : "sessions"));
    if (parts.empty()) return "No sessions yet";
    return fmt::format("{}", fmt::join(parts, " \u00B7 "));
}

std::string QuonReportCopy::tailText() const {
    return hasActivity() ? "Quon's tail is wagging." : "Quon's tail is still.";
}

std::string QuonReportCopy::formatMinutes(double minutes) {
    // The negated test also sends NaN to this branch, because NaN compares false against 1.
    if (!(minutes >= 1)) return "Less than a minute";
    // The 60-minute check uses the unrounded value, so 59.5 rounds up to "~60 minutes" rather than
    // switching to hours.
    if (minutes < 60) {
        const auto whole = static_cast<long long>(std::round(minutes));  // halves away from zero
        return fmt::format("~{} {}", whole, whole == 1 ? "minute" : "minutes");
    }
    // From an hour up the text shows hours to one decimal place, e.g. 125 minutes is 2.083 hours,
    // shown as "~2.1 hours".
    return fmt::format("~{:.1f} hours", minutes / 60.0);
}

// Scans every milestone and keeps the last one listed whose value is at most lifetimeWords. It
// returns nullopt below the first, so 99 words give none and 1234 give thousand.
std::optional<WordMilestone> reachedMilestone(std::int64_t lifetimeWords) {
    std::optional<WordMilestone> reached;
    for (auto m : kAllWordMilestones)
        if (static_cast<std::int64_t>(m) <= lifetimeWords) reached = m;
    return reached;
}

// Returns the entry after milestone in kAllWordMilestones, or nullopt for the last entry or one
// that is not in the list.
std::optional<WordMilestone> nextMilestone(WordMilestone milestone) {
    for (std::size_t i = 0; i + 1 < kAllWordMilestones.size(); ++i)
        if (kAllWordMilestones[i] == milestone) return kAllWordMilestones[i + 1];
    return std::nullopt;
}

std::string_view milestoneLine(WordMilestone milestone) {
    switch (milestone) {
        case WordMilestone::hundred: return "A hundred words with Quon.";
        case WordMilestone::thousand: return "A thousand words with Quon.";
        case WordMilestone::tenThousand: return "Ten thousand words with Quon.";
        case WordMilestone::hundredThousand: return "A hundred thousand words with Quon \u2014 a novella's worth.";
        case WordMilestone::halfMillion: return "Half a million words with Quon.";
        case WordMilestone::million: return "A million words with Quon. You write more than most novelists.";
    }
    return "";
}

// Always uses a comma as the group separator, whatever the locale. When the locale's separator
// differs, every occurrence of it is replaced with a comma; the comparison is byte by byte, so a
// separator of several bytes is also handled.
std::string formatMilestoneNumber(std::int64_t value, std::string_view locale) {
    auto text = platform::text::formatInteger(value, locale);
    // If the locale formatter returns nothing, this falls back to plain digits with no grouping.
    if (text.empty()) return std::to_string(value);
    // The locale's separator is whatever stands between "1" and "000" in one thousand.
    const auto sample = platform::text::formatInteger(1000, locale);
    // The sample must be longer than "1000" to contain a separator. If the locale does not group,
    // the text is returned as the formatter produced it.
    if (sample.size() > 4 && sample.front() == '1' && sample.ends_with("000")) {
        const auto separator = sample.substr(1, sample.size() - 4);
        if (separator != ",") {
            std::string out;
            for (std::size_t i = 0; i < text.size();) {
                if (text.compare(i, separator.size(), separator) == 0) {
                    out += ',';
                    i += separator.size();
                } else {
                    out += text[i++];
                }
            }
            return out;
        }
    }
    return text;
}

// There is no text below the first milestone or once the last one is reached. Otherwise it counts
// down to the next one, e.g. 1234 words give "8,766 to go until 10,000".
std::optional<std::string> milestoneRemainingText(std::int64_t lifetimeWords, std::string_view locale) {
    const auto reached = reachedMilestone(lifetimeWords);
    if (!reached) return std::nullopt;
    const auto next = nextMilestone(*reached);
    if (!next) return std::nullopt;
    const auto target = static_cast<std::int64_t>(*next);
    return formatMilestoneNumber(target - lifetimeWords, locale) + " to go until " +
           formatMilestoneNumber(target, locale);
}

std::string_view timeOfDaySymbol(TimeOfDayBucket bucket) {
    switch (bucket) {
        case TimeOfDayBucket::morning: return "sunrise";
        case TimeOfDayBucket::afternoon: return "sun.max";
        case TimeOfDayBucket::evening: return "sunset";
        case TimeOfDayBucket::night: return "moon.stars";
    }
    return "";
}

std::string_view timeOfDayPhrase(TimeOfDayBucket bucket) {
    // Every bucket except night uses its raw value as the phrase, e.g. evening gives "evening".
    return bucket == TimeOfDayBucket::night ? "late at night" : rawValue(bucket);
}

std::string timeOfDaySentence(TimeOfDayBucket bucket) {
    constexpr std::string_view lead = "You reach for Quon most in the ";
    // "in the late at night" is no sentence: the night line names the small hours first.
    if (bucket == TimeOfDayBucket::night) return fmt::format("{}small hours, {}.", lead, timeOfDayPhrase(bucket));
    return fmt::format("{}{}.", lead, timeOfDayPhrase(bucket));
}

std::string streakText(int currentStreak) { return fmt::format("{}-day streak", currentStreak); }

// The longest streak is shown only while the current streak is shorter than it, so a current
// streak equal to the longest gives nullopt.
std::optional<std::string> longestStreakText(int currentStreak, int longestStreak) {
    if (currentStreak >= longestStreak) return std::nullopt;
    return fmt::format("\u00B7 longest {} days", longestStreak);
}

}  // namespace parlowen
