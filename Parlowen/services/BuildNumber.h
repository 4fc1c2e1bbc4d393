#pragma once

namespace parlowen {

// This build's number, from the build's generated source: the commit count
// of the checkout it was built from, or the package version outside one.
// Only the targets that show it link it, so a new commit relinks those alone.
extern const char kBuildNumber[];

}  // namespace parlowen
