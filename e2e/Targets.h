#pragma once

// Programs that users have, as the targets of dictation and the source of a
// selection: a GTK entry (zenity's entry dialog), a Qt line edit (the
// suite's own tiny Qt 6 window, QtField.cpp), terminals (xterm, which
// pastes PRIMARY with Shift+Insert, and LXTerminal, which pastes the
// clipboard with Ctrl+Shift+V, each running `cat > file`), Debian's
// Chromium, Falkon (a Qt WebEngine browser) and Firefox ESR with their
// defaults, each on a page of the test's own with a textarea, and editors
// as Debian installs them: LibreOffice Writer drawn with KDE's toolkit,
// with GTK 3 or with its own X11 one (which shows assistive technology
// nothing), each with a fresh profile, KWrite and Kate on an empty file, and
// LibreOffice Calc as desktops start it (its default toolkit) and drawn
// with KDE's, on a sheet of the test's own, and Thunar on a folder of three
// files. Their text is read the way a user would check it: the fields
// through the accessibility bus, a terminal through the file its `cat`
// writes, the page's textarea through what the page itself posts of it
// (Chromium builds no accessibility tree unless assistive technology asks
// for one, Qt WebEngine none on Linux unless told to by the environment,
// and a road must meet them as a user's desktop does, without one; Firefox's
// page is read the same way, so that its roads compare with theirs),
// an editor's document by selecting all of it and copying it, and a cell of
// Calc's by selecting it and copying it.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "e2e/Sandbox.h"
#include "e2e/Session.h"
#include "platform/testsupport/AccessibilityTree.h"

namespace testsupport {
class LoopbackServer;
}

namespace e2e {

enum class TargetKind {
    gtk, qt, terminal, lxterminal, chromium, falkon, firefox, writerKf5, writerGtk3, writerGen, kwrite, kate, calc,
    calcKf5, thunar
};

// "gtk", "qt", "terminal" (xterm), "lxterminal", "chromium", "falkon", "firefox",
// "writer_kf5", "writer_gtk3", "writer_gen", "kwrite", "kate", "calc" (its default
// toolkit), "calc_kf5", "thunar": the name of the target in test names and figures.
std::string targetName(TargetKind kind);
// How GoogleTest prints a road's target: by its name, the same in every run.
void PrintTo(TargetKind kind, std::ostream* out);
// Whether the target is an editor, whose text is read from its document.
bool isEditor(TargetKind kind);
// Whether the target is Calc, whose text is read from its cells.
bool isSpreadsheet(TargetKind kind);
// Whether the target is a file manager, which shows files and takes no text.
bool isFileManager(TargetKind kind);

// Whether the program of a target is installed (the suite's own Qt field always is).
platform::Status installed(TargetKind kind);

// The page Chromium shows: one with a textarea, a single-line input, an
// editable div, or only words (no element that takes text).
enum class ChromiumPage { textarea, input, contentEditable, noField };
// "textarea", "input", "contenteditable", "no_field": the page in test names.
std::string chromiumPageName(ChromiumPage page);
void PrintTo(ChromiumPage page, std::ostream* out);

// What the page does with a paste event: counts it (and reports it), also
// reads the pasted text from the event as a rich editor does, or has no
// listener for it at all (then pasteEvents() is none).
enum class PasteListener { counts, readsTheText, none };
// "", "_reading_the_paste", "_without_a_paste_listener": in test names.
std::string pasteListenerName(PasteListener listener);

class Target {
public:
    // Starts the program with `text` in its field (in `sandbox`, where
    // given), waits for its window and gives it the keyboard focus (for a
    // browser: until the page says its textarea has the caret). Calc starts
    // on a sheet whose column A holds the lines of `text`, one to a cell;
    // the other editors on an empty document; Thunar on a folder of three
    // files, its view of them with the keyboard. With
    // `cores` ("6,7"), the program and all it starts run on those cores only.
    // With `display` ("127.0.0.1:N") the program connects there rather than
    // to the session's own socket: over TCP, as one run on another machine
    // through ssh -X does.
    static platform::Result<std::unique_ptr<Target>> start(const Session& session, TargetKind kind,
                                                           const std::string& text = {},
                                                           const std::string& cores = {},
                                                           const std::string& display = {},
                                                           const Sandbox* sandbox = nullptr);
    // A browser (Chromium, Falkon or Firefox) with its defaults on a page of
    // the kind given, its field holding `text` with the caret (a page
    // without one: in front, its words `text`).
    static platform::Result<std::unique_ptr<Target>> startBrowser(const Session& session, TargetKind browser,
                                                                  ChromiumPage page, const std::string& text = {},
                                                                  const std::string& cores = {},
                                                                  PasteListener listener = PasteListener::counts);
    static platform::Result<std::unique_ptr<Target>> startChromium(const Session& session, ChromiumPage page,
                                                                   const std::string& text = {},
                                                                   const std::string& cores = {});
    // Whether the target is a browser showing a page of the test's own.
    static bool isBrowser(TargetKind kind);
    // Falkon as a client of the Wayland desktop that `environment` names
    // (QT_QPA_PLATFORM=wayland), on the textarea page holding `text`, once
    // the page says its textarea has the caret: the desktop gives a new
    // window the keyboard. On a busy machine it may show the window without
    // the keyboard: then the user clicks into it (`clickInto`, given the
    // window's title as the page names it; false when it found no such
    // window). Read as on X11, through what the page posts.
    static platform::Result<std::unique_ptr<Target>> startFalkonOnWayland(
        const platform::Environment& environment, const std::string& text = {},
        const std::function<bool(const std::string& title)>& clickInto = {});
    ~Target();

