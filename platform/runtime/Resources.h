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

}  // namespace platform
