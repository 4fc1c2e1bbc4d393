// Repository downloads against a fake hub on 127.0.0.1, selected through
// REGISTRY_URL, with the real libcurl client; retries and request headers
// with the scripted client in virtual time.

#include "Auralith/foundation/DownloadUtils.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "Auralith/foundation/testing/FakeModelHub.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/http/testing/FakeHttpClient.h"
#include "platform/log/CaptureSink.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/Files.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/testsupport/TempHome.h"
#include "platform/values/Files.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
using testsupport::filesUnder;
using testsupport::readText;
using Progress = DownloadUtils::DownloadProgress;
using Phase = DownloadUtils::DownloadPhase;
using testhub::FakeModelHub;
using testsupport::LoopbackReply;

// Fixture that runs the real curl client against a FakeModelHub served on the loopback server,
// with the manual executor driving each task to completion. Members initialise in declaration
// order, so models_ can be built from dir_ and reporter_ from ex_. Destruction runs in reverse, so
// downloads_ goes before registry_.
class DownloadUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Private-value redaction is off for each test and switched back on in TearDown, so log
        // assertions can match paths and names as written.
        platform::setRedactPrivate(false);
        // Builds the registry and downloader before any test body runs, with only the hub URL and
        // HOME set.
        useEnvironment({});
    }
    void TearDown() override { platform::setRedactPrivate(true); }

    // The environment of the service: the hub here, plus `extra`.
    void useEnvironment(std::map<std::string, std::string> extra) {
        // std::map::emplace leaves an existing key alone, so a REGISTRY_URL or HOME passed in
        // extra wins over these defaults.
        extra.emplace("REGISTRY_URL", server_.baseUrl());
        extra.emplace("HOME", dir_.path().string());
        // The old downloader is dropped before the assignment below destroys the ModelRegistry it
        // was constructed with.
        downloads_.reset();
        registry_ = std::make_unique<ModelRegistry>(platform::Environment(std::move(extra)));
        downloads_ = std::make_unique<DownloadUtils>(http_, *registry_, reporter_);
    }

    // Spawns the task on the manual executor and runs it until its handle is done, within 20
    // seconds. A hang shows up as a failed EXPECT rather than a stuck test.
    template <class T>
    T run(platform::Task<T> task) {
        auto h = platform::spawn(ex_, std::move(task));
        EXPECT_TRUE(ex_.runUntil([&] { return h.done(); }, std::chrono::seconds(20)));
        return h.value();
    }

    // Downloads repo into models_. Progress is recorded only when a vector is given; otherwise the
    // handler stays empty. The variant is passed through unchanged.
    platform::Status download(Repo repo, std::vector<Progress>* progress = nullptr,
                              std::optional<std::string> variant = std::nullopt) {
        DownloadUtils::ProgressHandler handler;
        // The lambda keeps a raw pointer to the caller's vector. That is fine because run returns
        // only after the download has finished.
        if (progress) handler = [progress](const Progress& p) { progress->push_back(p); };
        return run(downloads_->downloadRepo(repo, models_, std::move(variant), handler));
    }

    // Loopback HTTP server that each test's FakeModelHub registers its listings and files on; its
    // baseUrl becomes REGISTRY_URL.
    testsupport::LoopbackServer server_;
    platform::CurlHttpClient http_;
    // Executor that runs spawned tasks only when the test drives it.
    platform::ManualExecutor ex_;
    testsupport::TempDir dir_;
    // Captures log output so tests can check messages and their levels.
    platform::ScopedLogCapture log_;
    SystemInfoReporter reporter_{ex_};
    std::unique_ptr<ModelRegistry> registry_;
    std::unique_ptr<DownloadUtils> downloads_;
    // Default download destination under the temporary home. This relies on dir_ being declared
    // above it.
    const fs::path models_ = dir_ / "Models";
};

// With a sub-path, only the 160ms variant is listed, and its prefix is dropped from local paths.
// Of the twelve hub files, eight are kept: five inside the three required model folders, plus
// vocab.json, config.json and tokenizer.model.
TEST_F(DownloadUtilsTest, SubPathIsStrippedAndOnlyAdmittedEntriesAreFetched) {
    FakeModelHub hub(server_, "Corvexa/parakeet-realtime-eou-120m-coreml");
    hub.addFile("160ms/streaming_encoder.mlmodelc/coremldata.bin", "encoder");
    hub.addFile("160ms/streaming_encoder.mlmodelc/weights/weight.bin", "encoder weights");
    hub.addFile("160ms/decoder.mlmodelc/coremldata.bin", "decoder");
    hub.addFile("160ms/joint_decision.mlmodelc/coremldata.bin", "joint");
    hub.addFile("160ms/joint_decision.mlmodelc/model.mil", "program");
    hub.addFile("160ms/vocab.json", "{}");
    hub.addFile("160ms/config.json", "{\"chunk\":160}");
    hub.addFile("160ms/tokenizer.model", "spm");
    hub.addFile("160ms/notes.txt", "not needed");                       // with a sub-path: only inside a required folder
    hub.addFile("160ms/extra.mlmodelc/model.mil", "not required");  // folder listed, file not taken
    hub.addFile("320ms/decoder.mlmodelc/coremldata.bin", "other variant");
    hub.addFile("README.md", "top level");
    hub.publish();

    // Eight is 2 encoder files + 1 decoder file + 2 joint files + 3 top-level files of the
    // variant. notes.txt, extra.mlmodelc, 320ms and README.md fall outside.
    ASSERT_TRUE(download(Repo::parakeetEou160));
    const fs::path folder = models_ / "parakeet-eou-streaming/160ms";
    // The expected paths are relative to the variant folder, in sorted order, with no 160ms
    // prefix.
    EXPECT_EQ(filesUnder(folder),
              (std::vector<std::string>{"config.json", "decoder.mlmodelc/coremldata.bin",
                                        "joint_decision.mlmodelc/coremldata.bin", "joint_decision.mlmodelc/model.mil",
                                        "streaming_encoder.mlmodelc/coremldata.bin",
                                        "streaming_encoder.mlmodelc/weights/weight.bin", "tokenizer.model",
                                        "vocab.json"}));
    // Checks that a nested file arrives with its exact content, not just its name.
    EXPECT_EQ(readText(folder / "streaming_encoder.mlmodelc/weights/weight.bin"), "encoder weights");
    // The listing starts at the sub-path: nothing of the other variant is asked for.
    for (const auto& listed : hub.listedFolders()) EXPECT_EQ(listed.rfind("160ms", 0), 0u) << listed;
    // The log names the local folder, parakeet-eou-streaming/160ms, rather than the hub
    // repository.
    EXPECT_TRUE(log_->contains("Downloading parakeet-eou-streaming/160ms from HuggingFace..."));
    EXPECT_TRUE(log_->contains("Found 8 files to download"));
    EXPECT_TRUE(log_->contains("Downloaded 8/8 files"));
    EXPECT_TRUE(log_->contains("Downloaded all required models for parakeet-eou-streaming/160ms"));
}

