/*
 * Tests the store against real files in a temporary directory. Each store is opened on one path
 * with a manual executor and a fixed clock, so the names of moved-aside files are predictable.
 * Most tests change a store, then read the file back or open a second store on the same path to
 * see what a restart gives. The RequestUnderWay fixture adds a real audio file, so its ready
 * podcast counts as playable, and drives a new request through set() calls. The record tests check
 * the mapping to and from cloud records without any store.
 */
#include "Parlowen/podcast/PodcastRenderStore.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "Parlowen/podcast/testing/PodcastFixture.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"
#include "platform/text/Unicode.h"
#include "platform/values/Files.h"

namespace parlowen {
namespace {

namespace fs = std::filesystem;
using platform::Json;
using platform::Uuid;
using State = PodcastRender::State;

// Fixed identifiers; their uuidString() text is the key each record is stored under.
const Uuid kItem = *Uuid::fromString("0A1B2C3D-4E5F-4061-8273-849506172839");
const Uuid kOther = *Uuid::fromString("11111111-2222-4333-8444-555555555555");
const Uuid kThird = *Uuid::fromString("99999999-8888-4777-8666-555555555555");

struct StoreFixture : ::testing::Test {
    testsupport::TempDir dir;
    platform::ManualExecutor main;
    // A fixed time makes the suffix of a moved-aside file the same on every run.
    platform::FixedClock clock{platform::Date::fromTimeIntervalSinceReferenceDate(800'000'000)};
    // The "data" folder does not exist yet, so a test can tell whether anything was written.
    fs::path file = dir / "data" / "podcast-renders.json";

