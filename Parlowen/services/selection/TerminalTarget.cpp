#include "Parlowen/services/selection/TerminalTarget.h"

namespace parlowen {

platform::TerminalPaste terminalTarget(platform::AccessibleElement* focused, platform::Workspace& workspace) {
    if (auto front = workspace.frontmostApplication(); front && front->isTerminal()) return front->terminalPaste;
    if (isTerminalElement(focused)) return platform::TerminalPaste::clipboardCtrlShiftV;
    return platform::TerminalPaste::none;
}

bool isTerminalElement(platform::AccessibleElement* element) {
    if (!element) return false;
    auto role = element->roleName();
    return role && *role == "terminal";
}

platform::SyntheticChord copyChord(bool terminal) {
    return terminal ? platform::SyntheticChord::terminalCopy : platform::SyntheticChord::copy;
}

platform::SyntheticChord pasteChord(platform::TerminalPaste terminal) {
    switch (terminal) {
        case platform::TerminalPaste::none: return platform::SyntheticChord::paste;
        case platform::TerminalPaste::clipboardCtrlShiftV: return platform::SyntheticChord::terminalPaste;
        case platform::TerminalPaste::primaryShiftInsert: return platform::SyntheticChord::primaryPaste;
    }
    return platform::SyntheticChord::paste;
}

}  // namespace parlowen
