/*
 * Implements the two models behind a shortcut row: a recorder that turns key events from a
 * window-local monitor into a hold or combination gesture, and a manual form that builds one from
 * menu choices. Recording takes two calls, beginRecording and then installMonitor. Events then
 * flow from the monitor's handler into handle, which tracks the held modifiers and ends in commit
 * or stopRecording. Both models check each candidate with Gesture::validationMessage against
 * otherGestures and write through their Property only when it passes, so a refusal changes only
 * the shown message. desktopNote compares a gesture with the trigger the hotkey manager reports
 * the desktop chose for it.
 */
#include "Parlowen/dictation/GestureRecorder.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "Parlowen/dictation/HotkeyManager.h"

namespace parlowen {

using platform::KeyEvent;
using platform::KeyEventType;

// ---- GestureFieldModel ----------------------------------------------------------

GestureFieldModel::GestureFieldModel(platform::ui::Property<Gesture> g, std::vector<Gesture> others,
                                     HotkeyManager* manager, platform::LocalKeyMonitorFactory install)
    : gesture(std::move(g)),
      otherGestures(std::move(others)),
      hotkey(manager),
      installMonitor_(std::move(install)) {}

// onChange is cleared first so that stopRecording's changed() cannot call into a view while the
// model is being destroyed.
GestureFieldModel::~GestureFieldModel() {
    onChange = nullptr;
    if (isRecording_ || monitor_) stopRecording();
}

void GestureFieldModel::changed() {
    if (onChange) onChange();
}

void GestureFieldModel::beginRecording() {
    error_.reset();
    isRecording_ = true;
    changed();
}

void GestureFieldModel::installMonitor() {
    // A second call, for example when the pill shows again, returns here, so it neither resets the
    // state of a gesture in progress nor installs a second monitor. If the factory is empty or
    // gives no monitor, monitor_ stays empty: recording stays on but nothing arrives, and a later
    // call runs all of this again.
    if (monitor_) return;
    liveModifiers_ = 0;
    pressedModifier_.reset();
    comboFired_ = false;
    lastKey_.reset();
    // The manager is paused here and not in beginRecording, so existing shortcuts keep firing
    // until the recording pill is actually on screen.
    if (hotkey) hotkey->setRecordingMode(true);
    if (installMonitor_) monitor_ = installMonitor_([this](const KeyEvent& event) { handle(event); });
    changed();
}

void GestureFieldModel::stopRecording() {
    // Undoes everything installMonitor set up but keeps error_, so a refusal stays visible after
    // recording ends. Calling it again is harmless: the manager is then handed nullopt, because
    // the exchange already cleared lastKey_.
    monitor_.reset();
    isRecording_ = false;
    liveModifiers_ = 0;
    pressedModifier_.reset();
    comboFired_ = false;
    // The tap may still be told of keys this recording has had.
    if (hotkey) hotkey->setRecordingMode(false, std::exchange(lastKey_, std::nullopt));
    changed();
}

void GestureFieldModel::handle(const KeyEvent& event) {
    // Every handled event is kept, including the Escape that cancels, so stopRecording hands the
    // manager the very event that ended the recording.
    lastKey_ = event;
    if (event.type == KeyEventType::keyDown) {
        // This is checked before any masking, so Escape cancels with any modifiers held; nothing
        // is written and the current message stays.
        if (event.keyCode == kEscapeKeyCode) {
            stopRecording();
            return;
        }
        comboFired_ = true;
        // The mask drops left/right device bits and caps lock. Example: left Control held, then S,
        // commits Ctrl+S with only ModifierFlags::control. A Function bit survives the mask, and
        // validation then refuses that gesture.
        commit(Gesture::combo(event.keyCode, event.flags & kComboFlagsMask));
        return;
    }
    if (event.type != KeyEventType::flagsChanged) return;

    // Caps lock survives this mask, so while it is on, flags never drop to zero: neither branch
    // below runs and no hold can be recorded, though combinations still are.
    const std::uint64_t flags = event.flags & kDeviceIndependentMask;
    const std::uint64_t live = liveModifiers_;
    // Only the first modifier pressed from all-up is remembered. With right Option, then right
    // Command, then both released, the hold is right Option.
    if (live == 0 && flags != 0) {
        // The first modifier down from all-up is the one a hold records.
        pressedModifier_ = hotkeyFromKeyCode(event.keyCode);
    } else if (live != 0 && flags == 0) {
        // A hold is committed only when no key-down came in between and the first modifier maps to
        // a Hotkey. Otherwise, with no combination fired, a message is chosen from the modifiers
        // held just before release, and recording continues.
        if (!comboFired_ && pressedModifier_) {
            commit(Gesture::hold(*pressedModifier_));
        } else if (!comboFired_) {
            error_ = (live & ModifierFlags::function) ? kFunctionMessage : kShiftOnlyMessage;
        }
        pressedModifier_.reset();
        comboFired_ = false;
    }
    // This is updated last because the branches above compare against the previous state.
    liveModifiers_ = flags;
    changed();
}

void GestureFieldModel::commit(const Gesture& candidate) {
    // The row's own current gesture passes this check and is written unchanged.
    if (auto message = candidate.validationMessage(otherGestures)) {
        error_ = std::move(message);
    } else {
        gesture.set(candidate);
        error_.reset();
    }
    // Recording ends whether the candidate was written or refused.
    stopRecording();
}

std::string GestureFieldModel::promptText() const {
    if (liveModifiers_ == 0) return "Press a key…";
    // Only the names modifierNames gives appear, so caps lock alone yields just "…".
    return KeyCombo::modifierNames(liveModifiers_) + "…";
}

namespace {

// The parts of a trigger as the desktop writes it ("Meta+Shift+D"), upper
// case, with the names desktops use for one modifier made one.
std::vector<std::string> triggerParts(const std::string& trigger) {
    // Example: "Shift+Meta+d" yields {"D", "META", "SHIFT"}. "Ctrl++" yields "CTRL" and then "+",
    // because the second '+' arrives while part is empty.
    std::vector<std::string> parts;
    std::string part;
    auto flush = [&] {
        std::string upper;
        for (char c : part) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (upper == "SUPER" || upper == "LOGO") upper = "META";
        if (upper == "CONTROL") upper = "CTRL";
        // Empty parts are dropped, so an empty trigger gives an empty list.
        if (!upper.empty()) parts.push_back(upper);
        part.clear();
    };
    for (std::size_t i = 0; i < trigger.size(); ++i) {
        // A "+" right after a separator is the key itself.
        if (trigger[i] == '+' && !part.empty()) flush();
        else part += trigger[i];
    }
    flush();
    // Sorting makes the comparison ignore the order in which modifiers are written.
    std::sort(parts.begin(), parts.end());
    return parts;
}

// Whether the desktop's trigger is the combination itself (Command is Meta).
bool sameTrigger(const KeyCombo& combo, const std::string& trigger) {
    // Our combination is spelled in the desktop's form; only these four modifiers are included.
    std::string ours;
    if (combo.modifiers & ModifierFlags::control) ours += "Ctrl+";
    if (combo.modifiers & ModifierFlags::option) ours += "Alt+";
    if (combo.modifiers & ModifierFlags::shift) ours += "Shift+";
    if (combo.modifiers & ModifierFlags::command) ours += "Meta+";
    ours += KeyCombo::keyName(combo.keyCode);
    return triggerParts(ours) == triggerParts(trigger);
}

}  // namespace

std::optional<std::string> GestureFieldModel::desktopNote(const Gesture& shown) const {
    // Returns nothing without a manager, or when the desktop does not own the global keys.
    if (!hotkey || !hotkey->desktopOwnsBindings()) return std::nullopt;
    const auto trigger = hotkey->desktopTrigger(shown);
    // A hold gets a note even before the desktop answers. A non-empty trigger means the user bound
    // keys for it in the desktop.
    if (shown.isHold()) {
        if (trigger && !trigger->empty())
            return "Your desktop runs this while you hold " + *trigger +
                   ". It can't use a modifier key alone; change the keys in your desktop's shortcut settings.";
        return "Your desktop can't use a modifier key alone as a shortcut, so " + shown.displayName() +
               " does nothing here. Record a key combination instead, or give \"" + shown.displayName() +
               "\" keys in your desktop's shortcut settings and hold those.";
    }
    // No trigger yet means the desktop has not answered; an empty one means it answered with no
    // binding.
    if (!trigger) return std::nullopt;
    if (trigger->empty())
        return std::string("Your desktop hasn't bound this shortcut (another one may use the keys). Give it keys in "
                           "your desktop's shortcut settings, or record another combination.");
    // A gesture that is not a hold is taken here to carry a key combination.
    if (sameTrigger(*shown.keyCombo(), *trigger)) return std::nullopt;
    return "Your desktop runs this with " + *trigger + ".";
}

// ---- Manual entry -----------------------------------------------------------------

std::string_view title(ManualGestureEntryMode mode) {
    return mode == ManualGestureEntryMode::combo ? "Tap a combo (Super+Shift+D, etc.)" : "Hold a single modifier key";
}

namespace {

struct KeyChoiceInfo {
    ManualKeyChoice choice;
    std::string_view raw;
    std::string_view label;
    std::uint16_t keyCode;
};

using K = ManualKeyChoice;
// info indexes this table by the enum's value, so entry i must be the i-th ManualKeyChoice, in the
// enum's order.
constexpr std::array<KeyChoiceInfo, 52> kKeyChoices{{
    {K::a, "a", "A", 0},       {K::b, "b", "B", 11},      {K::c, "c", "C", 8},       {K::d, "d", "D", 2},
    {K::e, "e", "E", 14},      {K::f, "f", "F", 3},       {K::g, "g", "G", 5},       {K::h, "h", "H", 4},
    {K::i, "i", "I", 34},      {K::j, "j", "J", 38},      {K::k, "k", "K", 40},      {K::l, "l", "L", 37},
    {K::m, "m", "M", 46},      {K::n, "n", "N", 45},      {K::o, "o", "O", 31},      {K::p, "p", "P", 35},
    {K::q, "q", "Q", 12},      {K::r, "r", "R", 15},      {K::s, "s", "S", 1},       {K::t, "t", "T", 17},
    {K::u, "u", "U", 32},      {K::v, "v", "V", 9},       {K::w, "w", "W", 13},      {K::x, "x", "X", 7},
    {K::y, "y", "Y", 16},      {K::z, "z", "Z", 6},
    {K::digit0, "digit0", "0", 29}, {K::digit1, "digit1", "1", 18}, {K::digit2, "digit2", "2", 19},
    {K::digit3, "digit3", "3", 20}, {K::digit4, "digit4", "4", 21}, {K::digit5, "digit5", "5", 23},
    {K::digit6, "digit6", "6", 22}, {K::digit7, "digit7", "7", 26}, {K::digit8, "digit8", "8", 28},
    {K::digit9, "digit9", "9", 25},
    {K::space, "space", "Space", 49}, {K::returnKey, "returnKey", "Return", 36}, {K::tabKey, "tabKey", "Tab", 48},
    {K::escape, "escape", "Escape", 53},
    {K::f1, "f1", "F1", 122},  {K::f2, "f2", "F2", 120},  {K::f3, "f3", "F3", 99},   {K::f4, "f4", "F4", 118},
    {K::f5, "f5", "F5", 96},   {K::f6, "f6", "F6", 97},   {K::f7, "f7", "F7", 98},   {K::f8, "f8", "F8", 100},
    {K::f9, "f9", "F9", 101},  {K::f10, "f10", "F10", 109}, {K::f11, "f11", "F11", 103}, {K::f12, "f12", "F12", 111},
}};

const KeyChoiceInfo& info(ManualKeyChoice choice) { return kKeyChoices[static_cast<std::size_t>(choice)]; }

constexpr std::array<EnumCase<ManualKeyChoice>, 52> makeCases() {
    std::array<EnumCase<ManualKeyChoice>, 52> out{};
    // The raw names come from the same table, so the order of cases matches the enum.
    for (std::size_t i = 0; i < kKeyChoices.size(); ++i) out[i] = {kKeyChoices[i].choice, kKeyChoices[i].raw};
    return out;
}

}  // namespace

const std::array<EnumCase<ManualKeyChoice>, 52> EnumCases<ManualKeyChoice>::cases = makeCases();

std::string_view label(ManualKeyChoice choice) { return info(choice).label; }
std::uint16_t keyCode(ManualKeyChoice choice) { return info(choice).keyCode; }

const std::array<Hotkey, 3>& ManualGestureEntryModel::holdKeyChoices() {
    static constexpr std::array<Hotkey, 3> keys{Hotkey::rightControl, Hotkey::rightOption, Hotkey::rightCommand};
    return keys;
}

ManualGestureEntryModel::ManualGestureEntryModel(platform::ui::Property<Gesture> g, std::vector<Gesture> others)
    : gesture(std::move(g)), otherGestures(std::move(others)) {}

void ManualGestureEntryModel::loadFromGesture() {
    const Gesture current = gesture.get();
    // Modifier toggles are rebuilt from the combination. selectedKey changes only when the key
    // code is in the table; otherwise the earlier choice stays, starting from "a".
    if (auto combo = current.keyCombo()) {
        mode = Mode::combo;
        commandOn = (combo->modifiers & ModifierFlags::command) != 0;
        optionOn = (combo->modifiers & ModifierFlags::option) != 0;
        controlOn = (combo->modifiers & ModifierFlags::control) != 0;
        shiftOn = (combo->modifiers & ModifierFlags::shift) != 0;
        for (const auto& k : kKeyChoices) {
            if (k.keyCode != combo->keyCode) continue;
            selectedKey = k.choice;
            break;
        }
        return;
    }
    mode = Mode::hold;
    // A gesture without a combination is taken to be a hold. A hold on a key outside the three
    // offered keeps the earlier selectedHoldKey.
    const Hotkey held = *current.hotkey();
    const auto& choices = holdKeyChoices();
    if (std::find(choices.begin(), choices.end(), held) != choices.end()) selectedHoldKey = held;
}

// Shift alone is not enough for a combination; the selected key plays no part in this check.
bool ManualGestureEntryModel::canSave() const { return mode == Mode::hold || commandOn || optionOn || controlOn; }

std::string ManualGestureEntryModel::saveHint() const { return canSave() ? kSaveHint : kMissingPiecesHint; }

Gesture ManualGestureEntryModel::candidate() const {
    if (mode == Mode::hold) return Gesture::hold(selectedHoldKey);
    std::uint64_t modifiers = 0;
    if (commandOn) modifiers |= ModifierFlags::command;
    if (optionOn) modifiers |= ModifierFlags::option;
    if (controlOn) modifiers |= ModifierFlags::control;
    if (shiftOn) modifiers |= ModifierFlags::shift;
    // Example: Command and Shift on with "d" gives combo(keyCode(d), command | shift). canSave is
    // not consulted here or in save.
    return Gesture::combo(keyCode(selectedKey), modifiers);
}

void ManualGestureEntryModel::save() {
    const Gesture built = candidate();
    // On refusal, the binding and earlier state stay as they were and only the message changes;
    // success clears any earlier message.
    if (auto message = built.validationMessage(otherGestures)) {
        error = std::move(message);
        return;
    }
    gesture.set(built);
    error.reset();
}

}  // namespace parlowen
