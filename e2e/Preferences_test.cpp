// The Preferences window as a user meets it: chosen from the tray menu, its
// tabs walked with the keyboard in each of the five themes, each read as a
// screen reader reads it. Every tab shows something besides the sidebar,
// the Read-Aloud tab's "Voice" drop-down lists the system voice's voices
// and a pick is stored, and a theme picked on the Appearance tab is stored
// and recolours the window.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "e2e/Figures.h"
#include "e2e/Session.h"
#include "e2e/TrayMenu.h"
#include "e2e/UnnamedControls.h"
#include "platform/testsupport/AccessibilityTree.h"
#include "platform/testsupport/OtherPlatformWords.h"

namespace e2e {
namespace {

using testsupport::AccessibleElement;

struct Tab {
    std::string title;
    // Something the page shows when it is there: a name and a role.
    std::string marker;
    std::string role;
};

// The sidebar's tabs, in order.
const std::vector<Tab> kTabs{
    {"General", "Launch Parlowen at login", "label"},
    {"Tips", "Replay onboarding", "push button"},
    {"Dictation", "Speed", "*"},
    {"Read-Aloud", "Voice", "label"},
    {"Subscriptions", "Other site (paste a URL)", "text"},
    {"AI Refinement", "Enable AI features", "check box"},
    {"Per-App Rules", "Per-App Rules", "*"},
    {"Appearance", "Summit", "push button"},
    {"Permissions", "Microphone", "*"},
    {"Privacy", "Privacy is the default", "label"},
    {"About", "Version", "label"},
};

// The themes by their rows' names on the Appearance tab, as stored, and the
// background a window in them shows.
struct ThemeCase {
    std::string name;
    std::string stored;
    std::uint32_t background;
};
const std::vector<ThemeCase> kThemes{
    {"Hearth", "hearth", 0xFAF3E7},   {"Summit", "summit", 0xF4F5F7}, {"Alpine Dawn", "alpineDawn", 0xE8EEF4},
    {"Dusk", "dusk", 0x1F1B2E},       {"Chestnut", "chestnut", 0xF5EBDC},
};

// The window and its sidebar, which every tab shows.
bool isFrameOrSidebar(const AccessibleElement& e) {
    if (e.role == "frame" || e.role == "filler" || e.role == "panel") return e.name.empty() || e.name == "Parlowen";
    if (e.name == "Settings sections") return true;
    if (e.role == "list item")
        for (const auto& t : kTabs)
            if (t.title == e.name) return true;
    return e.role == "label" && (e.name == "Parlowen" || e.name == "Settings" || e.name == "Vant & Quon");
}

class Preferences : public ::testing::Test {
protected:
    virtual SettingsFile settings() const { return SettingsFile::afterFirstRun(); }

    void SetUp() override {
        PARLOWEN_REQUIRE_OR_SKIP(session.start());
        ASSERT_TRUE(settings().write(session.settingsPath()));
        menu.emplace(session);  // listening before the program starts
        ASSERT_TRUE(launchReady(session, program));
        menu->follow(program->pid());
    }
    void TearDown() override { endRoad(session, program, HasFailure()); }

    testsupport::ShownElements shown() const { return testsupport::shownElements(program->pid()); }

    // The elements of the page on show: everything but the window's frame and sidebar.
    testsupport::ShownElements pageElements() const {
        auto all = shown();
        testsupport::ShownElements out;
        for (const auto& e : all)
            if (!isFrameOrSidebar(e)) out.push_back(e);
        out.unread = std::move(all.unread);
        return out;
    }

    // Moves the sidebar's selection to `tab` with the keyboard: the list
    // takes the focus, Home goes to its first tab, Down to the next. A walk
    // that stops short is walked again once, the sidebar focused anew: on a
    // loaded two-core machine one stopped four tabs short (the keys went
    // elsewhere), which says nothing about the tab asked for.
    ::testing::AssertionResult select(std::size_t tab) {
        const auto& title = kTabs[tab].title;
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (auto focused = focusSidebar(program->pid(), 10s); !focused) return focused;
            session.x().chord({"Home"});
            for (std::size_t i = 0; i < tab; ++i) session.x().chord({"Down"});
            if (testsupport::waitUntil(
                    [&] {
                        for (const auto& e : shown())
                            if (e.role == "list item" && e.name == title) return e.selected;
                        return false;
                    },
                    10s))
                return ::testing::AssertionSuccess();
            // Focus the sidebar again through the accessibility tree before the next walk.
            testsupport::focusShown(program->pid(), "Settings sections");
        }
        return ::testing::AssertionFailure() << "the sidebar did not select \"" << title << "\" in two walks\n"
                                             << testsupport::describeShown(shown());
    }

