#pragma once

// What the read-aloud panel's chip announces: a word milestone the user has
// passed, or a weekly report waiting to be opened. A plain value; its host
// asks the chip provider for one and rebuilds the chip view when it changes.

#include "Parlowen/brand/UsageLog.h"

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

}  // namespace parlowen
