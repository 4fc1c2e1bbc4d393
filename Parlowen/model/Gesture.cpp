/*
 * Maps modifier hotkeys and key combinations to display text, key codes and device flag bits. It
 * also checks a candidate gesture against other gestures and against the desktop's reserved
 * combinations, and converts both kinds to and from JSON. Per-hotkey facts live in one table
 * indexed by the enum value, and key names in a second table searched by code. Decoding relies on
 * two helpers: singleCase picks the one case-name member of an object, and unsignedMember reads a
 * bounded non-negative integer. Gesture JSON nests a Hotkey or KeyCombo object under "_0" inside a
 * "hold" or "combo" member.
 */
#include "Parlowen/model/Gesture.h"

#include <array>
#include <cmath>
#include <limits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace parlowen {
namespace {

using platform::Error;
using platform::Json;
using platform::JsonErrorCode;
using platform::Result;

// Failure for any JSON value that had to be an object; the message names the type actually found,
// such as "array" or "string", and the code is typeMismatch.
Error notAnObject(const Json& found) {
    return jsonError(JsonErrorCode::typeMismatch,
                     fmt::format("Expected to decode Dictionary<String, Any> but found {} instead.", found.type_name()));
}

// The Hotkey and Gesture decoders return this both when no case-name member is found and when
// several are, so the message alone cannot tell those two apart.
Error wrongKeyCount() { return jsonError(JsonErrorCode::typeMismatch, "Invalid number of keys found, expected one."); }

// One row of per-hotkey facts: the JSON case name, the display text, the key code that
// hotkeyFromKeyCode matches, and the device flag bit.
struct HotkeyInfo {
    Hotkey hotkey;
    std::string_view name;
    std::string_view display;
    std::uint16_t keyCode;
    std::uint64_t deviceMask;
};

// Rows must stay in the declaration order of Hotkey, because info indexes this array by the enum's
// integer value.
constexpr std::array<HotkeyInfo, 6> kHotkeys{{
    {Hotkey::leftCommand, "leftCommand", "Left Super", 55, 0x8},
    {Hotkey::leftOption, "leftOption", "Left Alt", 58, 0x20},
    {Hotkey::leftControl, "leftControl", "Left Ctrl", 59, 0x1},
    {Hotkey::rightCommand, "rightCommand", "Right Super", 54, 0x10},
    {Hotkey::rightOption, "rightOption", "Right Alt", 61, 0x40},
    {Hotkey::rightControl, "rightControl", "Right Ctrl", 62, 0x2000},
}};

// Direct index with no bounds check, so only the six declared Hotkey values are valid input.
const HotkeyInfo& info(Hotkey h) { return kHotkeys[static_cast<std::size_t>(h)]; }

struct KeyNameEntry {
    std::uint16_t code;
    std::string_view name;
};

// Lookup table for keyName, searched linearly; each code appears once, and codes absent here, such
// as 10 or 52, fall back to hex text.
constexpr KeyNameEntry kKeyNames[] = {
    // letters
    {0, "A"}, {1, "S"}, {2, "D"}, {3, "F"}, {4, "H"}, {5, "G"}, {6, "Z"}, {7, "X"}, {8, "C"}, {9, "V"},
    {11, "B"}, {12, "Q"}, {13, "W"}, {14, "E"}, {15, "R"}, {16, "Y"}, {17, "T"}, {31, "O"}, {32, "U"},
    {34, "I"}, {35, "P"}, {37, "L"}, {38, "J"}, {40, "K"}, {45, "N"}, {46, "M"},
    // digits
    {18, "1"}, {19, "2"}, {20, "3"}, {21, "4"}, {22, "6"}, {23, "5"}, {25, "9"}, {26, "7"}, {28, "8"}, {29, "0"},
    // punctuation
    {24, "="}, {27, "-"}, {30, "]"}, {33, "["}, {39, "'"}, {41, ";"}, {43, ","}, {44, "/"}, {47, "."},
    {42, "\\"}, {50, "`"},
    // special keys
    {36, "Return"}, {48, "Tab"}, {49, "Space"}, {51, "Backspace"}, {53, "Esc"}, {115, "Home"}, {116, "Page Up"},
    {117, "Delete"},
    {119, "End"}, {121, "Page Down"}, {123, "Left"}, {124, "Right"}, {125, "Down"}, {126, "Up"},
    // function keys
    {122, "F1"}, {120, "F2"}, {99, "F3"}, {118, "F4"}, {96, "F5"}, {97, "F6"}, {98, "F7"}, {100, "F8"},
    {101, "F9"}, {109, "F10"}, {103, "F11"}, {111, "F12"},
};

// An unsigned integer member in [0, max]; whole numbers written with a fraction are accepted.
Result<std::uint64_t> unsignedMember(const Json& object, std::string_view key, std::uint64_t max) {
    // A missing key and an explicit null are both reported as keyNotFound.
    auto it = object.find(std::string(key));
    if (it == object.end() || it->is_null())
        return platform::fail(jsonError(JsonErrorCode::keyNotFound,
                                        fmt::format("No value associated with key \"{}\".", key)));
    const Json& v = *it;
    std::uint64_t out = 0;
    // Non-negative integers arrive here; negative ones take the next branch and always fail.
    if (v.is_number_unsigned()) {
        out = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
        return platform::fail(jsonError(JsonErrorCode::invalidValue,
                                        fmt::format("Number {} does not fit in \"{}\".", v.dump(), key)));
    } else if (v.is_number_float()) {
        const double d = v.get<double>();
        // The negated comparison rejects NaN as well as negatives, the floor test rejects 2.5
        // while letting 2.0 through as 2, and the bound is 2^64, the first value a uint64 cannot
        // hold.
        if (!(d >= 0) || d != std::floor(d) || d >= 18446744073709551616.0)
            return platform::fail(jsonError(JsonErrorCode::invalidValue,
                                            fmt::format("Number {} does not fit in \"{}\".", v.dump(), key)));
        out = static_cast<std::uint64_t>(d);
    } else {
        // Strings, booleans, arrays and objects are type mismatches rather than invalid values.
        return platform::fail(jsonError(
            JsonErrorCode::typeMismatch, fmt::format("Member \"{}\" is {}, expected a number", key, v.type_name())));
    }
    // Applies to values from both numeric branches; for keyCode the limit is 65535, so 65536 fails
    // here.
    if (out > max)
        return platform::fail(
            jsonError(JsonErrorCode::invalidValue, fmt::format("Number {} does not fit in \"{}\".", out, key)));
    return out;
}

// The one member of `object` whose name is among `names`: its index and value.
template <std::size_t N>
Result<std::pair<std::size_t, const Json*>> singleCase(const Json& object, const std::array<std::string_view, N>& names) {
    // Members whose names are not in names are skipped, and matching is exact and case-sensitive,
    // so "Hold" counts as unknown.
    if (!object.is_object()) return platform::fail(notAnObject(object));
    std::optional<std::pair<std::size_t, const Json*>> found;
    for (auto it = object.begin(); it != object.end(); ++it) {
        for (std::size_t i = 0; i < N; ++i) {
            if (it.key() != names[i]) continue;
            // A second matching member fails at once, whatever the values of either.
            if (found) return platform::fail(wrongKeyCount());
            found = std::pair<std::size_t, const Json*>{i, &it.value()};
        }
    }
    if (!found) return platform::fail(wrongKeyCount());
    // The chosen case's value must itself be an object; its own members are not inspected here.
    if (!found->second->is_object()) return platform::fail(notAnObject(*found->second));
    return *found;
}

}  // namespace

