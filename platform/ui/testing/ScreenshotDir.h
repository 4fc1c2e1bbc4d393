#pragma once

// The folder a test executable saves its screenshots in: the test target
// names it in PARLOWEN_SCREENSHOT_DIR.

#include <filesystem>

#ifndef PARLOWEN_SCREENSHOT_DIR
#error "The test target must define PARLOWEN_SCREENSHOT_DIR"
#endif

namespace testsupport {

inline const std::filesystem::path kShots = PARLOWEN_SCREENSHOT_DIR;

}  // namespace testsupport