// Without a sub-path the root is listed, then only the required model folder and its own
// subfolders. Unlike the sub-path case, top-level .txt files are taken here while .model files are
// not.
TEST_F(DownloadUtilsTest, WithoutSubPathFoldersOffTheRequiredOnesAreNotListed) {
    FakeModelHub hub(server_, "Corvexa/silero-vad-coreml");
    const std::string model = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
    hub.addFile(model + "/coremldata.bin", "model");
    hub.addFile(model + "/analytics/coremldata.bin", "analytics");
    hub.addFile("config.json", "{}");             // top-level .json: taken
    hub.addFile("LICENSE.txt", "license");        // top-level .txt: taken
    hub.addFile("other.bin", "weights");          // .bin outside the required folders: skipped
    hub.addFile("tokenizer.model", "spm");        // .model outside: skipped
    hub.addFile("README.md", "readme");           // anything else outside: skipped
    hub.addFile("old-model.mlmodelc/coremldata.bin", "old");
    hub.publish();

    ASSERT_TRUE(download(Repo::vad));
    EXPECT_EQ(filesUnder(models_ / "silero-vad"),
              (std::vector<std::string>{"LICENSE.txt", "config.json", model + "/analytics/coremldata.bin",
                                        model + "/coremldata.bin"}));
    // The listing order is the root, then the required folder, then its nested analytics folder.
    // old-model.mlmodelc is never listed.
    EXPECT_EQ(hub.listedFolders(), (std::vector<std::string>{"", model, model + "/analytics"}));
}

// Crafted listing entries with parent steps, dot segments, absolute paths, double slashes and
// self-referencing folders must neither be fetched nor listed.
TEST_F(DownloadUtilsTest, ListingEntriesThatLeaveTheRepositoryAreRefused) {
    FakeModelHub hub(server_, "Corvexa/parakeet-realtime-eou-120m-coreml");
    for (const char* name : {"streaming_encoder", "decoder", "joint_decision"})
        hub.addFile(std::string("160ms/") + name + ".mlmodelc/coremldata.bin", name);
    hub.addFile("160ms/vocab.json", "{}");
    // Helpers that build raw listing objects, so the hub can serve entries it would never generate
    // from addFile.
    const auto file = [](const char* path) {
        return nlohmann::ordered_json{{"type", "file"}, {"path", path}, {"size", 4}};
    };
    const auto folder = [](const char* path) { return nlohmann::ordered_json{{"type", "directory"}, {"path", path}}; };
    hub.addListingObject("160ms", file("160ms/../../../escape.json"));
    hub.addListingObject("160ms", file("160ms/./dot.json"));
    hub.addListingObject("160ms", file("/etc/absolute.json"));
    hub.addListingObject("160ms", file("160ms//double.json"));
    hub.addListingObject("160ms", folder("160ms/.."));
    hub.addListingObject("160ms", folder("160ms"));  // a folder that lists itself
    hub.addListingObject("160ms", folder("160ms/decoder.mlmodelc/../.."));
    hub.publish();

    // The download still succeeds: bad entries are skipped, not fatal.
    ASSERT_TRUE(download(Repo::parakeetEou160));
    // Four file requests are the three coremldata.bin files plus vocab.json; none of the crafted
    // file entries is requested.
    EXPECT_EQ(hub.fileRequests(), 4u);
    // Folder entries pointing at 160ms itself or above it add no listings, so there is no loop and
    // no escape.
    EXPECT_EQ(hub.listingRequests(), 4u);  // 160ms and its three model folders
    EXPECT_EQ(filesUnder(models_ / "parakeet-eou-streaming/160ms").size(), 4u);
    // Unchecked, the first entry would land here:
    // models_/parakeet-eou-streaming/160ms/../../../escape.json resolves to dir_/escape.json.
    EXPECT_FALSE(fs::exists(dir_ / "escape.json"));
    EXPECT_TRUE(log_->contains("Refusing listing entry outside the repository: 160ms/../../../escape.json"));
}

// Listed sizes are 2000 for model.mil, 0 for metadata.json, 3000 for coremldata.bin and 5000 for
// weights.bin, 10000 bytes in all. model.mil is planted locally beforehand.
TEST_F(DownloadUtilsTest, EmptyFilesExistingFilesAndASecondRun) {
    FakeModelHub hub(server_, "Corvexa/silero-vad-coreml");
    const std::string model = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
    hub.addFile(model + "/model.mil", std::string(2000, 'm'));
    hub.addFile(model + "/metadata.json", "", nlohmann::ordered_json(0));  // created here, never requested
    hub.addFile(model + "/coremldata.bin", std::string(3000, 'c'));
    hub.addFile(model + "/weights/weight.bin", std::string(5000, 'w'));
    hub.publish();
    // A file already in the cache is kept as it is, whatever it holds.
    fs::create_directories(models_ / "silero-vad" / model);
    std::ofstream(models_ / "silero-vad" / model / "model.mil") << "local";

    std::vector<Progress> progress;
    // Only the two files with content and no local copy are requested, in listing order.
    ASSERT_TRUE(download(Repo::vad, &progress));
    EXPECT_EQ(hub.requestedFiles(), (std::vector<std::string>{model + "/coremldata.bin", model + "/weights/weight.bin"}));
    // The zero-size entry is created as an empty regular file without any request.
    EXPECT_TRUE(fs::is_regular_file(models_ / "silero-vad" / model / "metadata.json"));
    EXPECT_EQ(fs::file_size(models_ / "silero-vad" / model / "metadata.json"), 0u);
    // The planted file keeps its local content even though its size differs from the listing.
    EXPECT_EQ(readText(models_ / "silero-vad" / model / "model.mil"), "local");

    ASSERT_FALSE(progress.empty());
    // The first report is always the listing phase at zero.
    EXPECT_EQ(progress.front(), (Progress{0.0, Phase::listing()}));
    double last = 0;
    for (const auto& p : progress) {
        // In a repository download the fraction never goes above 0.5 and never decreases.
        EXPECT_LE(p.fractionCompleted, 0.5);
        EXPECT_GE(p.fractionCompleted, last);
        last = p.fractionCompleted;
    }
    // Weighted by bytes: of 10000 listed bytes the kept 2000 count as done,
    // so the first file fetched ends at (2000 + 3000) / 10000 of the half.
    EXPECT_NE(std::find(progress.begin(), progress.end(), Progress{0.25, Phase::downloading(3, 4)}), progress.end());
    // The count 3 of 4 at 0.25 includes the kept model.mil and the empty metadata.json. The run
    // ends at 4 of 4 with exactly 0.5.
    EXPECT_EQ(progress.back(), (Progress{0.5, Phase::downloading(4, 4)}));

    // A second run over the complete cache asks only for the listings.
    const auto files = hub.fileRequests();
    const auto listings = hub.listingRequests();
    progress.clear();
    ASSERT_TRUE(download(Repo::vad, &progress));
    EXPECT_EQ(hub.fileRequests(), files);
    // The same listings are requested again, but no file.
    EXPECT_EQ(hub.listingRequests(), listings * 2);
    // With nothing to fetch, the listing report is the only progress.
    EXPECT_EQ(progress, (std::vector<Progress>{{0.0, Phase::listing()}}));
}

