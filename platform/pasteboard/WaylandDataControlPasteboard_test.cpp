#include <gtest/gtest.h>

#include <signal.h>
#include <wayland-server.h>

#include <linux/input-event-codes.h>

#include <filesystem>
#include <latch>
#include <memory>
#include <optional>
#include <thread>

#include "platform/accessibility/TestTextWindow.h"
#include "platform/pasteboard/QtPasteboard.h"
#include "platform/pasteboard/testing/ClipboardWatcher.h"
#include "platform/pasteboard/testing/Items.h"
#include "platform/pasteboard/WaylandDataControlPasteboard.h"
#include "platform/testsupport/Services.h"
#include "platform/testsupport/TempHome.h"

namespace platform {
// A read as a failure shows it.
static void PrintTo(const Pasteboard::TextRead& read, std::ostream* out) {
    *out << "{read " << read.number << (read.delivered ? " delivered" : "") << " by";
    for (pid_t pid : read.readers) *out << " " << pid;
    if (read.readers.empty()) *out << " nobody known";
    *out << "}";
}
}  // namespace platform

using namespace platform;
using namespace std::chrono_literals;
namespace type = platform::pasteboard_type;

namespace {

using testsupport::writeDictation;



bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// A compositor with a seat and nothing else, as GNOME's is to this
// protocol: it runs on its own thread until the object goes.
class SeatOnlyCompositor {
public:
    explicit SeatOnlyCompositor(const std::filesystem::path& runtime) : display_(wl_display_create()) {
        wl_global_create(display_, &wl_seat_interface, 1, nullptr,
                         [](wl_client* client, void*, std::uint32_t version, std::uint32_t id) {
                             wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
                         });
        socket_ = runtime / "seat-only-0";
        ok_ = wl_display_add_socket(display_, socket_.c_str()) == 0;
        thread_ = std::thread([this] { wl_display_run(display_); });
    }
    ~SeatOnlyCompositor() {
        wl_display_terminate(display_);
        thread_.join();
        wl_display_destroy(display_);
    }
    bool ok() const { return ok_; }
    const std::filesystem::path& socket() const { return socket_; }

private:
    wl_display* display_;
    std::filesystem::path socket_;
    bool ok_ = false;
    std::thread thread_;
};

TEST(WaylandDataControlPasteboard, WithoutTheProtocolOrADisplayItDoesNotConnectAndTheSessionKeepsQtsClipboard) {
    testsupport::TempDir home;
    SeatOnlyCompositor compositor(home.path());
    ASSERT_TRUE(compositor.ok());
    auto noProtocol = WaylandDataControlPasteboard::connect(Environment({{"WAYLAND_DISPLAY", compositor.socket().string()}}));
    ASSERT_FALSE(noProtocol);
    EXPECT_EQ(noProtocol.error().caseName, "unsupported");
    EXPECT_NE(noProtocol.error().description.find("zwlr_data_control_manager_v1"), std::string::npos);

    const std::pair<Environment, const char*> noDisplay[] = {
        {Environment(), "not set"},
        {Environment({{"WAYLAND_DISPLAY", "wayland-9"}, {"XDG_RUNTIME_DIR", home.path().string()}}), "cannot connect"},
    };
    for (const auto& [env, why] : noDisplay) {
        auto connected = WaylandDataControlPasteboard::connect(env);
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error().caseName, "noDisplay");
        EXPECT_NE(connected.error().description.find(why), std::string::npos) << connected.error().description;
    }

    // The session's clipboard there is Qt's, which refuses itself without the keyboard.
    auto desktop = waylandPasteboard(Environment({{"WAYLAND_DISPLAY", compositor.socket().string()}}));
    EXPECT_NE(dynamic_cast<QtPasteboard*>(desktop.get()), nullptr);
}

