/*
 * Starts real desktop services for tests (an X server, a session bus, a sound server, a keyring,
 * the accessibility bus, window managers, and a Wayland compositor with its desktop portals) in
 * private sandbox folders, and gives clients an environment that points at them. ServiceFixture is
 * the shared base. start() brings up dependencies that are down, then the subclass's
 * startService(), which launches daemons through launch() and waits until each answers. running()
 * checks every daemon and dependency, so a start after a death clears this fixture's part and
 * starts it again. Fixtures with dependencies share the first dependency's Sandbox, and
 * dependencies handed over with own() live in owned_ and stop after the fixture that uses them.
 * environment() layers the filtered process environment, the sandbox folders, the dependencies'
 * variables and the fixture's own; exportToProcess() writes them into the process environment
 * under a global lock, and restoreExports() puts the earlier values back.
 */
#include "platform/testsupport/Services.h"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <sstream>
#include <system_error>
#include <utility>

#include "platform/testsupport/Process.h"
#include "platform/testsupport/TempHome.h"
#include "platform/testsupport/X11Probe.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Variables that point at a desktop session. Inherited from outside they
// would lead clients to the developer's real desktop, so they are dropped
// from fixture environments unless a fixture exported them.
constexpr const char* kSessionVariables[] = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                                             "PULSE_SERVER", "AT_SPI_BUS_ADDRESS"};
// What exportToProcess() sets: client libraries read these.
constexpr const char* kExportedVariables[] = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                                              "PULSE_SERVER", "XDG_RUNTIME_DIR"};

// Guards g_exported and every write to the process environment made by exportToProcess and
// restoreExports, as well as the reads in clientBaseEnvironment.
std::mutex g_exportMutex;
// Lets clientBaseEnvironment tell a fixture's value from an inherited one: a session variable is
// kept only while its current value equals the value recorded here.
std::map<std::string, std::string> g_exported;  // values set by fixtures, currently in the process environment

// Formats with one truncated decimal: 1250 ms gives "1.2 s" (1250/1000 = 1, 1250%1000/100 = 2),
// and 30000 ms gives "30.0 s".
std::string seconds(std::chrono::milliseconds d) {
    return std::to_string(d.count() / 1000) + "." + std::to_string(d.count() % 1000 / 100) + " s";
}

// Starts from the whole process environment and drops each session variable whose value is not the
// one a fixture exported. A DISPLAY inherited from outside goes, while one that a live fixture
// exported stays; variables outside kSessionVariables pass through untouched.
platform::Environment clientBaseEnvironment() {
    auto vars = platform::Environment::fromProcess().all();
    std::lock_guard lock(g_exportMutex);
    for (const char* name : kSessionVariables) {
        auto it = vars.find(name);
        if (it == vars.end()) continue;
        auto exported = g_exported.find(name);
        // A name a fixture exported but whose value has changed since no longer matches, so it is
        // dropped like an inherited one.
        if (exported == g_exported.end() || exported->second != it->second) vars.erase(it);
    }
    return platform::Environment(std::move(vars));
}

// One line a daemon writes to a descriptor it was given (display number,
// bus address). Empty if it exits, closes it or takes too long.
std::optional<std::string> readLine(int fd, const Process& daemon, std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so partial output that trickles in does not extend the wait;
    // each poll gets only the time that is left.
    const auto deadline = Clock::now() + timeout;
    std::string buffer;
    for (;;) {
        // Checked before any read, so a line already buffered returns without another poll, and
        // bytes after the first newline are ignored.
        if (auto nl = buffer.find('\n'); nl != std::string::npos) return buffer.substr(0, nl);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        // Polling the daemon's pidfd as well means a daemon that dies while keeping the descriptor
        // open ends the wait at once rather than at the deadline.
        pollfd fds[2] = {{fd, POLLIN, 0}, {daemon.pidfd(), POLLIN, 0}};
        int r = ::poll(fds, 2, static_cast<int>(left.count()));
        if (r < 0 && errno != EINTR) return std::nullopt;
        // Interrupted polls and timeouts (r == 0) loop back; the time left is recomputed and the
        // deadline check ends the wait.
        if (r <= 0) continue;
        if (fds[0].revents) {
            char chunk[256];
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n > 0) {
                buffer.append(chunk, static_cast<size_t>(n));
                continue;
            }
            // A read of zero (the writer closed, for example because the daemon exited) or any
            // other error gives nullopt, even when part of a line was already buffered.
            if (n < 0 && errno == EINTR) continue;
            return std::nullopt;
        }
        // Reached only when the pipe had nothing to read; a readable pidfd means the daemon has
        // exited.
        if (fds[1].revents) return std::nullopt;
    }
}

// Owns both ends of a close-on-exec pipe, with -1 for an end that is not open. The child receives
// the write end through extraFds, and the parent must closeWrite() right after spawning; otherwise
// its own copy keeps the pipe open and readLine never sees end of file when the daemon exits.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        // On failure both ends stay -1, and ok() reports false.
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
    ~Pipe() {
        closeWrite();
        if (read >= 0) ::close(read);
    }
    // Calling it twice is harmless, because the end is set to -1 once it is closed; the destructor
    // relies on this.
    void closeWrite() {
        if (write >= 0) ::close(write);
        write = -1;
    }
    bool ok() const { return read >= 0; }
};

// connect() succeeds only while a server listens on the socket file. A missing file, a socket with
// no listener, or a path cut short at sun_path all give false. The probe connection is closed at
// once.
bool acceptsConnections(const std::filesystem::path& socketPath) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Paths longer than sun_path are cut short here, which is why Sandbox keeps its folder names
    // short.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// The string in a `dbus-send --print-reply` answer of one string.
std::string replyString(const std::string& reply) {
    // Takes the first value after the 8 characters of string plus its opening quote, up to the
    // next quote. Escaped quotes inside the value end it early, and a reply without a string gives
    // an empty string.
    auto start = reply.find("string \"");
    if (start == std::string::npos) return {};
    start += 8;
    auto end = reply.find('"', start);
    return end == std::string::npos ? std::string() : reply.substr(start, end - start);
}

// The first of `candidates` that is an executable file; empty when none is.
std::string findProgram(std::initializer_list<const char*> candidates) {
    // Each candidate is an absolute path, tried in order; PATH is never searched.
    for (const char* candidate : candidates)
        if (::access(candidate, X_OK) == 0) return candidate;
    return {};
}

// Process-wide counters. g_sandboxCounter gives each Sandbox a distinct folder under the temp
// root, and g_spawnCounter gives each spawn() output file a distinct name.
std::atomic<int> g_sandboxCounter{0};
std::atomic<int> g_spawnCounter{0};

}  // namespace

bool servicesRequired(const platform::Environment& env) {
    auto value = env.value("PARLOWEN_REQUIRE_SERVICES");
    // Any non-empty value other than "0", "false" or "no" counts as required. The comparison is
    // case-sensitive, so "FALSE" or "No" also mean required.
    return !value.empty() && value != "0" && value != "false" && value != "no";
}

bool servicesRequired() { return servicesRequired(platform::Environment::fromProcess()); }

std::string serviceFailureMessage(const platform::Error& error, bool required) {
    // Only the prefix differs; the description built by unavailable() is kept whole.
    if (required) return "service required (PARLOWEN_REQUIRE_SERVICES) but unavailable: " + error.description;
    return "service unavailable: " + error.description;
}

// ---------------------------------------------------------------- Sandbox

Sandbox::Sandbox(const std::string& name) {
    isolateHome();
    // Short names: socket paths below this folder must fit in sun_path.
    root_ = processTempRoot() / (name + "-" + std::to_string(g_sandboxCounter++));
    // A folder left behind by an earlier run with the same name and counter is removed first, so
    // the fixture begins with an empty home and runtime folder.
    std::filesystem::remove_all(root_);
    for (const auto& dir : {home() / ".config", home() / ".local/share", home() / ".cache", runtimeDir()})
        std::filesystem::create_directories(dir);
    // owner_all sets the bits to 0700, making the home and the runtime folder private to their
    // owner, as the XDG base directory rules require of XDG_RUNTIME_DIR.
    std::filesystem::permissions(home(), std::filesystem::perms::owner_all);
    std::filesystem::permissions(runtimeDir(), std::filesystem::perms::owner_all);
}

Sandbox::~Sandbox() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(root_, ec);
}

