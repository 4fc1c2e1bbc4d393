/*
 * Turns a run's recorded results into one line per benchmark error, ratio target and budget,
 * marking which lines fail; any failed line sets the exit status to 1. whyNotMeasured tells apart
 * a benchmark with a time, one that reported an error, and one found in neither map. evaluate uses
 * it to separate measured targets from unmeasured ones, and the filtered option decides whether an
 * unmeasured one is skipped or failed. Error lines come first and are written even in brief mode.
 */
#include "bench/BenchOutcome.h"

#include <fmt/core.h>

namespace bench {
namespace {

// Why `name` has no time, or "" when it has one.
std::string whyNotMeasured(const RunResults& results, const std::string& name) {
    // A recorded time wins: a name with a time returns "" even if it also has an error.
    if (results.timePerIteration.contains(name)) return {};
    if (auto e = results.errors.find(name); e != results.errors.end()) return name + " failed: " + e->second;
    return name + " did not run";
}

}  // namespace

Outcome evaluate(const std::vector<RatioTarget>& targets, const std::vector<Budget>& budgets,
                 const RunResults& results, EvaluateOptions options) {
    Outcome out;
    auto add = [&](std::string text, bool failed) {
        out.lines.push_back({std::move(text), failed});
        if (failed) out.exitStatus = 1;
    };

    for (const auto& [name, message] : results.errors) add(fmt::format("benchmark {}: ERROR: {}", name, message), true);
    // Brief mode stops after the error lines, so its exit status reflects benchmark errors only.
    if (options.brief) return out;

    for (const auto& t : targets) {
        const std::string subjectWhy = whyNotMeasured(results, t.subject);
        const std::string baselineWhy = whyNotMeasured(results, t.baseline);
        if (!subjectWhy.empty() || !baselineWhy.empty()) {
            auto ran = [&](const std::string& name) {
                return results.timePerIteration.contains(name) || results.errors.contains(name);
            };
            // Skipped only when neither side ran at all; if one side ran and the other did not,
            // the target fails as not measured.
            if (options.filtered && !ran(t.subject) && !ran(t.baseline)) {
                add(fmt::format("target {} / {}: skipped (filtered out)", t.subject, t.baseline), false);
                continue;
            }
            std::string why = subjectWhy;
            // When both sides are missing, the two reasons are joined with "; ".
            if (!baselineWhy.empty()) why += (why.empty() ? "" : "; ") + baselineWhy;
            add(fmt::format("target {} / {}: NOT MEASURED ({})", t.subject, t.baseline, why), true);
            continue;
        }
        // For example, a subject at 0.006 s and a baseline at 0.004 s give 1.50, which passes a
        // maxRatio of 1.5 because the check is at most, not below.
        const double ratio = results.timePerIteration.at(t.subject) / results.timePerIteration.at(t.baseline);
        const bool ok = ratio <= t.maxRatio;
        add(fmt::format("target {} / {} = {:.2f} (at most {:.2f}): {}", t.subject, t.baseline, ratio, t.maxRatio,
                        ok ? "ok" : "MISSED"),
            !ok);
    }
    for (const auto& b : budgets) {
        if (const std::string why = whyNotMeasured(results, b.benchmark); !why.empty()) {
            // Under a filter, a budget is skipped unless its benchmark errored. That error already
            // produced a failing line above, so an errored budget yields two failing lines.
            if (options.filtered && !results.errors.contains(b.benchmark)) {
                add(fmt::format("budget {}: skipped (filtered out)", b.benchmark), false);
                continue;
            }
            add(fmt::format("budget {}: NOT MEASURED ({})", b.benchmark, why), true);
            continue;
        }
        const double seconds = results.timePerIteration.at(b.benchmark);
        const bool ok = seconds <= b.maxSeconds;
        // {:.3g} keeps three significant digits, so 0.0123456 s prints as 0.0123.
        add(fmt::format("budget {} = {:.3g} s (at most {:.3g} s): {}", b.benchmark, seconds, b.maxSeconds,
                        ok ? "ok" : "MISSED"),
            !ok);
    }
    return out;
}

}  // namespace bench
