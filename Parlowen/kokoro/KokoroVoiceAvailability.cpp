/*
 * Remembers why the on-device voice cannot run here, tied to a fingerprint of the models folder.
 * `remember` writes the reason together with the folder's current fingerprint. `cannotRunHere`
 * gives the reason back only while a fresh fingerprint still equals the stored one, so any change
 * in the folder makes the record stale without deleting it. `forget` removes the record, and
 * `status` builds on `cannotRunHere`. The first three take the same mutex, so record reads and
 * writes never interleave.
 */
#include "Parlowen/kokoro/KokoroVoiceAvailability.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/values/Bytes.h"
#include "platform/values/Files.h"
#include "platform/values/Json.h"
#include "platform/values/XdgDirs.h"

namespace parlowen {

namespace fs = std::filesystem;

KokoroVoiceAvailability::KokoroVoiceAvailability(fs::path recordFile, fs::path modelsFolder)
    : recordFile_(std::move(recordFile)), modelsFolder_(std::move(modelsFolder)) {}

fs::path KokoroVoiceAvailability::recordFileFor(const platform::Environment& environment) {
    return platform::XdgDirs(environment).cacheHome() / "com.kelvatrum.Parlowen" / "kokoro-voice-unavailable.json";
}

fs::path KokoroVoiceAvailability::modelsFolderFor(const platform::Environment& environment) {
    // Without HOME the folder is looked for under "/".
    return fs::path(environment.get("HOME").value_or("/")) / ".cache/auralith/Models";
}

std::string KokoroVoiceAvailability::fingerprint(const fs::path& folder) {
    std::error_code ec;
    // A missing folder, or one whose check fails, fingerprints as "absent", so a record made then
    // stays valid until the folder appears.
    if (!fs::is_directory(folder, ec)) return "absent";
    std::vector<std::string> entries;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    // An iterator error ends the walk with the entries gathered so far.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code stat;
        // symlink_status describes a link itself, and only regular files contribute a size;
        // everything else counts as 0.
        const auto status = it->symlink_status(stat);
        const auto size = fs::is_regular_file(status) ? it->file_size(stat) : 0;
        const auto time = it->last_write_time(stat).time_since_epoch();
        // One tab-separated line per entry: the path relative to the folder with forward slashes,
        // the file type as a number, the size and the modification time in nanoseconds.
        entries.push_back(fmt::format("{}\t{}\t{}\t{}", it->path().lexically_relative(folder).generic_string(),
                                      static_cast<int>(status.type()), size,
                                      std::chrono::duration_cast<std::chrono::nanoseconds>(time).count()));
    }
    // Sorting makes the hash independent of the order the directory walk returns entries in.
    std::sort(entries.begin(), entries.end());
    std::string all;
    for (const auto& entry : entries) all += entry + "\n";
    return platform::sha256Hex(std::string_view(all));
}

std::optional<std::string> KokoroVoiceAvailability::cannotRunHere() const {
    std::lock_guard lock(mutex_);
    auto bytes = platform::readFile(recordFile_);
    // No readable record means nothing is known to stop the voice.
    if (!bytes) return std::nullopt;
    auto json = platform::decodeJson(platform::ByteView(*bytes));
    if (!json || !json->is_object()) return std::nullopt;
    const auto reason = json->find("reason");
    const auto folder = json->find("modelsFolder");
    // A record that is not an object with string "reason" and "modelsFolder" is ignored as if
    // absent.
    if (reason == json->end() || !reason->is_string() || folder == json->end() || !folder->is_string())
        return std::nullopt;
    // A changed folder leaves the file in place but unused until `remember` overwrites it or
    // `forget` removes it.
    if (folder->get<std::string>() != fingerprint(modelsFolder_)) return std::nullopt;
    return reason->get<std::string>();
}

void KokoroVoiceAvailability::remember(const std::string& reason) {
    std::lock_guard lock(mutex_);
    platform::Json record = platform::Json::object();
    record["reason"] = reason;
    record["modelsFolder"] = fingerprint(modelsFolder_);
    std::error_code ec;
    // A failure here is left to the write below.
    fs::create_directories(recordFile_.parent_path(), ec);
    // Should it not be written, the next launch only looks at the hub again.
    (void)platform::writeFileAtomically(recordFile_, record.dump(-1, ' ', false, platform::Json::error_handler_t::replace));
}

void KokoroVoiceAvailability::forget() {
    std::lock_guard lock(mutex_);
    std::error_code ec;
    // Removing a record that does not exist is not an error, as it goes to `ec`.
    fs::remove(recordFile_, ec);
}

std::optional<std::string> KokoroVoiceAvailability::status() const {
    // The text shown is the fixed status, not the stored reason.
    if (!cannotRunHere()) return std::nullopt;
    return std::string(kStatusText);
}

}  // namespace parlowen
