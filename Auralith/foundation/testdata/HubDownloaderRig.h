#pragma once

// What the test fixtures of a speech package's downloader, store and manager
// share: a temporary HOME, a loopback server for the package's fake hubs, the
// registry pointed at both, the download service, a manual executor, captured
// logs, the package's downloader and the test model runtime, registered. A
// fixture derives from it and adds its hubs and fakes.

#include <memory>

#include "Auralith/foundation/DownloadUtils.h"
#include "Auralith/foundation/ModelRegistry.h"
#include "Auralith/foundation/SystemInfo.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/log/CaptureSink.h"
#include "platform/ml/TestModelRuntime.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/testsupport/TempHome.h"

namespace auralith::testhub {

// `Downloader` is made from the download service, the HTTP client and the registry.
template <class Downloader>
struct HubDownloaderRig {
    testsupport::TempDir home_;
    testsupport::LoopbackServer server_;
    ModelRegistry registry_{
        platform::Environment({{"HOME", home_.path().string()}, {"REGISTRY_URL", server_.url("")}})};
    platform::CurlHttpClient http_;
    platform::ManualExecutor ex_;
    platform::ScopedLogCapture log_;
    SystemInfoReporter reporter_{ex_};
    DownloadUtils downloads_{http_, registry_, reporter_};
    Downloader downloader_{downloads_, http_, registry_};
    std::shared_ptr<platform::ml::TestModelRuntime> runtime_ = std::make_shared<platform::ml::TestModelRuntime>();
    platform::ml::ScopedRuntimeRegistration registration_{runtime_};
};

}  // namespace auralith::testhub
