/*
 * Picks a queue card's placeholder colour by hashing its text into a fixed five-entry palette, so
 * equal texts always get the same colour. The palette is a function-local static, built on first
 * use and shared by every call.
 */
#include "Parlowen/listenlater/window/QueueCardColors.h"

#include "Parlowen/services/look/BrandColors.h"

namespace parlowen {

const std::array<platform::ui::Color, 5>& QueueCardColors::palette() {
    static const std::array<platform::ui::Color, 5> colors{brandAmber(), brandAmberDeep(), brandMoss(), brandSage(),
                                                           brandCoral()};
    return colors;
}

std::uint64_t QueueCardColors::hash(std::string_view text) {
    std::uint64_t h = 5381;
    for (unsigned char byte : text) h = h * 33 + byte;
    return h;
}

const platform::ui::Color& QueueCardColors::color(std::string_view text) {
    if (text.empty()) return palette()[0];
    // The remainder is taken on the unsigned 64-bit hash, so a hash that has wrapped around still
    // gives an index from 0 to 4.
    return palette()[hash(text) % palette().size()];
}

}  // namespace parlowen
