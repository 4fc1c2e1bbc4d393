#include "e2e/Targets.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "e2e/ReadRecords.h"
#include "platform/testsupport/LoopbackServer.h"

namespace e2e {

namespace {

// The page's title, which names the browser's window once it has loaded.
std::string pageTitle(TargetKind kind) {
    switch (kind) {
        case TargetKind::falkon: return "A Falkon textarea";
        case TargetKind::firefox: return "A Firefox textarea";
        default: return "A Chromium textarea";
    }
}

// The page tells the test its field's text, whether it has the caret,
// whether the page has the focus and how many paste events it has had, on
// every change and every move of the focus. Its posts are numbered: they
// travel on connections of their own and may arrive out of order. A post
// that fails (a kept-alive connection the server closed as it was sent) is
// told again with what holds then, so the last change is never left untold.
constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>%TITLE%</title>
<style>textarea, input, div { width: 90vw; font-size: 16px; } textarea, div { height: 60vh; }</style></head>
<body>%FIELD%
<script>
"use strict";
const field = document.getElementById("field");
let told = 0, pastes = 0;
function tell(retries = 20) {
  const state = {n: ++told, value: "value" in field ? field.value : field.textContent, pastes: pastes,
                 focused: document.hasFocus(), caret: document.hasFocus() && document.activeElement === field,
                 at: Date.now()};
  fetch("/state", {method: "POST", headers: {"Content-Type": "text/plain"}, body: JSON.stringify(state)})
    .catch(() => { if (retries > 0) setTimeout(() => tell(retries - 1), 100); });
}
if (field.setSelectionRange) field.setSelectionRange(field.value.length, field.value.length);
if (field.isContentEditable) {
  field.focus();
  getSelection().collapse(field, field.childNodes.length);
}
for (const event of ["input", "focus", "blur"]) field.addEventListener(event, () => tell());
%PASTE%
window.addEventListener("focus", () => tell());
window.addEventListener("blur", () => tell());
tell();
</script></body></html>
)";

// The page's listener for its paste events, if any.
std::string pasteListener(PasteListener listener) {
    switch (listener) {
        case PasteListener::counts:
            return R"(document.addEventListener("paste", () => { ++pastes; setTimeout(tell, 0); });)";
        case PasteListener::readsTheText:
            return R"(document.addEventListener("paste", (event) => {
  event.clipboardData.getData("text/plain");
  ++pastes;
  setTimeout(tell, 0);
});)";
        case PasteListener::none: return "";
    }
    return {};
}

// The page's element that takes the text, holding `text`.
std::string pageField(ChromiumPage kind, const std::string& text) {
    switch (kind) {
        case ChromiumPage::textarea: return "<textarea id=\"field\" autofocus>" + text + "</textarea>";
        case ChromiumPage::input: return "<input id=\"field\" autofocus value=\"" + text + "\">";
        case ChromiumPage::contentEditable: return "<div id=\"field\" contenteditable=\"true\">" + text + "</div>";
        case ChromiumPage::noField: return "<p id=\"field\">" + text + "</p>";
    }
    return {};
}

std::string htmlEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

// The last lines of a program's output, for a failure's message.
std::string lastLines(const std::string& output, std::size_t lines = 25) {
    std::size_t at = output.size();
    for (std::size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n) at = output.rfind('\n', at - 1);
    return at == std::string::npos ? output : output.substr(at + 1);
}

// The process and every process it started, the process first.
std::vector<pid_t> processTree(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        // "pid (command) state ppid ...": the command may hold spaces and parentheses.
        const std::string stat = testsupport::readProcFile(pid, "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        if (rest >> state >> parent) children.emplace(parent, pid);
    }
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        const auto [from, to] = children.equal_range(tree[i]);
        for (auto it = from; it != to; ++it) tree.push_back(it->second);
    }
    return tree;
}

