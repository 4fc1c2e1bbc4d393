/*
 * Checks a secret store that keeps one item per Key in a fake secret store, each named by the
 * key's service text under a fixed account name. Writes trim surrounding whitespace and update an
 * existing item rather than adding a second one. Reads report a missing item, a failing store or
 * undecodable bytes as errors that keychainError can inspect. The async forms are observed by
 * driving two ManualExecutors separately with runUntilIdle, so each assertion shows which executor
 * a step ran on.
 */
#include <gtest/gtest.h>

#include <set>

#include "Parlowen/services/KeychainStore.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/keychain/testing/FakeSecretStore.h"

using namespace parlowen;
using Key = KeychainStore::Key;

namespace {

std::string stored(platform::FakeSecretStore& s, Key key) {
    auto item = s.item("Parlowen", KeychainStore::service(key));
    return item ? std::string(item->begin(), item->end()) : "<none>";
}

TEST(KeychainStore, WritesTrimmedTextAndUpdatesTheItemInPlace) {
    platform::FakeSecretStore secrets;
    platform::ManualExecutor work;
    KeychainStore store(secrets, work);
    ASSERT_TRUE(store.write(Key::groq, " gsk_abc\n"));
    EXPECT_EQ(stored(secrets, Key::groq), "gsk_abc");
    EXPECT_EQ(store.read(Key::groq).value(), "gsk_abc");
    // Same key again, so the checks below can count adds against items held.
    ASSERT_TRUE(store.write(Key::groq, "gsk_def"));
    EXPECT_EQ(secrets.addCount(), 1u);  // the second write updated, it did not add
    EXPECT_EQ(secrets.itemCount(), 1u);
    EXPECT_EQ(store.read(Key::groq).value(), "gsk_def");

    ASSERT_TRUE(store.write(Key::anthropic, " \t\n"));  // empty after trimming: kept as an empty item
    EXPECT_TRUE(store.exists(Key::anthropic));
    EXPECT_EQ(store.read(Key::anthropic).value(), "");
}

TEST(KeychainStore, MissingItemsAndDeletion) {
    platform::FakeSecretStore secrets;
    platform::ManualExecutor work;
    KeychainStore store(secrets, work);
    // Nothing was written for openAI, so read fails; the error has a text description and, through
    // keychainError, a kind that callers can branch on.
    auto r = store.read(Key::openAI);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().description, "Keychain item not found");
    EXPECT_EQ(keychainError(r.error())->kind, KeychainError::Case::missing);
    EXPECT_FALSE(store.exists(Key::openAI));
    EXPECT_TRUE(store.remove(Key::openAI));  // deleting what was never written succeeds
    ASSERT_TRUE(store.write(Key::openAI, "sk"));
    EXPECT_TRUE(store.remove(Key::openAI));
    EXPECT_FALSE(store.exists(Key::openAI));
}

TEST(KeychainStore, KeychainFailuresCarryTheirStatusAndMessage) {
    platform::FakeSecretStore secrets;
    platform::ManualExecutor work;
    KeychainStore store(secrets, work);
    ASSERT_TRUE(store.write(Key::cartesia, "k"));
    // From here on the fake fails later calls with this status and message, including those on the
    // item written just above.
    secrets.failWith(platform::KeychainStatus{-25308, "Cannot create an item in a locked collection"});
    EXPECT_FALSE(store.exists(Key::cartesia));  // never fails, just absent
    auto r = store.read(Key::cartesia);
    ASSERT_FALSE(r);
    // The description is "Keychain error <status>: <message>".
    EXPECT_EQ(r.error().description, "Keychain error -25308: Cannot create an item in a locked collection");
    EXPECT_EQ(keychainError(r.error())->status, -25308);
    EXPECT_EQ(store.write(Key::cartesia, "x").error().description,
              "Keychain error -25308: Cannot create an item in a locked collection");
    EXPECT_FALSE(store.remove(Key::cartesia));

    // An empty message is reported as "unknown" in the description.
    secrets.failWith(platform::KeychainStatus{-25291, ""});
    EXPECT_EQ(store.read(Key::cartesia).error().description, "Keychain error -25291: unknown");
}