// ---- Hotkey ------------------------------------------------------------------

std::string_view caseName(Hotkey hotkey) { return info(hotkey).name; }
std::string_view displayName(Hotkey hotkey) { return info(hotkey).display; }
std::uint16_t keyCode(Hotkey hotkey) { return info(hotkey).keyCode; }
std::uint64_t deviceFlagMask(Hotkey hotkey) { return info(hotkey).deviceMask; }

// Linear scan of the six table rows; Shift and every other code not in the table yield nothing.
std::optional<Hotkey> hotkeyFromKeyCode(std::uint16_t code) {
    for (const auto& h : kHotkeys)
        if (h.keyCode == code) return h.hotkey;
    return std::nullopt;
}

Hotkey rightHandVariant(Hotkey hotkey) {
    switch (hotkey) {
        case Hotkey::leftCommand: return Hotkey::rightCommand;
        case Hotkey::leftOption: return Hotkey::rightOption;
        case Hotkey::leftControl: return Hotkey::rightControl;
        // Right-hand hotkeys fall through unchanged, so applying this twice gives the same result
        // as once.
        default: return hotkey;
    }
}

// ---- KeyCombo ----------------------------------------------------------------

std::string KeyCombo::keyName(std::uint16_t keyCode) {
    for (const auto& e : kKeyNames)
        if (e.code == keyCode) return std::string(e.name);
    // Unknown codes become "0x" plus at least two uppercase hex digits: 10 gives "0x0A", 0xABCD
    // gives "0xABCD".
    return fmt::format("0x{:02X}", keyCode);
}

