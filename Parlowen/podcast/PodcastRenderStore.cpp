/*
 * Holds one podcast record per item in an observable map, mirrors every change into one JSON file,
 * and converts a record to and from that file's JSON and a cloud record. Construction reads the
 * file record by record, then settles the requests a previous run left under way. Each mutator
 * runs on the main executor, publishes a new map, then calls persist(), which rewrites the whole
 * file. Beside the map, replaced_ holds the ready podcast that a running request is to replace. It
 * is written as that record's "earlier" member, read back by load() and emptied by the
 * constructor's recovery.
 */
#include "Parlowen/podcast/PodcastRenderStore.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/values/Files.h"

namespace parlowen {

namespace fs = std::filesystem;
using platform::Json;
using platform::Result;

namespace {
// Member name under which a running request's record carries the ready podcast it replaces;
// persist() writes it and load() reads it back.
constexpr const char* kEarlierMember = "earlier";
}  // namespace

// ---- Record ------------------------------------------------------------------

bool PodcastRender::audioFileExists() const {
    // The error_code overload keeps a missing or unreadable path from throwing; such a path simply
    // counts as no file.
    std::error_code ec;
    // Only a file URL naming a regular file counts, so a directory, a missing file or a non-file
    // URL gives false.
    return audioURL && audioURL->isFileURL() && fs::is_regular_file(audioURL->filePath(), ec);
}

// Optional members are written only when set, so reading them back leaves them unset; state and
// playedThru are always written.
Json PodcastRender::toJson() const {
    Json json = Json::object();
    // The enum's raw text, the same text fromJson parses back.
    json["state"] = std::string(rawValue(state));
    if (scriptText) json["scriptText"] = *scriptText;
    if (audioURL) json["audioURL"] = audioURL->absoluteString();
    if (durationSec) json["durationSec"] = *durationSec;
    if (hostAVoiceID) json["hostAVoiceID"] = *hostAVoiceID;
    if (hostBVoiceID) json["hostBVoiceID"] = *hostBVoiceID;
    if (error) json["error"] = *error;
    // The date is written as a plain number of seconds since the reference date, which
    // optionalDate reads back in fromJson.
    if (renderedAt) json["renderedAt"] = renderedAt->timeIntervalSinceReferenceDate();
    json["playedThru"] = playedThru;
    return json;
}

// State is read first because it is the only required member; every later reader returns its
// failure at once, so one bad member fails the whole record.
Result<PodcastRender> PodcastRender::fromJson(const Json& json) {
    PodcastRender render;
    // The member readers fail on a record that is not an object.
    auto stateMember = platform::requireMember(json, "state");
    if (!stateMember) return platform::fail(stateMember.error());
    auto state = parlowen::fromJson<State>(**stateMember);
    if (!state) return platform::fail(state.error());
    render.state = *state;

    // Shared reader for the four optional text members: a failed read aborts the record, and a
    // missing or null member leaves the field unset.
    auto readText = [&](std::string_view key, std::optional<std::string>& into) -> platform::Status {
        auto value = platform::optionalString(json, key);
        if (!value) return platform::fail(value.error());
        into = std::move(*value);
        return {};
    };
    // The pairs hold pointers into render, so each read fills the matching field of the record
    // being built.
    for (auto [key, field] : {std::pair{"scriptText", &render.scriptText}, std::pair{"hostAVoiceID", &render.hostAVoiceID},
                              std::pair{"hostBVoiceID", &render.hostBVoiceID}, std::pair{"error", &render.error}})
        if (auto read = readText(key, *field); !read) return platform::fail(read.error());

    auto audio = platform::optionalString(json, "audioURL");
    if (!audio) return platform::fail(audio.error());
    // An absent URL leaves audioURL unset, while text that does not parse fails the record with
    // invalidValue instead of being dropped.
    if (*audio) {
        auto url = platform::Url::parse(**audio);
        if (!url)
            return platform::fail(
                platform::jsonError(platform::JsonErrorCode::invalidValue, "\"audioURL\" is not a URL"));
        render.audioURL = std::move(*url);
    }
    auto duration = platform::optionalDouble(json, "durationSec");
    if (!duration) return platform::fail(duration.error());
    render.durationSec = *duration;
    auto renderedAt = platform::optionalDate(json, "renderedAt");
    if (!renderedAt) return platform::fail(renderedAt.error());
    render.renderedAt = *renderedAt;
    auto played = platform::optionalDouble(json, "playedThru");
    if (!played) return platform::fail(played.error());
    // A record written without a position reads as 0, the struct's own default.
    render.playedThru = played->value_or(0);
    return render;
}

// The record is named by the item's identifier text and also carries it as "itemID". playedThru is
// never sent, and "audio" is attached only when audioFileExists() holds, so a record whose file is
// gone has no asset.
platform::CloudRecord PodcastRender::toRecord(const platform::Uuid& itemID,
                                              const platform::CloudZoneID& zoneID) const {
    const std::string name = itemID.uuidString();
    platform::CloudRecord record(cloudKitRecordType, platform::CloudRecordID{name, zoneID});
    record.set("itemID", name);
    record.set("state", std::string(rawValue(state)));
    if (scriptText) record.set("scriptText", *scriptText);
    if (durationSec) record.set("durationSec", *durationSec);
    if (hostAVoiceID) record.set("hostAVoiceID", *hostAVoiceID);
    if (hostBVoiceID) record.set("hostBVoiceID", *hostBVoiceID);
    if (error) record.set("error", *error);
    if (renderedAt) record.set("renderedAt", *renderedAt);
    if (audioFileExists()) record.set("audio", platform::CloudAsset{*audioURL});
    return record;
}

// Each check returns nothing rather than an error: a record of another type, a name that is not an
// identifier, or a missing or unknown state is simply not taken.
std::optional<std::pair<platform::Uuid, PodcastRender>> PodcastRender::fromRecord(const platform::CloudRecord& record) {
    if (record.recordType() != cloudKitRecordType) return std::nullopt;
    auto id = platform::Uuid::fromString(record.recordName());
    if (!id) return std::nullopt;
    auto stateText = record.string("state");
    if (!stateText) return std::nullopt;
    auto state = fromRawValue<State>(*stateText);
    if (!state) return std::nullopt;
    PodcastRender render;
    render.state = *state;
    render.scriptText = record.string("scriptText");
    render.hostAVoiceID = record.string("hostAVoiceID");
    render.hostBVoiceID = record.string("hostBVoiceID");
    render.error = record.string("error");
    render.durationSec = record.number("durationSec");
    render.renderedAt = record.date("renderedAt");
    // audioURL comes only from the asset's file and stays unset without one; playedThru keeps its
    // default of 0.
    if (auto asset = record.asset("audio")) render.audioURL = asset->fileURL;
    return std::pair{*id, std::move(render)};
}

// ---- Store -------------------------------------------------------------------

fs::path PodcastRenderStore::defaultStorageURL(const platform::XdgDirs& dirs) {
    // kAppFolder and kFileName joined under the data home from dirs.
    return dirs.dataHome() / kAppFolder / kFileName;
}

// The order matters: recovery works on what load() read, and its persist() is the first write, so
// a file that load() flagged is moved aside at that point.
PodcastRenderStore::PodcastRenderStore(platform::Executor& main, const platform::Clock& clock, fs::path storageURL)
    : main_(main), clock_(clock), storageURL_(std::move(storageURL)) {
    load();
    recoverInterruptedRenders();
}

std::optional<PodcastRender> PodcastRenderStore::render(const platform::Uuid& itemID) const {
    // Read in place: a playback tick asks for one record, not a copy of them all.
    return renders_.read([key = itemID.uuidString()](const Renders& renders) -> std::optional<PodcastRender> {
        auto it = renders.find(key);
        if (it == renders.end()) return std::nullopt;
        return it->second;
    });
}

std::optional<PodcastRender> PodcastRenderStore::earlierPodcast(const platform::Uuid& itemID) const {
    const auto current = render(itemID);
    // The kept podcast is offered only while the item's own record is under way. Without such a
    // record nothing is returned, whatever replaced_ holds.
    if (!current || !current->isUnderWay()) return std::nullopt;
    auto kept = replaced_.find(itemID.uuidString());
    if (kept == replaced_.end()) return std::nullopt;
    return kept->second;
}

// Copies the whole map, changes one entry and sets the map back, so observers get a new map
// instead of an in-place change.
void PodcastRenderStore::store(const std::string& key, PodcastRender render) {
    auto renders = renders_.get();
    renders.insert_or_assign(key, std::move(render));
    renders_.set(std::move(renders));
}

void PodcastRenderStore::set(PodcastRender render, const platform::Uuid& itemID) {
    PARLOWEN_ASSERT_ON(main_);
    const std::string key = itemID.uuidString();
    const auto state = render.state;
    // A new record that is under way meets one of three cases. A current ready record becomes the
    // kept one. No record, or a settled record that is not ready, leaves nothing kept. A current
    // record that is itself under way leaves the kept one as it was: for example, generatingScript
    // followed by rendering keeps the ready podcast stored before generatingScript.
    if (render.isUnderWay()) {
        // The ready podcast a new request replaces stays beside it; a record
        // of the same request (its script done) keeps what was kept.
        auto current = this->render(itemID);
        if (current && current->state == PodcastRender::State::ready)
            replaced_.insert_or_assign(key, std::move(*current));
        else if (!current || !current->isUnderWay())
            replaced_.erase(key);
    } else {
        // A settled record ends any request, so nothing stays kept.
        replaced_.erase(key);
    }
    // The record is stored before persist() so that the file gets the new record and its "earlier"
    // member together.
    store(key, std::move(render));
    persist();
    log_.info("set: {} state={}", key, rawValue(state));
}

void PodcastRenderStore::transition(const platform::Uuid& itemID, PodcastRender::State state,
                                    std::optional<std::string> error) {
    PARLOWEN_ASSERT_ON(main_);
    auto current = render(itemID);
    // Without a record nothing changes, and nothing is written or logged.
    if (!current) return;
    current->state = state;
    // The passed text is used only for the error state and any other state clears it; the error
    // state without text leaves it unset.
    current->error = state == PodcastRender::State::error ? std::move(error) : std::nullopt;
    const std::string key = itemID.uuidString();
    // A settled state drops the kept podcast, so it is neither offered nor written any more.
    if (!current->isUnderWay()) replaced_.erase(key);
    store(key, std::move(*current));
    persist();
    log_.info("state: {} \u2192 {}", key, rawValue(state));
}

void PodcastRenderStore::updatePlayedThru(const platform::Uuid& itemID, double position) {
    PARLOWEN_ASSERT_ON(main_);
    auto current = render(itemID);
    if (!current) return;
    const std::string key = itemID.uuidString();
    // While a request runs beside a kept podcast, that podcast is the one playing. The position
    // goes to it, the under-way record is left as it is, and persist() writes the new position
    // inside "earlier".
    if (auto kept = replaced_.find(key); kept != replaced_.end() && current->isUnderWay()) {
        kept->second.playedThru = position;
        persist();
        return;
    }
    // Otherwise the record's own position changes and the map is published again.
    current->playedThru = position;
    store(key, std::move(*current));
    persist();
}

void PodcastRenderStore::remove(const platform::Uuid& itemID) {
    PARLOWEN_ASSERT_ON(main_);
    const std::string key = itemID.uuidString();
    auto renders = renders_.get();
    // If nothing was erased there was no record, so the method returns before writing or logging.
    if (renders.erase(key) == 0) return;
    // The kept podcast goes with the record, so a later request starts with nothing kept.
    replaced_.erase(key);
    renders_.set(std::move(renders));
    persist();
    log_.info("remove: {}", key);
}

void PodcastRenderStore::persist() {
    // The move happens once per flagged file. On success the flag clears and the path is kept for
    // movedAsideFile(). On failure the method returns before writing, so the unread file is not
    // overwritten and the next persist() tries again.
    if (keepFileBeforeWrite_) {
        // The file held records that could not be read: keep it before the
        // records in memory replace it.
        auto moved = platform::moveAside(storageURL_, platform::corruptSuffix(clock_.now()));
        if (!moved) {
            log_.error("persist failed: {}", moved.error().description);
            return;
        }
        keepFileBeforeWrite_ = false;
        movedAsideFile_ = *moved;
        log_.error("kept the file as read at {}", moved->string());
    }
    Json object = Json::object();
    // Builds the whole file from the current map. "earlier" is added only to records that are
    // under way and have a kept podcast.
    renders_.read([&](const Renders& renders) {
        for (const auto& [key, render] : renders) {
            object[key] = render.toJson();
            auto replaced = replaced_.find(key);
            if (replaced != replaced_.end() && render.isUnderWay())
                object[key][kEarlierMember] = replaced->second.toJson();
        }
    });
    // Error texts come from lower layers (a service's reply among them) and
    // may hold broken UTF-8: saved repaired, they cost no later change.
    auto text = platform::encodeJsonReplacingInvalidText(object);
    // A failure here or in the write is only logged; the change stays in memory either way.
    if (!text) {
        log_.error("persist failed: {}", text.error().description);
        return;
    }
    if (auto written = platform::writeFileAtomically(storageURL_, *text); !written)
        log_.error("persist failed: {}", written.error().description);
}

void PodcastRenderStore::load() {
    std::error_code ec;
    // symlink_status looks at the path itself, so a link whose target is gone still counts and
    // takes the read-failure path below. An error from the status call reads as no file and leaves
    // the store empty.
    if (!fs::exists(fs::symlink_status(storageURL_, ec))) return;

    auto bytes = platform::readFile(storageURL_);
    // An unreadable file sets the flag, so the first write moves it aside instead of replacing it.
    if (!bytes) {
        log_.error("load failed: {}", bytes.error().description);
        keepFileBeforeWrite_ = true;
        return;
    }
    auto json = platform::decodeJson(platform::ByteView(*bytes));
    // Valid JSON that is not an object becomes a failure and is handled like an undecodable file.
    if (json && !json->is_object())
        json = platform::fail(platform::jsonError(platform::JsonErrorCode::typeMismatch,
                                                  "the podcast file does not hold an object"));
    if (!json) {
        log_.error("load failed: {}", json.error().description);
        keepFileBeforeWrite_ = true;
        return;
    }

    // Record by record: one bad record must not cost the others.
    Renders renders;
    // keysRead serves only the duplicate log, which names each key as the file spells it.
    std::map<std::string, std::string> keysRead;  // canonical key -> the key as the file has it
    for (const auto& [key, value] : json->items()) {
        auto render = PodcastRender::fromJson(value);
        // A record that fails to parse is skipped; the other records still load.
        if (!render) {
            log_.error("load failed: record {}: {}", key, render.error().description);
            keepFileBeforeWrite_ = true;
            continue;
        }
        std::optional<PodcastRender> replaced;
        // A null "earlier" counts as none. An unreadable one drops only the kept podcast, and the
        // record itself still loads.
        if (auto member = value.find(kEarlierMember); member != value.end() && !member->is_null()) {
            auto earlier = PodcastRender::fromJson(*member);
            if (earlier) {
                replaced = std::move(*earlier);
            } else {
                log_.error("load failed: the earlier podcast of record {}: {}", key, earlier.error().description);
                keepFileBeforeWrite_ = true;
            }
        }
        auto id = platform::Uuid::fromString(key);
        // A key that parses as an identifier is stored under its canonical text, so a lower-case
        // key in the file is found by render(); any other key is kept as written.
        const std::string canonical = id ? id->uuidString() : key;
        if (auto held = renders.find(canonical); held != renders.end()) {
            // Keys that differ only in letter case name one item: one record is
            // kept, and the file as read is kept beside before it is rewritten.
            keepFileBeforeWrite_ = true;
            // prefer() decides between the two records. When the record read earlier wins, this
            // one and its kept podcast are dropped.
            const bool takeThis = prefer(*render, held->second);
            const std::string& heldKey = keysRead[canonical];
            log_.error("load: records {} and {} are of one item; kept {}", heldKey, key, takeThis ? key : heldKey);
            if (!takeThis) continue;
        }
        keysRead[canonical] = key;
        // The kept podcast follows the winning record, replacing or removing one left by the
        // losing duplicate.
        if (replaced)
            replaced_.insert_or_assign(canonical, std::move(*replaced));
        else
            replaced_.erase(canonical);
        renders.insert_or_assign(canonical, std::move(*render));
    }
    // Counts distinct items after duplicates and skipped records are gone.
    const std::size_t count = renders.size();
    renders_.set(std::move(renders));
    log_.info("loaded {} records from disk", count);
}

// If only one record is playable, that one wins; otherwise the later renderedAt wins. A missing
// renderedAt counts as minus infinity, so two records without one, or with equal times, compare
// false, and the held record, which was read first, stays.
bool PodcastRenderStore::prefer(const PodcastRender& candidate, const PodcastRender& held) {
    const auto playable = [](const PodcastRender& r) {
        return r.state == PodcastRender::State::ready && r.audioFileExists();
    };
    if (playable(candidate) != playable(held)) return playable(candidate);
    const auto renderedAt = [](const PodcastRender& r) {
        return r.renderedAt ? r.renderedAt->timeIntervalSinceReferenceDate() : -std::numeric_limits<double>::infinity();
    };
    return renderedAt(candidate) > renderedAt(held);
}

// Each record that is under way is either rolled back or turned into an error; settled records are
// untouched.
void PodcastRenderStore::recoverInterruptedRenders() {
    auto renders = renders_.get();
    std::size_t changed = 0;
    for (auto& [key, render] : renders) {
        if (!render.isUnderWay()) continue;
        ++changed;
        // The podcast the request was to replace, while its file is there.
        auto replaced = replaced_.find(key);
        // Rolls back only to a ready podcast whose file is still there, replacing the whole
        // record, its playedThru included.
        if (replaced != replaced_.end() && replaced->second.state == PodcastRender::State::ready &&
            replaced->second.audioFileExists()) {
            render = replaced->second;
            log_.info("recovered: {} the earlier podcast stays playable", key);
            continue;
        }
        // Otherwise the record keeps its script and voices but becomes an error with the retry
        // message.
        render.state = PodcastRender::State::error;
        render.error = kInterruptedMessage;
    }
    // Cleared in every case: nothing is under way after this, so no kept podcast has any use.
    replaced_.clear();
    // With nothing changed there is no write, so a settled file keeps its modification time.
    if (changed == 0) return;
    renders_.set(std::move(renders));
    persist();
    log_.info("recovered {} stuck render(s) from prior session", changed);
}

}  // namespace parlowen