// None of the four entries gives an integer size: two have none, one is a fraction, one a string.
// Progress then moves by file count, 0.5 split over four, so 0.125 per file.
TEST_F(DownloadUtilsTest, WithoutListedSizesProgressCountsFiles) {
    FakeModelHub hub(server_, "Corvexa/silero-vad-coreml");
    const std::string model = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
    hub.addFile(model + "/coremldata.bin", "a", std::nullopt);
    hub.addFile(model + "/b.bin", "bb", std::nullopt);
    hub.addFile(model + "/c.bin", "ccc", nlohmann::ordered_json(2.5));  // not an integer: no size
    hub.addFile(model + "/d.bin", "dddd", nlohmann::ordered_json("4"));
    hub.publish();
    std::vector<Progress> progress;
    ASSERT_TRUE(download(Repo::vad, &progress));
    EXPECT_EQ(progress, (std::vector<Progress>{{0.0, Phase::listing()},
                                               {0.125, Phase::downloading(1, 4)},
                                               {0.25, Phase::downloading(2, 4)},
                                               {0.375, Phase::downloading(3, 4)},
                                               {0.5, Phase::downloading(4, 4)}}));
    // The entry whose size was the string "4" is still stored with its full body.
    EXPECT_EQ(readText(models_ / "silero-vad" / model / "d.bin"), "dddd");
}

// Both files disagree with their listed sizes. In the shorter pass coremldata.bin is reported
// first. The longer pass plants that file locally, so weights.bin is the one fetched and refused.
TEST_F(DownloadUtilsTest, AnswerThatDiffersFromTheListedSizeIsNotStored) {
    FakeModelHub hub(server_, "Corvexa/silero-vad-coreml");
    const std::string model = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
    hub.addFile(model + "/coremldata.bin", "short", nlohmann::ordered_json(10));
    hub.addFile(model + "/weights.bin", "this is longer than listed", nlohmann::ordered_json(4));
    for (const bool longer : {false, true}) {
        SCOPED_TRACE(longer ? "longer" : "shorter");
        hub.publish();
        // A local file is kept whatever it holds, so planting coremldata.bin takes it out of the
        // fetch.
        if (longer) std::ofstream(models_ / "silero-vad" / model / "coremldata.bin") << "short";
        auto result = download(Repo::vad);
        ASSERT_FALSE(result);
        // A size mismatch surfaces as downloadFailed in the HuggingFace domain, with a description
        // starting "Failed to download <path>: ".
        EXPECT_EQ(result.error().domain, HuggingFaceDownloadError::kDomain);
        EXPECT_EQ(result.error().code, HuggingFaceDownloadError::downloadFailed);
        const std::string path = model + (longer ? "/weights.bin" : "/coremldata.bin");
        EXPECT_EQ(result.error().description.rfind("Failed to download " + path + ": ", 0), 0u)
            << result.error().description;
        // Neither mismatched body is left in the cache: nothing in the first pass, only the
        // planted file in the second.
        EXPECT_EQ(filesUnder(models_ / "silero-vad"),
                  longer ? std::vector<std::string>{model + "/coremldata.bin"} : std::vector<std::string>{});
    }
}

// Listed sizes are summed in 64 bits, and a sum past the int64 maximum is refused before any file
// is requested. Worked: kMost/2 + 1 is 2^62, and twice that is 2^63, one past kMost.
TEST_F(DownloadUtilsTest, ListedSizesThatAddUpPastAnyDownloadAreRefusedBeforeAnythingIsFetched) {
    constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
    const std::string model = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
    const struct {
        std::int64_t first;
        std::int64_t second;
        bool refused;
    } cases[] = {
        {5, 7, false},
        {kMost, 1, true},
        {kMost, kMost, true},
        {kMost / 2 + 1, kMost / 2 + 1, true},
    };
    // Each case gets a fresh server, client, registry and downloader, so hub request counts and
    // files start from zero.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " + " + std::to_string(c.second));
        testsupport::LoopbackServer server;
        platform::CurlHttpClient http;
        ModelRegistry registry(platform::Environment({{"REGISTRY_URL", server.baseUrl()}}));
        DownloadUtils downloads(http, registry, reporter_);
        FakeModelHub hub(server, "Corvexa/silero-vad-coreml");
        hub.addFile(model + "/coremldata.bin", "short", nlohmann::ordered_json(c.first));
        hub.addFile(model + "/weights.bin", "weights", nlohmann::ordered_json(c.second));
        hub.publish();
        // &c - cases is the case index, giving each case its own destination folder.
        const fs::path into = dir_ / ("case" + std::to_string(&c - cases));

        // No variant and an empty progress handler.
        auto result = run(downloads.downloadRepo(Repo::vad, into, std::nullopt, {}));
        if (!c.refused) {
            ASSERT_TRUE(result) << result.error().description;
            // 5 + 7 fits easily, so both files are stored.
            EXPECT_EQ(filesUnder(into / "silero-vad").size(), 2u);
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().description,
                  "Failed to download silero-vad: the listed sizes of its files add up to more than can be downloaded");
        // The refusal comes from the listing alone: no file was asked for and nothing was written.
        EXPECT_TRUE(hub.requestedFiles().empty());
        EXPECT_EQ(filesUnder(into / "silero-vad"), std::vector<std::string>{});
    }
}

