#pragma once

// Showing a file in the desktop's file manager: the org.freedesktop.FileManager1
// interface on the session bus (Nautilus, Dolphin, Thunar, Nemo, ... serve it).

#include <string>

#include "platform/runtime/Environment.h"
#include "platform/runtime/Error.h"

namespace platform {

inline constexpr const char* kFileManagerService = "org.freedesktop.FileManager1";
inline constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";

// "file://" and the absolute `path`, percent-encoded where a URL needs it.
std::string fileURL(const std::string& path);

// Asks the file manager on the session bus of `env` to open a window on the
// folder of `path` with `path` selected (ShowItems). Fails when no file
// manager serves the name or it does not answer.
Status showItemsInFileManager(const Environment& env, const std::string& path);

}  // namespace platform
