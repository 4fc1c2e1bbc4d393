/*
 * Tests for the JSON-file defaults store, each on its own temporary folder with captured logs.
 * Values of every type must survive a reopen, and the file must hold one type-tagged entry per
 * key, indented as the JSON library indents it. Changes written by a second store on the same file
 * must reach the first as external notifications. Unreadable or partly bad files must be moved
 * aside byte for byte before anything is written in their place. Path tests check how a domain
 * name maps to a file under the config home.
 */
#include "platform/defaults/JsonFileUserDefaults.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/log/CaptureSink.h"
#include "platform/testsupport/TempHome.h"
#include "platform/values/Files.h"
#include "platform/values/Json.h"

namespace {

namespace fs = std::filesystem;
using platform::Bytes;
using platform::Date;
using platform::DefaultsArray;
using platform::DefaultsChange;
using platform::DefaultsDictionary;
using platform::DefaultsValue;
using platform::JsonFileUserDefaults;

// Binary mode, so NUL bytes and invalid UTF-8 in a moved-aside copy compare byte for byte with
// what was written.
std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// An ASSERT failing inside a void helper ends only this helper, not the calling test.
void writeText(const fs::path& p, std::string_view text) { ASSERT_TRUE(platform::writeFileAtomically(p, text)); }

// Sorted so listings compare with fixed vectors, and so a copy named defaults.json.corrupt-… sorts
// after defaults.json, which it extends.
std::vector<std::string> folderEntries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The store file sits in a subfolder that no test creates beforehand, so the first write has to
// make it.
class JsonFileUserDefaultsTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    fs::path file = dir / "com.kelvatrum.Parlowen" / "defaults.json";
    // Lets tests demand that a clean run logs nothing and that a corrupt file logs an error.
    platform::ScopedLogCapture logs;
};

TEST_F(JsonFileUserDefaultsTest, EveryTypeSurvivesAReopen) {
    // Each entry probes one edge of the encoding: int64 limits, a float that must not turn into a
    // double, a denormal, NaN and infinity written as texts, quotes and control characters, a date
    // before the reference date, empty values and nested containers.
    const DefaultsDictionary values{
        {"flag", true},
        {"off", false},
        {"count", std::int64_t{-3}},
        {"int64 max", std::numeric_limits<std::int64_t>::max()},
        {"int64 min", std::numeric_limits<std::int64_t>::min()},
        {"rate", 0.1f},  // stays a float, and the same float
        {"ratio", 0.1},  // stays a double
        {"tiny float", std::numeric_limits<float>::denorm_min()},
        {"nan", std::numeric_limits<double>::quiet_NaN()},
        {"minus infinity", -std::numeric_limits<float>::infinity()},
        {"text", "Grüße \"quoted\"\nnew line"},
        {"empty text", ""},
        {"seen", Date::fromTimeIntervalSinceReferenceDate(760123456.789)},
        {"before 2001", Date::fromTimeIntervalSinceReferenceDate(-86400.5)},
        {"blob", Bytes{0x22, 0x68, 0x75, 0x64, 0x22, 0x00, 0xff}},
        {"empty blob", Bytes{}},
        {"list", DefaultsArray{"a", 1, 2.5f, DefaultsArray{}, DefaultsDictionary{{"deep", Bytes{1}}}}},
        {"map", DefaultsDictionary{{"when", Date::fromTimeIntervalSinceReferenceDate(1)}, {"n", 0.0}}},
        {"empty map", DefaultsDictionary{}},
        {"key \"quoted\"\tand tabbed", 1},
    };
    {
        // One set per key rewrites the whole file each time; the last write holds every value, and
        // the store is gone before the file is reopened.
        JsonFileUserDefaults store(file);
        for (const auto& [key, value] : values) store.set(key, value);
    }
    // Written member by member, the file reads as the JSON library itself indents it.
    const auto text = readText(file);
    // encodeFile builds the text by hand; ordered_json keeps member order, so a re-dump at indent
    // 2 plus the final newline must give the same bytes.
    EXPECT_EQ(text, nlohmann::ordered_json::parse(text).dump(2) + "\n");
    JsonFileUserDefaults reopened(file);
    EXPECT_EQ(reopened.keys().size(), values.size());
    for (const auto& [key, value] : values) {
        auto read = reopened.object(key);
        ASSERT_TRUE(read.has_value()) << key;
        EXPECT_EQ(read->type(), value.type()) << key;
        // The NaN entry passes only if DefaultsValue equality treats NaN as equal to NaN.
        EXPECT_TRUE(*read == value) << key;
    }
    // The tag decides the typed read: a float-tagged value reads as float, while a double-tagged
    // 0.1 is refused as a float rather than narrowed.
    EXPECT_EQ(reopened.readFloat("rate").value(), 0.1f);
    EXPECT_TRUE(reopened.readFloat("ratio").isWrongType());
    EXPECT_EQ(reopened.readDouble("ratio").value(), 0.1);
    EXPECT_TRUE(logs->lines().empty());
}