// These point client libraries at the sandbox instead of the real home; environment() and
// exportToProcess() lay the fixture variables over them.
std::map<std::string, std::string> Sandbox::variables() const {
    return {{"HOME", home().string()},
            {"XDG_RUNTIME_DIR", runtimeDir().string()},
            {"XDG_CONFIG_HOME", (home() / ".config").string()},
            {"XDG_DATA_HOME", (home() / ".local/share").string()},
            {"XDG_CACHE_HOME", (home() / ".cache").string()}};
}

// ---------------------------------------------------------- ServiceFixture

ServiceFixture::ServiceFixture(std::string name, std::vector<ServiceFixture*> dependencies)
    : name_(std::move(name)), dependencies_(std::move(dependencies)) {
    // A fixture with dependencies reuses the first dependency's sandbox, so a whole chain shares
    // one home and runtime folder; without dependencies it makes its own. The order of the
    // dependency list therefore decides which sandbox is used.
    sandbox_ = dependencies_.empty() ? std::make_shared<Sandbox>(name_) : dependencies_.front()->sandbox_;
}

ServiceFixture::~ServiceFixture() {
    // Exports are undone before the daemons stop, so the process environment stops pointing at
    // them. Owned dependencies are then destroyed last to first, after the fixture that uses them
    // has stopped.
    restoreExports();
    stopOwn();
    while (!owned_.empty()) owned_.pop_back();
}

// Taken dependencies are destroyed in the reverse order of own() calls.
void ServiceFixture::own(std::unique_ptr<ServiceFixture> dependency) { owned_.push_back(std::move(dependency)); }

// A fixture that is already up returns at once. Otherwise its own part is cleared, each dependency
// that is down is started (by this same method, so a chain restarts only what died), and then
// startService runs. started_ is set only on success, so running() stays false after any failure.
platform::Status ServiceFixture::start() {
    if (running()) return platform::ok();
    stopOwn();  // something died: start this fixture's part afresh
    for (auto* dependency : dependencies_) {
        if (!dependency->running()) {
            if (auto status = dependency->start(); !status) return status;
        }
    }
    if (auto status = startService(); !status) {
        // Daemons launched before the failure are stopped, so nothing is left half-running.
        stopOwn();
        return status;
    }
    started_ = true;
    return platform::ok();
}

// Stops this fixture, then owned dependencies from the last owned to the first; dependencies
// passed by reference and not owned keep running.
void ServiceFixture::stop() {
    stopOwn();
    for (auto it = owned_.rbegin(); it != owned_.rend(); ++it) (*it)->stop();
}

void ServiceFixture::stopOwn() {
    // Daemons stop in reverse launch order, so one launched later, which may rely on an earlier
    // one, goes first.
    for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) (*it)->stop();
    daemons_.clear();
    // Adopted processes are not this process's children, so they are ended by PID: SIGTERM, up to
    // 2 s to go, then SIGKILL.
    for (pid_t pid : adopted_) {
        if (processGone(pid)) continue;
        ::kill(pid, SIGTERM);
        if (!waitUntil([pid] { return processGone(pid); }, std::chrono::milliseconds(2000))) ::kill(pid, SIGKILL);
    }
    adopted_.clear();
    variables_.clear();
    started_ = false;
    // Runs last, after variables_ is cleared, so subclasses reset their own state (addresses,
    // display numbers) on every stop, including the one start() makes before a restart.
    serviceStopped();
}

// Also false when any own daemon or any dependency has died, which makes the next start() restart
// this fixture.
bool ServiceFixture::running() const {
    if (!started_) return false;
    for (const auto& daemon : daemons_)
        if (!daemon->running()) return false;
    for (const auto* dependency : dependencies_)
        if (!dependency->running()) return false;
    return true;
}

// Recursive: dependencies' variables come first in list order and this fixture's own come last, so
// the later writer wins on a shared name.
std::map<std::string, std::string> ServiceFixture::variables() const {
    std::map<std::string, std::string> all;
    for (const auto* dependency : dependencies_)
        for (auto& [k, v] : dependency->variables()) all[k] = v;
    for (const auto& [k, v] : variables_) all[k] = v;
    return all;
}

// Layers from lowest to highest: the filtered process environment, the sandbox folders, then
// variables(). The try_emplace calls below only fill names that none of these set.
platform::Environment ServiceFixture::environment() const {
    auto vars = clientBaseEnvironment().all();
    for (auto& [k, v] : sandbox_->variables()) vars[k] = v;
    for (auto& [k, v] : variables()) vars[k] = v;
    // Without a bus of its own a client on a display would have libdbus
    // autolaunch one through X11: a daemon that nobody stops once the
    // client's process group is gone. Forbid it.
    vars.try_emplace("DBUS_SESSION_BUS_ADDRESS", std::string(kNoSessionBus));
    // Programs started in a fixture never reach the public model hub (the
    // on-device voice starts by fetching its models): a closed local port
    // fails them at once. A test that serves models names its own address.
    vars.try_emplace("REGISTRY_URL", "http://127.0.0.1:9");
    return platform::Environment(std::move(vars));
}

// Unlike environment(), this leaves the process's other variables alone and writes only the names
// in kExportedVariables, taken from the sandbox and fixture variables.
void ServiceFixture::exportToProcess() {
    auto vars = sandbox_->variables();
    for (auto& [k, v] : variables()) vars[k] = v;
    auto current = platform::Environment::fromProcess();
    std::lock_guard lock(g_exportMutex);
    // A bus another fixture exported stays; otherwise none may be autolaunched.
    if (!g_exported.contains("DBUS_SESSION_BUS_ADDRESS"))
        vars.try_emplace("DBUS_SESSION_BUS_ADDRESS", std::string(kNoSessionBus));
    for (const char* name : kExportedVariables) {
        auto it = vars.find(name);
        if (it == vars.end()) continue;
        // Only the first export of a name by this fixture saves the earlier state, so calling
        // exportToProcess() again does not save this fixture's own value as the one to restore.
        bool saved = std::any_of(saved_.begin(), saved_.end(), [&](const Saved& s) { return s.name == name; });
        if (!saved) {
            auto trusted = g_exported.find(name);
            // Saves both the process value and the value another fixture had recorded as exported,
            // so restoreExports can put back that fixture's record too.
            saved_.push_back({name, current.get(name),
                              trusted == g_exported.end() ? std::nullopt : std::optional(trusted->second)});
        }
        ::setenv(name, it->second.c_str(), 1);
        g_exported[name] = it->second;
    }
}

void ServiceFixture::restoreExports() {
    std::lock_guard lock(g_exportMutex);
    // Walks the saved entries newest first, putting back each name's earlier process value (or
    // unsetting it) and its earlier export record.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->value) ::setenv(it->name.c_str(), it->value->c_str(), 1);
        else ::unsetenv(it->name.c_str());
        if (it->trusted) g_exported[it->name] = *it->trusted;
        else g_exported.erase(it->name);
    }
    saved_.clear();
}

RunResult ServiceFixture::run(const std::vector<std::string>& argv, const RunOptions& options) const {
    // Runs a one-off program with this fixture's environment, bounded by options.
    return runProcess(argv, environment(), options);
}

platform::Result<Process> ServiceFixture::spawn(const std::vector<std::string>& argv, SpawnOptions options) const {
    // Without an explicit output file, output goes into the sandbox under the program's file name
    // and a process-wide number; for example, the first spawn of /usr/bin/ls writes ls-0.out.
    if (options.outputFile.empty() && !argv.empty()) {
        options.outputFile = sandbox_->root() / (std::filesystem::path(argv[0]).filename().string() + "-" +
                                                 std::to_string(g_spawnCounter++) + ".out");
    }
    return Process::spawn(argv, environment(), std::move(options));
}

// Dependencies' PIDs come first, with duplicates skipped, since a shared dependency is reached
// along several paths. Then come this fixture's running daemons and the adopted processes still
// alive.
std::vector<pid_t> ServiceFixture::pids() const {
    std::vector<pid_t> all;
    for (const auto* dependency : dependencies_)
        for (pid_t pid : dependency->pids())
            if (std::find(all.begin(), all.end(), pid) == all.end()) all.push_back(pid);
    for (const auto& daemon : daemons_)
        if (daemon->running()) all.push_back(daemon->pid());
    for (pid_t pid : adopted_)
        if (!processGone(pid)) all.push_back(pid);
    return all;
}

