// The application's on-device voice on the published single graph, through
// the catalogue's download from a model hub on the loopback server: nothing
// fetched until asked, progress, cancel and a second try, then speech whose
// length follows the phonemes and the speed; files that arrive but do not
// load, told once with a way out. And espeak-ng's phonemes for it on a table
// of sentences.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>

#include "Auralith/foundation/testing/FakeModelHub.h"
#include "Auralith/foundation/testing/PublishedModelGraphs.h"
#include "Auralith/tts/kokoro-ane/KokoroAneVocab.h"
#include "Auralith/tts/kokoro-ane/testing/KokoroPublishedGraphs.h"
#include "Parlowen/kokoro/KokoroEngine.h"
#include "Parlowen/kokoro/KokoroEspeakPhonemes.h"
#include "Parlowen/kokoro/KokoroPublishedVoiceModels.h"
#include "Parlowen/kokoro/testing/KokoroEngineFixture.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/ml/testing/OnnxFixture.h"
#include "platform/ml/OnnxModelRuntime.h"
#include "platform/speechsynth/EspeakSpeechSynthesizer.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/testsupport/Services.h"
#include "platform/testsupport/TempHome.h"
#include "platform/text/Unicode.h"

namespace parlowen {

// gtest looks this overload up by argument-dependent lookup, which is why it sits in the status
// type's own namespace, so a failed status comparison prints the text and the number of actions
// instead of raw bytes.
void PrintTo(const KokoroVoiceStatus& status, std::ostream* os) {
    *os << "\"" << status.text << "\" with " << status.actions.size() << " actions";
}

namespace {

namespace fs = std::filesystem;
using Phase = KokoroVoiceDownload::Phase;

// Each test gets its own temporary home, a loopback server that the fake hub answers on, a curl
// client and one manual executor. Nothing runs until runUntil or runUntilIdle turns that executor,
// so every step happens on the test's thread.
class KokoroPublishedVoiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The registry is only a probe. A machine whose ONNX Runtime cannot be registered skips
        // the test instead of failing it.
        platform::ml::RuntimeRegistry probe;
        PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(platform::ml::registerOnnxRuntime(probe));
        // The application's voice packs, found through the resource folder.
        fs::create_directories(dir_ / "resources/voices");
        // af_heart is the pack the default voice's start reads. Later tests cut it short to make
        // that start fail.
        std::ofstream(dir_ / "resources/voices/af_heart.bin", std::ios::binary) << auralith::testing::kokoroRowPackBytes(1);
        // The catalogue row for the default id supplies the repository and revision the hub serves
        // under.
        const auto& row = *auralith::findPublishedModel(KokoroPublishedVoiceModels::kDefaultModelId);
        // These are the two files the download fetches: a quantized graph in the community
        // export's layout, and its vocabulary as tokenizer.json.
        contents_ = {{"onnx/model_quantized.onnx",
                      platform::ml::onnxModelBytes(auralith::testing::kokoroExportGraph(auralith::testing::KokoroExport::onnxCommunity))},
                     {"tokenizer.json", auralith::testing::kokoroVocabularyFile(auralith::testing::VocabularyFormat::tokenizerJson)}};
        // The hub answers under the row's repository and revision, so the URLs the download builds
        // from the row reach it.
        hub_ = std::make_unique<auralith::testhub::FakeModelHub>(server_, row.repository, row.revision);
        // row_ is the catalogue row made to list these contents. The factory then asks for exactly
        // what the hub serves.
        row_ = auralith::standin::withFiles(row, contents_);
        // The files are only registered here. The hub answers for them once publish() is called.
        for (const auto& [path, content] : contents_) hub_->addLfsFile(path, content);
    }

    // Tests that change a file's reply do so before calling this.
    void publish() { hub_->publish(); }

    std::unique_ptr<KokoroPublishedVoiceModels> models() {
        // Each call builds a fresh factory over the same home, with ex_ as both main and workers
        // and with no notice. A second factory therefore finds any files an earlier one
        // downloaded.
        return std::make_unique<KokoroPublishedVoiceModels>(ex_, ex_, http_, env_, row_);
    }

