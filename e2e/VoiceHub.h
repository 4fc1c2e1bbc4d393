#pragma once
// The on-device voice's published files as the suite serves them: stand-ins
// of the published row's graph and vocabulary on a model hub of the test's
// own (127.0.0.1), pinned for the program as a mirror's files are. The
// stand-in graph says every phoneme as 300 samples of a 440 Hz tone, as loud
// as the voice's style row.

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>

#include "Auralith/foundation/testing/FakeModelHub.h"
#include "platform/runtime/Environment.h"
#include "platform/testsupport/LoopbackServer.h"

namespace e2e {

class VoiceHub {
public:
    // Serves the voice on `server`, its pins written into `folder`. With
    // `holdBack`, the graph's body waits for `release()` (at most two minutes).
    VoiceHub(testsupport::LoopbackServer& server, const std::filesystem::path& folder, bool holdBack);
    ~VoiceHub();

    // What the program needs to download from this hub.
    platform::Environment environment() const;
    void release();

    static constexpr const char* kModelId = "kokoro-82m-v1.0-q8";

private:
    testsupport::LoopbackServer& server_;
    std::filesystem::path pins_;
    std::unique_ptr<auralith::testhub::FakeModelHub> hub_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool open_ = false;
};

}  // namespace e2e