void ServiceFixture::endDaemon(Process* daemon) {
    // A pointer this fixture does not own is ignored. Otherwise the daemon is stopped and
    // destroyed, so callers must not use the pointer afterwards.
    auto it = std::find_if(daemons_.begin(), daemons_.end(), [&](const auto& d) { return d.get() == daemon; });
    if (it == daemons_.end()) return;
    (*it)->stop();
    daemons_.erase(it);
}

platform::Result<Process*> ServiceFixture::launch(const std::vector<std::string>& argv,
                                                  const platform::Environment& env, SpawnOptions options) {
    // Daemon output goes to <program>.log in the sandbox unless set, without a counter, so a
    // relaunch of the same program names the same file; workspace() relies on this name.
    if (options.outputFile.empty())
        options.outputFile = sandbox_->root() / (std::filesystem::path(argv.at(0)).filename().string() + ".log");
    auto process = Process::spawn(argv, env, std::move(options));
    if (!process) return platform::fail(unavailable("cannot start " + argv[0] + ": " + process.error().description));
    // The fixture owns the Process, and the returned pointer stays valid until stopOwn() or
    // endDaemon() removes it.
    daemons_.push_back(std::make_unique<Process>(std::move(*process)));
    return daemons_.back().get();
}

platform::Error ServiceFixture::unavailable(const std::string& what, const Process* daemon) const {
    // Every start failure goes through here, prefixed by the fixture's name. With a daemon, the
    // message adds how it ended (or that it did not answer) and the tail of its log.
    std::string description = name_ + ": " + what;
    if (daemon) {
        // A daemon that closed its pipe is usually exiting: let it finish so
        // the message can say how it ended.
        daemon->waitForExit(std::chrono::milliseconds(200));
        if (auto status = daemon->exitStatus()) {
            description += status->signal ? " (" + daemon->name() + " killed by signal " +
                                                std::to_string(status->signal) + ")"
                                          : " (" + daemon->name() + " exited with code " +
                                                std::to_string(status->code) + ")";
        } else {
            // A daemon still running after the 200 ms grace is reported as silent for
            // kServiceStartTimeout, the bound each start waits.
            description += " (no answer within " + seconds(kServiceStartTimeout) + ")";
        }
        auto log = daemon->output();
        while (!log.empty() && (log.back() == '\n' || log.back() == ' ')) log.pop_back();
        // Keeps only the last 1500 characters, marked by a leading "...", so a long log does not
        // swamp the message.
        if (log.size() > 1500) log = "..." + log.substr(log.size() - 1500);
        if (!log.empty()) description += "; its log: " + log;
    }
    return platform::Error::make("testsupport", 1, "serviceUnavailable", description);
}

// ------------------------------------------------------------- XvfbDisplay

XvfbDisplay::XvfbDisplay() : XvfbDisplay(XvfbOptions{}) {}
// No dependencies, so the display gets its own sandbox.
XvfbDisplay::XvfbDisplay(XvfbOptions options) : ServiceFixture("xvfb", {}), options_(std::move(options)) {}

// The base stops a running server afterwards; Xvfb refuses a number whose
// server still runs, so letting the number go first is safe.
XvfbDisplay::~XvfbDisplay() {
    removeStandIn();
    releaseNumber();
}

namespace {
// The lock file of an X server; for example, number 3 gives /tmp/.X3-lock.
std::string xLockFile(int number) { return "/tmp/.X" + std::to_string(number) + "-lock"; }

// An X server's lock file names its process: taken while that one lives.
bool xLockHeld(int number) {
    std::ifstream in(xLockFile(number));
    pid_t pid = 0;
    // EPERM from kill(pid, 0) means the process exists under another user, so it still holds the
    // lock. A missing file, unreadable content or a dead PID all count as free.
    return in >> pid && pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

// Whether a server listens on the number's abstract socket (lock file or not).
bool xSocketTaken(int number) {
    // A Linux abstract socket: sun_path starts with a NUL byte and the name follows, with no file
    // on disk. The address length covers the leading NUL plus the name, with no terminator.
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Only EADDRINUSE marks the name as taken. A successful bind shows it was free, and closing
    // the descriptor releases it at once; any other bind error also counts as not taken.
    const bool taken = ::bind(fd, reinterpret_cast<const sockaddr*>(&address),
                              static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) != 0 &&
                       errno == EADDRINUSE;
    ::close(fd);
    return taken;
}
}  // namespace

// Tests run side by side, and a test may stop its server and then reach for
// the old name (to see what its clients do when the display goes): with
// Xvfb choosing the lowest free number itself, another test's server could
// be there by then. So each fixture chooses: it locks a file of its own for
// the number and keeps it until it goes, and names the number to Xvfb.
bool XvfbDisplay::reserveNumber(int from) {
    // Tries numbers upward from `from` up to 999. A number qualifies only when this process gets
    // the flock on that number's file, no live server owns its X lock file, and its abstract
    // socket is unbound.
    for (int number = from; number < 1000; ++number) {
        const std::string path = "/tmp/parlowen-xvfb-" + std::to_string(number) + ".lock";
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        // flock belongs to the open file and ends when the descriptor closes, so a test process
        // that dies frees its number. The descriptor is kept in reservation_ for the fixture's
        // life.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && !xLockHeld(number) && !xSocketTaken(number)) {
            reservation_ = fd;
            reservedNumber_ = number;
            return true;
        }
        ::close(fd);
    }
    return false;
}

void XvfbDisplay::releaseNumber() {
    if (reservation_ >= 0) ::close(reservation_);
    reservation_ = -1;
    reservedNumber_ = -1;
}

void XvfbDisplay::removeStandIn() {
    // Only removes a lock file this fixture linked in serviceStopped(), never one a server made.
    if (standIn_) ::unlink(xLockFile(reservedNumber_).c_str());
    standIn_ = false;
}

platform::Status XvfbDisplay::startService() {
    removeStandIn();
    const std::string screen = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x" + std::to_string(kDepth);
    int from = 0;
    // A server that no fixture started (a compositor's Xwayland) may take a
    // number between the check and the start: then the next one, a few times.
    for (int attempt = 1;; ++attempt) {
        // A reservation kept from an earlier start is reused, so a restarted display comes back
        // under the same number.
        if (reservation_ < 0 && !reserveNumber(from)) return platform::fail(unavailable("no free display number"));
        const int wanted = reservedNumber_;
        Pipe pipe;
        if (!pipe.ok()) return platform::fail(unavailable("cannot create a pipe"));
        SpawnOptions options;
        // The argv below passes 3 to -displayfd, which matches the first extra descriptor handed
        // to the child.
        options.extraFds = {pipe.write};
        // -noreset: the server would otherwise reset (dropping root properties
        // such as AT_SPI_BUS) whenever its last client disconnects.
        std::vector<std::string> argv{"Xvfb", ":" + std::to_string(wanted), "-displayfd", "3", "-screen", "0",
                                      screen, options_.tcp ? "-listen" : "-nolisten", "tcp", "-noreset"};
        for (const auto& extension : options_.withoutExtensions) argv.insert(argv.end(), {"-extension", extension});
        auto xvfb = launch(argv, environment(), std::move(options));
        // The parent's copy of the write end closes at once, so readLine sees end of file if Xvfb
        // exits without writing.
        pipe.closeWrite();
        if (!xvfb) return platform::fail(xvfb.error());
        auto line = readLine(pipe.read, **xvfb, kServiceStartTimeout);
        int number = -1;
        // from_chars leaves number at -1 when the line is missing or not numeric, which counts as
        // a mismatch.
        if (line) std::from_chars(line->data(), line->data() + line->size(), number);
        // Only the requested number counts, since the fixture's reservation covers that number
        // alone.
        if (number == wanted) {
            number_ = number;
            displayName_ = ":" + std::to_string(number);
            setVariable("DISPLAY", displayName_);
            // Qt helper programs must show on this display, not on the offscreen
            // platform the Qt test main chooses.
            setVariable("QT_QPA_PLATFORM", "xcb");
            return platform::ok();
        }
        // Only an Xvfb that exited within 500 ms is retried, with at most 16 attempts in all. One
        // still running, or the sixteenth failure, ends the start with its log.
        if (!(*xvfb)->waitForExit(std::chrono::milliseconds(500)) || attempt == 16)
            return platform::fail(unavailable("Xvfb reported no display", *xvfb));
        // The failed server is dropped, its number released, and the search resumes above it; for
        // example, a clash on :5 continues from :6.
        endDaemon(*xvfb);
        releaseNumber();
        from = wanted + 1;
    }
}

