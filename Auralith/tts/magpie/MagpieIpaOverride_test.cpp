/*
 * Table test of MagpieIpaOverride::parse: empty and unclosed overrides, adjacent overrides, and
 * space, tab or newline separators.
 */
#include "Auralith/tts/magpie/MagpieIpaOverride.h"

#include <gtest/gtest.h>

namespace auralith::MagpieIpaOverride {

// GoogleTest finds this through argument-dependent lookup, so a failing comparison prints segments
// as text("…") or ipa[…] rather than raw bytes.
void PrintTo(const Segment& s, std::ostream* os) {
    if (s.kind == Segment::Kind::text) {
        *os << "text(\"" << s.text << "\")";
        return;
    }
    *os << "ipa[";
    for (const auto& t : s.tokens) *os << t << ",";
    *os << "]";
}

namespace {

// Short builders for plain and override segments keep the case table compact.
auto T(std::string s) { return Segment::plain(std::move(s)); }
auto I(std::vector<std::string> t) { return Segment::ipa(std::move(t)); }

TEST(MagpieIpaOverrideTest, ParseTable) {
    struct Case {
        std::string input;
        std::vector<Segment> expected;
    };
    const std::vector<Case> cases{
        {"", {}},
        {" plain text\n", {T(" plain text\n")}},
        {"Hello |h ə l oʊ| world", {T("Hello "), I({"h", "ə", "l", "oʊ"}), T(" world")}},
        {"a |b", {T("a "), T("|b")}},
        {"a|b||c", {T("a"), I({"b"}), T("|c")}},
        {"a || b", {T("a "), T(" b")}},
        {"a |   | b", {T("a "), T(" b")}},
        {"||", {}},
        {"|", {T("|")}},
        {"|x  y|", {I({"x", "y"})}},
        {"|x\ty|", {I({"x", "y"})}},
        {"|x\ny|", {I({"x", "y"})}},
        {"|a||b|", {I({"a"}), I({"b"})}},
    };
    // Each input is parsed on its own, and the input is echoed when a case fails.
    for (const auto& c : cases) EXPECT_EQ(parse(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace auralith::MagpieIpaOverride
