// The Mandarin front end as the model store builds it and the manager uses it.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "Auralith/tts/kokoro-ane/testing/KokoroAneMandarinFixture.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
using Case = KokoroAneError::Case;
using Units = platform::ml::ComputeUnits;

// Builds the expected Zhuyin for one syllable through the same map the front end uses, so
// expectations follow that map instead of spelling symbols out; e.g. bpm("wo", 3) is the reading
// of 我. Dereferencing assumes the syllable is in the map.
std::string bpm(const char* base, std::int64_t tone) { return *MandarinBopomofoMap::bopomofo({base, tone, false}); }

// A one-entry custom lexicon. The tests write tokens with a leading "@" and expect the phonemes
// without it, so ("中国", "@ㄓㄨㄥ1") should make 中国 read "ㄓㄨㄥ1". Dereferencing assumes the entry
// parses.
MandarinCustomLexicon lexicon(const std::string& word, const std::string& token) {
    return *MandarinCustomLexicon::fromRawEntries({{word, {token}}});
}

class KokoroAneMandarinStoreTest : public testmodels::KokoroAneMandarinFixture {
protected:
    // A load failure is only recorded, not fatal here, and the store is still returned, so the
    // calling test goes on and its later checks show what was missing.
    std::shared_ptr<KokoroAneModelStore> loadedStore() {
        auto store = makeStore(KokoroAneVariant::mandarin);
        auto loaded = run(store->loadModels());
        EXPECT_TRUE(loaded) << loaded.error().description;
        return store;
    }
    // On failure this records the error and returns an empty string, so the comparison that
    // follows fails visibly instead of dereferencing an error.
    std::string phonemes(const MandarinG2P& g2p, const std::string& text) {
        auto out = run(g2p.phonemize(text));
        EXPECT_TRUE(out) << out.error().description;
        return out ? *out : std::string();
    }
};

// The store checks its variant before its repository folder. The English store is fully loaded, so
// only its variant refuses it. The fresh Mandarin store has never run loadModels, so it has no
// folder.
TEST_F(KokoroAneMandarinStoreTest, RequestsOutsideAMandarinStoreWithARepository) {
    testmodels::writeKokoroAneFolder(englishFolder());
    auto english = makeStore();
    ASSERT_TRUE(run(english->loadModels()));
    auto wrong = run(english->loadMandarinG2P());
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(isKokoroAneError(wrong.error(), Case::inputProcessingFailed));
    EXPECT_EQ(wrong.error().description,
              KokoroAneError::inputProcessingFailed("Mandarin G2P requested on a non-mandarin store").description());

    // loadModels was never called on this store, so its repository folder is unset and the request
    // stops at that check.
    auto early = run(makeStore(KokoroAneVariant::mandarin)->loadMandarinG2P());
    ASSERT_FALSE(early);
    EXPECT_TRUE(isKokoroAneError(early.error(), Case::modelNotLoaded));
    EXPECT_EQ(early.error().description,
              KokoroAneError::modelNotLoaded("Mandarin G2P (repo not initialized)").description());
    // Both refusals come before the dictionary download, so neither asks for a Mandarin asset.
    EXPECT_EQ(mandarinAssetRequests(), 0u);
}

// With segmentation and g2pW left unpublished, both optional downloads fail quietly. The front end
// is built from the two required dictionaries alone, and 中 takes its dictionary reading, tone 1.
TEST_F(KokoroAneMandarinStoreTest, WithoutOptionalPiecesTheFrontEndRunsOnTheDictionaries) {
    testmodels::writeKokoroAneMandarinFolder(zh(), false);
    publish({.jieba = false, .g2pw = false});
    auto store = loadedStore();
    auto g2p = run(store->loadMandarinG2P());
    ASSERT_TRUE(g2p) << g2p.error().description;
    EXPECT_TRUE(log_->contains("Loaded Mandarin G2P (phrases=4, singles=12, jieba=false, g2pw=off)"));
    EXPECT_FALSE(g2p->jiebaHmm());
    EXPECT_FALSE(g2p->g2pw());
    EXPECT_EQ(phonemes(*g2p, "我中"), bpm("wo", 3) + bpm("zhong", 1));

    // Built once: the second request touches neither the disk nor the hub, and logs nothing.
    const auto requests = server_.requests().size();
    // Deleting the asset folder proves the second call never rereads it. It is answered from the
    // stored front end, whose copies share one dictionary object, hence the equal addresses.
    log_->clear();
    fs::remove_all(zh() / "g2p");
    auto again = run(store->loadMandarinG2P());
    ASSERT_TRUE(again);
    EXPECT_EQ(&again->dict(), &g2p->dict());
    EXPECT_EQ(server_.requests().size(), requests);
    EXPECT_EQ(log_->messages().size(), 0u);
}

