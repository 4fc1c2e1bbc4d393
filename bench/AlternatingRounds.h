#pragma once

// The two sides of a ratio target take turns, round after round, each going
// first in every other round, so that the load of a shared machine falls on
// both alike; each side then reports its median round.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace bench {

struct AlternatingRounds {
    std::vector<double> first;   // seconds per round of the first side
    std::vector<double> second;  // and of the second
    std::string error;           // set when a round failed; the rounds stop there
};

// The seconds `work` takes, or nothing when it returns false (it failed).
template <class Work>
std::optional<double> timed(Work& work) {
    const auto start = std::chrono::steady_clock::now();
    if (!work()) return std::nullopt;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `count` rounds of each side; a side is a callable returning the seconds of
// its round (say, through timed), or nothing when it failed.
template <class First, class Second>
AlternatingRounds alternate(int count, First first, Second second) {
    AlternatingRounds r;
    const auto round = [&r](auto& side, std::vector<double>& times, const char* name) {
        if (const std::optional<double> seconds = side()) times.push_back(*seconds);
        else r.error = std::string("a round of the ") + name + " failed";
    };
    for (int i = 0; i < 2 * count && r.error.empty(); ++i) {
        if ((i % 2 == 0) == (i / 2 % 2 == 0)) round(first, r.first, "first side");
        else round(second, r.second, "second side");
    }
    return r;
}

inline double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// One benchmark iteration timed as the median round, with the round count and the extremes as counters.
inline void reportMedianRound(benchmark::State& state, const std::vector<double>& times) {
    for (auto _ : state) state.SetIterationTime(median(times));
    state.counters["rounds"] = static_cast<double>(times.size());
    state.counters["fastest_ms"] = *std::min_element(times.begin(), times.end()) * 1e3;
    state.counters["slowest_ms"] = *std::max_element(times.begin(), times.end()) * 1e3;
}

}  // namespace bench
