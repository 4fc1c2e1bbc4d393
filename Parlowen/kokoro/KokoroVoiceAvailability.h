#pragma once

// What the application remembers of an on-device voice that cannot run on
// this computer: the model hub offers its models only for a runtime this
// build does not have, or the models in the folder need one. Once that is
// found the voice is not started again, so nothing asks the hub at each
// launch, until the user asks for the voice (choosing it, or "Try Again")
// or the models folder changes (models put there by hand).
//
// The record is a small JSON file in the application's caches folder with
// the reason and a fingerprint of the models folder (every entry's path,
// kind, size and modification time). Losing it costs one more look at the
// hub. Thread-safe: the voice's start-up reads and writes it on the worker
// pool, the preferences and the read-aloud coordinator on the main thread.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/runtime/Environment.h"

namespace parlowen {

class KokoroVoiceAvailability {
public:
    // The user-facing status while the voice is known not to run here.
    static constexpr const char* kStatusText =
        "Quon voices can't run on this computer: the models offered for them need a runtime it doesn't have, so "
        "the system voice reads aloud instead. They're tried again when you choose Quon voices or press Try Again, and "
        "when models are added to the models folder.";

    KokoroVoiceAvailability(std::filesystem::path recordFile, std::filesystem::path modelsFolder);

    // <caches>/com.kelvatrum.Parlowen/kokoro-voice-unavailable.json
    static std::filesystem::path recordFileFor(const platform::Environment& environment);
    // <home>/.cache/auralith/Models, where the speech package keeps the voice's models.
    static std::filesystem::path modelsFolderFor(const platform::Environment& environment);

    // Why the voice cannot run here, while the models folder is as it was
    // when that was found; nothing otherwise.
    std::optional<std::string> cannotRunHere() const;
    // Remembers the reason against the models folder as it is now.
    void remember(const std::string& reason);
    // The user asked for the voice: the next start-up looks again.
    void forget();

    // The status the voice shows while it cannot run here, or nothing.
    std::optional<std::string> status() const;

    // A fingerprint of a folder's tree ("absent" when there is none).
    static std::string fingerprint(const std::filesystem::path& folder);

    const std::filesystem::path& recordFile() const { return recordFile_; }
    const std::filesystem::path& modelsFolder() const { return modelsFolder_; }

private:
    std::filesystem::path recordFile_;
    std::filesystem::path modelsFolder_;
    mutable std::mutex mutex_;
};

}  // namespace parlowen