// Pins the exact layout: 0.5 and the date stay numbers, NaN becomes the text nan under the double
// tag, bytes become base64.
TEST_F(JsonFileUserDefaultsTest, FileHoldsOneTypeTaggedEntryPerKey) {
    JsonFileUserDefaults store(file);
    store.set("hasCompletedFirstRun", true);
    store.set("readAloudRate", 0.5f);
    store.set("lastQuonReportOpenedAt", Date::fromTimeIntervalSinceReferenceDate(760000000));
    store.set("liveDisplayMode", Bytes{0x22, 0x68, 0x75, 0x64, 0x22});
    store.set("launches", 3);
    store.set("nan", std::numeric_limits<double>::quiet_NaN());

    // Parsed with the unordered json type, so member order plays no part in the comparison.
    auto json = nlohmann::json::parse(readText(file));
    EXPECT_EQ(json, nlohmann::json::parse(R"({
        "hasCompletedFirstRun": {"bool": true},
        "readAloudRate": {"float": 0.5},
        "lastQuonReportOpenedAt": {"date": 760000000.0},
        "liveDisplayMode": {"data": "Imh1ZCI="},
        "launches": {"integer": 3},
        "nan": {"double": "nan"}
    })"));
}

TEST_F(JsonFileUserDefaultsTest, RemoveDomainRemovesTheFile) {
    {
        JsonFileUserDefaults store(file);
        store.set("a", 1);
        store.set("b", "x");
        store.remove("a");
        EXPECT_EQ(nlohmann::json::parse(readText(file)), nlohmann::json::parse(R"({"b":{"string":"x"}})"));
        // Deleting the file empties the domain; a second call finds no file, and
        // std::filesystem::remove with an error code reports no error for a missing path.
        store.removeDomain();
        EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_TRUE(store.keys().empty());
        store.removeDomain();  // already gone
        EXPECT_FALSE(std::filesystem::exists(file));
        // A later set makes a new file holding only the new key.
        store.set("after", true);
        EXPECT_EQ(nlohmann::json::parse(readText(file)), nlohmann::json::parse(R"({"after":{"bool":true}})"));
        store.removeDomain();
    }
    EXPECT_FALSE(std::filesystem::exists(file));
    // A fresh store on a missing file starts empty.
    EXPECT_TRUE(JsonFileUserDefaults(file).keys().empty());
}

// Twenty sets, a remove, a domain removal and one more set must leave only the final file, with no
// temporary left from the atomic writes.
TEST_F(JsonFileUserDefaultsTest, WritesLeaveNoTemporaryFiles) {
    JsonFileUserDefaults store(file);
    for (int i = 0; i < 20; ++i) store.set(fmt::format("k{}", i), i);
    store.remove("k3");
    store.removeDomain();
    store.set("last", true);
    EXPECT_EQ(folderEntries(file.parent_path()), std::vector<std::string>{"defaults.json"});
}

