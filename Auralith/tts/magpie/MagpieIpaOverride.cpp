/*
 * Splits text at vertical bars into plain and override segments in order, turning each closed
 * override into its whitespace-separated tokens.
 */
#include "Auralith/tts/magpie/MagpieIpaOverride.h"

#include "platform/text/Unicode.h"

namespace auralith::MagpieIpaOverride {

std::vector<Segment> parse(std::string_view text) {
    if (text.find('|') == std::string_view::npos) {
        if (text.empty()) return {};
        return {Segment::plain(std::string(text))};
    }
    std::vector<Segment> out;
    std::string buffer;
    bool inOverride = false;
    // "|" is ASCII, so it never occurs inside a multi-byte sequence.
    for (char c : text) {
        if (c != '|') {
            buffer += c;
            continue;
        }
        // Every bar ends the current run, and an empty run emits nothing, so "||" yields no
        // segment.
        if (!inOverride) {
            if (!buffer.empty()) out.push_back(Segment::plain(buffer));
        } else {
            std::vector<std::string> tokens;
            for (auto word : platform::text::whiteSpaceSeparatedWords(buffer)) tokens.emplace_back(word);
            if (!tokens.empty()) out.push_back(Segment::ipa(std::move(tokens)));
        }
        buffer.clear();
        inOverride = !inOverride;
    }
    // An open override is put back as plain text with its bar: "a|b||c" ends with plain "|c".
    if (inOverride) out.push_back(Segment::plain("|" + buffer));
    else if (!buffer.empty()) out.push_back(Segment::plain(buffer));
    return out;
}

}  // namespace auralith::MagpieIpaOverride
