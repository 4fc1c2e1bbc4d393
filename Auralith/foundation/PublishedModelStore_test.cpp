// Published models downloaded from a fake model hub on 127.0.0.1 (selected
// through REGISTRY_URL, at the rows' pinned revisions) with the real libcurl
// client: stand-in files with the published names and interfaces, checked,
// loaded through the ml layer without a manifest; progress, a cut
// connection, a hub that stalls, wrong content, a full disk, cancellation, a
// second start and removal; and every failure in the words a user reads.

#include "Auralith/foundation/PublishedModelStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "Auralith/foundation/CacheRoots.h"
#include "Auralith/foundation/testing/FakeModelHub.h"
#include "Auralith/foundation/testing/PublishedModelGraphs.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/http/HttpTypes.h"
#include "platform/ml/OnnxModelRuntime.h"
#include "platform/ml/testing/OnnxFixture.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/Files.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/testsupport/TempHome.h"
#include "platform/values/Files.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
using testhub::FakeModelHub;
using testsupport::LoopbackReply;
using Role = PublishedFileRole;
using platform::ml::DataType;

// Each test gets its own temporary HOME, a loopback server that stands for the model hub, a real
// libcurl client and a manual executor that runs tasks only while a test drives it. C++
// initializes members in declaration order, so registry_ can read dir_ and server_, downloads_ can
// use http_, registry_ and reporter_, and store_ is built after downloads_. Moving a member above
// the ones it uses would hand it an unbuilt object.
class PublishedModelStoreTest : public ::testing::Test {
protected:
    // The row with stand-in files, served by a hub of its repository at its revision.
    PublishedModel serve(const PublishedModel& row, FakeModelHub** hubOut = nullptr) {
        // The contents are generated once and used twice: the hub serves them, and the returned
        // row is built from them. That way the sizes and checksums the download checks against
        // agree with the bytes that arrive.
        const auto contents = standin::files(row);
        // hubs_ owns every hub, so each one outlives this call and keeps answering for the rest of
        // the test. emplace_back returns the new unique_ptr, which is dereferenced to give the hub
        // itself.
        auto& hub = *hubs_.emplace_back(std::make_unique<FakeModelHub>(server_, row.repository, row.revision));
        for (const auto& [path, content] : contents) hub.addLfsFile(path, content);
        // A caller that asks for the hub must publish it itself. This lets it swap a file's reply
        // (cut, gated, ranged) before the hub answers anything. Without hubOut the hub is
        // published at once.
        if (hubOut) *hubOut = &hub;
        else hub.publish();
        // The caller downloads this row rather than `row`, because this one carries the files
        // derived from the same `contents` the hub serves.
        return standin::withFiles(row, contents);
    }

    template <class T>
    T run(platform::Task<T> task) {
        auto h = platform::spawn(ex_, std::move(task));
        // The manual executor does no work unless driven, so the task makes progress only inside
        // runUntil. The 30-second bound turns a hung download into a failed expectation instead of
        // a test that never ends.
        EXPECT_TRUE(ex_.runUntil([&] { return h.done(); }, std::chrono::seconds(30)));
        return h.value();
    }

    // With `progress` null the handler stays empty and the store gets no callback. Otherwise every
    // report is appended in the order the store makes it.
    platform::Result<ReadyPublishedModel> download(const PublishedModel& model,
                                                   std::vector<PublishedModelProgress>* progress = nullptr) {
        PublishedModelStore::ProgressHandler handler;
        // The handler keeps only the pointer. The vector must live until the task ends, and it
        // does, because run() returns only after the download is done.
        if (progress) handler = [progress](const PublishedModelProgress& p) { progress->push_back(p); };
        return run(store_.download(model, handler));
    }

    // Used in assertion messages. It yields the error's user-facing description, or "(no error)"
    // when the result succeeded.
    std::string errorText(const platform::Result<ReadyPublishedModel>& result) {
        return result ? std::string("(no error)") : result.error().description;
    }

    testsupport::LoopbackServer server_;
    platform::CurlHttpClient http_;
    platform::ManualExecutor ex_;
    testsupport::TempDir dir_;
    // HOME points at the temporary folder and REGISTRY_URL at the loopback server. Every hub
    // request the store makes therefore reaches a FakeModelHub on this server.
    ModelRegistry registry_{platform::Environment({{"HOME", dir_.path().string()}, {"REGISTRY_URL", server_.baseUrl()}})};
    SystemInfoReporter reporter_{ex_};
    DownloadUtils downloads_{http_, registry_, reporter_};
    // 1ull << 40 bytes is 1 TiB, so the free-space check passes unless a test lowers it. The
    // lambda reads this member on each query, so a change made after the store was built still
    // takes effect.
    std::uint64_t freeBytes_ = 1ull << 40;
    PublishedModelStore store_{downloads_, registry_, dir_ / "Models",
                               [this](const fs::path&) -> platform::Result<std::uint64_t> { return freeBytes_; }};
    // Declared last, so it is destroyed first. The hubs go away before the store, the client and
    // the server they are registered with.
    std::vector<std::unique_ptr<FakeModelHub>> hubs_;
};

// What a loader reads of each published interface: names in graph order, element types and ranks.
struct ExpectedFeature {
    std::string name;
    DataType type;
    // Only the number of dimensions is compared, not their sizes, since the graphs may declare
    // dimensions of their own.
    std::size_t rank;
};
struct ExpectedInterface {
    std::vector<ExpectedFeature> inputs;
    std::vector<ExpectedFeature> outputs;
};