// A fresh LibreOffice profile as the first start leaves it once the user
// has closed the tip of the day: that dialog would take the keyboard.
platform::Status writeLibreOfficeProfile(const std::filesystem::path& profile) {
    std::filesystem::create_directories(profile / "user");
    std::ofstream out(profile / "user" / "registrymodifications.xcu", std::ios::trunc);
    out << R"(<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="ShowTipOfTheDay" oor:op="fuse"><value>false</value></prop></item>
</oor:items>
)";
    out.close();
    if (!out) return platform::fail(platform::Error::make("e2e", 5, "target", "cannot write " + profile.string()));
    return platform::ok();
}

// A fresh Firefox profile that opens the road's page first: no welcome or
// privacy-notice tab, no default-browser question, no reports sent.
platform::Status writeFirefoxProfile(const std::filesystem::path& profile) {
    std::filesystem::create_directories(profile);
    std::ofstream out(profile / "user.js", std::ios::trunc);
    for (const char* pref : {
             R"("browser.shell.checkDefaultBrowser", false)",
             R"("browser.startup.homepage_override.mstone", "ignore")",
             R"("startup.homepage_welcome_url", "")",
             R"("browser.aboutwelcome.enabled", false)",
             R"("datareporting.policy.dataSubmissionEnabled", false)",
             R"("datareporting.healthreport.uploadEnabled", false)",
             R"("toolkit.telemetry.reportingpolicy.firstRun", false)",
         })
        out << "user_pref(" << pref << ");\n";
    out.close();
    if (!out) return platform::fail(platform::Error::make("e2e", 5, "target", "cannot write " + profile.string()));
    return platform::ok();
}

// A spreadsheet whose first column holds `lines`, one to a cell, as a flat
// OpenDocument file, which Calc opens without asking anything.
platform::Status writeSheet(const std::filesystem::path& file, const std::string& lines) {
    std::ofstream out(file, std::ios::trunc);
    out << R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
<office:body><office:spreadsheet><table:table table:name="Sheet1">
)";
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);)
        out << "<table:table-row><table:table-cell office:value-type=\"string\"><text:p>" << htmlEscaped(line)
            << "</text:p></table:table-cell></table:table-row>\n";
    out << "</table:table></office:spreadsheet></office:body></office:document>\n";
    out.close();
    if (!out) return platform::fail(platform::Error::make("e2e", 5, "target", "cannot write " + file.string()));
    return platform::ok();
}

// The toolkit a LibreOffice target draws with, as SAL_USE_VCLPLUGIN names
// it; none for Calc as desktops start it, with the toolkit it picks itself.
const char* libreOfficeToolkit(TargetKind kind) {
    switch (kind) {
        case TargetKind::writerKf5:
        case TargetKind::calcKf5: return "kf5";
        case TargetKind::writerGtk3: return "gtk3";
        case TargetKind::calc: return nullptr;
        default: return "gen";
    }
}

}  // namespace

// What the page said last.
struct Target::Page {
    std::mutex mutex;
    long told = 0;
    std::optional<std::string> value;
    bool caret = false;
    bool focused = false;
    long pastes = 0;
    bool pasteListener = true;
    std::string reports;  // one line per report, as it came
};

void PrintTo(TargetKind kind, std::ostream* out) { *out << targetName(kind); }

std::string chromiumPageName(ChromiumPage page) {
    switch (page) {
        case ChromiumPage::textarea: return "textarea";
        case ChromiumPage::input: return "input";
        case ChromiumPage::contentEditable: return "contenteditable";
        case ChromiumPage::noField: return "no_field";
    }
    return "?";
}

void PrintTo(ChromiumPage page, std::ostream* out) { *out << chromiumPageName(page); }

std::string pasteListenerName(PasteListener listener) {
    switch (listener) {
        case PasteListener::counts: return "";
        case PasteListener::readsTheText: return "_reading_the_paste";
        case PasteListener::none: return "_without_a_paste_listener";
    }
    return {};
}