// The repository download is bounded as every download is: by the listed
// size, which must fit the disk, and, where the listing gives no size, by a
// fixed cap for such small files and by the disk's free room; a body that
// passes its bound is stopped and deleted.
TEST_F(DownloadUtilsTest, AFileIsBoundedByTheDisksRoomWhenItsListingGivesNoSize) {
    // Worked numbers: the room is 65536 bytes and each piece 49152, so two pieces already pass the
    // room. The cap cases send kCap / kMiB whole mebibytes, plus a single extra "m" byte in the
    // over-cap case.
    constexpr std::uint64_t kRoom = 64 * 1024;
    constexpr std::uint64_t kCap = DownloadUtils::kSizelessFileCap;
    constexpr std::uint64_t kMiB = 1024 * 1024;
    static_assert(kCap % kMiB == 0);
    const std::string model = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
    const std::string piece(48 * 1024, 'x');
    const std::string mebibyte(kMiB, 'm');
    const std::vector<std::string> theCap(kCap / kMiB, mebibyte);
    // pastTheCap sends exactly kCap + 1 bytes before its held-back last chunk, one byte past the
    // cap.
    auto pastTheCap = theCap;
    pastTheCap.push_back("m");
    pastTheCap.push_back("held back");
    const struct {
        std::string what;
        std::optional<nlohmann::ordered_json> listed;
        std::vector<std::string> chunks;  // the last is held back for good
        std::string refusal;              // empty: the file is kept
        std::uint64_t room = kRoom;
    } cases[] = {
        {"no size, a body past the room", std::nullopt, {piece, piece, piece},
         "the server sent more than the 65536 bytes free on the disk, and listed no size"},
        {"the largest size", nlohmann::ordered_json(std::numeric_limits<std::int64_t>::max()), {piece, piece},
         "its listed 9223372036854775807 bytes do not fit the 65536 bytes free on the disk"},
        {"a size past the room", nlohmann::ordered_json(kRoom + 1), {piece, piece},
         "its listed 65537 bytes do not fit the 65536 bytes free on the disk"},
        {"no size, a body within the room", std::nullopt, {"weights"}, ""},
        // A disk with room enough still takes no more than the cap of a file
        // listed without a size; one byte past it stops the download.
        {"no size, a body past the cap on a roomy disk", std::nullopt, pastTheCap,
         "the server sent more than 16777216 bytes, the most a file listed without a size may have",
         std::uint64_t{1} << 40},
        {"no size, a body just at the cap", std::nullopt, theCap, "", std::uint64_t{1} << 40},
    };
    // Each case builds its own server, client and downloader, so the replies and the free-space
    // figure do not leak between cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::LoopbackServer server;
        platform::CurlHttpClient http;
        ModelRegistry registry(platform::Environment({{"REGISTRY_URL", server.baseUrl()}}));
        // Reports c.room as the free space for any path, so disk room is set per case without
        // touching the real disk.
        const DownloadUtils::FreeSpaceQuery freeSpace = [room = c.room](const fs::path&) {
            return platform::Result<std::uint64_t>(room);
        };
        // A short timeout plus the injected free-space query. The expected refusals come from byte
        // bounds, not from the timeout.
        DownloadUtils downloads(http, registry, reporter_, {.timeout = 3, .freeSpace = freeSpace});
        FakeModelHub hub(server, "Corvexa/silero-vad-coreml");
        // The entry carries only the case's listed size; the body comes from the reply set below.
        hub.addFile(model + "/weights.bin", "", c.listed);
        LoopbackReply reply{200, {{"Content-Type", "application/octet-stream"}}, "", c.chunks};
        if (!c.refusal.empty()) {
            // The gate holds the last chunk back for good, so a refused body never completes. The
            // refusal must come from the bytes already received or from the listed size.
            reply.bodyGate = std::make_shared<testsupport::LoopbackGate>();  // never opened
            reply.bodyGateBefore = c.chunks.size() - 1;
        }
        hub.setFileReply(model + "/weights.bin", reply);
        hub.publish();
        const fs::path into = dir_ / ("bound" + std::to_string(&c - cases));

        auto result = run(downloads.downloadRepo(Repo::vad, into, std::nullopt, {}));
        const fs::path weights = into / "silero-vad" / model / "weights.bin";
        if (c.refusal.empty()) {
            // Kept cases are the 7-byte body within the room and the body of exactly kCap bytes on
            // the large disk.
            ASSERT_TRUE(result) << result.error().description;
            std::string body;
            for (const auto& chunk : c.chunks) body += chunk;
            const std::string kept = readText(weights);
            EXPECT_EQ(kept.size(), body.size());
            // The sizes are compared first, and the content through EXPECT_TRUE, so a failure does
            // not print mebibytes of text.
            EXPECT_TRUE(kept == body) << "the whole body is kept";
            continue;
        }
        ASSERT_FALSE(result);
        // Every refusal is reported as "Failed to download <path>: " followed by the case's
        // reason.
        EXPECT_EQ(result.error().description, "Failed to download " + model + "/weights.bin: " + c.refusal);
        EXPECT_FALSE(fs::exists(weights));
        // stagingFileFor names the partial file kept for resuming; a refused body must not survive
        // there either.
        EXPECT_FALSE(fs::exists(DownloadUtils::stagingFileFor(weights))) << "nothing of the body is kept";
    }
}

