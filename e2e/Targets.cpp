#include "e2e/Targets.h"

#include <fstream>
#include <map>
#include <sstream>

namespace e2e {

namespace {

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

// The toolkit a Writer target draws with, as SAL_USE_VCLPLUGIN names it.
const char* writerToolkit(TargetKind kind) {
    switch (kind) {
        case TargetKind::writerKf5: return "kf5";
        case TargetKind::writerGtk3: return "gtk3";
        default: return "gen";
    }
}

}  // namespace

std::string targetName(TargetKind kind) {
    switch (kind) {
        case TargetKind::gtk: return "gtk";
        case TargetKind::qt: return "qt";
        case TargetKind::terminal: return "terminal";
        case TargetKind::lxterminal: return "lxterminal";
        case TargetKind::writerKf5: return "writer_kf5";
        case TargetKind::writerGtk3: return "writer_gtk3";
        case TargetKind::writerGen: return "writer_gen";
        case TargetKind::kwrite: return "kwrite";
    }
    return "?";
}

bool isEditor(TargetKind kind) {
    return kind == TargetKind::writerKf5 || kind == TargetKind::writerGtk3 || kind == TargetKind::writerGen ||
           kind == TargetKind::kwrite;
}

Target::Target(TargetKind kind, testsupport::Process process)
    : kind_(kind), process_(std::make_unique<testsupport::Process>(std::move(process))) {}

Target::~Target() { process_->stop(); }

platform::Result<std::unique_ptr<Target>> Target::start(const Session& session, TargetKind kind,
                                                        const std::string& text) {
    const auto failure = [&](const std::string& what) {
        return platform::fail(platform::Error::make("e2e", 5, "target", targetName(kind) + ": " + what));
    };
    std::vector<std::string> argv;
    std::filesystem::path file;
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
        case TargetKind::writerKf5:
        case TargetKind::writerGtk3:
        case TargetKind::writerGen: {
            // As the desktop entry starts it, with a profile of its own.
            const auto profile = session.desktop.sandbox().root() / ("libreoffice-" + targetName(kind));
            if (auto written = writeLibreOfficeProfile(profile); !written) return platform::fail(written.error());
            argv = {"env", std::string("SAL_USE_VCLPLUGIN=") + writerToolkit(kind), "lowriter", "--norestore",
                    "-env:UserInstallation=file://" + profile.string()};
            break;
        }
        case TargetKind::kwrite:
            // An empty file: started with none, it shows its welcome page, not a document.
            file = session.desktop.sandbox().root() / "kwrite.txt";
            std::ofstream(file, std::ios::trunc).flush();
            argv = {"kwrite", file.string()};
            break;
    }
    auto process = session.spawn(argv, targetName(kind));
    if (!process) return platform::fail(process.error());
    std::unique_ptr<Target> t(new Target(kind, std::move(*process)));
    if (!isEditor(kind)) t->file_ = file;
    t->pid_ = t->process_->pid();
    // An editor's window is its document's, which a process it started
    // shows (Writer's soffice.bin); the first start of a profile takes a while.
    const std::string editorTitle = kind == TargetKind::kwrite ? "KWrite" : "LibreOffice Writer";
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
    if (kind != TargetKind::terminal && kind != TargetKind::lxterminal && !isEditor(kind) &&
        !testsupport::waitUntil([&] { return (t->field_ = testsupport::TextFieldReader::find(t->pid())) != nullptr; },
                                30s))
        return failure("its field is not on the accessibility bus");
    if (auto focused = session.focus(t->window_); !focused) return failure(focused.message());
    if (isEditor(kind)) return t;  // an empty document: nothing to copy
    if (!testsupport::waitUntil([&] { return t->text() == text; }, 10s))
        return failure("its text is not \"" + text + "\" but \"" + t->text().value_or("(unreadable)") + "\"");
    return t;
}

std::optional<std::string> Target::text() const {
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
