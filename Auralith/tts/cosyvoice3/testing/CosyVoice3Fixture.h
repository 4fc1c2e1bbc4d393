#pragma once

// The fixture of the CosyVoice3 store, downloader, synthesiser and manager
// tests: a temporary HOME, the voice's repository on a loopback model hub, the
// package's download service and the test model runtime.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "Auralith/foundation/DownloadUtils.h"
#include "Auralith/foundation/SystemInfo.h"
#include "Auralith/foundation/testing/FakeModelHub.h"
#include "Auralith/foundation/testdata/HubDownloaderRig.h"
#include "Auralith/tts/cosyvoice3/CosyVoice3Constants.h"
#include "Auralith/tts/cosyvoice3/CosyVoice3ResourceDownloader.h"
#include "Auralith/tts/cosyvoice3/CosyVoice3TestFiles.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/log/CaptureSink.h"
#include "platform/ml/TestModelRuntime.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/testsupport/RunTask.h"
#include "platform/testsupport/TempHome.h"

namespace auralith::testing {

class CosyVoice3Fixture : public ::testing::Test,
                          protected testhub::HubDownloaderRig<CosyVoice3ResourceDownloader> {
protected:
    void SetUp() override { platform::setRedactPrivate(false); }
    void TearDown() override { platform::setRedactPrivate(true); }

    std::filesystem::path repoFolder() const { return home_.path() / ".cache/auralith/Models/cosyvoice3"; }

    template <class T>
    T run(platform::Task<T> task) {
        return testsupport::runSettled(ex_, std::move(task));
    }
    void settle(const std::function<bool()>& done) { testsupport::settle(ex_, done); }
    // Log lines holding `text`.
    std::size_t countLines(std::string_view text) {
        std::size_t n = 0;
        for (const auto& line : log_->lines())
            if (line.message.find(text) != std::string::npos) ++n;
        return n;
    }
    // A speech table of the real size, all rows zero (a hole on disk).
    static void writeSpeechTable(const std::filesystem::path& file) {
        std::filesystem::create_directories(file.parent_path());
        SafetensorsWriter()
            .add("speech_embedding", "F16", {CosyVoice3Constants::speechVocabSize, 896}, {},
                 std::int64_t{CosyVoice3Constants::speechVocabSize} * 896 * 2)
            .write(file);
    }
    // The four compiled stages at the top of `folder`, loaded.
    static CosyVoice3Models loadStages(const std::filesystem::path& folder) {
        CosyVoice3Models models;
        for (auto [slot, name] : {std::pair{&models.prefill, "LLM-Prefill-T256-M768-fp16.mlmodelc"},
                                  std::pair{&models.decode, "LLM-Decode-M768-fp16.mlmodelc"},
                                  std::pair{&models.flow, "Flow-N250-fp16.mlmodelc"},
                                  std::pair{&models.hift, "HiFT-T500-fp16.mlmodelc"}}) {
            auto model = platform::ml::Model::load(folder / name);
            EXPECT_TRUE(model) << name << ": " << (model ? "" : model.error().description);
            if (model) *slot = *model;
        }
        return models;
    }
    static void touch(const std::filesystem::path& p, const std::string& content = "x") {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << content;
    }

    testhub::FakeModelHub hub_{server_, CosyVoice3ResourceDownloader::repository};
};

}  // namespace auralith::testing
