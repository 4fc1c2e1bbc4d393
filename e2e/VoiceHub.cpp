#include "e2e/VoiceHub.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "Auralith/foundation/PublishedModels.h"
#include "Auralith/tts/kokoro-ane/testing/KokoroPublishedGraphs.h"
#include "platform/ml/OnnxModelWriter.h"
#include "platform/values/Bytes.h"

namespace e2e {

PublishedModelHub::PublishedModelHub(testsupport::LoopbackServer& server, std::filesystem::path pins,
                                     const std::string& modelId, const std::map<std::string, std::string>& contents,
                                     const std::string& heldBack)
    : server_(server), pins_(std::move(pins)) {
    if (heldBack.empty()) release();
    const auto* row = auralith::findPublishedModel(modelId);
    if (!row) {
        ADD_FAILURE() << "no published row " << modelId;
        return;
    }
    hub_ = std::make_unique<auralith::testhub::FakeModelHub>(server_, row->repository, row->revision);
    nlohmann::json files = nlohmann::json::object();
    for (const auto& [path, content] : contents) {
        files[path] = {{"size", content.size()}, {"sha256", platform::sha256Hex(std::string_view(content))}};
        hub_->addLfsFile(path, content);
    }
    if (!heldBack.empty() && !contents.contains(heldBack)) ADD_FAILURE() << modelId << " has no file " << heldBack;
    if (contents.contains(heldBack))
        hub_->setFileReply(heldBack, [gate = gate_, body = contents.at(heldBack)](const testsupport::LoopbackRequest&) {
            testsupport::LoopbackReply reply{200, {{"Content-Type", "application/octet-stream"}}, body};
            reply.bodyGate = gate;
            return reply;
        });
    hub_->publish();
    std::ofstream(pins_) << nlohmann::json{{modelId, files}}.dump();
}

platform::Environment PublishedModelHub::environment() const {
    return platform::Environment({{"REGISTRY_URL", server_.baseUrl()}, {"AURALITH_PUBLISHED_MODEL_PINS", pins_.string()}});
}

namespace {

// The voice's files by path: the stand-in graph and its vocabulary.
std::map<std::string, std::string> voiceFiles() {
    const auto* row = auralith::findPublishedModel(VoiceHub::kModelId);
    return row ? auralith::testing::kokoroStandInFiles(*row) : std::map<std::string, std::string>{};
}

}  // namespace

VoiceHub::VoiceHub(testsupport::LoopbackServer& server, const std::filesystem::path& folder, bool holdBack)
    : PublishedModelHub(server, folder / "pins.json", kModelId, voiceFiles(), holdBack ? kGraphPath : "") {}

}  // namespace e2e