// This loader has two graphs, so its expected interfaces are keyed by file role. The map is built
// on the first call and then shared.
const std::map<Role, ExpectedInterface>& parakeetInterfaces() {
    static const std::map<Role, ExpectedInterface> interfaces{
        {Role::encoder,
         {{{"audio_signal", DataType::float32, 3}, {"length", DataType::int64, 1}},
          {{"outputs", DataType::float32, 3}, {"encoded_lengths", DataType::int64, 1}}}},
        {Role::decoderJoint,
         {{{"encoder_outputs", DataType::float32, 3},
           {"targets", DataType::int32, 2},
           {"target_length", DataType::int32, 1},
           {"input_states_1", DataType::float32, 3},
           {"input_states_2", DataType::float32, 3}},
          {{"outputs", DataType::float32, 4},
           {"prednet_lengths", DataType::int32, 1},
           {"output_states_1", DataType::float32, 3},
           {"output_states_2", DataType::float32, 3}}}},
    };
    return interfaces;
}

// The interface is chosen by the row's loader. Only the two-graph loader looks at `role`, and its
// at() throws for a role the map lacks.
ExpectedInterface expectedInterface(const PublishedModel& model, Role role) {
    switch (model.loader) {
        case PublishedModelLoader::kokoroSingleGraph:
            return {{{"input_ids", DataType::int64, 2}, {"style", DataType::float32, 2}, {"speed", DataType::float32, 1}},
                    {{"waveform", DataType::float32, 1}}};
        case PublishedModelLoader::sileroVad:
            return {{{"input", DataType::float32, 2}, {"state", DataType::float32, 3}, {"sr", DataType::int64, 0}},
                    {{"output", DataType::float32, 2}, {"stateN", DataType::float32, 3}}};
        case PublishedModelLoader::parakeetTdtEncoderDecoderJoint: return parakeetInterfaces().at(role);
    }
    // Reached only for a loader value outside the listed cases. The empty interface then makes
    // expectFeatures demand zero inputs and zero outputs.
    return {};
}

void expectFeatures(const std::vector<platform::ml::FeatureDescription>& actual,
                    const std::vector<ExpectedFeature>& expected) {
    // ASSERT rather than EXPECT: a size mismatch ends this helper before the loop could index past
    // the end of `actual`.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(actual[i].name, expected[i].name);
        // Must hold before the two dereferences below. A feature described without a multi-array
        // constraint fails here instead of crashing.
        ASSERT_TRUE(actual[i].multiArrayConstraint);
        EXPECT_EQ(actual[i].multiArrayConstraint->dataType, expected[i].type);
        EXPECT_EQ(actual[i].multiArrayConstraint->shape.size(), expected[i].rank);
    }
}

// Every catalogue row is served and downloaded in one store under dir_/Models. Each file is then
// compared with the served content, and each graph file is loaded and checked against its expected
// interface.
TEST_F(PublishedModelStoreTest, EveryRowDownloadsAtItsRevisionAndLoadsWithoutAManifest) {
    // Skips the whole test when the ONNX Runtime library cannot be opened, because no graph could
    // be loaded.
    PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(platform::ml::OnnxModelRuntime::open());
    for (const auto& row : publishedModels()) {
        SCOPED_TRACE(row.id);
        const PublishedModel model = serve(row);
        auto ready = download(model);
        ASSERT_TRUE(ready) << errorText(ready);
        EXPECT_EQ(ready->folder(), dir_ / "Models" / row.id);
        for (const auto& file : model.files) {
            // The expected content is regenerated from the row, so the comparison does not depend
            // on what serve() returned.
            EXPECT_EQ(testsupport::readText(ready->folder() / file.path), standin::files(row).at(file.path));
            if (!isGraphRole(file.role)) continue;
            SCOPED_TRACE(file.path);
            // Loaded with the default configuration; the description checked below comes from the
            // graph file alone.
            auto graph = ready->loadGraph(file.role);
            ASSERT_TRUE(graph) << graph.error().description;
            const auto interface = expectedInterface(row, file.role);
            expectFeatures(graph->modelDescription().inputs, interface.inputs);
            expectFeatures(graph->modelDescription().outputs, interface.outputs);
        }
    }
    // The descriptions came from the graphs: nothing was written beside the published files.
    for (const auto& path : testsupport::filesUnder(dir_ / "Models")) EXPECT_EQ(path.find("manifest"), std::string::npos) << path;
}

// The Kokoro stand-in's waveform for ids [0, 10, 20, 0], a style of 0.5s and
// the speed given in `speedType`: id · 0.5 / speed.
std::vector<double> kokoroStandInWaveform(const platform::ml::Model& model, DataType speedType, double speedValue) {
    // Shape {1, 4}. Element i is set from values[i], and setLogical takes a double, which the
    // array stores as int64.
    auto ids = *platform::ml::MultiArray::make({1, 4}, DataType::int64);
    const double values[] = {0, 10, 20, 0};
    for (std::int64_t i = 0; i < 4; ++i) ids.setLogical(i, values[i]);
    // All 256 style values are 0.5, so every id is scaled by the same factor.
    auto style = *platform::ml::MultiArray::make({1, 256}, DataType::float32);
    for (std::int64_t i = 0; i < 256; ++i) style.setLogical(i, 0.5);
    // Shape {1} in the requested element type. For int32, the 2.0 passed by the tests is stored
    // exactly as 2.
    auto speed = *platform::ml::MultiArray::make({1}, speedType);
    speed.setLogical(0, speedValue);
    platform::ml::DictionaryFeatureProvider inputs({{"input_ids", platform::ml::FeatureValue(ids)},
                                                    {"style", platform::ml::FeatureValue(style)},
                                                    {"speed", platform::ml::FeatureValue(speed)}});
    auto out = model.prediction(inputs);
    // EXPECT rather than ASSERT, so a failed prediction gives an empty waveform. The caller's
    // comparison with four values then fails as well.
    EXPECT_TRUE(out) << (out ? "" : out.error().description);
    std::vector<double> waveform;
    if (!out) return waveform;
    // Read back element by element as doubles, so the caller can compare with exact values such as
    // 2.5.
    const auto array = *out->featureValue("waveform")->multiArrayValue();
    for (std::int64_t i = 0; i < array.count(); ++i) waveform.push_back(array.getLogical(i));
    return waveform;
}

