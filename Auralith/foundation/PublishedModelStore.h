#pragma once

// The published models on this machine: downloads them from the model hub at
// their pinned revisions, tells whether one is ready on disk, loads its
// graphs as they are published (the description read from each graph, no
// manifest), and removes them again.
//
// Layout under the models root ($XDG_DATA_HOME/Auralith/Models):
//
//   <id>/<file path>                  a model's files, each in place only once
//                                     it has its size and SHA-256
//   .downloads/<id>/...               files of an unfinished download, and
//                                     the part of the file that was arriving
//   .downloads/<id>.auralith-lock     held while the model is downloaded or
//                                     removed (and removed with it)
//
// A download checks the free disk space first, fetches what is missing into
// .downloads (resuming a part left by an interrupted or cancelled download,
// also one of an earlier process), checks each file, and moves the files
// into the model's folder when all are there. Cancellation is the task's
// stop token. Operations run on the calling task; progress callbacks run on
// it too.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "Auralith/foundation/DownloadUtils.h"
#include "Auralith/foundation/ModelRegistry.h"
#include "Auralith/foundation/PublishedModels.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Environment.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Task.h"

namespace auralith {

// Errors of published-model downloads, in words for the user: domain
// "PublishedModelStore.Error". The cause, when there is one, is the underlying error.
struct PublishedModelError {
    static constexpr const char* kDomain = "PublishedModelStore.Error";
    enum Code {
        noConnection = 1,        // "No connection to the model hub"
        interrupted = 2,         // "The download was interrupted; it resumes where it stopped"
        notEnoughSpace = 3,      // "Not enough disk space: 650 MB needed, 210 MB free"
        checksumMismatch = 4,    // a file was not what was published; it was deleted
        hubRefused = 5,          // the hub answered a file with an error status
        hubBusy = 6,             // the hub limits requests
        alreadyDownloading = 7,  // a second download of the same model
        busy = 8,                // removal while the model is downloaded
        notDownloaded = 9,       // a file of the model is not in place
        noChecksum = 10,         // neither the catalogue nor the hub gives a file's SHA-256
        cannotSave = 11,         // a file could not be written or moved into place
        hubUnusable = 12,        // the hub answered something that is not a listing
        stalled = 13,            // the hub sent nothing for longer than the download waits
    };
    static platform::Error make(Code code, std::string description);
};

struct PublishedModelProgress {
    std::int64_t bytesDone = 0;  // of the whole model, counting what was on disk already
    std::int64_t bytesTotal = 0;
    std::string file;            // the file arriving, "" before the first and at the end

    // Whole per cent, 0 to 100.
    int percent() const;
    friend bool operator==(const PublishedModelProgress&, const PublishedModelProgress&) = default;
};

// A failed download of a model's `file` in the words a user needs, the cause
// kept underneath: `arrived` tells a transfer that broke off from one that
// never began, `stallSeconds` is how long a download waits with nothing
// arriving. Cancellation and errors of no known kind come back as they are.
platform::Error plainDownloadError(platform::Error cause, const std::string& file, bool arrived, double stallSeconds);

// A published model whose files are all in its folder.
class ReadyPublishedModel {
public:
    ReadyPublishedModel(PublishedModel model, std::filesystem::path folder)
        : model_(std::move(model)), folder_(std::move(folder)) {}

    const PublishedModel& model() const { return model_; }
    const std::filesystem::path& folder() const { return folder_; }
    // Where the file of that role is; fails with notDownloaded when the model has none.
    platform::Result<std::filesystem::path> path(PublishedFileRole role) const;
    // The graph of that role, loaded as published: its description (input and
    // output names, element types as the graph declares them, shapes) is the
    // graph's own, and no manifest is written.
    platform::Result<platform::ml::Model> loadGraph(PublishedFileRole role,
                                                    const platform::ml::ModelConfiguration& configuration = {}) const;

private:
    PublishedModel model_;
    std::filesystem::path folder_;
};

class PublishedModelStore {
public:
    // The bytes that may still be written on the file system that holds `folder`.
    using FreeSpaceQuery = std::function<platform::Result<std::uint64_t>(const std::filesystem::path& folder)>;
    using ProgressHandler = std::function<void(const PublishedModelProgress&)>;

    // `downloads` fetches and lists (with the hub's address and access token
    // of `registry`); the models live under `modelsRoot`.
    PublishedModelStore(DownloadUtils& downloads, const ModelRegistry& registry, std::filesystem::path modelsRoot,
                        FreeSpaceQuery freeSpace = systemFreeSpace);

    // $XDG_DATA_HOME/Auralith/Models, the package's models root.
    static std::filesystem::path defaultRoot(const platform::Environment& environment);
    static platform::Result<std::uint64_t> systemFreeSpace(const std::filesystem::path& folder);
    // How long a download waits with nothing arriving, for the hub's answer
    // and between two pieces of a file, before it stops and says so:
    // AURALITH_DOWNLOAD_STALL_SECONDS when that is a number above 0, else 30.
    static double stallSeconds(const platform::Environment& environment);

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path folder(const PublishedModel& model) const;

    // Every file in place with its published size.
    bool isReady(const PublishedModel& model) const;
    // The model when it is ready; otherwise notDownloaded naming the first file missing.
    platform::Result<ReadyPublishedModel> ready(const PublishedModel& model) const;
    // What of the model is on disk: files in place and whatever a download left.
    std::int64_t bytesOnDisk(const PublishedModel& model) const;

    // Makes the model ready: returns at once (no request) when it is, else
    // downloads what is missing. Fails with alreadyDownloading while another
    // download of it runs (in this process or another), and with the plain
    // errors above; cancellation fails with the cancellation error and keeps
    // what arrived for the next download.
    platform::Task<platform::Result<ReadyPublishedModel>> download(PublishedModel model,
                                                                   ProgressHandler progress = {});

    // Deletes the model's folder and whatever a download of it left. Fails
    // with busy while it is being downloaded, and with cannotSave when
    // something cannot be deleted. Removing a model that is not there succeeds.
    platform::Status remove(const PublishedModel& model) const;

private:
    std::filesystem::path stagingFolder(const PublishedModel& model) const;
    platform::Task<platform::Status> fillChecksums(PublishedModel& model);

    DownloadUtils& downloads_;
    const ModelRegistry& registry_;
    std::filesystem::path root_;
    FreeSpaceQuery freeSpace_;
};

}  // namespace auralith
