#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/keystrokes/PortalKeystrokePoster.h"
#include "platform/accessibility/TestTextWindow.h"
#include "platform/testsupport/GlobalShortcutsPortal.h"
#include "platform/testsupport/RemoteDesktopPortal.h"
#include "platform/testsupport/Services.h"

using namespace platform;
using namespace std::chrono_literals;
using testsupport::RemoteDesktopPortal;

namespace {

constexpr std::int32_t kControl = 0xffe3, kShift = 0xffe1, kInsert = 0xff63, kC = 0x63, kV = 0x76,
                       kPaste = 0x1008ff6d;

std::vector<std::pair<std::int32_t, std::uint32_t>> typed(const std::vector<RemoteDesktopPortal::Key>& keys) {
    std::vector<std::pair<std::int32_t, std::uint32_t>> out;
    for (const auto& k : keys) out.emplace_back(k.keysym, k.state);
    return out;
}

class PortalKeys : public ::testing::Test {
protected:
    void SetUp() override {
        PARLOWEN_REQUIRE_OR_SKIP(bus.start());
        ASSERT_TRUE(portal.start(bus.address()));
        tokenFile = bus.sandbox().root() / "state" / "remote-desktop-token";
    }
    PortalKeystrokePoster::Options options() const { return {.restoreTokenFile = tokenFile, .startBound = 5s}; }

    testsupport::DbusSession bus;
    RemoteDesktopPortal portal;
    std::filesystem::path tokenFile;
};

TEST_F(PortalKeys, EachChordReachesThePortalAsKeysymsModifiersFirstAndReleasedLast) {
    struct Case {
        SyntheticChord chord;
        std::vector<std::pair<std::int32_t, std::uint32_t>> keys;
    };
    const std::vector<Case> cases = {
        {SyntheticChord::paste, {{kControl, 1}, {kV, 1}, {kV, 0}, {kControl, 0}}},
        {SyntheticChord::copy, {{kControl, 1}, {kC, 1}, {kC, 0}, {kControl, 0}}},
        {SyntheticChord::terminalPaste, {{kControl, 1}, {kShift, 1}, {kV, 1}, {kV, 0}, {kShift, 0}, {kControl, 0}}},
        {SyntheticChord::terminalCopy, {{kControl, 1}, {kShift, 1}, {kC, 1}, {kC, 0}, {kShift, 0}, {kControl, 0}}},
        {SyntheticChord::primaryPaste, {{kShift, 1}, {kInsert, 1}, {kInsert, 0}, {kShift, 0}}},
        {SyntheticChord::clipboardShiftInsert, {{kShift, 1}, {kInsert, 1}, {kInsert, 0}, {kShift, 0}}},
        {SyntheticChord::pasteKey, {{kPaste, 1}, {kPaste, 0}}},
    };
    PortalKeystrokePoster poster(bus.environment(), options());
    std::size_t before = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(poster.post(c.chord)) << chordName(c.chord);
        ASSERT_TRUE(portal.waitForKeys(before + c.keys.size(), 5s)) << chordName(c.chord);
        auto keys = portal.keys();
        EXPECT_EQ(typed({keys.begin() + static_cast<long>(before), keys.end()}), c.keys) << chordName(c.chord);
        before = keys.size();
    }
    // One session served them all, asked for a keyboard and to be kept.
    EXPECT_EQ(portal.starts(), 1);
    ASSERT_EQ(portal.selections().size(), 1u);
    EXPECT_EQ(portal.selections()[0].types, 1u);
    EXPECT_EQ(portal.selections()[0].persistMode, std::optional<std::uint32_t>(2));
}

