#pragma once

// The fixture of the g2pW and pipeline tests: the test runtime with the g2pW
// fake, a temporary folder for its bundle, a manual executor and a log capture.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "Auralith/tts/kokoro-ane/mandarin/MandarinG2pwModel.h"
#include "Auralith/tts/kokoro-ane/mandarin/MandarinTestAssets.h"
#include "platform/log/CaptureSink.h"
#include "platform/ml/TestModelRuntime.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"

namespace auralith::testmandarin {

class G2pwFixture : public ::testing::Test {
protected:
    void SetUp() override {
        platform::setRedactPrivate(false);  // the package's messages are private
        fake_.registerWith(*runtime_);
    }
    void TearDown() override { platform::setRedactPrivate(true); }

    // Runs the task to its end: executor jobs and results from the prediction pool.
    template <class T>
    T run(platform::Task<T> task) {
        auto h = platform::spawn(ex_, std::move(task));
        for (int i = 0; i < 2000 && !h.done(); ++i) ex_.runUntil([&] { return h.done(); }, std::chrono::milliseconds(5));
        EXPECT_TRUE(h.done());
        return h.value();
    }

    std::shared_ptr<MandarinG2pwModel> makeModel(std::int64_t maxLength = 512) {
        const auto bundle = dir_ / "g2pw.mlmodelc";
        EXPECT_TRUE(platform::ml::writeTestModelBundle(bundle, g2pwDescription(), kG2pwBehaviour));
        auto model = platform::ml::Model::load(bundle);
        EXPECT_TRUE(model) << model.error().description;
        auto tokenizer = MandarinBertTokenizer::fromVocab(MandarinBertTokenizer::parseVocab(kVocab));
        auto catalog = MandarinPolyphoneCatalog::fromText(kCatalog);
        return std::make_shared<MandarinG2pwModel>(ex_, std::move(*model), std::move(*tokenizer), std::move(*catalog),
                                                   maxLength);
    }
    std::size_t predictions() const { return runtime_->predictions(kG2pwBehaviour).size(); }

    testsupport::TempDir dir_;
    platform::ManualExecutor ex_;
    platform::ScopedLogCapture log_;
    std::shared_ptr<platform::ml::TestModelRuntime> runtime_ = std::make_shared<platform::ml::TestModelRuntime>();
    platform::ml::ScopedRuntimeRegistration registration_{runtime_};
    G2pwFake fake_;
};

}  // namespace auralith::testmandarin
