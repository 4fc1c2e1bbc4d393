#include "platform/loginitems/LoginItemService.h"

#include <system_error>

#include "platform/values/Files.h"
#include "platform/values/XdgDirs.h"
#include "platform/workspace/DesktopEntries.h"

namespace platform {
namespace {
constexpr const char* kDomain = "LoginItem";
}

std::string_view toString(LoginItemStatus status) {
    switch (status) {
        case LoginItemStatus::notRegistered: return "notRegistered";
        case LoginItemStatus::enabled: return "enabled";
        case LoginItemStatus::requiresApproval: return "requiresApproval";
        case LoginItemStatus::notFound: return "notFound";
    }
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
    std::string plain;
    for (char c : path) {
        plain += c;
        if (c == '%') plain += '%';
    }
    if (path.find_first_of(reserved) == std::string::npos) return plain;
    std::string quoted = "\"";
    for (char c : plain) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string escaped;
    for (char c : quoted) {
        if (c == '\\') escaped += "\\\\";
        else if (c == '\n') escaped += "\\n";
        else if (c == '\t') escaped += "\\t";
        else escaped += c;
    }
    return escaped;
}

std::string XdgAutostartLoginItem::entryText(const std::filesystem::path& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Parlowen\n"
           "Comment=Starts Parlowen in the menu bar when you log in\n"
           "Exec=" + execArgument(executable.string()) + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

LoginItemStatus XdgAutostartLoginItem::status() {
    // An entry the session would start: present, an application, not hidden.
    return DesktopEntries::read(path_, std::string(kFileName)) ? LoginItemStatus::enabled
                                                               : LoginItemStatus::notRegistered;
}

Status XdgAutostartLoginItem::registerItem() {
    if (executable_.empty() || !executable_.is_absolute())
        return fail(Error::make(kDomain, 1, "executableUnknown", "the program's own path is unknown"));
    return writeFileAtomically(path_, entryText(executable_));
}

Status XdgAutostartLoginItem::unregisterItem() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    if (ec)
        return fail(fileError(FileErrorCode::writeFailed, "Cannot remove the autostart entry", path_, ec.message()));
    return ok();
}

}  // namespace platform
