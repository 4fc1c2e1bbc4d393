// The on-device model as the preferences and the recogniser see it: which
// export a locale gets, its download from a model hub on the loopback server
// (progress, cancel, the next start finishing it), the model set loaded from
// the files, files that do not load told once with a way out, and its removal.

#include "Parlowen/dictation/OnDeviceSpeechModel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "Auralith/foundation/testing/FakeModelHub.h"
#include "Auralith/foundation/testing/PublishedModelGraphs.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/ml/OnnxModelRuntime.h"
#include "platform/ml/testing/OnnxFixture.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/Files.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/testsupport/TempHome.h"

namespace parlowen {
namespace {

using Phase = OnDeviceSpeechModel::Phase;

// Cases of locales and the ids they should map to, covering case, separators, suffixes and locales
// with no model.
TEST(OnDeviceSpeechModelId, EnglishGetsV2TheOtherEuropeanLanguagesV3AndTheRestNone) {
    const struct {
        const char* locale;
        std::optional<std::string_view> id;
    } cases[] = {
        {"en-US", "parakeet-tdt-0.6b-v2-int8"},
        {"en_GB.UTF-8", "parakeet-tdt-0.6b-v2-int8"},
        {"EN", "parakeet-tdt-0.6b-v2-int8"},
        {"de_DE.UTF-8@euro", "parakeet-tdt-0.6b-v3-int8"},
        {"pt-BR", "parakeet-tdt-0.6b-v3-int8"},
        {"uk_UA", "parakeet-tdt-0.6b-v3-int8"},
        {"ja-JP", std::nullopt},
        {"eng", std::nullopt},  // a language code must be the whole first part
        {"C", std::nullopt},
        {"", std::nullopt},
    };
    // The locale is streamed with each failure so the failing case can be named.
    for (const auto& c : cases) EXPECT_EQ(OnDeviceSpeechModel::modelIdFor(c.locale), c.id) << c.locale;
}

// Each test gets its own temporary home and a fake model hub on a loopback server that serves
// every file of the v2 row; the encoder and vocabulary replies can be changed per test.
class OnDeviceSpeechModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::ml::RuntimeRegistry probe;
        // Registers the runtime into a throwaway registry only to see whether it is there; the
        // test does not run without it.
        PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(platform::ml::registerOnnxRuntime(probe));
        const auto& row = *auralith::findPublishedModel("parakeet-tdt-0.6b-v2-int8");
        contents_ = auralith::standin::files(row);
        hub_ = std::make_unique<auralith::testhub::FakeModelHub>(server_, row.repository, row.revision);
        for (const auto& [path, content] : contents_) hub_->addLfsFile(path, content);
        // The encoder's body is held back the first time, so a download can be cancelled midway.
        const std::string encoder = contents_.at("encoder-model.int8.onnx");
        // Only the first encoder request, and only when `holdFirst_` is set, has its body held at
        // `gate_`. `encoderCalls_` counts every request, since the post-increment sees 0 only the
        // first time.
        hub_->setFileReply("encoder-model.int8.onnx", [this, encoder](const testsupport::LoopbackRequest&) {
            testsupport::LoopbackReply reply{200, {{"Content-Type", "application/octet-stream"}}, encoder};
            if ((*encoderCalls_)++ == 0 && holdFirst_) reply.bodyGate = gate_;
            return reply;
        });
        const std::string vocabulary = contents_.at("vocab.txt");
        hub_->setFileReply("vocab.txt", [this, vocabulary](const testsupport::LoopbackRequest&) {
            // With `vocabularyGone_` set, the vocabulary answers 404, so the download fails
            // partway.
            if (vocabularyGone_) return testsupport::LoopbackReply::text(404, "gone");
            return testsupport::LoopbackReply{200, {{"Content-Type", "text/plain"}}, vocabulary};
        });
        hub_->publish();
        // `ex_` serves as both main and worker executor, so nothing moves unless the test runs it.
        model_ = std::make_unique<OnDeviceSpeechModel>(service_, auralith::standin::withFiles(row, contents_), ex_, ex_);
        // Records every state the model publishes. The tests read `seen_[1]` as the first change,
        // so `seen_[0]` is the state at subscription.
        watching_ = model_->state().subscribe([this](const OnDeviceSpeechModel::State& s) { seen_.push_back(s); });
    }

    bool settle() {
        // Waits for a phase other than `downloading` after at least one change. The initial
        // `notDownloaded` alone does not end the wait, and a timeout of 30 seconds returns false.
        return ex_.runUntil([&] { return model_->state().get().phase != Phase::downloading && seen_.size() > 1; },
                            std::chrono::seconds(30));
    }

