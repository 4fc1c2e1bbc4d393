#pragma once

#include <filesystem>

#include "platform/runtime/Error.h"

namespace parlowen {

// A render's output, written beside its destination under a name of its own
// and moved over the destination only when complete, so that a render that
// fails (no key, the network, a full disk) leaves the earlier file in place.
// The staging name is the destination's with ".rendering" appended: in the
// render cache it still begins with the item's identifier, so pruning and
// the item's removal take it along should the process die before it is
// dropped. Not thread-safe; one per render.
class StagedFile {
public:
    static constexpr const char* kSuffix = ".rendering";

    // Removes a staging file an earlier, interrupted render left behind.
    explicit StagedFile(std::filesystem::path destination);
    // Removes the staging file unless it was committed.
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Where the render writes.
    const std::filesystem::path& path() const { return staging_; }
    const std::filesystem::path& destination() const { return destination_; }
    // Replaces the destination with the written file in one rename.
    platform::Status commit();

private:
    std::filesystem::path destination_;
    std::filesystem::path staging_;
    bool committed_ = false;
};

}  // namespace parlowen