// post() returns once the portal has taken the chord's keys, whole, and
// the delivery says the own key went out.
TEST_F(PortalKeys, PostReturnsOnceThePortalHasTakenTheWholeChord) {
    PortalKeystrokePoster poster(bus.environment(), options());
    for (SyntheticChord chord : {SyntheticChord::paste, SyntheticChord::terminalPaste,
                                 SyntheticChord::clipboardShiftInsert, SyntheticChord::pasteKey}) {
        SCOPED_TRACE(chordName(chord));
        const std::size_t before = portal.keys().size();
        auto posted = poster.post(chord);
        ASSERT_TRUE(posted) << posted.error().description;
        EXPECT_EQ(portal.keys().size(), before + PortalKeystrokePoster::chordEvents(chord).size())
            << "post() returned before the portal took the chord";
        EXPECT_EQ((*posted)->state(), ChordDelivery::State::sent);
    }
}

// A busy desktop takes the first key only after post() gave up (its bound is
// a second): the words then go elsewhere, so the chord's own key must never
// follow, else it would paste whatever the clipboard holds by then into the
// field. The modifier that did go down goes up again, and the next chord
// goes out whole.
TEST_F(PortalKeys, AChordGivenUpOnNeverSendsItsOwnKeyLater) {
    PortalKeystrokePoster poster(bus.environment(), options());
    ASSERT_TRUE(poster.post(SyntheticChord::copy));  // the session is up
    ASSERT_TRUE(portal.waitForKeys(4, 5s));
    {
        const std::size_t before = portal.keys().size();
        portal.setKeyDelay(1500ms);
        auto posted = poster.post(SyntheticChord::paste);
        portal.setKeyDelay(0ms);
        ASSERT_FALSE(posted) << "a post the portal took too long for counted as posted";
        ASSERT_TRUE(portal.waitForKeys(before + 2, 5s));
        // Chords go out one after the other: once the next one's keys are
        // in, nothing of the one given up on can follow.
        ASSERT_TRUE(poster.post(SyntheticChord::copy));
        ASSERT_TRUE(portal.waitForKeys(before + 6, 5s));
        const auto keys = portal.keys();
        EXPECT_EQ(typed({keys.begin() + static_cast<long>(before), keys.end()}),
                  (std::vector<std::pair<std::int32_t, std::uint32_t>>{
                      {kControl, 1}, {kControl, 0}, {kControl, 1}, {kC, 1}, {kC, 0}, {kControl, 0}}));
    }
}

