/*
 * Drives the real StyleTTS2 resource downloader against the fixture's loopback hubs. The tests
 * check the returned folders, the logger's lines, the files requested from the hub and what ends
 * up on disk. They cover a warm cache, partial caches for the default models and for buckets,
 * refused and failed bucket fetches, G2P assets under a custom root while the lexicon stays in the
 * Kokoro folder, and how errors are prefixed.
 */
#include "Auralith/tts/styletts2/StyleTTS2ResourceDownloader.h"

#include <gtest/gtest.h>

#include "Auralith/tts/styletts2/testing/StyleTTS2Fixture.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
using testmodels::StyleTTS2Fixture;

class StyleTTS2DownloaderTest : public StyleTTS2Fixture {
protected:
    // The base downloader's own steps (the fixture's double passes through unless told otherwise).
    const StyleTTS2ResourceDownloader& real() const { return downloader_; }
};

// With every default bundle already written, the call must return the voice folder after exactly
// one log line and without any server request.
TEST_F(StyleTTS2DownloaderTest, AWarmCacheIsUsedAfterOneLineAndNoRequest) {
    testmodels::writeStyleTTS2Folder(voiceFolder());
    hub_.publish();
    auto folder = run(real().ensureModels(std::nullopt, {}));
    ASSERT_TRUE(folder) << folder.error().description;
    EXPECT_EQ(*folder, voiceFolder());
    EXPECT_EQ(log_->linesOfCategory("StyleTTS2ResourceDownloader").size(), 1u);
    EXPECT_TRUE(log_->contains("StyleTTS2 default models found in cache at " + voiceFolder().string()));
    EXPECT_TRUE(server_.requests().empty());
}

// The custom root lacks only the decoder_pre bundle, so every requested hub path must fall under
// that bundle's prefix.
TEST_F(StyleTTS2DownloaderTest, OneMissingBundleFetchesOnlyThatBundleIntoTheGivenRoot) {
    testsupport::TempDir source;
    testmodels::writeStyleTTS2Folder(source.path());
    // The source is published under the same "iteration_3/compiled" prefix that the assertions
    // below expect requested paths to start with.
    publishFolder(hub_, source.path(), "iteration_3/compiled");
    hub_.publish();
    const fs::path root = home_ / "elsewhere";
    testmodels::writeStyleTTS2Folder(root / "styletts2", StyleTTS2Stage::decoderPre);

    auto folder = run(real().ensureModels(root, {}));
    ASSERT_TRUE(folder) << folder.error().description;
    EXPECT_EQ(*folder, root / "styletts2");
    EXPECT_TRUE(log_->contains("Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace\u2026"));
    for (const auto& file : hub_.requestedFiles())
        EXPECT_EQ(file.rfind("iteration_3/compiled/decoder_pre_fp16.mlmodelc/", 0), 0u) << file;
    // Guards the loop above, which would pass trivially if nothing had been requested.
    EXPECT_FALSE(hub_.requestedFiles().empty());
    EXPECT_TRUE(fs::exists(*folder / "decoder_pre_fp16.mlmodelc/manifest.json"));
}

// A 500 on the repository listing must surface as downloadFailed. The second check makes sure the
// inner description was not itself already wrapped, which would double the prefix.
TEST_F(StyleTTS2DownloaderTest, AFailedRepositoryDownloadIsDownloadFailedWithTheBareDescription) {
    hub_.setListingReply("iteration_3/compiled", testsupport::LoopbackReply::text(500, "boom"));
    hub_.publish();
    auto folder = run(real().ensureModels(std::nullopt, {}));
    ASSERT_FALSE(folder);
    ASSERT_TRUE(isStyleTTS2Error(folder.error(), StyleTTS2Error::Case::downloadFailed));
    EXPECT_EQ(folder.error().description.rfind("StyleTTS2 download failed: ", 0), 0u);
    EXPECT_EQ(folder.error().description.find("StyleTTS2 download failed: StyleTTS2"), std::string::npos);
}

// The bucket is published at the repository top (empty prefix). With the T=128 BERT bundle present
// locally, only the sampler bundle may be fetched.
TEST_F(StyleTTS2DownloaderTest, ABucketFetchesOnlyItsMissingBundlesFromTheRepositoryTop) {
    testsupport::TempDir source;
    testmodels::writeStyleTTS2Bucket(source.path(), 128);
    publishFolder(hub_, source.path(), "");
    hub_.publish();
    testmodels::writeStyleTTS2Bundle(voiceFolder() / "bert_fp16_t128.mlmodelc", StyleTTS2Stage::bert);

    auto fetched = run(real().ensureBucket(128, voiceFolder()));
    ASSERT_TRUE(fetched) << fetched.error().description;
    EXPECT_TRUE(log_->contains("Fetching StyleTTS2 bucket T=128 (1 bundles)"));
    for (const auto& file : hub_.requestedFiles())
        EXPECT_EQ(file.rfind("fused_diffusion_sampler_fp16_t128.mlmodelc/", 0), 0u) << file;
    EXPECT_TRUE(fs::exists(voiceFolder() / "fused_diffusion_sampler_fp16_t128.mlmodelc/manifest.json"));

    // Both there now: silent, no request.
    const auto requests = server_.requests().size();
    const auto lines = log_->lines().size();
    ASSERT_TRUE(run(real().ensureBucket(128, voiceFolder())));
    EXPECT_EQ(server_.requests().size(), requests);
    EXPECT_EQ(log_->lines().size(), lines);
}

