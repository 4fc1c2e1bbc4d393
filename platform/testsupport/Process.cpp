/*
 * Runs and watches child processes for tests on Linux. runProcess runs a program to completion
 * under a deadline and captures its stdout and stderr, while Process::spawn starts one in the
 * background, sends its output to a file, and keeps a pidfd to wait on and a process group to
 * kill. Both look the program up through PATH, prepare standard input, and go through forkExec,
 * which puts descriptors in place, sets the death signal and execs. Other helpers scan /proc for
 * processes carrying an exact environment entry, poll a condition with backoff, and put text on an
 * X selection with xclip and read it back.
 */
#include "platform/testsupport/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

platform::Error processError(const std::string& description) {
    return platform::Error::make("testsupport.Process", 1, "spawnFailed", description);
}

std::string errnoText(int err) { return std::strerror(err); }

// Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Everything the child needs, prepared before fork so that the child only
// makes async-signal-safe calls.
struct ChildSetup {
    // The resolved executable; argv[0] is passed on as given.
    std::string path;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::vector<std::pair<int, int>> fds;  // (descriptor in the child, descriptor here)
    std::string workingDirectory;
    // Delivered to the child through PR_SET_PDEATHSIG when its parent dies.
    int deathSignal = SIGKILL;
};

// Retries on EINTR and short writes. Any other error, or a zero-length write, ends the loop
// silently.
void writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Writes to whatever descriptor 2 is at that moment, then exits with 127. _exit skips atexit
// handlers and the stdio buffers copied from the parent.
[[noreturn]] void childFail(const char* prefix, size_t prefixLength, int err) {
    writeAll(2, prefix, prefixLength);
    const char* text = ::strerrordesc_np(err);  // a static string: safe after fork
    if (text) writeAll(2, text, std::strlen(text));
    writeAll(2, "\n", 1);
    ::_exit(127);
}

// Everything that allocates (the pointer arrays, the moved slots and both message prefixes) is
// done before fork, since a child forked from a threaded process may only make async-signal-safe
// calls.
platform::Result<pid_t> forkExec(const ChildSetup& setup) {
    std::vector<char*> argv;
    for (const auto& a : setup.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : setup.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // highest is the top target descriptor, at least 2. For example, extra targets 3 and 4 give 4,
    // so sources are first duplicated to 5 and up.
    int highest = 2;
    for (const auto& [target, source] : setup.fds) highest = std::max(highest, target);
    std::vector<int> moved(setup.fds.size(), -1);
    const std::string execPrefix = "cannot run " + setup.path + ": ";
    const std::string chdirPrefix = "cannot enter " + setup.workingDirectory + ": ";

    // Taken before fork, so the child can tell whether the parent had already died before
    // PR_SET_PDEATHSIG took effect.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return platform::fail(processError("fork failed: " + errnoText(errno)));
    if (pid == 0) {
        // The child inherits the signal mask, and ignored dispositions survive exec, so both are
        // reset to defaults here.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
        }
        // Die with the test; if the parent is already gone, don't start at all.
        if (::prctl(PR_SET_PDEATHSIG, setup.deathSignal) != 0 || ::getppid() != parent) ::_exit(127);
        ::setpgid(0, 0);
        // Move every source above the target range first so no dup2 clobbers another source.
        for (size_t i = 0; i < setup.fds.size(); ++i) {
            // These temporary copies are close-on-exec, while the dup2 results below are not, so
            // only the targets reach the program.
            moved[i] = ::fcntl(setup.fds[i].second, F_DUPFD_CLOEXEC, highest + 1);
            if (moved[i] < 0) childFail(execPrefix.c_str(), execPrefix.size(), errno);
        }
        for (size_t i = 0; i < setup.fds.size(); ++i) {
            if (::dup2(moved[i], setup.fds[i].first) < 0) childFail(execPrefix.c_str(), execPrefix.size(), errno);
        }
        // Leaves the program only descriptors 0 to highest, including the temporary copies' range.
        // Where close_range fails, descriptors are closed one by one up to 4096.
        if (::close_range(static_cast<unsigned>(highest + 1), ~0U, 0) != 0) {
            for (int fd = highest + 1; fd < 4096; ++fd) ::close(fd);
        }
        // Done after the descriptors are in place, so its failure message reaches the mapped
        // stderr.
        if (!setup.workingDirectory.empty() && ::chdir(setup.workingDirectory.c_str()) != 0) {
            childFail(chdirPrefix.c_str(), chdirPrefix.size(), errno);
        }
        ::execve(setup.path.c_str(), argv.data(), envp.data());
        childFail(execPrefix.c_str(), execPrefix.size(), errno);
    }
    // Also set the group here, so a stop() right after spawn finds it.
    ::setpgid(pid, pid);
    return pid;
}