TEST_F(PortalKeys, TheUserIsAskedOnceTheKeptTokenRestoresLaterSessionsWithoutAQuestion) {
    {
        PortalKeystrokePoster first(bus.environment(), options());
        EXPECT_FALSE(first.hasRestoreToken());
        ASSERT_TRUE(first.post(SyntheticChord::paste));
        ASSERT_TRUE(portal.waitForKeys(4, 5s));
    }
    ASSERT_EQ(portal.questions(), 1);
    ASSERT_EQ(portal.issuedTokens().size(), 1u);
    std::ifstream in(tokenFile);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, portal.issuedTokens()[0]);
    struct stat st {};
    ASSERT_EQ(::stat(tokenFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the token lets its holder type into the user's windows";

    // The program starts again: the token is offered, nobody is asked, and
    // the new token (each is good once) replaces the used one.
    for (int restart = 1; restart <= 2; ++restart) {
        PortalKeystrokePoster again(bus.environment(), options());
        EXPECT_TRUE(again.hasRestoreToken());
        ASSERT_TRUE(again.post(SyntheticChord::paste));
        ASSERT_TRUE(portal.waitForKeys(4 + 4 * static_cast<std::size_t>(restart), 5s));
        EXPECT_EQ(portal.selections().back().restoreToken, portal.issuedTokens()[static_cast<std::size_t>(restart) - 1]);
    }
    EXPECT_EQ(portal.questions(), 1);
    std::ifstream last(tokenFile);
    std::getline(last, kept);
    EXPECT_EQ(kept, portal.issuedTokens().back());
}

TEST_F(PortalKeys, RefusalsAndAnOpenQuestionFailThePostInPlainWordsAndTypeNothing) {
    PortalKeystrokePoster poster(bus.environment(), options());
    portal.setAnswer(RemoteDesktopPortal::Answer::cancel);
    auto refused = poster.post(SyntheticChord::paste);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, static_cast<int>(KeystrokeErrorCode::noEventSource));
    EXPECT_NE(refused.error().description.find("did not allow"), std::string::npos) << refused.error().description;
    EXPECT_FALSE(std::filesystem::exists(tokenFile));

    // The next chord asks again; while the user has not answered yet, the
    // post gives up after its bound instead of waiting for the dialog.
    portal.setAnswer(RemoteDesktopPortal::Answer::allow);
    portal.holdQuestions(true);
    PortalKeystrokePoster waiting(bus.environment(), {.restoreTokenFile = tokenFile, .startBound = 200ms});
    auto open = waiting.post(SyntheticChord::paste);
    ASSERT_FALSE(open);
    EXPECT_NE(open.error().description.find("not yet allowed"), std::string::npos) << open.error().description;
    EXPECT_TRUE(portal.keys().empty());

    // The user answers: the session is ready for the next chord, with no second question.
    const int asked = portal.questions();
    portal.release();
    bool ready = false;
    for (int i = 0; i < 50 && !ready; ++i) {
        ready = static_cast<bool>(waiting.post(SyntheticChord::copy));
        if (!ready) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(ready);
    ASSERT_TRUE(portal.waitForKeys(4, 5s));
    EXPECT_EQ(typed(portal.keys()), (std::vector<std::pair<std::int32_t, std::uint32_t>>{
                                        {kControl, 1}, {kC, 1}, {kC, 0}, {kControl, 0}}));
    EXPECT_EQ(portal.questions(), asked);
}

TEST_F(PortalKeys, ASessionTheDesktopClosedIsStartedAgainWithTheKeptToken) {
    PortalKeystrokePoster poster(bus.environment(), options());
    ASSERT_TRUE(poster.post(SyntheticChord::paste));
    ASSERT_TRUE(portal.waitForKeys(4, 5s));
    portal.closeSessions();
    // The Closed signal may arrive after the next post went out: then the
    // portal refuses its keys and the one after starts afresh. Either way
    // a chord lands in a new session within a few posts, with no question.
    bool landed = false;
    for (int i = 0; i < 20 && !landed; ++i) {
        (void)poster.post(SyntheticChord::paste);
        landed = portal.waitForKeys(8, 200ms);
    }
    ASSERT_TRUE(landed);
    EXPECT_EQ(portal.starts(), 2);
    EXPECT_EQ(portal.questions(), 1);
    EXPECT_NE(portal.keys().back().session, portal.keys().front().session);
}

// The bus starts nothing it was not told to: whatever portal the machine has
// installed stays out.
TEST(PortalKeysWithoutPortal, NoPortalOnTheBusFailsThePostAtOnce) {
    testsupport::DbusSession bus;
    PARLOWEN_REQUIRE_OR_SKIP(bus.start());
    PortalKeystrokePoster poster(bus.environment(), {.startBound = 5s});
    auto r = poster.post(SyntheticChord::paste);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, static_cast<int>(KeystrokeErrorCode::noEventSource));
    // Waiting out the bound would say "not yet allowed".
    EXPECT_NE(r.error().description.find("no remote-desktop portal"), std::string::npos) << r.error().description;
}

