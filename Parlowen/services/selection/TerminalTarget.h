#pragma once

#include "platform/accessibility/Accessibility.h"
#include "platform/keystrokes/KeystrokePoster.h"
#include "platform/workspace/Workspace.h"

namespace parlowen {

// Whether copy and paste go to a terminal, whose Ctrl+C interrupts the
// running program and whose Ctrl+V inserts nothing, and how it pastes: the
// frontmost application's window class says so, else the focused element's
// accessibility role (a terminal known only by its role takes Ctrl+Shift+V).
platform::TerminalPaste terminalTarget(platform::AccessibleElement* focused, platform::Workspace& workspace);
inline bool isTerminalTarget(platform::AccessibleElement* focused, platform::Workspace& workspace) {
    return terminalTarget(focused, workspace) != platform::TerminalPaste::none;
}

// An element that says it is a terminal (its text is the screen, not a field).
bool isTerminalElement(platform::AccessibleElement* element);

// The copy or paste chord for such a target.
platform::SyntheticChord copyChord(bool terminal);
platform::SyntheticChord pasteChord(platform::TerminalPaste terminal);

// LibreOffice, known by its program (soffice.bin) or its desktop entries.
// Drawn with KDE's toolkit it pastes twice on Ctrl+V while an assistive
// technology follows events on the accessibility bus, as this program
// does; every LibreOffice binds Shift+Insert to pasting the clipboard as
// well, and takes that once.
bool isLibreOffice(const platform::RunningApplication& app);
// The paste chord for the application in front: a terminal's own,
// Shift+Insert from the clipboard for LibreOffice, else Ctrl+V.
platform::SyntheticChord pasteChordFor(platform::TerminalPaste terminal,
                                       const std::optional<platform::RunningApplication>& front);

}  // namespace parlowen