// Under the real KWin, from a program with no window at all: another
// program's copy is counted and read, our write is what a focused Wayland
// window pastes, and the user's contents written back are pasted after it.
// A second connection in this process plays a clipboard manager reading
// our contents through the compositor.
TEST(WaylandDataControlPasteboardOnKWin, ABackgroundProgramReadsAnotherProgramsCopyAndItsWriteIsPasted) {
    testsupport::KWinSession kwin;
    PARLOWEN_REQUIRE_OR_SKIP(kwin.start());
    auto connected = WaylandDataControlPasteboard::connect(kwin.environment());
    ASSERT_TRUE(connected) << connected.error().description;
    auto& pb = **connected;
    EXPECT_EQ(pb.accessRefusal(), std::nullopt);
    const auto start = pb.changeCount();
    auto desktop = waylandPasteboard(kwin.environment());
    EXPECT_NE(dynamic_cast<WaylandDataControlPasteboard*>(desktop.get()), nullptr) << "not the session's clipboard";

    auto window = testsupport::openTestTextWindow(kwin, "target", {"--clipboard", "their copy"});
    ASSERT_TRUE(window) << window.error().description;
    ASSERT_TRUE(window->waitForLine("clipboard set", 20s)) << window->process.output();
    ASSERT_TRUE(testsupport::waitUntil([&] { return pb.changeCount() != start; }, 10s)) << "the copy was not noticed";
    EXPECT_EQ(pb.changeCount(), start + 1);
    EXPECT_TRUE(contains(pb.types(0), type::plainText));
    EXPECT_EQ(pb.string(), "their copy");
    const auto snapshot = copyItems(pb);

    const auto before = pb.changeCount();
    writeDictation(pb, "dictated");
    pb.setString(type::passwordManagerHintSecret, type::passwordManagerHint);
    EXPECT_EQ(pb.changeCount(), before + 1);
    EXPECT_EQ(pb.string(), "dictated");

    auto manager = WaylandDataControlPasteboard::connect(kwin.environment());
    ASSERT_TRUE(manager) << manager.error().description;
    ASSERT_TRUE(testsupport::waitUntil([&] { return (*manager)->string() == "dictated"; }, 10s))
        << (*manager)->string().value_or("(nothing)");
    const auto seen = (*manager)->types(0);
    for (auto marker : {type::concealed, type::transient, type::autoGenerated, type::passwordManagerHint})
        EXPECT_TRUE(contains(seen, marker)) << marker;
    EXPECT_EQ((*manager)->string(type::passwordManagerHint), type::passwordManagerHintSecret);

    ASSERT_TRUE(kwin.chord({KEY_LEFTCTRL, KEY_V}));
    EXPECT_TRUE(window->waitForLine("line=dictated", 10s)) << window->process.output();

    pb.clearContents();
    pb.writeObjects(snapshot);
    ASSERT_TRUE(testsupport::waitUntil([&] { return (*manager)->string() == "their copy"; }, 10s));
    ASSERT_TRUE(kwin.chord({KEY_LEFTCTRL, KEY_V}));
    EXPECT_TRUE(window->waitForLine("line=dictatedtheir copy", 10s)) << window->process.output();
    // Neither the compositor's notices of our own writes nor the pastes counted as another writer.
    EXPECT_EQ(pb.changeCount(), before + 2);
    EXPECT_EQ(pb.accessRefusal(), std::nullopt);
}

// Reads of our text as the owner counts them: asked, and the latest delivered.
std::pair<std::int64_t, std::int64_t> readsOf(const Pasteboard& pb) {
    auto reads = pb.ownTextReads();
    return reads ? std::pair(reads->asked, reads->delivered) : std::pair<std::int64_t, std::int64_t>(-1, -1);
}

// Our connection, another program's, and a text window in front on KWin.
class WaylandDataControlPasteboardBesideAWindow : public ::testing::Test {
protected:
    void SetUp() override {
        PARLOWEN_REQUIRE_OR_SKIP(kwin.start());
        auto connected = WaylandDataControlPasteboard::connect(kwin.environment());
        auto other = WaylandDataControlPasteboard::connect(kwin.environment());
        ASSERT_TRUE(connected && other);
        ours = std::move(*connected);
        theirs = std::move(*other);
        auto opened = testsupport::openTestTextWindow(kwin, "target", {});
        ASSERT_TRUE(opened) << opened.error().description;
        window.emplace(std::move(*opened));
        ASSERT_TRUE(window->waitForLine("focused", 20s)) << window->process.output();
    }

    testsupport::KWinSession kwin;
    std::unique_ptr<WaylandDataControlPasteboard> ours, theirs;
    std::optional<testsupport::TestTextWindow> window;
};