std::string KeyCombo::modifierNames(std::uint64_t modifiers) {
    // Command is Super and Option is Alt on a Linux keyboard; KDE's order.
    std::string out;
    // The output order is fixed by these lines, not by bit order; the function bit and any other
    // bits are never named, so 0x900000 prints only "Super+".
    if (modifiers & ModifierFlags::command) out += "Super+";
    if (modifiers & ModifierFlags::control) out += "Ctrl+";
    if (modifiers & ModifierFlags::option) out += "Alt+";
    if (modifiers & ModifierFlags::shift) out += "Shift+";
    return out;
}

// For example, key 2 with 0x120000 (command and shift) gives "Super+Shift+D".
std::string KeyCombo::displayString() const { return modifierNames(modifiers) + keyName(keyCode); }

// ---- Gesture -----------------------------------------------------------------

std::optional<Hotkey> Gesture::hotkey() const {
    if (auto h = std::get_if<Hotkey>(&payload_)) return *h;
    return std::nullopt;
}

std::optional<KeyCombo> Gesture::keyCombo() const {
    if (auto c = std::get_if<KeyCombo>(&payload_)) return *c;
    return std::nullopt;
}

std::string Gesture::displayName() const {
    // The payload holds exactly one of the two alternatives, so when it is not a hold, keyCombo()
    // always has a value here.
    if (auto h = hotkey()) return "Hold " + std::string(parlowen::displayName(*h));
    return "Tap " + keyCombo()->displayString();
}

std::optional<std::string> Gesture::validationMessage(std::span<const Gesture> others) const {
    // The duplicate check comes first and covers holds too, so a used combination reports "already
    // used" even when it is also reserved or lacks modifiers.
    for (const auto& other : others)
        if (other == *this) return std::string("Already used by another Parlowen shortcut.");
    const auto combo = keyCombo();
    // Holds pass every remaining rule.
    if (!combo) return std::nullopt;
    if (combo->modifiers & ModifierFlags::function)
        return std::string("The Fn key can't be used. Try Super, Alt, Ctrl, or Shift.");
    // Shift alone, or no modifiers at all, lands here because shift is outside requiredMask.
    if ((combo->modifiers & ModifierFlags::requiredMask) == 0)
        return std::string("Add Super, Alt, or Ctrl — Shift alone isn't enough.");
    // Matching uses the whole modifiers word, so Super+Ctrl+Shift+3 (0x160000) is not caught by
    // the reserved Super+Shift+3 (0x120000).
    for (const auto& reserved : reservedSystemCombos())
        if (reserved == *combo) return combo->displayString() + " is reserved by the desktop.";
    return std::nullopt;
}