// Each case replaces the root listing reply on one hub and checks the error domain, code and,
// where given, the description.
TEST_F(DownloadUtilsTest, ListingFailures) {
    struct Case {
        const char* name;
        LoopbackReply reply;
        std::string domain;
        int code;
        std::string description;
    };
    // Three leading whitespace characters, then an HTML page longer than 100 characters.
    const std::string longPage = "  \n<html><head><title>Too many requests</title></head><body>" +
                                 std::string(200, 'x') + "</body></html>";
    // 429 and 503 both map to rateLimited. An HTML body, detected even mid-text and in mixed case,
    // gives htmlErrorResponse. A JSON error object or an array of non-entries gives
    // invalidResponse. Unparsable JSON surfaces as a "json" domain error whose text is not
    // checked.
    const Case cases[] = {
        {"429", LoopbackReply::text(429, "[]"), HuggingFaceDownloadError::kDomain,
         HuggingFaceDownloadError::rateLimited, "Hugging Face rate limit encountered: Rate limited while listing files"},
        {"503", LoopbackReply::text(503, "busy"), HuggingFaceDownloadError::kDomain,
         HuggingFaceDownloadError::rateLimited, "Hugging Face rate limit encountered: Rate limited while listing files"},
        {"html page", LoopbackReply::text(200, longPage), HuggingFaceDownloadError::kDomain,
         HuggingFaceDownloadError::htmlErrorResponse,
         "HuggingFace returned HTML instead of JSON for  (rate limit or server issue): " +
             longPage.substr(3, 100)},
        {"doctype inside", LoopbackReply::text(200, "oops <!DocType HTML> here"), HuggingFaceDownloadError::kDomain,
         HuggingFaceDownloadError::htmlErrorResponse,
         "HuggingFace returned HTML instead of JSON for  (rate limit or server issue): oops <!DocType HTML> here"},
        {"404 with an error object", LoopbackReply::text(404, R"({"error":"Repository not found"})"),
         HuggingFaceDownloadError::kDomain, HuggingFaceDownloadError::invalidResponse,
         "Received an invalid response from Hugging Face."},
        {"array of numbers", LoopbackReply::text(200, "[1,2]"), HuggingFaceDownloadError::kDomain,
         HuggingFaceDownloadError::invalidResponse, "Received an invalid response from Hugging Face."},
        {"not JSON", LoopbackReply::text(200, "{nope"), "json", 1, ""},
    };
    // One hub serves every case; publish makes each new reply live.
    FakeModelHub hub(server_, "Corvexa/silero-vad-coreml");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub.setListingReply("", c.reply);
        hub.publish();
        auto result = download(Repo::vad);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().domain, c.domain);
        EXPECT_EQ(result.error().code, c.code);
        if (!c.description.empty()) {
            // The double space after "for" is the listed path, empty for the root listing. The
            // HTML excerpt starts after the trimmed leading whitespace.
            EXPECT_EQ(result.error().description, c.description);
        }
    }
    // An HTML body is cut at 100 characters, not bytes.
    hub.setListingReply("", LoopbackReply::text(200, "<p>" + std::string(150, 'a') + "\xC3\xA9"));
    hub.publish();
    auto accented = download(Repo::vad);
    ASSERT_FALSE(accented);
    EXPECT_TRUE(accented.error().description.ends_with(": <p>" + std::string(97, 'a')));

    // The status itself is not judged: a 500 with a listing is a listing.
    hub.setListingReply("", LoopbackReply::text(500, "[]"));
    hub.publish();
    auto accepted = download(Repo::vad);
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error().code, HuggingFaceDownloadError::modelNotFound);
    EXPECT_EQ(accepted.error().description, "Model file not found: silero-vad-unified-256ms-v6.0.0.mlmodelc");
}