    template <class T>
    T run(platform::Task<T> task) {
        // The manual executor runs nothing by itself, so the task is turned here until it
        // finishes, allowing 30 seconds.
        auto h = platform::spawn(ex_, std::move(task));
        EXPECT_TRUE(ex_.runUntil([&] { return h.done(); }, std::chrono::seconds(30)));
        return h.value();
    }

    // Members are initialised in declaration order. dir_ and server_ come before env_ because env_
    // reads the temporary path and the server's base URL.
    testsupport::TempDir dir_;
    testsupport::LoopbackServer server_;
    // XDG_DATA_HOME is where downloads land (data/Auralith/Models/<id>). The resource folder holds
    // the application's packs, and REGISTRY_URL points the catalogue's download at the loopback
    // server.
    platform::Environment env_{{{"HOME", dir_.path().string()},
                                {"XDG_DATA_HOME", (dir_ / "data").string()},
                                {"PARLOWEN_RESOURCE_DIR", (dir_ / "resources").string()},
                                {"REGISTRY_URL", server_.baseUrl()}}};
    platform::CurlHttpClient http_;
    platform::ManualExecutor ex_;
    std::map<std::string, std::string> contents_;
    std::unique_ptr<auralith::testhub::FakeModelHub> hub_;
    auralith::PublishedModel row_;
};

TEST_F(KokoroPublishedVoiceTest, TheFirstStartDownloadsWithProgressThenSpeaksThroughTheGraph) {
    publish();
    auto factory = models();
    std::vector<KokoroVoiceDownload> seen;
    // The stream hands each value to its subscriber before the value is held. seen[0] is the value
    // held at subscription time.
    auto watching = factory->download().stream().subscribe([&](const KokoroVoiceDownload& d) { seen.push_back(d); });
    // What the preferences and the read-aloud panel read when told of a change.
    std::vector<KokoroVoiceDownload> read;
    // Reads get() when told of a change. This is how the preferences see the state once it is in
    // place.
    auto told = factory->downloadChanged().subscribe([&](const int&) { read.push_back(factory->download().get()); });
    auto model = factory->makeEnglish();
    // Nothing is on disk yet, so this start has to download the graph and the vocabulary first.
    auto started = run(model->initialize(std::nullopt));
    ASSERT_TRUE(started) << started.error().description;
    // The wait ends once at least three values have been seen and the last is back at phase none.
    ex_.runUntil([&] { return !seen.empty() && seen.back().phase == Phase::none && seen.size() > 2; },
                 std::chrono::seconds(5));
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[1].phase, Phase::downloading);
    // The first downloading value has no bytes yet. The total, taken from the row's pins, reads as
    // 1 MB.
    EXPECT_EQ(seen[1].statusText(), "Downloading Quon voices: 0% of 1 MB. The system voice reads aloud meanwhile.");
    // After a successful download the state returns to the default value: phase none, no progress,
    // no failure. There is then nothing to tell.
    EXPECT_EQ(seen.back(), KokoroVoiceDownload{});
    // seen[0] was never a change, so downloadChanged never told of it. That is why read matches
    // seen from index 1.
    EXPECT_EQ(read, std::vector<KokoroVoiceDownload>(seen.begin() + 1, seen.end()))
        << "told of each change once the new state is in place";
    EXPECT_EQ(seen[1].fraction(), 0.0);
    EXPECT_EQ(seen.back().fraction(), std::nullopt);

    // "ab" is 4 padded ids; speed 2 halves the audio: a 16-bit mono WAV at 24 kHz.
    auto wav = run(model->synthesizeWav("ab", std::nullopt, 2.0f));
    ASSERT_TRUE(wav) << wav.error().description;
    // The WAV size is a 44-byte header plus 2 bytes per 16-bit sample. The sample count comes from
    // the same helper for 4 ids at speed 2.
    EXPECT_EQ(wav->size(), 44u + 2u * static_cast<std::size_t>(auralith::testing::kokoroGraphSamples(4, 2.0)));

    // A second model (a renderer's) starts from the files on disk: no request.
    const auto requests = server_.requestCount();
    // The files are already on disk, so this start makes no request.
    ASSERT_TRUE(run(factory->makeEnglish()->initialize(std::nullopt)));
    EXPECT_EQ(server_.requestCount(), requests);
}

