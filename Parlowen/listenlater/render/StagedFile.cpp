/*
 * Stages a render beside its destination and moves it over only on commit. The constructor clears
 * any leftover staging file, commit renames it in one step, and the destructor deletes it when no
 * commit succeeded.
 */
#include "Parlowen/listenlater/render/StagedFile.h"

#include <system_error>

#include "platform/values/Files.h"

namespace parlowen {

namespace fs = std::filesystem;

StagedFile::StagedFile(fs::path destination)
    : destination_(std::move(destination)), staging_(destination_.string() + kSuffix) {
    std::error_code ignored;
    // Removed so the render never starts from leftover bytes of an interrupted one; its absence is
    // not an error.
    fs::remove(staging_, ignored);
}

StagedFile::~StagedFile() {
    // After a successful rename the staging name no longer exists, so there is nothing to remove.
    if (committed_) return;
    std::error_code ignored;
    fs::remove(staging_, ignored);
}

platform::Status StagedFile::commit() {
    std::error_code ec;
    // One rename replaces the destination; on failure the earlier file stays and the staging file
    // is removed when this object is destroyed.
    fs::rename(staging_, destination_, ec);
    if (ec)
        return platform::fail(platform::fileError(platform::FileErrorCode::moveFailed, "Could not move the render to",
                                                  destination_, ec.message()));
    // Set only after the rename succeeded.
    committed_ = true;
    return platform::ok();
}

}  // namespace parlowen