TEST_F(JsonFileUserDefaultsTest, ChangesMadeByAnotherProcessArePickedUpAndNotified) {
    JsonFileUserDefaults store(file);
    store.set("kept", 1);
    store.set("changed", "old");
    store.set("gone", true);
    std::vector<DefaultsChange> seen;
    // The token keeps the subscription alive for the rest of the test.
    auto token = store.onChange([&](const DefaultsChange& c) { seen.push_back(c); });

    // Another process (here a second store on the same file) rewrites it.
    {
        // The second store rewrites the file, so its stamp no longer matches what the first store
        // last saw.
        JsonFileUserDefaults other(file);
        other.set("changed", "new");
        other.remove("gone");
        other.set("added", 2.5f);
    }
    // This read triggers the reload; all three edits arrive as one external change listing added,
    // changed and gone.
    EXPECT_EQ(store.stringForKey("changed"), "new");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].external);
    EXPECT_EQ(seen[0].keys, (std::vector<std::string>{"added", "changed", "gone"}));
    EXPECT_EQ(store.readFloat("added").value(), 2.5f);

    // A write of ours after someone else's change keeps their change.
    writeText(file, R"({"kept":{"integer":1},"changed":{"string":"new"},"theirs":{"bool":true}})");
    store.set("ours", 7);
    EXPECT_TRUE(JsonFileUserDefaults(file).readBool("theirs").valueOr(false));
    EXPECT_EQ(JsonFileUserDefaults(file).integerForKey("ours"), 7);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[1].external);
    EXPECT_EQ(seen[1].keys, (std::vector<std::string>{"added", "theirs"}));
    EXPECT_FALSE(seen[2].external);
    EXPECT_EQ(seen[2].keys, std::vector<std::string>{"ours"});

    // The file deleted from outside: the domain is empty.
    fs::remove(file);
    // reload forces a read; the missing file gives an empty domain, and every key still held is
    // reported as changed.
    store.reload();
    EXPECT_TRUE(store.keys().empty());
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[3].keys, (std::vector<std::string>{"changed", "kept", "ours", "theirs"}));
    EXPECT_TRUE(logs->lines().empty());
}

// A one-byte overwrite keeps inode and size, so only the file times or, while the file is recent,
// the content comparison can reveal it.
TEST_F(JsonFileUserDefaultsTest, InPlaceEditOfTheSameFileIsNoticed) {
    JsonFileUserDefaults store(file);
    store.set("n", 1);
    // Same inode, same size: only the times differ (and the content).
    {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(f)), {});
        // The first 1 in the file is the value of n, since neither the key nor the tag text holds
        // a digit.
        auto pos = text.find("1");
        f.seekp(static_cast<std::streamoff>(pos));
        f << "2";
    }
    EXPECT_EQ(store.integerForKey("n"), 2);
}

TEST_F(JsonFileUserDefaultsTest, AnUnreadableFileIsMovedAsideNotOverwritten) {
    const std::string garbage = "{\"hasCompletedFirstRun\": {\"bool\": tru";
    writeText(file, garbage);
    JsonFileUserDefaults store(file);
    // The constructor has already moved the file aside, so the store starts empty.
    EXPECT_TRUE(store.keys().empty());

    auto entries = folderEntries(file.parent_path());
    ASSERT_EQ(entries.size(), 1u);
    // The copy keeps the file name with a corrupt- suffix added.
    EXPECT_TRUE(entries[0].starts_with("defaults.json.corrupt-")) << entries[0];
    fs::path aside = file.parent_path() / entries[0];
    EXPECT_EQ(readText(aside), garbage);
    EXPECT_TRUE(logs->contains("defaults file unreadable", platform::LogLevel::error));

    // The first write makes a new file and leaves the copy untouched.
    store.set("fresh", true);
    EXPECT_EQ(readText(aside), garbage);
    EXPECT_TRUE(JsonFileUserDefaults(file).boolForKey("fresh"));
}

