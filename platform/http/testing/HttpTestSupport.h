#pragma once

// What the HTTP clients' tests share: bodies as text and one request awaited.

#include <string>
#include <string_view>
#include <utility>

#include "platform/http/HttpClient.h"
#include "platform/runtime/Task.h"

namespace testsupport {

inline platform::Bytes bytes(std::string_view s) { return platform::Bytes(s.begin(), s.end()); }
inline std::string text(const platform::Bytes& b) { return std::string(b.begin(), b.end()); }

// One request as a task to spawn.
inline platform::Task<platform::Result<platform::HttpResponse>> sendOnly(platform::HttpClient* client,
                                                                         platform::HttpRequest request) {
    co_return co_await client->send(std::move(request));
}

}  // namespace testsupport