std::string targetName(TargetKind kind) {
    switch (kind) {
        case TargetKind::gtk: return "gtk";
        case TargetKind::qt: return "qt";
        case TargetKind::terminal: return "terminal";
        case TargetKind::lxterminal: return "lxterminal";
        case TargetKind::chromium: return "chromium";
        case TargetKind::falkon: return "falkon";
        case TargetKind::firefox: return "firefox";
        case TargetKind::writerKf5: return "writer_kf5";
        case TargetKind::writerGtk3: return "writer_gtk3";
        case TargetKind::writerGen: return "writer_gen";
        case TargetKind::kwrite: return "kwrite";
        case TargetKind::kate: return "kate";
        case TargetKind::calc: return "calc";
        case TargetKind::calcKf5: return "calc_kf5";
        case TargetKind::thunar: return "thunar";
    }
    return "?";
}

bool isEditor(TargetKind kind) {
    return kind == TargetKind::writerKf5 || kind == TargetKind::writerGtk3 || kind == TargetKind::writerGen ||
           kind == TargetKind::kwrite || kind == TargetKind::kate || isSpreadsheet(kind);
}

bool isSpreadsheet(TargetKind kind) { return kind == TargetKind::calc || kind == TargetKind::calcKf5; }

bool isFileManager(TargetKind kind) { return kind == TargetKind::thunar; }

platform::Status installed(TargetKind kind) {
    std::string program;
    switch (kind) {
        case TargetKind::gtk: program = "zenity"; break;
        case TargetKind::qt: return platform::ok();
        case TargetKind::terminal: program = "xterm"; break;
        case TargetKind::lxterminal: program = "lxterminal"; break;
        case TargetKind::chromium: program = "chromium"; break;
        case TargetKind::falkon: program = "falkon"; break;
        case TargetKind::firefox: program = "firefox-esr"; break;
        case TargetKind::writerKf5:
        case TargetKind::writerGtk3:
        case TargetKind::writerGen: program = "lowriter"; break;
        case TargetKind::kwrite: program = "kwrite"; break;
        case TargetKind::kate: program = "kate"; break;
        case TargetKind::calc:
        case TargetKind::calcKf5: program = "localc"; break;
        case TargetKind::thunar: program = "thunar"; break;
    }
    const auto missing = [](const std::string& what) {
        return platform::fail(platform::Error::make("e2e", 4, "missing", what + " is not installed"));
    };
    if (!testsupport::findExecutable(program, platform::Environment::fromProcess())) return missing(program);
    // LibreOffice draws with the toolkit whose plug-in its package installed.
    if (const char* toolkit = libreOfficeToolkit(kind); toolkit && (program == "lowriter" || program == "localc")) {
        const std::filesystem::path plugin =
            std::string("/usr/lib/libreoffice/program/libvclplug_") + toolkit + "lo.so";
        if (!std::filesystem::exists(plugin)) return missing(plugin.string());
    }
    return platform::ok();
}

Target::Target(TargetKind kind, testsupport::Process process)
    : kind_(kind), process_(std::make_unique<testsupport::Process>(std::move(process))) {}

Target::~Target() { process_->stop(); }

platform::Result<std::unique_ptr<Target>> Target::start(const Session& session, TargetKind kind,
                                                        const std::string& text, const std::string& cores,
                                                        const std::string& display, const Sandbox* sandbox) {
    return start(session, kind, text, cores, display, sandbox, ChromiumPage::textarea, PasteListener::counts);
}

platform::Result<std::unique_ptr<Target>> Target::startBrowser(const Session& session, TargetKind browser,
                                                               ChromiumPage page, const std::string& text,
                                                               const std::string& cores, PasteListener listener) {
    return start(session, browser, text, cores, {}, nullptr, page, listener);
}

platform::Result<std::unique_ptr<Target>> Target::startChromium(const Session& session, ChromiumPage page,
                                                                const std::string& text, const std::string& cores) {
    return startBrowser(session, TargetKind::chromium, page, text, cores);
}