TEST_F(StyleTTS2DownloaderTest, BucketFailuresNameTheBucketAndBundle) {
    hub_.publish();
    // No such bucket: refused without touching the disk.
    const fs::path absent = home_ / "absent";
    // 100 has no bundles, so the call fails with noBucketAvailable before touching the disk or the
    // network.
    auto refused = run(real().ensureBucket(100, absent));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description, StyleTTS2Error::noBucketAvailable(100).description());
    EXPECT_FALSE(fs::exists(absent));
    EXPECT_TRUE(server_.requests().empty());

    // 64 is a known bucket but the hub publishes nothing for it. The failure must name the bucket
    // size and its BERT bundle, the first one attempted.
    auto failed = run(real().ensureBucket(64, voiceFolder()));
    ASSERT_FALSE(failed);
    ASSERT_TRUE(isStyleTTS2Error(failed.error(), StyleTTS2Error::Case::downloadFailed));
    EXPECT_EQ(failed.error().description.rfind("StyleTTS2 download failed: bucket T=64 bundle bert_fp16_t64.mlmodelc \u2014 ", 0),
              0u)
        << failed.error().description;
}

// The G2P files go under the custom root's kokoro folder, while the lexicon is still written to
// the fixture's default Kokoro folder.
TEST_F(StyleTTS2DownloaderTest, G2PFilesGoUnderTheGivenRootWhileTheLexiconStaysInTheKokoroFolder) {
    kokoroHub_.addFile("G2PEncoder.mlmodelc/coremldata.bin", "enc");
    kokoroHub_.addFile("G2PDecoder.mlmodelc/coremldata.bin", "dec");
    kokoroHub_.addFile("g2p_vocab.json", "{}");
    kokoroHub_.addFile("us_lexicon_cache.json", R"({"lower": {}, "caseSensitive": {}})");
    kokoroHub_.publish();
    const fs::path root = home_ / "custom";

    auto g2p = run(real().ensureG2PAssets(root, {}));
    ASSERT_TRUE(g2p) << g2p.error().description;
    EXPECT_TRUE(log_->contains("Downloading kokoro G2P CoreML assets (g2p-only variant) from HuggingFace\u2026"));
    for (const auto* name : {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"})
        EXPECT_TRUE(fs::exists(root / "kokoro" / name)) << name;

    auto lexicon = run(real().ensureLexiconCache());
    ASSERT_TRUE(lexicon) << lexicon.error().description;
    EXPECT_EQ(*lexicon, kokoroFolder());
    EXPECT_TRUE(fs::exists(kokoroFolder() / "us_lexicon_cache.json"));

    // All three present: silent.
    const auto requests = server_.requests().size();
    const auto lines = log_->lines().size();
    ASSERT_TRUE(run(real().ensureG2PAssets(root, {})));
    EXPECT_EQ(server_.requests().size(), requests);
    EXPECT_EQ(log_->lines().size(), lines);
}

// A 404 on the lexicon file and a 500 on the Kokoro listing must each carry the downloadFailed
// prefix plus the asset label added by the downloader.
TEST_F(StyleTTS2DownloaderTest, DownloadFailuresOfTheSharedAssetsCarryTheirPrefix) {
    kokoroHub_.setFileReply("us_lexicon_cache.json", testsupport::LoopbackReply::text(404, "missing"));
    kokoroHub_.addFile("us_lexicon_cache.json", "");
    kokoroHub_.setListingReply("", testsupport::LoopbackReply::text(500, "down"));
    kokoroHub_.publish();
    auto lexicon = run(real().ensureLexiconCache());
    ASSERT_FALSE(lexicon);
    EXPECT_EQ(lexicon.error().description.rfind("StyleTTS2 download failed: us_lexicon_cache.json: ", 0), 0u)
        << lexicon.error().description;
    auto g2p = run(real().ensureG2PAssets(std::nullopt, {}));
    ASSERT_FALSE(g2p);
    EXPECT_EQ(g2p.error().description.rfind("StyleTTS2 download failed: kokoro G2P assets: ", 0), 0u)
        << g2p.error().description;
}

}  // namespace
}  // namespace auralith