std::vector<std::string> envStrings(const platform::Environment& env) {
    std::vector<std::string> out;
    for (const auto& [k, v] : env.all()) out.push_back(k + "=" + v);
    return out;
}

// Standard input as an in-memory file: no pipe to fill, no SIGPIPE if the
// child never reads it.
int inputFd(const std::optional<std::string>& input) {
    // No input means /dev/null. Otherwise the text goes into a memfd, which is rewound so the
    // child reads from the start. The function returns -1 with errno set on failure.
    if (!input) return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int fd = ::memfd_create("stdin", MFD_CLOEXEC);
    if (fd < 0) return -1;
    writeAll(fd, input->data(), input->size());
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

// A normal exit sets only code and a fatal signal only signal; any other status leaves both at
// their defaults.
ExitStatus decode(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
    return s;
}

// A negative fd counts as ready at once. The remaining time is recomputed after each EINTR, so the
// total wait stays within timeout. A pidfd becomes readable when its process exits.
bool pollReadable(int fd, std::chrono::milliseconds timeout) {
    if (fd < 0) return true;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count())));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

// Reads what is there now; false at end of file or on error.
bool readAvailable(int fd, std::string& into) {
    // The fd must be non-blocking. Draining stops at EAGAIN (returns true, more may come) or at
    // end of file or error (returns false).
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

}  // namespace

// Usable means a regular file that the real user may execute. A name with a '/' is checked as it
// is; otherwise each PATH entry is tried in order, and an empty entry means ".". For example,
// "a::b" tries a, the current directory, then b.
std::optional<std::string> findExecutable(const std::string& name, const platform::Environment& env) {
    auto usable = [](const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos) return usable(name) ? std::optional(name) : std::nullopt;
    std::string path = env.value("PATH", "/usr/local/bin:/usr/bin:/bin");
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (usable(candidate)) return candidate;
    }
    return std::nullopt;
}


// A timeout is reported ahead of a signal, and a signal ahead of the exit code.
std::string RunResult::describe() const {
    std::string s;
    if (timedOut) s = "timed out";
    else if (signal) s = "killed by signal " + std::to_string(signal);
    else s = "exit code " + std::to_string(exitCode);
    return s + "; stdout: [" + out + "] stderr: [" + err + "]";
}