// The owner of the clipboard learns of each read of its text through the
// compositor: another program's read and a paste in a Wayland window are
// delivered once our contents stood the settle after them, a read of a
// marker is no read of the text; once another program has taken the
// clipboard, what is pasted is theirs and nothing more counts as ours.
TEST_F(WaylandDataControlPasteboardBesideAWindow, EachReadOfOurTextIsCountedUntilAnotherProgramTakesTheClipboard) {
    auto& pb = *ours;
    using Reads = std::pair<std::int64_t, std::int64_t>;
    EXPECT_EQ(readsOf(pb), Reads(0, 0));

    writeDictation(pb, "dictated");
    EXPECT_EQ(readsOf(pb), Reads(0, 0)) << "our own write counted as a read";
    // The last marker is in our last write: an earlier one's offer may be gone as it is read.
    ASSERT_TRUE(testsupport::waitUntil([&] { return contains(theirs->types(0), type::autoGenerated); }, 10s));
    EXPECT_EQ(theirs->string(type::concealed), "");
    EXPECT_EQ(readsOf(pb), Reads(0, 0)) << "a marker's read counted as a read of the text";
    EXPECT_EQ(theirs->string(), "dictated");
    EXPECT_EQ(readsOf(pb).first, 1);
    EXPECT_TRUE(testsupport::waitUntil([&] { return readsOf(pb) == Reads(1, 1); }, 10s));

    ASSERT_TRUE(kwin.chord({KEY_LEFTCTRL, KEY_V}));
    ASSERT_TRUE(window->waitForLine("line=dictated", 10s)) << window->process.output();
    EXPECT_TRUE(testsupport::waitUntil([&] { return readsOf(pb) == Reads(2, 2); }, 10s));

    const auto count = pb.changeCount();
    theirs->clearContents();
    theirs->setString(" theirs");
    ASSERT_TRUE(testsupport::waitUntil([&] { return pb.changeCount() != count; }, 10s));
    ASSERT_TRUE(kwin.chord({KEY_LEFTCTRL, KEY_V}));
    ASSERT_TRUE(window->waitForLine("line=dictated theirs", 10s)) << window->process.output();
    EXPECT_EQ(readsOf(pb), Reads(2, 2));
}

// The protocol does not say who reads our text; the process holding the
// other end of the pipe does: a read through a second connection of this
// process names this process, a paste in another program's window names
// that program, whichever reads the clipboard meanwhile.
TEST_F(WaylandDataControlPasteboardBesideAWindow, EachReadNamesTheProcessThatAsked) {
    auto& pb = *ours;
    writeDictation(pb, "dictated");
    const std::int64_t start = pb.ownTextReads()->asked;

    // Once the other connection has the compositor's notice of our contents.
    ASSERT_TRUE(testsupport::waitUntil([&] { return contains(theirs->types(0), type::autoGenerated); }, 10s));
    EXPECT_EQ(theirs->string(), "dictated");
    ASSERT_TRUE(kwin.chord({KEY_LEFTCTRL, KEY_V}));
    ASSERT_TRUE(window->waitForLine("line=dictated", 10s)) << window->process.output();
    EXPECT_TRUE(testsupport::waitUntil([&] { return readsOf(pb).second == start + 2; }, 10s));
    using Read = Pasteboard::TextRead;
    EXPECT_EQ(pb.ownTextReadsAfter(start),
              (std::vector<Read>{{.number = start + 1, .delivered = true, .readers = {::getpid()}},
                                 {.number = start + 2, .delivered = true, .readers = {window->process.pid()}}}));
    EXPECT_TRUE(pb.ownTextReadsAfter(start + 2).empty());
}

// A GTK program that has read our text whole but not yet handled it drops
// it when it hears of another program's copy: a read followed by a change
// of the clipboard within the settle is asked but never delivered. (The
// settle is long here so that a loaded machine cannot stretch the gap past it.)
TEST(WaylandDataControlPasteboardOnKWin, AReadFollowedAtOnceByAnotherProgramsCopyIsNotDelivered) {
    testsupport::KWinSession kwin;
    PARLOWEN_REQUIRE_OR_SKIP(kwin.start());
    auto ours = WaylandDataControlPasteboard::connect(kwin.environment(), 30s);
    auto theirs = WaylandDataControlPasteboard::connect(kwin.environment());
    ASSERT_TRUE(ours && theirs);
    auto& pb = **ours;
    using Reads = std::pair<std::int64_t, std::int64_t>;

    writeDictation(pb, "dictated");
    // The last marker is in our last write: an earlier one's offer may be gone as it is read.
    ASSERT_TRUE(testsupport::waitUntil([&] { return contains((*theirs)->types(0), type::autoGenerated); }, 10s));
    EXPECT_EQ((*theirs)->string(), "dictated");
    EXPECT_EQ(readsOf(pb), Reads(1, 0));
    const auto count = pb.changeCount();
    (*theirs)->clearContents();
    (*theirs)->setString("theirs");
    ASSERT_TRUE(testsupport::waitUntil([&] { return pb.changeCount() != count; }, 10s));
    // A read after the change is another owner's, not ours.
    EXPECT_EQ((*theirs)->string(), "theirs");
    pb.synchronize();
    EXPECT_EQ(readsOf(pb), Reads(1, 0));

    // Our contents again, read, and standing: not delivered before the settle ends.
    writeDictation(pb, "dictated again");
    ASSERT_TRUE(testsupport::waitUntil([&] { return (*theirs)->string() == "dictated again"; }, 10s));
    EXPECT_EQ(readsOf(pb), Reads(2, 0));
}

