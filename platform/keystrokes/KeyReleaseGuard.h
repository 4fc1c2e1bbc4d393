#pragma once

// A key this process pressed through XTest stays down on the X server when
// the process ends before letting go of it (a crash, a kill by the
// out-of-memory killer): the server keeps the key's state, not the client's,
// and every key the user types after it is a Control chord. The guard is a
// small process of its own, forked once, holding a connection to the server
// that was opened before the fork: told which of our keys are down, it sends
// their releases over that connection as soon as this process ends (its
// socket from us closes), and otherwise ends quietly with us. The child runs
// only async-signal-safe calls (this process has threads), so it writes
// the XTest requests as raw protocol.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class KeyReleaseGuard {
public:
    // None when the display cannot be reached, lacks XTest, or no process
    // can be made.
    static std::unique_ptr<KeyReleaseGuard> start(const std::string& displayName);
    // The guard ends without releasing anything, and is waited for.
    ~KeyReleaseGuard();
    KeyReleaseGuard(const KeyReleaseGuard&) = delete;
    KeyReleaseGuard& operator=(const KeyReleaseGuard&) = delete;

    // The keys of ours that are down from now on (empty: none). False when
    // the guard is gone (it can no longer release them).
    bool holding(const std::vector<std::uint8_t>& keys);
    pid_t pid() const { return pid_; }

    // How many keys one message names at the most.
    static constexpr std::size_t kMaxKeys = 32;

private:
    KeyReleaseGuard(int link, pid_t pid) : link_(link), pid_(pid) {}
    int link_;
    pid_t pid_;
};

}  // namespace platform
