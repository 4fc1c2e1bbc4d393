/*
 * The fixture takes home_, ex_, server_, runtime_ and downloader_ from HubDownloaderRig. SetUp
 * registers the stage fakes on the runtime before any test body runs, so predictions of bundles
 * carrying those behaviour names are answered by StyleTTS2Fakes. run and settle drive the manual
 * executor until tasks finish, and the helpers below build model folders, reference audio and hub
 * contents under the temporary HOME.
 */
#pragma once

// The fixture of the StyleTTS2 tests: a temporary HOME, the voice's
// repository and the Kokoro repository on loopback model hubs, the package's
// download service, the strict test runtime with the eight stage fakes, a
// downloader whose default-set step can be replaced by a folder, and an
// English G2P stand-in.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Auralith/foundation/DownloadUtils.h"
#include "Auralith/foundation/SystemInfo.h"
#include "Auralith/foundation/testing/FakeModelHub.h"
#include "Auralith/foundation/testdata/HubDownloaderRig.h"
#include "Auralith/tts/G2PModel.h"
#include "Auralith/tts/styletts2/StyleTTS2Manager.h"
#include "Auralith/tts/styletts2/StyleTTS2ResourceDownloader.h"
#include "Auralith/tts/styletts2/testing/StyleTTS2Models.h"
#include "platform/audio/AudioFile.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/log/CaptureSink.h"
#include "platform/ml/TestModelRuntime.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/testsupport/RunTask.h"
#include "platform/testsupport/TempHome.h"

namespace auralith::testmodels {

// The real downloader; `modelFolder` set: ensureModels returns it as it is.
class WatchedStyleTTS2Downloader : public StyleTTS2ResourceDownloader {
public:
    using StyleTTS2ResourceDownloader::StyleTTS2ResourceDownloader;

    // When set, ensureModels skips the real download path and returns this folder without checking
    // it.
    std::optional<std::filesystem::path> modelFolder;
    // Mutable because the overrides are const; every call is counted, including those answered
    // from modelFolder.
    mutable int ensureModelsCalls = 0;
    // Bucket sizes in call order, duplicates kept; the real ensureBucket still runs after
    // recording.
    mutable std::vector<std::int64_t> bucketRequests;

    platform::Task<platform::Result<std::filesystem::path>> ensureModels(
        std::optional<std::filesystem::path> directory, DownloadUtils::ProgressHandler progress) const override {
        ++ensureModelsCalls;
        if (modelFolder) co_return *modelFolder;
        co_return co_await StyleTTS2ResourceDownloader::ensureModels(directory, std::move(progress));
    }
    platform::Task<platform::Status> ensureBucket(std::int64_t bucketSize, std::filesystem::path folder) const override {
        bucketRequests.push_back(bucketSize);
        co_return co_await StyleTTS2ResourceDownloader::ensureBucket(bucketSize, std::move(folder));
    }
};

// Words → phonemes from a table; other words get nothing. Loads nothing.
class TableG2P final : public G2PModel {
public:
    explicit TableG2P(platform::Executor& executor) : G2PModel(executor, platform::Environment()) {}

    // Every call is counted, failed ones too, and a set loadFailure makes each call fail.
    platform::Task<platform::Status> ensureModelsLoaded() override {
        ++loads;
        if (loadFailure) co_return platform::fail(*loadFailure);
        co_return platform::ok();
    }
    platform::Task<platform::Result<std::optional<std::vector<std::string>>>> phonemize(std::string word) override {
        // Every word is recorded in order, misses included.
        asked.push_back(word);
        const auto it = table.find(word);
        // A miss is a success with an empty optional, not an error.
        if (it == table.end()) co_return std::optional<std::vector<std::string>>{};
        // The table's whole value becomes a single phoneme token; it is not split.
        co_return std::optional<std::vector<std::string>>(std::vector<std::string>{it->second});
    }

    std::map<std::string, std::string> table;
    std::vector<std::string> asked;
    std::optional<platform::Error> loadFailure;
    int loads = 0;
};

class StyleTTS2Fixture : public ::testing::Test, protected testhub::HubDownloaderRig<WatchedStyleTTS2Downloader> {
protected:
    void SetUp() override {
        // Private values stay visible in log output during the test; TearDown turns redaction back
        // on.
        platform::setRedactPrivate(false);
        fakes_.registerWith(*runtime_);
    }
    void TearDown() override { platform::setRedactPrivate(true); }