    static bool showsMarker(const std::vector<AccessibleElement>& elements, const Tab& t) {
        return std::any_of(elements.begin(), elements.end(), [&](const AccessibleElement& e) {
            return e.name == t.marker && (t.role == "*" || e.role == t.role);
        });
    }

    // Waits until the page of `tab` shows its marker.
    ::testing::AssertionResult pageShows(std::size_t tab, std::vector<AccessibleElement>& page) {
        const auto& t = kTabs[tab];
        testsupport::ShownElements seen;
        const bool found = testsupport::waitUntil(
            [&] {
                auto now = pageElements();
                const bool shows = showsMarker(now, t);
                testsupport::noteReading(seen, std::move(now));
                return shows;
            },
            10s);
        page = seen;
        if (found) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the \"" << t.title << "\" tab does not show \"" << t.marker << "\" ("
                                             << t.role << "); it shows:\n" << testsupport::describeShown(seen);
    }

    std::optional<WindowInfo> window() const { return waitForWindow(session, program->pid(), "Parlowen", 10s); }

    // The colour most of the page's lower right shows: its background.
    std::optional<std::uint32_t> background() const {
        auto w = window();
        if (!w) return std::nullopt;
        return session.x().mostCommonColour(
            {w->frame.x + w->frame.width - 120, w->frame.y + w->frame.height - 60, 100, 40});
    }