TEST_F(JsonFileUserDefaultsTest, UnreadableContentOfEveryKind) {
    using namespace std::string_literals;
    auto repeat = [](std::string_view piece, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += piece;
        return out;
    };
    // Each content must fail as a whole: the wrong top-level type, no text, invalid UTF-8, nesting
    // beyond the reader's depth limit, tagged nesting beyond it, and NUL bytes inside or after the
    // object.
    const std::pair<std::string, std::string> cases[] = {
        {"not an object", "[1,2]"},
        {"empty file", ""},
        {"invalid UTF-8", "{\"a\":{\"string\":\"\xff\"}}"},
        // Once ended every start in a stack overflow, before anything was moved aside.
        {"deep JSON", "{\"a\":" + std::string(70000, '[') + std::string(70000, ']') + ",\"b\":0}"},
        {"deep tagged arrays",
         "{\"a\":" + repeat("{\"array\":[", 20000) + "{\"bool\":true}" + repeat("]}", 20000) + "}"},
        // Read up to the NUL, the rest was lost at the next write.
        {"text after a NUL", "{\"a\":{\"integer\":1}}\0{\"b\":{\"integer\":2}}"s},
        {"NUL after the object", "{\"a\":{\"integer\":1}}\n\0"s},
    };
    for (const auto& [name, content] : cases) {
        // A folder per case keeps the entry count per case.
        testsupport::TempDir local;
        fs::path f = local / "defaults.json";
        writeText(f, content);
        JsonFileUserDefaults store(f);
        EXPECT_TRUE(store.keys().empty()) << name;
        // Nothing usable came in and nothing was held, so no file is written back in its place.
        EXPECT_FALSE(fs::exists(f)) << name;
        const auto entries = folderEntries(local.path());
        EXPECT_EQ(entries.size(), 1u) << name;
        if (!entries.empty()) {
            EXPECT_TRUE(readText(local / entries[0]) == content) << name;  // kept byte for byte
        }
    }
}

TEST_F(JsonFileUserDefaultsTest, TaggedValuesNestedUpToTheLimitStillLoad) {
    // Each level of a stored array takes two levels of JSON, under the file's object and the tag's.
    const int levels = (platform::kMaxJsonDepth - 2) / 2;
    std::string content = "{\"a\":";
    for (int i = 0; i < levels; ++i) content += "{\"array\":[";
    content += "{\"integer\":7}";
    for (int i = 0; i < levels; ++i) content += "]}";
    content += "}";
    writeText(file, content);
    JsonFileUserDefaults store(file);
    ASSERT_EQ(store.keys(), std::vector<std::string>{"a"});
    auto value = store.object("a");
    // Unwraps one single-element array per level; inner is copied out first because value owns the
    // array it came from.
    for (int i = 0; i < levels; ++i) {
        ASSERT_TRUE(value && value->get<DefaultsArray>() && value->get<DefaultsArray>()->size() == 1) << i;
        DefaultsValue inner = value->get<DefaultsArray>()->front();
        value = std::move(inner);
    }
    ASSERT_TRUE(value && value->get<std::int64_t>());
    EXPECT_EQ(*value->get<std::int64_t>(), 7);
    // No corrupt copy appears: content at the limit loads cleanly.
    EXPECT_EQ(folderEntries(file.parent_path()), std::vector<std::string>{"defaults.json"});
}

TEST_F(JsonFileUserDefaultsTest, BadEntriesAreDroppedOnlyAfterTheFileIsKept) {
    // Four entries are bad: an unknown tag, base64 that fails to decode, an integer beyond int64,
    // and a non-integer inside an array. The integer written as 5.0 is accepted.
    const std::string content = R"({"good":{"bool":true},"unknown":{"colour":"red"},"badData":{"data":"!!"},)"
                                R"("tooBig":{"integer":18446744073709551615},"nested":{"array":[{"integer":"x"}]},)"
                                R"("alsoGood":{"integer":5.0}})";
    writeText(file, content);
    JsonFileUserDefaults store(file);
    EXPECT_EQ(store.keys(), (std::vector<std::string>{"alsoGood", "good"}));
    EXPECT_EQ(store.readInteger("alsoGood").value(), 5);

    auto entries = folderEntries(file.parent_path());
    // The rewritten file and the copy; sorting puts the copy second.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(readText(file.parent_path() / entries[1]), content);
    EXPECT_EQ(nlohmann::json::parse(readText(file)),
              nlohmann::json::parse(R"({"alsoGood":{"integer":5},"good":{"bool":true}})"));
    // One log line names every bad key, the reasons joined by semicolons.
    auto line = logs->find("defaults file unreadable");
    ASSERT_TRUE(line.has_value());
    for (const char* key : {"unknown", "badData", "tooBig", "nested"})
        EXPECT_NE(line->message.find(key), std::string::npos) << key;
}

