#pragma once
// Published models' files as the suite serves them: stand-ins on a model hub
// of the test's own (127.0.0.1), pinned for the program as a mirror's files
// are. The on-device voice's stand-in graph says every phoneme as 300
// samples of a 440 Hz tone, as loud as the voice's style row.

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "Auralith/foundation/testing/FakeModelHub.h"
#include "platform/runtime/Environment.h"
#include "platform/testsupport/LoopbackServer.h"

namespace e2e {

// One published model's files on `server`, their sizes and SHA-256 written
// to `pins`. The body of `heldBack` (none when empty) waits for `release()`.
class PublishedModelHub {
public:
    PublishedModelHub(testsupport::LoopbackServer& server, std::filesystem::path pins, const std::string& modelId,
                      const std::map<std::string, std::string>& contents, const std::string& heldBack = {});
    // A reply still held back is let go with the hub.
    ~PublishedModelHub() { release(); }

    // What the program needs to download from this hub.
    platform::Environment environment() const;
    void release() { gate_->open(); }
    // Answers one file's requests with `reply` from now on.
    void setReply(const std::string& path, testsupport::LoopbackServer::Handler reply);
    // How many requests for the model (its files or their descriptions) the hub has had.
    std::size_t requestCount() const;
    // Puts the files where the program keeps the model under `dataHome`
    // ($XDG_DATA_HOME), as a download of them earlier would have left them.
    void place(const std::filesystem::path& dataHome) const;

private:
    testsupport::LoopbackServer& server_;
    std::filesystem::path pins_;
    std::string modelId_;
    std::string repository_;  // in the path of every request for the model
    std::map<std::string, std::string> contents_;
    std::unique_ptr<auralith::testhub::FakeModelHub> hub_;
    std::shared_ptr<testsupport::LoopbackGate> gate_ = std::make_shared<testsupport::LoopbackGate>();
};

// The on-device voice, its pins in `folder`; with `holdBack`, its graph waits
// for `release()`.
class VoiceHub : public PublishedModelHub {
public:
    VoiceHub(testsupport::LoopbackServer& server, const std::filesystem::path& folder, bool holdBack);

    static constexpr const char* kModelId = "kokoro-82m-v1.0-q8";
    static constexpr const char* kGraphPath = "onnx/model_quantized.onnx";
};

// Voice packs for the program's resource folder `resources` whose every value
// is 0.25, so the stand-in voice's tone is loud: the default voices and the
// podcast hosts'.
void writeLoudVoicePacks(const std::filesystem::path& resources);

}  // namespace e2e
