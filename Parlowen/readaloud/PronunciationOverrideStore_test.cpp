/*
 * Tests the pronunciation override store against fake user defaults. Entries live as a JSON array
 * under one key, and each effective change rewrites it. A map from lower-cased words to IPA is
 * handed to a callback at construction and after each change. The tests cover case-insensitive
 * upserts, keeping that map in step with adds, updates and removals, loading without writing, and
 * skipping malformed entries while writing unreadable ones back in place. They also cover setting
 * unreadable data aside on the first change, and the stream of entry lists.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Parlowen/readaloud/PronunciationOverrideStore.h"
#include "Parlowen/readaloud/RespellingToIPA.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/log/CaptureSink.h"
#include "platform/text/Unicode.h"

namespace parlowen {
namespace {

using platform::Uuid;

// Fixed ids let the tests write stored JSON by hand. kB is in upper case, so a lower-case spelling
// of it must parse to the same value.
const Uuid kA = *Uuid::fromString("11111111-2222-3333-4444-555555555555");
const Uuid kB = *Uuid::fromString("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");

class PronunciationStoreTest : public ::testing::Test {
protected:
    // The callback keeps the latest map and counts hand-overs; construction already counts one.
    std::unique_ptr<PronunciationOverrideStore> makeStore() {
        auto store = std::make_unique<PronunciationOverrideStore>(
            defaults_, [this](const PronunciationIPAMap& map) {
                phonemizerMap_ = map;
                ++handOvers_;
            });
        return store;
    }

    void storeRaw(const std::string& json) {
        defaults_.set(PronunciationOverrideStore::kDefaultsKey, platform::toBytes(json));
    }
    std::string storedJson() const {
        auto data = defaults_.readData(PronunciationOverrideStore::kDefaultsKey);
        return data ? platform::toString(data.value()) : std::string("<none>");
    }
    // What the stored data decodes to (the same format the phonemizer reads).
    std::vector<PronunciationOverride> storedEntries() const {
        auto data = defaults_.readData(PronunciationOverrideStore::kDefaultsKey);
        if (!data) return {};
        auto decoded = decodePronunciationOverrides(data.value());
        return decoded ? decoded->entries : std::vector<PronunciationOverride>{};
    }
    // The invariants that hold after every operation.
    void expectConsistent(const PronunciationOverrideStore& store) {
        EXPECT_EQ(phonemizerMap_, store.ipaCache());
        EXPECT_EQ(storedEntries(), store.entries());
    }

    platform::FakeUserDefaults defaults_;
    PronunciationIPAMap phonemizerMap_;
    int handOvers_ = 0;
};

TEST_F(PronunciationStoreTest, CaseInsensitiveUpsertKeepsTheIdAndWritesExactJson) {
    auto store = makeStore();
    EXPECT_EQ(handOvers_, 1) << "the map is handed over at start";
    store->addOrUpdate("Kubernetes", "koo-ber-NET-eez");
    ASSERT_EQ(store->entries().size(), 1u);
    Uuid id = store->entries()[0].id;
    expectConsistent(*store);

    // A word differing only in case updates the existing entry. The id is kept, the word and
    // respelling take the new values, and the map key is the lower-cased word.
    store->addOrUpdate("KUBERNETES", "koo-ber-NAY-teez");
    ASSERT_EQ(store->entries().size(), 1u);
    EXPECT_EQ(store->entries()[0], (PronunciationOverride{id, "KUBERNETES", "koo-ber-NAY-teez"}));
    EXPECT_EQ(store->ipaCache(),
              (PronunciationIPAMap{{"kubernetes", respellingToIPA("koo-ber-NAY-teez")}}));
    // Keys are written in the order id, word, respelling, with no spaces and an upper-case id.
    EXPECT_EQ(storedJson(), "[{\"id\":\"" + id.uuidString() +
                                "\",\"word\":\"KUBERNETES\",\"respelling\":\"koo-ber-NAY-teez\"}]");
    EXPECT_EQ(id.uuidString(), platform::text::uppercased(id.uuidString()));
    expectConsistent(*store);
    // The start plus two changes gives three hand-overs.
    EXPECT_EQ(handOvers_, 3);
}

TEST_F(PronunciationStoreTest, TheMapFollowsEveryOperation) {
    auto store = makeStore();
    store->addOrUpdate("Nginx", "EN-jin-ex");
    store->addOrUpdate("dash", "---");  // converts to nothing: listed, but not in the map
    expectConsistent(*store);
    EXPECT_EQ(store->entries().size(), 2u);
    EXPECT_FALSE(store->ipaCache().contains("dash"));
    EXPECT_TRUE(store->ipaCache().contains("nginx"));

    store->addOrUpdate("dash", "DASH");
    expectConsistent(*store);
    EXPECT_EQ(store->ipaCache().at("dash"), "\u02C8d\u00E6\u0283");
    store->addOrUpdate("nginx", "-");  // updated to an empty IPA: leaves the map
    expectConsistent(*store);
    EXPECT_FALSE(store->ipaCache().contains("nginx"));

    // Entries keep insertion order, so index 1 is "dash". After its removal the map is empty,
    // because "nginx" now converts to nothing.
    store->remove(store->entries()[1].id);
    expectConsistent(*store);
    EXPECT_EQ(store->entries().size(), 1u);
    EXPECT_TRUE(store->ipaCache().empty());

    // Two entries whose words match once case is ignored.
    store->setEntries({{kA, "Zoe", "ZOH-ee"}, {kB, "ZOE", "zoh"}});
    expectConsistent(*store);
    EXPECT_EQ(store->ipaCache(), (PronunciationIPAMap{{"zoe", "zo\u028A"}})) << "the later entry wins";
}

TEST_F(PronunciationStoreTest, RemovingAnUnknownIdWritesNothing) {
    auto store = makeStore();
    store->addOrUpdate("a", "AY");
    // Counts are taken before the remove so that any write or hand-over would show.
    int writes = defaults_.writeCount();
    int handOvers = handOvers_;
    store->remove(kB);
    EXPECT_EQ(defaults_.writeCount(), writes);
    EXPECT_EQ(handOvers_, handOvers);
    EXPECT_EQ(store->entries().size(), 1u);
}

TEST_F(PronunciationStoreTest, RemoveDropsTheWordUntilTheNextFullRebuild) {
    // Two entries with one word in different case can only come from elsewhere.
    storeRaw("[{\"id\":\"" + kA.uuidString() + "\",\"word\":\"Zoe\",\"respelling\":\"ZOH-ee\"},"
             "{\"id\":\"" + kB.uuidString() + "\",\"word\":\"zoe\",\"respelling\":\"zoh\"}]");
    auto store = makeStore();
    EXPECT_EQ(store->ipaCache().at("zoe"), "zo\u028A");
    // Removing kA drops "zoe" from the map even though kB still has that word.
    store->remove(kA);
    EXPECT_FALSE(store->ipaCache().contains("zoe"));
    expectConsistent(*store);
    // Setting the same list again rebuilds the map from every entry, which brings kB's IPA back.
    store->setEntries(store->entries());
    EXPECT_EQ(store->ipaCache().at("zoe"), "zo\u028A");
    expectConsistent(*store);
}

TEST_F(PronunciationStoreTest, LoadingWritesNothingAndAcceptsLowerCaseIds) {
    // A lower-case id in stored data.
    std::string json = "[{\"id\":\"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee\",\"word\":\"Zoe\",\"respelling\":\"ZOH-ee\"}]";
    storeRaw(json);
    int writes = defaults_.writeCount();
    auto store = makeStore();
    // Loading must not rewrite the data, so the stored text stays the same byte for byte.
    EXPECT_EQ(defaults_.writeCount(), writes);
    EXPECT_EQ(storedJson(), json);
    ASSERT_EQ(store->entries().size(), 1u);
    EXPECT_EQ(store->entries()[0].id, kB);
    EXPECT_EQ(phonemizerMap_, (PronunciationIPAMap{{"zoe", "\u02C8zo\u028Ai"}}));
}

TEST_F(PronunciationStoreTest, OneMalformedEntryCostsOnlyItself) {
    platform::ScopedLogCapture capture;
    // Of six array items, four are unusable: a missing respelling, a non-UUID id, a numeric word
    // and a bare string. The item with an extra key is still read, hence count=4 in the log.
    storeRaw("[{\"id\":\"" + kA.uuidString() + "\",\"word\":\"Zoe\",\"respelling\":\"ZOH-ee\"},"
             "{\"id\":\"" + kB.uuidString() + "\",\"word\":\"nginx\"},"
             "{\"id\":\"not-a-uuid\",\"word\":\"x\",\"respelling\":\"x\"},"
             "{\"id\":\"" + kB.uuidString() + "\",\"word\":7,\"respelling\":\"x\"},"
             "\"stray\","
             "{\"id\":\"" + kB.uuidString() + "\",\"word\":\"Linux\",\"respelling\":\"LIN-ux\",\"extra\":1}]");
    auto store = makeStore();
    ASSERT_EQ(store->entries().size(), 2u);
    EXPECT_EQ(store->entries()[0].word, "Zoe");
    EXPECT_EQ(store->entries()[1].word, "Linux");
    EXPECT_TRUE(capture->contains("count=4", platform::LogLevel::error));

    store->addOrUpdate("Debian", "DEB-ee-an");
    auto stored = storedEntries();
    ASSERT_EQ(stored.size(), 3u) << "the next add keeps the readable entries";
    EXPECT_EQ(stored[0].word, "Zoe");
    EXPECT_EQ(stored[2].word, "Debian");
    expectConsistent(*store);
}

TEST_F(PronunciationStoreTest, UnreadableEntriesAreWrittenBackUnchangedInTheirPlaces) {
    // An entry with an unknown "ipa" field in place of a respelling, with spaced formatting, must
    // be written back exactly as it was.
    const std::string future = "{ \"id\" : \"" + kB.uuidString() + "\", \"word\" : \"nginx\", \"ipa\" : \"x\" }";
    storeRaw("[{\"id\":\"" + kA.uuidString() + "\",\"word\":\"Zoe\",\"respelling\":\"ZOH-ee\"}," + future +
             ",\"stray\"]");
    auto store = makeStore();
    ASSERT_EQ(store->entries().size(), 1u);
    store->addOrUpdate("zoe", "ZOH-ee");
    const std::string zoe = "{\"id\":\"" + kA.uuidString() + "\",\"word\":\"zoe\",\"respelling\":\"ZOH-ee\"}";
    // The update rewrites Zoe in its own place; the unreadable object and the stray string keep
    // their text and positions.
    EXPECT_EQ(storedJson(), "[" + zoe + "," + future + ",\"stray\"]");
    store->addOrUpdate("Debian", "DEB-ee-an");
    store->remove(kA);
    // A fresh store reads what the previous one wrote.
    auto again = makeStore();
    ASSERT_EQ(again->entries().size(), 1u);
    EXPECT_EQ(again->entries()[0].word, "Debian");
    again->addOrUpdate("Linux", "LIN-ux");
    const std::string text = storedJson();
    // Debian took the first readable place once Zoe was gone; Linux comes at the end.
    EXPECT_NE(text.find("\"Debian\",\"respelling\":\"DEB-ee-an\"}," + future + ",\"stray\",{"), std::string::npos)
        << text;
}

TEST_F(PronunciationStoreTest, UnreadableDataStartsEmptyAndStaysUntilTheNextChange) {
    // A valid one-entry array, used to build the case with a NUL between two copies.
    const std::string entry = R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","word":"Zed","respelling":"ZED"}])";
    for (platform::DefaultsValue bad :
         {platform::DefaultsValue(platform::toBytes("{\"id\":1}")), platform::DefaultsValue(platform::toBytes("[{")),
          platform::DefaultsValue("[]"),
          // Once a stack overflow while reading, and read up to the NUL.
          platform::DefaultsValue(
              platform::toBytes("{\"a\":" + std::string(70000, '[') + std::string(70000, ']') + ",\"b\":0}")),
          platform::DefaultsValue(platform::toBytes(entry + '\0' + entry))}) {
        platform::FakeUserDefaults defaults;
        defaults.set(PronunciationOverrideStore::kDefaultsKey, bad);
        // The map is pre-filled to show that the callback still runs, with an empty map, when the
        // data cannot be read.
        PronunciationIPAMap map{{"stale", "x"}};
        PronunciationOverrideStore store(defaults, [&](const PronunciationIPAMap& m) { map = m; });
        EXPECT_TRUE(store.entries().empty());
        EXPECT_TRUE(map.empty());
        // Merely reading leaves the bad value untouched.
        EXPECT_EQ(defaults.object(PronunciationOverrideStore::kDefaultsKey), bad);

        // The first change keeps it aside rather than writing over it.
        store.addOrUpdate("Zoe", "ZOH-ee");
        std::vector<std::string> aside;
        // The copy set aside sits under the main key followed by ".corrupt-"; exactly one such key
        // exists for each bad value.
        for (const auto& key : defaults.keys())
            if (key.starts_with(std::string(PronunciationOverrideStore::kDefaultsKey) + ".corrupt-")) aside.push_back(key);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(defaults.object(aside[0]), bad);
        EXPECT_EQ(store.entries().size(), 1u);
    }
}

TEST_F(PronunciationStoreTest, ObserversSeeEveryChange) {
    auto store = makeStore();
    std::vector<std::size_t> sizes;
    auto sub = store->entriesStream().subscribe([&](const auto& list) { sizes.push_back(list.size()); });
    store->addOrUpdate("a", "AY");
    store->addOrUpdate("b", "BEE");
    store->remove(store->entries()[0].id);
    // The subscriber first gets the current list (size 0), then one list per change.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{0, 1, 2, 1}));
}

}  // namespace
}  // namespace parlowen