// A pack the application does not ship is read where the engine stages packs.
TEST_F(KokoroPublishedVoiceTest, AVoiceOnlyTheEngineStagedIsFound) {
    publish();
    // The staging folder is derived from the same environment. am_adam exists only there, not
    // among the resource packs.
    const fs::path staged = KokoroVoicePackStaging::forEnvironment(env_).folder();
    fs::create_directories(staged);
    std::ofstream(staged / "am_adam.bin", std::ios::binary) << auralith::testing::kokoroRowPackBytes(1);
    auto factory = models();
    auto model = factory->makeEnglish();
    // initialize is not called first. synthesizeWav brings the model up itself, downloading the
    // files and then reading am_adam from staging.
    auto wav = run(model->synthesizeWav("ab", "am_adam", 2.0f));
    ASSERT_TRUE(wav) << wav.error().description;
    EXPECT_EQ(wav->size(), 44u + 2u * static_cast<std::size_t>(auralith::testing::kokoroGraphSamples(4, 2.0)));
}

// A voice pack cut short keeps only its own voice from speaking: the
// engine's voice starts with the chosen voice's pack, and what the card
// says names the voice whose pack cannot be read.
TEST_F(KokoroPublishedVoiceTest, APackThatCannotBeReadStopsOnlyItsOwnVoice) {
    publish();
    // A pack with a single row. A case's cut pack keeps the first half of these bytes.
    const std::string whole = auralith::testing::kokoroRowPackBytes(1);
    const struct {
        const char* cutShort;
        const char* chosen;
        std::optional<std::string> reason;  // none: the voice starts and speaks
    } cases[] = {
        {"af_heart", "af_bella", std::nullopt},
        {"af_bella", "af_bella", "the voice pack for Bella can't be read"},
        {"af_bella", "af_heart", std::nullopt},
    };
    // Case one shows that a later successful start clears the failure the default start left
    // behind. Case three shows that a cut pack of another voice does not stop the chosen one.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cutShort) + " cut short, " + c.chosen + " chosen");
        // Both packs are rewritten with trunc in every case, so a pack cut in an earlier case is
        // made whole again.
        for (const char* voice : {"af_heart", "af_bella"})
            std::ofstream(dir_ / "resources/voices" / (std::string(voice) + ".bin"), std::ios::binary | std::ios::trunc)
                << (voice == std::string_view(c.cutShort) ? whole.substr(0, whole.size() / 2) : whole);
        // A new factory per case keeps one case's load failure out of the next. The downloaded
        // files stay on disk, so later cases load without fetching.
        auto factory = models();
        // The default voice's start finds its pack as it is.
        const bool heartReads = std::string_view(c.cutShort) != "af_heart";
        EXPECT_EQ(static_cast<bool>(run(factory->makeEnglish()->initialize(std::nullopt))), heartReads);

        kokorotest::FakePhonemes phonemes;
        platform::FakeAudioFilePlayerFactory players{ex_};
        ExecutorClock clock{ex_};
        // The staging built from empty arguments is not this home's staging folder, so the packs
        // come from the resource folder.
        KokoroVoicePackStaging staging{{}, {}};
        KokoroEngine engine({.main = ex_, .workers = ex_, .models = *factory, .phonemizer = phonemes,
                             .players = players, .clock = clock, .voicePacks = staging});
        engine.voiceIdentifier = c.chosen;
        // The engine asks the factory for a model starting with voiceIdentifier. Only that voice's
        // pack decides whether it starts.
        auto started = run(engine.ensureManager());
        // Lets the load outcome reach the factory's state on the main executor before the state is
        // read.
        ex_.runUntilIdle();
        if (c.reason) {
            ASSERT_FALSE(started);
            ASSERT_TRUE(factory->download().get().loadFailure);
            EXPECT_EQ(factory->download().get().loadFailure->reason, *c.reason);
            continue;
        }
        ASSERT_TRUE(started) << started.error().description;
        EXPECT_EQ(factory->download().get().loadFailure, std::nullopt) << "the card names no voice that speaks";
        auto wav = run((*started)->synthesizeWav("ab", c.chosen, 1.0f));
        ASSERT_TRUE(wav) << wav.error().description;
        EXPECT_EQ(wav->size(), 44u + 2u * static_cast<std::size_t>(auralith::testing::kokoroGraphSamples(4, 1.0)));
    }
}

