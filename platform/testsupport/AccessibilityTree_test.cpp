// Reading a program's tree over a moment in which it cannot be read: a
// reading that did not answer whole is made again, and never taken for what
// the program shows. The readings here come from a script and the time from
// a clock that moves only when the reader pauses.

#include "platform/testsupport/AccessibilityTree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace testsupport {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// describeShown tells kSidebar as a focused list named "Settings sections", as the expected texts
// below show, while kVersion gives only its role and name.
const AccessibleElement kSidebar{"Settings sections", "list", true, false, 11};
const AccessibleElement kVersion{"Version", "label"};

// Copies the elements into a reading and leaves its unread reason as a default ShownElements has
// it; every test below expects such a reading to count as whole.
ShownElements whole(std::vector<AccessibleElement> elements) {
    ShownElements r;
    r.assign(elements.begin(), elements.end());
    return r;
}

// Marks the reading as not whole by giving it a reason. The default reason is the one the expected
// "(nothing could be read: Timeout was reached)" line shows.
ShownElements unread(std::vector<AccessibleElement> elements, const std::string& why = "Timeout was reached") {
    auto r = whole(std::move(elements));
    r.unread = why;
    return r;
}

// Gives the scripted readings in turn, the last one again and again.
struct ScriptedReader {
    std::vector<ShownElements> readings;
    std::size_t made = 0;
    // made counts every call, and std::min keeps the index on the last reading. For example, with
    // two readings the third call gives readings[1] and leaves made at 3.
    ShownElements operator()() { return readings[std::min(made++, readings.size() - 1)]; }
};

// Time moves only through the pause function that clock() hands out, and that function adds
// exactly the time asked for. Because now starts at the clock's epoch, now minus a default
// time_point is the total time paused.
struct VirtualClock {
    std::chrono::steady_clock::time_point now{};
    // The first function reads the time and the second pauses. Both capture this, so the
    // VirtualClock must outlive the ReadingClock.
    ReadingClock clock() {
        return {[this] { return now; }, [this](std::chrono::milliseconds d) { now += d; }};
    }
};