bool Target::isBrowser(TargetKind kind) {
    return kind == TargetKind::chromium || kind == TargetKind::falkon || kind == TargetKind::firefox;
}

platform::Result<std::unique_ptr<Target>> Target::start(const Session& session, TargetKind kind,
                                                        const std::string& text, const std::string& cores,
                                                        const std::string& display, const Sandbox* sandbox,
                                                        ChromiumPage chromiumPage, PasteListener listener) {
    const auto failure = [&](const std::string& what) {
        return platform::fail(platform::Error::make("e2e", 5, "target", targetName(kind) + ": " + what));
    };
    std::vector<std::string> argv;
    std::filesystem::path file;
    std::unique_ptr<testsupport::LoopbackServer> server;
    std::shared_ptr<Page> page;
    if (isBrowser(kind)) {
        server = std::make_unique<testsupport::LoopbackServer>();
        page = std::make_shared<Page>();
        servePage(*server, page, pageTitle(kind), chromiumPage, text, listener);
        page->pasteListener = listener != PasteListener::none;
    }
    switch (kind) {
        case TargetKind::gtk:
            argv = {"zenity", "--entry", "--title=GTK entry", "--text=A GTK entry", "--entry-text=" + text,
                    "--width=700"};
            break;
        case TargetKind::qt: argv = {PARLOWEN_E2E_QT_FIELD, text}; break;
        case TargetKind::terminal:
            file = session.desktop.sandbox().root() / "terminal.txt";
            {
                std::ofstream(file, std::ios::trunc) << text;
            }
            // Not line by line: each character reaches the file as it is typed.
            argv = {"xterm", "-title", "terminal", "-geometry", "100x12", "-e", "sh", "-c",
                    "stty -icanon min 1; exec cat >> \"$1\"", "sh", file.string()};
            break;
        case TargetKind::lxterminal: {
            file = session.desktop.sandbox().root() / "lxterminal.txt";
            std::ofstream(file, std::ios::trunc) << text;
            // Its -e takes one command line: the same `cat`, from a script.
            const auto script = session.desktop.sandbox().root() / "lxterminal.sh";
            std::ofstream(script, std::ios::trunc) << "#!/bin/sh\nstty -icanon min 1\nexec cat >> '"
                                                   << file.string() << "'\n";
            std::filesystem::permissions(script, std::filesystem::perms::owner_all);
            // A window of its own process, not one of an LXTerminal already running.
            argv = {"lxterminal", "--no-remote", "--title=terminal", "--geometry=100x12", "-e", script.string()};
            break;
        }
        case TargetKind::chromium: {
            // As a user runs it, with what root in this container needs
            // (no sandbox) and nothing that goes out to the network, which
            // is closed here; a profile of the road's own.
            const auto profile = session.desktop.sandbox().root() / "chromium-profile";
            std::filesystem::create_directories(profile);
            argv = {"chromium", "--no-sandbox", "--no-first-run", "--disable-background-networking",
                    "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile.string(),
                    server->url("/")};
            break;
        }
        case TargetKind::falkon: {
            // As a user runs it, with what root in this container needs (no
            // sandbox), as a browser of its own rather than a window of one
            // that another road started; its profile is in the session's
            // fresh home.
            argv = {"env", "QTWEBENGINE_DISABLE_SANDBOX=1", "falkon", "--no-remote", server->url("/")};
            break;
        }
        case TargetKind::firefox: {
            // As a user runs it, in a profile of the road's own and a browser
            // of its own; only what would show a first-run page over the road's
            // or go out to the closed network is switched off.
            const auto profile = session.desktop.sandbox().root() / "firefox-profile";
            if (auto written = writeFirefoxProfile(profile); !written) return platform::fail(written.error());
            argv = {"firefox-esr", "-profile", profile.string(), "-no-remote", server->url("/")};
            break;
        }
        case TargetKind::writerKf5:
        case TargetKind::writerGtk3:
        case TargetKind::writerGen: {
            // As the desktop entry starts it, with a profile of its own.
            const auto profile = session.desktop.sandbox().root() / ("libreoffice-" + targetName(kind));
            if (auto written = writeLibreOfficeProfile(profile); !written) return platform::fail(written.error());
            argv = {"env", std::string("SAL_USE_VCLPLUGIN=") + libreOfficeToolkit(kind), "lowriter",
                    "--norestore", "-env:UserInstallation=file://" + profile.string()};
            break;
        }
        case TargetKind::calc:
        case TargetKind::calcKf5: {
            const auto profile = session.desktop.sandbox().root() / ("libreoffice-" + targetName(kind));
            if (auto written = writeLibreOfficeProfile(profile); !written) return platform::fail(written.error());
            const auto sheet = session.desktop.sandbox().root() / (targetName(kind) + ".fods");
            if (auto written = writeSheet(sheet, text); !written) return platform::fail(written.error());
            argv = {"localc", "--norestore", "-env:UserInstallation=file://" + profile.string(), sheet.string()};
            // As desktops start it, unless the road names a toolkit.
            if (const char* toolkit = libreOfficeToolkit(kind))
                argv.insert(argv.begin(), {"env", std::string("SAL_USE_VCLPLUGIN=") + toolkit});
            break;
        }
        case TargetKind::kwrite:
        case TargetKind::kate: {
            // An empty file: started with none, it shows its welcome page, not a document.
            const auto empty = session.desktop.sandbox().root() / (targetName(kind) + ".txt");
            std::ofstream(empty, std::ios::trunc).flush();
            argv = {targetName(kind), empty.string()};
            break;
        }
        case TargetKind::thunar: {
            const auto folder = session.desktop.sandbox().root() / "files";
            std::filesystem::create_directories(folder);
            for (const char* name : {"first.txt", "second.txt", "third.txt"})
                std::ofstream(folder / name, std::ios::trunc) << name << "\n";
            argv = {"thunar", folder.string()};
            break;
        }
    }
    if (!display.empty()) argv.insert(argv.begin(), {"env", "DISPLAY=" + display});
    if (sandbox) argv = sandbox->run(argv);
    if (!cores.empty()) argv.insert(argv.begin(), {"taskset", "-c", cores});
    auto process = session.spawn(argv, targetName(kind));
    if (!process) return platform::fail(process.error());
    std::unique_ptr<Target> t(new Target(kind, std::move(*process)));
    t->pid_ = t->process_->pid();
    t->file_ = file;
    t->page_ = std::move(page);
    t->server_ = std::move(server);
    if (isBrowser(kind)) {
        if (auto started = t->showBrowserPage(session, pageTitle(kind), chromiumPage, text); !started)
            return failure(started.error().description);
        return t;
    }
    // An editor's window is its document's, which a process it started
    // shows (LibreOffice's soffice.bin); the first start of a profile takes a while.
    const std::string editorTitle = kind == TargetKind::kwrite ? "KWrite"
                                    : kind == TargetKind::kate ? "Kate"
                                    : isSpreadsheet(kind)      ? "LibreOffice Calc"
                                                               : "LibreOffice Writer";
    const auto windowShown = [&] {
        if (!isEditor(kind)) {
            auto windows = session.x().windowsOf(t->pid_);
            if (!windows.empty()) t->window_ = windows.back().id;
        } else {
            for (pid_t pid : processTree(t->process_->pid()))
                for (const auto& w : session.x().windowsOf(pid))
                    if (w.name.find(editorTitle) != std::string::npos) t->window_ = w.id, t->pid_ = pid;
        }
        return t->window_ != 0 || !t->process_->running();
    };
    if (!testsupport::waitUntil(windowShown, isEditor(kind) ? 120s : 30s) || t->window_ == 0)
        return failure("no window appeared\n" + t->process_->output());
    if (isFileManager(kind)) {
        // Its view of files describes itself to a screen reader once the
        // program is on the accessibility bus.
        if (!testsupport::waitUntil([&] { return !testsupport::shownElements(t->pid()).empty(); }, 30s))
            return failure("it shows a screen reader nothing");
        if (auto focused = session.focus(t->window_); !focused) return failure(focused.message());
        return t;
    }
    if (kind != TargetKind::terminal && kind != TargetKind::lxterminal && !isEditor(kind) &&
        !testsupport::waitUntil(
            [&] {
                // Accessibility names a sandboxed program by its proxy.
                return (t->field_ = testsupport::TextFieldReader::find(sandbox ? sandbox->proxy() : t->pid())) != nullptr;
            },
            30s))
        return failure("its field is not on the accessibility bus");
    if (auto focused = session.focus(t->window_); !focused) return failure(focused.message());
    if (isEditor(kind)) return t;  // an empty document, or a sheet: read by copying
    if (!testsupport::waitUntil([&] { return t->text() == text; }, 10s))
        return failure("its text is not \"" + text + "\" but \"" + t->text().value_or("(unreadable)") + "\"");
    return t;
}

