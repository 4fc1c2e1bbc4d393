/*
 * Decides how the target in front takes copy and paste chords. terminalTarget ranks the frontmost
 * application's terminal class above the focused element's role, and a role alone gives
 * clipboardCtrlShiftV. copyChord, pasteChord and pasteChordFor turn that answer into a chord, with
 * two non-terminal overrides before the fallback.
 */
#include "Parlowen/services/selection/TerminalTarget.h"

#include <filesystem>

namespace parlowen {

platform::TerminalPaste terminalTarget(platform::AccessibleElement* focused, platform::Workspace& workspace) {
    // The class wins: a primaryShiftInsert application stays so even when the focused element's
    // role says terminal.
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
    // Reached only for a value outside the three enumerators.
    return platform::SyntheticChord::paste;
}

bool isLibreOffice(const platform::RunningApplication& app) {
    if (app.executablePath && std::filesystem::path(*app.executablePath).filename() == "soffice.bin") return true;
    const std::string id = app.bundleIdentifier.value_or("");
    return id.starts_with("libreoffice-") || id.starts_with("org.libreoffice.");
}

platform::SyntheticChord pasteChordFor(platform::TerminalPaste terminal,
                                       const std::optional<platform::RunningApplication>& front) {
    // Both overrides apply only when the target is not a terminal, and isLibreOffice is tested
    // before isQtWebEngine, so an application matching both gets clipboardShiftInsert.
    if (terminal == platform::TerminalPaste::none && front && isLibreOffice(*front))
        return platform::SyntheticChord::clipboardShiftInsert;
    if (terminal == platform::TerminalPaste::none && front && front->isQtWebEngine)
        return platform::SyntheticChord::pasteKey;
    return pasteChord(terminal);
}

}  // namespace parlowen