    Session session;
    std::optional<Program> program;
    std::optional<TrayMenu> menu;
};

TEST_F(Preferences, EveryTabShowsItsContentInEveryThemeTheVoiceListIsFilledAndAThemeIsStoredAndApplied) {
    ASSERT_TRUE(menu->choose("Preferences\u2026"));
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return testsupport::countShown(shown(), "Settings sections", "list") > 0; }, 15s))
        << describeWindows(session, program->pid()) << testsupport::describeShown(shown());

    const std::size_t appearance = 7, readAloud = 3;
    for (const auto& theme : kThemes) {
        SCOPED_TRACE("theme " + theme.name);
        ASSERT_TRUE(select(appearance));
        std::vector<AccessibleElement> page;
        ASSERT_TRUE(pageShows(appearance, page));
        ASSERT_TRUE(pressButton(program->pid(), theme.name));
        EXPECT_TRUE(testsupport::waitUntil(
            [&] { return SettingsFile::stored(session.settingsPath(), "selectedTheme") == "\"" + theme.stored + "\""; },
            10s))
            << "stored: " << SettingsFile::stored(session.settingsPath(), "selectedTheme").value_or("(nothing)");
        // Applied: the window takes the theme's background (it eases in).
        std::optional<std::uint32_t> colour;
        if (!testsupport::waitUntil([&] { return (colour = background()) == theme.background; }, 10s)) {
            ADD_FAILURE() << "the window shows " << std::hex << colour.value_or(0) << ", not " << theme.background;
            session.screenshot("theme-" + theme.stored);
        }

        for (std::size_t tab = 0; tab < kTabs.size(); ++tab) {
            SCOPED_TRACE("tab " + kTabs[tab].title);
            ASSERT_TRUE(select(tab));
            const auto shows = pageShows(tab, page);
            EXPECT_TRUE(shows);
            if (!shows) session.screenshot(theme.stored + "-tab-" + std::to_string(tab));
        }
    }

    // The system voice's voices, as the drop-down lists them when opened.
    // It shows its choice (Qt names a drop-down by what it shows): the
    // stored voice is the settings' default, which names no voice here, so
    // the system default is what speaks and what it shows.
    ASSERT_TRUE(select(readAloud));
    std::vector<AccessibleElement> page;
    ASSERT_TRUE(pageShows(readAloud, page));
    std::string shows;
    for (std::size_t i = 0; i + 1 < page.size(); ++i)
        if (page[i].name == "Voice" && page[i].role == "label" && page[i + 1].role == "combo box")
            shows = page[i + 1].name;
    EXPECT_EQ(shows, "System default") << testsupport::describeShown(page);
    while (menu->focus().waitForFocus(0ms)) {
    }
    ASSERT_TRUE(testsupport::doAccessibleAction(program->pid(), shows, "combo box"));
    // On a loaded machine the sidebar's focus may still be on its way from
    // the keyboard walk: the drop-down's list is the first list item that is
    // no tab.
    const auto isTab = [](const std::string& name) {
        return std::any_of(kTabs.begin(), kTabs.end(), [&](const Tab& t) { return t.title == name; });
    };
    const auto isVoice = [&](const std::optional<AccessibleElement>& e) {
        return e && e->role == "list item" && !isTab(e->name);
    };
    std::optional<AccessibleElement> opened;
    for (const auto end = Clock::now() + 5s; Clock::now() < end && !isVoice(opened);)
        opened = menu->nextEntry("", 1s);
    ASSERT_TRUE(isVoice(opened)) << "the Voice drop-down did not open";
    std::vector<std::string> voices;
    for (const auto& e : menu->focus().siblingsOfFocused()) voices.push_back(e.name);
    RecordProperty("voices", ::testing::PrintToString(voices));
    EXPECT_THAT(voices, ::testing::Contains("System default"));
    ASSERT_GE(voices.size(), 2u) << "no voice besides the system default: " << ::testing::PrintToString(voices);
    // The next voice down is picked: stored, and the drop-down shows it.
    session.x().chord({"Down"});
    std::optional<AccessibleElement> picked;
    for (const auto end = Clock::now() + 5s; Clock::now() < end && !isVoice(picked);)
        picked = menu->nextEntry(opened->name, 1s);
    ASSERT_TRUE(isVoice(picked)) << "Down moved to no other voice";
    session.x().chord({"Return"});
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            auto v = SettingsFile::stored(session.settingsPath(), "readAloudVoiceIdentifier");
            return v && v->starts_with('"') && *v != "\"com.apple.voice.premium.en-US.Zoe\"";
        },
        10s))
        << "no voice stored after picking \"" << picked->name << "\": "
        << SettingsFile::stored(session.settingsPath(), "readAloudVoiceIdentifier").value_or("(nothing)");
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return testsupport::countShown(shown(), picked->name, "combo box") > 0; }, 10s))
        << "picked \"" << picked->name << "\"; shown:\n" << testsupport::describeShown(shown());
}

// The suite reads the program over a moment in which its tree cannot be
// read, as on a loaded machine while the program is busy answering or a
// page is rebuilt under the reading: the Wording road once ended on such a
// moment at the About tab, which the program showed. Here the next three
// readings of each step find the program answering nothing.
TEST_F(Preferences, EveryTabIsReachedAndReadOverAMomentInWhichTheProgramAnswersNoReading) {
    ASSERT_TRUE(menu->choose("Preferences\u2026"));
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return testsupport::countShown(shown(), "Settings sections", "list") > 0; }, 15s))
        << describeWindows(session, program->pid()) << testsupport::describeShown(shown());
    const auto moment = [&] { testsupport::answerNoReading(program->pid(), 3); };
    std::vector<AccessibleElement> page;
    for (std::size_t tab = 0; tab < kTabs.size(); ++tab) {
        SCOPED_TRACE("tab " + kTabs[tab].title);
        moment();
        ASSERT_TRUE(select(tab));
        ASSERT_TRUE(pageShows(tab, page));
        moment();
        const auto now = shown();
        EXPECT_TRUE(showsMarker(now, kTabs[tab])) << testsupport::describeShown(now);
    }
    // The About tab, as a screen reader reads it.
    moment();
    const auto words = testsupport::shownWords(program->pid());
    EXPECT_NE(std::find(words.begin(), words.end(), "Version"), words.end()) << ::testing::PrintToString(words);

    // The Subscriptions tab's field, found and read.
    const std::size_t subscriptions = 4, appearance = 7;
    ASSERT_TRUE(select(subscriptions));
    ASSERT_TRUE(pageShows(subscriptions, page));
    moment();
    EXPECT_TRUE(testsupport::TextFieldReader::find(program->pid())) << testsupport::describeShown(shown());
    moment();
    EXPECT_TRUE(testsupport::shownText(program->pid(), kTabs[subscriptions].marker, "text"))
        << testsupport::describeShown(shown());

    // A theme pressed on the Appearance tab is stored.
    ASSERT_TRUE(select(appearance));
    ASSERT_TRUE(pageShows(appearance, page));
    moment();
    ASSERT_TRUE(pressButton(program->pid(), "Dusk"));
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return SettingsFile::stored(session.settingsPath(), "selectedTheme") == "\"dusk\""; }, 10s))
        << "stored: " << SettingsFile::stored(session.settingsPath(), "selectedTheme").value_or("(nothing)");
}

