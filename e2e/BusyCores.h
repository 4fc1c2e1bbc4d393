#pragma once

// A busy machine, as far as the program can tell: two of the machine's
// cores, each kept busy by loops that never rest, and the program moved onto
// them, so its threads get the share of a core a loaded desktop leaves them,
// however many cores the machine running the suite has. The loops end (and
// the program may use every core again) when this goes.

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace e2e {

class BusyCores {
public:
    // `loopsPerCore` loops on each of the two cores.
    explicit BusyCores(int loopsPerCore) {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
        // The last two cores this process may use (those a run pinned with taskset gives it).
        for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && cores_.size() < 2; --cpu)
            if (CPU_ISSET(cpu, &allowed)) cores_.push_back(cpu);
        if (cores_.size() < 2) return;
        CPU_ZERO(&set_);
        for (int cpu : cores_) CPU_SET(cpu, &set_);
        for (int i = 0; i < loopsPerCore * 2; ++i) {
            const pid_t child = ::fork();
            if (child == 0) {
                // Only async-signal-safe calls here: the suite's process has threads.
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                ::sched_setaffinity(0, sizeof set_, &set_);
                // The empty asm keeps the compiler from removing the loop.
                for (;;) __asm__ volatile("");
            }
            if (child > 0) loops_.push_back(child);
        }
    }
    ~BusyCores() {
        for (pid_t loop : loops_) ::kill(loop, SIGKILL);
        for (pid_t loop : loops_) ::waitpid(loop, nullptr, 0);
    }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

    // Two cores were found and their loops run.
    bool running() const { return cores_.size() == 2 && !loops_.empty(); }
    // "6,7"
    std::string cores() const {
        std::string out;
        for (int cpu : cores_) out = std::to_string(cpu) + (out.empty() ? "" : ",") + out;
        return out;
    }
    // Moves every thread of `pid` onto the two cores; the threads it starts
    // later inherit them. Goes over the threads again until none has moved
    // (a thread started meanwhile by one not yet moved). False when a thread
    // could not be moved.
    bool pin(pid_t pid) const {
        if (!running()) return false;
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        for (int pass = 0; pass < 10; ++pass) {
            std::error_code ec;
            int moved = 0, threads = 0;
            for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
                const pid_t tid = static_cast<pid_t>(std::stoi(entry.path().filename().string()));
                ++threads;
                cpu_set_t now;
                CPU_ZERO(&now);
                if (::sched_getaffinity(tid, sizeof now, &now) == 0 && CPU_EQUAL(&now, &set_)) continue;
                if (::sched_setaffinity(tid, sizeof set_, &set_) != 0) {
                    if (errno == ESRCH) continue;  // it ended meanwhile
                    return false;
                }
                ++moved;
            }
            if (ec || threads == 0) return false;
            if (moved == 0) return true;
        }
        return false;
    }

private:
    std::vector<int> cores_;
    cpu_set_t set_{};
    std::vector<pid_t> loops_;
};

}  // namespace e2e
