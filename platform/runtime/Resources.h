#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/runtime/Environment.h"

namespace platform {

// Finds a bundled resource (pronouncing dictionary, placeholder images,
// scripts) by name: first in $PARLOWEN_RESOURCE_DIR, then next to the
// program in <executable>/../share/parlowen/, then, for a program that runs
// from the build tree it was built in, in the source tree's resources/
// folder. An installed or packaged program never reads the source tree: what
// it needs must have come with it.
std::optional<std::filesystem::path> resourcePath(const std::string& name, const Environment& env);
// The same for the program at `executable`.
std::optional<std::filesystem::path> resourcePath(const std::string& name, const Environment& env,
                                                  const std::filesystem::path& executable);

// The running executable's path (from /proc/self/exe).
std::filesystem::path executablePath();

// The build folder a program runs from and the sources it was configured
// from, when `executable` lies inside a build folder of this project: a
// folder above it holds the project's CMakeCache.txt, written for that very
// folder. Found at run time, not compiled in, so that the programs' bytes
// do not depend on where they were built.
struct BuildTree {
    std::filesystem::path binaryDir;
    std::filesystem::path sourceDir;
};
std::optional<BuildTree> buildTreeOf(const std::filesystem::path& executable);
// The same for the running executable (looked up once).
const std::optional<BuildTree>& ownBuildTree();

}  // namespace platform