// The Per-App tab's Add App… lists the installed applications as the menu
// shows them, read as a screen reader reads them: by name, never a file's
// name or a folder; the user's own entries among them, in place of the
// system's of the same id, and an entry hidden from menus left out. Typing
// narrows the list; Return makes a rule named as the menu names it, under
// the application's desktop-file id.
TEST_F(Preferences, AddAppListsTheInstalledApplicationsByNameAndMakesARuleForTheChosenOne) {
    forgetFigures();
    const std::filesystem::path own = std::filesystem::path(session.environment().value("XDG_DATA_HOME")) / "applications";
    std::filesystem::create_directories(own);
    const auto entry = [&](const std::string& file, const std::string& lines) {
        std::ofstream(own / file) << "[Desktop Entry]\nType=Application\nExec=true\n" << lines;
    };
    entry("org.example.Editor.desktop", "Name=Example Editor\nIcon=accessories-text-editor\n");
    entry("org.example.Hidden.desktop", "Name=Example Hidden\nNoDisplay=true\n");
    entry("debian-xterm.desktop", "Name=Example Terminal\n");  // the user's own XTerm entry
    const bool systemXTerm = std::filesystem::exists("/usr/share/applications/debian-xterm.desktop");

    ASSERT_TRUE(menu->choose("Preferences\u2026"));
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return testsupport::countShown(shown(), "Settings sections", "list") > 0; }, 15s))
        << describeWindows(session, program->pid()) << testsupport::describeShown(shown());
    const std::size_t perApp = 6;
    ASSERT_TRUE(select(perApp));
    std::vector<AccessibleElement> page;
    ASSERT_TRUE(pageShows(perApp, page));
    const auto pressed = Clock::now();
    ASSERT_TRUE(pressButton(program->pid(), "Add App\u2026"));
    // The list items that are no tab, of a whole reading: what is left out is checked too.
    const auto items = [&] {
        const auto now = shown();
        testsupport::Reading<std::string> names;
        for (const auto& e : now)
            if (e.role == "list item" && !std::any_of(kTabs.begin(), kTabs.end(), [&](const Tab& t) { return t.title == e.name; }))
                names.push_back(e.name);
        names.unread = now.unread;
        return names;
    };
    testsupport::Reading<std::string> listed;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            listed = items();
            return listed.whole() && std::find(listed.begin(), listed.end(), "Example Editor") != listed.end();
        },
        15s))
        << describeWindows(session, program->pid()) << testsupport::describeShown(shown());
    recordFigure("perapp.chooser_listed", {secondsBetween(pressed, Clock::now())});
    RecordProperty("listed", ::testing::PrintToString(listed));
    ASSERT_TRUE(waitForWindow(session, program->pid(), "Choose an app to add a per-app rule for.", 10s));
    for (const auto& name : listed) {
        EXPECT_FALSE(name.ends_with(".desktop")) << name;
        EXPECT_NE(name, "applications");
    }
    EXPECT_THAT(listed, ::testing::Not(::testing::Contains("Access Prompt")));  // gcr-prompter: NoDisplay
    const auto chooser = shown();
    EXPECT_TRUE(testsupport::findShown(chooser, "Applications", "list")) << testsupport::describeShown(chooser);
    EXPECT_TRUE(testsupport::findShown(chooser, "Search applications", "text")) << testsupport::describeShown(chooser);

    // Typed into the search field, which has the keyboard: the list narrows.
    for (char c : std::string("example")) session.x().chord({std::string(1, c)});
    const std::vector<std::string> examples{"Example Editor", "Example Terminal"};
    EXPECT_TRUE(testsupport::waitUntil([&] { return (listed = items()) == examples; }, 10s))
        << ::testing::PrintToString(listed);
    if (systemXTerm) {
        const auto now = items();
        EXPECT_TRUE(now.whole()) << now.unread;
        EXPECT_THAT(now, ::testing::Not(::testing::Contains("XTerm")))
            << "the user's own entry takes the place of the system's";
    }
    session.x().chord({"Return"});
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            auto rules = SettingsFile::stored(session.settingsPath(), "perAppRules").value_or("");
            return rules.find("org.example.Editor") != std::string::npos &&
                   rules.find("Example Editor") != std::string::npos;
        },
        10s))
        << SettingsFile::stored(session.settingsPath(), "perAppRules").value_or("(nothing)");
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            const auto now = items();
            return now.whole() && std::find(now.begin(), now.end(), "Example Terminal") == now.end() &&
                   testsupport::countShown(shown(), "Example Editor") > 0;
        },
        10s))
        << testsupport::describeShown(shown());
}

