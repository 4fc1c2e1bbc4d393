/*
 * Builds the text that `Parlowen --help` prints and hands out the table of Qt options the program
 * passes on to Qt. programHelpText assembles the text in three steps: fixed prose about usage and
 * the tray menu, then one aligned line per gesture read from the PreferencesStore defaults, then a
 * formatted tail with the settings file and data directory worked out from the given XdgDirs. The
 * tests in Program_test.cpp match parts of this text exactly, so spacing and wording changes must
 * be made in both places.
 */
#include "Parlowen/shell/ProgramHelp.h"

#include <fmt/core.h>

#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/defaults/JsonFileUserDefaults.h"

namespace parlowen {
namespace {

// The generic options of QGuiApplication and QApplication.
constexpr platform::PassThroughOption kQtOptions[] = {
    {"platform", true}, {"platformpluginpath", true}, {"platformtheme", true}, {"plugin", true},
    {"qwindowgeometry", true}, {"qwindowicon", true}, {"qwindowtitle", true}, {"session", true},
    {"display", true}, {"style", true}, {"stylesheet", true}, {"reverse", false},
    {"widgetcount", false}, {"nograb", false}, {"dograb", false},
};

}  // namespace

// The span views a namespace-scope constexpr array, so it stays valid for the whole run.
std::span<const platform::PassThroughOption> qtCommandLineOptions() { return kQtOptions; }

std::string programHelpText(const platform::XdgDirs& dirs) {
    // Each gesture line is two spaces, the name left-aligned in 26 columns, then the key combo.
    // For example, "Dictation" (9 characters) gets 17 spaces of padding, and "Summarise and read
    // aloud" (24) gets 2. A gesture without a key combo shows the display string of a
    // default-constructed KeyCombo.
    auto gesture = [](std::string_view what, const Gesture& g) {
        const KeyCombo combo = g.keyCombo().value_or(KeyCombo{});
        return fmt::format("  {:<26}{}\n", what, combo.displayString());
    };
    // The same path JsonFileUserDefaults uses for the application domain, so the printed location
    // follows wherever the defaults are really stored.
    const auto settings =
        platform::JsonFileUserDefaults::pathForDomain(dirs, platform::JsonFileUserDefaults::kApplicationDomain);
    // Printed with a trailing slash appended in the format string below.
    const auto data = dirs.dataHome() / "com.kelvatrum.Parlowen";

    // The `{"bool": true}` example stays in this plain string: inside the fmt::format string
    // below, its braces would be read as replacement fields unless doubled.
    std::string text =
        "Usage: Parlowen [--help | --version] [Qt options]\n"
        "\n"
        "Parlowen turns speech into text and text into speech for whatever application\n"
        "you are working in. Once started it runs in the background with an icon in\n"
        "the system tray (the desktop's notification area); a new install first\n"
        "opens a short walkthrough of the permissions it needs.\n"
        "\n"
        "The tray icon's menu:\n"
        "  Add selection to Listen Later, Add URL to Listen Later…,\n"
        "  Open Listen Later queue…   keep articles to hear later; shown when the\n"
        "                             settings file (below) holds\n"
        "                             \"enableListenLater\": {\"bool\": true} as\n"
        "                             Parlowen starts (no preference sets it)\n"
        "  Last dictation             copy recent dictations or send them to the\n"
        "                             Notepad\n"
        "  Quon Report                your last seven days of dictation and reading\n"
        "  Add Recognition Hint…      a word or name for dictation to recognise\n"
        "  Microphone                 the input dictation records from\n"
        "  Preferences…               gestures, voices, API keys, every setting\n"
        "  Check for Updates…\n"
        "  Quit Parlowen\n"
        "With the icon hidden (General preferences), starting Parlowen again opens\n"
        "its preferences.\n"
        "\n"
        "Gestures (the defaults; each can be changed in the preferences):\n";
    // The gesture lines appear in this fixed order under the "Gestures" heading that ends the
    // string above.
    text += gesture("Dictation", PreferencesStore::dictationDefaultGesture());
    text += gesture("Read aloud", PreferencesStore::readAloudDefaultGesture());
    text += gesture("Notepad", PreferencesStore::notepadDefaultGesture());
    text += gesture("Summarise and read aloud", PreferencesStore::summarizeDefaultGesture());
    // The two `{}` fields take the settings path and the data directory, in that order; any
    // literal brace added to this string must be written as `{{` or `}}`.
    text += fmt::format(
        "Dictation starts at one press and ends at the next, typing what you said\n"
        "into the focused field. Read aloud speaks the selected text; press again to\n"
        "stop. The Notepad opens a window to dictate and polish notes in. Summarise\n"
        "and read aloud speaks a summary of the selection where a summarising model\n"
        "is available, and the whole selection otherwise.\n"
        "\n"
        "Settings: {}\n"
        "Data:     {}/\n"
        "Log:      the systemd journal (journalctl -t Parlowen); notices and errors\n"
        "          also go to standard error when it is a terminal or when\n"
        "          PARLOWEN_LOG_STDERR=1 is set (scripts/run sets it). Without a\n"
        "          journal the log goes to standard error.\n"
        "Stop:     Quit Parlowen in the tray icon's menu, Ctrl+C in the terminal it\n"
        "          runs in, or kill <pid> (SIGTERM); it saves what is pending\n"
        "          before it exits.\n"
        "\n"
        "Options:\n"
        "  -h, --help     show this help and exit\n"
        "      --version  show the version and exit\n"
        "Qt's own options (-platform, -display, -style, ...) are handed on to Qt.\n",
        settings.string(), data.string());
    return text;
}

}  // namespace parlowen
