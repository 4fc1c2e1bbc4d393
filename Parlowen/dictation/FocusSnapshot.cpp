/*
 * Records which element and program had the keyboard focus, then later writes text back into that
 * element or brings its program forward. capture sets a 0.5 s messaging timeout and asks
 * accessibility for the focused element. It then looks the owning process up in the workspace to
 * fill the bundle identifier and the isLikelyChromiumApp, isLibreOfficeApp and isSecureField
 * flags; when no element is named, it keeps the front program of another process instead.
 * insertViaAX and reactivate read only that stored value, so a snapshot can be copied and used
 * after the focus has moved. The static helpers search enclosing application bundles for Chromium
 * frameworks and match bundle identifiers against a prefix list.
 */
#include "Parlowen/dictation/FocusSnapshot.h"

#include <unistd.h>

#include <system_error>

#include "Parlowen/services/selection/TerminalTarget.h"
#include "platform/log/Log.h"

namespace parlowen {

namespace fs = std::filesystem;

namespace {

// One logger, built on first use and shared by every function here; a function-local static avoids
// any initialisation-order question between translation units.
const platform::Logger& snapshotLog() {
    static const platform::Logger log("com.kelvatrum.Parlowen", "focus-snapshot");
    return log;
}

// Gives the text of a present string, or "nil" for an empty optional, so log lines show a missing
// bundle identifier. The pointer stays valid only while the optional it came from lives.
const char* orNil(const std::optional<std::string>& s) { return s ? s->c_str() : "nil"; }

// Set on the accessibility connection before the focus query, so each later query waits at most
// this long instead of hanging on a busy program.
constexpr platform::Duration kMessagingTimeout = std::chrono::milliseconds(500);

}  // namespace

std::optional<FocusSnapshot> FocusSnapshot::capture(platform::Accessibility& accessibility,
                                                    platform::Workspace& workspace) {
    // Checked before anything touches accessibility: an untrusted process gets no snapshot and
    // makes no focus query at all.
    if (!accessibility.isTrusted()) {
        snapshotLog().debug("capture skipped: AX not trusted");
        return std::nullopt;
    }
    accessibility.setMessagingTimeout(kMessagingTimeout);
    auto focused = accessibility.focusedElement();
    // Covers both a failed query and a query that succeeded with a null element; both fall back to
    // the front window below.
    if (!focused || !*focused) {
        // A window in front that accessibility does not describe is still
        // where the text goes back to: a terminal (no accessible text field),
        // a Chromium-class program whose accessibility is off (asking for its
        // tree does not turn it on), a toolkit with none. Keep its program,
        // without an element.
        if (auto front = frontOfAnotherProgram(workspace)) {
            // The fallback snapshot has no element and isSecureField stays false, so insertViaAX
            // on it returns false and only reactivate or a paste can use it.
            FocusSnapshot snapshot{.processIdentifier = front->processIdentifier,
                                   .bundleIdentifier = front->bundleIdentifier,
                                   .isLikelyChromiumApp = isChromiumClass(*front),
                                   .isLibreOfficeApp = isLibreOffice(*front)};
            snapshotLog().info("captured focus (pid={}, bundle={}, isChromium={}, {} without an accessible element)",
                               snapshot.processIdentifier, orNil(snapshot.bundleIdentifier),
                               snapshot.isLikelyChromiumApp, front->isTerminal() ? "terminal" : "window");
            return snapshot;
        }
        // Status 0 means the query succeeded but named no element; otherwise the error's own code
        // is logged.
        snapshotLog().debug("capture: no focused element (status={})", focused ? 0 : focused.error().code);
        return std::nullopt;
    }
    FocusSnapshot snapshot;
    snapshot.element = *focused;
    // An element whose owner cannot be read gives no snapshot, because reactivate needs the
    // process identifier.
    auto pid = snapshot.element->processIdentifier();
    if (!pid) {
        snapshotLog().debug("capture: failed to read owning pid");
        return std::nullopt;
    }
    snapshot.processIdentifier = *pid;

    // A process with no application record still yields a snapshot: the bundle identifier stays
    // empty and both program flags stay false.
    if (auto app = workspace.runningApplication(*pid)) {
        snapshot.bundleIdentifier = app->bundleIdentifier;
        snapshot.isLikelyChromiumApp = isChromiumClass(*app);
        snapshot.isLibreOfficeApp = isLibreOffice(*app);
    }
    auto role = snapshot.element->roleName();
    // Only an exact match of the role name marks a secure field; a failed role read counts as not
    // secure.
    snapshot.isSecureField = role && *role == platform::kPasswordTextRole;

    snapshotLog().info("captured focus (pid={}, bundle={}, isChromium={}, secure={})", snapshot.processIdentifier,
                       orNil(snapshot.bundleIdentifier), snapshot.isLikelyChromiumApp, snapshot.isSecureField);
    return snapshot;
}

bool FocusSnapshot::isChromiumClass(const platform::RunningApplication& app) {
    // Either the workspace's own flag on the program or a matching bundle identifier prefix is
    // enough. For example, a program flagged Chromium-class whose identifier matches no prefix
    // still counts.
    return app.isChromiumClass || isChromiumBundleIdentifier(app.bundleIdentifier);
}

std::optional<platform::RunningApplication> FocusSnapshot::frontOfAnotherProgram(platform::Workspace& workspace) {
    auto front = workspace.frontmostApplication();
    // Rejects a missing front application, a non-positive process identifier and this process
    // itself, so dictating into this program's own window leaves nothing to go back to.
    if (!front || front->processIdentifier <= 0 || front->processIdentifier == ::getpid()) return std::nullopt;
    return front;
}

bool FocusSnapshot::insertViaAX(const std::string& text) const {
    // The program checks come before the element check, so no write is attempted there even when
    // the element reports its selected text as settable.
    if (isLikelyChromiumApp) {
        snapshotLog().info(
            "insertViaAX: skipping captured-focus path — bundle={} is Chromium-class (AX writes silently no-op there); "
            "falling through to Ctrl+V",
            orNil(bundleIdentifier));
        return false;
    }
    if (isLibreOfficeApp) {
        snapshotLog().info("insertViaAX: skipping captured-focus path — LibreOffice (bundle={}) may show an AX write "
                           "and then drop it; falling through to the paste",
                           orNil(bundleIdentifier));
        return false;
    }
    // A snapshot without an element is treated like an element whose selected text is not
    // settable, so a null element is never dereferenced.
    auto settable = element ? element->isSelectedTextSettable() : platform::Result<bool>(false);
    if (!settable || !*settable) {
        snapshotLog().debug("insertViaAX: attribute not settable on captured element (bundle={})",
                            orNil(bundleIdentifier));
        return false;
    }
    // Replaces the current selection. With a collapsed selection at offset 5 in "Dear ", writing
    // "Sir" gives "Dear Sir".
    auto written = element->setSelectedText(text);
    if (written) return true;
    snapshotLog().debug("insertViaAX: set failed status={} bundle={}", written.error().code, orNil(bundleIdentifier));
    return false;
}

bool FocusSnapshot::reactivate(platform::Workspace& workspace) const {
    // A program that has quit is reported as not reactivated, and no activation is attempted.
    auto app = workspace.runningApplication(processIdentifier);
    if (!app) {
        snapshotLog().debug("reactivate: original app gone (pid={})", processIdentifier);
        return false;
    }
    auto front = workspace.frontmostApplication();
    // Its own window, also where accessibility named the program's bus proxy.
    if (front && workspace.sameApplicationInstance(front->processIdentifier, processIdentifier)) return true;
    // Otherwise the result is whatever the workspace reports for activating the captured process.
    bool didActivate = workspace.activate(processIdentifier);
    snapshotLog().info("reactivate: pid={} bundle={} didActivate={}", processIdentifier, orNil(bundleIdentifier),
                       didActivate);
    return didActivate;
}

std::vector<fs::path> FocusSnapshot::chromiumFrameworkPaths(const fs::path& bundleURL) {
    std::vector<fs::path> paths;
    fs::path current = bundleURL.lexically_normal();
    // A trailing separator leaves an empty filename after normalising, as in
    // "/Applications/Slack.app/"; stepping to the parent makes the bundle the current path. The
    // root "/" has no relative path and is left alone.
    if (current.has_relative_path() && current.filename().empty()) current = current.parent_path();
    // Twelve passes look at the path itself and at most 11 ancestors. Each folder ending in ".app"
    // adds one candidate per framework name, innermost bundle first, so a helper bundle's
    // candidates come before its host's.
    for (int pass = 0; pass < 12; ++pass) {
        if (current.filename().string().ends_with(".app")) {
            for (const char* name : chromiumFrameworkNames) paths.push_back(current / "Contents" / "Frameworks" / name);
        }
        fs::path parent = current.parent_path();
        // Stops before reaching the root and at a path with no further parent, so "/" itself is
        // never examined.
        if (parent == current || parent == "/") break;
        current = parent;
    }
    return paths;
}

bool FocusSnapshot::hasChromiumFramework(const fs::path& bundleURL) {
    for (const auto& path : chromiumFrameworkPaths(bundleURL)) {
        std::error_code ec;
        // The error_code overload makes an unreadable path count as absent instead of throwing. A
        // file or a folder with the framework's name counts equally.
        if (fs::exists(path, ec)) return true;
    }
    return false;
}

bool FocusSnapshot::isChromiumBundleIdentifier(const std::optional<std::string>& bundleIdentifier) {
    if (!bundleIdentifier) return false;
    std::string lower = *bundleIdentifier;
    // Only ASCII capitals are lowered, so a capitalised identifier still matches a lower-case
    // prefix; other bytes are compared as they are.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const char* prefix : chromiumBundlePrefixes)
        if (lower.starts_with(prefix)) return true;
    return false;
}

}  // namespace parlowen