// With everything published, the segmentation tables and g2pW load. g2pW is the last model loaded,
// on CPU and Neural Engine, with the 512 length limit the store passes.
TEST_F(KokoroAneMandarinStoreTest, WithSegmenterAndModel) {
    testmodels::writeKokoroAneMandarinFolder(zh());
    publish({});
    auto store = loadedStore();
    auto g2p = run(store->loadMandarinG2P());
    ASSERT_TRUE(g2p) << g2p.error().description;
    EXPECT_TRUE(log_->contains("Loaded jieba HMM tables (emit chars=4)"));
    EXPECT_TRUE(log_->contains("Loaded Mandarin G2P (phrases=4, singles=12, jieba=true, g2pw=on)"));
    ASSERT_TRUE(g2p->g2pw());
    EXPECT_EQ(g2p->g2pw()->maxLength(), 512);
    const auto loads = runtime_->loads();
    ASSERT_EQ(loads.back().bundle, zh() / "g2pw/g2pw.mlmodelc");
    EXPECT_EQ(loads.back().configuration, (platform::ml::ModelConfiguration{Units::cpuAndNeuralEngine}));
    // Here the g2pW model settles 中 as tone 4, unlike the dictionary-only reading of tone 1 in the
    // test above.
    EXPECT_EQ(phonemes(*g2p, "我中"), bpm("wo", 3) + "ㄓㄨㄥ4");
}

TEST_F(KokoroAneMandarinStoreTest, UnusableOptionalPiecesAreLoggedAndLeftOut) {
    testmodels::writeKokoroAneMandarinFolder(zh());
    // A one-line catalogue and a malformed emit table make both optional pieces unusable, while
    // the dictionaries stay valid.
    publish({.catalog = "中\n", .jiebaEmit = "bad"});
    auto store = loadedStore();
    auto g2p = run(store->loadMandarinG2P());
    ASSERT_TRUE(g2p) << g2p.error().description;
    EXPECT_TRUE(log_->contains("Jieba HMM tables failed to parse (", platform::LogLevel::error));
    EXPECT_TRUE(log_->contains("); HMM segmentation disabled."));
    const auto messages = log_->messages();
    // g2pW failures are logged with the parse error inside the parentheses, so only the fixed
    // prefix and suffix are matched.
    const auto failed = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
        return m.starts_with("g2pW load failed (POLYPHONIC_CHARS.txt parse error: ") &&
               m.ends_with(") \u2014 Mandarin G2P will run dict-only");
    });
    const auto loaded = std::find(messages.begin(), messages.end(),
                                  "Loaded Mandarin G2P (phrases=4, singles=12, jieba=false, g2pw=off)");
    ASSERT_NE(failed, messages.end());
    ASSERT_NE(loaded, messages.end());
    // g2pW is loaded before the front end is assembled, so its failure is logged before the
    // summary line.
    EXPECT_LT(failed, loaded);
    // The catalogue is parsed before Model::load, so only the seven stage models were loaded.
    EXPECT_EQ(runtime_->loads().size(), 7u) << "the catalogue fails before the model loads";
}

// Only the phrases dictionary is published. The singles download answers 404, the build fails, and
// no front end is stored.
TEST_F(KokoroAneMandarinStoreTest, AMissingDictionaryFailsAndStoresNothing) {
    testmodels::writeKokoroAneMandarinFolder(zh(), false);
    hub_.addFile("ANE-zh/assets/pinyin_phrases.bin", testmandarin::phrasesFile());
    hub_.publish();
    auto store = loadedStore();
    auto g2p = run(store->loadMandarinG2P());
    ASSERT_FALSE(g2p);
    EXPECT_EQ(g2p.error().description,
              "Unexpected response (status 404) while downloading Mandarin G2P asset pinyin_single.bin");
    // With the file now in the local folder, a second request succeeds. This shows the failed
    // build left nothing cached that would block a retry.
    testmandarin::writeText(zh() / "g2p/pinyin_single.bin", testmandarin::singlesFile());
    EXPECT_TRUE(run(store->loadMandarinG2P()));
}

