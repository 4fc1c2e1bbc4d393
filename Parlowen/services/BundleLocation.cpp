/*
 * Decides where the program runs from by looking only at path text. `classify` applies the bundle
 * rules in a fixed order, and the first match wins. `locateExecutable` first applies the Linux
 * rules in this order: build tree, system prefixes, then HOME's .local. It checks them against the
 * lexically normalized path and falls back to `classify` on the raw path. The anonymous helpers
 * compare whole path components, so a folder never matches a mere name prefix.
 */
#include "Parlowen/services/BundleLocation.h"

#include <filesystem>
#include <vector>

namespace parlowen {
namespace {

// Splits on '/' and keeps only the non-empty pieces, so "//Users//ann" gives {"Users", "ann"}. The
// `<=` lets the text after the last slash be taken before the npos break ends the loop.
std::vector<std::string_view> nonEmptyPieces(std::string_view path) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        // Leading, doubled and trailing slashes make zero-length pieces, and those are skipped
        // here.
        if (end > start) pieces.push_back(path.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return pieces;
}

// `folder` with any trailing slashes removed, "" for an empty folder.
std::string trimmedFolder(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // Stopping at size 1 keeps "/" as the root rather than emptying it, so "///" becomes "/" and
    // "/usr/src/p/build/" becomes "/usr/src/p/build".
    return folder;
}

// True when `path` lies inside `folder` (a whole path component, not a name prefix).
bool isInside(const std::string& path, std::string folder) {
    folder = trimmedFolder(std::move(folder));
    if (folder.empty()) return false;
    // For the root, any absolute path except "/" itself is inside.
    if (folder == "/") return path.size() > 1 && path.front() == '/';
    // The folder must be followed by '/' and at least one more character. So "/usrlocal/x" and
    // "/usr/" are not inside "/usr".
    return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

}  // namespace

BundleLocation::Status BundleLocation::classify(std::string_view path) {
    if (path.starts_with("/Applications/")) return Status::applications;

    // Requiring four pieces excludes "/Users/ann/Applications" itself, and comparing pieces makes
    // the rule ignore doubled slashes.
    const auto pieces = nonEmptyPieces(path);
    if (pieces.size() >= 4 && pieces[0] == "Users" && pieces[2] == "Applications") return Status::userApplications;

    // Checked before translocation, so a path holding both markers counts as derivedData.
    if (path.find("/DerivedData/") != std::string_view::npos || path.find("/Build/Products/") != std::string_view::npos)
        return Status::derivedData;
    if (path.find("/AppTranslocation/") != std::string_view::npos) return Status::translocated;
    return Status::otherUnknown;
}

std::string_view toString(BundleLocation::Status status) {
    switch (status) {
        case BundleLocation::Status::applications: return "applications";
        case BundleLocation::Status::userApplications: return "userApplications";
        case BundleLocation::Status::derivedData: return "derivedData";
        case BundleLocation::Status::translocated: return "translocated";
        case BundleLocation::Status::otherUnknown: return "otherUnknown";
    }
    // Reached only for a value outside the enum's cases.
    return "otherUnknown";
}

std::string installLocationsText() {
    std::string text;
    for (std::string_view prefix : kSystemInstallPrefixes) (text += prefix) += ", ";
    // Drops the final ", "; this relies on kSystemInstallPrefixes never being empty.
    text.erase(text.size() - 2);
    return text + " or ~/" + std::string(kUserInstallPrefix);
}

ExecutableLocation locateExecutable(const std::string& executablePath, const std::string& home,
                                    const std::string& buildTree) {
    using Status = BundleLocation::Status;
    // "/usr/../tmp/x" must not pass for an install under /usr.
    const std::string path = std::filesystem::path(executablePath).lexically_normal().string();

    // The build tree is tested first, so a build under /usr/src is a development build, not a
    // system install. The caller still gets the path as given, not the normalized one.
    if (isInside(path, buildTree)) return {executablePath, Status::derivedData, true};
    for (std::string_view prefix : kSystemInstallPrefixes) {
        if (isInside(path, std::string(prefix))) return {executablePath, Status::applications, true};
    }
    // An empty HOME disables the rule. A HOME of "/" tests "/.local" rather than "//.local".
    const std::string homeFolder = trimmedFolder(home);
    if (!homeFolder.empty() &&
        isInside(path, (homeFolder == "/" ? "" : homeFolder) + "/" + std::string(kUserInstallPrefix)))
        return {executablePath, Status::userApplications, true};

    // The raw text goes to the bundle rules, and only their canonical results are expected; for
    // example, "/Applications/Parlowen" gives applications, expected.
    const Status status = BundleLocation::classify(executablePath);
    return {executablePath, status, isCanonical(status)};
}

}  // namespace parlowen