TEST_F(KokoroPublishedVoiceTest, ACancelledDownloadSaysSoAndTheNextStartFinishesIt) {
    // The gate and the counter are shared with the server's reply handler, so they are held by
    // shared_ptr, and the counter is atomic.
    auto gate = std::make_shared<testsupport::LoopbackGate>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    const std::string graph = contents_.at("onnx/model_quantized.onnx");
    // Only the first request for the graph has its body held at the gate. This keeps that download
    // in progress until it is cancelled. Later requests are answered at once.
    hub_->setFileReply("onnx/model_quantized.onnx", [gate, calls, graph](const testsupport::LoopbackRequest&) {
        testsupport::LoopbackReply reply{200, {{"Content-Type", "application/octet-stream"}}, graph};
        if ((*calls)++ == 0) reply.bodyGate = gate;
        return reply;
    });
    publish();
    auto factory = models();
    auto model = factory->makeEnglish();
    auto first = platform::spawn(ex_, model->initialize(std::nullopt));
    // Waits until the graph request has arrived and the state says downloading, so the cancel
    // interrupts a running download.
    ASSERT_TRUE(ex_.runUntil([&] { return *calls == 1 && factory->isDownloading(); }, std::chrono::seconds(20)));
    factory->cancelDownload();
    ASSERT_TRUE(ex_.runUntil([&] { return first.done(); }, std::chrono::seconds(20)));
    // The gate opens only after the start has ended. The cancellation therefore did not wait for
    // the held body.
    gate->open();
    ASSERT_FALSE(first.value());
    EXPECT_EQ(first.value().error().description, "The download of Quon voices was cancelled.");
    // The cancelled phase may be published after initialize has already returned, so the test
    // waits for it.
    ex_.runUntil([&] { return factory->download().get().phase == Phase::cancelled; }, std::chrono::seconds(5));
    EXPECT_EQ(factory->download().get().statusText(),
              "The download of Quon voices was cancelled. The system voice reads aloud instead.");

    // "Try Again": a new start downloads again and the voice speaks.
    auto again = run(factory->makeEnglish()->initialize(std::nullopt));
    // The second start made a second request for the graph, which the counter records as 2.
    ASSERT_TRUE(again) << again.error().description;
    EXPECT_EQ(*calls, 2);
}

