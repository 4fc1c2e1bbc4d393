#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include <QImage>

#include "platform/runtime/Executor.h"

namespace parlowen {

// Decodes a local image file off the main thread and hands it to `done` on
// the main executor, unless `token` has expired by then. An unreadable file
// calls nothing: the caller's stand-in stays.
void loadImageFile(platform::Executor& main, std::filesystem::path path, std::weak_ptr<void> token,
                   std::function<void(QImage)> done);

}  // namespace parlowen