platform::Result<std::unique_ptr<Target>> Target::startFalkonOnWayland(
    const platform::Environment& environment, const std::string& text,
    const std::function<bool(const std::string& title)>& clickInto) {
    const auto failure = [](const std::string& what, const testsupport::Process& process) {
        return platform::fail(platform::Error::make("e2e", 5, "target", "falkon on Wayland: " + what +
                                                                           "\nits output ends:\n" +
                                                                           lastLines(process.output())));
    };
    auto server = std::make_unique<testsupport::LoopbackServer>();
    auto page = std::make_shared<Page>();
    servePage(*server, page, pageTitle(TargetKind::falkon), ChromiumPage::textarea, text);
    // As on X11 (no sandbox for root in this container), drawn without a
    // GPU, which the headless desktop lacks; the environment's
    // QT_QPA_PLATFORM makes it a Wayland client, not one of Xwayland.
    const auto log = artifactsFolder() / "falkon-wayland.log";
    std::error_code ec;
    std::filesystem::remove(log, ec);
    auto process = testsupport::Process::spawn({"env", "QTWEBENGINE_DISABLE_SANDBOX=1",
                                                "QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu", "QT_QUICK_BACKEND=software",
                                                "falkon", "--no-remote", server->url("/")},
                                               environment, {.outputFile = log});
    if (!process) return platform::fail(process.error());
    std::unique_ptr<Target> t(new Target(TargetKind::falkon, std::move(*process)));
    t->pid_ = t->process_->pid();
    t->page_ = std::move(page);
    t->server_ = std::move(server);
    // The desktop gives its new window the keyboard; the page says when its
    // textarea has the caret. A start on a busy machine takes a while.
    const auto ready = [&] { return t->pageReady(ChromiumPage::textarea, text); };
    const auto readyOrEnded = [&] { return ready() || !t->process_->running(); };
    if (!testsupport::waitUntil([&] { return t->text().has_value() || !t->process_->running(); }, 90s) ||
        !t->process_->running())
        return failure(t->process_->running() ? "its page did not load" : "it ended on its start", *t->process_);
    // Loaded: its window comes with the keyboard, or, as KWin now and then
    // leaves a window that was long in coming up, without it.
    if (!testsupport::waitUntil(readyOrEnded, clickInto ? 10s : 30s) && clickInto && t->process_->running()) {
        if (!clickInto(pageTitle(TargetKind::falkon)))
            return failure("its page loaded, but the desktop shows no window of it", *t->process_);
        testsupport::waitUntil(readyOrEnded, 30s);
    }
    if (!ready())
        return failure((t->process_->running() ? t->pageState(text) : "it ended on its start") +
                           "; the page reported:\n" + t->pageReports(),
                       *t->process_);
    return t;
}

