#pragma once

// A program of the desktop run as Flatpak runs one: in a systemd
// application scope of its own ("app-flatpak-<id>-<n>.scope", in each
// cgroup hierarchy systemd keeps that is mounted here: its named one and the
// unified one), reaching the accessibility bus through an xdg-dbus-proxy in
// the same scope. The bus then names the proxy's process for the program,
// while the program itself owns its windows and reads the clipboard. Or,
// with no sandbox, the plain scope a desktop starts a program in.
// Making the scope takes the right to make cgroups (root, as in the suite's
// container); a road that cannot fails where services are required. When
// the sandbox ends, so does every process in its scope, and the cgroups it
// made are removed.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/Environment.h"
#include "platform/runtime/Error.h"
#include "platform/testsupport/Process.h"

namespace e2e {

class Sandbox {
public:
    // The scope of an instance of `appId`, and the proxy on the
    // accessibility bus of the desktop whose programs run in `env`.
    static platform::Result<std::unique_ptr<Sandbox>> start(const std::string& appId, const platform::Environment& env);
    // A plain application scope ("app-<appId>-<n>.scope"), as a desktop
    // starts a program in one, a terminal say, and every program started
    // from the terminal's shell shares it: no sandbox and no proxy, each
    // program on the accessibility bus as itself.
    static platform::Result<std::unique_ptr<Sandbox>> appScope(const std::string& appId);
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // `argv` as the sandbox runs it: the process joins the scope, then
    // becomes the program (same pid), which finds the accessibility bus at
    // the proxy.
    std::vector<std::string> run(const std::vector<std::string>& argv) const;
    // The proxy's process: the one the accessibility bus names for the
    // program (none, -1, in a plain application scope).
    pid_t proxy() const { return proxy_.pid(); }
    // The processes in the scope now, and where it is, for messages.
    std::vector<pid_t> processes() const;
    std::string describe() const;

private:
    Sandbox() = default;
    // Makes the scope `unit` and the script that joins it.
    platform::Status makeScope(const std::string& unit);
    std::vector<std::filesystem::path> made_;   // the cgroups made, deepest first
    std::vector<std::filesystem::path> scopes_;  // the scope in each hierarchy
    std::filesystem::path folder_;              // the proxy's socket and the joining script
    std::string busAddress_;                    // the proxy's; empty without one
    testsupport::Process proxy_;
};

}  // namespace e2e
