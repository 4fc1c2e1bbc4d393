#include "platform/workspace/ProcessInfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string_view>
#include <system_error>

namespace platform {

namespace fs = std::filesystem;

namespace {
fs::path procPath(pid_t pid) { return fs::path("/proc") / std::to_string(pid); }
}  // namespace

bool processIsAlive(pid_t pid) {
    if (pid <= 0) return false;
    std::ifstream stat(procPath(pid) / "stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The state follows the parenthesised name, which may itself hold ")".
    auto close = line.rfind(')');
    if (close == std::string::npos || line.size() < close + 3) return false;
    char state = line[close + 2];
    return state != 'Z' && state != 'X';
}

std::optional<std::string> processExecutablePath(pid_t pid) {
    std::error_code ec;
    fs::path exe = fs::read_symlink(procPath(pid) / "exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    std::string s = exe.string();
    constexpr std::string_view deleted = " (deleted)";
    if (s.size() > deleted.size() && s.ends_with(deleted)) s.resize(s.size() - deleted.size());
    return s;
}

std::string processName(pid_t pid) {
    std::ifstream in(procPath(pid) / "comm");
    std::string name;
    std::getline(in, name);
    return name;
}

std::vector<std::string> processMappedFiles(pid_t pid) {
    std::ifstream in(procPath(pid) / "maps");
    std::vector<std::string> files;
    std::set<std::string> seen;
    std::string line;
    while (std::getline(in, line)) {
        // address perms offset dev inode path; the path starts at the first "/".
        auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        std::string path = line.substr(slash);
        if (seen.insert(path).second) files.push_back(std::move(path));
    }
    return files;
}

namespace {

// The application units a process runs in, each as its hierarchy ("0", the
// unified one, or "name=systemd") and the whole path of its cgroup there:
// one unit name may recur under another user's manager.
std::vector<std::pair<std::string, std::string>> applicationUnits(const fs::path& proc, pid_t pid) {
    std::vector<std::pair<std::string, std::string>> units;
    std::ifstream in(proc / std::to_string(pid) / "cgroup");
    std::string line;
    while (std::getline(in, line)) {
        // <hierarchy id>:<controllers, comma-separated>:<path>
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string_view id(line.data(), first);
        const std::string_view controllers(line.data() + first + 1, second - first - 1);
        std::string hierarchy;
        if (id == "0" && controllers.empty()) {
            hierarchy = "0";
        } else {
            for (std::size_t at = 0; at <= controllers.size();) {
                const auto comma = std::min(controllers.find(',', at), controllers.size());
                if (controllers.substr(at, comma - at) == "name=systemd") hierarchy = "name=systemd";
                at = comma + 1;
            }
            if (hierarchy.empty()) continue;
        }
        std::string path = line.substr(second + 1);
        const std::string_view unit = std::string_view(path).substr(path.rfind('/') + 1);
        const bool scope = unit.ends_with(".scope"), service = unit.ends_with(".service");
        const std::size_t suffix = scope ? 6 : 8;
        if (!unit.starts_with("app-") || !(scope || service) || unit.size() <= 4 + suffix) continue;
        units.emplace_back(std::move(hierarchy), std::move(path));
    }
    return units;
}

std::string_view trimmed(std::string_view s) {
    const auto begin = s.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos) return {};
    return s.substr(begin, s.find_last_not_of(" \t\r") - begin + 1);
}

// The instance of the Flatpak sandbox a process runs in, from the
// /.flatpak-info its sandbox shows it (the proxy's sandbox shows the
// program's); none outside one.
std::optional<std::string> flatpakInstance(const fs::path& proc, pid_t pid) {
    std::ifstream in(proc / std::to_string(pid) / "root" / ".flatpak-info");
    bool inInstance = false;
    std::string line;
    while (std::getline(in, line)) {
        const std::string_view text = trimmed(line);
        if (text.starts_with('[')) {
            inInstance = text == "[Instance]";
            continue;
        }
        const auto equals = text.find('=');
        if (!inInstance || equals == std::string_view::npos || trimmed(text.substr(0, equals)) != "instance-id")
            continue;
        const std::string_view id = trimmed(text.substr(equals + 1));
        if (!id.empty()) return std::string(id);
    }
    return std::nullopt;
}

// Whether a process is a D-Bus proxy (xdg-dbus-proxy), through which a
// sandboxed program reaches the session and accessibility buses.
bool isBusProxy(const fs::path& proc, pid_t pid) {
    std::ifstream in(proc / std::to_string(pid) / "comm");
    std::string name;
    std::getline(in, name);
    return name == "xdg-dbus-proxy";
}

// A unit Flatpak started for one sandboxed program ("app-flatpak-<id>-<n>.scope").
bool isFlatpakUnit(const std::string& path) {
    return std::string_view(path).substr(path.rfind('/') + 1).starts_with("app-flatpak-");
}

}  // namespace

bool sameApplicationInstance(pid_t a, pid_t b, const fs::path& proc) {
    if (a == b) return true;
    if (a <= 0 || b <= 0) return false;
    // A shared unit makes one program only of a sandbox: a terminal's shell
    // starts every other program in the terminal's unit, and those are
    // programs of their own.
    const auto unitsOfA = applicationUnits(proc, a);
    if (!unitsOfA.empty()) {
        const auto unitsOfB = applicationUnits(proc, b);
        for (const auto& unit : unitsOfA)
            if (std::find(unitsOfB.begin(), unitsOfB.end(), unit) != unitsOfB.end() &&
                (isFlatpakUnit(unit.second) || isBusProxy(proc, a) || isBusProxy(proc, b)))
                return true;
    }
    const auto instance = flatpakInstance(proc, a);
    return instance && instance == flatpakInstance(proc, b);
}

std::optional<std::string> pipeName(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return std::nullopt;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    char link[64];
    const ssize_t n = ::readlink(path, link, sizeof link);
    if (n <= 0 || n == static_cast<ssize_t>(sizeof link)) return std::nullopt;
    std::string name(link, static_cast<std::size_t>(n));
    if (!name.starts_with("pipe:[")) return std::nullopt;  // a named FIFO shows its path
    return name;
}

namespace {

// Closes a directory stream (and its descriptor) at the end of a scope.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// A process's folder: a number (of at most 20 digits, as the paths below allow).
bool isProcess(const char* name) {
    std::size_t n = 0;
    for (; name[n]; ++n)
        if (name[n] < '0' || name[n] > '9') return false;
    return n > 0 && n <= 20;
}

// Whether descriptor `fd` of process `pid` (names in the /proc folder
// `proc`) is open for reading only, as a pipe's read end is.
bool openForReadingOnly(int proc, const char* pid, const char* fd) {
    char path[96];
    std::snprintf(path, sizeof path, "%.20s/fdinfo/%.20s", pid, fd);
    const int info = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
    if (info < 0) return false;
    char text[256];
    const ssize_t n = ::read(info, text, sizeof text - 1);
    ::close(info);
    if (n <= 0) return false;
    text[n] = '\0';
    const char* flags = std::strstr(text, "flags:");
    if (!flags) return false;
    // The access mode and status flags, in octal.
    const long value = std::strtol(flags + 6, nullptr, 8);
    return (value & O_ACCMODE) == O_RDONLY;
}

}  // namespace

std::vector<std::optional<pid_t>> pipeReaders(const std::vector<std::string>& pipes,
                                              const std::vector<pid_t>& likely) {
    std::vector<std::optional<pid_t>> out(pipes.size());
    if (pipes.empty()) return out;
    std::size_t longest = 0;
    for (const auto& p : pipes) longest = std::max(longest, p.size());
    // Raw calls, not std::filesystem: a desktop has tens of thousands of open
    // files, and a reader waits for the end of its pipe meanwhile. Links are
    // read, never followed: following one stats the file, which may hang on
    // a dead network mount.
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return out;
    std::size_t left = pipes.size();
    std::vector<char> link(longest + 1);
    std::vector<int> numbers;
    // Looks at one process's descriptors, the highest first (the reader made
    // its pipe a moment ago, and a new descriptor takes the lowest free
    // number); false once every pipe has its reader.
    const auto look = [&](const char* pid) {
        char path[64];
        std::snprintf(path, sizeof path, "%.20s/fd", pid);
        // Gone since, or not ours to see.
        const int fdDir = ::openat(proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fdDir < 0) return true;
        Dir fds(::fdopendir(fdDir));
        if (!fds) {
            ::close(fdDir);
            return true;
        }
        numbers.clear();
        while (const dirent* fd = ::readdir(fds.get()))
            if (fd->d_name[0] != '.') numbers.push_back(std::atoi(fd->d_name));
        std::sort(numbers.rbegin(), numbers.rend());
        for (int number : numbers) {
            char name[16];
            std::snprintf(name, sizeof name, "%d", number);
            // A longer link is none of ours: it fills the buffer.
            const ssize_t n = ::readlinkat(fdDir, name, link.data(), link.size());
            if (n <= 0 || static_cast<std::size_t>(n) > longest) continue;
            const std::string_view found(link.data(), static_cast<std::size_t>(n));
            for (std::size_t i = 0; i < pipes.size(); ++i) {
                if (out[i] || found != pipes[i] || !openForReadingOnly(proc, pid, name)) continue;
                out[i] = static_cast<pid_t>(std::atol(pid));
                if (--left == 0) return false;
            }
        }
        return true;
    };
    bool more = true;
    for (pid_t pid : likely)
        if (!(more = look(std::to_string(pid).c_str()))) break;
    // Every other process, through /proc's listing (one of its own: a
    // duplicate of `proc` would share its place).
    const int listing = more ? ::openat(proc, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    Dir processes(listing >= 0 ? ::fdopendir(listing) : nullptr);
    if (!processes && listing >= 0) ::close(listing);
    while (const dirent* process = processes ? ::readdir(processes.get()) : nullptr) {
        if (!isProcess(process->d_name)) continue;
        const auto pid = static_cast<pid_t>(std::atol(process->d_name));
        if (std::find(likely.begin(), likely.end(), pid) != likely.end()) continue;
        if (!look(process->d_name)) break;
    }
    ::close(proc);
    return out;
}

bool isChromiumClassProgram(const std::string& executablePath, const std::vector<std::string>& mappedFiles) {
    static constexpr std::array<std::string_view, 12> kPrograms = {
        "chrome",  "chromium", "chromium-browser", "google-chrome", "brave", "brave-browser",
        "msedge",  "vivaldi-bin", "opera", "yandex_browser", "electron", "cefclient"};
    static constexpr std::array<std::string_view, 4> kBesideProgram = {
        "v8_context_snapshot.bin", "snapshot_blob.bin", "chrome_100_percent.pak", "resources/electron.asar"};
    for (const auto& file : mappedFiles) {
        std::string name = fs::path(file).filename().string();
        if (name == "libcef.so" || name.starts_with("libcef.so.")) return true;
    }
    if (executablePath.empty()) return false;
    fs::path exe(executablePath);
    std::string name = exe.filename().string();
    for (auto program : kPrograms)
        if (name == program) return true;
    std::error_code ec;
    for (auto file : kBesideProgram)
        if (fs::exists(exe.parent_path() / file, ec)) return true;
    return false;
}

bool isQtWebEngineProgram(const std::vector<std::string>& mappedFiles) {
    for (const auto& file : mappedFiles) {
        const std::string name = fs::path(file).filename().string();
        if (name.starts_with("libQt5WebEngineCore.so") || name.starts_with("libQt6WebEngineCore.so")) return true;
    }
    return false;
}

}  // namespace platform