void Target::servePage(testsupport::LoopbackServer& server, const std::shared_ptr<Page>& page,
                       const std::string& title, ChromiumPage kind, const std::string& text,
                       PasteListener listener) {
    const std::string html = replaced(replaced(replaced(kPage, "%TITLE%", title), "%FIELD%",
                                               pageField(kind, htmlEscaped(text))),
                                      "%PASTE%", pasteListener(listener));
    server.route("GET", "/", testsupport::LoopbackReply{.headers = {{"Content-Type", "text/html; charset=utf-8"}},
                                                        .body = html});
    server.route("POST", "/state", [page](const testsupport::LoopbackRequest& request) {
        const auto said = nlohmann::json::parse(request.body, nullptr, false);
        if (said.is_object() && said.value("n", 0L) > 0) {
            const auto made = std::chrono::system_clock::time_point(std::chrono::milliseconds(said.value("at", 0LL)));
            std::lock_guard lock(page->mutex);
            page->reports += "  " + reads::formatTimeOfDay(reads::timeOfDay()) + " (made " +
                             reads::formatTimeOfDay(reads::timeOfDay(made)) + ") #" +
                             std::to_string(said.value("n", 0L)) + " \"" + said.value("value", std::string()) +
                             "\"" + (said.value("caret", false) ? " caret" : "") +
                             (said.value("focused", false) ? " focused" : "") + " pastes " +
                             std::to_string(said.value("pastes", 0L)) +
                             (said.value("n", 0L) > page->told ? "" : " (after a later one: not taken)") + "\n";
            if (said.value("n", 0L) > page->told) {
                page->told = said.value("n", 0L);
                page->value = said.value("value", std::string());
                page->caret = said.value("caret", false);
                page->focused = said.value("focused", false);
                page->pastes = said.value("pastes", 0L);
            }
        }
        return testsupport::LoopbackReply{.status = 204};
    });
}