// Another program copying at the very moment we write, round after round:
// whichever copy the compositor took last is what we read back, and theirs
// winning is counted as another writer. A third program reads what the
// compositor holds.
TEST(WaylandDataControlPasteboardOnKWin, ACopyAtTheSameMomentAsOursIsReadAsTheCompositorHasIt) {
    testsupport::KWinSession kwin;
    PARLOWEN_REQUIRE_OR_SKIP(kwin.start());
    auto ours = WaylandDataControlPasteboard::connect(kwin.environment());
    auto theirs = WaylandDataControlPasteboard::connect(kwin.environment());
    auto reader = WaylandDataControlPasteboard::connect(kwin.environment());
    ASSERT_TRUE(ours && theirs && reader);
    int theirsWon = 0;
    for (int round = 0; round < 100; ++round) {
        const std::string mine = "ours " + std::to_string(round);
        const std::string other = "theirs " + std::to_string(round);
        std::latch start(2);
        std::thread copier([&] {
            start.arrive_and_wait();
            (*theirs)->clearContents();
            (*theirs)->setString(other);
        });
        start.arrive_and_wait();
        const auto cleared = (*ours)->clearContents();
        (*ours)->setString(mine);
        copier.join();
        (*ours)->synchronize();
        (*reader)->synchronize();
        const auto held = (*reader)->string();
        ASSERT_TRUE(held == mine || held == other) << "round " << round << ": " << held.value_or("(nothing)");
        EXPECT_EQ((*ours)->string(), held) << "round " << round;
        if (held == other) {
            ++theirsWon;
            EXPECT_GT((*ours)->changeCount(), cleared) << "round " << round << ": their copy was not counted";
        }
    }
    RecordProperty("theirsWon", theirsWon);
}

// Clipboard managers watch every change, and some answer an empty
// clipboard by putting their last entry back: answered to our clear, it
// would land after the write that follows. Our clear and write reach them
// as one change.
TEST(WaylandDataControlPasteboardOnKWin, AClearFollowedByAWriteNeverShowsOtherProgramsAnEmptyClipboard) {
    testsupport::KWinSession kwin;
    PARLOWEN_REQUIRE_OR_SKIP(kwin.start());
    auto watcher = ClipboardWatcher::start(kwin.environment(), [](const std::vector<std::string>& mimes) {
        return mimes.empty() ? std::optional<std::string>("the manager's last entry") : std::nullopt;
    });
    ASSERT_TRUE(watcher) << watcher.error().description;
    auto& manager = **watcher;
    auto connected = WaylandDataControlPasteboard::connect(kwin.environment());
    ASSERT_TRUE(connected) << connected.error().description;
    auto& pb = **connected;
    constexpr int kRounds = 50;
    for (int round = 1; round <= kRounds; ++round) {
        pb.clearContents();
        pb.setString("ours " + std::to_string(round));
        ASSERT_TRUE(testsupport::waitUntil([&] { return manager.selections() >= round; }, 10s))
            << "the manager was not told of write " << round;
    }
    pb.synchronize();
    EXPECT_EQ(pb.string(), "ours " + std::to_string(kRounds));
    EXPECT_EQ(manager.emptySelections(), 0);
    EXPECT_EQ(manager.copies(), 0);
    EXPECT_EQ(manager.selections(), kRounds);

    // A clear on its own still empties the clipboard, a moment later.
    pb.clearContents();
    ASSERT_TRUE(testsupport::waitUntil([&] { return manager.emptySelections() == 1; }, 10s));
    ASSERT_TRUE(testsupport::waitUntil([&] { return pb.string() == "the manager's last entry"; }, 10s))
        << pb.string().value_or("(nothing)");
}

