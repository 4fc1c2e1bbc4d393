/*
 * Pins the exact JSON text and acceptance rules of the gesture decoders, the hotkey and key-name
 * tables, display strings, equality and hashing, and the order of validation messages.
 * Table-driven tests loop over rows and attach the input to each failed expectation so a failing
 * row can be found. JSON text goes through platform::decodeJson before fromJson, and encoded()
 * yields the compact text compared here.
 */
#include "Parlowen/model/Gesture.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include <nlohmann/json.hpp>

#include "Parlowen/model/testing/JsonForm.h"
#include "platform/values/Json.h"

namespace {

using parlowen::Gesture;
using parlowen::Hotkey;
using parlowen::KeyCombo;
using parlowen::PressStyle;
using parlowen::testing::encoded;
using platform::Json;

// Text that fails to parse is reported as a test failure tagged with that text before decoding is
// attempted.
platform::Result<Gesture> decodeGesture(std::string_view text) {
    auto json = platform::decodeJson(text);
    EXPECT_TRUE(json.has_value()) << text;
    return parlowen::fromJson<Gesture>(*json);
}

// Used only with well-formed literals below.
platform::Result<Hotkey> decodeHotkey(std::string_view text) {
    return parlowen::fromJson<Hotkey>(*platform::decodeJson(text));
}

TEST(GestureJson, WritesTheExactCompactForms) {
    // 0x120000 is written in decimal as 1179648, with keyCode first.
    EXPECT_EQ(encoded(Gesture::combo(2, 0x120000)), R"({"combo":{"_0":{"keyCode":2,"modifiers":1179648}}})");
    EXPECT_EQ(encoded(Gesture::hold(Hotkey::rightOption)), R"({"hold":{"_0":{"rightOption":{}}}})");
    // Both fields at their extremes: the largest 64-bit modifiers word is written as an unsigned
    // integer with no loss.
    EXPECT_EQ(*platform::encodeJson(parlowen::toJson(KeyCombo{65535, 0xFFFFFFFFFFFFFFFFull})),
              R"({"keyCode":65535,"modifiers":18446744073709551615})");
    EXPECT_EQ(*platform::encodeJson(parlowen::toJson(PressStyle::holdToTalk)), R"("holdToTalk")");
}

TEST(GestureJson, EveryGestureSurvivesARoundTrip) {
    std::vector<Gesture> all;
    // Casts 0 through 5 cover every declared Hotkey.
    for (int h = 0; h < 6; ++h) all.push_back(Gesture::hold(static_cast<Hotkey>(h)));
    // Combination edges: all zeros, both fields at their maximum, and a reserved combination,
    // since encoding does no validation.
    all.push_back(Gesture::combo(0, 0));
    all.push_back(Gesture::combo(65535, 0xFFFFFFFFFFFFFFFFull));
    all.push_back(Gesture::combo(53, 0x180000));
    for (const auto& g : all) {
        auto back = decodeGesture(encoded(g));
        ASSERT_TRUE(back.has_value()) << encoded(g);
        EXPECT_EQ(*back, g) << encoded(g);
    }
}

TEST(GestureJson, ReadingRules) {
    // Each row is JSON text plus either the gesture it must decode to or nothing for a failure;
    // message pins the description only where set, and then the typeMismatch code too.
    struct Case {
        const char* json;
        std::optional<Gesture> expected;  // nothing: must fail
        const char* message = nullptr;    // the failure's description, when pinned
    };
    const char* kWrongCount = "Invalid number of keys found, expected one.";
    // The first four rows show that unknown members at either level are ignored, member order is
    // free, and 2.0 reads as 2. The wrong-count rows cover two cases at once, no case, a case in
    // the wrong letter case, and "hold" whose inner Hotkey object is empty. The rest fail for a
    // missing modifiers, keyCode above 65535, a negative or fractional number, a string number, a
    // missing "_0", a case value that is not an object, and a top level that is not an object.
    const Case cases[] = {
        {R"({"hold":{"_0":{"rightOption":{}}},"note":1})", Gesture::hold(Hotkey::rightOption)},
        {R"({"hold":{"_0":{"rightOption":{}},"extra":true}})", Gesture::hold(Hotkey::rightOption)},
        {R"({"combo":{"_0":{"modifiers":1179648,"keyCode":2}}})", Gesture::combo(2, 0x120000)},
        {R"({"combo":{"_0":{"keyCode":2.0,"modifiers":1179648}}})", Gesture::combo(2, 0x120000)},
        {R"({"hold":{"_0":{"rightOption":{}}},"combo":{"_0":{"keyCode":2,"modifiers":1179648}}})", std::nullopt,
         kWrongCount},
        {R"({})", std::nullopt, kWrongCount},
        {R"({"Hold":{"_0":{"rightOption":{}}}})", std::nullopt, kWrongCount},
        {R"({"hold":{"_0":{}}})", std::nullopt, kWrongCount},
        {R"({"combo":{"_0":{"keyCode":2}}})", std::nullopt},
        {R"({"combo":{"_0":{"keyCode":65536,"modifiers":0}}})", std::nullopt},
        {R"({"combo":{"_0":{"keyCode":-1,"modifiers":0}}})", std::nullopt},
        {R"({"combo":{"_0":{"keyCode":2.5,"modifiers":0}}})", std::nullopt},
        {R"({"combo":{"_0":{"keyCode":"2","modifiers":0}}})", std::nullopt},
        {R"({"combo":{"keyCode":2,"modifiers":0}})", std::nullopt},
        {R"({"hold":"rightOption"})", std::nullopt},
        {R"("hold")", std::nullopt},
        {R"([])", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = decodeGesture(c.json);
        if (c.expected) {
            ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error().description;
            EXPECT_EQ(*got, *c.expected) << c.json;
        } else {
            ASSERT_FALSE(got.has_value()) << c.json;
            if (c.message) {
                EXPECT_EQ(got.error().description, c.message) << c.json;
                // Every pinned message here comes from wrongKeyCount, hence one fixed code.
                EXPECT_EQ(got.error().caseName, "typeMismatch") << c.json;
            }
        }
    }
}

TEST(GestureJson, HotkeyReadingRules) {
    // Two valid case names in one object fail even though each alone would decode.
    auto twoKeys = decodeHotkey(R"({"rightOption":{},"leftOption":{}})");
    ASSERT_FALSE(twoKeys.has_value());
    EXPECT_EQ(twoKeys.error().description, "Invalid number of keys found, expected one.");
    // The case value's own members are not read, and unknown members before the case are skipped.
    EXPECT_EQ(decodeHotkey(R"({"rightOption":{"x":1}})").value(), Hotkey::rightOption);
    EXPECT_EQ(decodeHotkey(R"({"note":1,"leftCommand":{}})").value(), Hotkey::leftCommand);
    // A case value that is not an object fails, and so does an unknown case name, which leaves no
    // match.
    EXPECT_FALSE(decodeHotkey(R"({"rightOption":1})").has_value());
    EXPECT_FALSE(decodeHotkey(R"({"rightShift":{}})").has_value());
}

TEST(GestureJson, PressStyleAcceptsOnlyItsRawValues) {
    // Only the exact case name is accepted; the wrong letter case and a number both fail.
    EXPECT_EQ(parlowen::fromJson<PressStyle>(Json("tapToToggle")).value(), PressStyle::tapToToggle);
    EXPECT_FALSE(parlowen::fromJson<PressStyle>(Json("TapToToggle")).has_value());
    EXPECT_FALSE(parlowen::fromJson<PressStyle>(Json(1)).has_value());
}

TEST(Hotkey, Table) {
    struct Row {
        Hotkey hotkey;
        const char* display;
        std::uint16_t code;
        std::uint64_t mask;
    };
    // The expected values repeat the production table, so a changed code or mask must be changed
    // in both places.
    const Row rows[] = {
        {Hotkey::leftCommand, "Left Super", 55, 0x8},   {Hotkey::leftOption, "Left Alt", 58, 0x20},
        {Hotkey::leftControl, "Left Ctrl", 59, 0x1},   {Hotkey::rightCommand, "Right Super", 54, 0x10},
        {Hotkey::rightOption, "Right Alt", 61, 0x40},  {Hotkey::rightControl, "Right Ctrl", 62, 0x2000},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(parlowen::displayName(r.hotkey), r.display);
        EXPECT_EQ(parlowen::keyCode(r.hotkey), r.code);
        EXPECT_EQ(parlowen::deviceFlagMask(r.hotkey), r.mask);
        EXPECT_EQ(parlowen::hotkeyFromKeyCode(r.code), r.hotkey);
    }
    // Neighbouring codes with no hotkey row, plus two letter codes, must map to nothing.
    for (std::uint16_t none : {56, 57, 60, 63, 0, 2})
        EXPECT_FALSE(parlowen::hotkeyFromKeyCode(none).has_value()) << none;
    EXPECT_EQ(parlowen::rightHandVariant(Hotkey::leftOption), Hotkey::rightOption);
    EXPECT_EQ(parlowen::rightHandVariant(Hotkey::leftCommand), Hotkey::rightCommand);
    EXPECT_EQ(parlowen::rightHandVariant(Hotkey::leftControl), Hotkey::rightControl);
    // Right-hand keys map to themselves.
    EXPECT_EQ(parlowen::rightHandVariant(Hotkey::rightControl), Hotkey::rightControl);
}

TEST(KeyCombo, KeyNames) {
    // The last four rows are codes not in the name table: the hex fallback pads to two digits but
    // grows to four for 0xABCD.
    const std::pair<std::uint16_t, const char*> rows[] = {
        {0, "A"},      {2, "D"},     {45, "N"},    {46, "M"},  {22, "6"},  {23, "5"},   {29, "0"},
        {24, "="},     {42, "\\"},   {50, "`"},    {39, "'"},  {36, "Return"},  {48, "Tab"},   {49, "Space"},
        {51, "Backspace"},     {53, "Esc"},  {117, "Delete"},   {126, "Up"}, {122, "F1"}, {120, "F2"}, {111, "F12"},
        {10, "0x0A"},  {52, "0x34"}, {200, "0xC8"}, {0xABCD, "0xABCD"},
    };
    for (const auto& [code, name] : rows) EXPECT_EQ(KeyCombo::keyName(code), name) << code;
}

TEST(KeyCombo, DisplayString) {
    // Names always come in Super, Ctrl, Alt, Shift order whatever the bits; the Fn bit 0x800000
    // prints nothing, and zero modifiers leave only the key name.
    const std::tuple<std::uint16_t, std::uint64_t, const char*> rows[] = {
        {2, 0x120000, "Super+Shift+D"},  {1, 0x60000, "Ctrl+Shift+S"},     {53, 0x180000, "Super+Alt+Esc"},
        {2, 0x1E0000, "Super+Ctrl+Alt+Shift+D"}, {10, 0x100000, "Super+0x0A"}, {2, 0x800000 | 0x100000, "Super+D"},
        {49, 0, "Space"},
    };
    for (const auto& [code, mods, text] : rows) EXPECT_EQ((KeyCombo{code, mods}.displayString()), text);
}

TEST(Gesture, DisplayNameAndEquality) {
    EXPECT_EQ(Gesture::hold(Hotkey::rightOption).displayName(), "Hold Right Alt");
    EXPECT_EQ(Gesture::combo(2, 0x120000).displayName(), "Tap Super+Shift+D");

    EXPECT_EQ(Gesture::combo(2, 0x120000), Gesture::combo(2, 0x120000));
    // The Fn bit changes equality even though it changes no display text.
    EXPECT_NE(Gesture::combo(2, 0x120000), Gesture::combo(2, 0x120000 | 0x800000));  // whole word compared
    EXPECT_NE(Gesture::hold(Hotkey::leftOption), Gesture::hold(Hotkey::rightOption));
    // A hold never equals a combination, even one on the hold key's own code.
    EXPECT_NE(Gesture::hold(Hotkey::rightOption), Gesture::combo(61, 0x40));

    // Uses the std::hash specialisation; the two equal combinations collapse, leaving two entries.
    std::unordered_set<Gesture> set{Gesture::combo(2, 0x120000), Gesture::combo(2, 0x120000),
                                    Gesture::hold(Hotkey::rightOption)};
    EXPECT_EQ(set.size(), 2u);
}

TEST(Gesture, ValidationRulesInOrder) {
    // The three gestures already in use: Super+Shift+3, which is also reserved, Shift+A, which
    // lacks a required modifier, and a hold.
    const std::vector<Gesture> others{Gesture::combo(20, 0x120000), Gesture::combo(0, 0x20000),
                                      Gesture::hold(Hotkey::rightOption)};
    const char* kUsed = "Already used by another Parlowen shortcut.";
    const char* kFunction = "The Fn key can't be used. Try Super, Alt, Ctrl, or Shift.";
    const char* kShift = "Add Super, Alt, or Ctrl — Shift alone isn't enough.";
    // Candidates equal to an entry of others get the used message first. 0x900000 is Fn plus Super
    // and is still rejected for Fn, and combination 0,0 has no modifiers at all. Of the last six,
    // the first four are reserved entries with one modifier bit added or removed, and none of the
    // six is reserved.
    const std::pair<Gesture, std::optional<std::string>> rows[] = {
        // rule 1 wins over reserved and over missing modifiers
        {Gesture::combo(20, 0x120000), kUsed},
        {Gesture::combo(0, 0x20000), kUsed},
        {Gesture::hold(Hotkey::rightOption), kUsed},
        // holds need nothing else, left-hand ones included
        {Gesture::hold(Hotkey::leftOption), std::nullopt},
        // Function before missing modifiers
        {Gesture::combo(2, 0x800000), kFunction},
        {Gesture::combo(2, 0x900000), kFunction},
        {Gesture::combo(0, 0), kShift},
        // reserved: exact match only
        {Gesture::combo(21, 0x120000), "Super+Shift+4 is reserved by the desktop."},
        {Gesture::combo(49, 0x100000), "Super+Space is reserved by the desktop."},
        {Gesture::combo(53, 0x180000), "Super+Alt+Esc is reserved by the desktop."},
        {Gesture::combo(20, 0x160000), std::nullopt},
        {Gesture::combo(12, 0x120000), std::nullopt},
        {Gesture::combo(49, 0x140000), std::nullopt},
        {Gesture::combo(20, 0x100000), std::nullopt},
        {Gesture::combo(2, 0x120000), std::nullopt},
    };
    // Each failure is labelled with the candidate's display name.
    for (const auto& [candidate, expected] : rows)
        EXPECT_EQ(candidate.validationMessage(others), expected) << candidate.displayName();
    // Without the others: Shift+A lacks Super/Alt/Ctrl and Super+Shift+3 is reserved.
    EXPECT_EQ(Gesture::combo(0, 0x20000).validationMessage({}), kShift);
    // With no others, the reserved check is reached for a combination reported as used above.
    EXPECT_EQ(Gesture::combo(20, 0x120000).validationMessage({}), "Super+Shift+3 is reserved by the desktop.");
}

TEST(Gesture, ReservedCombosInOrder) {
    const std::vector<KeyCombo> expected{
        {49, 0x100000}, {48, 0x100000}, {12, 0x100000}, {13, 0x100000}, {4, 0x100000},
        {46, 0x100000}, {53, 0x180000}, {20, 0x120000}, {21, 0x120000}, {23, 0x120000},
    };
    // Compares contents and order, so reordering the production list fails here.
    EXPECT_EQ(Gesture::reservedSystemCombos(), expected);
}

}  // namespace
