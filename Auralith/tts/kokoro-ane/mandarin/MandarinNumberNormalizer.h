#pragma once

// Rewrites digits, numeric dates, clock times, currency amounts, percentages
// and fractions of a text as Chinese words, so the Mandarin front end reads
// them. Text in, text out; no state.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/Regex.h"

namespace auralith {

struct MandarinNumberNormalizer {
    struct Rule {
        platform::text::Regex pattern;
        // Group texts in order (group 0 the whole match; "" for a group that took no part).
        std::function<std::string(const std::vector<std::string_view>& groups)> reading;
    };
    // The fourteen rules, in the order they are applied.
    static const std::vector<Rule>& rules();

    static std::string normalize(std::string_view text);

    static std::string readInteger(std::int64_t value);
    static std::string readGroup(int value, bool leading);
    static std::string readDigits(std::string_view digits);
    static std::string readDecimal(std::string_view text);
    static std::string readIntegerText(std::string_view digits);
    static std::string applyRule(const Rule& rule, std::string_view text);
};

}  // namespace auralith