// The read-aloud engine, a Listen Later render and a podcast render may all
// wait for the one download: each gets the model, and each speaks.
TEST_F(KokoroPublishedVoiceTest, EveryModelWaitingForTheOneDownloadGetsIt) {
    auto gate = std::make_shared<testsupport::LoopbackGate>();
    const std::string graph = contents_.at("onnx/model_quantized.onnx");
    hub_->setFileReply("onnx/model_quantized.onnx", [gate, graph](const testsupport::LoopbackRequest&) {
        testsupport::LoopbackReply reply{200, {{"Content-Type", "application/octet-stream"}}, graph};
        // Every reply is held, so all three starts are waiting while the single download runs.
        reply.bodyGate = gate;
        return reply;
    });
    publish();
    auto factory = models();
    std::vector<std::shared_ptr<KokoroVoiceModel>> waiting{factory->makeEnglish(), factory->makeEnglish(),
                                                          factory->makeEnglish()};
    std::vector<platform::JoinHandle<platform::Status>> starts;
    // All three starts are spawned before the executor turns, so each of them finds the download
    // not yet finished.
    for (auto& model : waiting) starts.push_back(platform::spawn(ex_, model->initialize(std::nullopt)));
    // The gate opens only once a request is in flight, so every start has had its chance to ask.
    ASSERT_TRUE(ex_.runUntil([&] { return factory->isDownloading() && server_.requestCount() > 0; },
                             std::chrono::seconds(20)));
    gate->open();
    ASSERT_TRUE(ex_.runUntil(
        [&] { return std::all_of(starts.begin(), starts.end(), [](const auto& s) { return s.done(); }); },
        std::chrono::seconds(30)));
    for (std::size_t i = 0; i < starts.size(); ++i) {
        SCOPED_TRACE("model " + std::to_string(i));
        ASSERT_TRUE(starts[i].value()) << starts[i].value().error().description;
        auto wav = run(waiting[i]->synthesizeWav("ab", std::nullopt, 1.0f));
        ASSERT_TRUE(wav) << wav.error().description;
        EXPECT_EQ(wav->size(), 44u + 2u * static_cast<std::size_t>(auralith::testing::kokoroGraphSamples(4, 1.0)));
    }
    // One download served them all.
    std::size_t graphRequests = 0;
    // Counts requests by path. Exactly one graph request means the three starts shared a single
    // download.
    for (const auto& r : server_.requests()) graphRequests += r.path.ends_with("model_quantized.onnx");
    EXPECT_EQ(graphRequests, 1u);
}

TEST_F(KokoroPublishedVoiceTest, AFailedDownloadTellsWhyInPlainWords) {
    // A 404 for the graph makes the download fail after the vocabulary's request.
    hub_->setFileReply("onnx/model_quantized.onnx",
                       [](const testsupport::LoopbackRequest&) { return testsupport::LoopbackReply::text(404, "gone"); });
    publish();
    auto factory = models();
    std::optional<std::string> toldStatus;
    // Keeps whatever status text each told change produced. The last one must be the failure's.
    auto told = factory->downloadChanged().subscribe(
        [&](const int&) { toldStatus = factory->download().get().statusText(); });
    auto started = run(factory->makeEnglish()->initialize(std::nullopt));
    ASSERT_FALSE(started);
    // The failed phase can arrive after the start returns.
    ex_.runUntil([&] { return factory->download().get().phase == Phase::failed; }, std::chrono::seconds(5));
    const auto status = factory->download().get().statusText();
    EXPECT_EQ(toldStatus, status) << "the last change told of is the failure";
    ASSERT_TRUE(status);
    // Only the start and end of the text are fixed. The middle carries the download's own reason
    // for the failure.
    EXPECT_TRUE(status->starts_with("Quon voices couldn't be downloaded: ")) << *status;
    EXPECT_TRUE(status->ends_with(". The system voice reads aloud instead.")) << *status;
}

TEST_F(KokoroPublishedVoiceTest, NothingIsFetchedUntilTheDownloadIsAskedFor) {
    publish();
    auto factory = models();
    // Even after everything queued has run, the constructor has sent no request.
    ex_.runUntilIdle();
    EXPECT_TRUE(factory->needsDownload());
    EXPECT_EQ(factory->status(),
              (KokoroVoiceStatus{"Quon voices aren't downloaded yet (1 MB). They download when you press Download or "
                                 "first read aloud with them; until then the system voice reads aloud.",
                                 {KokoroVoiceAction::download}}));
    EXPECT_EQ(server_.requestCount(), 0u);

    // startDownload fetches without any model being started.
    factory->startDownload();
    ASSERT_TRUE(ex_.runUntil([&] { return !factory->needsDownload() && !factory->isDownloading(); },
                             std::chrono::seconds(30)));
    EXPECT_GT(server_.requestCount(), 0u);
    EXPECT_EQ(factory->status(), std::nullopt) << "nothing to tell of a model that is here";
    const auto requests = server_.requestCount();
    // needsDownload is false here, so startDownload sends nothing.
    factory->startDownload();  // here already: nothing more is asked
    ex_.runUntilIdle();
    EXPECT_EQ(server_.requestCount(), requests);
}