    testsupport::TempDir dir_;
    testsupport::LoopbackServer server_;
    platform::CurlHttpClient http_;
    platform::ManualExecutor ex_;
    // Points the store's home and data directories into the temporary directory and the registry
    // at the loopback server.
    auralith::PublishedModelService service_{http_, ex_,
                                             platform::Environment({{"HOME", dir_.path().string()},
                                                                    {"XDG_DATA_HOME", (dir_ / "data").string()},
                                                                    {"REGISTRY_URL", server_.baseUrl()}})};
    std::map<std::string, std::string> contents_;
    std::unique_ptr<auralith::testhub::FakeModelHub> hub_;
    // Shared with the reply closure, which opens it so the held encoder body is sent.
    std::shared_ptr<testsupport::LoopbackGate> gate_ = std::make_shared<testsupport::LoopbackGate>();
    std::shared_ptr<std::atomic<int>> encoderCalls_ = std::make_shared<std::atomic<int>>(0);
    bool holdFirst_ = false;
    std::atomic<bool> vocabularyGone_ = false;
    std::unique_ptr<OnDeviceSpeechModel> model_;
    std::vector<OnDeviceSpeechModel::State> seen_;
    platform::Subscription watching_;
};

TEST_F(OnDeviceSpeechModelTest, DownloadsWithProgressThenLoadsAFusedSetAndIsRemovedAgain) {
    EXPECT_FALSE(model_->isReady());
    // Before any download the store has no files, so `load` fails without reporting a load
    // failure.
    EXPECT_FALSE(model_->load());
    EXPECT_EQ(model_->statusText(model_->state().get()),
              "Not downloaded: dictation and the Notepad use the desktop's recogniser.");

    model_->startDownload();
    ASSERT_TRUE(settle());
    ASSERT_EQ(model_->state().get().phase, Phase::downloaded) << model_->state().get().failure;
    // At least the initial state, one `downloading` state and `downloaded`.
    ASSERT_GE(seen_.size(), 3u);
    EXPECT_EQ(seen_[1].phase, Phase::downloading);
    // The first progress state reports 0 percent.
    EXPECT_EQ(model_->statusText(seen_[1]), "Downloading: 0% of " + model_->sizeText() + ".");
    EXPECT_EQ(model_->statusText(model_->state().get()),
              "Downloaded: dictation and the Notepad recognise speech with it.");

    ASSERT_TRUE(model_->isReady());
    auto models = model_->load();
    ASSERT_TRUE(models) << models.error().description;
    EXPECT_EQ(models->layout, auralith::AsrModelLayout::publishedFused);
    // The row's vocabulary gives this blank id.
    EXPECT_EQ(models->published->blankId(), 1024);

    // After removal the files are gone, so `load` fails again.
    ASSERT_TRUE(model_->remove());
    EXPECT_EQ(model_->state().get().phase, Phase::notDownloaded);
    EXPECT_FALSE(model_->isReady());
    EXPECT_FALSE(model_->load());
}

TEST_F(OnDeviceSpeechModelTest, ACancelledDownloadSaysSoCannotBeRemovedMidwayAndTheNextStartFinishesIt) {
    holdFirst_ = true;
    model_->startDownload();
    // Runs until the encoder has been asked for, so the download is midway, held at the gate.
    ASSERT_TRUE(ex_.runUntil([&] { return *encoderCalls_ > 0; }, std::chrono::seconds(30)));
    EXPECT_FALSE(model_->remove()) << "the files are being written";
    model_->cancelDownload();
    // The gate opens only after the cancel, so the held reply finishes into a cancelled download.
    gate_->open();
    ASSERT_TRUE(settle());
    EXPECT_EQ(model_->state().get().phase, Phase::cancelled);
    EXPECT_EQ(model_->statusText(model_->state().get()),
              "The download was cancelled: dictation and the Notepad use the desktop's recogniser.");
    EXPECT_FALSE(model_->isReady());

    // Cleared so that `settle` needs two new states and does not return on the old `cancelled`
    // one. The encoder's second request is not held.
    seen_.clear();
    model_->startDownload();
    ASSERT_TRUE(settle());
    EXPECT_EQ(model_->state().get().phase, Phase::downloaded) << model_->state().get().failure;
    EXPECT_TRUE(model_->isReady());
}

TEST_F(OnDeviceSpeechModelTest, AFailedDownloadTellsWhy) {
    vocabularyGone_ = true;
    model_->startDownload();
    ASSERT_TRUE(settle());
    ASSERT_EQ(model_->state().get().phase, Phase::failed);
    EXPECT_FALSE(model_->state().get().failure.empty());
    // `rfind` from position 0 is a prefix test.
    EXPECT_EQ(model_->statusText(model_->state().get()).rfind("The download failed: ", 0), 0u);
    EXPECT_FALSE(model_->isReady());
}