    // Each call builds a new store on the same file, standing for a fresh start.
    std::unique_ptr<PodcastRenderStore> open() { return std::make_unique<PodcastRenderStore>(main, clock, file); }
    void writeFile(const std::string& text) {
        // The folder is created first because the fixture's path starts without one.
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    Json readFile() const {
        // Assumes that the file exists and decodes, so it is called only after a write.
        auto bytes = platform::readFile(file);
        return *platform::decodeJson(platform::ByteView(*bytes));
    }
    // Compared before and after a reopen to show whether the file was rewritten.
    fs::file_time_type stamp() const { return fs::last_write_time(file); }
};

// A record with every member set and a non-zero position. Its audio path names no real file, so it
// is not playable.
PodcastRender readyRender() {
    PodcastRender r;
    r.state = State::ready;
    r.scriptText = "QUON: Hi\n\nNELL: Hello";
    r.audioURL = platform::Url::fromFilePath("/tmp/cache/x-podcast.caf");
    r.durationSec = 12.5;
    r.hostAVoiceID = "Puck";
    r.hostBVoiceID = "Charon";
    // The fraction .125 is exact in a double, so the value compares equal after the trip through a
    // JSON number.
    r.renderedAt = platform::Date::fromTimeIntervalSinceReferenceDate(781'234'567.125);
    r.playedThru = 3.25;
    return r;
}

TEST(PodcastRenderStoreDefaults, FileUnderTheApplicationDataFolder) {
    // XDG_DATA_HOME is set, so HOME plays no part in the path.
    platform::XdgDirs dirs(platform::Environment(std::map<std::string, std::string>{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}));
    EXPECT_EQ(PodcastRenderStore::defaultStorageURL(dirs), fs::path("/data/com.kelvatrum.Parlowen/podcast-renders.json"));
}

TEST_F(StoreFixture, NoFileMeansEmptyAndNothingWritten) {
    // With no file, load returns early, and nothing is under way, so nothing is persisted.
    auto store = open();
    EXPECT_TRUE(store->renders().empty());
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(StoreFixture, RecordsRoundTripWithAbsentOptionalsOmitted) {
    {
        auto store = open();
        store->set(readyRender(), kItem);
        PodcastRender fresh;
        fresh.state = State::generatingScript;
        store->set(fresh, kOther);
    }
    auto json = readFile();
    EXPECT_EQ(json[kItem.uuidString()]["renderedAt"].get<double>(), 781'234'567.125);
    EXPECT_EQ(json[kItem.uuidString()]["audioURL"], "file:///tmp/cache/x-podcast.caf");
    // A record without optionals writes only state and playedThru.
    EXPECT_EQ(json[kOther.uuidString()], (Json{{"state", "generatingScript"}, {"playedThru", 0.0}}));

    auto reopened = open();
    // Comparing every field shows that each member, the URL and the date included, survives the
    // file.
    EXPECT_EQ(reopened->render(kItem), readyRender());
    // The interrupted request is recovered as an error.
    EXPECT_EQ(reopened->render(kOther)->state, State::error);
}

TEST_F(StoreFixture, NullReadsAsMissingAndPlayedThruDefaultsToZero) {
    // The key is lower case and the members are null or missing. The record loads under the
    // canonical key, nulls read as unset, the integer duration reads as 4.0 and playedThru reads
    // as 0.
    writeFile(R"({"0a1b2c3d-4e5f-4061-8273-849506172839":{"state":"ready","scriptText":null,"error":null,"durationSec":4}})");
    auto store = open();
    auto render = store->render(kItem);
    ASSERT_TRUE(render);
    EXPECT_EQ(render->scriptText, std::nullopt);
    EXPECT_EQ(render->error, std::nullopt);
    EXPECT_EQ(render->durationSec, 4.0);
    EXPECT_EQ(render->playedThru, 0.0);
}

TEST_F(StoreFixture, TransitionSetsAndClearsTheError) {
    auto store = open();
    store->set(readyRender(), kItem);
    // The error text is kept for the error state and cleared by the move to ready.
    store->transition(kItem, State::error, "boom");
    EXPECT_EQ(store->render(kItem)->error, "boom");
    store->transition(kItem, State::ready);
    auto render = store->render(kItem);
    EXPECT_EQ(render->error, std::nullopt);
    EXPECT_EQ(render->scriptText, readyRender().scriptText);
    // Error without text: the state changes, the error stays unset and the file gets no "error"
    // member.
    store->transition(kItem, State::error);
    EXPECT_EQ(store->render(kItem)->state, State::error);
    EXPECT_EQ(store->render(kItem)->error, std::nullopt);
    EXPECT_FALSE(readFile()[kItem.uuidString()].contains("error"));
}

// A failure's text from a lower layer may hold broken UTF-8: the store is
// still written, the text repaired, and later changes reach the file too.
TEST_F(StoreFixture, BrokenTextIsSavedRepairedAndLaterChangesStillReachTheFile) {
    // Captures log lines to confirm that no write failed.
    platform::ScopedLogCapture log;
    auto store = open();
    store->set(readyRender(), kItem);
    store->set(readyRender(), kOther);
    // The bytes after "caf" are broken UTF-8; each broken sequence comes back as one U+FFFD.
    store->transition(kItem, State::error, "Audio render failed: HTTP 500: caf\xC3 \xFF");
    // A later change still reaches the file, so the repaired text did not stop later writes.
    store->updatePlayedThru(kOther, 7);
    EXPECT_FALSE(log->contains("persist failed"));
    EXPECT_EQ(readFile()[kOther.uuidString()]["playedThru"], 7.0);

    auto reopened = open();
    EXPECT_EQ(reopened->render(kItem)->error, "Audio render failed: HTTP 500: caf\uFFFD \uFFFD");
    EXPECT_EQ(reopened->render(kOther)->playedThru, 7);
}

// transition, updatePlayedThru and remove on a missing record return early: no file appears and
// the store logs nothing.
TEST_F(StoreFixture, OperationsWithoutARecordWriteNothing) {
    platform::ScopedLogCapture log;
    auto store = open();
    store->transition(kItem, State::error, "x");
    store->updatePlayedThru(kItem, 5);
    store->remove(kItem);
    EXPECT_TRUE(store->renders().empty());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(podcasttest::messagesOf(log, "podcast-store").empty());
}

TEST_F(StoreFixture, ChangesAreAnnouncedWrittenAndLogged) {
    platform::ScopedLogCapture log;
    auto store = open();
    std::vector<std::size_t> seen;
    // The subscription gets the current map first, then one map per change.
    auto sub = store->rendersStream().subscribe([&](const PodcastRenderStore::Renders& r) { seen.push_back(r.size()); });
    store->set(readyRender(), kItem);
    store->updatePlayedThru(kItem, 42);
    EXPECT_EQ(readFile()[kItem.uuidString()]["playedThru"], 42.0);
    store->transition(kItem, State::error, "x");
    store->remove(kItem);
    EXPECT_EQ(readFile(), Json::object());
    // The sizes are 0 for the empty map at subscribe, 1 after set, 1 after the position update, 1
    // after the error and 0 after remove.
    EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1, 1, 1, 0}));
    const auto id = kItem.uuidString();
    // updatePlayedThru is not logged, so only three lines appear.
    EXPECT_EQ(podcasttest::messagesOf(log, "podcast-store"),
              (std::vector<std::string>{"set: " + id + " state=ready", "state: " + id + " \u2192 error",
                                        "remove: " + id}));
}

TEST_F(StoreFixture, RecoveryRewritesOnceAndLeavesSettledRecords) {
    Json json = Json::object();
    // Two records under way, then three settled ones: ready, error and none.
    const auto states = {std::pair{"generatingScript", kItem}, std::pair{"rendering", kOther}};
    for (auto [state, id] : states) json[id.uuidString()] = Json{{"state", state}, {"scriptText", "s"}, {"playedThru", 1}};
    json["22222222-2222-4222-8222-222222222222"] = Json{{"state", "ready"}, {"playedThru", 2}};
    json["33333333-3333-4333-8333-333333333333"] = Json{{"state", "error"}, {"error", "old"}, {"playedThru", 0}};
    json["44444444-4444-4444-8444-444444444444"] = Json{{"state", "none"}, {"playedThru", 0}};
    writeFile(json.dump());

    platform::ScopedLogCapture log;
    auto store = open();
    auto renders = store->renders();
    for (auto id : {kItem, kOther}) {
        // Both records that were under way become errors with the retry message and keep their
        // script.
        EXPECT_EQ(renders[id.uuidString()].state, State::error);
        EXPECT_EQ(renders[id.uuidString()].error, "Render interrupted \u2014 tap to retry.");
        EXPECT_EQ(renders[id.uuidString()].scriptText, "s");
    }
    EXPECT_EQ(renders["22222222-2222-4222-8222-222222222222"].state, State::ready);
    EXPECT_EQ(renders["33333333-3333-4333-8333-333333333333"].error, "old");
    EXPECT_EQ(renders["44444444-4444-4444-8444-444444444444"].state, State::none);
    EXPECT_EQ(readFile()[kOther.uuidString()]["state"], "error");
    // Load logs all 5 records, and recovery counts only the 2 it changed.
    EXPECT_EQ(podcasttest::messagesOf(log, "podcast-store"),
              (std::vector<std::string>{"loaded 5 records from disk", "recovered 2 stuck render(s) from prior session"}));

    // A settled file is not rewritten.
    const auto before = stamp();
    log->clear();
    // The second open finds nothing under way, so it writes nothing and logs only the load.
    auto again = open();
    EXPECT_EQ(stamp(), before);
    EXPECT_EQ(podcasttest::messagesOf(log, "podcast-store"), std::vector<std::string>{"loaded 5 records from disk"});
}

// A podcast made again replaces a ready one; quitting before the new one is
// done must not cost the one the user had.
struct RequestUnderWay : StoreFixture {
    // The audio lives at a real path in the temporary directory, so the ready podcast is playable.
    fs::path audio = dir / "cache" / (kItem.uuidString() + "-podcast.caf");
    // Initialised after audio because members initialise in declaration order. The lambda creates
    // the file and points the record at it.
    PodcastRender ready = [this] {
        fs::create_directories(audio.parent_path());
        std::ofstream(audio) << "caf";
        auto r = readyRender();
        r.audioURL = platform::Url::fromFilePath(audio);
        return r;
    }();