// The real Silero VAD v5 that scripts/setup installs, served as the row's
// file: a published export loads through the row and has the interface the
// stand-in copies.
TEST_F(PublishedModelStoreTest, TheRealSileroModelLoadsThroughItsRowWithTheExpectedInterface) {
    PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(platform::ml::OnnxModelRuntime::open());
    // The model comes from the models folder under the ONNX Runtime prefix that the setup
    // installs.
    const fs::path real = platform::ml::onnxRuntimePrefix() / "models" / "silero_vad_v5.onnx";
    const std::string content = testsupport::readText(real);
    // An empty read fails the test here, naming the path, instead of later as a download or load
    // error.
    ASSERT_FALSE(content.empty()) << real;
    const PublishedModel& row = *findPublishedModel("silero-vad-onnx");
    // The row's file is replaced by one built from the real bytes, so the size and SHA-256 the
    // download checks are those of this export.
    const PublishedModel model = standin::withFiles(row, {{"onnx/model.onnx", content}});
    // Built directly rather than through serve(), which would serve the generated content instead
    // of the real file.
    FakeModelHub hub(server_, row.repository, row.revision);
    hub.addLfsFile("onnx/model.onnx", content);
    hub.publish();
    auto ready = download(model);
    ASSERT_TRUE(ready) << errorText(ready);
    auto graph = ready->loadGraph(Role::model);
    ASSERT_TRUE(graph) << graph.error().description;
    const auto interface = expectedInterface(row, Role::model);
    expectFeatures(graph->modelDescription().inputs, interface.inputs);
    expectFeatures(graph->modelDescription().outputs, interface.outputs);
}

TEST_F(PublishedModelStoreTest, ALoadedStandInRunsOnWhatItIsGiven) {
    PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(platform::ml::OnnxModelRuntime::open());
    auto ready = download(serve(*findPublishedModel("kokoro-82m-v1.0-q8")));
    ASSERT_TRUE(ready) << errorText(ready);
    auto model = ready->loadGraph(Role::model);
    ASSERT_TRUE(model) << model.error().description;
    // Traced through the formula: 0·0.5/2 = 0, 10·0.5/2 = 2.5, 20·0.5/2 = 5, and the final 0 gives
    // 0.
    EXPECT_EQ(kokoroStandInWaveform(*model, DataType::float32, 2.0), (std::vector<double>{0, 2.5, 5, 0}));
}

// One export gives the speed as float32, a newer one as int32: the
// description says which, and the speed fed in that type runs.
TEST_F(PublishedModelStoreTest, TheSpeedIsTakenInTheElementTypeItsExportDeclares) {
    PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(platform::ml::OnnxModelRuntime::open());
    for (DataType speedType : {DataType::float32, DataType::int32}) {
        SCOPED_TRACE(platform::ml::dataTypeName(speedType));
        // Each element type is written to a folder of its own, so the two exports never overwrite
        // one another.
        const fs::path file = dir_ / "exports" / std::string(platform::ml::dataTypeName(speedType)) / "kokoro.onnx";
        fs::create_directories(file.parent_path());
        ASSERT_TRUE(platform::ml::writeOnnxModel(file, standin::kokoroSingleGraph(speedType)));
        // Loaded straight from the file, without the store, to check only what the graph itself
        // declares.
        auto model = platform::ml::Model::loadGraph(file);
        ASSERT_TRUE(model) << model.error().description;
        const auto* speed = model->modelDescription().input("speed");
        ASSERT_TRUE(speed && speed->multiArrayConstraint);
        EXPECT_EQ(speed->multiArrayConstraint->dataType, speedType);
        // The output "duration" is expected in the int32 export only, so its presence tells the
        // two exports apart.
        EXPECT_EQ(model->modelDescription().output("duration") != nullptr, speedType == DataType::int32);
        EXPECT_EQ(kokoroStandInWaveform(*model, speedType, 2.0), (std::vector<double>{0, 2.5, 5, 0}));
    }
}

TEST_F(PublishedModelStoreTest, ProgressCountsBytesOfTheWholeModelUpToAHundredPerCent) {
    const PublishedModel model = serve(*findPublishedModel("parakeet-tdt-0.6b-v2-int8"));
    std::vector<PublishedModelProgress> progress;
    ASSERT_TRUE(download(model, &progress));
    // The total is the sum over all of the model's files, and every report must carry it.
    const std::int64_t total = model.downloadSize();
    // At least two reports are needed: the opening one and the closing one.
    ASSERT_GE(progress.size(), 2u);
    // The opening report counts nothing done and names no file, because nothing was on disk before
    // this download.
    EXPECT_EQ(progress.front(), (PublishedModelProgress{0, total, ""}));
    EXPECT_EQ(progress.back(), (PublishedModelProgress{total, total, ""}));
    EXPECT_EQ(progress.back().percent(), 100);
    std::set<std::string> files;
    // Starts at 1 so each report can be compared with the one before it. bytesDone never falls,
    // and the total never changes.
    for (std::size_t i = 1; i < progress.size(); ++i) {
        EXPECT_GE(progress[i].bytesDone, progress[i - 1].bytesDone);
        EXPECT_EQ(progress[i].bytesTotal, total);
        if (!progress[i].file.empty()) files.insert(progress[i].file);
    }
    // Every one of the model's files was named in some report while it arrived.
    EXPECT_EQ(files.size(), model.files.size());

    // Ready: a second start asks the hub nothing and reports it complete.
    const auto requests = server_.requestCount();
    progress.clear();
    ASSERT_TRUE(download(model, &progress));
    EXPECT_EQ(server_.requestCount(), requests);
    // A model that is already ready gets exactly one report, already complete.
    EXPECT_EQ(progress, (std::vector<PublishedModelProgress>{{total, total, ""}}));
}

