#pragma once

#include "platform/workspace/Workspace.h"

#include <sys/types.h>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The test double: applications and the frontmost one as a test sets them;
// records activations and opened URLs. Thread-safe.
class FakeWorkspace : public Workspace {
public:
    std::optional<RunningApplication> frontmostApplication() override;
    std::optional<RunningApplication> runningApplication(pid_t pid) override;
    // Processes set in one instance are one; any other only with itself.
    bool sameApplicationInstance(pid_t a, pid_t b) override;
    bool activate(pid_t pid) override;
    bool openURL(const std::string& url) override;
    bool selectFile(const std::string& path, const std::string& rootFolder) override;

    // Adds or replaces the record of a running application.
    void addApplication(RunningApplication app);
    // The process ends: it is no longer running (nor frontmost).
    void terminate(pid_t pid);
    void setFrontmost(std::optional<pid_t> pid);
    // Puts the process in the named instance of an application (a sandbox's
    // program and its bus proxy share one).
    void setApplicationInstance(pid_t pid, std::string instance);
    // What activate() answers; a successful activation also makes the
    // application frontmost.
    void setActivationSucceeds(bool succeeds);
    void setOpenURLSucceeds(bool succeeds);

    std::vector<pid_t> activations() const;
    std::vector<std::string> openedURLs() const;
    struct FileSelection {
        std::string path;
        std::string rootFolder;
        friend bool operator==(const FileSelection&, const FileSelection&) = default;
    };
    std::vector<FileSelection> fileSelections() const;

private:
    mutable std::mutex mutex_;
    std::map<pid_t, RunningApplication> apps_;
    std::optional<pid_t> frontmost_;
    std::map<pid_t, std::string> instances_;
    bool activationSucceeds_ = true;
    bool openSucceeds_ = true;
    std::vector<pid_t> activations_;
    std::vector<std::string> opened_;
    std::vector<FileSelection> selections_;
};

}  // namespace platform