platform::Status Target::showBrowserPage(const Session& session, const std::string& title, ChromiumPage kind,
                                         const std::string& text) {
    const auto failure = [&](const std::string& what) {
        return platform::fail(platform::Error::make("e2e", 5, "target", what + "\nits output ends:\n" +
                                                                           lastLines(process_->output())));
    };
    // Its window is named after the page once the page has loaded. A start
    // on a busy machine takes a while.
    if (!testsupport::waitUntil(
            [&] {
                for (const auto& w : session.x().windowsOf(pid()))
                    if (w.name.starts_with(title)) window_ = w.id;
                return window_ != 0 || !process_->running();
            },
            90s) ||
        window_ == 0) {
        std::string windows;
        for (const auto& w : session.x().windowsOf(pid())) windows += " \"" + w.name + "\"";
        return failure(process_->running() ? "the browser showed no window with its page (its windows:" + windows + ")"
                                           : "the browser ended on its start");
    }
    if (auto focused = session.focus(window_); !focused) return failure(focused.message());
    if (!testsupport::waitUntil([&] { return pageReady(kind, text); }, 30s)) return failure(pageState(text));
    return platform::ok();
}

bool Target::pageReady(ChromiumPage kind, const std::string& text) const {
    if (this->text() != text) return false;
    if (kind != ChromiumPage::noField) return caretInField() == true;
    std::lock_guard lock(page_->mutex);
    return page_->focused;
}

std::string Target::pageState(const std::string& text) const {
    const auto said = this->text();
    if (!said) return "the page told nothing of its field";
    bool focused = false;
    {
        std::lock_guard lock(page_->mutex);
        focused = page_->focused;
    }
    return "the page " + std::string(focused ? "has" : "does not have") + " the focus, its field " +
           std::string(caretInField() == true ? "has" : "does not have") + " the caret and holds \"" + *said +
           "\", not \"" + text + "\"";
}

std::string Target::pageReports() const {
    if (!page_) return {};
    std::lock_guard lock(page_->mutex);
    return page_->reports.empty() ? "  (none)\n" : page_->reports;
}