    // Under the temporary HOME; the voice and Kokoro folders sit directly beneath it.
    std::filesystem::path modelsRoot() const { return home_ / ".cache/auralith/Models"; }
    std::filesystem::path voiceFolder() const { return modelsRoot() / "styletts2"; }
    std::filesystem::path kokoroFolder() const { return modelsRoot() / "kokoro"; }

    template <class T>
    T run(platform::Task<T> task) {
        // Runs the task on the manual executor until it settles, then returns its result.
        return testsupport::runSettled(ex_, std::move(task));
    }
    void settle(const std::function<bool()>& done) { testsupport::settle(ex_, done); }

    static void touch(const std::filesystem::path& p, const std::string& content = "x") {
        std::filesystem::create_directories(p.parent_path());
        // Creates missing parent folders and overwrites any existing file; the default "x" just
        // makes the file non-empty.
        std::ofstream(p) << content;
    }
    // Every file of a local folder, offered by `hub` under `remoteFolder`.
    static void publishFolder(testhub::FakeModelHub& hub, const std::filesystem::path& local,
                              const std::string& remoteFolder) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(local)) {
            // Only regular files become hub entries; folders exist on the hub only as path
            // prefixes.
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The generic form keeps '/' separators: local/a/b.bin under "models" becomes
            // "models/a/b.bin", and under "" becomes "a/b.bin".
            const auto relative = std::filesystem::relative(entry.path(), local).generic_string();
            hub.addFile(remoteFolder.empty() ? relative : remoteFolder + "/" + relative, content);
        }
    }
    // The G2P files and a lexicon in the Kokoro folder, so initialisation fetches nothing there.
    void writeKokoroAssets(const std::string& lexicon = R"({"lower": {}, "caseSensitive": {}})") {
        // Placeholder content is enough here; the files only need to be present.
        for (const auto* name : {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"})
            touch(kokoroFolder() / name);
        touch(kokoroFolder() / "us_lexicon_cache.json", lexicon);
    }
    // A 24 kHz mono WAV of a 220 Hz tone.
    static void writeReference(const std::filesystem::path& file, std::int64_t samples = 24000) {
        std::vector<std::uint8_t> bytes;
        for (std::int64_t i = 0; i < samples; ++i) {
            // Amplitude 8000 of 32767, with sample i at phase 2π·220·i/24000, so the default 24000
            // samples last one second.
            const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 220.0 * static_cast<double>(i) / 24000.0));
            // Little-endian order: low byte first, then high byte.
            bytes.push_back(static_cast<std::uint8_t>(v & 0xff));
            bytes.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
        }
        auto writer = platform::AudioFileWriter::create(file, platform::AudioFileType::wav, 24000, 1);
        // An ASSERT failure here leaves only this helper, not the calling test.
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->writeInt16LittleEndian(bytes));
        ASSERT_TRUE(writer->close());
    }

    std::shared_ptr<StyleTTS2ModelStore> makeStore(platform::ml::ComputeUnits units = platform::ml::ComputeUnits::all,
                                                   std::optional<std::filesystem::path> directory = std::nullopt) {
        // Each call builds a fresh store that shares the fixture's executor and downloader.
        return std::make_shared<StyleTTS2ModelStore>(ex_, downloader_, std::move(directory), units);
    }
    std::vector<platform::ml::RecordedPrediction> calls(StyleTTS2Stage stage) const {
        return runtime_->predictions(styleTTS2Behaviour(stage));
    }

    // Both hubs share one loopback server and are told apart by repository name.
    testhub::FakeModelHub hub_{server_, "Corvexa/StyleTTS-2-coreml"};
    testhub::FakeModelHub kokoroHub_{server_, "Corvexa/kokoro-82m-coreml"};
    StyleTTS2Fakes fakes_;
    // ex_ belongs to the base rig, which is constructed before this member.
    TableG2P g2p_{ex_};
};

}  // namespace auralith::testmodels