    TargetKind kind() const { return kind_; }
    // The process whose window it is (an editor's is started through a script of its own).
    pid_t pid() const { return pid_; }
    std::uint64_t window() const { return window_; }
    // The field's (or the terminal file's) whole text; none when it cannot be read.
    std::optional<std::string> text() const;
    // The text once it has stayed the same for `quiet` (the rest of an
    // insertion that has begun; `seen` is the text last read), or as it is
    // after `timeout`.
    std::string settledText(std::string seen, std::chrono::milliseconds quiet = std::chrono::seconds(1),
                            std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Whether the whole text is selected (fields only).
    bool allSelected() const { return field_ && field_->allSelected(); }
    // Whether the page last said its textarea has the caret, in a window
    // with the keyboard focus (browsers only: none for the others).
    std::optional<bool> caretInField() const;
    // How many paste events the page has had (browsers only, and pages with a
    // paste listener: none for the others).
    std::optional<long> pasteEvents() const;
    // What the page reported of its field, one line per report as it came:
    // when it came and when the page made it (times of day, as the
    // program's log has them), its field's text, the caret and the focus,
    // the paste events; for a failure's message (browsers only).
    std::string pageReports() const;
    // The window's middle, a little above its bottom edge: below a page's field.
    std::pair<int, int> belowThePagesField(const Session& session) const;
    // An editor's whole document as the user copies it: all of it selected
    // and copied, the clipboard read, the caret put back at its end. It
    // leaves the copy on the clipboard. None when the copy did not come
    // within `timeout` (an empty document copies nothing).
    std::optional<std::string> documentText(const Session& session,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // LibreOffice: the toolkit it draws with, as the name of the plug-in its
    // process loaded ("gtk3", "kf5", "gen", ...); empty when it tells none.
    std::string toolkit() const;
    // Calc: puts the cell in column A of `row` (from 1) in edit mode as a
    // user does (the cell selected, then F2), the caret after its text, and
    // waits until the user sees it so: where Calc shows assistive technology
    // its sheet (drawn with GTK 3), until its cell editor has the focus, as a
    // screen reader tells it.
    ::testing::AssertionResult editCell(const Session& session, int row) const;
    // Calc: ends the cell's edit as a user does (Return), keeping what it holds.
    void endCellEdit(const Session& session) const;
    // Calc: the cell in column A of `row` as the user copies it (selected and
    // copied, the clipboard read); it leaves the copy on the clipboard. None
    // when the copy did not come within `timeout`.
    std::optional<std::string> cellText(const Session& session, int row,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    struct Page;
    Target(TargetKind kind, testsupport::Process process);
    static platform::Result<std::unique_ptr<Target>> start(const Session& session, TargetKind kind,
                                                           const std::string& text, const std::string& cores,
                                                           const std::string& display, const Sandbox* sandbox,
                                                           ChromiumPage chromiumPage, PasteListener listener);
    static void servePage(testsupport::LoopbackServer& server, const std::shared_ptr<Page>& page,
                          const std::string& title, ChromiumPage kind, const std::string& text,
                          PasteListener listener = PasteListener::counts);
    // Waits for the page (named `title`) in a window of its own, gives that
    // window the keyboard focus and waits until the page says its field has
    // the caret (a page without one: that the page has the focus).
    platform::Status showBrowserPage(const Session& session, const std::string& title, ChromiumPage kind,
                                     const std::string& text);
    // Whether the page holds `text` and its field has the caret (a page
    // without one: the page has the focus); what it says otherwise.
    bool pageReady(ChromiumPage kind, const std::string& text) const;
    std::string pageState(const std::string& text) const;
    TargetKind kind_;
    std::unique_ptr<testsupport::Process> process_;
    pid_t pid_ = 0;
    std::uint64_t window_ = 0;
    std::unique_ptr<testsupport::TextFieldReader> field_;
    std::filesystem::path file_;
    std::shared_ptr<Page> page_;
    std::unique_ptr<testsupport::LoopbackServer> server_;
};

}  // namespace e2e