// Every window a user opens, read as a screen reader reads it (names and
// descriptions): the Preferences window's tabs, the Listen Later window and
// the Notepad with its first-save explanation name only what this desktop
// has, never another platform's apps, places, devices or voices, and say
// nothing untrue of it; every control on them, and on "Add a URL to Listen
// Later" and "Teach Quon a Word", carries its name. The
// on-device voice is the chosen one, so the Read-Aloud tab shows its card
// and footer.
class Wording : public Preferences {
protected:
    SettingsFile settings() const override {
        return Preferences::settings().flag("enableListenLater", true).json("readAloudEngine", R"("kokoro")");
    }

    // What `where` says, added to `words`; what could not be read of it is a failure, since no
    // untrue text may hide there.
    void read(const std::string& where, std::vector<std::string>& words) const {
        const auto now = testsupport::shownWords(program->pid());
        EXPECT_TRUE(now.whole()) << where << " could not be read whole: " << now.unread;
        words.insert(words.end(), now.begin(), now.end());
    }
    // The controls `where` shows without a name, added to `unnamed`.
    void readControls(const std::string& where, std::vector<std::string>& unnamed) const {
        const auto now = unnamedControls(shown(), where);
        unnamed.insert(unnamed.end(), now.begin(), now.end());
    }
    static bool holds(const std::vector<std::string>& words, const std::string& text) {
        return std::find(words.begin(), words.end(), text) != words.end();
    }
    // What the program shows once a whole reading shows `sign` (the last
    // reading when none does: the caller checks for `sign`).
    testsupport::ShownWords readWhenShown(const std::string& sign) const {
        testsupport::ShownWords now;
        testsupport::waitUntil(
            [&] {
                now = testsupport::shownWords(program->pid());
                return now.whole() && holds(now, sign);
            },
            10s);
        return now;
    }
};

// Texts this desktop once showed that were untrue of it: an example naming
// another platform's mail program, a count of four engines as five, the
// keyring as another platform's keychain, and a footer beside the
// on-device voice's card that had its model download on the first press.
const std::vector<std::string> kUntrueTexts{"use this voice in Mail", "These five engines", "Keychain entr",
                                            "First press downloads"};

