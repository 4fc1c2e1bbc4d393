/*
 * Turns a note's title and body into a script that files the note as HTML in a fixed folder of the
 * notes application, runs it and maps the outcome to an ExportError. saveToNotes picks the title
 * and builds the script on the caller's executor. saveImpl then moves to the worker executor for
 * runScript and comes back to the executor it started on, so the result always arrives where the
 * call was made. On success runScript posts a defaults write to the main executor; on any failure
 * it leaves the key untouched. prelaunchNotes stands apart and only reports what it did through
 * the log.
 */
#include "Parlowen/notepad/NotesExporter.h"

#include <vector>

namespace parlowen {
namespace {

const platform::Logger& exporterLog() {
    static const platform::Logger log("com.kelvatrum.Parlowen", "notes-exporter");
    return log;
}

constexpr std::string_view kUnknownError = "Unknown error";
constexpr std::string_view kCompileFailure = "Couldn't compile AppleScript";

// Splits on line feeds only and keeps empty pieces: an empty body gives one empty piece, "a\n"
// gives "a" and "", and "\n\n" gives three empty pieces. A carriage return stays at the end of its
// piece.
std::vector<std::string_view> splitLines(std::string_view body) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const auto lf = body.find('\n');
        pieces.push_back(body.substr(0, lf));
        if (lf == std::string_view::npos) return pieces;
        body.remove_prefix(lf + 1);
    }
}

}  // namespace

std::string ExportError::description() const {
    switch (kind) {
        case Case::appleScriptError: return "Couldn't save the note in Documents → Parlowen: " + message;
        case Case::notesUnavailable: return "Couldn't reach Apple Notes — is it installed and signed in?";
        case Case::permissionDenied:
            return "Parlowen needs permission to control Notes. Grant it in System Settings → Privacy & Security → "
                   "Automation.";
    }
    // Reached only for a kind outside the three cases, and then the description is empty.
    return {};
}

platform::Error toError(const ExportError& error) {
    // Indexed by the enum's numeric value, so the names must stay in the order of
    // ExportError::Case.
    static constexpr const char* kCaseNames[] = {"appleScriptError", "notesUnavailable", "permissionDenied"};
    const int code = static_cast<int>(error.kind);
    return platform::Error::make(ExportError::kDomain, code, kCaseNames[code], error.description());
}

NotesExporter::NotesExporter(Dependencies dependencies) : deps_(std::move(dependencies)) {}

std::string NotesExporter::defaultTitle(platform::Date now, std::string_view locale,
                                        const platform::text::TimeZone& zone) {
    // With en_US this pattern gives text such as "Mar 9, 2:05 PM"; depending on the locale data,
    // the blank before the marker may be a narrow no-break space.
    return "Parlowen note · " + platform::text::formatDate(now, "MMM d, h:mm a", locale, zone);
}

std::string NotesExporter::defaultTitle() const {
    return defaultTitle(deps_.clock.now(), deps_.locale, deps_.timeZone);
}

// Makes text fit inside a double-quoted script literal. A backslash becomes two, a quote gets a
// backslash before it, and each line feed or carriage return becomes one space.
std::string NotesExporter::scriptStringEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n':
            case '\r': out += ' '; break;
            default: out += c;
        }
    }
    return out;
}

platform::NotesScript NotesExporter::buildScript(const std::string& title, const std::string& body) {
    std::string pieces;
    // HTML escaping runs first, so quotes are already entities and only backslashes are left for
    // the script escape to double. An empty line becomes <br>, while a line of spaces still gets a
    // <div>.
    for (std::string_view line : splitLines(body)) {
        const std::string escaped = platform::htmlEscape(line);
        pieces += escaped.empty() ? "<br>" : "<div>" + escaped + "</div>";
    }
    std::string html = "<h1>" + platform::htmlEscape(title) + "</h1>" + pieces + "<div>#parlowen</div>";
    // noteHtml keeps the HTML before script escaping; only the source carries the escaped copy.
    // The folder name is escaped separately because it appears three times in the script.
    const std::string b = scriptStringEscape(html);
    const std::string f = scriptStringEscape(folderName);
    std::string source = "tell application \"Notes\"\n"
                         "    if not (exists folder \"" + f + "\") then\n"
                         "        make new folder with properties {name:\"" + f + "\"}\n"
                         "    end if\n"
                         "    tell folder \"" + f + "\"\n"
                         "        make new note with properties {body:\"" + b + "\"}\n"
                         "    end tell\n"
                         "end tell";
    return {.source = std::move(source), .folderName = folderName, .title = title, .noteHtml = std::move(html)};
}

ExportResult NotesExporter::runScript(const platform::NotesScript& script) {
    const platform::NotesScriptOutcome outcome = deps_.scripting.run(script);
    switch (outcome.kind) {
        case platform::NotesScriptOutcome::Kind::compileFailure:
            // A compile failure is not logged and carries a fixed message.
            return std::unexpected(ExportError::appleScriptError(std::string(kCompileFailure)));
        case platform::NotesScriptOutcome::Kind::error: {
            // Missing parts of the outcome become "Unknown error" and 0 before logging, so the log
            // line always has both.
            const std::string message = outcome.error.message.value_or(std::string(kUnknownError));
            const std::int64_t number = outcome.error.number.value_or(0);
            exporterLog().error("Notes AppleScript failed ({}): {}", number, message);
            // Only the error number selects permissionDenied; the message text is not examined.
            if (number == platform::kNotesAutomationDeniedNumber) return std::unexpected(ExportError::permissionDenied());
            return std::unexpected(ExportError::appleScriptError(message));
        }
        case platform::NotesScriptOutcome::Kind::success: break;
    }
    // Runs on the worker, so the write is posted rather than made here. It takes effect only once
    // the main executor runs the posted job.
    deps_.main.post(lifetime_.guard([&defaults = deps_.defaults] { defaults.set(kExplainerShownKey, true); }));
    return {};
}

platform::Task<ExportResult> NotesExporter::saveToNotes(std::optional<std::string> title, std::string body) {
    // The title is chosen and the script built before the coroutine starts, so the default title
    // reads the clock at call time.
    const std::string chosen = title ? *title : defaultTitle();
    return saveImpl(this, buildScript(chosen, body));
}

// Takes the script by value so the coroutine frame owns it. The raw self means the exporter must
// outlive the task.
platform::Task<ExportResult> NotesExporter::saveImpl(NotesExporter* self, platform::NotesScript script) {
    // The starting executor is captured before the hop so the result can be handed back on it.
    platform::Executor& main = co_await platform::currentExecutor();
    co_await platform::resumeOn(self->deps_.worker);
    ExportResult result = self->runScript(script);
    co_await platform::resumeOn(main);
    co_return result;
}

void NotesExporter::prelaunchNotes(platform::NotesScripting& scripting) {
    if (!scripting.applicationLocation()) {
        exporterLog().error("Notes bundle not found at expected location — skipping silent launch");
        return;
    }
    // An application that is already running is left alone, and nothing is logged.
    if (scripting.isApplicationRunning()) return;
    scripting.launchHidden([](std::optional<platform::Error> error) {
        if (error)
            exporterLog().error("Notes silent launch returned error: {}", error->description);
        else
            exporterLog().info("Notes silently pre-launched");
    });
}

}  // namespace parlowen