// A desktop portal that serves other portals but has no remote-desktop
// back-end (xdg-desktop-portal installed without one) says so when asked;
// the answer is kept, so no chord waits for a session that cannot come.
// Another portal taking the name is asked afresh.
TEST(PortalKeysWithoutPortal, APortalWithoutRemoteDesktopIsAskedOnceAndEveryChordFailsAtOnce) {
    testsupport::DbusSession bus;
    PARLOWEN_REQUIRE_OR_SKIP(bus.start());
    testsupport::GlobalShortcutsPortal other;
    ASSERT_TRUE(other.start(bus.address()));
    PortalKeystrokePoster poster(bus.environment(), {.startBound = 5s});
    for (int chord = 0; chord < 3; ++chord) {
        auto r = poster.post(SyntheticChord::paste);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, static_cast<int>(KeystrokeErrorCode::noEventSource));
        EXPECT_NE(r.error().description.find("no remote-desktop portal"), std::string::npos)
            << chord << ": " << r.error().description;
    }
    EXPECT_EQ(other.calls(), 1) << "one question, then the kept answer";
    EXPECT_EQ(other.sessionRequests(), 0);

    other.stop();
    RemoteDesktopPortal portal;
    ASSERT_TRUE(portal.start(bus.address()));
    bool posted = false;
    for (int i = 0; i < 100 && !posted; ++i) {
        posted = static_cast<bool>(poster.post(SyntheticChord::paste));
        if (!posted) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(posted) << "the new portal was asked";
    EXPECT_TRUE(portal.waitForKeys(4, 5s));
}

}  // namespace

namespace {

// The desktop's own portal (xdg-desktop-portal with the KDE back-end) on
// the headless KWin session: the paste chord reaches the Wayland-native
// window that has the keyboard, which pastes its own clipboard text.
TEST(PortalKeysOnKWin, APasteThroughTheDesktopsPortalLandsInTheFocusedWaylandWindow) {
    testsupport::KWinSession kwin;
    PARLOWEN_REQUIRE_OR_SKIP(kwin.start());
    auto window = testsupport::openTestTextWindow(kwin, "target", {"--clipboard", "pasted through the portal"});
    ASSERT_TRUE(window) << window.error().description;
    ASSERT_TRUE(window->waitForLine("clipboard set", 20s)) << window->process.output();

    PortalKeystrokePoster poster(kwin.environment(),
                                 {.restoreTokenFile = kwin.sandbox().root() / "state" / "token", .startBound = 10s});
    auto posted = poster.post(SyntheticChord::paste);
    ASSERT_TRUE(posted) << posted.error().description;
    EXPECT_TRUE(window->waitForLine("line=pasted through the portal", 10s)) << window->process.output();
}

// The desktop's service behind the portal (xdg-desktop-portal-kde) crashes
// while the program holds a keyboard session: the portal still takes keys
// for that session and hands them to nobody. No chord counts as posted
// while the service is gone, and once it is back a new session carries the
// paste, without the program starting again.
TEST(PortalKeysOnKWin, AfterTheRemoteDesktopServiceCrashesNoChordCountsUntilANewSessionCarriesIt) {
    testsupport::KWinSession kwin;
    PARLOWEN_REQUIRE_OR_SKIP(kwin.start());
    auto window = testsupport::openTestTextWindow(kwin, "target", {"--clipboard", "again"});
    ASSERT_TRUE(window) << window.error().description;
    ASSERT_TRUE(window->waitForLine("clipboard set", 20s)) << window->process.output();
    PortalKeystrokePoster poster(kwin.environment(),
                                 {.restoreTokenFile = kwin.sandbox().root() / "state" / "token", .startBound = 10s});
    ASSERT_TRUE(poster.post(SyntheticChord::paste));
    ASSERT_TRUE(window->waitForLine("line=again", 10s)) << window->process.output();

    ASSERT_TRUE(kwin.crashPortalBackEnd());
    auto lost = poster.post(SyntheticChord::paste);
    EXPECT_FALSE(lost) << "keys for a session nobody serves counted as posted";
    if (!lost) {
        EXPECT_EQ(lost.error().code, static_cast<int>(KeystrokeErrorCode::noEventSource));
    }

    ASSERT_TRUE(kwin.startPortalBackEnd());
    // The user pastes again, as after any hiccup, until it lands.
    bool landed = false;
    for (int attempt = 0; attempt < 5 && !landed; ++attempt) {
        auto posted = poster.post(SyntheticChord::paste);
        landed = posted && window->waitForLine("line=againagain", 5s);
    }
    EXPECT_TRUE(landed) << "the paste stayed lost after the service came back\n" << window->process.output();
}

}  // namespace
