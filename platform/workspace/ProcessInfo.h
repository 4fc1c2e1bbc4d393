#pragma once

// What /proc tells about another process.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// True while the process exists and has not ended (a zombie has ended).
bool processIsAlive(pid_t pid);
// The program file (/proc/<pid>/exe); none when it cannot be read.
std::optional<std::string> processExecutablePath(pid_t pid);
// The short process name (/proc/<pid>/comm).
std::string processName(pid_t pid);
// The files the process has mapped (/proc/<pid>/maps), each once, in order.
std::vector<std::string> processMappedFiles(pid_t pid);

// Whether two processes are one running instance of an application: the
// same process, or two of one sandbox. A sandboxed program reaches the
// session and accessibility buses through a proxy (Flatpak's
// xdg-dbus-proxy), so the buses name the proxy for it while the program
// itself reads the clipboard and owns the windows; the two share the
// sandbox's systemd unit and its instance. A unit counts only where it is
// an application's own, as desktops and Flatpak start one for each program
// they launch ("app-<launcher>-<id>-<n>.scope" or "app-….service"; in
// /proc/<pid>/cgroup, the unified hierarchy or systemd's named one), and
// only where it is a sandbox: Flatpak's ("app-flatpak-…"), or one of the
// two is the bus proxy. Every program started from a terminal's shell runs
// in the terminal's unit and is a program of its own. A sandbox is also
// known by the instance in its /.flatpak-info. A session's or a service's
// processes, or another user's that cannot be read, share nothing: a
// clipboard manager, in a unit of its own, is no instance of the program.
// `proc`: where /proc is (a test's fixture).
bool sameApplicationInstance(pid_t a, pid_t b, const std::filesystem::path& proc = "/proc");

// The name /proc gives the pipe of which `fd` is an end ("pipe:[<inode>]");
// none for a named FIFO, a socket or any other file.
std::optional<std::string> pipeName(int fd);
// For each pipe named (pipeName()), a process holding its read end: the
// first found in one pass over /proc, which ends once each pipe has one (a
// read end is its reader's alone, unless that program let a child inherit
// it). The processes in `likely` are looked at first, and in each process
// the highest descriptors first, where a new one usually is. A pass costs
// about 2 µs per open file on the machine where the reader comes last
// (listing a process's descriptors costs about as much as reading them).
// None where no process whose open files may be read holds it (another
// user's, one the kernel hides); this process may be the one found.
std::vector<std::optional<pid_t>> pipeReaders(const std::vector<std::string>& pipes,
                                              const std::vector<pid_t>& likely = {});

// Whether a program is Chromium-class (Chromium and its branded browsers,
// Electron applications, programs that embed CEF), where accessibility
// writes are silently ignored: its file name is a known browser or Electron,
// it has mapped the CEF library, or its folder holds the V8 snapshot or
// Chromium resource packs that every such program ships beside itself.
bool isChromiumClassProgram(const std::string& executablePath, const std::vector<std::string>& mappedFiles);
// A Qt WebEngine program (Falkon, Qt's web browsers): it has mapped Qt 5's
// or Qt 6's WebEngine core library. Such a program's page is pasted into
// with the keyboard's Paste key (see pasteChordFor).
bool isQtWebEngineProgram(const std::vector<std::string>& mappedFiles);

}  // namespace platform
