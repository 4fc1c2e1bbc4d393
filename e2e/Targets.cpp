#include "e2e/Targets.h"

#include <fstream>
#include <sstream>

namespace e2e {

std::string targetName(TargetKind kind) {
    switch (kind) {
        case TargetKind::gtk: return "gtk";
        case TargetKind::qt: return "qt";
        case TargetKind::terminal: return "terminal";
        case TargetKind::lxterminal: return "lxterminal";
    }
    return "?";
}

Target::Target(TargetKind kind, testsupport::Process process)
    : kind_(kind), process_(std::make_unique<testsupport::Process>(std::move(process))) {}

Target::~Target() { process_->stop(); }

platform::Result<std::unique_ptr<Target>> Target::start(const Session& session, TargetKind kind,
                                                        const std::string& text, const Sandbox* sandbox) {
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
    }
    if (sandbox) argv = sandbox->run(argv);
    auto process = session.spawn(argv, targetName(kind));
    if (!process) return platform::fail(process.error());
    std::unique_ptr<Target> t(new Target(kind, std::move(*process)));
    t->file_ = file;
    if (!testsupport::waitUntil(
            [&] {
                auto windows = session.x().windowsOf(t->pid());
                if (!windows.empty()) t->window_ = windows.back().id;
                return t->window_ != 0 || !t->process_->running();
            },
            30s) ||
        t->window_ == 0)
        return failure("no window appeared\n" + t->process_->output());
    if (kind != TargetKind::terminal && kind != TargetKind::lxterminal &&
        !testsupport::waitUntil(
            [&] {
                // Accessibility names a sandboxed program by its proxy.
                return (t->field_ = testsupport::TextFieldReader::find(sandbox ? sandbox->proxy() : t->pid())) != nullptr;
            },
            30s))
        return failure("its field is not on the accessibility bus");
    if (auto focused = session.focus(t->window_); !focused) return failure(focused.message());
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
