#pragma once

// Walking a text by user-perceived characters, with a shortcut for ASCII
// text (where each byte is a character, and CR LF one pair), which is what
// the StyleTTS2 front end sees almost always.

#include <string_view>

#include "Auralith/tts/TtsCore.h"

namespace auralith::styletts2detail {

inline bool isAscii(std::string_view text) {
    for (const unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

// visit(std::string_view character) for each character in order.
template <class Visit>
void forEachCharacter(std::string_view text, Visit&& visit) {
    if (isAscii(text)) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const std::size_t length = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
            visit(text.substr(i, length));
            i += length - 1;
        }
        return;
    }
    for (const auto character : characters(text)) visit(character);
}

}  // namespace auralith::styletts2detail
