#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace testsupport {

// Every test process runs with HOME and the XDG folders pointed at a fresh
// temporary folder, so nothing a test does reaches the real home.
void isolateHome();
const std::filesystem::path& processTempRoot();

// A fresh folder under the process's temporary root, removed on destruction.
class TempDir {
public:
    TempDir();
    // A fresh folder under `parent` instead (another file system, say).
    explicit TempDir(const std::filesystem::path& parent);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

private:
    std::filesystem::path path_;
};

// A fresh folder that is the process's temporary folder (TMPDIR) while it
// lives, so a test sees what the code under it leaves there.
class TempDirAsTmpdir {
public:
    TempDirAsTmpdir();
    explicit TempDirAsTmpdir(const std::filesystem::path& parent);
    ~TempDirAsTmpdir();
    TempDirAsTmpdir(const TempDirAsTmpdir&) = delete;
    TempDirAsTmpdir& operator=(const TempDirAsTmpdir&) = delete;
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    void becomeTmpdir();

    TempDir dir_;
    std::optional<std::string> previous_;
};

}  // namespace testsupport