// A program that holds the clipboard and does not answer costs one bounded
// wait; the rest of its contents are skipped at once.
TEST(WaylandDataControlPasteboardOnKWin, AnOwnerThatDoesNotAnswerIsSkippedWithinTheBound) {
    testsupport::KWinSession kwin;
    PARLOWEN_REQUIRE_OR_SKIP(kwin.start());
    auto connected = WaylandDataControlPasteboard::connect(kwin.environment());
    ASSERT_TRUE(connected) << connected.error().description;
    auto& pb = **connected;
    auto window = testsupport::openTestTextWindow(kwin, "owner", {"--clipboard", "held"});
    ASSERT_TRUE(window) << window.error().description;
    ASSERT_TRUE(window->waitForLine("clipboard set", 20s)) << window->process.output();
    ASSERT_TRUE(testsupport::waitUntil([&] { return pb.itemCount() == 1; }, 10s));

    ::kill(window->process.pid(), SIGSTOP);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(pb.string(), std::nullopt);
    EXPECT_TRUE(pb.types(0).empty());
    EXPECT_EQ(pb.string(), std::nullopt);
    const auto waited = std::chrono::steady_clock::now() - began;
    ::kill(window->process.pid(), SIGCONT);
    EXPECT_GE(waited, WaylandDataControlPasteboard::kOwnerAnswerBound);
    EXPECT_LT(waited, 3 * WaylandDataControlPasteboard::kOwnerAnswerBound) << "a read waited again";

    // Our own write afterwards is read from what we hold.
    pb.setString("ours");
    EXPECT_EQ(pb.string(), "ours");
}

// A copy made in one of the program's own Qt windows is read from Qt: asked
// through the compositor, Qt would answer only on the thread that waits.
TEST(WaylandDataControlPasteboardOnKWin, ACopyInTheProgramsOwnQtWindowIsReadAtOnce) {
    testsupport::KWinSession kwin;
    PARLOWEN_REQUIRE_OR_SKIP(kwin.start());
    auto helper = kwin.spawn({PASTEBOARD_WAYLAND_HELPER, "copied in our window", "--own-copy"},
                             {.outputFile = kwin.sandbox().root() / "pasteboard-helper.log"});
    ASSERT_TRUE(helper) << helper.error().description;
    ASSERT_TRUE(testsupport::waitUntil([&] { return helper->output().find("read=") != std::string::npos; }, 30s))
        << helper->output();
    const std::string out = helper->output();
    const auto at = out.find("read=");
    const std::string line = out.substr(at, out.find('\n', at) - at);
    const auto ms = line.rfind(" ms=");
    EXPECT_EQ(line.substr(5, ms - 5), "copied in our window") << line;
    EXPECT_LT(std::stoi(line.substr(ms + 4)), WaylandDataControlPasteboard::kOwnerAnswerBound.count() / 2) << line;
}

// The PRIMARY selection through the protocol's second version, where KWin
// offers it: a write of ours is what another program reads from PRIMARY,
// and the clipboard stays as it was.
TEST(WaylandDataControlPasteboardOnKWin, PrimaryIsASelectionOfItsOwn) {
    testsupport::KWinSession kwin;
    PARLOWEN_REQUIRE_OR_SKIP(kwin.start());
    auto ours = WaylandDataControlPasteboard::connect(kwin.environment());
    auto theirs = WaylandDataControlPasteboard::connect(kwin.environment());
    ASSERT_TRUE(ours && theirs);
    Pasteboard* primary = (*ours)->primarySelection();
    if (!primary) GTEST_SKIP() << "the compositor offers the first version of the protocol only";
    Pasteboard* theirPrimary = (*theirs)->primarySelection();
    ASSERT_NE(theirPrimary, nullptr);
    const auto clipboardCount = (*ours)->changeCount();

    (*ours)->clearContents();
    (*ours)->setString("clipboard text");
    const auto before = primary->changeCount();
    primary->clearContents();
    primary->setString("selected text");
    EXPECT_EQ(primary->changeCount(), before + 1);
    ASSERT_TRUE(testsupport::waitUntil([&] { return theirPrimary->string() == "selected text"; }, 10s));
    EXPECT_EQ((*theirs)->string(), "clipboard text");

    // Their clear and the write after it reach us as one change.
    theirPrimary->setString("their selection");
    ASSERT_TRUE(testsupport::waitUntil([&] { return primary->string() == "their selection"; }, 10s))
        << primary->string().value_or("(nothing)");
    EXPECT_EQ(primary->changeCount(), before + 2);
    EXPECT_EQ((*ours)->changeCount(), clipboardCount + 1);
    EXPECT_EQ((*ours)->string(), "clipboard text");
}

}  // namespace