TEST_F(Wording, NoWindowNamesAnotherPlatformsAppsPlacesOrVoicesOrHasAnUnnamedControl) {
    std::vector<std::string> words;
    std::vector<std::string> unnamed;
    ASSERT_TRUE(menu->choose("Preferences\u2026"));
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return testsupport::countShown(shown(), "Settings sections", "list") > 0; }, 15s))
        << describeWindows(session, program->pid()) << testsupport::describeShown(shown());
    for (std::size_t tab = 0; tab < kTabs.size(); ++tab) {
        SCOPED_TRACE("tab " + kTabs[tab].title);
        ASSERT_TRUE(select(tab));
        std::vector<AccessibleElement> page;
        ASSERT_TRUE(pageShows(tab, page));
        read("the " + kTabs[tab].title + " tab", words);
        readControls("the " + kTabs[tab].title + " tab", unnamed);
    }
    const auto says = [&](const std::string& text) {
        return std::any_of(words.begin(), words.end(), [&](const auto& w) { return w.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(says("Per-app preferences, like \"use this voice in Thunderbird.\""));
    EXPECT_TRUE(says("These four engines power Parlowen"));
    EXPECT_TRUE(says("when you press Download or first read aloud with it"));
    for (const auto& untrue : kUntrueTexts) EXPECT_FALSE(says(untrue)) << untrue;
    EXPECT_TRUE(std::any_of(words.begin(), words.end(), [](const auto& w) { return w.starts_with("System voice"); }))
        << "the Read-Aloud tab names the desktop's voice";

    ASSERT_TRUE(menu->choose("Open Listen Later queue\u2026"));
    ASSERT_TRUE(waitForWindow(session, program->pid(), "Listen Later", 15s)) << describeWindows(session, program->pid());
    const auto listenLater = readWhenShown("Nothing queued yet");
    ASSERT_TRUE(listenLater.whole() && holds(listenLater, "Nothing queued yet"))
        << ::testing::PrintToString(listenLater) << listenLater.unread;
    EXPECT_FALSE(holds(listenLater, "Listen on the go")) << "a companion app this build does not offer";
    words.insert(words.end(), listenLater.begin(), listenLater.end());
    readControls("the Listen Later window", unnamed);

    // The tray menu's two windows that ask for one word or link.
    ASSERT_TRUE(menu->choose("Add URL to Listen Later\u2026"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::countShown(shown(), "Queue", "push button") > 0; },
                                       15s))
        << testsupport::describeShown(shown()) << program->log();
    readControls("\"Add a URL to Listen Later\"", unnamed);
    ASSERT_TRUE(pressButton(program->pid(), "Cancel"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::showsNone(shown(), "Queue", "push button"); },
                                       10s));
    ASSERT_TRUE(menu->choose("Add Recognition Hint\u2026"));
    ASSERT_TRUE(waitForWindow(session, program->pid(), "Teach Quon a Word", 15s))
        << describeWindows(session, program->pid()) << program->log();
    ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::countShown(shown(), "Add", "push button") > 0; },
                                       10s))
        << testsupport::describeShown(shown());
    readControls("\"Teach Quon a Word\"", unnamed);
    ASSERT_TRUE(pressButton(program->pid(), "Cancel"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::showsNone(shown(), "Add", "push button"); },
                                       10s));

    session.x().chord(gestures::kNotepadKeys);
    auto notepad = waitForWindow(session, program->pid(), "Quon Notepad", 20s);
    ASSERT_TRUE(notepad) << describeWindows(session, program->pid()) << program->log();
    ASSERT_TRUE(testsupport::waitUntil([&] { return session.x().focusedWindow() == notepad->id; }, 10s))
        << describeWindows(session, program->pid());
    auto typed = session.run({"xdotool", "type", "--delay", "30", "a note"});
    ASSERT_TRUE(typed.ok()) << typed.describe();
    // Saving needs a text: typed, and read back from the Notepad's field.
    std::unique_ptr<testsupport::TextFieldReader> field;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            if (!field) field = testsupport::TextFieldReader::find(program->pid());
            return field && field->text().value_or("").find("a note") != std::string::npos;
        },
        10s))
        << testsupport::describeShown(shown());
    readControls("the Notepad", unnamed);
    // The first save explains where the note goes, and waits for the user.
    auto saved = pressButton(program->pid(), "Save to Documents");
    ASSERT_TRUE(saved) << saved.error().description;
    const auto explained = readWhenShown("Save to Documents?");
    ASSERT_TRUE(explained.whole() && holds(explained, "Save to Documents?"))
        << ::testing::PrintToString(explained) << explained.unread;
    words.insert(words.end(), explained.begin(), explained.end());
    EXPECT_TRUE(holds(explained, "Allow & save"));
    readControls("the Notepad's first save", unnamed);
    ASSERT_TRUE(pressButton(program->pid(), "Not now"));

    EXPECT_TRUE(testsupport::namesNothingOfAnotherPlatform(words));
    EXPECT_TRUE(noUnnamedControls(unnamed));
}

}  // namespace
}  // namespace e2e