TEST_F(PublishedModelStoreTest, ACutConnectionResumesWhereItStoppedAlsoAfterARestart) {
    FakeModelHub* hub = nullptr;
    const PublishedModel model = serve(*findPublishedModel("silero-vad-onnx"), &hub);
    const auto content = standin::files(model).at("onnx/model.onnx");
    // The hub sends only the first half, then drops the connection. For content of 1000 bytes,
    // half is 500.
    const std::size_t half = content.size() / 2;
    LoopbackReply cut{200, {{"Content-Type", "application/octet-stream"}}, ""};
    cut.chunks = {content.substr(0, half)};
    cut.contentLength = content.size();  // more than is sent: the connection is cut after it
    // Replaces the file's normal reply. The hub was not yet published, so the first request
    // already gets the cut reply.
    hub->setFileReply("onnx/model.onnx", cut);
    hub->publish();

    auto first = download(model);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().description, "The download was interrupted; it resumes where it stopped");
    EXPECT_FALSE(store_.isReady(model));
    EXPECT_FALSE(fs::exists(store_.folder(model)));  // nothing half-written where models are read
    // The half that arrived is kept in the staging area and counted, even though the model's
    // folder does not exist.
    EXPECT_EQ(store_.bytesOnDisk(model), static_cast<std::int64_t>(half));

    // A new store, as after a restart of the program.
    hub->serveRanges("onnx/model.onnx");
    hub->publish();
    // A fresh store on the same root, with the default free-space query. Only what is on disk
    // links it to the first attempt.
    PublishedModelStore restarted(downloads_, registry_, dir_ / "Models");
    std::vector<PublishedModelProgress> progress;
    auto second = run(restarted.download(model, [&progress](const PublishedModelProgress& p) { progress.push_back(p); }));
    ASSERT_TRUE(second) << errorText(second);
    EXPECT_EQ(testsupport::readText(store_.folder(model) / "onnx/model.onnx"), content);
    // The resumed request starts at the first missing byte. With 1000 bytes and 500 on disk, the
    // header is "bytes=500-".
    EXPECT_EQ(server_.requests().back().header("Range"), "bytes=" + std::to_string(half) + "-");
    // The first report already counts the half left by the earlier attempt.
    EXPECT_EQ(progress.front().bytesDone, static_cast<std::int64_t>(half));
    // After the move into place, only the lock file of the model remains in .downloads.
    EXPECT_EQ(testsupport::filesUnder(dir_ / "Models" / ".downloads"),
              std::vector<std::string>{"silero-vad-onnx.auralith-lock"});
}

TEST_F(PublishedModelStoreTest, ContentThatIsNotWhatWasPublishedIsDeletedAndSaysSo) {
    struct Case {
        std::string served;
        std::string message;
    };
    const PublishedModel row = *findPublishedModel("silero-vad-onnx");
    const auto published = standin::files(row).at("onnx/model.onnx");
    std::string flipped = published;
    // XOR with 0x5a changes bits of the middle byte but keeps the length, so only the SHA-256
    // check can catch this content.
    flipped[flipped.size() / 2] ^= 0x5a;
    const std::vector<Case> cases{
        {flipped,
         "The downloaded onnx/model.onnx did not match its published checksum and was deleted; start the download "
         "again"},
        {published.substr(0, published.size() - 1),
         "The downloaded onnx/model.onnx was not of its published size and was deleted; start the download again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // A hub and a client of their own: the client's kept connection ends with the hub.
        testsupport::LoopbackServer server;
        platform::CurlHttpClient http;
        // No HOME is given; this registry only needs the hub's address.
        ModelRegistry registry(platform::Environment({{"REGISTRY_URL", server.baseUrl()}}));
        DownloadUtils downloads(http, registry, reporter_);
        PublishedModelStore store(downloads, registry, dir_ / "Models");
        FakeModelHub hub(server, row.repository, row.revision);
        hub.addLfsFile("onnx/model.onnx", c.served);
        hub.publish();
        const PublishedModel model = standin::withFiles(row, {{"onnx/model.onnx", published}});

        auto result = run(store.download(model));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().description, c.message);
        EXPECT_EQ(result.error().code, PublishedModelError::checksumMismatch);
        // The refused file is deleted, so nothing counts as on disk afterwards.
        EXPECT_EQ(store.bytesOnDisk(model), 0);
        EXPECT_FALSE(fs::exists(store.folder(model)));
    }
}