TEST_F(JsonFileUserDefaultsTest, CorruptionWhileRunningKeepsTheValuesHeld) {
    JsonFileUserDefaults store(file);
    store.set("kept", 1);
    std::vector<DefaultsChange> seen;
    auto token = store.onChange([&](const DefaultsChange& c) { seen.push_back(c); });
    writeText(file, "garbage");
    // The read sees a new stamp, finds garbage, moves it aside and writes the held values back;
    // nothing changed, so nobody is notified.
    EXPECT_EQ(store.integerForKey("kept"), 1);
    EXPECT_TRUE(seen.empty());
    // The held values are back on disk; the garbage is kept beside them.
    EXPECT_EQ(JsonFileUserDefaults(file).integerForKey("kept"), 1);
    // The rewritten file and the moved-aside garbage.
    EXPECT_EQ(folderEntries(file.parent_path()).size(), 2u);
}

TEST_F(JsonFileUserDefaultsTest, ConcurrentWritersLoseNoKey) {
    // Four threads share one store; its mutex keeps each load, insert and write together, so every
    // set sees the others' keys and all 100 survive.
    JsonFileUserDefaults store(file);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) store.set(fmt::format("t{}-{}", t, i), i);
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(JsonFileUserDefaults(file).keys().size(), 100u);
}

TEST(JsonFileUserDefaultsPaths, DomainsMapToFilesInTheApplicationFolder) {
    using Vars = std::map<std::string, std::string>;
    // With XDG_CONFIG_HOME set, it is the base folder.
    platform::XdgDirs dirs(platform::Environment(Vars{{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "/cfg"}}));
    EXPECT_EQ(JsonFileUserDefaults::pathForDomain(dirs, "com.kelvatrum.Parlowen"),
              fs::path("/cfg/com.kelvatrum.Parlowen/defaults.json"));
    EXPECT_EQ(JsonFileUserDefaults::pathForDomain(dirs, "com.kelvatrum.Parlowen.MacShareExtension"),
              fs::path("/cfg/com.kelvatrum.Parlowen/com.kelvatrum.Parlowen.MacShareExtension.json"));
    // Slashes become underscores, so the whole domain stays one file name inside the folder; the
    // dots remain as part of that name.
    EXPECT_EQ(JsonFileUserDefaults::pathForDomain(dirs, "../../etc/passwd"),
              fs::path("/cfg/com.kelvatrum.Parlowen/.._.._etc_passwd.json"));
    // Without XDG_CONFIG_HOME the base is HOME/.config.
    platform::XdgDirs noConfig(platform::Environment(Vars{{"HOME", "/home/ann"}}));
    EXPECT_EQ(JsonFileUserDefaults::pathForDomain(noConfig, "com.kelvatrum.Parlowen"),
              fs::path("/home/ann/.config/com.kelvatrum.Parlowen/defaults.json"));
}

TEST(JsonFileUserDefaultsPaths, FactoryStoreWritesUnderTheConfigHome) {
    testsupport::TempDir root;
    platform::XdgDirs dirs(platform::Environment(std::map<std::string, std::string>{
        {"HOME", root.path().string()}, {"XDG_CONFIG_HOME", (root / "config").string()}}));
    // The factory must create the folder and the file on the first set.
    auto store = JsonFileUserDefaults::forDomain(dirs, "com.kelvatrum.Parlowen");
    store->set("hideMenuBarIcon", false);
    EXPECT_TRUE(fs::exists(root / "config/com.kelvatrum.Parlowen/defaults.json"));
}

}  // namespace