// Files are fetched one after another in listing order, a.bin before b.bin. When b.bin fails the
// download stops: a.bin stays and coremldata.bin is never stored.
TEST_F(DownloadUtilsTest, FileFailuresKeepWhatWasStored) {
    const std::string model = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
    struct Case {
        const char* name;
        LoopbackReply reply;
        int code;
        std::string description;
    };
    const Case cases[] = {
        {"429", LoopbackReply::text(429, ""), HuggingFaceDownloadError::rateLimited,
         "Hugging Face rate limit encountered: Rate limited while downloading " + model + "/b.bin"},
        {"404", LoopbackReply::text(404, "missing"), HuggingFaceDownloadError::downloadFailed,
         "Failed to download " + model + "/b.bin: The operation couldn\u2019t be completed. (HTTP error 404.)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh root per case, so the a.bin stored by the previous case is not reused.
        testsupport::TempDir root;
        FakeModelHub hub(server_, "Corvexa/silero-vad-coreml");
        hub.addFile(model + "/a.bin", "aaaa");
        hub.addFile(model + "/b.bin", "bbbb");
        hub.addFile(model + "/coremldata.bin", "cccc");
        hub.setFileReply(model + "/b.bin", c.reply);
        hub.publish();
        // downloadRepo is called with its defaulted variant and handler.
        auto result = run(downloads_->downloadRepo(Repo::vad, root.path()));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, c.code);
        EXPECT_EQ(result.error().description, c.description);
        EXPECT_EQ(filesUnder(root.path() / "silero-vad"), std::vector<std::string>{model + "/a.bin"});
    }

    // A connection cut short leaves no file at its destination; what arrived
    // waits in the staging file, and the next download resumes it with a
    // range request.
    testsupport::TempDir root;
    FakeModelHub hub(server_, "Corvexa/silero-vad-coreml");
    std::string content;
    // A 100-byte body cycling through the alphabet, served as an LFS entry.
    for (int i = 0; i < 100; ++i) content.push_back(static_cast<char>('a' + i % 26));
    hub.addLfsFile(model + "/coremldata.bin", content);
    LoopbackReply cut{200, {}, ""};
    cut.chunks = {content.substr(0, 40)};
    // The reply announces 100 bytes but delivers only 40, so the transfer ends short and fails in
    // the HTTP error domain.
    cut.contentLength = 100;
    hub.setFileReply(model + "/coremldata.bin", cut);
    hub.publish();
    auto result = run(downloads_->downloadRepo(Repo::vad, root.path()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().domain, platform::kHttpErrorDomain);
    const fs::path folder = root.path() / "silero-vad" / model;
    EXPECT_FALSE(fs::exists(folder / "coremldata.bin"));
    // The staging file sits beside the destination, named with a leading dot and a download
    // suffix.
    EXPECT_EQ(readText(folder / ".coremldata.bin.auralith-download"), content.substr(0, 40));

    // From here the hub answers Range requests for this file.
    hub.serveRanges(model + "/coremldata.bin");
    hub.publish();
    auto resumed = run(downloads_->downloadRepo(Repo::vad, root.path()));
    ASSERT_TRUE(resumed) << resumed.error().description;
    EXPECT_EQ(readText(folder / "coremldata.bin"), content);
    EXPECT_EQ(filesUnder(root.path() / "silero-vad"), std::vector<std::string>{model + "/coremldata.bin"});
    const auto requests = server_.requests();
    ASSERT_FALSE(requests.empty());
    // The last request is the resumed file request, asking from byte 40, the staged length, to the
    // end.
    EXPECT_EQ(requests.back().header("Range"), "bytes=40-");
    EXPECT_TRUE(log_->contains("Resuming " + model + "/coremldata.bin from byte 40"));
}

// Each case stages a partial or complete file first, then downloads. In every case the final file
// is the full content and the staging file is gone.
TEST_F(DownloadUtilsTest, ResumingWhereTheServerIgnoresOrRefusesTheRange) {
    const std::string model = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
    const fs::path folder = models_ / "silero-vad" / model;
    const fs::path staging = folder / ".coremldata.bin.auralith-download";
    const std::string content(64, 'z');
    struct Case {
        const char* name;
        std::string staged;
        std::optional<LoopbackReply> reply;  // nothing: the hub's own whole-file answer
    };
    const Case cases[] = {
        // A server without ranges answers 200 with the whole file: written afresh.
        {"whole file instead", std::string(10, 'q'), std::nullopt},
        // A staged part that no longer fits the file (416): discarded, then fetched whole.
        {"range refused", std::string(10, 'q'), LoopbackReply::text(416, "")},
        // A staged part that is already complete needs no request at all.
        {"already complete", content, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing models_ ensures nothing but the staged file exists for this case.
        fs::remove_all(models_);
        FakeModelHub hub(server_, "Corvexa/silero-vad-coreml");
        hub.addLfsFile(model + "/coremldata.bin", content);
        if (c.reply) {
            // The flag is shared by every copy of the lambda: the first ranged request gets the
            // refusal, every later request the whole file.
            auto first = std::make_shared<bool>(true);
            const auto whole = LoopbackReply{200, {}, content};
            const auto refused = *c.reply;
            hub.setFileReply(model + "/coremldata.bin",
                             [first, whole, refused](const testsupport::LoopbackRequest& request) {
                                 if (request.header("Range") && *first) {
                                     *first = false;
                                     return refused;
                                 }
                                 return whole;
                             });
        }
        hub.publish();
        fs::create_directories(folder);
        // Writes the staged bytes where the downloader looks for a partial file.
        std::ofstream(staging, std::ios::binary) << c.staged;
        const auto before = hub.fileRequests();
        auto downloaded = download(Repo::vad);
        ASSERT_TRUE(downloaded) << downloaded.error().description;
        EXPECT_EQ(readText(folder / "coremldata.bin"), content);
        EXPECT_FALSE(fs::exists(staging));
        // A staged file already matching the content is moved into place without any file request.
        if (c.staged == content) {
            EXPECT_EQ(hub.fileRequests(), before);
        }
    }
}

// The LFS entry lists the hash of other content. The downloaded bytes must fail the check, with an
// error carrying sha256Mismatch as its underlying case.
TEST_F(DownloadUtilsTest, AListedContentHashIsCheckedBeforeTheFileIsPlaced) {
    const std::string model = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
    const fs::path folder = models_ / "silero-vad" / model;
    FakeModelHub hub(server_, "Corvexa/silero-vad-coreml");
    hub.addLfsFile(model + "/coremldata.bin", "the real weights", platform::sha256Hex(std::string_view("other")));
    hub.publish();
    auto result = download(Repo::vad);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, HuggingFaceDownloadError::downloadFailed);
    ASSERT_TRUE(result.error().underlying);
    EXPECT_EQ(result.error().underlying->caseName, "sha256Mismatch");
    const std::string expected = "Failed to download " + model + "/coremldata.bin: the content's SHA-256 is " +
                                 platform::sha256Hex(std::string_view("the real weights"));
    // The description starts with the SHA-256 actually computed from the body received.
    EXPECT_EQ(result.error().description.rfind(expected, 0), 0u) << result.error().description;
    // A body failing the hash is deleted rather than staged for resuming.
    EXPECT_TRUE(filesUnder(models_ / "silero-vad").empty()) << "neither placed nor kept for resuming";

    // The right hash (in either case) lets it through.
    FakeModelHub good(server_, "Corvexa/silero-vad-coreml");
    std::string upper = platform::sha256Hex(std::string_view("the real weights"));
    // Upper-casing the hex shows the hash comparison ignores letter case.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    good.addLfsFile(model + "/coremldata.bin", "the real weights", upper);
    good.publish();
    ASSERT_TRUE(download(Repo::vad));
    EXPECT_EQ(readText(folder / "coremldata.bin"), "the real weights");
}

// A plain file where the model folder belongs is removed, with an error-level log line, and the
// download goes on.
TEST_F(DownloadUtilsTest, APlainFileInTheWayOfAFolderIsReplaced) {
    FakeModelHub hub(server_, "Corvexa/silero-vad-coreml");
    const std::string model = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
    hub.addFile(model + "/coremldata.bin", "model");
    hub.publish();
    fs::create_directories(models_ / "silero-vad");
    std::ofstream(models_ / "silero-vad" / model) << "stale file";
    ASSERT_TRUE(download(Repo::vad));
    EXPECT_EQ(readText(models_ / "silero-vad" / model / "coremldata.bin"), "model");
    EXPECT_TRUE(log_->contains("Removing file blocking directory creation: " + (models_ / "silero-vad" / model).string(),
                               platform::LogLevel::error));
}

// The diarizer download stores the segmentation folder it finds, then fails naming the absent
// wespeaker_v2.mlmodelc.
TEST_F(DownloadUtilsTest, AMissingRequiredFolderFailsAfterStoringTheRest) {
    FakeModelHub hub(server_, "Corvexa/speaker-diarization-coreml");
    hub.addFile("pyannote_segmentation.mlmodelc/coremldata.bin", "segmentation");
    hub.publish();
    auto result = download(Repo::diarizer);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, HuggingFaceDownloadError::modelNotFound);
    EXPECT_EQ(result.error().description, "Model file not found: wespeaker_v2.mlmodelc");
    EXPECT_TRUE(fs::exists(models_ / "speaker-diarization/pyannote_segmentation.mlmodelc/coremldata.bin"));
}

// Even a zero-size entry fails both repository and subdirectory downloads when its file cannot be
// created, and the error is in the file domain.
TEST_F(DownloadUtilsTest, AnEmptyFileThatCannotBeCreatedFailsTheDownload) {
    // A name longer than the file system allows: nothing to fetch, yet the
    // file cannot be made, and a later load would miss it.
    const std::string tooLong(300, 'n');
    FakeModelHub hub(server_, "Corvexa/silero-vad-coreml");
    hub.addFile("silero-vad-unified-256ms-v6.0.0.mlmodelc/" + tooLong, "", nlohmann::ordered_json(0));
    hub.publish();
    auto failed = download(Repo::vad);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().domain, platform::kFileErrorDomain);

    FakeModelHub magpie(server_, "Corvexa/magpie-tts-multilingual-357m-coreml");
    magpie.addFile("decoder_prefill.mlmodelc/" + tooLong, "", nlohmann::ordered_json(0));
    magpie.publish();
    auto subdirectory =
        run(downloads_->downloadSubdirectory(Repo::magpieTts, "decoder_prefill.mlmodelc", models_ / "magpie-tts"));
    ASSERT_FALSE(subdirectory);
    EXPECT_EQ(subdirectory.error().domain, platform::kFileErrorDomain);
}

