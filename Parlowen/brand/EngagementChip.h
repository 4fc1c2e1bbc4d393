#pragma once

// What the read-aloud panel's chip announces: a word milestone the user has
// passed, or a weekly report waiting to be opened. A plain value; its host
// asks the chip provider for one and rebuilds the chip view when it changes.

#include <optional>
#include <string_view>

#include "Parlowen/brand/UsageLog.h"
#include "platform/values/Date.h"

namespace parlowen {

struct EngagementChip {
  enum class Kind { milestone, weeklyReport };

  Kind kind = Kind::weeklyReport;
  // Meaningful only for `milestone`.
  WordMilestone reached = WordMilestone::hundred;

  static EngagementChip milestone(WordMilestone m) { return {Kind::milestone, m}; }
  static EngagementChip weeklyReport() { return {Kind::weeklyReport, WordMilestone::hundred}; }

  friend bool operator==(const EngagementChip& a, const EngagementChip& b) {
    if (a.kind != b.kind) return false;
    return a.kind == Kind::weeklyReport || a.reached == b.reached;
  }
};

// The chip's title ("1,000 words!", "Your week is ready") and action text
// ("See your week", "Open report"). Fixed texts: the numbers keep their comma
// grouping whatever the user's locale.
std::string_view engagementChipTitle(const EngagementChip& chip);
std::string_view engagementChipAction(const EngagementChip& chip);

// The chip due now, if any, on the log's calendar:
// 1. the highest word milestone the lifetime words (dictation and read-aloud)
//    have reached, when the report was never opened or was last opened on a
//    day before the first stored day whose running total reached it;
// 2. else the weekly report, when the report was never opened or was last
//    opened 7 calendar days ago or more, and the last 7 days hold a recorded
//    dictation or read-aloud;
// 3. else none.
std::optional<EngagementChip> engagementChipFor(const UsageLog& log,
                                                std::optional<platform::Date> lastQuonReportOpenedAt,
                                                platform::Date now);

}  // namespace parlowen
