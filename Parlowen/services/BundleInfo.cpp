#include "Parlowen/services/BundleInfo.h"

#include <filesystem>
#include <fstream>

#include "Parlowen/services/BundleLocation.h"
#include "platform/runtime/Environment.h"
#include "platform/runtime/Resources.h"

namespace parlowen {

std::string installedProgramPath(const ExecutableLocation& running) {
    // An install's prefix is chosen when it is installed, not when it is
    // built, so the running copy knows better than the build.
    if (running.expected && isCanonical(running.status) && !running.path.empty()) return running.path;
    return PARLOWEN_INSTALLED_PROGRAM;
}

std::string installedProgramPath() {
    const auto& tree = platform::ownBuildTree();
    return installedProgramPath(locateExecutable(platform::executablePath().string(),
                                                 platform::Environment::fromProcess().value("HOME"),
                                                 tree ? tree->binaryDir.string() : std::string()));
}

std::optional<std::string> debianPackageOf(const std::filesystem::path& program) {
    const auto bin = program.parent_path();
    if (bin.filename() != "bin" || bin.parent_path().filename() != "usr") return std::nullopt;
    const auto root = bin.parent_path().parent_path();
    const std::string installed = "/usr/bin/" + program.filename().string();
    // The package's file list, under its plain or its architecture-qualified name.
    for (const char* suffix : {".list", ":amd64.list"}) {
        std::ifstream in(root / "var/lib/dpkg/info" / (std::string(kDebianPackage) + suffix));
        for (std::string line; std::getline(in, line);)
            if (line == installed) return std::string(kDebianPackage);
    }
    return std::nullopt;
}

}  // namespace parlowen
