/*
 * Table-driven tests of `evaluate`: each case gives the benchmark times and errors by name, plus
 * options, then checks the exit status and a phrase in the failed lines. Two suites share
 * `OutcomeCase`: one checks a ratio target through the three-argument `evaluate`, the other checks
 * a per-benchmark budget through the four-argument one. Failed lines are joined with newlines, so
 * one substring search covers them all.
 */
#include "bench/BenchOutcome.h"

#include <gtest/gtest.h>

namespace bench {
namespace {

// Fast may take at most half of Slow's time: 1.0 against 2.0 gives exactly 0.5 and passes, while
// 1.5 against 2.0 gives 0.75 and misses.
const std::vector<RatioTarget> kTarget{{"Fast", "Slow", 0.5}};

struct OutcomeCase {
    const char* name;
    RunResults results;
    EvaluateOptions options;
    int exitStatus;
    // Matched as a substring of the joined failed lines, so it may be just part of one line.
    std::string reason;  // in a failed line, or "" when no line failed
};

// Lets gtest print a case by its name instead of dumping its bytes when a parameter fails.
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class BenchRunOutcome : public testing::TestWithParam<OutcomeCase> {};

TEST_P(BenchRunOutcome, GivesTheExitStatusAndSaysWhy) {
    const OutcomeCase& c = GetParam();
    // Only ratio targets here, with no budgets.
    const Outcome out = evaluate(kTarget, c.results, c.options);
    EXPECT_EQ(out.exitStatus, c.exitStatus);
    std::string failed;
    // Lines that passed are ignored; only the text of failed lines is checked.
    for (const auto& line : out.lines)
        if (line.failed) failed += line.text + "\n";
    // An empty reason means no line may fail at all, checked by exact equality.
    if (c.reason.empty())
        EXPECT_EQ(failed, "");
    else
        EXPECT_NE(failed.find(c.reason), std::string::npos) << failed;
}

// `brief` skips the ratio check but still fails on errors. `filtered` leaves out targets where
// none of the benchmarks ran, but not one where only half ran. When nothing ran, both missing
// names are joined by "; ".
INSTANTIATE_TEST_SUITE_P(
    Table, BenchRunOutcome,
    testing::Values(
        OutcomeCase{"met", {{{"Fast", 0.5}, {"Slow", 2.0}}, {}}, {}, 0, ""},
        OutcomeCase{"met at exactly the ratio", {{{"Fast", 1.0}, {"Slow", 2.0}}, {}}, {}, 0, ""},
        OutcomeCase{"missed", {{{"Fast", 1.5}, {"Slow", 2.0}}, {}}, {}, 1, "= 0.75 (at most 0.50): MISSED"},
        OutcomeCase{"not measured: the subject never ran", {{{"Slow", 2.0}}, {}}, {}, 1,
                    "NOT MEASURED (Fast did not run)"},
        OutcomeCase{"not measured: the baseline could not run",
                    {{{"Fast", 1.0}}, {{"Slow", "the curl command is not installed"}}}, {}, 1,
                    "NOT MEASURED (Slow failed: the curl command is not installed)"},
        OutcomeCase{"errored outside any target", {{{"Fast", 1.0}, {"Slow", 2.0}}, {{"Steady", "allocates in steady state: 3"}}},
                    {}, 1, "benchmark Steady: ERROR: allocates in steady state: 3"},
        OutcomeCase{"brief: a missed ratio is not checked", {{{"Fast", 3.0}, {"Slow", 2.0}}, {}}, {.brief = true}, 0, ""},
        OutcomeCase{"brief: an error still fails", {{{"Fast", 1.0}}, {{"Slow", "resident memory grew by 9 MB"}}},
                    {.brief = true}, 1, "benchmark Slow: ERROR: resident memory grew by 9 MB"},
        OutcomeCase{"filtered: a target whose benchmarks did not run is left out", {{{"Other", 1.0}}, {}},
                    {.filtered = true}, 0, ""},
        OutcomeCase{"filtered: half a target is still not measured", {{{"Fast", 1.0}}, {}}, {.filtered = true}, 1,
                    "NOT MEASURED (Slow did not run)"},
        OutcomeCase{"nothing ran at all", {}, {}, 1, "NOT MEASURED (Fast did not run; Slow did not run)"}));

// A budget bounds one benchmark's own time, in seconds per iteration.
const std::vector<Budget> kBudget{{"Render", 2.0}};

class BenchBudgetOutcome : public testing::TestWithParam<OutcomeCase> {};

TEST_P(BenchBudgetOutcome, GivesTheExitStatusAndSaysWhy) {
    const OutcomeCase& c = GetParam();
    // No ratio targets, so only `kBudget` decides the outcome.
    const Outcome out = evaluate({}, kBudget, c.results, c.options);
    EXPECT_EQ(out.exitStatus, c.exitStatus);
    std::string failed;
    for (const auto& line : out.lines)
        if (line.failed) failed += line.text + "\n";
    if (c.reason.empty())
        EXPECT_EQ(failed, "");
    else
        EXPECT_NE(failed.find(c.reason), std::string::npos) << failed;
}

// The budget is inclusive, so 2.0 against 2.0 passes. The message for 2.5 prints the budget as "2
// s". `filtered` does not excuse a benchmark that ran and failed.
INSTANTIATE_TEST_SUITE_P(
    Table, BenchBudgetOutcome,
    testing::Values(
        OutcomeCase{"within", {{{"Render", 1.5}}, {}}, {}, 0, ""},
        OutcomeCase{"at exactly the budget", {{{"Render", 2.0}}, {}}, {}, 0, ""},
        OutcomeCase{"over", {{{"Render", 2.5}}, {}}, {}, 1, "budget Render = 2.5 s (at most 2 s): MISSED"},
        OutcomeCase{"not measured: it never ran", {{{"Other", 1.0}}, {}}, {}, 1,
                    "budget Render: NOT MEASURED (Render did not run)"},
        OutcomeCase{"not measured: it could not run", {{}, {{"Render", "no voice installed"}}}, {}, 1,
                    "NOT MEASURED (Render failed: no voice installed)"},
        OutcomeCase{"brief: an overrun is not checked", {{{"Render", 9.0}}, {}}, {.brief = true}, 0, ""},
        OutcomeCase{"filtered: a budget whose benchmark did not run is left out", {{{"Other", 1.0}}, {}},
                    {.filtered = true}, 0, ""},
        OutcomeCase{"filtered: a benchmark that ran and failed still fails", {{}, {{"Render", "no voice installed"}}},
                    {.filtered = true}, 1, "NOT MEASURED (Render failed: no voice installed)"}));

}  // namespace
}  // namespace bench