// The subfolder holds six parts plus an empty nested file, seven files in all. Six requests are
// made, since the empty one is only created. Subdirectory progress runs to 1.0, not 0.5.
TEST_F(DownloadUtilsTest, SubdirectoryDownloads) {
    FakeModelHub hub(server_, "Corvexa/magpie-tts-multilingual-357m-coreml");
    for (int i = 1; i <= 6; ++i)
        hub.addFile("decoder_prefill.mlmodelc/part" + std::to_string(i) + ".bin", "p" + std::to_string(i));
    hub.addFile("decoder_prefill.mlmodelc/nested/empty.bin", "", nlohmann::ordered_json(0));
    hub.addFile("text_encoder.mlmodelc/coremldata.bin", "not asked for");
    hub.addFolder("empty_folder");
    hub.publish();
    const fs::path folder = models_ / "magpie-tts";

    std::vector<Progress> progress;
    auto handler = [&progress](const Progress& p) { progress.push_back(p); };
    ASSERT_TRUE(run(downloads_->downloadSubdirectory(Repo::magpieTts, "decoder_prefill.mlmodelc", folder, handler)));
    EXPECT_EQ(filesUnder(folder).size(), 7u);
    EXPECT_EQ(readText(folder / "decoder_prefill.mlmodelc/part3.bin"), "p3");
    EXPECT_EQ(hub.fileRequests(), 6u);
    EXPECT_TRUE(log_->contains("Found 7 files in decoder_prefill.mlmodelc"));
    // Count lines appear at 5 of 7 and at 7 of 7, but not at 6.
    EXPECT_TRUE(log_->contains("Downloaded 5/7 decoder_prefill.mlmodelc files"));
    EXPECT_TRUE(log_->contains("Downloaded 7/7 decoder_prefill.mlmodelc files"));
    EXPECT_FALSE(log_->contains("Downloaded 6/7"));
    EXPECT_TRUE(log_->contains("Downloaded decoder_prefill.mlmodelc from magpie-tts"));
    // Nine reports: listing, downloading 0 of 7, then one per file up to 7 of 7 at 1.0.
    ASSERT_EQ(progress.size(), 9u);
    EXPECT_EQ(progress[0], (Progress{0.0, Phase::listing()}));
    EXPECT_EQ(progress[1], (Progress{0.0, Phase::downloading(0, 7)}));
    EXPECT_EQ(progress[8], (Progress{1.0, Phase::downloading(7, 7)}));

    // Everything present: listings only, progress per file, no count lines.
    log_->clear();
    progress.clear();
    ASSERT_TRUE(run(downloads_->downloadSubdirectory(Repo::magpieTts, "decoder_prefill.mlmodelc", folder, handler)));
    EXPECT_EQ(hub.fileRequests(), 6u);
    EXPECT_EQ(progress.size(), 9u);
    EXPECT_FALSE(log_->contains("Downloaded 5/7"));

    // An empty folder.
    progress.clear();
    // Zero files still finish at 1.0, with downloading 0 of 0.
    ASSERT_TRUE(run(downloads_->downloadSubdirectory(Repo::magpieTts, "empty_folder", folder, handler)));
    EXPECT_EQ(progress, (std::vector<Progress>{{0.0, Phase::listing()}, {1.0, Phase::downloading(0, 0)}}));
    EXPECT_TRUE(log_->contains("Found 0 files in empty_folder"));

    // Unlike a repository download, a plain file where a folder belongs is an error.
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::ofstream(folder / "decoder_prefill.mlmodelc") << "in the way";
    auto blocked = run(downloads_->downloadSubdirectory(Repo::magpieTts, "decoder_prefill.mlmodelc", folder));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().domain, platform::kFileErrorDomain);
}

// ---- Requests and retries with the scripted client, in virtual time

class DownloadRequestsTest : public ::testing::Test {
protected:
    // Same redaction handling as the loopback fixture, with a scripted client and no server.
    void SetUp() override { platform::setRedactPrivate(false); }
    void TearDown() override { platform::setRedactPrivate(true); }

    // Builds the registry and downloader from env, with REGISTRY_URL fixed to the scripted host
    // and no HOME.
    void use(std::map<std::string, std::string> env) {
        env.emplace("REGISTRY_URL", "http://hub.test");
        downloads_.reset();
        registry_ = std::make_unique<ModelRegistry>(platform::Environment(std::move(env)));
        downloads_ = std::make_unique<DownloadUtils>(http_, *registry_, reporter_);
    }

    platform::FakeHttpClient http_;
    platform::ManualExecutor ex_;
    testsupport::TempDir dir_;
    platform::ScopedLogCapture log_;
    SystemInfoReporter reporter_{ex_};
    std::unique_ptr<ModelRegistry> registry_;
    std::unique_ptr<DownloadUtils> downloads_;
};

// The token comes from the first variable that is set, even when it is set to an empty string. The
// order is HF_TOKEN, then HUGGING_FACE_HUB_TOKEN, then HUGGINGFACEHUB_API_TOKEN.
TEST_F(DownloadRequestsTest, AccessTokenFromTheFirstVariableThatIsSet) {
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<std::string> header;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{{"HF_TOKEN", ""}, {"HUGGING_FACE_HUB_TOKEN", "hub"}}, "Bearer "},
        {{{"HUGGING_FACE_HUB_TOKEN", "hub"}, {"HUGGINGFACEHUB_API_TOKEN", "api"}}, "Bearer hub"},
        {{{"HUGGINGFACEHUB_API_TOKEN", "api"}}, "Bearer api"},
    };
    // The listing URL is /api/models/<repo>/tree/main and file URLs are
    // /<repo>/resolve/main/<path>.
    const std::string listing = "http://hub.test/api/models/Corvexa/silero-vad-coreml/tree/main";
    const std::string file = "http://hub.test/Corvexa/silero-vad-coreml/resolve/main/"
                             "silero-vad-unified-256ms-v6.0.0.mlmodelc/coremldata.bin";
    http_.answer("GET", listing,
                 platform::FakeHttpAnswer::text(
                     200, R"([{"type":"file","path":"silero-vad-unified-256ms-v6.0.0.mlmodelc/coremldata.bin","size":2}])"));
    http_.answer("GET", file, platform::FakeHttpAnswer::text(200, "ok"));
    for (const auto& c : cases) {
        use(c.env);
        testsupport::TempDir root;
        // The scripted client is shared by every case, so only the requests after this count are
        // checked: one listing and one file.
        const auto before = http_.requestCount();
        auto h = platform::spawn(ex_, downloads_->downloadRepo(Repo::vad, root.path()));
        ex_.runUntil([&] { return h.done(); });
        ASSERT_TRUE(h.value()) << h.value().error().description;
        const auto requests = http_.requests();
        ASSERT_EQ(requests.size() - before, 2u);
        for (std::size_t i = before; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].headers.value("Authorization"), c.header);
            // Both listing and file requests are GETs with an 1800-second timeout.
            EXPECT_EQ(requests[i].timeout, platform::seconds(1800));
            EXPECT_EQ(requests[i].method, "GET");
        }
        // huggingFaceToken returns the header value without its 7-character "Bearer " prefix, or
        // nothing when no variable is set.
        EXPECT_EQ(downloads_->huggingFaceToken(), c.header ? std::optional(c.header->substr(7)) : std::nullopt);
    }
}