TEST_F(PublishedModelStoreTest, ABodyLongerThanItsFileIsRefusedOnceItPassesTheListedSize) {
    // Each answer passes the file's size and then would go on sending (its
    // last piece is held back for good): only refusing at the listed size
    // ends it, and nothing beyond that size may reach the disk.
    const PublishedModel row = *findPublishedModel("silero-vad-onnx");
    const std::string published = standin::files(row).at("onnx/model.onnx");
    const std::size_t half = published.size() / 2;
    // A 1 MiB tail of 'x' that would keep a client reading far past the file's size if nothing
    // stopped it.
    const std::string endless(1 << 20, 'x');
    struct Case {
        std::string what;
        std::string staged;  // a part left by an earlier attempt
        LoopbackReply reply;
    };
    const auto octets = std::pair<std::string, std::string>{"Content-Type", "application/octet-stream"};
    // The range of a resumed answer. For a file of 1000 bytes, half is 500 and the header reads
    // "bytes 500-999/1000".
    const std::string range = "bytes " + std::to_string(half) + "-" + std::to_string(published.size() - 1) + "/" +
                              std::to_string(published.size());
    const std::vector<Case> cases{
        {"a first piece far past the size", "", {200, {octets}, "", {published + endless, endless}}},
        {"one byte past the size in a later piece", "", {200, {octets}, "", {published, "x", endless}}},
        {"a resumed part answered past its end", published.substr(0, half),
         {206, {octets, {"Content-Range", range}}, "", {published.substr(half) + "x", endless}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A hub and a client of their own; the wait for a silent hub is short
        // so that a download that keeps waiting ends as a failure.
        testsupport::LoopbackServer server;
        platform::CurlHttpClient http;
        ModelRegistry registry(platform::Environment({{"REGISTRY_URL", server.baseUrl()}}));
        // The {5} configuration gives a five-second wait. A download that kept waiting on the
        // held-back piece would end with a stall, not the size error expected below.
        DownloadUtils downloads(http, registry, reporter_, {5});
        // A root of its own per case, so one case's staged part never meets another's.
        const fs::path root = dir_ / c.what;
        PublishedModelStore store(downloads, registry, root);
        FakeModelHub hub(server, row.repository, row.revision);
        hub.addLfsFile("onnx/model.onnx", published);
        LoopbackReply reply = c.reply;
        reply.bodyGate = std::make_shared<testsupport::LoopbackGate>();  // never opened
        // The gate sits before the last chunk, so all earlier chunks are sent. In the second case
        // the chunks are published, "x" and endless: the first two go out, already one byte past
        // the size, and the tail never does.
        reply.bodyGateBefore = reply.chunks.size() - 1;
        hub.setFileReply("onnx/model.onnx", reply);
        hub.publish();
        const PublishedModel model = standin::withFiles(row, {{"onnx/model.onnx", published}});
        // stagingFileFor gives the path of the part that the download writes for this file under
        // .downloads/<id>.
        const fs::path part = DownloadUtils::stagingFileFor(root / ".downloads" / model.id / "onnx/model.onnx");
        // Only the resumed case starts with a part on disk, holding the first half of the
        // published content.
        if (!c.staged.empty()) {
            fs::create_directories(part.parent_path());
            std::ofstream(part, std::ios::binary) << c.staged;
        }

        auto result = run(store.download(model));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().description,
                  "The downloaded onnx/model.onnx was not of its published size and was deleted; start the download "
                  "again");
        std::error_code ec;
        // The error_code overloads do not throw. A part that was removed counts as 0 bytes left.
        const auto left = fs::exists(part, ec) ? fs::file_size(part, ec) : 0;
        // However much the hub sent, the part never grows beyond the published size.
        EXPECT_LE(left, published.size());
        EXPECT_FALSE(fs::exists(store.folder(model)));
    }
}

TEST_F(PublishedModelStoreTest, NotEnoughDiskSpaceIsToldBeforeAnythingIsFetched) {
    PublishedModel model = *findPublishedModel("silero-vad-onnx");
    // 650,000,000 bytes, reported as "650 MB", which shows that the message uses decimal
    // megabytes.
    model.files[0].size = 650'000'000;
    freeBytes_ = 210'000'000;
    auto result = download(model);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description, "Not enough disk space: 650 MB needed, 210 MB free");
    // The space check comes before any request, so a disk that is too full costs no traffic.
    EXPECT_EQ(server_.requestCount(), 0u);
    EXPECT_FALSE(fs::exists(store_.folder(model)));

    // Only what is still missing needs room: a part already here counts.
    const fs::path part = DownloadUtils::stagingFileFor(dir_ / "Models/.downloads/silero-vad-onnx/onnx/model.onnx");
    fs::create_directories(part.parent_path());
    std::ofstream(part).close();
    // The part is set to 440,000,000 bytes by resizing it, without writing its content.
    fs::resize_file(part, 440'000'000);
    freeBytes_ = 200'000'000;
    result = download(model);
    ASSERT_FALSE(result);
    // Only the rest is needed: 650,000,000 − 440,000,000 = 210,000,000 bytes, or 210 MB, against
    // 200 MB free.
    EXPECT_EQ(result.error().description, "Not enough disk space: 210 MB needed, 200 MB free");
    EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(PublishedModelStoreTest, CancellingKeepsWhatArrivedAndASecondStartOrARemovalWaitsForNone) {
    FakeModelHub* hub = nullptr;
    const PublishedModel model = serve(*findPublishedModel("parakeet-tdt-0.6b-v3-int8"), &hub);
    const auto contents = standin::files(model);
    // The decoder's body is held back the first time it is asked for.
    auto gate = std::make_shared<testsupport::LoopbackGate>();
    // Shared with the reply callback and polled by the test. It is atomic because both sides read
    // it.
    auto calls = std::make_shared<std::atomic<int>>(0);
    const auto decoder = contents.at("decoder_joint-model.int8.onnx");
    hub->setFileReply("decoder_joint-model.int8.onnx", [gate, calls, decoder](const testsupport::LoopbackRequest&) {
        LoopbackReply reply{200, {{"Content-Type", "application/octet-stream"}}, decoder};
        // Only the first request for the decoder has its body held back. The resumed download's
        // request is answered in full.
        if ((*calls)++ == 0) reply.bodyGate = gate;
        return reply;
    });
    hub->publish();

    // Spawned without being driven. It advances only while ex_ runs it below.
    auto running = platform::spawn(ex_, store_.download(model));
    // Runs the download until the decoder has been requested. Its body is now held, so the
    // download is in flight.
    ASSERT_TRUE(ex_.runUntil([&] { return *calls == 1; }, std::chrono::seconds(20)));

    // While it runs: a second start and a removal are refused at once.
    auto second = download(model);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().description, "Parakeet TDT 0.6B v3 (25 languages, 8-bit) is already being downloaded");
    auto removal = store_.remove(model);
    ASSERT_FALSE(removal);
    EXPECT_EQ(removal.error().description,
              "Parakeet TDT 0.6B v3 (25 languages, 8-bit) is being downloaded; cancel the download before removing "
              "it");

    // The cancellation takes effect once the executor runs the task again, inside the runUntil
    // that follows.
    running.cancel();
    ASSERT_TRUE(ex_.runUntil([&] { return running.done(); }, std::chrono::seconds(20)));
    // Opened only after the task has ended, so the held reply can finish on the server's side
    // without feeding the cancelled download.
    gate->open();
    ASSERT_FALSE(running.value());
    EXPECT_TRUE(running.value().error().isCancellation());
    EXPECT_FALSE(fs::exists(store_.folder(model)));
    // The encoder had arrived and was checked: it is kept and not fetched again.
    const auto encoderSize = static_cast<std::int64_t>(contents.at("encoder-model.int8.onnx").size());
    // Only the encoder counts. None of the decoder's body arrived, so its part adds nothing.
    EXPECT_EQ(store_.bytesOnDisk(model), encoderSize);

    auto resumed = download(model);
    ASSERT_TRUE(resumed) << errorText(resumed);
    const auto requested = hub->requestedFiles();
    // The encoder was fetched once in total. The decoder was requested once by each download.
    EXPECT_EQ(std::count(requested.begin(), requested.end(), "encoder-model.int8.onnx"), 1);
    EXPECT_EQ(std::count(requested.begin(), requested.end(), "decoder_joint-model.int8.onnx"), 2);
}