RunResult runProcess(const std::vector<std::string>& argv, const platform::Environment& env,
                     const RunOptions& options) {
    RunResult result;
    // Setup failures before fork come back as exit code 127 with the reason in err, not as an
    // error result.
    if (argv.empty()) {
        result.exitCode = 127;
        result.err = "no program given";
        return result;
    }
    auto path = findExecutable(argv[0], env);
    if (!path) {
        result.exitCode = 127;
        result.err = argv[0] + ": not found in PATH";
        return result;
    }
    // An empty input string is treated like no input: the child reads /dev/null.
    int in = inputFd(options.input.empty() ? std::nullopt : std::optional(options.input));
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    // On any failure, each descriptor already opened is closed. The pipes are close-on-exec, so
    // other children forked here don't inherit them.
    if (in < 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        result.exitCode = 127;
        result.err = "cannot create pipes: " + errnoText(errno);
        for (int fd : {in, out[0], out[1], err[0], err[1]})
            if (fd >= 0) ::close(fd);
        return result;
    }
    ChildSetup setup{*path, argv, envStrings(env), {{0, in}, {1, out[1]}, {2, err[1]}},
                     options.workingDirectory ? options.workingDirectory->string() : std::string()};
    // The parent's copies of the write ends are closed right after, so reads see end of file once
    // the program and its descendants close theirs.
    auto pid = forkExec(setup);
    ::close(in);
    ::close(out[1]);
    ::close(err[1]);
    if (!pid) {
        ::close(out[0]);
        ::close(err[0]);
        result.exitCode = 127;
        result.err = pid.error().description;
        return result;
    }
    int pidfd = openPidfd(*pid);
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    ::fcntl(err[0], F_SETFL, O_NONBLOCK);

    // One deadline covers the whole run, however often poll wakes.
    const auto deadline = Clock::now() + options.timeout;
    int outFd = out[0];
    int errFd = err[0];
    bool exited = false;
    while (!exited) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Kills the group, and also the PID directly in case it is not in its own group.
        if (left.count() <= 0) {
            ::kill(-*pid, SIGKILL);
            ::kill(*pid, SIGKILL);
            result.timedOut = true;
            break;
        }
        pollfd fds[3] = {{pidfd, POLLIN, 0}, {outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
        int r = ::poll(fds, 3, static_cast<int>(left.count()));
        if (r < 0 && errno != EINTR) break;
        // On EINTR or a poll timeout, the loop checks the deadline again.
        if (r <= 0) continue;
        // At end of file the fd becomes -1, which poll then ignores.
        if (fds[1].revents && !readAvailable(outFd, result.out)) outFd = -1;
        if (fds[2].revents && !readAvailable(errFd, result.err)) errFd = -1;
        // Output is read before exit is noted, so data that arrives in the same round is kept.
        if (fds[0].revents) exited = true;
    }
    int status = 0;
    // Reaps the child, retrying while interrupted.
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Whatever the program wrote is in the pipes now; take it without
    // waiting for background children that may still hold them open.
    if (outFd >= 0) readAvailable(outFd, result.out);
    if (errFd >= 0) readAvailable(errFd, result.err);
    ::close(out[0]);
    ::close(err[0]);
    if (pidfd >= 0) ::close(pidfd);
    auto decoded = decode(status);
    // On a timeout, the signal is reported as SIGKILL whatever the status says, and exitCode keeps
    // its default.
    if (!result.timedOut) {
        result.exitCode = decoded.code;
        result.signal = decoded.signal;
    } else {
        result.signal = SIGKILL;
    }
    return result;
}

platform::Result<Process> Process::spawn(const std::vector<std::string>& argv, const platform::Environment& env,
                                         SpawnOptions options) {
    if (argv.empty()) return platform::fail(processError("no program given"));
    auto path = findExecutable(argv[0], env);
    if (!path) return platform::fail(processError(argv[0] + ": not found in PATH"));
    int in = inputFd(options.input);
    if (in < 0) return platform::fail(processError("cannot prepare standard input: " + errnoText(errno)));
    // stdout and stderr share one descriptor opened for appending, so both streams interleave in
    // one file that is never truncated. The file is created with mode 0600. Without outputFile,
    // both go to /dev/null.
    int out = options.outputFile.empty()
                  ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                  : ::open(options.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0) {
        int e = errno;
        ::close(in);
        return platform::fail(processError("cannot open " + options.outputFile.string() + ": " + errnoText(e)));
    }
    ChildSetup setup{*path, argv, envStrings(env), {{0, in}, {1, out}, {2, out}},
                     options.workingDirectory ? options.workingDirectory->string() : std::string()};
    // Extra descriptors land at 3, 4 and so on, in order.
    for (size_t i = 0; i < options.extraFds.size(); ++i)
        setup.fds.emplace_back(3 + static_cast<int>(i), options.extraFds[i]);
    setup.deathSignal = options.deathSignal;
    auto pid = forkExec(setup);
    ::close(in);
    ::close(out);
    if (!pid) return platform::fail(pid.error());
    int pidfd = openPidfd(*pid);
    // Without a pidfd the process could not be waited on here, so it is killed and reaped at once.
    if (pidfd < 0) {
        int e = errno;
        ::kill(-*pid, SIGKILL);
        ::kill(*pid, SIGKILL);
        ::waitpid(*pid, nullptr, 0);
        return platform::fail(processError("pidfd_open failed: " + errnoText(e)));
    }
    Process p;
    p.pid_ = *pid;
    p.pidfd_ = pidfd;
    p.name_ = std::filesystem::path(argv[0]).filename().string();
    p.outputFile_ = options.outputFile;
    return p;
}

// Delegates to move assignment, whose stop() acts on this object's initial state.
Process::Process(Process&& other) noexcept { *this = std::move(other); }

// The current child is stopped before the other's is taken over. Other is left with pid -1, so its
// destructor does nothing.
Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
        reaped_ = std::exchange(other.reaped_, false);
        status_ = other.status_;
        name_ = std::move(other.name_);
        outputFile_ = std::move(other.outputFile_);
    }
    return *this;
}

Process::~Process() { stop(); }

// With WNOHANG, a still-running child leaves si_pid at 0, which gives nullopt. CLD_EXITED gives an
// exit code; any other exit code, such as killed or dumped, gives the signal.
std::optional<ExitStatus> Process::exitStatus() const {
    if (pid_ <= 0) return std::nullopt;
    if (reaped_) return status_;
    siginfo_t info{};
    // WNOWAIT leaves the zombie in place: its PID (and process group) stay ours until stop().
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return std::nullopt;
    if (info.si_pid != pid_) return std::nullopt;
    ExitStatus s;
    if (info.si_code == CLD_EXITED) s.code = info.si_status;
    else s.signal = info.si_status;
    return s;
}

bool Process::running() const { return pid_ > 0 && !reaped_ && !exitStatus(); }

