/*
 * Checks the embedding export end to end. Written entries must decode back to equal payloads,
 * short assignment lists must yield -1, and non-finite values and missing folders must fail
 * without leaving files. An absent path must do nothing, and decoding must demand every key. The
 * fixture captures log output and provides a temporary folder plus three embeddings whose values
 * test bit-exact round trips.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "Auralith/diarization/offline/OfflineDiarizerManager.h"
#include "platform/log/CaptureSink.h"
#include "platform/testsupport/TempHome.h"
#include "platform/values/Files.h"

namespace auralith {
namespace {

// Indices and frames are fixed; frameWeights are set so the test can confirm they stay out of the
// export.
TimedEmbedding timedEmbedding(std::int64_t chunk, std::vector<float> values, std::vector<double> rho) {
    TimedEmbedding e;
    e.chunkIndex = chunk;
    e.speakerIndex = 2;
    e.startFrame = 3;
    e.endFrame = 9;
    e.frameWeights = {0.5f, 1.0f};
    e.startTime = 0.1 + 0.2;  // a double with no short exact decimal
    e.endTime = 12.345678901234567;
    e.embedding256 = std::move(values);
    e.rho128 = std::move(rho);
    return e;
}

class OfflineEmbeddingExportTest : public ::testing::Test {
protected:
    // Redaction is switched off for the fixture's lifetime and switched back on in the destructor.
    OfflineEmbeddingExportTest() { platform::setRedactPrivate(false); }
    ~OfflineEmbeddingExportTest() override { platform::setRedactPrivate(true); }

    platform::Json readBack(const std::filesystem::path& path) {
        auto bytes = platform::readFile(path);
        EXPECT_TRUE(bytes.has_value());
        auto json = platform::decodeJson(bytes.value_or(platform::Bytes{}));
        EXPECT_TRUE(json.has_value());
        return json.value_or(platform::Json());
    }

    platform::ScopedLogCapture capture;
    testsupport::TempDir dir;
    // Includes a tiny float, an extreme negative float, 1/3 and a tiny double, plus empty
    // embedding and rho vectors, to exercise exact round trips and empty arrays.
    const std::vector<TimedEmbedding> three{timedEmbedding(0, {0.1f, 1e-30f, -3.4028235e38f}, {1.0 / 3, -2e-300}),
                                            timedEmbedding(1, {0.2f}, {}), timedEmbedding(2, {}, {7})};
};

TEST_F(OfflineEmbeddingExportTest, WritesEveryEmbeddingWithItsClusterExactly) {
    const auto path = (dir / "embeddings.json").string();
    ASSERT_TRUE(OfflineDiarizerManager::exportEmbeddings(three, {1, 0, 1}, path).has_value());
    const auto json = readBack(path);
    ASSERT_TRUE(json.is_array());
    ASSERT_EQ(json.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(json[i].size(), 9u);  // frameWeights stay out
        const auto payload = ExportPayload::fromJson(json[i]);
        ASSERT_TRUE(payload.has_value());
        const auto& e = three[i];
        const ExportPayload expected{e.chunkIndex, e.speakerIndex, e.startFrame, e.endFrame, e.startTime,
                                     e.endTime, e.embedding256, e.rho128, i == 1 ? 0 : 1};
        EXPECT_EQ(*payload, expected);  // bit-exact floats and doubles
    }
    EXPECT_TRUE(capture->contains("Exported 3 embeddings to " + path, platform::LogLevel::info));

    // Fewer assignments than embeddings: -1; an existing file is replaced.
    ASSERT_TRUE(OfflineDiarizerManager::exportEmbeddings(three, std::vector<std::int64_t>{4}, path).has_value());
    const auto again = readBack(path);
    EXPECT_EQ(again[0]["cluster"], 4);
    EXPECT_EQ(again[2]["cluster"], -1);

    // No embeddings give an empty JSON array, not an empty file.
    ASSERT_TRUE(OfflineDiarizerManager::exportEmbeddings({}, {}, path).has_value());
    EXPECT_EQ(readBack(path), platform::Json::array());
}

TEST_F(OfflineEmbeddingExportTest, NonFiniteValuesAndMissingFoldersFailWithoutWriting) {
    const auto path = dir / "embeddings.json";
    auto bad = three;
    // Each bad value goes into a fresh copy, so only one field is non-finite per export.
    bad[1].embedding256[0] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(OfflineDiarizerManager::exportEmbeddings(bad, {0, 0, 0}, path.string()).has_value());
    bad = three;
    bad[2].rho128[0] = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(OfflineDiarizerManager::exportEmbeddings(bad, {0, 0, 0}, path.string()).has_value());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(
        OfflineDiarizerManager::exportEmbeddings(three, {0, 0, 0}, (dir / "missing" / "e.json").string()).has_value());
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
    EXPECT_FALSE(capture->contains("Exported"));
    // The folder stays empty, which also shows the atomic write leaves no temporary file after a
    // failed export.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // no temporary file left behind
}

TEST_F(OfflineEmbeddingExportTest, NoConfiguredPathWritesNothing) {
    const std::optional<std::string> none;
    EXPECT_TRUE(OfflineDiarizerManager::exportEmbeddings(three, {0, 0, 0}, none).has_value());
    // Nothing is logged either.
    EXPECT_TRUE(capture->lines().empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(ExportPayloadTest, DecodingNeedsAllNineKeys) {
    const auto full = ExportPayload{1, 2, 3, 4, 0.5, 1.5, {0.25f}, {2.0}, 7}.toJson();
    EXPECT_TRUE(ExportPayload::fromJson(full).has_value());
    // Removing any one of the nine keys on its own must make decoding fail.
    for (const char* key : {"chunkIndex", "speakerIndex", "startFrame", "endFrame", "startTime", "endTime",
                            "embedding256", "rho128", "cluster"}) {
        auto partial = full;
        partial.erase(key);
        EXPECT_FALSE(ExportPayload::fromJson(partial).has_value()) << key;
    }
    auto wrong = full;
    // An array of strings where floats are required is a type error, not a missing key.
    wrong["embedding256"] = platform::Json::array({"x"});
    EXPECT_FALSE(ExportPayload::fromJson(wrong).has_value());
}

}  // namespace
}  // namespace auralith