TEST_F(PublishedModelStoreTest, APartLongerThanItsFileCountsForNothingAndIsFetchedAgain) {
    const PublishedModel model = serve(*findPublishedModel("kokoro-82m-v1.0-q8"));
    const PublishedFile& vocabulary = *model.file(PublishedFileRole::vocabulary);
    const fs::path part =
        DownloadUtils::stagingFileFor(dir_ / "Models/.downloads/kokoro-82m-v1.0-q8" / vocabulary.path);
    fs::create_directories(part.parent_path());
    // One byte longer than the file's published size.
    std::ofstream(part) << std::string(static_cast<std::size_t>(vocabulary.size) + 1, 'x');
    // A part longer than its file counts as nothing on disk.
    EXPECT_EQ(store_.bytesOnDisk(model), 0);

    ASSERT_TRUE(download(model));
    // After the download every byte of the model is in place, so bytesOnDisk equals the full
    // download size.
    EXPECT_EQ(store_.bytesOnDisk(model), model.downloadSize());
}

TEST_F(PublishedModelStoreTest, ARemovedModelIsGoneWithWhatAnUnfinishedDownloadLeft) {
    const PublishedModel model = serve(*findPublishedModel("kokoro-82m-v1.0-q8"));
    ASSERT_TRUE(download(model));
    ASSERT_TRUE(store_.isReady(model));
    // A part of another download of it, left behind.
    const fs::path part = DownloadUtils::stagingFileFor(dir_ / "Models/.downloads/kokoro-82m-v1.0-q8/tokenizer.json");
    fs::create_directories(part.parent_path());
    // A few bytes of JSON, standing for a part that an interrupted download left behind.
    std::ofstream(part) << "{\"mo";

    ASSERT_TRUE(store_.remove(model));
    EXPECT_FALSE(store_.isReady(model));
    EXPECT_EQ(store_.bytesOnDisk(model), 0);
    EXPECT_FALSE(fs::exists(store_.folder(model)));
    // The model's staging folder under .downloads is gone along with its parts.
    EXPECT_FALSE(fs::exists(part.parent_path()));
    // Not even the download's lock file stays.
    EXPECT_EQ(testsupport::filesUnder(dir_ / "Models"), std::vector<std::string>{});
    // Removing again succeeds even though nothing is left to delete.
    EXPECT_TRUE(store_.remove(model));  // not there: nothing to do
    auto missing = store_.ready(model);
    ASSERT_FALSE(missing);
    // The message names the model and the first of its files that is missing.
    EXPECT_EQ(missing.error().description, "Kokoro 82M v1.0 (8-bit) is not downloaded: onnx/model_quantized.onnx is missing");
}

