/*
 * Keeps the login item as an XDG autostart desktop entry under the config home. status() asks
 * DesktopEntries whether the session would start the entry, registerItem() writes the text
 * entryText() builds, unregisterItem() removes the file, and bringUpToDate() rewrites a registered
 * entry through updatedEntryText(). The Exec value has two layers of escaping: execArgument()
 * applies the Exec quoting rules and then the desktop-entry string rules, and execProgram() undoes
 * them in reverse order. That round trip lets TryExec name the same program that Exec starts.
 */
#include "platform/loginitems/LoginItemService.h"

#include <system_error>
#include <vector>

#include "platform/values/Files.h"
#include "platform/values/XdgDirs.h"
#include "platform/workspace/DesktopEntries.h"

namespace platform {
namespace {
// Domain of this file's own error, the unknown program path.
constexpr const char* kDomain = "LoginItem";
constexpr std::string_view kComment = "Starts Parlowen in the system tray when you log in";
// What versions before TryExec wrote; a comment the user changed is theirs.
constexpr std::string_view kOlderComment = "Starts Parlowen in the menu bar when you log in";

// A desktop-entry string value: backslashes and control characters escaped.
std::string stringValue(std::string_view text) {
    std::string out;
    // TryExec gets only this layer, without Exec's quoting, so "/opt/My Apps/P" is written as it
    // stands.
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

// A trailing carriage return is stripped too, so CRLF lines compare like LF lines.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

struct KeyLine {
    std::string_view key, value;
};
// "Key = value" (blanks around "=" are allowed); nothing for comments and groups.
std::optional<KeyLine> keyLine(std::string_view line) {
    // Empty lines, comments and group headers are never keys; callers track groups themselves.
    if (line.empty() || line.front() == '#' || line.front() == '[') return std::nullopt;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    // Only the first '=' splits: "Exec = /a=b" gives key "Exec" and value "/a=b".
    return KeyLine{trimmed(line.substr(0, equals)), trimmed(line.substr(equals + 1))};
}
}  // namespace

std::string_view toString(LoginItemStatus status) {
    switch (status) {
        case LoginItemStatus::notRegistered: return "notRegistered";
        case LoginItemStatus::enabled: return "enabled";
        case LoginItemStatus::requiresApproval: return "requiresApproval";
        case LoginItemStatus::notFound: return "notFound";
    }
    // Reached only for a value outside the enum; gives an empty view.
    return {};
}

XdgAutostartLoginItem::XdgAutostartLoginItem(const Environment& environment, std::filesystem::path executable)
    : path_(XdgDirs(environment).configHome() / "autostart" / std::string(kFileName)),
      executable_(std::move(executable)) {}

std::string XdgAutostartLoginItem::execArgument(const std::string& path) {
    // Exec's reserved characters force quoting; inside quotes a backslash
    // goes before each double quote, backquote, dollar sign and backslash.
    // The value is a desktop-entry string too, where every backslash is
    // itself written twice. A percent sign would start a field code, quoted
    // or not, so it is doubled.
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    // Percent doubling applies to every path: "/opt/100%/P" becomes "/opt/100%%/P", left unquoted
    // because '%' is not reserved.
    std::string plain;
    for (char c : path) {
        plain += c;
        if (c == '%') plain += '%';
    }
    // Checked on the original path; doubling '%' adds no reserved character.
    if (path.find_first_of(reserved) == std::string::npos) return plain;
    std::string quoted = "\"";
    for (char c : plain) {
        // Exec layer: "/opt/a$b/P" becomes /opt/a\$b/P inside quotes; the next loop doubles that
        // backslash.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string escaped;
    // String layer: every backslash, whether added above or from the path, is doubled again, so
    // one backslash in the path ends as four.
    for (char c : quoted) {
        if (c == '\\') escaped += "\\\\";
        else if (c == '\n') escaped += "\\n";
        else if (c == '\t') escaped += "\\t";
        else escaped += c;
    }
    return escaped;
}

std::optional<std::string> XdgAutostartLoginItem::execProgram(std::string_view exec) {
    // The string rules first, then the Exec rules, then the doubled percent signs.
    std::string value;
    // Undoes the string layer: "\s" becomes a space, any other escaped character stands for itself
    // (so "\\" gives one backslash), and a lone backslash at the end is kept.
    for (std::size_t i = 0; i < exec.size(); ++i) {
        if (exec[i] != '\\' || i + 1 == exec.size()) {
            value += exec[i];
            continue;
        }
        switch (const char next = exec[++i]) {
            case 's': value += ' '; break;
            case 'n': value += '\n'; break;
            case 't': value += '\t'; break;
            case 'r': value += '\r'; break;
            default: value += next;
        }
    }
    // Leading blanks are skipped; a value of blanks only names no program.
    std::size_t at = value.find_first_not_of(" \t");
    if (at == std::string::npos) return std::nullopt;
    std::string program;
    if (value[at] == '"') {
        // Inside quotes a backslash takes the next character as it is (\" or \$); the scan stops
        // at the first unescaped quote.
        for (++at; at < value.size() && value[at] != '"'; ++at) {
            if (value[at] == '\\' && at + 1 < value.size()) ++at;
            program += value[at];
        }
        // Running off the end means the quote never closed: "\"/opt/unclosed" gives nothing.
        if (at == value.size()) return std::nullopt;  // no closing quote
    } else {
        // Unquoted, the program ends at the first blank, so "/usr/bin/x --hidden %U" gives
        // "/usr/bin/x"; with no blank, npos minus `at` reads to the end.
        program = value.substr(at, value.find_first_of(" \t", at) - at);
    }
    std::string unescaped;
    // Each "%%" becomes one '%'; a lone '%' is kept.
    for (std::size_t i = 0; i < program.size(); ++i) {
        unescaped += program[i];
        if (program[i] == '%' && i + 1 < program.size() && program[i + 1] == '%') ++i;
    }
    // An empty program such as "\"\"" counts as none.
    if (unescaped.empty()) return std::nullopt;
    return unescaped;
}

std::string XdgAutostartLoginItem::entryText(const std::filesystem::path& executable) {
    // Exec takes the quoted and escaped argument, while TryExec takes the raw path with only
    // string escapes; execProgram() on this Exec gives back the TryExec path.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Parlowen\n"
           "Comment=" + std::string(kComment) + "\n"
           "Exec=" + execArgument(executable.string()) + "\n"
           "TryExec=" + stringValue(executable.string()) + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::optional<std::string> XdgAutostartLoginItem::updatedEntryText(std::string_view text) {
    std::vector<std::string> lines;
    // Splits on '\n'; a final newline adds no empty line, and each line is written back with '\n',
    // so text lacking a final newline gains one.
    for (std::size_t start = 0; start < text.size();) {
        const auto end = text.find('\n', start);
        lines.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        start = end == std::string_view::npos ? text.size() : end + 1;
    }
    bool inMainGroup = false, hasTryExec = false, changed = false;
    std::optional<std::size_t> execLine;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = trimmed(lines[i]);
        // Each group header sets whether later keys belong to [Desktop Entry]; keys in action
        // groups are ignored.
        if (line.starts_with('[')) {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        const auto entry = keyLine(line);
        if (!inMainGroup || !entry) continue;
        // Only the main group's first Exec counts, and the TryExec is inserted right after it.
        if (entry->key == "Exec" && !execLine) execLine = i;
        // Any TryExec, even one naming another program, means none is added.
        if (entry->key == "TryExec") hasTryExec = true;
        // Only the exact older comment is replaced; a comment the user changed stays.
        if (entry->key == "Comment" && entry->value == kOlderComment) {
            lines[i] = "Comment=" + std::string(kComment);
            changed = true;
        }
    }
    if (!hasTryExec && execLine) {
        // The loop already parsed this line as a key line, and nothing has been inserted yet, so
        // the index still points at it.
        const std::string_view exec = keyLine(trimmed(lines[*execLine]))->value;
        // An Exec whose program cannot be read back gets no TryExec.
        if (auto program = execProgram(exec)) {
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*execLine) + 1, "TryExec=" + stringValue(*program));
            changed = true;
        }
    }
    // When neither the comment nor TryExec changed, the file is not rewritten.
    if (!changed) return std::nullopt;
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

LoginItemStatus XdgAutostartLoginItem::status() {
    // An entry the session would start: present, an application, not hidden.
    return DesktopEntries::read(path_, std::string(kFileName)) ? LoginItemStatus::enabled
                                                               : LoginItemStatus::notRegistered;
}

Status XdgAutostartLoginItem::registerItem() {
    // An empty or relative path fails before anything is written.
    if (executable_.empty() || !executable_.is_absolute())
        return fail(Error::make(kDomain, 1, "executableUnknown", "the program's own path is unknown"));
    // Overwrites any existing entry; this is how a hidden one is replaced.
    return writeFileAtomically(path_, entryText(executable_));
}

Status XdgAutostartLoginItem::bringUpToDate() {
    // Only an entry status() sees as enabled is touched: a missing or hidden one returns ok
    // unchanged.
    if (status() != LoginItemStatus::enabled) return ok();
    auto bytes = readFile(path_);
    if (!bytes) return fail(bytes.error());
    // The bytes are read as text in place, without a copy.
    const auto updated = updatedEntryText(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!updated) return ok();
    return writeFileAtomically(path_, *updated);
}

Status XdgAutostartLoginItem::unregisterItem() {
    std::error_code ec;
    // A missing file sets no error, so unregistering twice succeeds.
    std::filesystem::remove(path_, ec);
    if (ec)
        return fail(fileError(FileErrorCode::writeFailed, "Cannot remove the autostart entry", path_, ec.message()));
    return ok();
}

}  // namespace platform