// Three attempts with a 0.5-second base delay that doubles: requests go out at 0 ms, 500 ms and
// 1500 ms in virtual time.
TEST_F(DownloadRequestsTest, RetryingFetchBacksOffExponentially) {
    use({});
    const std::string url = "http://hub.test/Corvexa/r/resolve/main/voice.bin";
    http_.answerOnce("GET", url, platform::FakeHttpAnswer::text(503, "busy"));
    http_.answerOnce("GET", url, platform::FakeHttpAnswer::text(503, "busy"));
    http_.answer("GET", url, platform::FakeHttpAnswer::text(200, "voice"));

    auto h = platform::spawn(ex_, downloads_->fetchHuggingFaceFile(url, "voice pack", 3, 0.5));
    // The first attempt runs without advancing time; the retry waits on a timer.
    ex_.runUntilIdle();
    EXPECT_EQ(http_.requestCount(), 1u);
    ex_.advance(platform::milliseconds(499));
    EXPECT_EQ(http_.requestCount(), 1u);
    ex_.advance(platform::milliseconds(1));
    EXPECT_EQ(http_.requestCount(), 2u);
    ex_.advance(platform::milliseconds(999));
    EXPECT_EQ(http_.requestCount(), 2u);
    ex_.advance(platform::milliseconds(1));
    ASSERT_TRUE(h.done());
    ASSERT_TRUE(h.value());
    EXPECT_EQ(std::string(h.value()->begin(), h.value()->end()), "voice");
    const auto warnings = log_->messages();
    ASSERT_EQ(warnings.size(), 2u);
    // Each failed attempt but the last logs its number, the total, the error and the next delay.
    EXPECT_EQ(warnings[0],
              "Download attempt 1/3 for voice pack failed: Hugging Face rate limit encountered: HTTP 503. "
              "Retrying in 0.5s.");
    EXPECT_EQ(warnings[1],
              "Download attempt 2/3 for voice pack failed: Hugging Face rate limit encountered: HTTP 503. "
              "Retrying in 1.0s.");
}

// A 404 from this fetch maps to invalidResponse; the repository download reports downloadFailed
// instead.
TEST_F(DownloadRequestsTest, RetryingFetchFailures) {
    use({});
    const std::string url = "http://hub.test/x";
    http_.answer("GET", url, platform::FakeHttpAnswer::text(404, "missing"));
    {
        // One attempt: the first error, at once, without a log line.
        auto h = platform::spawn(ex_, downloads_->fetchHuggingFaceFile(url, "x", 1, 1.0));
        ex_.runUntilIdle();
        ASSERT_TRUE(h.done());
        ASSERT_FALSE(h.value());
        EXPECT_EQ(h.value().error().code, HuggingFaceDownloadError::invalidResponse);
        EXPECT_TRUE(log_->messages().empty());
    }
    {
        // The last attempt's error after every attempt failed.
        auto h = platform::spawn(ex_, downloads_->fetchHuggingFaceFile(url, "x", 3, 1.0));
        // Delays of 1 s and 2 s make 3 s of virtual time. The request count of 4 includes the
        // single request of the block above.
        ex_.advanceUntilIdle();
        ASSERT_TRUE(h.done());
        EXPECT_EQ(h.value().error().code, HuggingFaceDownloadError::invalidResponse);
        EXPECT_EQ(ex_.elapsed(), platform::seconds(3));
        EXPECT_EQ(http_.requestCount(), 4u);
    }
    {
        // Cancelled while waiting to try again.
        auto h = platform::spawn(ex_, downloads_->fetchHuggingFaceFile(url, "x", 5, 10.0));
        ex_.runUntilIdle();
        h.cancel();
        ex_.runUntilIdle();
        ASSERT_TRUE(h.done());
        EXPECT_TRUE(h.value().error().isCancellation());
        // The cancellation ends the task with no further request: 4 earlier requests plus this
        // block's first.
        EXPECT_EQ(http_.requestCount(), 5u);
    }
}

// The subsystem is read when the downloader is made. Restoring the default afterwards does not
// change the logger already built.
TEST_F(DownloadRequestsTest, LoggerTakesTheDefaultSubsystemOfItsMaking) {
    const auto original = AppLogger::defaultSubsystem();
    AppLogger::setDefaultSubsystem("com.example.package");
    use({});
    AppLogger::setDefaultSubsystem(original);
    EXPECT_EQ(downloads_->logger().subsystem(), "com.example.package");
    EXPECT_EQ(downloads_->logger().category(), "DownloadUtils");
}

// fetchWithAuth returns any HTTP status as a response rather than an error, and sends the bearer
// token from HF_TOKEN.
TEST_F(DownloadRequestsTest, AuthorisedFetchHandsBackAnyStatus) {
    use({{"HF_TOKEN", "secret"}});
    http_.answer("GET", "http://hub.test/y", platform::FakeHttpAnswer::text(404, "nope"));
    auto h = platform::spawn(ex_, downloads_->fetchWithAuth("http://hub.test/y"));
    ex_.runUntilIdle();
    ASSERT_TRUE(h.done());
    ASSERT_TRUE(h.value());
    EXPECT_EQ(h.value()->status, 404);
    EXPECT_EQ(h.value()->text(), "nope");
    EXPECT_EQ(http_.requests().back().headers.value("Authorization"), "Bearer secret");
}

}  // namespace
}  // namespace auralith