TEST_F(PublishedModelStoreTest, TheHubsFailuresAreToldInPlainWords) {
    const PublishedModel row = *findPublishedModel("silero-vad-onnx");
    {
        // A port that refuses connections, so the download never reaches any hub.
        testsupport::RefusingPort nobody;
        ModelRegistry registry(platform::Environment({{"REGISTRY_URL", nobody.baseUrl()}}));
        DownloadUtils downloads(http_, registry, reporter_);
        PublishedModelStore store(downloads, registry, dir_ / "Models");
        auto result = run(store.download(standin::withFiles(row, standin::files(row))));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().description, "No connection to the model hub");
        // The transport error stays attached underneath the plain words.
        EXPECT_TRUE(result.error().underlying);
    }
    FakeModelHub* hub = nullptr;
    const PublishedModel model = serve(row, &hub);
    // A missing file may be a wrong address; the hub's own fault is not.
    const struct {
        int status;
        const char* body;
        const char* description;
    } replies[] = {
        {404, "Entry not found",
         "The model hub could not supply onnx/model.onnx (HTTP 404); check the model hub's address"},
        {429, "slow down", "The model hub is busy; try again in a few minutes"},
        {500, "Internal Server Error",
         "The model hub could not supply onnx/model.onnx (HTTP 500), a fault on its side; try again later"},
    };
    for (const auto& reply : replies) {
        SCOPED_TRACE(reply.status);
        // Each status replaces the file's reply in turn. Every earlier attempt failed, so each
        // loop pass downloads afresh.
        hub->setFileReply("onnx/model.onnx", LoopbackReply::text(reply.status, reply.body));
        hub->publish();
        auto result = download(model);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().description, reply.description);
    }
}

// A hub that takes the connection and never answers, and one that stops
// sending halfway through a file: each download ends after the configured
// wait and says which it was; the second resumes where it stopped.
TEST_F(PublishedModelStoreTest, AStalledHubEndsTheDownloadAfterTheWaitAndItResumesWhereItStopped) {
    const PublishedModel row = *findPublishedModel("silero-vad-onnx");
    // A 0.3-second wait keeps the test short. The messages below quote the same value.
    const DownloadUtils::DownloadConfig shortWait{0.3};
    {
        // Accepts the connection but never answers, so the download waits for the hub's first
        // answer.
        testsupport::SilentPort silent;
        ModelRegistry registry(platform::Environment({{"REGISTRY_URL", silent.baseUrl()}}));
        DownloadUtils downloads(http_, registry, reporter_, shortWait);
        PublishedModelStore store(downloads, registry, dir_ / "Models");
        auto result = run(store.download(standin::withFiles(row, standin::files(row))));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().description, "The model hub did not answer for 0.3 seconds; try again later");
        EXPECT_EQ(result.error().code, PublishedModelError::stalled);
    }

    FakeModelHub* hub = nullptr;
    const PublishedModel model = serve(row, &hub);
    const auto content = standin::files(model).at("onnx/model.onnx");
    const std::size_t half = content.size() / 2;
    auto gate = std::make_shared<testsupport::LoopbackGate>();  // holds the second half back
    LoopbackReply stalling{200, {{"Content-Type", "application/octet-stream"}}, ""};
    // Two halves. With the gate before chunk 1, only the first half is sent.
    stalling.chunks = {content.substr(0, half), content.substr(half)};
    stalling.contentLength = content.size();
    stalling.bodyGate = gate;
    stalling.bodyGateBefore = 1;
    hub->setFileReply("onnx/model.onnx", stalling);
    hub->publish();
    DownloadUtils downloads(http_, registry_, reporter_, shortWait);
    PublishedModelStore store(downloads, registry_, dir_ / "Models");
    auto first = run(store.download(model));
    // Opened after the download has failed, so the server's held reply can finish.
    gate->open();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().description,
              "The model hub stopped sending onnx/model.onnx for 0.3 seconds; try again and it resumes where it "
              "stopped");
    // The first half that arrived is kept as the part to resume from.
    EXPECT_EQ(store.bytesOnDisk(model), static_cast<std::int64_t>(half));
    EXPECT_FALSE(store.isReady(model));

    // The same store resumes: the hub now answers the Range request that follows.
    hub->serveRanges("onnx/model.onnx");
    hub->publish();
    auto second = run(store.download(model));
    ASSERT_TRUE(second) << errorText(second);
    EXPECT_EQ(server_.requests().back().header("Range"), "bytes=" + std::to_string(half) + "-");
    EXPECT_EQ(testsupport::readText(store.folder(model) / "onnx/model.onnx"), content);
}

TEST_F(PublishedModelStoreTest, AFileThatCannotBeWrittenIsToldWithoutTheStoresFolders) {
    const PublishedModel model = serve(*findPublishedModel("silero-vad-onnx"));
    // A folder with something in it where the download writes its part.
    const fs::path part = DownloadUtils::stagingFileFor(dir_ / "Models/.downloads/silero-vad-onnx/onnx/model.onnx");
    // A directory with an entry in it sits at the part's path, so the part cannot be written
    // there.
    fs::create_directories(part / "in-the-way");
    auto result = download(model);
    ASSERT_FALSE(result);
    // The message names only the file's path and the system's reason, not the store's folders.
    EXPECT_EQ(result.error().description, "Could not save onnx/model.onnx: Is a directory");
    EXPECT_EQ(result.error().code, PublishedModelError::cannotSave);
}