// The lexicon lives in the store, not in the front end: it is copied into each build, pushed into
// the stored front end when replaced, and kept by unloadAll.
TEST_F(KokoroAneMandarinStoreTest, TheCustomLexiconOutlivesTheFrontEnd) {
    testmodels::writeKokoroAneMandarinFolder(zh(), false);
    publish({.jieba = false, .g2pw = false});
    auto store = loadedStore();
    run(store->setMandarinCustomLexicon(lexicon("中国", "@ㄓㄨㄥ1")));
    auto g2p = run(store->loadMandarinG2P());
    ASSERT_TRUE(g2p);
    EXPECT_EQ(phonemes(*g2p, "中国"), "ㄓㄨㄥ1");

    // Set afterwards: the stored front end takes it.
    run(store->setMandarinCustomLexicon(lexicon("中国", "@ㄍㄨㄛ2")));
    // Each loadMandarinG2P returns a copy of the stored front end, which setMandarinCustomLexicon
    // has just updated.
    EXPECT_EQ(phonemes(*run(store->loadMandarinG2P()), "中国"), "ㄍㄨㄛ2");

    // Unloading drops the front end and keeps the lexicon.
    run(store->unloadAll());
    // unloadAll also clears the repository folder, so the build is refused until loadModels runs
    // again.
    EXPECT_TRUE(isKokoroAneError(run(store->loadMandarinG2P()).error(), Case::modelNotLoaded));
    ASSERT_TRUE(run(store->loadModels()));
    log_->clear();
    // The rebuild logs again and still picks up the lexicon kept across the unload.
    auto rebuilt = run(store->loadMandarinG2P());
    ASSERT_TRUE(rebuilt);
    EXPECT_TRUE(log_->contains("Loaded Mandarin G2P ("));
    EXPECT_EQ(phonemes(*rebuilt, "中国"), "ㄍㄨㄛ2");
}

TEST_F(KokoroAneMandarinStoreTest, ALexiconSetDuringTheBuildIsTheOneTaken) {
    testmodels::writeKokoroAneMandarinFolder(zh(), false);
    // The first dictionary is held back until the lexicon is in, so the
    // build is surely waiting on its download when the lexicon is set.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        void release() {
            std::lock_guard lock(mutex);
            open = true;
            changed.notify_all();
        }
    };
    auto gate = std::make_shared<Gate>();
    // The null pointer's deleter opens the gate when the test ends, even after an early ASSERT
    // return. Without it, the blocked reply handler would wait forever.
    const std::shared_ptr<void> releaseAtEnd(nullptr, [gate](void*) { gate->release(); });
    hub_.setFileReply("ANE-zh/assets/pinyin_single.bin",
                      [gate, body = std::string(testmandarin::singlesFile())](const testsupport::LoopbackRequest&) {
                          // Runs on the loopback server's side and blocks there until release,
                          // returning the real dictionary afterwards.
                          std::unique_lock lock(gate->mutex);
                          gate->changed.wait(lock, [&] { return gate->open; });
                          return testsupport::LoopbackReply{200, {{"Content-Type", "application/octet-stream"}}, body};
                      });
    publish({.jieba = false, .g2pw = false});
    auto store = loadedStore();
    // Runs until the first Mandarin asset request. At that point the build has left the strand to
    // download, or has ended early, which the next assertion rejects.
    auto build = platform::spawn(ex_, store->loadMandarinG2P());
    // The build gives the store up while it downloads; the lexicon goes in meanwhile.
    ex_.runUntil([&] { return mandarinAssetRequests() > 0 || build.done(); }, std::chrono::seconds(5));
    ASSERT_FALSE(build.done());
    // This runs on the strand while the build is still parked, so it finishes before the build
    // takes its lexicon.
    auto set = platform::spawn(ex_, store->setMandarinCustomLexicon(lexicon("中国", "@ㄓㄨㄥ1")));
    settle([&] { return set.done(); });
    ASSERT_TRUE(set.done());
    // The build resumes and copies the lexicon only after its last wait, so it takes the one just
    // set.
    gate->release();
    settle([&] { return build.done(); });
    ASSERT_TRUE(build.done());
    ASSERT_TRUE(build.value());
    EXPECT_EQ(phonemes(*build.value(), "中国"), "ㄓㄨㄥ1");
}

