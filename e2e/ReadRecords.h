#pragma once

// What the suite's stand-in programs write of each read of the clipboard
// they make (the Chromium-class field's paste, the clipboard manager's
// reads), so that a road can tell who read what, and when: one line per
// read, "HH:MM:SS.mmm<TAB>text". The time of day is written as the
// program's log writes its lines (local time, milliseconds cut off), so a
// road sets the two side by side; every program of a session runs in the
// suite's time zone. The text has its backslashes, tabs and line breaks
// escaped. Header only: the stand-ins link nothing of the project.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2e::reads {

inline constexpr int kDay = 24 * 60 * 60 * 1000;

// Milliseconds since midnight, local time, as the program's log has it.
inline int timeOfDay(std::chrono::system_clock::time_point at = std::chrono::system_clock::now()) {
    using namespace std::chrono;
    const auto sinceEpoch = at.time_since_epoch();
    const std::time_t seconds = duration_cast<std::chrono::seconds>(sinceEpoch).count();
    long long millis = duration_cast<milliseconds>(sinceEpoch).count() % 1000;
    if (millis < 0) millis += 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    return ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000 + static_cast<int>(millis);
}

inline std::string formatTimeOfDay(int ms) {
    char out[32];
    std::snprintf(out, sizeof out, "%02d:%02d:%02d.%03d", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
    return out;
}

// The time of day a line starts with ("20:30:14.257 info ..."); none when it starts otherwise.
inline std::optional<int> timeOfDayOf(std::string_view line) {
    if (line.size() < 12 || line[2] != ':' || line[5] != ':' || line[8] != '.') return std::nullopt;
    int fields[4] = {};
    const std::size_t at[4] = {0, 3, 6, 9}, width[4] = {2, 2, 2, 3};
    for (int i = 0; i < 4; ++i)
        for (std::size_t c = at[i]; c < at[i] + width[i]; ++c) {
            if (line[c] < '0' || line[c] > '9') return std::nullopt;
            fields[i] = fields[i] * 10 + (line[c] - '0');
        }
    return ((fields[0] * 60 + fields[1]) * 60 + fields[2]) * 1000 + fields[3];
}

// Milliseconds from `earlier` to `later`, over midnight if need be: a road
// lasts minutes, so a gap of more than half a day is one the other way.
inline int millisBetween(int earlier, int later) {
    int d = ((later - earlier) % kDay + kDay) % kDay;
    return d > kDay / 2 ? d - kDay : d;
}

struct Read {
    int at = 0;  // time of day the read was asked for
    std::string text;
};

inline std::string recordLine(int at, std::string_view text) {
    std::string out = formatTimeOfDay(at) + "\t";
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else out += c;
    }
    return out + "\n";
}

// Adds a read to `file`, in one write so a reader never sees half of it.
inline bool append(const std::filesystem::path& file, int at, std::string_view text) {
    const std::string l = recordLine(at, text);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = ::write(fd, l.data(), l.size()) == static_cast<ssize_t>(l.size());
    ::close(fd);
    return written;
}

// The reads in `file`, oldest first; none while it does not exist.
inline std::vector<Read> readsIn(const std::filesystem::path& file) {
    std::vector<Read> out;
    std::ifstream in(file, std::ios::binary);
    const std::string all{std::istreambuf_iterator<char>(in), {}};
    // Up to the last line break: a line after it is still being written.
    for (std::size_t from = 0, end; (end = all.find('\n', from)) != std::string::npos; from = end + 1) {
        const std::string_view l(all.data() + from, end - from);
        const auto at = timeOfDayOf(l);
        if (!at || l.size() < 13 || l[12] != '\t') continue;
        Read read{*at, {}};
        for (std::size_t i = 13; i < l.size(); ++i) {
            if (l[i] != '\\' || i + 1 == l.size()) {
                read.text += l[i];
                continue;
            }
            const char e = l[++i];
            read.text += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        }
        out.push_back(std::move(read));
    }
    return out;
}

}  // namespace e2e::reads
