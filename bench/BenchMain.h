#pragma once

// Targets of a run. A ratio compares two benchmarks of the same run (real
// time per iteration of `subject` divided by that of `baseline` must stay at
// or below `maxRatio`), so the machine's speed cancels out; a budget bounds
// one benchmark's real time per iteration in seconds, for what a user waits
// for whatever it is compared with. After the run the main checks each
// target unless PARLOWEN_BENCH_BRIEF is set, when the benchmarks only have to
// compile and run.

#include <string>

namespace bench {

struct RatioTarget {
    std::string subject;
    std::string baseline;
    double maxRatio;
};

struct Budget {
    std::string benchmark;
    double maxSeconds;
};

// Register a target at static-initialisation time; return a dummy for that purpose.
bool addRatioTarget(std::string subject, std::string baseline, double maxRatio);
bool addBudget(std::string benchmark, double maxSeconds);

}  // namespace bench

#define PARLOWEN_BENCH_CONCAT_(a, b) a##b
#define PARLOWEN_BENCH_CONCAT(a, b) PARLOWEN_BENCH_CONCAT_(a, b)
#define PARLOWEN_RATIO_TARGET(subject, baseline, maxRatio)                                \
    static const bool PARLOWEN_BENCH_CONCAT(parlowenRatioTarget_, __LINE__) =             \
        ::bench::addRatioTarget(subject, baseline, maxRatio)
#define PARLOWEN_BUDGET(benchmark, maxSeconds)                                        \
    static const bool PARLOWEN_BENCH_CONCAT(parlowenBudget_, __LINE__) =              \
        ::bench::addBudget(benchmark, maxSeconds)