    // What the coordinator stores as a new request moves on.
    void startAgain(PodcastRenderStore& store, State reached) {
        // A new request with new voices and no script or audio yet.
        PodcastRender request;
        request.state = State::generatingScript;
        request.hostAVoiceID = "Kore";
        request.hostBVoiceID = "Fenrir";
        // First set: the current record is ready, so it becomes the kept podcast.
        store.set(request, kItem);
        if (reached == State::rendering) {
            request.state = State::rendering;
            request.scriptText = "QUON: Again";
            // Second set: the current record is under way, so the kept podcast stays.
            store.set(request, kItem);
        }
    }
};

TEST_F(RequestUnderWay, AQuitDuringTheRequestGivesTheEarlierPodcastBack) {
    // Once with the quit during the script and once during rendering.
    for (State reached : {State::generatingScript, State::rendering}) {
        SCOPED_TRACE(std::string(rawValue(reached)));
        // Clears the folder so each pass starts without a file.
        fs::remove_all(file.parent_path());
        {
            auto store = open();
            store->set(ready, kItem);
            startAgain(*store, reached);
            EXPECT_EQ(store->render(kItem)->state, reached);
        }
        // The file holds the request as the record, with the ready podcast only inside "earlier".
        EXPECT_EQ(readFile()[kItem.uuidString()]["state"], std::string(rawValue(reached)));

        platform::ScopedLogCapture log;
        auto reopened = open();
        // The restart gives back the ready podcast whole, its position included.
        EXPECT_EQ(reopened->render(kItem), ready);
        EXPECT_EQ(podcasttest::messagesOf(log, "podcast-store"),
                  (std::vector<std::string>{"loaded 1 records from disk",
                                            "recovered: " + kItem.uuidString() + " the earlier podcast stays playable",
                                            "recovered 1 stuck render(s) from prior session"}));
        // Settled: the file holds the podcast alone.
        EXPECT_EQ(readFile()[kItem.uuidString()], ready.toJson());
    }
}

TEST_F(RequestUnderWay, WithoutTheEarlierFileTheQuitRequestIsAnErrorAsBefore) {
    {
        auto store = open();
        store->set(ready, kItem);
        startAgain(*store, State::rendering);
    }
    // Without its audio the kept podcast is not playable, so recovery falls back to the error.
    fs::remove(audio);
    auto reopened = open();
    const auto render = reopened->render(kItem);
    EXPECT_EQ(render->state, State::error);
    EXPECT_EQ(render->error, PodcastRenderStore::kInterruptedMessage);
    // The error keeps the request's own script, not the earlier podcast's.
    EXPECT_EQ(render->scriptText, "QUON: Again");
    // Recovery empties the kept podcasts before writing, so no "earlier" remains.
    EXPECT_FALSE(readFile()[kItem.uuidString()].contains("earlier"));
}

TEST_F(RequestUnderWay, TheEarlierPodcastIsKeptOnlyWhileTheRequestRuns) {
    auto store = open();
    store->set(ready, kItem);
    startAgain(*store, State::rendering);
    // With the request running, the file's "earlier" member equals the ready podcast's own JSON.
    EXPECT_EQ(readFile()[kItem.uuidString()]["earlier"], ready.toJson());
    // Ended by a failure, by success or by the item's deletion: nothing is kept.
    store->transition(kItem, State::error, "Audio render failed: x");
    EXPECT_FALSE(readFile()[kItem.uuidString()].contains("earlier"));
    // After the error nothing is ready, so the new request keeps nothing.
    startAgain(*store, State::rendering);  // from an error: nothing to keep
    EXPECT_FALSE(readFile()[kItem.uuidString()].contains("earlier"));
    store->set(ready, kItem);
    // Started from ready again, so the ready podcast is kept once more.
    startAgain(*store, State::generatingScript);
    auto made = ready;
    made.scriptText = "QUON: Again";
    // Storing the finished podcast ends the request, so only the new record is written.
    store->set(made, kItem);
    EXPECT_EQ(readFile()[kItem.uuidString()], made.toJson());
    startAgain(*store, State::generatingScript);
    // The record and its kept podcast both go; the next request finds no record and keeps nothing.
    store->remove(kItem);
    startAgain(*store, State::generatingScript);  // a request after the deletion
    EXPECT_FALSE(readFile()[kItem.uuidString()].contains("earlier"));
}

// Until the new podcast is ready the earlier one is the one to play: it is
// offered while the request runs, and the position it is played to is its
// own, on disk too (a quit then gives it back there).
TEST_F(RequestUnderWay, WhileTheRequestRunsTheEarlierPodcastIsOfferedAndTakesThePosition) {
    auto store = open();
    // No record at all, so nothing is offered.
    EXPECT_EQ(store->earlierPodcast(kItem), std::nullopt);
    store->set(ready, kItem);
    EXPECT_EQ(store->earlierPodcast(kItem), std::nullopt) << "no request runs";
    startAgain(*store, State::rendering);
    // Offered only once a request is under way.
    EXPECT_EQ(store->earlierPodcast(kItem), ready);

    // The position goes to the kept podcast, while the request's record stays at 0.
    store->updatePlayedThru(kItem, 9);
    EXPECT_EQ(store->earlierPodcast(kItem)->playedThru, 9);
    EXPECT_EQ(store->render(kItem)->playedThru, 0);
    EXPECT_EQ(readFile()[kItem.uuidString()]["earlier"]["playedThru"], 9);
    // A second store on the same file recovers the kept podcast at position 9.
    EXPECT_EQ(open()->render(kItem)->playedThru, 9);

    store->transition(kItem, State::error, "Audio render failed: x");
    EXPECT_EQ(store->earlierPodcast(kItem), std::nullopt);
    // After the request fails nothing is kept, so the position goes to the record itself.
    store->updatePlayedThru(kItem, 4);
    EXPECT_EQ(store->render(kItem)->playedThru, 4);
}

TEST_F(RequestUnderWay, AnUnreadableEarlierPodcastLeavesTheErrorAndKeepsTheFileBeside) {
    Json json = Json::object();
    // "done" is not a known state, so the earlier podcast cannot be read, though the record itself
    // can.
    json[kItem.uuidString()] = Json{{"state", "rendering"}, {"playedThru", 0}, {"earlier", Json{{"state", "done"}}}};
    writeFile(json.dump());
    auto store = open();
    EXPECT_EQ(store->render(kItem)->error, PodcastRenderStore::kInterruptedMessage);
    // Recovery writes during open, so the flagged file has already been moved aside.
    ASSERT_TRUE(store->movedAsideFile());
    // The moved file holds exactly what was written.
    EXPECT_EQ(*platform::decodeJson(platform::toString(*platform::readFile(*store->movedAsideFile()))), json);
}

// Two records of one item whose keys differ only in letter case: the one
// that can be played is kept, whichever comes first, and the file as read
// is kept beside before it is rewritten.
TEST_F(StoreFixture, RecordsWhoseKeysDifferOnlyInCaseKeepThePlayableOneAndTheFile) {
    // A real audio file for the playable record.
    const fs::path audio = dir / "cache" / (kItem.uuidString() + "-podcast.caf");
    fs::create_directories(audio.parent_path());
    std::ofstream(audio) << "caf";
    auto playable = readyRender();
    playable.audioURL = platform::Url::fromFilePath(audio);
    auto failed = playable;
    failed.state = State::error;
    failed.error = "Audio render failed: x";
    // readyRender's path names no file, so newer and older are both unplayable and differ only in
    // renderedAt, sixty seconds after and before the playable one.
    auto newer = readyRender();  // its file is gone
    newer.renderedAt = playable.renderedAt->addingTimeInterval(60);
    auto older = newer;
    older.renderedAt = playable.renderedAt->addingTimeInterval(-60);
    // Neither of these has a renderedAt, so both compare as minus infinity.
    auto none = PodcastRender{};
    auto failedUnrendered = PodcastRender{};
    failedUnrendered.state = State::error;
    failedUnrendered.error = "Queue item no longer exists";

    // Two spellings of one identifier, so the file gets both keys.
    const std::string lower = platform::text::lowercased(kItem.uuidString());
    const std::string upper = kItem.uuidString();
    struct Case {
        const char* what;
        PodcastRender first, second, kept;
    };
    const Case cases[] = {
        {"playable first", playable, failed, playable},
        {"playable second", failed, playable, playable},
        {"neither playable: rendered last", older, newer, newer},
        {"neither playable nor rendered: read first", none, failedUnrendered, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(file.parent_path());
        // The lower-case key is written first, each followed by the JSON of its case member.
        const std::string original =
            "{\"" + lower + "\":" + c.first.toJson().dump() + ",\"" + upper + "\":" + c.second.toJson().dump() + "}";
        writeFile(original);
        platform::ScopedLogCapture log;
        auto store = open();
        // One record remains, whichever key won.
        EXPECT_EQ(store->renders().size(), 1u);
        EXPECT_EQ(store->render(kItem), c.kept);
        EXPECT_TRUE(log->contains("load: records " + lower + " and " + upper + " are of one item",
                                  platform::LogLevel::error));
        // This change is the first write, which moves the file as read aside.
        store->updatePlayedThru(kItem, 1);
        ASSERT_TRUE(store->movedAsideFile());
        EXPECT_EQ(platform::toString(*platform::readFile(*store->movedAsideFile())), original);
    }
    // Choosing one record does not delete the audio file.
    EXPECT_TRUE(fs::exists(audio));
}

TEST_F(StoreFixture, ABadRecordIsSkippedAndTheFileKeptBesideBeforeTheFirstWrite) {
    // A record missing "state", one whose state differs from a known one only in case, and one
    // with a text duration.
    for (const char* bad : {R"({"playedThru":1})", R"({"state":"Ready"})", R"({"state":"ready","durationSec":"long"})"}) {
        SCOPED_TRACE(bad);
        fs::remove_all(dir / "data");
        const std::string original = "{\"" + kItem.uuidString() + "\":{\"state\":\"ready\",\"playedThru\":7}," + "\"" +
                                     kOther.uuidString() + "\":" + bad + ",\"" + kThird.uuidString() +
                                     "\":{\"state\":\"error\",\"error\":\"e\",\"playedThru\":0}}";
        writeFile(original);
        platform::ScopedLogCapture log;
        auto store = open();
        // The two good records remain.
        EXPECT_EQ(store->renders().size(), 2u);
        EXPECT_EQ(store->render(kItem)->playedThru, 7);
        EXPECT_TRUE(log->contains("load failed: record " + kOther.uuidString(), platform::LogLevel::error));
        // Nothing is written until a change.
        EXPECT_EQ(fs::directory_iterator(dir / "data") == fs::directory_iterator(), false);
        EXPECT_FALSE(store->movedAsideFile());

        store->updatePlayedThru(kItem, 8);
        ASSERT_TRUE(store->movedAsideFile());
        // The file name plus the suffix built from the fixed clock's time.
        EXPECT_EQ(store->movedAsideFile()->filename().string(), "podcast-renders.json.corrupt-20260509T061320Z");
        auto kept = platform::readFile(*store->movedAsideFile());
        EXPECT_EQ(std::string(kept->begin(), kept->end()), original);
        // The rewritten file holds only the two records that loaded.
        EXPECT_EQ(readFile().size(), 2u);
        EXPECT_EQ(readFile()[kItem.uuidString()]["playedThru"], 8.0);
    }
}

TEST_F(StoreFixture, AnUndecodableFileIsKeptBesideBeforeTheFirstWrite) {
    // Each text yields no records and flags the file.
    const std::string texts[] = {
        "[not json",
        // Once a stack overflow while reading.
        R"({"a":)" + std::string(70000, '[') + std::string(70000, ']') + R"(,"b":0})",
        // Once read up to the NUL, the rest lost at the next write.
        std::string("{}") + '\0' + R"({"11111111-2222-4333-8444-555555555555":{}})",
    };
    for (const auto& text : texts) {
        fs::remove_all(file.parent_path());
        writeFile(text);
        auto store = open();
        EXPECT_TRUE(store->renders().empty());
        // set() makes the first write, so the file is moved aside before it.
        store->set(readyRender(), kItem);
        ASSERT_TRUE(store->movedAsideFile());
        auto kept = platform::readFile(*store->movedAsideFile());
        EXPECT_TRUE(std::string(kept->begin(), kept->end()) == text);
        // The new file holds only the record just set.
        EXPECT_EQ(readFile().size(), 1u);
    }
}

TEST(PodcastRenderRecord, MapsToACloudRecordWithoutThePlayPosition) {
    testsupport::TempDir dir;
    auto render = readyRender();
    const auto zone = platform::CloudZoneID{"Podcasts", "__defaultOwner__"};
    // readyRender's audio file does not exist, so no asset is attached.
    auto withoutFile = render.toRecord(kItem, zone);
    EXPECT_EQ(withoutFile.recordType(), "PodcastRender");
    EXPECT_EQ(withoutFile.recordID(), (platform::CloudRecordID{kItem.uuidString(), zone}));
    // Every set optional plus itemID and state, with neither "audio" nor playedThru among them.
    EXPECT_EQ(withoutFile.allKeys(), (std::vector<std::string>{"durationSec", "hostAVoiceID", "hostBVoiceID",
                                                               "itemID", "renderedAt", "scriptText", "state"}));

    std::ofstream(dir / "a.caf") << "audio";
    // With a real file the asset is attached.
    render.audioURL = platform::Url::fromFilePath(dir / "a.caf");
    auto record = render.toRecord(kItem, zone);
    ASSERT_TRUE(record.asset("audio"));
    auto back = PodcastRender::fromRecord(record);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, kItem);
    // The cloud record carries no position, so the round trip gives 0.
    render.playedThru = 0;
    EXPECT_EQ(back->second, render);
}

TEST(PodcastRenderRecord, RejectsForeignRecords) {
    auto good = readyRender().toRecord(kItem, platform::CloudZoneID::defaultZone());
    // The same values under another record type.
    auto otherType = platform::CloudRecord("QueueItem", good.recordID());
    for (const auto& [key, value] : good.values()) otherType.set(key, value);
    // A name that is not an identifier.
    auto badName = platform::CloudRecord("PodcastRender", {"not-a-uuid", {}});
    badName.set("state", std::string("ready"));
    auto badState = good;
    // Unknown state text.
    badState.set("state", std::string("done"));
    auto numericState = good;
    // A state stored as a number is not read as text, so the record is rejected.
    numericState.set("state", 3.0);
    for (const auto* record : {&otherType, &badName, &badState, &numericState})
        EXPECT_FALSE(PodcastRender::fromRecord(*record)) << record->recordType() << " " << record->recordName();
    // The unchanged record is still accepted.
    EXPECT_TRUE(PodcastRender::fromRecord(good));
}

}  // namespace
}  // namespace parlowen