// Files that are all there but do not load: the voice says why in plain
// words, with what can mend it, tells it once, and says it no more once the
// files are gone.
TEST_F(KokoroPublishedVoiceTest, FilesThatDoNotLoadAreToldOnceInPlainWordsWithAWayOut) {
    using Action = KokoroVoiceAction;
    using platform::ml::DataType;
    // A graph of two inputs: valid, but not the voice's interface.
    platform::ml::OnnxGraph twoInputs;
    // This graph is valid ONNX, but its inputs, output and single Identity node are not the
    // voice's interface. It opens, then gets refused.
    twoInputs.inputs = {{"input_ids", DataType::int64, {1, std::nullopt}}, {"style", DataType::float32, {1, 256}}};
    twoInputs.outputs = {{"waveform", DataType::float32, {1, 256}}};
    twoInputs.nodes = {{"Identity", {"style"}, {"waveform"}, {}}};
    const std::string graph = contents_.at("onnx/model_quantized.onnx");
    const std::string pack = auralith::testing::kokoroRowPackBytes(1);
    const struct {
        const char* what;
        std::string graph, vocabulary, pack;
        std::string reason;
        std::vector<Action> actions;
    } cases[] = {
        {"a cut graph", graph.substr(0, graph.size() / 3), contents_.at("tokenizer.json"), pack,
         "the downloaded model can't be opened", {Action::downloadAgain, Action::remove}},
        {"another interface", platform::ml::onnxModelBytes(twoInputs), contents_.at("tokenizer.json"), pack,
         "the downloaded model isn't one this version of Parlowen can use", {Action::downloadAgain, Action::remove}},
        {"a vocabulary with bad lines", graph, "{\"model\": {\"vocab\": [1, 2", pack,
         "the downloaded vocabulary can't be read", {Action::downloadAgain, Action::remove}},
        {"a voice pack of the wrong size", graph, contents_.at("tokenizer.json"), pack.substr(0, 1000),
         "the voice pack for Heart can't be read", {Action::tryAgain}},
    };
    // Each case downloads through this row, made to list that case's served files.
    const auto& published = *auralith::findPublishedModel(KokoroPublishedVoiceModels::kDefaultModelId);
    int caseNumber = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A separate home per case keeps files downloaded in one case from satisfying the next,
        // while the same hub and server are reused.
        const fs::path home = dir_ / ("case" + std::to_string(caseNumber++));
        fs::create_directories(home / "resources/voices");
        std::ofstream(home / "resources/voices/af_heart.bin", std::ios::binary) << c.pack;
        const std::map<std::string, std::string> served{{"onnx/model_quantized.onnx", c.graph},
                                                        {"tokenizer.json", c.vocabulary}};
        for (const auto& [path, content] : served)
            hub_->setFileReply(path, testsupport::LoopbackReply{200, {{"Content-Type", "application/octet-stream"}},
                                                                 content});
        // Publishes again after the replies have been replaced, so this case's files are what gets
        // served.
        publish();
        std::vector<std::pair<std::string, std::string>> notices;
        // The notice collects titles and bodies. With ex_ as main, it is called on the test's
        // thread.
        KokoroPublishedVoiceModels factory(
            ex_, ex_, http_,
            platform::Environment({{"HOME", home.string()},
                                   {"XDG_DATA_HOME", (home / "data").string()},
                                   {"PARLOWEN_RESOURCE_DIR", (home / "resources").string()},
                                   {"REGISTRY_URL", server_.baseUrl()}}),
            auralith::standin::withFiles(published, served),
            [&notices](const std::string& title, const std::string& body) { notices.emplace_back(title, body); });

        // The files download whole and then fail to load. This is a load failure, not a download
        // failure.
        ASSERT_FALSE(run(factory.makeEnglish()->initialize(std::nullopt)));
        ASSERT_TRUE(ex_.runUntil([&] { return factory.download().get().loadFailure.has_value(); },
                                 std::chrono::seconds(10)));
        // Each of the four reasons fills the same sentence. Faults in the download offer
        // downloadAgain and remove, while the pack's fault offers only tryAgain.
        const std::string said = "Quon voices couldn't be loaded: " + c.reason + ". The system voice reads aloud instead.";
        EXPECT_EQ(factory.status(), (KokoroVoiceStatus{said, c.actions}));
        // Files that fail to load are still on disk, so needsDownload stays false.
        EXPECT_FALSE(factory.needsDownload()) << "the files are here: nothing would be fetched";
        // The notice is given once per failure. The status stays on the tab.
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].first, "Quon voices couldn't be loaded");
        EXPECT_EQ(notices[0].second, "Quon voices are downloaded, but " + c.reason +
                                         ". The system voice reads aloud instead; the Read-Aloud tab of Preferences shows "
                                         "what you can do.");

        // Another start finds the same: said already, not told again.
        ASSERT_FALSE(run(factory.makeEnglish()->initialize(std::nullopt)));
        // The second failure is the same one, so the notice count stays at one.
        ex_.runUntilIdle();
        EXPECT_EQ(notices.size(), 1u);
        EXPECT_EQ(factory.status()->text, said);

        // Removed: the model is to be downloaded again, and nothing failed.
        ASSERT_TRUE(factory.removeModel());
        // Removal clears the load failure and turns the status back to offering a plain download.
        EXPECT_TRUE(factory.needsDownload());
        EXPECT_EQ(factory.download().get().loadFailure, std::nullopt);
        EXPECT_EQ(factory.status()->actions, std::vector<Action>{Action::download});
    }
}

