#pragma once

// The fixture of the Kokoro voice tests: a temporary HOME, the model hub on
// the loopback server, the package's download service, the strict test
// runtime with the seven stage fakes, a downloader whose model fetches can be
// watched and failed, and an English G2P double.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Auralith/foundation/DownloadUtils.h"
#include "Auralith/foundation/SystemInfo.h"
#include "Auralith/foundation/testing/FakeModelHub.h"
#include "Auralith/foundation/testdata/HubDownloaderRig.h"
#include "Auralith/tts/kokoro-ane/KokoroAneManager.h"
#include "Auralith/tts/kokoro-ane/KokoroAneResourceDownloader.h"
#include "Auralith/tts/kokoro-ane/testing/KokoroAneModels.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/log/CaptureSink.h"
#include "platform/ml/TestModelRuntime.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/testsupport/RunTask.h"
#include "platform/testsupport/TempHome.h"

namespace auralith::testmodels {

// The real downloader, with the model and G2P steps recorded, optionally
// replaced by a folder that is simply there (after a wait in virtual time), and
// voice packs that can be made to fail.
class WatchedKokoroDownloader : public KokoroAneResourceDownloader {
public:
    using KokoroAneResourceDownloader::KokoroAneResourceDownloader;

    std::optional<std::filesystem::path> modelFolder;  // set: ensureModels returns it without the hub
    platform::Duration modelWait{0};
    std::optional<platform::Error> voicePackFailure;
    bool fakeSharedG2P = true;

    int ensureModelsCalls = 0;
    std::vector<std::optional<std::filesystem::path>> sharedG2PDirectories;
    std::vector<std::string> voicePackRequests;

    platform::Task<platform::Result<std::filesystem::path>> ensureModels(
        KokoroAneVariant variant, std::optional<std::filesystem::path> directory,
        DownloadUtils::ProgressHandler progress) const override {
        auto* self = const_cast<WatchedKokoroDownloader*>(this);
        ++self->ensureModelsCalls;
        if (modelWait.count() > 0) (void)co_await platform::sleepFor(modelWait);
        if (modelFolder) co_return *modelFolder;
        co_return co_await KokoroAneResourceDownloader::ensureModels(variant, directory, std::move(progress));
    }
    platform::Task<platform::Status> ensureSharedEnglishG2PAssets(std::optional<std::filesystem::path> directory,
                                                                  DownloadUtils::ProgressHandler progress) const override {
        const_cast<WatchedKokoroDownloader*>(this)->sharedG2PDirectories.push_back(directory);
        if (fakeSharedG2P) co_return platform::ok();
        co_return co_await KokoroAneResourceDownloader::ensureSharedEnglishG2PAssets(directory, std::move(progress));
    }
    platform::Task<platform::Result<std::filesystem::path>> ensureVoicePack(std::string voice,
                                                                            std::filesystem::path folder,
                                                                            KokoroAneVariant variant) const override {
        const_cast<WatchedKokoroDownloader*>(this)->voicePackRequests.push_back(voice);
        if (voicePackFailure) co_return platform::fail(*voicePackFailure);
        co_return co_await KokoroAneResourceDownloader::ensureVoicePack(voice, folder, variant);
    }
};

// Words → phoneme pieces; "fail" fails, words not in the table give nothing.
class FakeEnglishG2P : public KokoroAneEnglishG2P {
public:
    std::map<std::string, std::vector<std::string>> table;
    std::vector<std::string> asked;
    int loads = 0;

    platform::Task<platform::Status> ensureModelsLoaded() override {
        ++loads;
        co_return platform::ok();
    }
    platform::Task<platform::Result<std::optional<std::vector<std::string>>>> phonemize(std::string word) override {
        asked.push_back(word);
        if (word == "fail") co_return platform::fail(platform::Error::make("G2PModelError", 3, "decoderPredictionFailed",
                                                                           "G2P decoder prediction failed."));
        const auto it = table.find(word);
        if (it == table.end()) co_return std::optional<std::vector<std::string>>{};
        co_return std::optional<std::vector<std::string>>{it->second};
    }
};

class KokoroAneFixture : public ::testing::Test, protected testhub::HubDownloaderRig<WatchedKokoroDownloader> {
protected:
    void SetUp() override {
        platform::setRedactPrivate(false);
        fakes_.registerWith(*runtime_);
    }
    void TearDown() override { platform::setRedactPrivate(true); }

    std::filesystem::path modelsRoot() const { return home_ / ".cache/auralith/Models"; }
    std::filesystem::path englishFolder() const { return modelsRoot() / "kokoro-82m-coreml/ANE"; }

    // Runs the task to its end: jobs of the executor, results from the
    // prediction pool, and virtual time for waits.
    template <class T>
    T run(platform::Task<T> task) {
        return testsupport::runSettled(ex_, std::move(task));
    }
    void settle(const std::function<bool()>& done) { testsupport::settle(ex_, done); }

    std::shared_ptr<KokoroAneModelStore> makeStore(KokoroAneVariant variant = KokoroAneVariant::english,
                                                   KokoroAneComputeUnits units = {}) {
        return std::make_shared<KokoroAneModelStore>(ex_, downloader_, std::nullopt, units, variant);
    }

    testhub::FakeModelHub hub_{server_, "Corvexa/kokoro-82m-coreml"};
    KokoroAneFakes fakes_;
    FakeEnglishG2P g2p_;
};

}  // namespace auralith::testmodels
