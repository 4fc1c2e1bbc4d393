/*
 * Keeps published models under a root folder, one folder per model id, and downloads them through
 * a staging folder under .downloads. download validates the row, locks the staging folder, counts
 * what already arrived, checks free space, fills missing checksums from the hub's listing, fetches
 * each pending file with size and checksum checks, then renames every staged file into the model
 * folder and deletes the staging folder. ready accepts a model only when every file has its exact
 * size in the model folder, and bytesOnDisk uses the same per-file count as download.
 * plainDownloadError and saveError turn transport, hub, check and file errors into
 * PublishedModelError codes with text for the user; remove takes the same lock before deleting.
 */
#include "Auralith/foundation/PublishedModelStore.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "Auralith/foundation/CacheRoots.h"
#include "platform/http/HttpTypes.h"
#include "platform/values/Files.h"
#include "platform/values/Url.h"

namespace auralith {

namespace fs = std::filesystem;
using platform::Error;
using platform::Result;
using platform::Status;
using platform::Task;

// names is indexed by the code's value, so each name must sit at its code's position, with
// position 0 left empty.
Error PublishedModelError::make(Code code, std::string description) {
    static const char* const names[] = {"",           "noConnection",       "interrupted",   "notEnoughSpace",
                                        "checksumMismatch", "hubRefused", "hubBusy",       "alreadyDownloading",
                                        "busy",       "notDownloaded",      "noChecksum",    "cannotSave",
                                        "hubUnusable", "stalled"};
    return Error::make(kDomain, code, names[code], std::move(description));
}

// Zero when the total is not positive, which also avoids dividing by zero; otherwise clamped, so
// bytes past the total still show 100. Example: 150 of 200 bytes gives 15000 / 200 = 75.
int PublishedModelProgress::percent() const {
    if (bytesTotal <= 0) return 0;
    return static_cast<int>(std::clamp<std::int64_t>(bytesDone * 100 / bytesTotal, 0, 100));
}

namespace {

using Code = PublishedModelError::Code;

fs::path inFolder(const fs::path& folder, const std::string& path) { return folder / fs::path(path); }

// A regular file of exactly `size` bytes.
bool hasSize(const fs::path& file, std::int64_t size) {
    // Any error while examining the file turns into false, so a file that cannot be read counts as
    // absent.
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return false;
    const auto actual = fs::file_size(file, ec);
    return !ec && actual == static_cast<std::uintmax_t>(size);
}

// Zero for anything that is not a regular file whose size can be read, so a missing partial file
// counts as nothing received.
std::int64_t sizeOr0(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return 0;
    const auto size = fs::file_size(file, ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
}

// What a download of `file` builds on: the whole file when it is in place or
// staged and checked, else the part that was arriving, still to be finished
// and checked (nothing when it is longer than the file, which the transfer discards).
struct Arrived {
    bool checked = false;
    std::int64_t bytes = 0;
};
// Example: a 300-byte file whose partial file holds 120 bytes gives {false, 120}; a partial of 400
// bytes gives {false, 0}, since it cannot be this file's.
Arrived arrivedOf(const fs::path& folder, const fs::path& staging, const PublishedFile& file) {
    const fs::path staged = inFolder(staging, file.path);
    // A file at its full size in place or staged is counted as checked on its size alone; its
    // checksum is not computed again here.
    if (hasSize(inFolder(folder, file.path), file.size) || hasSize(staged, file.size)) return {true, file.size};
    const std::int64_t part = sizeOr0(DownloadUtils::stagingFileFor(staged));
    return {false, part <= file.size ? part : 0};
}

// The user needs the reason, not the folders the store keeps its files in:
// the system's own words when it gave them, and a full disk in plain words.
Error saveError(const std::string& what, Error cause) {
    // A full disk or exhausted quota becomes notEnoughSpace so the user is told to free space;
    // other system errors keep only their own description. Every branch keeps cause as the
    // underlying error, so the detail stays available while the text stays short.
    if (const Error* system = posixCause(cause)) {
        if (system->code == ENOSPC || system->code == EDQUOT)
            return PublishedModelError::make(Code::notEnoughSpace,
                                             fmt::format("There is not enough disk space to save {}; free some space "
                                                         "and start the download again",
                                                         what))
                .withUnderlying(std::move(cause));
        const std::string reason = system->description;
        return PublishedModelError::make(Code::cannotSave, fmt::format("Could not save {}: {}", what, reason))
            .withUnderlying(std::move(cause));
    }
    return PublishedModelError::make(Code::cannotSave, fmt::format("Could not save {}: {}", what, cause.description))
        .withUnderlying(std::move(cause));
}

// "30 seconds", "1 second", "0.5 seconds".
std::string secondsText(double seconds) {
    // {:g} drops trailing zeros, so 30.0 prints as 30 and 0.5 as 0.5; only exactly 1 takes the
    // singular.
    return fmt::format("{:g} {}", seconds, seconds == 1 ? "second" : "seconds");
}

}  // namespace

// Cancellation passes through unchanged so callers can still tell it from a failure. arrived says
// whether new bytes came in this attempt: with bytes, a timeout or broken connection is reported
// as resumable; without, as a hub that did not answer or no connection. Errors from any other
// domain are returned as they are.
Error plainDownloadError(Error e, const std::string& path, bool arrived, double stallSeconds) {
    if (e.isCancellation()) return e;
    const auto wrap = [&e](Code code, std::string description) {
        return PublishedModelError::make(code, std::move(description)).withUnderlying(e);
    };
    if (platform::isHttpError(e, platform::HttpError::timedOut))
        return arrived ? wrap(Code::stalled, fmt::format("The model hub stopped sending {} for {}; try again and "
                                                         "it resumes where it stopped",
                                                         path, secondsText(stallSeconds)))
                       : wrap(Code::stalled, fmt::format("The model hub did not answer for {}; try again later",
                                                         secondsText(stallSeconds)));
    if (platform::isHttpError(e, platform::HttpError::transport))
        return arrived ? wrap(Code::interrupted, "The download was interrupted; it resumes where it stopped")
                       : wrap(Code::noConnection, "No connection to the model hub");
    if (e.domain == HuggingFaceDownloadError::kDomain) {
        if (e.code == HuggingFaceDownloadError::rateLimited)
            return wrap(Code::hubBusy, "The model hub is busy; try again in a few minutes");
        // Only a failed download with a cause is sorted further: HTTP 500 and up is the hub's
        // fault, other statuses point at a wrong address, and the specific file-check codes are
        // tried before the catch-all for their domain; anything else from the downloader falls to
        // hubUnusable.
        if (e.code == HuggingFaceDownloadError::downloadFailed && e.underlying) {
            const Error& cause = *e.underlying;
            if (cause.domain == "HTTP" && cause.code >= 500)
                return wrap(Code::hubRefused,
                            fmt::format("The model hub could not supply {} (HTTP {}), a fault on its side; try again "
                                        "later",
                                        path, cause.code));
            if (cause.domain == "HTTP")
                return wrap(Code::hubRefused,
                            fmt::format("The model hub could not supply {} (HTTP {}); check the model hub's address",
                                        path, cause.code));
            if (cause.is(FileCheckError::kDomain, FileCheckError::sha256Mismatch))
                return wrap(Code::checksumMismatch,
                            fmt::format("The downloaded {} did not match its published checksum and was deleted; "
                                        "start the download again",
                                        path));
            if (cause.is(FileCheckError::kDomain, FileCheckError::notEnoughSpace))
                return wrap(Code::notEnoughSpace,
                            fmt::format("There is not enough disk space to save {}; free some space and start the "
                                        "download again",
                                        path));
            if (cause.is(FileCheckError::kDomain, FileCheckError::sizeMismatch))
                return wrap(Code::checksumMismatch,
                            fmt::format("The downloaded {} was not of its published size and was deleted; start the "
                                        "download again",
                                        path));
            if (cause.domain == FileCheckError::kDomain)
                return wrap(Code::hubUnusable, fmt::format("The model hub sent {} in a form that cannot be used ({}); "
                                                           "start the download again",
                                                           path, cause.description));
        }
        return wrap(Code::hubUnusable, "The model hub's answer could not be used; check the model hub's address");
    }
    // File errors from saving locally go through saveError, named by the file's path.
    if (e.domain == platform::kFileErrorDomain) return saveError(path, std::move(e));
    return e;
}

// A role the row does not list gives notDownloaded; the path is built without checking the file
// exists, which ready checks when it builds this object.
Result<fs::path> ReadyPublishedModel::path(PublishedFileRole role) const {
    const auto* file = model_.file(role);
    if (!file)
        return platform::fail(PublishedModelError::make(
            Code::notDownloaded, fmt::format("{} has no {} file", model_.displayName, roleName(role))));
    return inFolder(folder_, file->path);
}

Result<platform::ml::Model> ReadyPublishedModel::loadGraph(PublishedFileRole role,
                                                           const platform::ml::ModelConfiguration& configuration) const {
    auto file = path(role);
    if (!file) return platform::fail(file.error());
    return platform::ml::Model::loadGraph(*file, configuration);
}

PublishedModelStore::PublishedModelStore(DownloadUtils& downloads, const ModelRegistry& registry, fs::path modelsRoot,
                                         FreeSpaceQuery freeSpace)
    : downloads_(downloads), registry_(registry), root_(std::move(modelsRoot)), freeSpace_(std::move(freeSpace)) {}

fs::path PublishedModelStore::defaultRoot(const platform::Environment& environment) {
    return MLModelConfigurationUtils::defaultModelsDirectory(environment);
}

Result<std::uint64_t> PublishedModelStore::systemFreeSpace(const fs::path& folder) {
    return DownloadUtils::systemFreeSpace(folder);
}

// Falls back to 30 unless the whole text parses as a finite positive number: end must have moved
// and reached the terminator, so "10s", "0", "-5", "inf" and "nan" give 30, while "2.5" gives 2.5.
double PublishedModelStore::stallSeconds(const platform::Environment& environment) {
    constexpr double kDefault = 30;
    const auto text = environment.get("AURALITH_DOWNLOAD_STALL_SECONDS");
    if (!text) return kDefault;
    char* end = nullptr;
    const double value = std::strtod(text->c_str(), &end);
    return end != text->c_str() && *end == '\0' && value > 0 && std::isfinite(value) ? value : kDefault;
}

fs::path PublishedModelStore::folder(const PublishedModel& model) const { return root_ / model.id; }
// One staging folder per id, so partial files and locks of different models never meet.
fs::path PublishedModelStore::stagingFolder(const PublishedModel& model) const {
    return root_ / ".downloads" / model.id;
}

bool PublishedModelStore::isReady(const PublishedModel& model) const { return ready(model).has_value(); }

// Validation comes first so a malformed row is reported as such, not as missing files; then every
// file must have its exact size, and the first missing one is named.
Result<ReadyPublishedModel> PublishedModelStore::ready(const PublishedModel& model) const {
    if (auto valid = validatePublishedModel(model); !valid) return platform::fail(valid.error());
    const fs::path folder = this->folder(model);
    for (const auto& file : model.files)
        if (!hasSize(inFolder(folder, file.path), file.size))
            return platform::fail(PublishedModelError::make(
                Code::notDownloaded,
                fmt::format("{} is not downloaded: {} is missing", model.displayName, file.path)));
    return ReadyPublishedModel(model, folder);
}

// An invalid row counts as nothing; otherwise each file adds its full size when in place or
// staged, or its partial bytes, the same count download starts from.
std::int64_t PublishedModelStore::bytesOnDisk(const PublishedModel& model) const {
    if (!validatePublishedModel(model)) return 0;
    const fs::path folder = this->folder(model);
    const fs::path staging = stagingFolder(model);
    std::int64_t total = 0;
    for (const auto& file : model.files) total += arrivedOf(folder, staging, file).bytes;
    return total;
}

// Only files without a catalogue checksum are looked up, and each repository folder is listed at
// most once, keyed by the path before the last slash. Example: onnx/model_quantized.onnx lists
// folder onnx, while tokenizer.json lists the top folder under the empty key.
Task<Status> PublishedModelStore::fillChecksums(PublishedModel& model) {
    // Listed once per folder, only for files the catalogue leaves open.
    std::map<std::string, std::vector<DownloadUtils::ListingEntry>> listings;
    for (auto& file : model.files) {
        if (file.sha256) continue;
        const auto slash = file.path.rfind('/');
        const std::string folder = slash == std::string::npos ? "" : file.path.substr(0, slash);
        auto it = listings.find(folder);
        if (it == listings.end()) {
            auto listed = co_await downloads_.listFolderAt(model.repository, model.revision, folder);
            if (!listed)
                co_return platform::fail(
                    plainDownloadError(listed.error(), file.path, false, downloads_.config().timeout));
            it = listings.emplace(folder, std::move(*listed)).first;
        }
        for (const auto& entry : it->second)
            if (entry.path == file.path && entry.sha256) file.sha256 = entry.sha256;
        // A file the listing does not name, or names without a checksum, stops the download, so
        // every file has a SHA-256 before fetching starts.
        if (!file.sha256)
            co_return platform::fail(PublishedModelError::make(
                Code::noChecksum, fmt::format("The model hub gives no checksum for {}, so it was not downloaded",
                                              file.path)));
    }
    co_return platform::ok();
}

// model is taken by value because fillChecksums writes checksums into it.
Task<Result<ReadyPublishedModel>> PublishedModelStore::download(PublishedModel model, ProgressHandler progress) {
    if (auto valid = validatePublishedModel(model); !valid) co_return platform::fail(valid.error());
    const fs::path folder = this->folder(model);
    const fs::path staging = stagingFolder(model);
    if (auto made = createFolders(staging.parent_path()); !made)
        co_return platform::fail(saveError(model.displayName, made.error()));
    // The lock on the staging folder keeps two downloads, or a download and a remove, of one id
    // apart; a lock held elsewhere gives alreadyDownloading rather than a file error.
    auto lock = RepositoryLock::tryAcquire(staging);
    if (!lock) co_return platform::fail(saveError(model.displayName, lock.error()));
    if (!*lock)
        co_return platform::fail(PublishedModelError::make(
            Code::alreadyDownloading, fmt::format("{} is already being downloaded", model.displayName)));

    const std::int64_t total = model.downloadSize();
    // report reads total from the enclosing scope and does nothing without a handler.
    const auto report = [&](std::int64_t done, std::string file) {
        if (progress) progress({done, total, std::move(file)});
    };

    // What is there already: files in place, checked files of an unfinished
    // download, and the part of the file that was arriving when it stopped.
    struct Pending {
        const PublishedFile* file;
        fs::path staged;
        std::int64_t have;
    };
    std::vector<Pending> pending;
    std::int64_t done = 0;
    std::uint64_t needed = 0;
    // Example: files of 2048 and 300 bytes, the first in place and 120 bytes of the second
    // arrived, give done 2168, one pending file and needed 180.
    for (const auto& file : model.files) {
        const Arrived arrived = arrivedOf(folder, staging, file);
        done += arrived.bytes;
        if (arrived.checked) continue;
        pending.push_back({&file, inFolder(staging, file.path), arrived.bytes});
        needed += static_cast<std::uint64_t>(file.size - arrived.bytes);
    }

    // When every file is already checked, the space check, the checksum lookup and the first
    // report are skipped, and the fetch loop does nothing.
    if (!pending.empty()) {
        // Checked before anything is fetched, so that a download that cannot
        // fit never starts.
        auto free = freeSpace_(staging.parent_path());
        if (!free) co_return platform::fail(saveError(model.displayName, free.error()));
        // needed counts only missing bytes; the message rounds it up and free space down, so the
        // text never understates the gap.
        if (*free < needed)
            co_return platform::fail(PublishedModelError::make(
                Code::notEnoughSpace, fmt::format("Not enough disk space: {} needed, {} free",
                                                  megabytesText(needed, MegabyteRounding::up),
                                                  megabytesText(*free, MegabyteRounding::down))));
        // Checksums are filled after the space check and before any fetch, so no file is fetched
        // without a SHA-256 to check it against.
        if (auto filled = co_await fillChecksums(model); !filled) co_return platform::fail(filled.error());
        report(done, "");
    }

    for (const auto& item : pending) {
        // Stop is checked between files, so a cancel leaves finished files staged for the next
        // attempt.
        if ((co_await platform::currentStopToken()).stop_requested()) co_return platform::fail(Error::cancelled());
        const PublishedFile& file = *item.file;
        if (auto made = createFolders(item.staged.parent_path()); !made)
            co_return platform::fail(saveError(file.path, made.error()));
        auto url = registry_.resolveModelAt(model.repository, model.revision,
                                            platform::percentEncode(file.path, platform::UrlCharacterSet::path));
        if (!url) co_return platform::fail(url.error());
        // The transfer reports the bytes of the file it holds, resumed part included.
        const std::int64_t before = done - item.have;
        std::int64_t received = item.have;
        bool arrived = false;
        auto fetched = co_await downloads_.fetchVerifiedFile(
            url->absoluteString(), file.path, item.staged, file.size, file.sha256,
            [&](std::int64_t bytes, std::int64_t) {
                // arrived turns true only when the count grows past what was already there, so a
                // resumed file that sends nothing new counts as not arrived.
                arrived = arrived || bytes > received;
                received = bytes;
                // min keeps a transfer reporting more than the pinned size from pushing progress
                // past its file.
                report(before + std::min(bytes, file.size), file.path);
            });
        if (!fetched)
            co_return platform::fail(
                plainDownloadError(fetched.error(), file.path, arrived, downloads_.config().timeout));
        // After a verified fetch the file counts at its full size, whatever the last callback
        // said.
        done = before + file.size;
    }

    // Every file is here and checked: into the model's folder, each with one rename.
    for (const auto& file : model.files) {
        const fs::path staged = inFolder(staging, file.path);
        if (!hasSize(staged, file.size)) continue;  // already in place
        const fs::path target = inFolder(folder, file.path);
        if (auto made = createFolders(target.parent_path()); !made)
            co_return platform::fail(saveError(file.path, made.error()));
        std::error_code ec;
        // Whatever is at the target is removed first so the rename can replace it; the rename
        // overwrites ec, so only a failed rename stops the move.
        fs::remove_all(target, ec);
        fs::rename(staged, target, ec);
        if (ec)
            co_return platform::fail(saveError(
                file.path, platform::fileError(platform::FileErrorCode::moveFailed, "Could not move", staged,
                                               ec.message())
                               .withUnderlying(posixError(ec.value()))));
    }
    std::error_code ec;
    // The staging folder goes only after every rename; a failure to delete it is ignored.
    fs::remove_all(staging, ec);
    report(total, "");
    // ready checks the sizes in the model folder again, and its result is what the caller gets.
    co_return ready(model);
}

Status PublishedModelStore::remove(const PublishedModel& model) const {
    if (auto valid = validatePublishedModel(model); !valid) return platform::fail(valid.error());
    const fs::path staging = stagingFolder(model);
    std::error_code ec;
    std::optional<RepositoryLock> lock;
    // The lock is taken only when the .downloads folder exists; otherwise the model is deleted
    // without one.
    if (fs::is_directory(staging.parent_path(), ec)) {
        auto acquired = RepositoryLock::tryAcquire(staging);
        if (!acquired) return platform::fail(saveError(model.displayName, acquired.error()));
        // A lock held by a running download gives busy, and nothing is deleted.
        if (!*acquired)
            return platform::fail(PublishedModelError::make(
                Code::busy, fmt::format("{} is being downloaded; cancel the download before removing it",
                                        model.displayName)));
        lock = std::move(**acquired);
    }
    // The lock file goes too, while it is held: nothing of the model stays.
    const std::vector<fs::path> paths{folder(model), staging, RepositoryLock::lockFileFor(staging)};
    for (const fs::path& path : paths) {
        // remove_all reports no error for a path that does not exist, so a model with no staging
        // folder or lock file still removes; the first real failure stops and leaves the later
        // paths in place.
        fs::remove_all(path, ec);
        if (ec)
            return platform::fail(PublishedModelError::make(
                Code::cannotSave, fmt::format("Could not delete {}: {}", model.displayName, ec.message())));
    }
    return platform::ok();
}

}  // namespace auralith
