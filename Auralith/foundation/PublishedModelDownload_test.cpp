// A published model's download as an application shows it: one download
// however many wait for it, its progress and outcome on the main executor,
// the user's cancel told apart.

#include "Auralith/foundation/PublishedModelDownload.h"

#include <gtest/gtest.h>

#include <fstream>

#include "Auralith/foundation/testing/FakeModelHub.h"
#include "Auralith/foundation/testing/PublishedModelGraphs.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

using Phase = PublishedModelDownloadState::Phase;

class PublishedModelDownloadTest : public ::testing::Test {
protected:
    // Parakeet v2's row with stand-in files; the decoder's body held back the first time while `hold`.
    PublishedModel serve(bool hold) {
        const PublishedModel row = *findPublishedModel("parakeet-tdt-0.6b-v2-int8");
        const auto contents = standin::files(row);
        hub_ = std::make_unique<testhub::FakeModelHub>(server_, row.repository, row.revision);
        for (const auto& [path, content] : contents) hub_->addLfsFile(path, content);
        if (hold) {
            const auto decoder = contents.at("decoder_joint-model.int8.onnx");
            hub_->setFileReply("decoder_joint-model.int8.onnx", [this, decoder](const testsupport::LoopbackRequest&) {
                testsupport::LoopbackReply reply{200, {{"Content-Type", "application/octet-stream"}}, decoder};
                if ((*decoderCalls_)++ == 0) reply.bodyGate = gate_;
                return reply;
            });
        }
        hub_->publish();
        return standin::withFiles(row, contents);
    }
    template <class T>
    T run(platform::Task<T> task) {
        auto h = platform::spawn(ex_, std::move(task));
        EXPECT_TRUE(ex_.runUntil([&] { return h.done(); }, std::chrono::seconds(30)));
        return h.value();
    }

    testsupport::LoopbackServer server_;
    platform::CurlHttpClient http_;
    platform::ManualExecutor ex_;
    testsupport::TempDir dir_;
    PublishedModelService service_{http_, ex_,
                                   platform::Environment({{"HOME", dir_.path().string()},
                                                          {"XDG_DATA_HOME", (dir_ / "data").string()},
                                                          {"REGISTRY_URL", server_.baseUrl()}})};
    std::unique_ptr<testhub::FakeModelHub> hub_;
    std::shared_ptr<testsupport::LoopbackGate> gate_ = std::make_shared<testsupport::LoopbackGate>();
    std::shared_ptr<std::atomic<int>> decoderCalls_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(PublishedModelDownloadTest, OneDownloadServesEveryoneAndItsProgressReachesTheMainExecutor) {
    PublishedModelDownload download(service_.store, serve(false), ex_, ex_);
    std::vector<PublishedModelDownloadState> seen;
    auto watching = download.state().subscribe([&](const auto& s) { seen.push_back(s); });
    download.start();
    auto first = platform::spawn(ex_, download.ready());
    auto second = platform::spawn(ex_, download.ready());
    ASSERT_TRUE(ex_.runUntil([&] { return first.done() && second.done(); }, std::chrono::seconds(30)));
    ex_.runUntilIdle();
    ASSERT_TRUE(first.value()) << first.value().error().description;
    ASSERT_TRUE(second.value()) << second.value().error().description;
    // Each waiter has the whole model, not what another left of it.
    for (const auto* ready : {&first.value(), &second.value()}) {
        auto decoder = (*ready)->path(PublishedFileRole::decoderJoint);
        ASSERT_TRUE(decoder) << decoder.error().description;
        EXPECT_TRUE(std::filesystem::is_regular_file(*decoder));
    }
    EXPECT_FALSE(download.isDownloading());
    const auto requested = hub_->requestedFiles();
    EXPECT_EQ(std::count(requested.begin(), requested.end(), "encoder-model.int8.onnx"), 1);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[1].phase, Phase::downloading);
    EXPECT_EQ(seen[1].progress.bytesTotal, download.model().downloadSize());
    EXPECT_EQ(seen.back(), PublishedModelDownloadState{});
    // Ready now: no request at all.
    const auto before = hub_->requestedFiles().size();
    EXPECT_TRUE(run(download.ready()));
    EXPECT_EQ(hub_->requestedFiles().size(), before);
}

TEST_F(PublishedModelDownloadTest, TheUsersCancelEndsItAsCancelledAndKeepsWhatArrived) {
    PublishedModelDownload download(service_.store, serve(true), ex_, ex_);
    auto waiting = platform::spawn(ex_, download.ready());
    ASSERT_TRUE(ex_.runUntil([&] { return *decoderCalls_ == 1; }, std::chrono::seconds(20)));
    EXPECT_TRUE(download.isDownloading());
    download.cancel();
    ASSERT_TRUE(ex_.runUntil([&] { return waiting.done(); }, std::chrono::seconds(20)));
    gate_->open();
    ex_.runUntilIdle();
    ASSERT_FALSE(waiting.value());
    EXPECT_TRUE(waiting.value().error().isCancellation());
    EXPECT_TRUE(download.cancelledByUser());
    EXPECT_EQ(download.state().get().phase, Phase::cancelled);
    EXPECT_GT(service_.store.bytesOnDisk(download.model()), 0);

    auto resumed = run(download.ready());
    ASSERT_TRUE(resumed) << resumed.error().description;
    EXPECT_FALSE(download.cancelledByUser());
}

TEST_F(PublishedModelDownloadTest, AFailureIsShownInPlainWords) {
    PublishedModel model = serve(false);
    model.files[0].sha256 = std::string(64, '0');  // the hub's file is not what was pinned
    PublishedModelDownload download(service_.store, model, ex_, ex_);
    auto result = run(download.ready());
    ex_.runUntilIdle();
    ASSERT_FALSE(result);
    EXPECT_EQ(download.state().get().phase, Phase::failed);
    EXPECT_EQ(download.state().get().failure, result.error().description);
    EXPECT_FALSE(download.cancelledByUser());
}

}  // namespace
}  // namespace auralith
