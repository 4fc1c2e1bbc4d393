// Replies of the services the program talks to, as a broken or hostile
// server could send them. The first byte picks the client, the rest is the
// script of its answers (see FuzzedHttpClient::fromInput: answers cut at
// "\n--\n", an optional "NNN\n" status first, chunks cut at "\n~~\n"):
//   0  the cloud transcription service
//   1  the cloud refinement service
//   2  the podcast voice service (audio in a JSON reply)
//   3  the share-link service
//   4  the model hub: a repository listing, then its files
//   5  a language model's podcast script (the answer text itself)
//
// Beyond crashes it checks that a client asks no more than a few requests of
// a server that keeps failing, and that no file a hub listing names is
// written outside the models folder.

#include "Auralith/foundation/DownloadUtils.h"
#include "Auralith/foundation/ModelRegistry.h"
#include "Auralith/foundation/SystemInfo.h"
#include "Parlowen/dictation/GroqTranscriptionEngine.h"
#include "Parlowen/listenlater/queue/ShareService.h"
#include "Parlowen/listenlater/render/GeminiPodcastRenderer.h"
#include "Parlowen/notepad/ClaudeRefinementClient.h"
#include "Parlowen/podcast/PodcastScript.h"
#include "Parlowen/services/KeychainStore.h"
#include "fuzz/FuzzSupport.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/keychain/SecretStore.h"
#include "platform/keychain/testing/FakeSecretStore.h"

using namespace parlowen;
using namespace parlowen::fuzz;

namespace {

// Every key stored, read on the client's own executor.
struct Keys {
    platform::FakeSecretStore secrets;
    KeychainStore keychain;
    explicit Keys(platform::Executor& work) : keychain(secrets, work) {
        for (auto key : {KeychainStore::Key::anthropic, KeychainStore::Key::groq, KeychainStore::Key::googleAIStudio,
                         KeychainStore::Key::shareUpload})
            (void)keychain.write(key, "fuzz-key");
    }
};

PodcastDialogue dialogue() {
    PodcastDialogue d;
    d.hostA = PodcastHost::defaultHosts().first;
    d.hostB = PodcastHost::defaultHosts().second;
    d.turns = {{PodcastHostRole::a, "Hello there."}, {PodcastHostRole::b, "Hi!"}};
    return d;
}

void transcription(const Input& input) {
    platform::ManualExecutor main;
    FuzzedHttpClient http(FuzzedHttpClient::fromInput(input.text()));
    GroqTranscriptionEngine engine("fuzz-key", GroqTranscriptionModel::largeV3Turbo, http, main);
    const auto format = platform::PcmFormat::float32(16000, 1);
    engine.prepare(format);
    if (!run(main, engine.start())) return;
    platform::PcmBuffer buffer(format, 4000);
    for (std::uint32_t i = 0; i < 4000; ++i) buffer.floatChannel(0)[i] = static_cast<float>(i % 100) / 100.0f;
    buffer.setFrameLength(4000);
    engine.append(buffer);
    (void)run(main, engine.finish());
    check(http.requestCount() <= 4, "the transcription client kept asking a failing server");
}

void refinement(const Input& input) {
    platform::ManualExecutor main;
    Keys keys(main);
    FuzzedHttpClient http(FuzzedHttpClient::fromInput(input.text()));
    ClaudeRefinementClient client(ClaudeRefinementClient::Model::haiku45, keys.keychain, http);
    (void)run(main, client.refine("some dictated text", "Fix the punctuation.", 30));
    check(http.requestCount() <= 1, "the refinement client retried");
}

void podcastVoice(const Input& input) {
    (void)GeminiPodcastRenderer::extractPCM(input.copy());
    const auto folder = freshScratchFolder();
    platform::ManualExecutor main;
    RenderProgressStore progress(main);
    FuzzedHttpClient http(FuzzedHttpClient::fromInput(input.text()));
    GeminiPodcastRenderer renderer([] { return platform::Result<std::string>("fuzz-key"); },
                                   GeminiPodcastRenderer::Dependencies{main, main, progress,
                                                                       ListenLaterCache(folder / "caches"), http});
    (void)run(main, renderer.render(dialogue(), "Kore", "Puck", platform::Uuid::random()));
}

void shareLink(const Input& input) {
    const auto folder = freshScratchFolder();
    const auto audio = folder / "item.caf";
    writeFile(audio, "caff-not-really-audio");
    platform::ManualExecutor main;
    Keys keys(main);
    platform::FakeUserDefaults defaults;
    FuzzedHttpClient http(FuzzedHttpClient::fromInput(input.text()));
    auto endpoint = ShareService::endpointFor("https://share.example.com");
    check(endpoint.has_value(), "the share endpoint is no URL");
    ShareService service(*endpoint, ShareService::Services{main, main, keys.keychain, defaults, http});
    auto item = QueueItem::create(QueueItem::Fields{.text = "An article", .audioFileURL = platform::Url::fromFilePath(audio),
                                                    .durationSec = 12, .state = QueueItem::State::ready});
    (void)run(main, service.share(item));
}

void hubListing(const Input& input) {
    const auto folder = freshScratchFolder();
    const auto home = folder / "home";
    const auto models = folder / "a" / "b" / "c" / "d" / "models";
    std::filesystem::create_directories(models);
    platform::ManualExecutor main;
    auralith::ModelRegistry registry(platform::Environment({{"HOME", home.string()}}));
    auralith::SystemInfoReporter reporter(main);
    FuzzedHttpClient http(FuzzedHttpClient::fromInput(input.text(), {{"Content-Type", "application/json"}}));
    auralith::DownloadUtils downloads(http, registry, reporter);
    (void)run(main, downloads.downloadRepo(auralith::Repo::kokoro, models));
    for (const auto& [path, bytes] : filesBelow(folder)) {
        const auto relative = path.lexically_relative(models).string();
        const auto inHome = path.lexically_relative(home).string();
        check(relative.rfind("..", 0) != 0 || inHome.rfind("..", 0) != 0,
              "a file the hub listed was written outside the models folder");
    }
}

void podcastScript(const Input& input) {
    PodcastScriptGenerator generator(PodcastHost::defaultHosts().first, PodcastHost::defaultHosts().second);
    for (const auto& turn : generator.parseTurns(input.text()))
        check(!turn.text.empty(), "a parsed podcast turn is empty");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return runOneOf(data, size, {transcription, refinement, podcastVoice, shareLink, hubListing, podcastScript});
}
