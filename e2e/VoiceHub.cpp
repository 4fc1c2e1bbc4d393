#include "e2e/VoiceHub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "Auralith/foundation/PublishedModelPins.h"
#include "Auralith/foundation/PublishedModels.h"
#include "Auralith/tts/kokoro-ane/testing/KokoroPublishedGraphs.h"
#include "platform/ml/OnnxModelWriter.h"
#include "platform/values/Bytes.h"

namespace e2e {

PublishedModelHub::PublishedModelHub(testsupport::LoopbackServer& server, std::filesystem::path pins,
                                     const std::string& modelId, const std::map<std::string, std::string>& contents,
                                     const std::string& heldBack)
    : server_(server), pins_(std::move(pins)), modelId_(modelId), contents_(contents) {
    // `gate_` already exists here because of its member initializer; with nothing held back it
    // opens before any reply can use it.
    if (heldBack.empty()) release();
    const auto* row = auralith::findPublishedModel(modelId);
    // Without a row the hub stays null and `repository_` stays empty, so `setReply` does nothing,
    // `requestCount` returns 0 and no pins file is written.
    if (!row) {
        ADD_FAILURE() << "no published row " << modelId;
        return;
    }
    repository_ = row->repository;
    hub_ = std::make_unique<auralith::testhub::FakeModelHub>(server_, row->repository, row->revision);
    nlohmann::json files = nlohmann::json::object();
    for (const auto& [path, content] : contents) {
        // Each pin records the byte size and the hex SHA-256 of exactly the bytes served for that
        // path.
        files[path] = {{"size", content.size()}, {"sha256", platform::sha256Hex(std::string_view(content))}};
        hub_->addLfsFile(path, content);
    }
    // A named file that is not among the contents is reported, and no reply is gated.
    if (!heldBack.empty() && !contents.contains(heldBack)) ADD_FAILURE() << modelId << " has no file " << heldBack;
    if (contents.contains(heldBack))
        hub_->setFileReply(heldBack, [gate = gate_, body = contents.at(heldBack)](const testsupport::LoopbackRequest&) {
            testsupport::LoopbackReply reply{200, {{"Content-Type", "application/octet-stream"}}, body};
            reply.bodyGate = gate;
            return reply;
        });
    hub_->publish();
    // The pins file holds one object keyed by the model id, e.g. {"kokoro-82m-v1.0-q8":
    // {"onnx/model_quantized.onnx": {"size": …, "sha256": …}}}.
    std::ofstream(pins_) << nlohmann::json{{modelId, files}}.dump();
}

void PublishedModelHub::setReply(const std::string& path, testsupport::LoopbackServer::Handler reply) {
    if (!hub_) return;
    hub_->setFileReply(path, std::move(reply));
    // Published again after the change, as in the constructor after files were added.
    hub_->publish();
}

void PublishedModelHub::place(const std::filesystem::path& dataHome) const {
    // The pinned files' folder, as the program names it.
    const auto* row = auralith::findPublishedModel(modelId_);
    if (!row) return;
    std::ifstream in(pins_);
    std::stringstream pins;
    pins << in.rdbuf();
    const auto pinned = auralith::applyPublishedModelPins(*row, pins.str());
    // The folder is the pinned row's id only when applying the pins gave a non-null row; otherwise
    // it falls back to the model id.
    const std::string folder = pinned && *pinned ? (*pinned)->id : modelId_;
    for (const auto& [path, content] : contents_) {
        const auto file = dataHome / "Auralith/Models" / folder / path;
        std::filesystem::create_directories(file.parent_path());
        // Directories are created first, and each file is written in binary so its bytes match the
        // pinned size and hash.
        std::ofstream(file, std::ios::binary) << content;
    }
}

platform::Environment PublishedModelHub::environment() const {
    return platform::Environment({{"REGISTRY_URL", server_.baseUrl()}, {"AURALITH_PUBLISHED_MODEL_PINS", pins_.string()}});
}

namespace {

// The voice's files by path: the stand-in graph and its vocabulary.
std::map<std::string, std::string> voiceFiles() {
    const auto* row = auralith::findPublishedModel(VoiceHub::kModelId);
    // With no row the map is empty, and the base constructor then reports the missing row.
    return row ? auralith::testing::kokoroStandInFiles(*row) : std::map<std::string, std::string>{};
}

}  // namespace

std::size_t PublishedModelHub::requestCount() const {
    if (repository_.empty()) return 0;
    const auto all = server_.requests();
    // Any request whose path contains the repository string anywhere counts, whether it is for a
    // file or a description.
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [this](const auto& r) {
        return r.path.find(repository_) != std::string::npos;
    }));
}

void writeLoudVoicePacks(const std::filesystem::path& resources) {
    std::filesystem::create_directories(resources / "voices");
    // 510 × 256 = 130560 floats of 0.25, i.e. 522240 bytes per pack in the host's float layout.
    const std::vector<float> rows(510 * 256, 0.25f);
    const std::string pack(reinterpret_cast<const char*>(rows.data()), rows.size() * sizeof(float));
    // All six packs hold the same bytes.
    for (const char* voice : {"af_heart", "af_bella", "am_michael", "am_puck", "bf_emma", "bm_george"})
        std::ofstream(resources / "voices" / (std::string(voice) + ".bin"), std::ios::binary) << pack;
}

// Without `holdBack` the held-back path is empty, so the gate opens in the base constructor and
// every file is served at once.
VoiceHub::VoiceHub(testsupport::LoopbackServer& server, const std::filesystem::path& folder, bool holdBack)
    : PublishedModelHub(server, folder / "pins.json", kModelId, voiceFiles(), holdBack ? kGraphPath : "") {}

}  // namespace e2e