// Returns true at once when there is no process or it is already reaped.
bool Process::waitForExit(std::chrono::milliseconds timeout) const {
    if (pid_ <= 0 || reaped_) return true;
    return pollReadable(pidfd_, timeout);
}

// SIGTERM goes to the group, or to the PID if the group kill fails. After `grace`, SIGKILL
// follows, with up to 2 s more to die.
void Process::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0 || reaped_) return;
    if (::kill(-pid_, SIGTERM) != 0) ::kill(pid_, SIGTERM);
    if (!pollReadable(pidfd_, grace)) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        pollReadable(pidfd_, std::chrono::milliseconds(2000));
    }
    // The child is a zombie now and still holds its group id: end whatever
    // it left behind in its group before reaping it.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Later exitStatus() calls answer from this saved status.
    status_ = decode(status);
    reaped_ = true;
    ::close(pidfd_);
    pidfd_ = -1;
}

// Rereads the whole file on each call, including anything appended before this process started.
std::string Process::output() const {
    if (outputFile_.empty()) return {};
    std::ifstream in(outputFile_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns an empty string if the file can't be opened or a read fails midway, so partial content
// is never returned.
std::string readProcFile(pid_t pid, const char* file) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + file;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string whole;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) whole.clear();
        if (n <= 0) break;
        whole.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return whole;
}

// ESRCH means no such process. Any other kill failure, such as EPERM, means it exists. A zombie
// counts as gone.
bool processGone(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    const std::string line = readProcFile(pid, "stat");
    // The state letter follows the command name, which ends at the last ')'.
    auto close = line.rfind(')');
    // For example, in "1234 (a b) Z 1 ...", the state letter sits two characters after the last
    // ')'.
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

std::vector<LiveProcess> processesWithEnvironment(const std::string& variable, const std::string& value) {
    std::vector<LiveProcess> found;
    const std::string wanted = variable + "=" + value;
    std::error_code ec;
    // The error_code form ends the scan quietly if /proc can't be read.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only numeric entries are processes, and this process itself is skipped.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == ::getpid()) continue;
        // Whole NUL-terminated entries only: a longer value is another suite's.
        const std::string environment = readProcFile(pid, "environ");
        bool marked = false;
        for (std::size_t at = 0; at < environment.size() && !marked;) {
            // The last entry may lack a trailing NUL; taking the min with size covers it.
            const std::size_t end = std::min(environment.find('\0', at), environment.size());
            // An exact entry match is required. For example, wanted "SUITE=a" does not match
            // "SUITE=ab".
            marked = environment.compare(at, end - at, wanted) == 0;
            at = end + 1;
        }
        if (!marked || processGone(pid)) continue;
        std::string command = readProcFile(pid, "cmdline");
        // NUL separators become spaces, and the trailing ones are trimmed below.
        std::replace(command.begin(), command.end(), '\0', ' ');
        while (!command.empty() && command.back() == ' ') command.pop_back();
        found.push_back({pid, std::move(command)});
    }
    return found;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Sleeps double from 2 ms up to 50 ms (2, 4, 8, 16, 32, 50, 50 and so on). The last sleep is
    // cut to the deadline, and the condition is checked once more after it.
    auto interval = std::chrono::milliseconds(2);
    for (;;) {
        if (condition()) return true;
        auto now = Clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(interval, deadline - now));
        interval = std::min(interval * 2, std::chrono::milliseconds(50));
    }
}

RunResult xclipWriteAndConfirm(const std::string& text, const platform::Environment& env,
                               const std::string& selection) {
    // Success returns the write's result. Failure returns the last read, with its text replaced by
    // an explanation.
    auto written = runProcess({"xclip", "-selection", selection, "-i"}, env, RunOptions{.input = text});
    if (!written.ok()) return written;
    RunResult read;
    // Short reads: while the old owner (perhaps this very process, not serving
    // its loop now) still holds the selection, a read may get no answer.
    const bool seen = waitUntil(
        [&] {
            // Each read is capped at 2 s, so one unanswered read cannot use up the 30 s.
            read = runProcess({"xclip", "-selection", selection, "-o"}, env,
                              RunOptions{.timeout = std::chrono::seconds(2)});
            return read.ok() && read.out == text;
        },
        std::chrono::seconds(30));
    if (seen) return written;
    // A read that exited 0 but returned other text is given exit code 1, so it cannot look like a
    // clean run.
    read.exitCode = read.exitCode == 0 ? 1 : read.exitCode;
    read.err = "the " + selection + " selection never showed the written text; last read: " + read.describe();
    return read;
}

}  // namespace testsupport
