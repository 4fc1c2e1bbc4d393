// A slow disk for one file, preloaded into the program a road starts
// (LD_PRELOAD): opening the file whose path ends with PARLOWEN_E2E_SLOW_FILE
// to read it waits until the file PARLOWEN_E2E_SLOW_UNTIL exists (at most
// two minutes), as a read from a disk that has to spin up, or from a slow
// network home, would. Files of unfinished downloads (under ".downloads/"),
// writes and looks into folders go at once. Nothing else about the program
// changes.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

bool held(const char* path) {
    const char* wanted = std::getenv("PARLOWEN_E2E_SLOW_FILE");
    const char* gate = std::getenv("PARLOWEN_E2E_SLOW_UNTIL");
    if (!path || !wanted || !gate || !*wanted) return false;
    const std::size_t length = std::strlen(path), suffix = std::strlen(wanted);
    return length >= suffix && std::strcmp(path + length - suffix, wanted) == 0 && !std::strstr(path, "/.downloads/");
}

void waitForTheDisk(const char* path, bool reading) {
    if (!reading || !held(path)) return;
    const char* gate = std::getenv("PARLOWEN_E2E_SLOW_UNTIL");
    struct stat seen {};
    const timespec step{0, 20'000'000};
    for (int i = 0; i < 6000 && ::stat(gate, &seen) != 0; ++i) nanosleep(&step, nullptr);
}

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool readsAFile(int flags) { return (flags & O_ACCMODE) == O_RDONLY && !(flags & O_DIRECTORY); }
bool readsAFile(const char* mode) { return mode && mode[0] == 'r' && !std::strchr(mode, '+'); }

mode_t modeOf(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    waitForTheDisk(path, readsAFile(flags));
    static auto real = next<int (*)(const char*, int, ...)>("open");
    return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    waitForTheDisk(path, readsAFile(flags));
    static auto real = next<int (*)(const char*, int, ...)>("open64");
    return real(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    waitForTheDisk(path, readsAFile(flags));
    static auto real = next<int (*)(int, const char*, int, ...)>("openat");
    return real(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    waitForTheDisk(path, readsAFile(flags));
    static auto real = next<int (*)(int, const char*, int, ...)>("openat64");
    return real(dir, path, flags, mode);
}

int __open_2(const char* path, int flags) {
    waitForTheDisk(path, readsAFile(flags));
    static auto real = next<int (*)(const char*, int)>("__open_2");
    return real(path, flags);
}

int __open64_2(const char* path, int flags) {
    waitForTheDisk(path, readsAFile(flags));
    static auto real = next<int (*)(const char*, int)>("__open64_2");
    return real(path, flags);
}

FILE* fopen(const char* path, const char* mode) {
    waitForTheDisk(path, readsAFile(mode));
    static auto real = next<FILE* (*)(const char*, const char*)>("fopen");
    return real(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    waitForTheDisk(path, readsAFile(mode));
    static auto real = next<FILE* (*)(const char*, const char*)>("fopen64");
    return real(path, mode);
}

}  // extern "C"
