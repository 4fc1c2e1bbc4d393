#pragma once

// What an engine card shows for each read-aloud engine, and how the card
// reads to assistive technology. Qt-free.

#include <array>
#include <string>
#include <string_view>

#include "Parlowen/model/ReadAloudEngineKind.h"

namespace parlowen {

struct EngineCardInfo {
    ReadAloudEngineKind kind;
    std::string_view symbol;
    std::string_view name;
    std::string_view badge;
};

// Every engine's card, in the engines' order.
inline constexpr auto kEngineCards = [] {
    std::array<EngineCardInfo, kReadAloudEngines.size()> cards{};
    for (std::size_t i = 0; i < cards.size(); ++i) {
        const auto& e = kReadAloudEngines[i];
        cards[i] = {e.kind, e.cardSymbol, e.cardName, e.cardBadge};
    }
    return cards;
}();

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

constexpr const EngineCardInfo& engineCardInfo(ReadAloudEngineKind kind) {
    for (const auto& card : kEngineCards)
        if (card.kind == kind) return card;
    return kEngineCards[0];
}

// The name, ", " and the badge.
std::string engineCardAccessibilityLabel(ReadAloudEngineKind kind);
// "Tap to select <name> as the read-aloud engine."
std::string engineCardAccessibilityHint(ReadAloudEngineKind kind);

}  // namespace parlowen
