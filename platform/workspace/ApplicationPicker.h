#pragma once

// Choosing an installed application in a file chooser over desktop entries,
// and what the chosen file says about the application: its identifier (the
// desktop-file id) and its names. Qt-free; the chooser on Qt is
// QtApplicationPicker.h.

#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ApplicationPickerRequest {
    std::filesystem::path startFolder;
    std::vector<std::filesystem::path> sidebar;  // the applications folders
    std::string message;
    std::string prompt;
};

class ApplicationPicker {
public:
    virtual ~ApplicationPicker() = default;
    // Runs the chooser modally; the chosen file, or none when cancelled.
    virtual std::optional<std::filesystem::path> choose(const ApplicationPickerRequest& request) = 0;
};

// What an application file says about itself. A file that is no application
// entry gives none (it cannot be opened as an application).
struct ApplicationBundle {
    std::string bundleIdentifier;               // the desktop-file id
    std::optional<std::string> displayName;     // Name[<locale>]
    std::optional<std::string> name;            // Name
    static std::optional<ApplicationBundle> fromFile(const std::filesystem::path& file, std::string_view locale);
};

}  // namespace platform