const std::vector<KeyCombo>& Gesture::reservedSystemCombos() {
    // Built once, on the first call. Through keyName and modifierNames these read as Super+Space,
    // Super+Tab, Super+Q, Super+W, Super+H, Super+M, Super+Alt+Esc, and Super+Shift+3, 4 and 5.
    static const std::vector<KeyCombo> combos{
        {49, 0x100000}, {48, 0x100000}, {12, 0x100000}, {13, 0x100000}, {4, 0x100000},
        {46, 0x100000}, {53, 0x180000}, {20, 0x120000}, {21, 0x120000}, {23, 0x120000},
    };
    return combos;
}

// ---- JSON --------------------------------------------------------------------

Json JsonCodec<KeyCombo>::encode(const KeyCombo& combo) {
    // Both fields are stored as unsigned JSON numbers, so the full 64-bit modifiers word survives
    // a round trip.
    Json j = Json::object();
    j["keyCode"] = combo.keyCode;
    j["modifiers"] = combo.modifiers;
    return j;
}

Result<KeyCombo> JsonCodec<KeyCombo>::decode(const Json& json) {
    // The object check runs first, so a non-object gets the type message rather than keyNotFound
    // from the member lookups.
    if (!json.is_object()) return platform::fail(notAnObject(json));
    auto code = unsignedMember(json, "keyCode", std::numeric_limits<std::uint16_t>::max());
    if (!code) return platform::fail(code.error());
    // The limit is the type's own maximum, so only sign, fraction and type can reject modifiers.
    auto mods = unsignedMember(json, "modifiers", std::numeric_limits<std::uint64_t>::max());
    if (!mods) return platform::fail(mods.error());
    // The cast cannot truncate because keyCode was bounded to 65535 above.
    return KeyCombo{static_cast<std::uint16_t>(*code), *mods};
}

Json JsonCodec<Hotkey>::encode(Hotkey hotkey) {
    Json j = Json::object();
    // The case value is an empty object; decode requires an object there but ignores its members.
    j[std::string(caseName(hotkey))] = Json::object();
    return j;
}

Result<Hotkey> JsonCodec<Hotkey>::decode(const Json& json) {
    // An element's index in this array becomes the Hotkey value on the return line, so the order
    // must match the enum declaration.
    static constexpr std::array<std::string_view, 6> kNames{"leftCommand",  "leftOption",  "leftControl",
                                                             "rightCommand", "rightOption", "rightControl"};
    auto found = singleCase(json, kNames);
    if (!found) return platform::fail(found.error());
    return static_cast<Hotkey>(found->first);
}

Json JsonCodec<Gesture>::encode(const Gesture& gesture) {
    Json inner = Json::object();
    Json j = Json::object();
    // The "_0" wrapper is written for both cases.
    if (auto h = gesture.hotkey()) {
        inner["_0"] = toJson(*h);
        j["hold"] = std::move(inner);
    } else {
        inner["_0"] = toJson(*gesture.keyCombo());
        j["combo"] = std::move(inner);
    }
    return j;
}

Result<Gesture> JsonCodec<Gesture>::decode(const Json& json) {
    static constexpr std::array<std::string_view, 2> kNames{"hold", "combo"};
    auto found = singleCase(json, kNames);
    if (!found) return platform::fail(found.error());
    const Json& inner = *found->second;
    // The case object may carry members besides "_0"; they are ignored.
    auto payload = inner.find("_0");
    if (payload == inner.end() || payload->is_null())
        return platform::fail(jsonError(JsonErrorCode::keyNotFound, "No value associated with key \"_0\"."));
    // Index 0 is "hold" in kNames; every other index is "combo".
    if (found->first == 0) {
        auto h = fromJson<Hotkey>(*payload);
        if (!h) return platform::fail(h.error());
        return Gesture::hold(*h);
    }
    auto c = fromJson<KeyCombo>(*payload);
    if (!c) return platform::fail(c.error());
    return Gesture::combo(*c);
}

}  // namespace parlowen
