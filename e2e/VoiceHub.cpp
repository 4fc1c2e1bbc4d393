#include "e2e/VoiceHub.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "Auralith/foundation/PublishedModels.h"
#include "Auralith/tts/kokoro-ane/testing/KokoroPublishedGraphs.h"
#include "platform/ml/OnnxModelWriter.h"
#include "platform/values/Bytes.h"

namespace e2e {

using namespace std::chrono_literals;

VoiceHub::VoiceHub(testsupport::LoopbackServer& server, const std::filesystem::path& folder, bool holdBack)
    : server_(server), pins_(folder / "pins.json"), open_(!holdBack) {
    const auto* row = auralith::findPublishedModel(kModelId);
    if (!row) {
        ADD_FAILURE() << "no published row " << kModelId;
        return;
    }
    hub_ = std::make_unique<auralith::testhub::FakeModelHub>(server_, row->repository, row->revision);
    nlohmann::json pins = nlohmann::json::object();
    for (const auto& file : row->files) {
        const bool vocabulary = file.role == auralith::PublishedFileRole::vocabulary;
        auto content =
            vocabulary ? auralith::testing::kokoroVocabularyFile(auralith::testing::VocabularyFormat::tokenizerJson)
                       : platform::ml::onnxModelBytes(
                             auralith::testing::kokoroExportGraph(auralith::testing::KokoroExport::onnxCommunity));
        pins[row->id][file.path] = {{"size", content.size()},
                                    {"sha256", platform::sha256Hex(std::string_view(content))}};
        hub_->addLfsFile(file.path, content);
        if (!vocabulary)
            hub_->setFileReply(file.path, [this, content](const testsupport::LoopbackRequest&) {
                std::unique_lock lock(mutex_);
                released_.wait_for(lock, 120s, [&] { return open_; });
                return testsupport::LoopbackReply{200, {{"Content-Type", "application/octet-stream"}}, content};
            });
    }
    hub_->publish();
    std::ofstream(pins_) << pins.dump();
}

// A held-back reply must not outlive the hub it answers for.
VoiceHub::~VoiceHub() { release(); }

platform::Environment VoiceHub::environment() const {
    return platform::Environment({{"REGISTRY_URL", server_.baseUrl()}, {"AURALITH_PUBLISHED_MODEL_PINS", pins_.string()}});
}

void VoiceHub::release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    released_.notify_all();
}

}  // namespace e2e
