#pragma once

// What a desktop hands the share extension as a file ("Open With" in a file
// manager, a file dropped on its launcher): the web address a link file or a
// saved web page stands for, or the text of a text file.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/Error.h"

namespace parlowen {

// The addresses a file's content names, most telling first: the URL of an
// Internet shortcut (.url) or of a desktop entry of type Link; the page's
// address in a web archive (MHTML) or a saved page (its canonical link, its
// og:url, the "saved from url" note browsers leave); else the text itself.
// Nothing is checked here: the caller takes the first that is a web link.
std::vector<std::string> linksInContent(std::string_view content);

// The same for a file, of which at most kMaxSharedFileBytes are read (a saved
// page names itself near its top). Fails when the file cannot be read.
inline constexpr std::size_t kMaxSharedFileBytes = 8u << 20;
platform::Result<std::vector<std::string>> linksInFile(const std::filesystem::path& file);

}  // namespace parlowen
