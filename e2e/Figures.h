#pragma once

// The suite's figures: what a road measured (seconds from the end of a
// gesture to its text, first audio of a reading, ...), kept per test in
// <build>/e2e/figures/ so the summary after the roads can put them together:
// each test's file holds what its last run measured. Tests report; they
// never fail on a figure. The summary checks the targets when asked
// (`e2e_figures --check`, which scripts/bench runs).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct FigureSpec {
    std::string key;
    std::string label;
    std::string unit;
    std::optional<double> target;  // the median must not be above it
};

// Every figure the suite reports, in the summary's order.
const std::vector<FigureSpec>& figureSpecs();

std::filesystem::path figuresFolder();

// Forgets what an earlier run of this test measured (a run that measures
// nothing leaves nothing behind).
void forgetFigures();
// Adds measured values of `key` to this test's record.
void recordFigure(const std::string& key, const std::vector<double>& values);

// Every value recorded for `key` in this run, from all tests.
std::vector<double> recordedValues(const std::filesystem::path& folder, const std::string& key);

double median(std::vector<double> values);

}  // namespace e2e
