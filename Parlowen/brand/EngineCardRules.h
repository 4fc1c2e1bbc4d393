#pragma once

// How the engine cards are laid out and how a card reads to assistive
// technology; what a card shows is its engine's row (cardSymbol, cardName,
// cardBadge). Qt-free.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "Parlowen/model/ReadAloudEngineKind.h"

namespace parlowen {

namespace detail {
constexpr std::size_t engineCount(bool cloud) {
    std::size_t n = 0;
    for (const auto& e : kReadAloudEngines) n += e.cloud == cloud ? 1 : 0;
    return n;
}
template <bool cloud>
constexpr auto enginesWhereCloudIs() {
    std::array<ReadAloudEngineKind, engineCount(cloud)> kinds{};
    std::size_t n = 0;
    for (const auto& e : kReadAloudEngines)
        if (e.cloud == cloud) kinds[n++] = e.kind;
    return kinds;
}
}  // namespace detail

// The two rows the Read-Aloud tab lays the cards out in.
inline constexpr auto kOnDeviceEngineCards = detail::enginesWhereCloudIs<false>();
inline constexpr auto kCloudEngineCards = detail::enginesWhereCloudIs<true>();

// The badge, followed by " · " and the size of the engine's download when
// there is one ("Free · On-device · 92 MB").
std::string engineCardBadge(ReadAloudEngineKind kind, const std::optional<std::string>& downloadSize = std::nullopt);
// The name, ", " and the badge.
std::string engineCardAccessibilityLabel(ReadAloudEngineKind kind,
                                         const std::optional<std::string>& downloadSize = std::nullopt);
// "Tap to select <name> as the read-aloud engine."
std::string engineCardAccessibilityHint(ReadAloudEngineKind kind);

}  // namespace parlowen
