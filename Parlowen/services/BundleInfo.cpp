#include "Parlowen/services/BundleInfo.h"

#include <filesystem>
#include <system_error>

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
    std::error_code ec;
    auto buildTree = std::filesystem::weakly_canonical(PARLOWEN_BUILD_TREE, ec);
    return installedProgramPath(locateExecutable(platform::executablePath().string(),
                                                 platform::Environment::fromProcess().value("HOME"),
                                                 ec ? std::string(PARLOWEN_BUILD_TREE) : buildTree.string()));
}

}  // namespace parlowen