std::optional<long> Target::pasteEvents() const {
    if (!page_ || !page_->pasteListener) return std::nullopt;
    std::lock_guard lock(page_->mutex);
    return page_->pastes;
}

std::pair<int, int> Target::belowThePagesField(const Session& session) const {
    for (const auto& w : session.x().windowsOf(pid()))
        if (w.id == window_) return {w.frame.x + w.frame.width / 2, w.frame.y + w.frame.height - 40};
    return {0, 0};
}

std::optional<bool> Target::caretInField() const {
    if (!page_) return std::nullopt;
    std::lock_guard lock(page_->mutex);
    return page_->caret;
}

std::optional<std::string> Target::text() const {
    if (page_) {
        std::lock_guard lock(page_->mutex);
        return page_->value;
    }
    if (field_) return field_->text();
    std::ifstream in(file_, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::optional<std::string> Target::documentText(const Session& session, std::chrono::milliseconds timeout) const {
    const std::string before = "(the document is being copied)";
    if (!session.setClipboard(before) || !session.focus(window_)) return std::nullopt;
    session.x().chord({"Control_L", "a"});
    session.x().chord({"Control_L", "c"});
    std::string copied;
    const bool came = testsupport::waitUntil([&] { return (copied = session.clipboard()) != before; }, timeout);
    session.x().chord({"Control_L", "End"});
    if (!came) return std::nullopt;
    return copied;
}

std::string Target::toolkit() const {
    const std::string maps = testsupport::readProcFile(pid_, "maps");
    // KDE's plug-in loads Qt's as well.
    for (const char* name : {"kf5", "kf6", "gtk3", "gtk4", "qt5", "qt6", "gen"})
        if (maps.find(std::string("/libvclplug_") + name + "lo.so") != std::string::npos) return name;
    return {};
}

::testing::AssertionResult Target::editCell(const Session& session, int row) const {
    // Drawn otherwise, Calc shows assistive technology nothing.
    std::optional<testsupport::FocusFollower> follower;
    if (toolkit() == "gtk3") follower.emplace(pid_);
    if (auto focused = session.focus(window_); !focused) return focused;
    session.x().chord({"Control_L", "Home"});
    for (int i = 1; i < row; ++i) session.x().chord({"Down"});
    session.x().chord({"F2"});
    if (!follower) return ::testing::AssertionSuccess();
    // Moving to the cell focuses the sheet first; the cell editor's text is a paragraph.
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
        const auto next = follower->waitForFocus(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
        if (next && next->role == "paragraph") return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "Calc's cell editor did not take the focus after F2";
}

void Target::endCellEdit(const Session& session) const { session.x().chord({"Return"}); }

std::optional<std::string> Target::cellText(const Session& session, int row, std::chrono::milliseconds timeout) const {
    const std::string before = "(the cell is being copied)";
    if (!session.setClipboard(before) || !session.focus(window_)) return std::nullopt;
    session.x().chord({"Control_L", "Home"});
    for (int i = 1; i < row; ++i) session.x().chord({"Down"});
    session.x().chord({"Control_L", "c"});
    std::string copied;
    if (!testsupport::waitUntil([&] { return (copied = session.clipboard()) != before; }, timeout))
        return std::nullopt;
    // A copied cell may end with its row's line break.
    if (copied.ends_with('\n')) copied.pop_back();
    return copied;
}

std::string Target::settledText(std::string seen, std::chrono::milliseconds quiet,
                                std::chrono::milliseconds timeout) const {
    auto changed = std::chrono::steady_clock::now();
    testsupport::waitUntil(
        [&] {
            const auto now = text().value_or(seen);
            if (now != seen) seen = now, changed = std::chrono::steady_clock::now();
            return std::chrono::steady_clock::now() - changed >= quiet;
        },
        timeout);
    return seen;
}

}  // namespace e2e
