// The voice model's start-up on virtual time: one shared start-up, its
// status and callbacks, the 600-second deadline, cancelled waiters, the
// staging of the bundled voice packs and the background prewarm.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "Parlowen/kokoro/KokoroEngine.h"
#include "Parlowen/kokoro/testing/KokoroEngineFixture.h"
#include "Parlowen/kokoro/KokoroVoiceCatalog.h"
#include "platform/log/CaptureSink.h"
#include "platform/testsupport/TempHome.h"

namespace parlowen {
namespace {

using namespace kokorotest;
using Status = KokoroEngine::InitializationStatus;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

// Creates missing parent folders before writing, so callers can name files at any depth.
void write(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

class StartupTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    fs::path bundle = dir.path() / "bundle";
    fs::path staging = dir.path() / "home/.cache/auralith/Models/kokoro-82m-coreml/ANE";
    // Held by pointer so a test can rebuild the rig around another staging folder with `makeRig`.
    std::unique_ptr<EngineRig> rig;
    platform::ScopedLogCapture log;

    void SetUp() override {
        for (const auto& v : KokoroVoiceCatalog::voices()) write(bundle / "voices" / (std::string(v.id) + ".bin"), std::string(v.id));
        makeRig(staging);
    }
    void makeRig(fs::path folder) {
        // The lookup returns a bundle path only when the file exists there, otherwise nullopt.
        // This is how a missing pack is presented to staging.
        rig = std::make_unique<EngineRig>(std::move(folder), [this](const std::string& name) -> std::optional<fs::path> {
            const auto path = bundle / name;
            return fs::exists(path) ? std::optional(path) : std::nullopt;
        });
    }
    std::unique_ptr<KokoroEngine> makeEngine(std::vector<Status>& statuses) {
        auto engine = std::make_unique<KokoroEngine>(rig->services());
        // The callback keeps a reference to the caller's vector, so that vector must outlive the
        // engine. Each test declares it before the engine.
        engine->onInitializationStatusChange = [&statuses](Status s) { statuses.push_back(s); };
        return engine;
    }
    platform::JoinHandle<platform::Result<KokoroEngine::Model>> ensure(KokoroEngine& engine) {
        // Nothing runs until the test drives `rig->ex`; the handle stays pending until then.
        return platform::spawn(rig->ex, engine.ensureManager());
    }
    std::size_t count(std::string_view prefix) {
        std::size_t n = 0;
        for (const auto& m : log->messages()) n += m.starts_with(prefix);
        return n;
    }
};

TEST_F(StartupTest, AColdStartStagesThePacksStartsOnceAndPrewarmsTheOthers) {
    std::vector<Status> statuses;
    auto engine = makeEngine(statuses);
    rig->models.script->startUpTime = std::chrono::seconds(30);
    (void)platform::spawn(rig->ex, engine->prewarm());
    rig->ex.runUntilIdle();
    EXPECT_EQ(engine->initializationStatus(), Status::downloading);
    rig->ex.advanceUntilIdle();
    EXPECT_THAT(statuses, ElementsAre(Status::downloading, Status::ready));
    EXPECT_TRUE(log->contains("kokoro: voice pack staging — found 28/28, copied 28, already present 0",
                              platform::LogLevel::info));
    EXPECT_TRUE(log->contains("kokoro: initializing KokoroAneManager (cold start; this can take a minute on first ever "
                              "use as models download from HuggingFace)"));
    EXPECT_TRUE(log->contains("kokoro: manager initialized"));
    EXPECT_TRUE(log->contains("kokoro: prewarming 27 voice packs in background"));
    EXPECT_TRUE(log->contains("kokoro: voice pack prewarm finished"));
    EXPECT_TRUE(fs::exists(staging / "bm_lewis.bin"));
    const auto& inits = rig->models.script->initializations;
    // Two initializations: the start-up with no voice list, then the prewarm of 27 of the 28
    // staged packs, which leaves out af_heart.
    ASSERT_EQ(inits.size(), 2u);
    EXPECT_EQ(inits[0], std::nullopt);
    ASSERT_TRUE(inits[1]);
    EXPECT_EQ(inits[1]->size(), 27u);
    EXPECT_FALSE(inits[1]->contains("af_heart"));

    // The started model is kept: later calls return it without a word.
    log->clear();
    // The kept model is returned without logging anything.
    auto again = ensure(*engine);
    rig->ex.runUntilIdle();
    ASSERT_TRUE(again.value());
    EXPECT_TRUE(log->messages().empty());

    // A second engine of the same process stages nothing and starts its own model.
    std::vector<Status> second;
    // Staging happens once per process, so the second engine logs no staging. It still builds its
    // own model, which brings `made` to 2.
    auto other = makeEngine(second);
    (void)ensure(*other);
    rig->ex.advanceUntilIdle();
    EXPECT_THAT(second, ElementsAre(Status::downloading, Status::ready));
    EXPECT_EQ(count("kokoro: voice pack staging"), 0u);
    EXPECT_EQ(rig->models.made, 2);
}

TEST_F(StartupTest, WaitersShareOneStartUp) {
    std::vector<Status> statuses;
    auto engine = makeEngine(statuses);
    rig->models.script->startUpTime = std::chrono::seconds(5);
    // Both waiters arrive before the 5 s start-up ends, so they get the same model from one
    // start-up.
    auto a = ensure(*engine);
    auto b = ensure(*engine);
    rig->ex.advanceUntilIdle();
    ASSERT_TRUE(a.value());
    ASSERT_TRUE(b.value());
    EXPECT_EQ(*a.value(), *b.value());
    EXPECT_EQ(count("kokoro: initializing KokoroAneManager"), 1u);
    EXPECT_THAT(statuses, ElementsAre(Status::downloading, Status::ready));
    EXPECT_EQ(rig->models.made, 1);
}

TEST_F(StartupTest, TheDeadlineFailsTheWaitCancelsTheStartUpAndTheNextCallStartsOver) {
    std::vector<Status> statuses;
    auto engine = makeEngine(statuses);
    rig->models.script->startUpTime = std::chrono::seconds(900);
    auto waiter = ensure(*engine);
    // The start-up would take 900 s. At 599 s the waiter is still pending, and at 600 s the
    // deadline fires.
    rig->ex.advance(std::chrono::seconds(599));
    EXPECT_FALSE(waiter.done());
    rig->ex.advance(std::chrono::seconds(1));
    // Lets the timeout's continuation run after the clock reaches the deadline.
    rig->ex.runUntilIdle();
    ASSERT_TRUE(waiter.done());
    ASSERT_FALSE(waiter.value());
    EXPECT_TRUE(KokoroEngineError::is(waiter.value().error(), KokoroEngineError::Case::downloadTimedOut));
    EXPECT_EQ(engine->initializationStatus(), Status::failed);
    EXPECT_EQ(rig->models.script->cancelledStartUps, 1);
    EXPECT_TRUE(log->contains("kokoro: model download exceeded 600.0 seconds — cancelling and falling back",
                              platform::LogLevel::error));

    // A failed start-up is not kept. The next call starts a new one, which brings `made` to 2 and
    // moves the status through downloading again.
    rig->models.script->startUpTime = std::chrono::seconds(1);
    auto retry = ensure(*engine);
    rig->ex.advanceUntilIdle();
    ASSERT_TRUE(retry.value());
    EXPECT_THAT(statuses, ElementsAre(Status::downloading, Status::failed, Status::downloading, Status::ready));
    EXPECT_EQ(rig->models.made, 2);
}

TEST_F(StartupTest, ACancelledWaiterLeavesTheStartUpRunningForTheNext) {
    std::vector<Status> statuses;
    auto engine = makeEngine(statuses);
    rig->models.script->startUpTime = std::chrono::seconds(10);
    auto first = ensure(*engine);
    rig->ex.advance(std::chrono::seconds(2));
    // Cancelling one waiter after 2 s ends only that wait. The start-up keeps running, is never
    // cancelled, and serves the next waiter, so there is one model and the status stays
    // downloading.
    first.cancel();
    rig->ex.runUntilIdle();
    ASSERT_TRUE(first.done());
    ASSERT_FALSE(first.value());
    EXPECT_TRUE(first.value().error().isCancellation());
    EXPECT_EQ(engine->initializationStatus(), Status::downloading);
    auto next = ensure(*engine);
    rig->ex.advanceUntilIdle();
    ASSERT_TRUE(next.value());
    EXPECT_EQ(rig->models.made, 1);
    EXPECT_EQ(rig->models.script->cancelledStartUps, 0);
    EXPECT_THAT(statuses, ElementsAre(Status::downloading, Status::ready));
}

TEST_F(StartupTest, AFailedStartUpIsLoggedAndTriedAgainByTheNextCall) {
    std::vector<Status> statuses;
    auto engine = makeEngine(statuses);
    // The failure reason must appear verbatim in the error log line.
    rig->models.script->startUpFailure =
        platform::Error::make("ml", 3, "noRuntime", "no runtime for \"onnxruntime\": libonnxruntime.so.1 not found");
    auto first = ensure(*engine);
    rig->ex.advanceUntilIdle();
    ASSERT_FALSE(first.value());
    EXPECT_TRUE(log->contains("kokoro: initialize failed: no runtime for \"onnxruntime\": libonnxruntime.so.1 not found",
                              platform::LogLevel::error));
    EXPECT_EQ(engine->initializationStatus(), Status::failed);
    // With the failure cleared, the next call starts again and succeeds.
    rig->models.script->startUpFailure.reset();
    auto second = ensure(*engine);
    rig->ex.advanceUntilIdle();
    ASSERT_TRUE(second.value());
    EXPECT_THAT(statuses, ElementsAre(Status::downloading, Status::failed, Status::downloading, Status::ready));
}

std::string contentOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The packs are read where they are installed: a copy an older version
// staged gives way to the installed pack, and an upgrade's pack is read
// without staging again.
TEST_F(StartupTest, StagingLinksTheInstalledPacksSoStaleCopiesAndUpgradesNeverLinger) {
    // Before start-up: a stale regular file for af_bella, a removed bundle pack for am_puck, and a
    // staged link for am_puck that points nowhere.
    write(staging / "af_bella.bin", "the pack of an older version");
    fs::remove(bundle / "voices/am_puck.bin");
    fs::create_directories(staging);
    fs::create_symlink(dir.path() / "gone/am_puck.bin", staging / "am_puck.bin");  // from a copy since removed
    std::vector<Status> statuses;
    auto engine = makeEngine(statuses);
    (void)ensure(*engine);
    rig->ex.advanceUntilIdle();
    EXPECT_TRUE(log->contains("kokoro: bundled voice pack missing: am_puck.bin", platform::LogLevel::error));
    EXPECT_TRUE(log->contains("kokoro: voice pack staging — found 27/28, copied 27, already present 0"));
    EXPECT_EQ(contentOf(staging / "af_bella.bin"), "af_bella");
    EXPECT_EQ(fs::read_symlink(staging / "af_bella.bin"), bundle / "voices/af_bella.bin");
    // symlink_status is used because exists() follows links. The dangling link must be gone, not
    // merely unreadable.
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging / "am_puck.bin"))) << "left for the package to fetch";
    EXPECT_EQ(engine->initializationStatus(), Status::ready);

    // An upgrade replaces the installed pack: read as it is now.
    write(bundle / "voices/af_heart.bin", "af_heart, upgraded");
    // Staged entries are links, so an upgraded pack is read through them without staging again.
    EXPECT_EQ(contentOf(staging / "af_heart.bin"), "af_heart, upgraded");

    // The next process finds every link in place.
    log->clear();
    // A fresh staging object over the same folder finds 27 correct links and copies nothing.
    KokoroVoicePackStaging next(staging, [this](const std::string& name) -> std::optional<fs::path> {
        return fs::exists(bundle / name) ? std::optional(bundle / name) : std::nullopt;
    });
    next.stageOnce(platform::Logger("com.kelvatrum.Parlowen", "engine.tts.kokoro"));
    EXPECT_TRUE(log->contains("kokoro: voice pack staging — found 27/28, copied 0, already present 27"));
}

TEST_F(StartupTest, AStagingFolderThatCannotBeMadeIsLoggedOnce) {
    write(dir.path() / "file", "x");
    // The staging folder would sit under a regular file, so it cannot be created. The failure is
    // logged once, staging is skipped, and start-up still succeeds.
    makeRig(dir.path() / "file/ANE");
    std::vector<Status> statuses;
    auto engine = makeEngine(statuses);
    (void)ensure(*engine);
    rig->ex.advanceUntilIdle();
    EXPECT_EQ(count("kokoro: failed to create voice-pack cache dir at " + (dir.path() / "file/ANE").string() + ": "), 1u);
    EXPECT_EQ(count("kokoro: voice pack staging"), 0u);
    EXPECT_EQ(engine->initializationStatus(), Status::ready);
}

}  // namespace
}  // namespace parlowen
