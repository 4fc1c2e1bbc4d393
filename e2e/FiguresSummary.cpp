// e2e_figures: the summary of the suite's figures, as each road's last run
// measured them.
//
//   e2e_figures            prints them (CTest runs it after the roads)
//   e2e_figures --check    the same, and fails when a figure with a target
//                          was not measured or misses its target

#include <cstdio>
#include <string>

#include <fmt/core.h>

#include "e2e/Figures.h"

int main(int argc, char** argv) {
    const bool check = argc > 1 && std::string(argv[1]) == "--check";
    const auto folder = e2e::figuresFolder();
    int missed = 0;
    fmt::print("end-to-end figures ({})\n", folder.string());
    for (const auto& spec : e2e::figureSpecs()) {
        const auto values = e2e::recordedValues(folder, spec.key);
        std::string line = fmt::format("  {:<46}", spec.label);
        if (values.empty()) {
            line += "not measured";
            if (spec.target) ++missed;
        } else {
            const double m = e2e::median(values);
            line += fmt::format("{:.3g} {}{}", m, spec.unit,
                                values.size() > 1 ? fmt::format(" (median of {})", values.size()) : "");
            if (spec.target) {
                const bool met = m <= *spec.target;
                line += fmt::format("   target <= {:.3g} {}: {}", *spec.target, spec.unit, met ? "met" : "MISSED");
                if (!met) ++missed;
            }
        }
        fmt::print("{}\n", line);
    }
    if (check && missed) {
        fmt::print(stderr, "e2e figures: {} target(s) missed or not measured\n", missed);
        return 1;
    }
    return 0;
}
