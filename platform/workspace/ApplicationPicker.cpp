/*
 * Builds the bundle describing one application from a single desktop file, with its id taken from
 * the file's place below an applications folder.
 */
#include "platform/workspace/ApplicationPicker.h"

#include "platform/workspace/DesktopEntries.h"

namespace platform {

std::optional<ApplicationBundle> ApplicationBundle::fromFile(const std::filesystem::path& file,
                                                             std::string_view locale) {
    auto entry = DesktopEntries::read(file, DesktopEntries::desktopFileId(file));
    // An unreadable file, a Hidden entry or a non-Application entry gives no bundle.
    if (!entry) return std::nullopt;
    ApplicationBundle bundle{entry->id, entry->localizedName(locale), std::nullopt};
    if (!entry->name.empty()) bundle.name = entry->name;
    return bundle;
}

}  // namespace platform
