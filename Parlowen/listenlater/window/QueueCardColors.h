#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/ui/Color.h"

namespace parlowen {

// The placeholder colour of a queue card: one of five brand colours picked
// from a text by its djb2 hash, so an item keeps its colour across launches.
struct QueueCardColors {
    // Amber, deep amber, moss, sage, coral; built once.
    static const std::array<platform::ui::Color, 5>& palette();
    // djb2 over the UTF-8 bytes (h = 5381; h = h × 33 + byte, wrapping at 2^64).
    static std::uint64_t hash(std::string_view text);
    // The empty text gives the first colour; otherwise palette()[hash mod 5].
    static const platform::ui::Color& color(std::string_view text);
};

}  // namespace parlowen
