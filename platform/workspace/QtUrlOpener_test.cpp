/*
 * Tests the URL opener without relying on what the machine has installed. The panel table is
 * checked directly. A web URL is routed to an in-process receiver through a QDesktopServices
 * handler. The helper programs are looked up only in temporary folders, either empty or holding
 * small scripts. Log capture confirms that each failing path logs its reason.
 */
#include "platform/workspace/QtUrlOpener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <QDesktopServices>
#include <QObject>
#include <QStandardPaths>
#include <QUrl>

#include "platform/log/CaptureSink.h"
#include "platform/testsupport/Process.h"
#include "platform/testsupport/TempHome.h"
#include "platform/workspace/Workspace.h"

namespace platform {
namespace {

// The object QDesktopServices hands https URLs to; as a Q_OBJECT with a slot it needs moc, hence
// the .moc include at the end.
class UrlReceiver : public QObject {
    Q_OBJECT
public:
    QList<QUrl> received;
public slots:
    void open(const QUrl& url) { received.append(url); }
};

// Covers each table row, a pane with a query after it, two panes with no entry and a URL outside
// the scheme.
TEST(SettingsPanelForURL, MapsSystemSettingsPanesToDesktopPanels) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone", "microphone"},
        {"x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility", "universal-access"},
        {"x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent", "keyboard"},
        {"x-apple.systempreferences:com.apple.preference.keyboard?Dictation", "keyboard"},
        {"x-apple.systempreferences:com.apple.preference.security?Privacy_SpeechRecognition", std::nullopt},
        {"x-apple.systempreferences:com.apple.LoginItems-Settings.extension", std::nullopt},
        {"https://example.org/", std::nullopt},
    };
    for (const auto& [url, panel] : cases) EXPECT_EQ(settingsPanelForURL(url), panel) << url;
}

TEST(OpenURLOnDesktop, HandsWebURLsToTheDesktopAndLogsSettingsPanesItCannotOpen) {
    UrlReceiver receiver;
    // With a handler set for https, openUrl calls receiver.open by its slot name instead of
    // starting a browser; the test reads `received` right after the call returns.
    QDesktopServices::setUrlHandler("https", &receiver, "open");
    EXPECT_TRUE(openURLOnDesktop("https://example.org/a?b=c"));
    // Removed at once so later tests do not route https to this receiver.
    QDesktopServices::unsetUrlHandler("https");
    ASSERT_EQ(receiver.received.size(), 1);
    EXPECT_EQ(receiver.received[0].toString().toStdString(), "https://example.org/a?b=c");

    // Started after the web case, so only the settings failure below is captured.
    ScopedLogCapture log;
    // The speech pane has no desktop counterpart whatever is installed.
    EXPECT_FALSE(openURLOnDesktop("x-apple.systempreferences:com.apple.preference.security?Privacy_SpeechRecognition"));
    EXPECT_TRUE(log->contains("openURL: no desktop settings panel for "
                              "x-apple.systempreferences:com.apple.preference.security?Privacy_SpeechRecognition"));
}

// The helper programs are looked for where the test says, so neither case
// depends on what the machine has installed.
TEST(OpenURLOnDesktop, HelperProgramsStartWhereInstalledAndNothingOpensWithout) {
    // An empty folder as the only search place, so neither helper is found whatever the PATH
    // holds.
    testsupport::TempDir none;
    {
        ScopedLogCapture log;
        EXPECT_FALSE(openURLOnDesktopUsing(kKeychainAccessURL, {none.path().string()}));
        EXPECT_TRUE(log->contains("no Secret Service manager (seahorse) installed"));
        // The microphone pane does map to a panel, so this failure comes from the missing
        // gnome-control-center alone.
        EXPECT_FALSE(openURLOnDesktopUsing("x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone",
                                           {none.path().string()}));
        EXPECT_TRUE(log->contains("openURL: no desktop settings panel for "));
    }

    // Stand-ins that write down how they were started.
    testsupport::TempDir bin;
    const auto started = bin.path() / "started";
    // Each script appends its own name and its arguments to `started`; owner_all makes it
    // executable, which findExecutable requires.
    for (const char* program : {"seahorse", "gnome-control-center"}) {
        const auto path = bin.path() / program;
        // "$*" is empty for seahorse, so its line is "seahorse " with a trailing space, as the
        // expected vector below shows.
        std::ofstream(path) << "#!/bin/sh\necho \"" << program << " $*\" >> '" << started.string() << "'\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    EXPECT_TRUE(openURLOnDesktopUsing(kKeychainAccessURL, {bin.path().string()}));
    EXPECT_TRUE(openURLOnDesktopUsing("x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone",
                                      {bin.path().string()}));
    // Sorted, because the two detached scripts may finish in either order.
    auto lines = [&] {
        std::ifstream in(started);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        std::sort(out.begin(), out.end());
        return out;
    };
    // startDetached returns before the scripts run, so this polls for up to ten seconds until both
    // lines are written.
    ASSERT_TRUE(testsupport::waitUntil([&] { return lines().size() == 2; }, std::chrono::seconds(10)));
    EXPECT_EQ(lines(), (std::vector<std::string>{"gnome-control-center microphone", "seahorse "}));
}

}  // namespace
}  // namespace platform

#include "QtUrlOpener_test.moc"