class KokoroAneMandarinManagerTest : public testmodels::KokoroAneMandarinFixture {
protected:
    // Each manager shares the fixture's executor, downloader and G2P stub; only the variant
    // varies.
    std::unique_ptr<KokoroAneManager> makeManager(KokoroAneVariant variant = KokoroAneVariant::mandarin) {
        KokoroAneManager::Options options;
        options.variant = variant;
        return std::make_unique<KokoroAneManager>(ex_, downloader_, g2p_, options);
    }
};

// Zhuyin is spoken without any front end. Chinese builds one lazily on first use, and it is reused
// afterwards.
TEST_F(KokoroAneMandarinManagerTest, SpeaksChineseThroughTheFrontEndBuiltOnce) {
    testmodels::writeKokoroAneMandarinFolder(zh());
    publish({});
    auto manager = makeManager();

    // Zhuyin and tone digits are spoken as they are; no front end is built.
    // (Some of the voice's symbols for compound finals are ideographs; these are not.)
    const std::string zhuyin = "ㄏㄠ3ㄓㄨㄥ4";
    // Guards the premise: if this string counted as Hanzi, the manager would route it through the
    // front end.
    ASSERT_FALSE(MandarinG2P::containsHanzi(zhuyin));
    auto direct = run(manager->synthesizeWav(zhuyin));
    ASSERT_TRUE(direct) << direct.error().description;
    // Any real audio must be longer than a bare 44-byte WAV header.
    EXPECT_GT(direct->size(), 44u);
    EXPECT_EQ(mandarinAssetRequests(), 0u);
    EXPECT_FALSE(log_->contains("Loaded Mandarin G2P"));

    // Chinese text goes through the front end (the model settles 中) to the same speech.
    auto chinese = run(manager->synthesizeWav("好中"));
    ASSERT_TRUE(chinese) << chinese.error().description;
    EXPECT_EQ(*chinese, *direct);
    // A second voice and speed still reuse the one front end, so the build is logged exactly once.
    auto again = run(manager->synthesize("我中。", std::string("zf_001"), 1.2f));
    ASSERT_TRUE(again) << again.error().description;
    EXPECT_EQ(again->sampleRate, 24000);
    const auto messages = log_->messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.starts_with("Loaded Mandarin G2P ("); }),
              1);

    // 丫 gives no phonemes with the test dictionaries. The manager turns the empty result into an
    // error that quotes the input.
    auto empty = run(manager->synthesize("丫"));
    ASSERT_FALSE(empty);
    EXPECT_TRUE(isKokoroAneError(empty.error(), Case::inputProcessingFailed));
    EXPECT_EQ(empty.error().description,
              KokoroAneError::inputProcessingFailed("Mandarin G2P produced no phonemes for input '丫'").description());
}

// A lexicon set through the manager reaches the front end. 中国 must sound exactly like its lexicon
// token spoken directly, both before and after replacement.
TEST_F(KokoroAneMandarinManagerTest, PassesTheCustomLexiconOn) {
    testmodels::writeKokoroAneMandarinFolder(zh(), false);
    publish({.jieba = false, .g2pw = false});
    auto manager = makeManager();
    run(manager->setMandarinCustomLexicon(lexicon("中国", "@ㄓㄨㄥ1")));
    auto withLexicon = run(manager->synthesizeWav("中国"));
    ASSERT_TRUE(withLexicon) << withLexicon.error().description;
    EXPECT_EQ(*withLexicon, *run(manager->synthesizeWav("ㄓㄨㄥ1")));

    run(manager->setMandarinCustomLexicon(lexicon("中国", "@ㄍㄨㄛ2")));
    EXPECT_EQ(*run(manager->synthesizeWav("中国")), *run(manager->synthesizeWav("ㄍㄨㄛ2")));
}

// An English manager sends Chinese text to the general G2P stub, once, and never builds or
// downloads anything Mandarin.
TEST_F(KokoroAneMandarinManagerTest, AnEnglishManagerNeverBuildsOne) {
    testmodels::writeKokoroAneFolder(englishFolder());
    publish({});
    g2p_.table = {{"你好", {"a", "b"}}};
    auto manager = makeManager(KokoroAneVariant::english);
    auto wav = run(manager->synthesizeWav("你好"));
    ASSERT_TRUE(wav) << wav.error().description;
    EXPECT_EQ(g2p_.asked, (std::vector<std::string>{"你好"}));
    EXPECT_EQ(mandarinAssetRequests(), 0u);
    EXPECT_FALSE(log_->contains("Mandarin G2P"));
}

}  // namespace
}  // namespace auralith