TEST(KeychainStore, StoredBytesThatAreNotUtf8FailWithStatusZero) {
    platform::FakeSecretStore secrets;
    // Seeded straight into the fake under elevenLabs' service, bypassing write, with a lead byte
    // 0xff that can never occur in UTF-8.
    secrets.add("Parlowen", "elevenlabs", {0xff, 0xfe});
    platform::ManualExecutor work;
    KeychainStore store(secrets, work);
    EXPECT_EQ(store.read(Key::elevenLabs).error().description, "Keychain error 0: unknown");
}

// The asynchronous form runs each call on the keychain's own executor (where
// an unlock prompt may keep it waiting) and resumes the caller on its own.
TEST(KeychainStore, AsyncCallsRunOnTheKeychainExecutorAndResumeOnTheCaller) {
    platform::FakeSecretStore secrets;
    platform::ManualExecutor main, work;
    KeychainStore store(secrets, work);

    // spawn only schedules the task on main; nothing has run yet.
    auto written = platform::spawn(main, store.writeAsync(Key::groq, " gsk_async\n"));
    // Draining main alone lets the task hand its work to the keychain executor, but the store is
    // not touched yet.
    main.runUntilIdle();
    EXPECT_FALSE(secrets.item("Parlowen", "groq")) << "written on the caller's executor";
    work.runUntilIdle();
    EXPECT_EQ(stored(secrets, Key::groq), "gsk_async");
    // The write is done, but the task's completion is queued back on main.
    EXPECT_FALSE(written.done()) << "resumed on the keychain's executor";
    main.runUntilIdle();
    ASSERT_TRUE(written.done());
    EXPECT_TRUE(written.value());

    auto read = platform::spawn(main, store.readAsync(Key::groq));
    auto exists = platform::spawn(main, store.existsAsync(Key::groq));
    // openAI was never written, so its remove succeeds and its read reports missing whatever order
    // the two run in.
    auto removed = platform::spawn(main, store.removeAsync(Key::openAI));
    auto missing = platform::spawn(main, store.readAsync(Key::openAI));
    // runUntilIdle returns how much it ran, so the loop ends only after a pass in which neither
    // executor had anything left.
    while (main.runUntilIdle() + work.runUntilIdle() > 0) {
    }
    EXPECT_EQ(read.value().value(), "gsk_async");
    EXPECT_TRUE(exists.value());
    EXPECT_TRUE(removed.value());
    EXPECT_EQ(keychainError(missing.value().error())->kind, KeychainError::Case::missing);
}

TEST(KeychainStore, EveryKeyHasItsOwnService) {
    // Expected service text for each of the seven keys.
    const std::pair<Key, const char*> rows[] = {
        {Key::openAI, "openai-tts"}, {Key::cartesia, "cartesia"}, {Key::elevenLabs, "elevenlabs"},
        {Key::anthropic, "anthropic"}, {Key::groq, "groq"}, {Key::googleAIStudio, "google-ai-studio"},
        {Key::shareUpload, "share-upload"}};
    std::set<std::string> seen;
    for (auto [key, service] : rows) {
        EXPECT_EQ(KeychainStore::service(key), service);
        seen.insert(service);
    }
    // Seven distinct entries in the set prove no two keys share a service.
    EXPECT_EQ(seen.size(), 7u);
}

// A read-aloud engine's key is its row's item, and no engine's item is one of
// the other secrets' (a new row naming "groq" would share the Groq key).
TEST(KeychainStore, TheReadAloudEnginesKeysAreTheirRowsItemsAndTheirOwn) {
    EXPECT_EQ(Key::of(ReadAloudEngineKind::openai), Key::openAI);
    EXPECT_EQ(Key::of(ReadAloudEngineKind::cartesia), Key::cartesia);
    EXPECT_EQ(Key::of(ReadAloudEngineKind::elevenlabs), Key::elevenLabs);
    // Seeded with the keys that belong to no engine, so an engine key equal to one of these or to
    // another engine's key fails its insert.
    std::set<Key> seen{Key::anthropic, Key::groq, Key::googleAIStudio, Key::shareUpload};
    for (const auto& engine : kReadAloudEngines) {
        SCOPED_TRACE(std::string(engine.identifier));
        const auto key = Key::of(engine.kind);
        // Only cloud engines have a key; a local engine must map to none.
        ASSERT_EQ(key.has_value(), engine.cloud);
        if (key) {
            EXPECT_TRUE(seen.insert(*key).second) << key->service() << " is already taken";
        }
    }
}

}  // namespace