// While the fixture lives its stopped display stays dead: a lock file in our
// name keeps servers that no fixture started (which honour X lock files) off
// the number, and clients find nothing there.
void XvfbDisplay::serviceStopped() {
    // Without a number nothing ran, so there is nothing to guard.
    if (number_ >= 0) {
        const std::string path = xLockFile(number_);
        // The content is written to a staging file first and linked into place afterwards, so the
        // lock file appears either complete or not at all.
        const std::string staging = path + ".parlowen";
        {
            std::ofstream out(staging, std::ios::trunc);
            char pid[16];
            // The PID is right-aligned in ten characters with a newline, the layout X servers use.
            // xLockHeld then finds this live process, so the number stays taken.
            std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(::getpid()));
            out << pid;
        }
        // A lock the server could not remove (it was killed) goes; link()
        // never replaces one that another server has taken meanwhile.
        if (!xLockHeld(number_)) ::unlink(path.c_str());
        // standIn_ records whether the link succeeded. If another server's lock is already there,
        // the link fails and removeStandIn() later leaves that file alone.
        standIn_ = ::link(staging.c_str(), path.c_str()) == 0;
        ::unlink(staging.c_str());
    }
    // Cleared on every stop; reservedNumber_ stays, so a restart reuses the number.
    displayName_.clear();
    number_ = -1;
}

// ------------------------------------------------------------- DbusSession

DbusSession::DbusSession() : ServiceFixture("dbus", {}) {}

// With the display as its dependency, the bus shares the display's sandbox, receives its DISPLAY,
// and restarts when the display dies.
DbusSession::DbusSession(XvfbDisplay& display) : ServiceFixture("dbus", {&display}) {}

// Service files in this folder are the only ones the bus can activate.
std::filesystem::path DbusSession::serviceFolder() const { return sandbox().root() / "dbus-services"; }

namespace {
// The session bus of the system's session.conf, except for the service
// folders: <standard_session_servicedirs/> would let every service the
// machine has installed be started by any call to its name.
std::string sessionBusConfiguration(const std::filesystem::path& socket, const std::filesystem::path& services) {
    // Listens on one Unix socket in the sandbox with EXTERNAL auth, an allow-all policy, very high
    // size and connection limits, and long activation and auth timeouts.
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <keep_umask/>\n"
           "  <listen>unix:path=" + socket.string() + "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <servicedir>" + services.string() + "</servicedir>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "  <limit name=\"max_incoming_bytes\">1000000000</limit>\n"
           "  <limit name=\"max_outgoing_bytes\">1000000000</limit>\n"
           "  <limit name=\"max_message_size\">1000000000</limit>\n"
           "  <limit name=\"service_start_timeout\">120000</limit>\n"
           "  <limit name=\"auth_timeout\">240000</limit>\n"
           "  <limit name=\"max_completed_connections\">100000</limit>\n"
           "  <limit name=\"max_connections_per_user\">100000</limit>\n"
           "</busconfig>\n";
}

// One argument of a service file's Exec line: quoted for the bus's
// shell-like parser, its backslashes escaped for the key file around it.
std::string execArgument(const std::string& argument) {
    // A single quote becomes '\\'' (close, escaped quote, reopen) and a backslash is doubled,
    // because the key file reader removes one level of backslashes before the bus parses the
    // quoting. For example, it's becomes 'it'\\''s'.
    std::string out = "'";
    for (char c : argument) {
        if (c == '\'') out += "'\\\\''";
        else if (c == '\\') out += "\\\\";
        else out += c;
    }
    return out + "'";
}
}  // namespace

// Writes <busName>.service into the service folder, replacing any earlier file, with the command's
// first word resolved to a full path. When the program is not found, nothing is written.
platform::Status DbusSession::makeActivatable(const std::string& busName, const std::vector<std::string>& command) {
    if (busName.empty() || command.empty())
        return platform::fail(unavailable("a service needs a name and a command"));
    // The bus runs the program by its full path.
    const auto program = findExecutable(command.front(), environment());
    if (!program) return platform::fail(unavailable(command.front() + " is not installed"));
    std::error_code ec;
    std::filesystem::create_directories(serviceFolder(), ec);
    std::string exec = execArgument(*program);
    // Each argument is quoted separately, so spaces inside one argument stay inside it.
    for (auto it = command.begin() + 1; it != command.end(); ++it) exec += " " + execArgument(*it);
    // A running bus reads the folder again when it meets a name it does not know.
    std::ofstream file(serviceFolder() / (busName + ".service"), std::ios::trunc);
    file << "[D-BUS Service]\nName=" << busName << "\nExec=" << exec << "\n";
    if (!file.flush()) return platform::fail(unavailable("cannot write the service file of " + busName));
    return platform::ok();
}

platform::Status DbusSession::startService() {
    // The socket path sits in the sandbox's runtime folder, so each sandbox gets its own bus.
    const auto socket = sandbox().runtimeDir() / "bus";
    std::error_code ec;
    std::filesystem::remove(socket, ec);  // left by a bus that was killed
    std::filesystem::create_directories(serviceFolder(), ec);
    const auto configuration = sandbox().root() / "dbus-session.conf";
    {
        std::ofstream file(configuration, std::ios::trunc);
        file << sessionBusConfiguration(socket, serviceFolder());
        if (!file.flush()) return platform::fail(unavailable("cannot write " + configuration.string()));
    }
    Pipe pipe;
    if (!pipe.ok()) return platform::fail(unavailable("cannot create a pipe"));
    SpawnOptions options;
    options.extraFds = {pipe.write};
    // --nofork keeps the daemon a child of this process, and --print-address=3 writes the address
    // to the pipe handed over as the first extra descriptor.
    auto daemon = launch({"dbus-daemon", "--config-file=" + configuration.string(), "--nofork", "--print-address=3"},
                         environment(), std::move(options));
    pipe.closeWrite();
    if (!daemon) return platform::fail(daemon.error());
    // The first line printed is the address clients connect to; an empty line counts as no
    // address.
    auto line = readLine(pipe.read, **daemon, kServiceStartTimeout);
    if (!line || line->empty())
        return platform::fail(
            unavailable("dbus-daemon gave no address", *daemon));
    address_ = *line;
    setVariable("DBUS_SESSION_BUS_ADDRESS", address_);
    return platform::ok();
}

// Once this is empty, hasOwner and ownerPid answer false and nullopt without calling the bus.
void DbusSession::serviceStopped() { address_.clear(); }

// Asks this bus directly through dbus-send, bounded at 2 s; any failure, or a reply without
// "boolean true", counts as not owned.
bool DbusSession::hasOwner(const std::string& busName) const {
    if (address_.empty()) return false;
    RunOptions options;
    options.timeout = std::chrono::milliseconds(2000);
    // NameHasOwner asks the bus itself, so it never activates `busName`.
    auto reply = runProcess({"dbus-send", "--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus",
                             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + busName},
                            environment(), options);
    return reply.ok() && reply.out.find("boolean true") != std::string::npos;
}

