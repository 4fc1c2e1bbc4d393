#pragma once

// A pasteboard item from (type, data) pairs, for tests.

#include <initializer_list>
#include <string_view>
#include <utility>

#include "platform/pasteboard/Pasteboard.h"

namespace testsupport {

inline platform::PasteboardItem item(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
    platform::PasteboardItem i;
    for (auto [t, d] : entries) i.set(t, platform::toBytes(d));
    return i;
}

}  // namespace testsupport