// Files that are all there but do not load: the row says why in plain
// words, never that dictation uses the model; the user hears it once; and
// Download Again brings the files anew (and says so again only if they fail again).
TEST_F(OnDeviceSpeechModelTest, FilesThatDoNotLoadAreToldOnceAndCanBeDownloadedAgain) {
    // Each case breaks one file of the v2 row in a different way and expects its own reason.
    const auto& row = *auralith::findPublishedModel("parakeet-tdt-0.6b-v2-int8");
    const std::string encoder = contents_.at("encoder-model.int8.onnx");
    std::string badLine = contents_.at("vocab.txt");
    badLine.insert(0, "\u2581orphan\n");  // a piece without its id
    const struct {
        const char* what;
        std::string file, content, reason;
    } cases[] = {
        {"a cut encoder", "encoder-model.int8.onnx", encoder.substr(0, encoder.size() / 3),
         "the downloaded model can't be opened"},
        {"a vocabulary with a bad line", "vocab.txt", badLine, "the downloaded vocabulary can't be read"},
        {"a decoder of another interface", "decoder_joint-model.int8.onnx",
         platform::ml::onnxModelBytes(auralith::standin::sileroVadGraph()),
         "the downloaded model isn't one this version of Parlowen can use"},
    };
    // Gives each case a home of its own, so its store starts empty.
    int caseNumber = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The altered content goes into both the hub's reply and the row given to the model, so
        // the download accepts it and the fault shows only on load.
        auto served = contents_;
        served[c.file] = c.content;
        hub_->setFileReply(c.file,
                           testsupport::LoopbackReply{200, {{"Content-Type", "application/octet-stream"}}, c.content});
        hub_->publish();
        const auto home = dir_ / ("case" + std::to_string(caseNumber++));
        // A separate service per case, with its own home but the same server and executor.
        auralith::PublishedModelService service(
            http_, ex_,
            platform::Environment({{"HOME", home.string()},
                                   {"XDG_DATA_HOME", (home / "data").string()},
                                   {"REGISTRY_URL", server_.baseUrl()}}));
        std::vector<std::pair<std::string, std::string>> notices;
        // Records every notice so the test can count how often the user was told.
        OnDeviceSpeechModel model(service, auralith::standin::withFiles(row, served), ex_, ex_,
                                  [&notices](const std::string& title, const std::string& body) {
                                      notices.emplace_back(title, body);
                                  });
        model.startDownload();
        ASSERT_TRUE(ex_.runUntil([&] { return model.state().get().phase == Phase::downloaded; },
                                 std::chrono::seconds(30)));

        // `load` fails at once; `runUntilIdle` then runs the posted `loaded`, which sets
        // `cannotLoad` and sends the notice.
        ASSERT_FALSE(model.load());
        ex_.runUntilIdle();
        const auto state = model.state().get();
        ASSERT_EQ(state.phase, Phase::cannotLoad);
        EXPECT_EQ(model.statusText(state), "Downloaded, but it can't be loaded: " + c.reason +
                                               ". Dictation and the Notepad use the desktop's recogniser.");
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].first, "The on-device speech model couldn't be loaded");
        EXPECT_EQ(notices[0].second, "It is downloaded, but " + c.reason +
                                         ". Dictation and the Notepad use the desktop's recogniser; the Dictation "
                                         "tab of Preferences shows what you can do.");
        ASSERT_FALSE(model.load());  // the next dictation finds the same: not told again
        ex_.runUntilIdle();
        EXPECT_EQ(notices.size(), 1u);

        // Download Again: new files, the same fault, told again.
        ASSERT_TRUE(model.downloadAgain());
        // Removal updates the row before `ex_` runs the new download.
        EXPECT_EQ(model.state().get().phase, Phase::notDownloaded);
        ASSERT_TRUE(ex_.runUntil([&] { return model.state().get().phase == Phase::downloaded; },
                                 std::chrono::seconds(30)));
        ASSERT_FALSE(model.load());
        ex_.runUntilIdle();
        EXPECT_EQ(model.state().get().phase, Phase::cannotLoad);
        // Removal cleared `noticed_`, so the same fault in the new files is told a second time.
        EXPECT_EQ(notices.size(), 2u);
        // Restores the good file so the next case starts from a hub whose other files are all
        // sound.
        hub_->setFileReply(c.file, testsupport::LoopbackReply{200, {{"Content-Type", "application/octet-stream"}},
                                                              contents_.at(c.file)});
        hub_->publish();
    }
}

// Files that did not load and then do: the row says the model is in use again.
TEST_F(OnDeviceSpeechModelTest, AModelThatLoadsAfterAFailureIsInUseAgain) {
    model_->startDownload();
    ASSERT_TRUE(settle());
    // The vocabulary as the store keeps it under the data directory set in the fixture.
    const auto file = dir_ / "data/Auralith/Models" / model_->model().id / "vocab.txt";
    const std::string good = testsupport::readText(file);
    // Same size, but every byte replaced with 'x', so the file is there and only fails to parse.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(good.size(), 'x');
    ASSERT_FALSE(model_->load());
    ex_.runUntilIdle();
    ASSERT_EQ(model_->state().get().phase, Phase::cannotLoad);

    std::ofstream(file, std::ios::binary | std::ios::trunc) << good;
    // The file is restored, so `load` succeeds and its posted `loaded` clears the remembered
    // failure.
    ASSERT_TRUE(model_->load());
    ex_.runUntilIdle();
    EXPECT_EQ(model_->state().get().phase, Phase::downloaded);
    EXPECT_EQ(model_->statusText(model_->state().get()),
              "Downloaded: dictation and the Notepad recognise speech with it.");
}

}  // namespace
}  // namespace parlowen