TEST(ReadShownOver, AWholeReadingAnswersAtOnceAndOneThatIsNotIsReadAgain) {
    struct Case {
        const char* what;
        std::vector<ShownElements> readings;
        // Reading stops at the first whole reading, so the reader is expected to have been called
        // answer + 1 times.
        std::size_t answer;  // which reading is given back
    };
    const Case cases[] = {
        {"whole", {whole({kSidebar, kVersion})}, 0},
        {"whole and showing nothing: the program shows nothing", {whole({}), whole({kSidebar})}, 0},
        {"nothing read, then whole", {unread({}), whole({kSidebar, kVersion})}, 1},
        {"read in part, then nothing, then whole", {unread({kSidebar}), unread({}), whole({kSidebar, kVersion})}, 2},
        {"the bus silent, then whole",
         {unread({}, "the accessibility bus did not answer within 30 s"), whole({kVersion})},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedReader reader{c.readings};
        VirtualClock time;
        // std::ref makes every use of the callable reach this reader, even one that copies it, so
        // reader.made counts the readings that were actually made.
        const auto reading = readShownOver(std::ref(reader), time.clock());
        EXPECT_TRUE(reading.whole()) << reading.unread;
        EXPECT_EQ(describeShown(reading), describeShown(c.readings[c.answer]));
        EXPECT_EQ(reader.made, c.answer + 1);
        // A retry pauses only briefly, so reaching a whole reading costs far less than the bound
        // for an unreadable moment.
        EXPECT_LT(time.now - std::chrono::steady_clock::time_point{}, 1s) << "a moment, not the whole bound";
    }
}

TEST(ReadShownOver, AMomentLongerThanTheBoundGivesAReadingThatIsNotWholeAndTellsWhatWasLastSeen) {
    // Neither reading is whole, and the script repeats the second one, so the reader keeps failing
    // until the time bound runs out.
    ScriptedReader reader{{unread({kSidebar, kVersion}), unread({}, "the states of an element did not come")}};
    VirtualClock time;
    const auto reading = readShownOver(std::ref(reader), time.clock());

    EXPECT_FALSE(reading.whole());
    EXPECT_TRUE(reading.empty()) << "the last reading saw nothing; what an earlier one saw is no answer";
    EXPECT_EQ(reading.unread, "the states of an element did not come");
    const auto elapsed = time.now - std::chrono::steady_clock::time_point{};
    // The reading gives up once the bound is reached, and does so within one pause of it.
    EXPECT_GE(elapsed, kUnreadableBound);
    EXPECT_LT(elapsed, kUnreadableBound + 1s);
    // The two limits on the count of readings require pauses between them: a few readings at
    // least, but not one per instant.
    EXPECT_GT(reader.made, 5u);
    EXPECT_LT(reader.made, 40u) << "read again with pauses, not in a tight loop";
    // The description still names what an earlier reading saw, although the reading's own elements
    // are empty, and it adds the latest reason.
    const auto told = describeShown(reading);
    EXPECT_THAT(told, HasSubstr("nothing could be read: the states of an element did not come"));
    EXPECT_THAT(told, HasSubstr("list \"Settings sections\" focused"));
    EXPECT_THAT(told, HasSubstr("label \"Version\""));
}

TEST(ShowsNone, OnlyAWholeReadingShowsThatSomethingIsAbsent) {
    struct Case {
        const char* what;
        ShownElements reading;
        bool none;
    };
    const Case cases[] = {
        {"whole, without it", whole({kSidebar}), true},
        {"whole, showing nothing", whole({}), true},
        {"whole, with it", whole({kSidebar, kVersion}), false},
        {"nothing read", unread({}), false},
        {"read in part, without it", unread({kSidebar}), false},
        {"read in part, with it", unread({kVersion}), false},
    };
    // Absence counts only in a whole reading; a reading that did not answer whole never reports an
    // element as missing, even when that element is not in it.
    for (const auto& c : cases) EXPECT_EQ(showsNone(c.reading, "Version", "label"), c.none) << c.what;
    // Without a role, any role matches the name; with a different role, the same element counts as
    // absent.
    EXPECT_FALSE(showsNone(whole({kVersion}), "Version")) << "any role";
    EXPECT_TRUE(showsNone(whole({kVersion}), "Version", "push button"));
}

TEST(DescribeShown, TellsWhatAReadingThatIsNotWholeCouldNotRead) {
    EXPECT_EQ(describeShown(whole({kSidebar, kVersion})),
              "  list \"Settings sections\" focused\n  label \"Version\"\n");
    // A reading that is not whole lists what it did read, then a "no more could be read" line with
    // its reason. When it read nothing, only the "nothing could be read" line is given.
    EXPECT_EQ(describeShown(unread({kSidebar}, "child 2 of 4 of filler \"\" went away under the reading")),
              "  list \"Settings sections\" focused\n"
              "  (no more could be read: child 2 of 4 of filler \"\" went away under the reading)\n");
    EXPECT_EQ(describeShown(unread({})), "  (nothing could be read: Timeout was reached)\n");
}

TEST(NoteReading, KeepsTheLastReadingThatSawSomethingWithWhatTheLatestCouldNotRead) {
    ShownElements seen;
    // Even a reading that saw nothing leaves its reason in seen.
    noteReading(seen, unread({}, "first"));
    EXPECT_EQ(seen.unread, "first");
    noteReading(seen, unread({kSidebar}, "second"));
    // An empty reading keeps the sidebar from the "second" reading but replaces the reason with
    // "third".
    noteReading(seen, unread({}, "third"));
    EXPECT_EQ(describeShown(seen), "  list \"Settings sections\" focused\n  (no more could be read: third)\n");
    // A whole reading replaces everything, and the reason line goes away.
    noteReading(seen, whole({kVersion}));
    EXPECT_EQ(describeShown(seen), "  label \"Version\"\n");
}

}  // namespace
}  // namespace testsupport
