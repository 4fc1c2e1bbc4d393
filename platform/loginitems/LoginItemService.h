#pragma once

// The application's own registration as a login item: read its status,
// register, unregister. The system keeps the registration; callers only
// mirror it.
//
// Linux: an XDG autostart entry (XdgAutostartLoginItem), registered when it
// exists and is not Hidden=true. Approval is never required there and "not
// found" does not occur; FakeLoginItemService (the test double) scripts
// both. The entry names its program in TryExec too, so that a session skips
// it once the program has been removed.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/Environment.h"
#include "platform/runtime/Error.h"

namespace platform {

enum class LoginItemStatus { notRegistered, enabled, requiresApproval, notFound };
std::string_view toString(LoginItemStatus status);

class LoginItemService {
public:
    virtual ~LoginItemService() = default;
    virtual LoginItemStatus status() = 0;
    virtual Status registerItem() = 0;
    virtual Status unregisterItem() = 0;
};

// The autostart entry $XDG_CONFIG_HOME/autostart/com.kelvatrum.Parlowen.desktop,
// which runs `executable`.
class XdgAutostartLoginItem : public LoginItemService {
public:
    static constexpr std::string_view kFileName = "com.kelvatrum.Parlowen.desktop";

    XdgAutostartLoginItem(const Environment& environment, std::filesystem::path executable);

    const std::filesystem::path& entryPath() const { return path_; }

    LoginItemStatus status() override;
    // Writes the entry (replacing one the user hid). Fails when the
    // program's own path is unknown or the file cannot be written.
    Status registerItem() override;
    // Removes the entry; an entry that is not there is already unregistered.
    Status unregisterItem() override;
    // Brings a registered entry written by an older version up to date: a
    // TryExec naming the program its Exec starts, and today's comment in
    // place of the old one. Everything else in it (the program it starts,
    // keys the user or the desktop added) stays; an entry that needs nothing
    // is not written. Fails only when the file cannot be read or written.
    Status bringUpToDate();

    // The entry's text for `executable`.
    static std::string entryText(const std::filesystem::path& executable);
    // `path` as one Exec= argument: quoted when it holds a reserved
    // character, with the escapes both the Exec rules and the string rules
    // of desktop entries ask for.
    static std::string execArgument(const std::string& path);
    // The program an Exec= value starts (its first argument, unquoted and
    // unescaped); nothing when the value holds no program.
    static std::optional<std::string> execProgram(std::string_view exec);
    // An older entry's text brought up to date (see bringUpToDate), or
    // nothing when it needs no change.
    static std::optional<std::string> updatedEntryText(std::string_view text);

private:
    std::filesystem::path path_;
    std::filesystem::path executable_;
};

}  // namespace platform