// A model damaged on disk after its download: downloaded again, the voice
// speaks and has nothing more to tell.
TEST_F(KokoroPublishedVoiceTest, ADownloadAgainMendsAModelDamagedOnDisk) {
    publish();
    auto factory = models();
    factory->startDownload();
    ASSERT_TRUE(ex_.runUntil([&] { return !factory->needsDownload() && !factory->isDownloading(); },
                             std::chrono::seconds(30)));
    // The downloaded graph sits under XDG_DATA_HOME, in Auralith/Models and the row's id.
    const fs::path graph = dir_ / "data/Auralith/Models" / row_.id / "onnx/model_quantized.onnx";
    const auto size = fs::file_size(graph);
    // Rewritten at its own size with 'x' bytes, so only its content is wrong.
    std::ofstream(graph, std::ios::binary | std::ios::trunc) << std::string(size, 'x');
    ASSERT_FALSE(run(factory->makeEnglish()->initialize(std::nullopt)));
    ASSERT_TRUE(ex_.runUntil([&] { return factory->download().get().loadFailure.has_value(); },
                             std::chrono::seconds(10)));

    // Removal first, so the next startDownload finds files missing and fetches them again.
    ASSERT_TRUE(factory->removeModel());
    factory->startDownload();
    // This start finds the download running or done and loads the fresh graph.
    auto started = run(factory->makeEnglish()->initialize(std::nullopt));
    ASSERT_TRUE(started) << started.error().description;
    ex_.runUntilIdle();
    // A successful load clears the failure, so there is no status to show.
    EXPECT_EQ(factory->download().get().loadFailure, std::nullopt);
    EXPECT_EQ(factory->status(), std::nullopt);
}

