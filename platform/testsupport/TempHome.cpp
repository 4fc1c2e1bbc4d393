/*
 * Gives each test process a private temporary root made once with mkdtemp, and points HOME, the
 * XDG config, data and cache folders and XDG_RUNTIME_DIR below it; the root is removed at exit.
 * TempDir makes folders that its destructor deletes, and TempDirAsTmpdir wraps one as TMPDIR while
 * it lives. Both TempDir constructors call isolateHome first, so a folder is never made before the
 * root exists.
 */
#include "platform/testsupport/TempHome.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <system_error>
#include <unistd.h>

namespace testsupport {
namespace {
std::filesystem::path g_root;

void removeRoot() {
    std::error_code ec;
    if (!g_root.empty()) std::filesystem::remove_all(g_root, ec);
}
}  // namespace

const std::filesystem::path& processTempRoot() { return g_root; }

void isolateHome() {
    // A second call returns here, so the root, the variables and the atexit handler are set up
    // only once.
    if (!g_root.empty()) return;
    std::string templ = (std::filesystem::temp_directory_path() / "parlowen-test-XXXXXX").string();
    if (!mkdtemp(templ.data())) std::abort();
    g_root = templ;
    auto make = [](const char* var, const std::filesystem::path& p) {
        std::filesystem::create_directories(p);
        setenv(var, p.c_str(), 1);
    };
    make("HOME", g_root / "home");
    make("XDG_CONFIG_HOME", g_root / "home/.config");
    make("XDG_DATA_HOME", g_root / "home/.local/share");
    make("XDG_CACHE_HOME", g_root / "home/.cache");
    std::filesystem::create_directories(g_root / "run");
    // Owner-only access (0700), as the XDG base directory rules require of a runtime folder.
    std::filesystem::permissions(g_root / "run", std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", (g_root / "run").c_str(), 1);
    std::atexit(removeRoot);
}

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    isolateHome();
    // Names run tmp-0, tmp-1, ...; the atomic counter keeps two threads from taking the same
    // number.
    path_ = g_root / ("tmp-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
}

TempDir::TempDir(const std::filesystem::path& parent) {
    isolateHome();
    std::string templ = (parent / "parlowen-tmp-XXXXXX").string();
    if (!mkdtemp(templ.data())) std::abort();
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

TempDirAsTmpdir::TempDirAsTmpdir() { becomeTmpdir(); }

TempDirAsTmpdir::TempDirAsTmpdir(const std::filesystem::path& parent) : dir_(parent) { becomeTmpdir(); }

void TempDirAsTmpdir::becomeTmpdir() {
    // dir_ is built before this body runs, so TMPDIR names a folder that already exists.
    if (const char* value = std::getenv("TMPDIR")) previous_ = value;
    setenv("TMPDIR", dir_.path().c_str(), 1);
}

TempDirAsTmpdir::~TempDirAsTmpdir() {
    // Restores TMPDIR before dir_ is destroyed; nested instances must end in reverse order, or an
    // outer one restores a stale value.
    if (previous_) setenv("TMPDIR", previous_->c_str(), 1);
    else unsetenv("TMPDIR");
}

}  // namespace testsupport
