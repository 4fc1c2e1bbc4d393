/*
 * Builds a systemd-style application scope for a road and, optionally, a sandbox around it.
 * makeScope makes a cgroup directory under a per-process slice in each systemd hierarchy listed in
 * /proc/self/mounts. It then writes a shell script that puts its own pid into each scope's
 * cgroup.procs before exec'ing its arguments. start also launches xdg-dbus-proxy through that
 * script, so the proxy lands in the scope and forwards the accessibility bus to a socket beside
 * the script. run prefixes any argv with the script and, when there is a proxy, the bus address;
 * the destructor empties the scopes and removes what makeScope made.
 */
#include "e2e/Sandbox.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "e2e/Session.h"

namespace e2e {

namespace fs = std::filesystem;

namespace {

// Every failure here carries domain e2e, code 6 and the tag sandbox, with a message prefix that
// names the kind of sandbox being imitated.
platform::Error sandboxError(const std::string& what) {
    return platform::Error::make("e2e", 6, "sandbox", "a sandbox like Flatpak's: " + what);
}

// Where the cgroup hierarchies that systemd keeps are mounted: its named
// one (cgroup v1, name=systemd) and the unified one (cgroup v2).
std::vector<fs::path> systemdHierarchies() {
    std::vector<fs::path> out;
    std::ifstream mounts("/proc/self/mounts");
    std::string device, point, type, options;
    while (mounts >> device >> point >> type >> options) {
        // A mount line has at least four whitespace-separated fields; the rest (dump and pass
        // numbers) is skipped so the next read starts at the next mount.
        mounts.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
        // Wrapping the options in commas makes the match exact per option: "rw,name=systemd"
        // becomes ",rw,name=systemd," and matches, while "name=systemd2" would not.
        if (type == "cgroup2" || (type == "cgroup" && ("," + options + ",").find(",name=systemd,") != std::string::npos))
            out.emplace_back(point);
    }
    return out;
}

std::vector<pid_t> processesIn(const fs::path& cgroup) {
    std::vector<pid_t> out;
    // cgroup.procs lists one pid per line; a cgroup that is missing or already removed gives an
    // empty stream and so an empty list.
    std::ifstream procs(cgroup / "cgroup.procs");
    for (pid_t pid; procs >> pid;) out.push_back(pid);
    return out;
}

// The string of a dbus-send reply ("   string \"unix:path=…\"").
std::string replyString(const std::string& reply) {
    // Takes the text between the first and the last double quote, so `string "unix:path=/x"` gives
    // "unix:path=/x"; with fewer than two quotes the result is empty, which start treats as no
    // address.
    const auto open = reply.find('"'), close = reply.rfind('"');
    return open == std::string::npos || close <= open ? std::string() : reply.substr(open + 1, close - open - 1);
}

// Single-quotes `s` for sh: each quote inside becomes '\'' (close, escaped quote, reopen), so a'b
// becomes 'a'\''b'.
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

// Each hierarchy is tried on its own, and the call succeeds if at least one scope was made;
// failures in the others only feed the error message.
platform::Status Sandbox::makeScope(const std::string& unit) {
    // A scope of this road's own, under a slice of its own: roads run side by side.
    const std::string slice = "parlowen-e2e-" + std::to_string(::getpid()) + ".slice";
    std::string why;
    for (const fs::path& hierarchy : systemdHierarchies()) {
        std::error_code ec;
        const fs::path parent = hierarchy / slice, made = parent / unit;
        // create_directory gives false without an error when the slice already exists, so
        // madeParent records whether this call made it and therefore must remove it.
        const bool madeParent = fs::create_directory(parent, ec);
        if (!ec && fs::create_directory(made, ec) && !ec) {
            // The scope is queued before its slice, so the destructor removes the child first; a
            // cgroup with a child cannot be removed.
            made_.push_back(made);
            if (madeParent) made_.push_back(parent);
            scopes_.push_back(made);
            continue;
        }
        why += "\n  " + made.string() + ": " + ec.message();
        // Removes the slice only if this call made it, leaving one made by another Sandbox of this
        // process in place.
        if (madeParent) fs::remove(parent, ec);
    }
    if (scopes_.empty())
        return platform::fail(sandboxError("no application scope could be made in a cgroup hierarchy of systemd's" +
                                           (why.empty() ? std::string(" (none is mounted)") : why)));
    // The joining script's folder (and a proxy's socket there: its path must
    // stay short, a Unix socket's is at most 107 bytes).
    std::string folder = (fs::temp_directory_path() / "parlowen-sandbox-XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside the string's own buffer, so afterwards `folder` holds the
    // real, unique path.
    if (!::mkdtemp(folder.data())) return platform::fail(sandboxError("no folder for the joining script"));
    folder_ = folder;
    // Joins the scope in every hierarchy, then becomes the program, as
    // Flatpak's launcher or the desktop's does before it starts the program.
    const fs::path script = folder_ / "enter";
    {
        std::ofstream out(script);
        out << "#!/bin/sh\n";
        // In the script, $$ is the shell's own pid; the write moves the shell into the scope, and
        // exec keeps that pid. Exit status 70 stops the launch if any join fails, so the program
        // is never started outside a scope.
        for (const auto& s : scopes_) out << "echo $$ > " << quoted((s / "cgroup.procs").string()) << " || exit 70\n";
        out << "exec \"$@\"\n";
    }
    // owner_all replaces the permission bits with read, write and execute for the owner only,
    // making the script runnable.
    fs::permissions(script, fs::perms::owner_all);
    return platform::ok();
}

// A scope without proxy or bus address: run then prefixes only the joining script, and proxy_
// stays default-constructed.
platform::Result<std::unique_ptr<Sandbox>> Sandbox::appScope(const std::string& appId) {
    std::unique_ptr<Sandbox> scope(new Sandbox);
    if (auto made = scope->makeScope("app-" + appId + "-" + std::to_string(::getpid()) + ".scope"); !made)
        return platform::fail(made.error());
    return scope;
}

platform::Result<std::unique_ptr<Sandbox>> Sandbox::start(const std::string& appId, const platform::Environment& env) {
    std::unique_ptr<Sandbox> sandbox(new Sandbox);
    if (auto made = sandbox->makeScope("app-flatpak-" + appId + "-" + std::to_string(::getpid()) + ".scope"); !made)
        return platform::fail(made.error());
    const fs::path socket = sandbox->folder_ / "a11y-bus", script = sandbox->folder_ / "enter";
    sandbox->busAddress_ = "unix:path=" + socket.string();

    // Asks the desktop's session bus, through env, for the address of its accessibility bus.
    auto reply = testsupport::runProcess(
        {"dbus-send", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress"}, env);
    const std::string address = reply.ok() ? replyString(reply.out) : std::string();
    if (address.empty()) return platform::fail(sandboxError("the accessibility bus gave no address: " + reply.describe()));
    // Unfiltered: what a program's accessibility says and is asked passes as it would.
    auto proxy = testsupport::Process::spawn({script.string(), "xdg-dbus-proxy", address, socket.string()}, env,
                                             {.outputFile = artifactsFolder() / "xdg-dbus-proxy.log"});
    if (!proxy) return platform::fail(sandboxError("xdg-dbus-proxy did not start: " + proxy.error().description));
    sandbox->proxy_ = std::move(*proxy);
    // Waits until the socket appears or the proxy exits; the second running() check fails the
    // start on an early exit even when the wait returned true.
    if (!testsupport::waitUntil([&] { return fs::exists(socket) || !sandbox->proxy_.running(); }, 10s) ||
        !sandbox->proxy_.running())
        return platform::fail(sandboxError("xdg-dbus-proxy did not listen at " + socket.string() + "\n" +
                                           sandbox->proxy_.output()));
    // Confirms the join really happened: the proxy's pid must be listed in one of the scopes.
    const auto inScope = sandbox->processes();
    if (std::find(inScope.begin(), inScope.end(), sandbox->proxy()) == inScope.end())
        return platform::fail(sandboxError("the proxy is not in the scope: " + sandbox->describe()));
    return sandbox;
}

Sandbox::~Sandbox() {
    proxy_.stop();
    // What the road left in the scope (a terminal's shell) ends with it; a
    // cgroup is removed only once nothing runs in it.
    for (int signal : {SIGTERM, SIGKILL}) {
        for (pid_t pid : processes()) ::kill(pid, signal);
        if (testsupport::waitUntil([&] { return processes().empty(); }, 3s)) break;
    }
    // Removes in made_ order, each scope before its slice; a failure is reported as a non-fatal
    // test failure and the rest are still tried.
    for (const auto& cgroup : made_) {
        std::error_code ec;
        fs::remove(cgroup, ec);
        if (ec) ADD_FAILURE() << "the sandbox's cgroup " << cgroup << " stays: " << ec.message();
    }
    std::error_code ec;
    // remove_all also removes the socket and the script; folder_ is empty when makeScope failed
    // before mkdtemp.
    if (!folder_.empty()) fs::remove_all(folder_, ec);
}

// With a proxy, run({"xterm"}) gives {"<folder>/enter", "env",
// "AT_SPI_BUS_ADDRESS=unix:path=<folder>/a11y-bus", "xterm"}; in a plain scope it gives
// {"<folder>/enter", "xterm"}.
std::vector<std::string> Sandbox::run(const std::vector<std::string>& argv) const {
    std::vector<std::string> out{(folder_ / "enter").string()};
    if (!busAddress_.empty()) out.insert(out.end(), {"env", "AT_SPI_BUS_ADDRESS=" + busAddress_});
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

std::vector<pid_t> Sandbox::processes() const {
    // A joined process shows up in every hierarchy at once, so pids are deduplicated, keeping the
    // order they were first seen in.
    std::vector<pid_t> out;
    for (const auto& scope : scopes_)
        for (pid_t pid : processesIn(scope))
            if (std::find(out.begin(), out.end(), pid) == out.end()) out.push_back(pid);
    return out;
}

// One line per hierarchy: the scope's path, then the pids in it, which is what start's error
// message shows.
std::string Sandbox::describe() const {
    std::ostringstream out;
    for (const auto& scope : scopes_) {
        out << scope.string() << ":";
        for (pid_t pid : processesIn(scope)) out << " " << pid;
        out << "\n";
    }
    return out.str();
}

}  // namespace e2e