// espeak-ng's own reading of numbers, names and abbreviations, on the voice's alphabet.
TEST(KokoroEspeakSentences, EspeakReadsNumbersNamesAndAbbreviationsIntoTheVoicesAlphabet) {
    // Skipped on machines without espeak-ng.
    PARLOWEN_REQUIRE_OR_SKIP(platform::EspeakSpeechSynthesizer::available());
    // Sentences are read with the en-us voice. phonemizeNow turns that output into the voice's
    // alphabet.
    const KokoroEspeakPhonemes::Ipa ipa = [](const std::string& text) {
        return platform::EspeakSpeechSynthesizer::ipa(text, "en-us");
    };
    // Each piece must appear somewhere in the output. The whole output is not compared.
    const struct {
        const char* text;
        std::vector<const char*> contains;
    } cases[] = {
        {"Hello, world!", {"həlˈO, wˈɜɹld!"}},
        {"It costs 42 dollars.", {"kˈɔsts fˈɔɹTi tˈu dˈɑləɹz."}},
        {"Dr. Smith met Mr. Jones in 1999.", {"dˈɑktəɹ.", "smˈɪθ", "mˈɪstəɹ.", "ʤˈOnz", "nˈIntinhˈʌndɹɪd"}},
        {"The NASA launch is at 9:30.", {"nˈæsə lˈɑnʧ", "nˈIn θˈɜɹTi."}},
        {"Joe's chair—just there.", {"ʤˈOz ʧˈɛɹ—ʤˈʌst ðˈɛɹ."}},
        // espeak-ng marks syllabic consonants and nasal vowels with combining marks.
        {"A button, eaten in Manhattan, and a croissant.", {"bˈʌʔn̩,", "ˈiʔn̩", "mænhˈæʔn̩,", "kwˈɑsɑ̃."}},
    };
    for (const auto& c : cases) {
        auto out = KokoroEspeakPhonemes::phonemizeNow(c.text, ipa);
        ASSERT_TRUE(out) << c.text << ": " << out.error().description;
        for (const char* piece : c.contains)
            EXPECT_NE(out->find(piece), std::string::npos) << c.text << " → " << *out << " lacks " << piece;
        // Nothing of espeak-ng's own notation is left over.
        for (const char* notation : {"^", "ː", "ɚ", "ɾ"})
            EXPECT_EQ(out->find(notation), std::string::npos) << c.text << " → " << *out;
    }

    // Through the voice's alphabet, which has the nasal tilde but no syllabic
    // mark: the croissant's nasal vowel reaches the graph with its tilde, the
    // button's n without its mark, and no letter is lost.
    testsupport::TempDir dir;
    // The same vocabulary file the download serves. It is written here so the ids come from the
    // published format.
    std::ofstream(dir / "tokenizer.json", std::ios::binary)
        << auralith::testing::kokoroVocabularyFile(auralith::testing::VocabularyFormat::tokenizerJson);
    const auto vocabulary = auralith::KokoroAneVocab::fromPublishedFile(dir / "tokenizer.json");
    ASSERT_TRUE(vocabulary) << vocabulary.error().description;
    // map().at throws for a symbol the vocabulary lacks, so every symbol in the runs must be
    // present in it.
    const auto idOf = [&](const char* symbol) { return vocabulary->map().at(symbol); };
    // std::search requires the ids to appear next to each other, in order, not merely somewhere in
    // the output.
    const auto contains = [](const std::vector<std::int32_t>& ids, const std::vector<std::int32_t>& run) {
        return std::search(ids.begin(), ids.end(), run.begin(), run.end()) != ids.end();
    };
    // The croissant's run keeps the combining tilde as its own id after ɑ. The button's run has n
    // followed directly by the period, so no syllabic mark came between them.
    for (const auto& [text, run] : std::vector<std::pair<std::string, std::vector<std::int32_t>>>{
             {"A croissant.", {idOf("s"), idOf("ɑ"), idOf("\u0303"), idOf(".")}},
             {"A button.", {idOf("ʔ"), idOf("n"), idOf(".")}},
         }) {
        auto out = KokoroEspeakPhonemes::phonemizeNow(text, ipa);
        ASSERT_TRUE(out) << text;
        auto ids = vocabulary->encode(*out);
        ASSERT_TRUE(ids) << *out;
        EXPECT_TRUE(contains(*ids, run)) << text << " → " << *out;
    }
}

}  // namespace
}  // namespace parlowen