// The PID is read after "uint32 " (7 characters). An unowned name makes the call fail, which gives
// nullopt.
std::optional<pid_t> DbusSession::ownerPid(const std::string& busName) const {
    if (address_.empty()) return std::nullopt;
    RunOptions options;
    options.timeout = std::chrono::milliseconds(2000);
    auto reply = runProcess({"dbus-send", "--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus",
                             "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                             "string:" + busName},
                            environment(), options);
    const auto at = reply.out.find("uint32 ");
    if (!reply.ok() || at == std::string::npos) return std::nullopt;
    return static_cast<pid_t>(std::stol(reply.out.substr(at + 7)));
}

// -------------------------------------------------------- PulseAudioServer

PulseAudioServer::PulseAudioServer() : ServiceFixture("pulse", {}) {}

// Lies under the sandbox's runtime folder, so each sandbox's server has its own socket.
std::filesystem::path PulseAudioServer::socketPath() const { return sandbox().runtimeDir() / "pulse" / "native"; }

std::filesystem::path PulseAudioServer::configPath() const { return sandbox().root() / "ci.pa"; }

platform::Status PulseAudioServer::startService() {
    {
        std::ofstream script(configPath(), std::ios::trunc);
        // Serves only the sandbox socket, with anonymous auth, and adds a null sink and a null
        // source. The default source is the sink's monitor, so whatever is played can be recorded
        // back.
        script << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socketPath().string() << "\n"
               << "load-module module-null-sink sink_name=" << kSinkName
               << " sink_properties=\"device.description=CI_Null_Sink device.bus=usb "
                  "device.form_factor=headset\"\n"
               << "load-module module-null-source source_name=" << kSourceName << "\n"
               << "set-default-sink " << kSinkName << "\n"
               << "set-default-source " << kSinkName << ".monitor\n";
        if (!script.flush()) return platform::fail(unavailable("cannot write " + configPath().string()));
    }
    std::error_code ec;
    // A socket left by a killed server is removed before the new one binds the path.
    std::filesystem::remove(socketPath(), ec);
    // No display and no session bus: the server must neither autolaunch a
    // bus through X11 nor register on someone else's.
    auto env = environment().without("DISPLAY").without("DBUS_SESSION_BUS_ADDRESS");
    auto server = launch({"pulseaudio", "-n", "-F", configPath().string(), "--daemonize=no", "--exit-idle-time=-1"},
                         env);
    if (!server) return platform::fail(server.error());
    // The startup script runs before the server serves anyone, so a client
    // that connects once the socket listens sees the sink and source.
    const auto socket = socketPath();
    Process* daemon = *server;
    // Stops waiting as soon as the server dies or its socket accepts; both are checked again
    // below, since the wait's result alone does not say which.
    waitUntil([&] { return !daemon->running() || acceptsConnections(socket); }, kServiceStartTimeout);
    if (!daemon->running() || !acceptsConnections(socket))
        return platform::fail(unavailable("pulseaudio did not listen on " + socket.string(), daemon));
    setVariable("PULSE_SERVER", serverPath());
    return platform::ok();
}

platform::Environment PulseAudioServer::joinedTo(platform::Environment env) const {
    // Copies every variable this fixture set whose name starts with PULSE onto env, overriding
    // existing values; the rest of env stays.
    for (const auto& [name, value] : variables())
        if (name.starts_with("PULSE")) env = env.with(name, value);
    return env;
}

// ---------------------------------------------------------- KeyringService

KeyringService::KeyringService() : KeyringService(std::make_unique<DbusSession>()) {}

// Delegates to the reference constructor, then takes ownership. The bus lives on the heap, so bus_
// stays valid after the pointer moves into owned_.
KeyringService::KeyringService(std::unique_ptr<DbusSession> bus) : KeyringService(*bus) { own(std::move(bus)); }

// The bus is the only dependency, so the keyring shares its sandbox and restarts when the bus
// dies.
KeyringService::KeyringService(DbusSession& bus) : ServiceFixture("keyring", {&bus}), bus_(&bus) {}

platform::Status KeyringService::startService() {
    SpawnOptions options;
    // --unlock reads the login keyring's password from standard input; it
    // creates that keyring on first use. --foreground keeps the daemon our child.
    options.input = std::string(kPassword);
    auto keyring = launch({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                          environment(), std::move(options));
    if (!keyring) return platform::fail(keyring.error());
    Process* daemon = *keyring;
    // Readiness means the secrets name is owned on this fixture's bus, not merely that the daemon
    // is alive.
    bool ready = waitUntil([&] { return !daemon->running() || bus_->hasOwner("org.freedesktop.secrets"); },
                           kServiceStartTimeout);
    if (!ready || !daemon->running())
        return platform::fail(unavailable("gnome-keyring-daemon did not serve org.freedesktop.secrets", daemon));
    return platform::ok();
}

// ---------------------------------------------------------------- AtspiBus

namespace {
// The processes whose parent is `parent` (from /proc/<pid>/stat).
std::vector<pid_t> childrenOf(pid_t parent) {
    // Scans every numeric /proc entry; a process that vanishes mid-scan yields empty stat text and
    // is skipped.
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = readProcFile(static_cast<pid_t>(std::stol(name)), "stat");
        // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        if (rest >> state >> ppid && ppid == parent) found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}
}  // namespace

// Carries the new dependencies from the helper lambda to the delegating constructor, because the
// base needs their pointers before own() can take them.
struct AtspiBus::Owned {
    std::unique_ptr<XvfbDisplay> display;
    std::unique_ptr<DbusSession> bus;
};

// The bus depends on the display, so both share the display's sandbox.
AtspiBus::AtspiBus() : AtspiBus([] {
                           Owned owned;
                           owned.display = std::make_unique<XvfbDisplay>();
                           owned.bus = std::make_unique<DbusSession>(*owned.display);
                           return owned;
                       }()) {}

// The pointers are handed to the base first and the unique_ptrs moved into owned_ afterwards; the
// objects stay where they are, so the references remain valid.
AtspiBus::AtspiBus(Owned owned) : AtspiBus(*owned.display, *owned.bus) {
    own(std::move(owned.display));
    own(std::move(owned.bus));
}

// The bus first: the launcher runs in the session's HOME and runtime folder.
AtspiBus::AtspiBus(XvfbDisplay& display, DbusSession& bus)
    : ServiceFixture("atspi", {&bus, &display}), display_(&display), bus_(&bus) {}

// The form without a display, as KWinSession uses, whose X display comes from the compositor.
AtspiBus::AtspiBus(DbusSession& bus) : ServiceFixture("atspi", {&bus}), display_(nullptr), bus_(&bus) {}

platform::Status AtspiBus::startService() {
    // Two fixed install paths are tried; when neither exists, the start fails before anything
    // launches.
    const std::string launcher =
        findProgram({"/usr/libexec/at-spi-bus-launcher", "/usr/lib/at-spi2-core/at-spi-bus-launcher"});
    if (launcher.empty()) return platform::fail(unavailable("at-spi-bus-launcher is not installed"));
    // The launcher keeps the assistive-technology switch (IsEnabled) in
    // GSettings, whose dconf back-end writes through dconf's service.
    const std::string dconf = findProgram({"/usr/libexec/dconf-service", "/usr/lib/dconf/dconf-service"});
    if (dconf.empty()) return platform::fail(unavailable("dconf-service is not installed"));
    // Registered before the launcher starts, so a dconf call from the launcher activates dconf on
    // this fixture's bus.
    if (auto offered = bus_->makeActivatable("ca.desrt.dconf", {dconf}); !offered) return offered;
    // The launcher starts the accessibility bus's dbus-daemon as its own
    // child and ends it on SIGTERM; SIGKILL (the usual death signal) would
    // leave that daemon behind whenever the test dies.
    auto started = launch({launcher, "--launch-immediately"}, environment(), SpawnOptions{.deathSignal = SIGTERM});
    if (!started) return platform::fail(started.error());
    Process* daemon = *started;
    // Wait for the launcher to own the name before asking it anything:
    // asking earlier would make the bus activate a second launcher.
    bool owned = waitUntil([&] { return !daemon->running() || bus_->hasOwner("org.a11y.Bus"); },
                           kServiceStartTimeout);
    if (!owned || !daemon->running())
        return platform::fail(unavailable("at-spi-bus-launcher did not take org.a11y.Bus", daemon));
    RunOptions options;
    options.timeout = std::chrono::milliseconds(2000);
    // Retried until the launcher gives a string or dies, each call bounded at 2 s. run() uses this
    // fixture's environment, so dbus-send reaches the session bus.
    waitUntil(
        [&] {
            auto reply = run({"dbus-send", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                              "org.a11y.Bus.GetAddress"},
                             options);
            // A failed call or a reply without a string leaves address_ empty, so the wait goes
            // on.
            address_ = reply.ok() ? replyString(reply.out) : std::string();
            return !address_.empty() || !daemon->running();
        },
        kServiceStartTimeout);
    if (address_.empty())
        return platform::fail(unavailable("the accessibility bus gave no address", daemon));
    // Its bus daemon is stopped by PID too, should it outlive the launcher.
    for (pid_t child : childrenOf(daemon->pid())) adopt(child);
    // Qt 6 exposes its accessibility tree only when asked to.
    setVariable("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    return platform::ok();
}

// Once this is empty after a stop, a restart has to obtain a fresh address.
void AtspiBus::serviceStopped() { address_.clear(); }

// ----------------------------------------------------------- WindowManager

WindowManager::WindowManager() : WindowManager(std::make_unique<XvfbDisplay>()) {}

// Same pattern as the keyring: delegate first, then own the heap display.
WindowManager::WindowManager(std::unique_ptr<XvfbDisplay> display) : WindowManager(*display) {
    own(std::move(display));
}

// The display is the only dependency, so the window manager shares its sandbox.
WindowManager::WindowManager(XvfbDisplay& display, WindowManagerKind kind)
    : ServiceFixture("wm", {&display}), display_(&display), kind_(kind) {}

platform::Status WindowManager::startService() {
    std::vector<std::string> command;
    switch (kind_) {
        case WindowManagerKind::matchbox: command = {"matchbox-window-manager", "-use_titlebar", "no"}; break;
        case WindowManagerKind::openbox: command = {"openbox", "--sm-disable"}; break;
        // Each with the preferences it comes with (HOME is the test's own).
        case WindowManagerKind::icewm: command = {"icewm"}; break;
        case WindowManagerKind::fluxbox: command = {"fluxbox"}; break;
    }
    // Launched with this fixture's environment, so it runs on the fixture's display with the
    // sandbox as HOME.
    auto started = launch(command, environment());
    if (!started) return platform::fail(started.error());
    Process* daemon = *started;
    const std::string displayName = display_->displayName();
    // Those with virtual desktops read requests only once they have set them up.
    const bool withDesktops = kind_ != WindowManagerKind::matchbox;
    bool ready = waitUntil(
        [&] {
            return !daemon->running() || (detail::x11HasWindowManager(displayName) &&
                                          (!withDesktops || detail::x11HasDesktops(displayName)));
        },
        kServiceStartTimeout);
    if (!ready || !daemon->running())
        return platform::fail(unavailable(command.front() + " did not manage " + displayName, daemon));
    return platform::ok();
}

// ---------------------------------------------------------- DesktopSession

struct DesktopSession::Owned {
    std::unique_ptr<XvfbDisplay> display;
    std::unique_ptr<DbusSession> bus;
    std::unique_ptr<WindowManager> windowManager;
    std::unique_ptr<AtspiBus> atspi;
};

// The lambda takes `display` by reference and moves it into the new XvfbDisplay. The window
// manager and the accessibility bus both depend on that same display.
DesktopSession::DesktopSession(WindowManagerKind windowManager, XvfbOptions display)
    : DesktopSession([windowManager, &display] {
          Owned owned;
          owned.display = std::make_unique<XvfbDisplay>(std::move(display));
          owned.bus = std::make_unique<DbusSession>(*owned.display);
          owned.windowManager = std::make_unique<WindowManager>(*owned.display, windowManager);
          owned.atspi = std::make_unique<AtspiBus>(*owned.display, *owned.bus);
          return owned;
      }()) {}

// start() brings up the four dependencies in list order: display, bus, window manager,
// accessibility bus. All of them share the display's sandbox, since the display comes first.
DesktopSession::DesktopSession(Owned owned)
    : ServiceFixture("desktop",
                     {owned.display.get(), owned.bus.get(), owned.windowManager.get(), owned.atspi.get()}),
      display_(owned.display.get()),
      bus_(owned.bus.get()),
      windowManager_(owned.windowManager.get()),
      atspi_(owned.atspi.get()) {
    own(std::move(owned.display));
    own(std::move(owned.bus));
    own(std::move(owned.windowManager));
    own(std::move(owned.atspi));
}

// ------------------------------------------------------------- KWinSession


struct KWinSession::Owned {
    std::unique_ptr<DbusSession> bus;
    std::unique_ptr<AtspiBus> atspi;
};

// The bus has no display; under KWin, X clients get DISPLAY from Xwayland instead.
KWinSession::KWinSession(Xwayland xwayland)
    : KWinSession(
          [] {
              Owned owned;
              owned.bus = std::make_unique<DbusSession>();
              owned.atspi = std::make_unique<AtspiBus>(*owned.bus);
              return owned;
          }(),
          xwayland) {}

// The bus comes first, so the compositor shares the bus's sandbox.
KWinSession::KWinSession(Owned owned, Xwayland xwayland)
    : ServiceFixture("kwin", {owned.bus.get(), owned.atspi.get()}),
      bus_(owned.bus.get()),
      atspi_(owned.atspi.get()),
      xwayland_(xwayland) {
    own(std::move(owned.bus));
    own(std::move(owned.atspi));
}

platform::Status KWinSession::startService() {
    // Start steps: check that the compositor, portal front end and KDE back-end are installed; run
    // a copy of the compositor in virtual mode on its own socket; wait until it serves and owns
    // its names; record the session's variables; then start the portals.
    const std::string installed = findProgram({"/usr/bin/kwin_wayland"});
    const std::string portal = findProgram({"/usr/libexec/xdg-desktop-portal"});
    const std::string kdePortal = findProgram({"/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde",
                                               "/usr/libexec/xdg-desktop-portal-kde"});
    if (installed.empty()) return platform::fail(unavailable("kwin_wayland is not installed"));
    if (portal.empty() || kdePortal.empty())
        return platform::fail(unavailable("xdg-desktop-portal or its KDE back-end is not installed"));

    // A plain copy carries no file capability, so it runs where the
    // installed binary may not.
    const auto kwin = sandbox().root() / "kwin_wayland";
    std::error_code ec;
    std::filesystem::copy_file(installed, kwin, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return platform::fail(unavailable("cannot copy kwin_wayland: " + ec.message()));

    // The name is fixed, so the socket and its lock file left by an earlier run are removed before
    // the compositor takes the name again.
    socketName_ = "wayland-parlowen";
    std::filesystem::remove(socketPath(), ec);
    std::filesystem::remove(socketPath().string() + ".lock", ec);
    // KWin keeps its permission checks: the test process presses keys as a
    // program KWin trusts by its desktop file, like the desktop portal's
    // back-end does.
    if (auto trusted = trustForFakeInput(); !trusted) return trusted;
    // The compositor must not attach to another display, and must not inherit the client variables
    // this session sets.
    auto env = environment()
                   .with("XDG_SESSION_TYPE", "wayland")
                   .with("XDG_CURRENT_DESKTOP", "KDE")
                   .without("DISPLAY")
                   .without("WAYLAND_DISPLAY")
                   .without("QT_QPA_PLATFORM");
    std::vector<std::string> command{kwin.string(), "--virtual", "--socket", socketName_, "--width",
                                     std::to_string(kWidth), "--height", std::to_string(kHeight), "--no-lockscreen",
                                     "--no-kactivities"};
    // KWin picks Xwayland's display number itself; a program it starts once
    // Xwayland is ready (a whole command line) gets DISPLAY, and writes it down.
    const auto displayFile = sandbox().root() / "xwayland-display";
    std::filesystem::remove(displayFile, ec);
    if (xwayland_ == Xwayland::on) {
        // Where X servers make their sockets; KWin does not make the folder.
        if (std::filesystem::create_directory("/tmp/.X11-unix", ec)) ::chmod("/tmp/.X11-unix", 01777);
        command.push_back("--xwayland");
        // The shell writes DISPLAY to a .part file and then renames it, so the wait below sees the
        // file only once its content is complete.
        command.push_back("sh -c 'printf %s \"$DISPLAY\" > \"$0.part\" && mv \"$0.part\" \"$0\"' '" +
                          displayFile.string() + "'");
    }
    auto started = launch(command, env);
    if (!started) return platform::fail(started.error());
    Process* compositor = *started;
    // The socket listens before KWin has taken its names; kglobalaccel is
    // the last of them, and the portal needs it.
    const auto socket = socketPath();
    // Besides the socket, this waits for kglobalaccel on the bus and, with Xwayland, for the
    // display file.
    bool ready = waitUntil(
        [&] {
            return !compositor->running() ||
                   (acceptsConnections(socket) && bus_->hasOwner("org.kde.kglobalaccel") &&
                    (xwayland_ == Xwayland::off || std::filesystem::exists(displayFile)));
        },
        kServiceStartTimeout);
    if (!ready || !compositor->running())
        return platform::fail(unavailable("kwin_wayland did not serve " + socket.string() +
                                              (xwayland_ == Xwayland::on ? " with Xwayland" : ""),
                                          compositor));
    if (xwayland_ == Xwayland::on) {
        std::string display;
        // Reads the first word of the file, for example ":1"; an empty file fails the start.
        std::ifstream(displayFile) >> display;
        if (display.empty()) return platform::fail(unavailable("KWin's Xwayland named no display", compositor));
        setVariable("DISPLAY", display);
    }
    // Set only after every check has passed.
    compositor_ = compositor;

    setVariable("WAYLAND_DISPLAY", socketName_);
    setVariable("XDG_SESSION_TYPE", "wayland");
    setVariable("XDG_CURRENT_DESKTOP", "KDE");
    setVariable("QT_QPA_PLATFORM", "wayland");
    setVariable("GDK_BACKEND", "wayland");

    // Both paths are kept for later restarts through startPortals and startPortalBackEnd.
    portalBackEnd_ = kdePortal;
    portalFrontEnd_ = portal;
    return startPortals();
}

// Order: remove any bus-activated back-end, start the launched back-end if missing, then the front
// end if missing. Each step skips what is already up, so this can be called again after a crash.
platform::Status KWinSession::startPortals() {
    if (auto ended = endActivatedPortalBackEnd(); !ended) return ended;
    if (!backEnd_)
        if (auto started = startPortalBackEnd(); !started) return started;
    if (frontEnd_) return platform::ok();
    // Runs without DISPLAY, so the front end sees only the Wayland session.
    auto launched = launch({portalFrontEnd_, "-v"}, environment().without("DISPLAY"));
    if (!launched) return platform::fail(launched.error());
    Process* xdp = *launched;
    const bool ready = waitUntil(
        [&] { return !xdp->running() || bus_->hasOwner("org.freedesktop.portal.Desktop"); }, kServiceStartTimeout);
    if (!ready || !xdp->running())
        return platform::fail(unavailable("xdg-desktop-portal did not take its name", xdp));
    frontEnd_ = xdp;
    return platform::ok();
}

platform::Status KWinSession::stopPortals() {
    // Ends any activated back-end, then the launched front end and back end, and waits until
    // neither name is owned on the bus, so a later start cannot meet the old owners.
    if (auto ended = endActivatedPortalBackEnd(); !ended) return ended;
    for (Process** portal : {&frontEnd_, &backEnd_}) {
        if (!*portal) continue;
        // std::exchange clears the member before the Process is destroyed, so the member never
        // points at a freed object.
        endDaemon(std::exchange(*portal, nullptr));
    }
    const bool gone = waitUntil(
        [&] { return !bus_->hasOwner("org.freedesktop.portal.Desktop") && !bus_->hasOwner(kPortalBackEndName); },
        kServiceStartTimeout);
    if (!gone) return platform::fail(unavailable("the portals kept their names on the bus"));
    return platform::ok();
}

platform::Status KWinSession::trustForFakeInput() const {
    // KWin offers a restricted protocol only to a program whose desktop file
    // (matched by its Exec) asks for it; it reads the files as it starts.
    std::error_code ec;
    // The running test binary's path, which the compositor compares with the Exec line.
    const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return platform::fail(unavailable("cannot tell this program's path: " + ec.message()));
    const auto folder = std::filesystem::path(sandbox().variables().at("XDG_DATA_HOME")) / "applications";
    std::filesystem::create_directories(folder, ec);
    std::ofstream entry(folder / "parlowen-tests.desktop");
    entry << "[Desktop Entry]\nType=Application\nName=Parlowen tests\nNoDisplay=true\nExec=" << program.string()
          << "\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n";
    entry.close();
    if (!entry) return platform::fail(unavailable("cannot write the tests' desktop file into " + folder.string()));
    return platform::ok();
}

platform::Status KWinSession::startPortalBackEnd() {
    // Needs startService to have recorded the back-end's path; a back-end already running is kept.
    if (portalBackEnd_.empty()) return platform::fail(unavailable("the session has not started"));
    if (backEnd_) return platform::ok();
    // An activated back-end owning the name would block this one from taking it, so it is ended
    // first, and its service file removed.
    if (auto ended = endActivatedPortalBackEnd(); !ended) return ended;
    auto started = launch({portalBackEnd_}, environment().without("DISPLAY"));
    if (!started) return platform::fail(started.error());
    Process* kde = *started;
    const bool ready = waitUntil(
        [&] { return !kde->running() || bus_->hasOwner(kPortalBackEndName); }, kServiceStartTimeout);
    if (!ready || !kde->running())
        return platform::fail(unavailable("xdg-desktop-portal-kde did not take its name", kde));
    backEnd_ = kde;
    return platform::ok();
}

platform::Status KWinSession::startPortalBackEndOnDemand(std::chrono::milliseconds slowness) {
    // Writes a service file instead of launching, so the bus starts the back-end on the first call
    // to its name. Fails when a back-end already runs, since then no activation would happen.
    if (portalBackEnd_.empty()) return platform::fail(unavailable("the session has not started"));
    if (backEnd_ || bus_->hasOwner(kPortalBackEndName))
        return platform::fail(unavailable("the portal's back-end is running"));
    // The bus's own environment is not the desktop's: the service carries it.
    std::vector<std::string> command{"env", "-i"};
    const auto desktop = environment().without("DISPLAY");
    for (const auto& [name, value] : desktop.all()) command.push_back(name + "=" + value);
    if (slowness.count() > 0) {
        // It takes its name only after that long, as a back-end does whose start is slow.
        command.insert(command.end(), {"sh", "-c", "sleep \"$0\" && exec \"$1\"",
                                       std::to_string(slowness.count() / 1000.0)});
    }
    command.push_back(portalBackEnd_);
    return bus_->makeActivatable(kPortalBackEndName, command);
}

platform::Status KWinSession::endActivatedPortalBackEnd() {
    std::error_code ec;
    // Removing the service file first stops the bus from activating the back-end again.
    std::filesystem::remove(bus_->serviceFolder() / (std::string(kPortalBackEndName) + ".service"), ec);
    // Nothing is killed when a launched back-end is running, or when the name has no owner.
    if (backEnd_ || !bus_->hasOwner(kPortalBackEndName)) return platform::ok();
    const auto owner = bus_->ownerPid(kPortalBackEndName);
    if (!owner) return platform::fail(unavailable("cannot tell the activated back-end's process"));
    const pid_t pid = *owner;
    ::kill(pid, SIGTERM);
    if (!waitUntil([&] { return !bus_->hasOwner(kPortalBackEndName); }, kServiceStartTimeout)) {
        ::kill(pid, SIGKILL);
        if (!waitUntil([&] { return !bus_->hasOwner(kPortalBackEndName); }, kServiceStartTimeout))
            return platform::fail(unavailable("the activated back-end (" + std::to_string(pid) + ") did not end"));
    }
    return platform::ok();
}

platform::Status KWinSession::crashPortalBackEnd() {
    if (!backEnd_) return platform::fail(unavailable("the portal's back-end is not running"));
    const pid_t pid = backEnd_->pid();
    ::kill(pid, SIGKILL);
    const bool gone = waitUntil([&] { return !backEnd_->running() && !bus_->hasOwner(kPortalBackEndName); },
                                kServiceStartTimeout);
    endDaemon(std::exchange(backEnd_, nullptr));
    if (!gone) return platform::fail(unavailable("xdg-desktop-portal-kde (" + std::to_string(pid) + ") did not end"));
    return platform::ok();
}

platform::Status KWinSession::crashPortalFrontEnd() {
    if (!frontEnd_) return platform::fail(unavailable("the portal's front end is not running"));
    const pid_t pid = frontEnd_->pid();
    ::kill(pid, SIGKILL);
    const bool gone = waitUntil(
        [&] { return !frontEnd_->running() && !bus_->hasOwner("org.freedesktop.portal.Desktop"); },
        kServiceStartTimeout);
    endDaemon(std::exchange(frontEnd_, nullptr));
    if (!gone) return platform::fail(unavailable("xdg-desktop-portal (" + std::to_string(pid) + ") did not end"));
    return platform::ok();
}

platform::Status KWinSession::assignGlobalShortcut(const std::string& component, const std::string& action,
                                                   int qtKeys) const {
    // Sets the shortcut through kglobalaccel's setForeignShortcut, bounded at 5 s; the key list
    // holds the single Qt key code given.
    RunOptions options;
    options.timeout = std::chrono::milliseconds(5000);
    // gdbus: dbus-send cannot write the empty names of the action's id.
    auto quoted = [](const std::string& text) {
        // Quotes in GVariant text form, with a backslash before ' and \; for example, it's becomes
        // 'it\'s'.
        std::string out = "'";
        for (char c : text) {
            if (c == '\'' || c == '\\') out += '\\';
            out += c;
        }
        return out + "'";
    };
    // The action id is four strings: component, action, and two empty names.
    auto reply = run({"gdbus", "call", "--session", "--dest", "org.kde.kglobalaccel", "--object-path", "/kglobalaccel",
                      "--method", "org.kde.KGlobalAccel.setForeignShortcut",
                      "[" + quoted(component) + ", " + quoted(action) + ", '', '']",
                      "[" + std::to_string(qtKeys) + "]"},
                     options);
    if (!reply.ok())
        return platform::fail(platform::Error::make("testsupport", 1, "kglobalaccel",
                                                    "kglobalaccel refused the shortcut: " + reply.describe()));
    return platform::ok();
}

namespace {

RunResult callKWin(const KWinSession& kwin, const std::string& path, const std::string& method,
                   const std::vector<std::string>& arguments) {
    // Calls a method on KWin over the session bus, bounded at 5 s; arguments follow in gdbus's
    // text form.
    std::vector<std::string> argv{"gdbus", "call", "--session", "--dest", "org.kde.KWin", "--object-path", path,
                                  "--method", method};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    RunOptions options;
    options.timeout = std::chrono::milliseconds(5000);
    return kwin.run(argv, options);
}

platform::Error kwinError(const std::string& what, const RunResult& reply) {
    return platform::Error::make("testsupport", 1, "kwin", what + ": " + reply.describe());
}

// The number in a gdbus reply ("(<uint32 2>,)"): the one that ends a value,
// not the one in its type's name.
std::optional<long> replyNumber(const std::string& reply) {
    // Matches digits right before ',', '>' or ')'. In "(<uint32 2>,)" the 32 of uint32 is followed
    // by a space and skipped, so 2 is returned.
    static const std::regex number(R"((-?[0-9]+)[,>)])");
    std::smatch match;
    if (!std::regex_search(reply, match, number)) return std::nullopt;
    return std::stol(match[1].str());
}

std::optional<long> desktopCount(const KWinSession& kwin) {
    // Reads the count property; nullopt when the call fails or no number is found.
    auto reply = callKWin(kwin, "/VirtualDesktopManager", "org.freedesktop.DBus.Properties.Get",
                          {"org.kde.KWin.VirtualDesktopManager", "count"});
    return reply.ok() ? replyNumber(reply.out) : std::nullopt;
}

}  // namespace

bool KWinSession::Window::shownOn(int currentDesktop) const {
    // Desktop -1 counts as shown on every desktop, as onAllDesktops does; a minimized window is
    // never shown.
    return !minimized && (onAllDesktops || desktop == -1 || desktop == currentDesktop);
}

const KWinSession::Window* KWinSession::Workspace::window(const std::string& caption) const {
    // Returns the first window whose caption matches exactly, or nullptr when none does.
    for (const auto& w : windows)
        if (w.caption == caption) return &w;
    return nullptr;
}

platform::Result<KWinSession::Workspace> KWinSession::workspace() const {
    // Each query prints under a tag of its own into KWin's log, ending with a line that says it is complete.
    static std::atomic<int> queries{0};
    // The static counter gives each call a distinct tag (the third call in a process ends in 3),
    // so tagged lines from earlier queries in the same log are skipped.
    const std::string tag = "PARLOWEN" + std::to_string(++queries);
    const auto script = sandbox().root() / (tag + ".js");
    // Each WIN line carries x,y,width,height, then the desktop, onAllDesktops and minimized as 0
    // or 1, and the caption last, so the caption may hold spaces.
    std::ofstream(script) << "print('" << tag << " DESK ' + workspace.currentDesktop);\n"
                          << "workspace.clientList().forEach(function (c) { var g = c.frameGeometry;\n"
                          << "  print('" << tag << " WIN ' + g.x + ',' + g.y + ',' + g.width + ',' + g.height + ' ' +"
                          << " c.desktop + ' ' + (c.onAllDesktops ? 1 : 0) + ' ' + (c.minimized ? 1 : 0) + ' ' +"
                          << " c.caption); });\n"
                          << "print('" << tag << " ACTIVE ' + (workspace.activeClient ? workspace.activeClient.caption"
                          << " : ''));\n"
                          << "print('" << tag << " END');\n";
    auto load = callKWin(*this, "/Scripting", "org.kde.kwin.Scripting.loadScript", {script.string(), tag});
    if (!load.ok()) return platform::fail(kwinError("KWin did not load a script", load));
    auto start = callKWin(*this, "/Scripting", "org.kde.kwin.Scripting.start", {});
    if (!start.ok()) return platform::fail(kwinError("KWin did not start its scripts", start));

    // The file that launch() gave the compositor, named after the copied program's file name.
    const auto log = sandbox().root() / "kwin_wayland.log";
    std::vector<std::string> lines;
    const bool complete = waitUntil(
        [&] {
            // The whole log is reread on each poll and the tagged lines collected afresh; the
            // answer is complete once the last of them is END.
            lines.clear();
            std::ifstream in(log);
            std::string line;
            while (std::getline(in, line)) {
                const auto at = line.find(tag + " ");
                if (at != std::string::npos) lines.push_back(line.substr(at + tag.size() + 1));
            }
            return !lines.empty() && lines.back() == "END";
        },
        std::chrono::milliseconds(10000));
    // The script is unloaded whether or not its answer arrived.
    callKWin(*this, "/Scripting", "org.kde.kwin.Scripting.unloadScript", {tag});
    if (!complete)
        return platform::fail(platform::Error::make("testsupport", 1, "kwin", "KWin's script printed no answer into " +
                                                                                    log.string()));
    Workspace found;
    for (const auto& line : lines) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "DESK") {
            fields >> found.currentDesktop;
        } else if (kind == "ACTIVE") {
            // ACTIVE holds only a caption, possibly empty or with spaces, so the rest of the line
            // is read after leading blanks are skipped.
            std::getline(fields >> std::ws, found.activeCaption);
        } else if (kind == "WIN") {
            Window w;
            std::string frame;
            int all = 0, minimized = 0;
            fields >> frame >> w.desktop >> all >> minimized;
            w.onAllDesktops = all != 0;
            w.minimized = minimized != 0;
            std::istringstream numbers(frame);
            // Splits "x,y,w,h" into four numbers; atoi turns any non-numeric piece into 0.
            for (std::string n; std::getline(numbers, n, ',');) w.frame.push_back(std::atoi(n.c_str()));
            std::getline(fields >> std::ws, w.caption);
            found.windows.push_back(std::move(w));
        }
    }
    return found;
}

platform::Status KWinSession::setDesktopCount(int count) const {
    // Adds one desktop at a time at the end, using the current count as the position and "Desktop
    // N+1" as the name, then rereads the count. From 1 to 3, it creates "Desktop 2" at 1 and then
    // "Desktop 3" at 2. Desktops are never removed, so a count above the wanted one fails below.
    for (auto have = desktopCount(*this); have && *have < count; have = desktopCount(*this)) {
        auto reply = callKWin(*this, "/VirtualDesktopManager", "org.kde.KWin.VirtualDesktopManager.createDesktop",
                              {std::to_string(*have), "Desktop " + std::to_string(*have + 1)});
        if (!reply.ok()) return platform::fail(kwinError("KWin did not add a desktop", reply));
    }
    const auto have = desktopCount(*this);
    // An unknown count (nullopt) never equals count, so an unreadable count also fails.
    if (have != count)
        return platform::fail(platform::Error::make(
            "testsupport", 1, "kwin",
            "KWin has " + (have ? std::to_string(*have) : std::string("an unknown number of")) + " desktops, not " +
                std::to_string(count)));
    return platform::ok();
}

platform::Status KWinSession::switchToDesktop(int desktop) const {
    auto reply = callKWin(*this, "/KWin", "org.kde.KWin.setCurrentDesktop", {std::to_string(desktop)});
    // The reply must contain "true"; a call that succeeds but answers false still counts as
    // failure.
    if (!reply.ok() || reply.out.find("true") == std::string::npos)
        return platform::fail(kwinError("KWin did not switch to desktop " + std::to_string(desktop), reply));
    return platform::ok();
}

}  // namespace testsupport
