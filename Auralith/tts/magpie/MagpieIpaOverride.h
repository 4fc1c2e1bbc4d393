#pragma once

// Inline pronunciation: model tokens written between vertical bars, as in
// "call |n ɪ k| now", are cut out of the text so they can be mapped to ids
// directly. There is no escape for a literal bar.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace auralith::MagpieIpaOverride {

struct Segment {
    enum class Kind { text, ipa };
    Kind kind = Kind::text;
    // The plain text exactly as written (kind text).
    std::string text;
    // The non-empty token list (kind ipa).
    std::vector<std::string> tokens;

    static Segment plain(std::string value) { return {Kind::text, std::move(value), {}}; }
    static Segment ipa(std::vector<std::string> tokens) { return {Kind::ipa, {}, std::move(tokens)}; }
    friend bool operator==(const Segment&, const Segment&) = default;
};

// The text and override segments in text order. An unclosed bar and what
// follows it stay plain text.
std::vector<Segment> parse(std::string_view text);

}  // namespace auralith::MagpieIpaOverride
