/*
 * Turns a gesture into the keycap labels its badge draws. A hold gives one cap that names the
 * key's side, and a combination gives one cap per set modifier and then the key's own name.
 */
#include "Parlowen/dictation/HotkeyBadge.h"

namespace parlowen {

namespace {

std::string holdLabel(Hotkey key) {
    switch (key) {
        case Hotkey::leftCommand: return "Left Super";
        case Hotkey::leftOption: return "Left Alt";
        case Hotkey::leftControl: return "Left Ctrl";
        case Hotkey::rightCommand: return "Right Super";
        case Hotkey::rightOption: return "Right Alt";
        case Hotkey::rightControl: return "Right Ctrl";
    }
    return {};
}

}  // namespace

std::vector<std::string> keycapLabels(const HotkeyBadgeTrigger& trigger) {
    if (auto key = trigger.hotkey()) return {holdLabel(*key)};
    const KeyCombo combo = *trigger.keyCombo();
    std::vector<std::string> labels;
    // The caps follow this fixed order, not the order the bits were set in, so shift|control gives
    // Ctrl then Shift; with no modifier bits only the key's name remains.
    if (combo.modifiers & ModifierFlags::command) labels.push_back("Super");
    if (combo.modifiers & ModifierFlags::control) labels.push_back("Ctrl");
    if (combo.modifiers & ModifierFlags::option) labels.push_back("Alt");
    if (combo.modifiers & ModifierFlags::shift) labels.push_back("Shift");
    labels.push_back(KeyCombo::keyName(combo.keyCode));
    return labels;
}

}  // namespace parlowen
