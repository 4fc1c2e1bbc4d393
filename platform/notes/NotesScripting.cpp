/*
 * Saves each note as a complete HTML file on Linux, doing what the exporter's script says without
 * running the script. run finds the documents folder through XdgDirs and builds the document with
 * the title escaped in its head. It then tries fileName with number 1, 2, 3 and so on until an
 * exclusive create succeeds, and writes the whole content. A per-instance mutex makes saves run
 * one after another. The application queries answer from the documents folder, and a hidden launch
 * always reports that there is no application.
 */
#include "platform/notes/NotesScripting.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/values/XdgDirs.h"

namespace platform {
namespace fs = std::filesystem;

// Works byte by byte, so UTF-8 passes through unchanged; "&" is escaped on its own, so
// already-escaped text such as "&amp;" becomes "&amp;amp;".
std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// ---- Linux: HTML files in the documents folder ----------------------------------------

namespace {

// Room for " 9999.html" within the usual 255-byte limit of a file name.
constexpr std::size_t kMaxStemBytes = 240;

// Cuts UTF-8 text to at most `limit` bytes without splitting a character.
std::string cutAtCharacter(std::string text, std::size_t limit) {
    // The early return also keeps text[end] in range for the loop below.
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

// Turns an errno-style number and its message into the script's error outcome, both entries
// present.
NotesScriptOutcome failure(int number, std::string_view what) {
    return NotesScriptOutcome::failed({number, std::string(what)});
}

}  // namespace

DocumentsNotesScripting::DocumentsNotesScripting(Environment environment) : environment_(std::move(environment)) {}

// Slash, bytes below 0x20 and 0x7F become "-"; bytes from 0x80 up are kept, so UTF-8 titles
// survive, and so is the backslash.
std::string DocumentsNotesScripting::fileName(std::string_view title, int number) {
    std::string stem;
    for (char c : title) {
        const auto u = static_cast<unsigned char>(c);
        stem += (c == '/' || u < 0x20 || u == 0x7F) ? '-' : c;
    }
    // The stem is cut before the suffix is added, so " 9999.html" still fits in 255 bytes.
    stem = cutAtCharacter(std::move(stem), kMaxStemBytes);
    // Also catches the empty stem, for which find_first_not_of returns npos; "..", 3 gives "note
    // 3.html".
    if (stem.find_first_not_of('.') == std::string::npos) stem = "note";
    // Number 1 has no suffix, so the first note is plain "<title>.html".
    if (number > 1) stem += " " + std::to_string(number);
    return stem + ".html";
}

// Only the title is escaped; noteHtml is already HTML and goes in as is.
std::string DocumentsNotesScripting::document(std::string_view title, std::string_view noteHtml) {
    std::string out = "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>";
    out += htmlEscape(title);
    out += "</title>\n</head>\n<body>\n";
    out += noteHtml;
    out += "\n</body>\n</html>\n";
    return out;
}

NotesScriptOutcome DocumentsNotesScripting::run(const NotesScript& script) {
    // Held for the whole save, including the retries over names, so two saves on this instance
    // never race for the same number.
    std::lock_guard lock(mutex_);
    const fs::path folder = XdgDirs(environment_).documentsDir() / script.folderName;
    std::error_code ec;
    // An existing folder is not an error; a regular file in the path is one, and it is reported
    // with the system's number and message.
    fs::create_directories(folder, ec);
    if (ec) return failure(ec.value(), ec.message());

    const std::string content = document(script.title, script.noteHtml);
    // No upper bound: the loop ends when an open succeeds or fails with anything but EEXIST.
    for (int number = 1;; ++number) {
        const fs::path path = folder / fileName(script.title, number);
        // O_EXCL: an existing note is never overwritten; its name is taken.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            // errno is saved before strerror, which may change it.
            const int err = errno;
            return failure(err, std::strerror(err));
        }
        std::size_t written = 0;
        int err = 0;
        // write may write less than asked, so it continues from `written`; EINTR retries the same
        // write.
        while (written < content.size()) {
            const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
            if (n < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            written += static_cast<std::size_t>(n);
        }
        // A close failure is reported only when the writes succeeded, so the first error wins.
        if (::close(fd) != 0 && err == 0) err = errno;
        if (err != 0) {
            // A half-written note is worse than none: the user sees the failure and saves again.
            ::unlink(path.c_str());
            return failure(err, std::strerror(err));
        }
        return NotesScriptOutcome::succeeded();
    }
}

// The documents root, not the note folder inside it.
std::optional<std::string> DocumentsNotesScripting::applicationLocation() {
    return XdgDirs(environment_).documentsDir().string();
}

// Answers at once on the calling thread; with no completion nothing happens.
void DocumentsNotesScripting::launchHidden(std::function<void(std::optional<Error>)> completion) {
    if (completion)
        completion(Error::make("notes", 1, "applicationNotFound", "There is no notes application to launch."));
}

// ---- The double ----------------------------------------------------------------------

}  // namespace platform
