#include "Parlowen/services/BundleInfo.h"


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

}  // namespace parlowen
