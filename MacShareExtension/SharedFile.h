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

// A saved page is read up to its first element that carries more attributes
// than this: the HTML parser compares each attribute with all before it, so
// one element with 100,000 of them took it over a minute. No page needs more
// than a few dozen on one element.
inline constexpr std::size_t kMaxPageAttributes = 64;
// Of a saved page, only the start is parsed: it names itself in its head.
inline constexpr std::size_t kMaxPageBytes = 1u << 20;

// The addresses a file's content names, most telling first: the URL of an
// Internet shortcut (.url) or of a desktop entry of type Link; the page's
// address in a web archive (MHTML) or a saved page (its canonical link, its
// og:url, the "saved from url" note browsers leave); else the text itself.
// Nothing is checked here: the caller takes the first that is a web link.
// Fails, saying why, for a page that names no address before an element
// with more than kMaxPageAttributes attributes.
platform::Result<std::vector<std::string>> linksInContent(std::string_view content);

// The same for a file, of which at most kMaxSharedFileBytes are read (a saved
// page names itself near its top). Fails when the file cannot be read, and
// without waiting on it when it is no regular file (a pipe, a device, a
// socket, a folder, or a link to one): its errors name the file for the user.
inline constexpr std::size_t kMaxSharedFileBytes = 8u << 20;
platform::Result<std::vector<std::string>> linksInFile(const std::filesystem::path& file);

}  // namespace parlowen