TEST(PublishedModelErrorWords, EachFailureOfAFileIsToldInPlainWords) {
    const fs::path part = "/home/someone/.local/share/Auralith/Models/.downloads/m/onnx/.model.onnx.auralith-download";
    // A write failure on the part: its description carries the strerror text, and the POSIX error
    // is kept underneath.
    const auto writeFailure = [&part](int error) {
        return platform::fileError(platform::FileErrorCode::writeFailed, "Could not write", part, std::strerror(error))
            .withUnderlying(posixError(error));
    };
    // A failed transfer of the file carrying an HTTP status error with the given code.
    const auto status = [](int code) {
        return HuggingFaceDownloadError::makeDownloadFailed(
            "onnx/model.onnx", platform::Error::make("HTTP", code, "httpStatus", "HTTP error"));
    };
    using Code = PublishedModelError::Code;
    const struct {
        const char* what;
        platform::Error cause;
        bool arrived;
        Code code;
        std::string words;
    } cases[] = {
        {"no answer", platform::toError(platform::HttpError::timedOut), false, Code::stalled,
         "The model hub did not answer for 30 seconds; try again later"},
        {"a stall midway", platform::toError(platform::HttpError::timedOut), true, Code::stalled,
         "The model hub stopped sending onnx/model.onnx for 30 seconds; try again and it resumes where it stopped"},
        {"no connection", platform::toError(platform::HttpError::transport), false, Code::noConnection,
         "No connection to the model hub"},
        {"a cut connection", platform::toError(platform::HttpError::transport), true, Code::interrupted,
         "The download was interrupted; it resumes where it stopped"},
        {"the hub's fault", status(503), false, Code::hubRefused,
         "The model hub could not supply onnx/model.onnx (HTTP 503), a fault on its side; try again later"},
        {"a missing file", status(404), false, Code::hubRefused,
         "The model hub could not supply onnx/model.onnx (HTTP 404); check the model hub's address"},
        {"a full disk", writeFailure(ENOSPC), true, Code::notEnoughSpace,
         "There is not enough disk space to save onnx/model.onnx; free some space and start the download again"},
        {"a full quota", writeFailure(EDQUOT), true, Code::notEnoughSpace,
         "There is not enough disk space to save onnx/model.onnx; free some space and start the download again"},
        {"a refused write", writeFailure(EACCES), true, Code::cannotSave,
         "Could not save onnx/model.onnx: Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The wait passed is 30, so the stall messages below read "30 seconds".
        const platform::Error plain = plainDownloadError(c.cause, "onnx/model.onnx", c.arrived, 30);
        EXPECT_EQ(plain.domain, PublishedModelError::kDomain);
        EXPECT_EQ(plain.code, c.code);
        EXPECT_EQ(plain.description, c.words);
        ASSERT_TRUE(plain.underlying);
        // The cause is kept unchanged underneath the plain error.
        EXPECT_EQ(*plain.underlying, c.cause);
    }
    // Cancellation comes back as it is, not translated into plain words.
    EXPECT_TRUE(plainDownloadError(platform::Error::cancelled(), "onnx/model.onnx", true, 30).isCancellation());
    // With a wait of 1 the message says "1 second", in the singular.
    EXPECT_EQ(plainDownloadError(platform::toError(platform::HttpError::timedOut), "vocab.txt", false, 1).description,
              "The model hub did not answer for 1 second; try again later");
}

TEST(PublishedModelErrorWords, TheWaitForAStalledHubIsConfiguredOrThirtySeconds) {
    const struct {
        std::optional<std::string> value;
        double seconds;
    } cases[] = {{std::nullopt, 30}, {"2", 2},       {"0.25", 0.25}, {"0", 30},
                 {"-1", 30},         {"soon", 30}, {"5s", 30},     {"", 30}};
    for (const auto& c : cases) {
        platform::Environment environment;
        if (c.value) environment = platform::Environment({{"AURALITH_DOWNLOAD_STALL_SECONDS", *c.value}});
        EXPECT_EQ(PublishedModelStore::stallSeconds(environment), c.seconds) << c.value.value_or("(unset)");
    }
}

TEST_F(PublishedModelStoreTest, AChecksumTheRowLeavesOpenIsTakenFromTheListingAtTheRevision) {
    FakeModelHub* hub = nullptr;
    PublishedModel model = serve(*findPublishedModel("kokoro-82m-v1.0-q8"), &hub);
    // The hub keeps a hash for its large files only; the row leaves the graph's open.
    const auto contents = standin::files(model);
    // The first file loses its SHA-256, so the download must take that file's checksum from the
    // hub's listing.
    model.files[0].sha256.reset();
    hub->publish();
    auto ready = download(model);
    ASSERT_TRUE(ready) << errorText(ready);
    // Only the folder holding that file was listed. Files that already have a checksum cause no
    // listing.
    EXPECT_EQ(hub->listedFolders(), std::vector<std::string>{"onnx"});

    // A listing whose hash disagrees with the content: the file is refused.
    ASSERT_TRUE(store_.remove(model));
    // The listing gives 64 'e' characters as the file's hash, which does not match the content.
    hub->setListingReply("onnx", LoopbackReply{200, {{"Content-Type", "application/json"}},
                                               nlohmann::json::array({{{"type", "file"},
                                                                       {"path", "onnx/model_quantized.onnx"},
                                                                       {"size", contents.at("onnx/model_quantized.onnx").size()},
                                                                       {"lfs", {{"oid", std::string(64, 'e')}}}}})
                                                   .dump()});
    hub->publish();
    auto refused = download(model);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, PublishedModelError::checksumMismatch);

    // A listing without a hash for it: nothing is fetched unchecked.
    ASSERT_TRUE(store_.remove(model));
    // An empty listing gives no hash for the file at all.
    hub->setListingReply("onnx", LoopbackReply{200, {{"Content-Type", "application/json"}}, "[]"});
    hub->publish();
    // The count of file requests is taken before the attempt, to show that the file is never
    // fetched.
    const auto before = hub->fileRequests();
    auto unchecked = download(model);
    ASSERT_FALSE(unchecked);
    EXPECT_EQ(unchecked.error().description,
              "The model hub gives no checksum for onnx/model_quantized.onnx, so it was not downloaded");
    // Nothing was requested: a file without any checksum is refused before it is fetched.
    EXPECT_EQ(hub->fileRequests(), before);
}

}  // namespace
}  // namespace auralith
