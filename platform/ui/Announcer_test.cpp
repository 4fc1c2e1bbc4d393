/*
 * Checks that LinuxAnnouncer logs the numeric priority under its logger's subsystem and category
 * and hides the announced text until private redaction is turned off. It also checks that
 * FakeAnnouncer records each announcement with its priority in call order.
 */
#include <gtest/gtest.h>

#include "platform/log/CaptureSink.h"
#include "platform/ui/LinuxAnnouncer.h"
#include "platform/ui/testing/FakeAnnouncer.h"

namespace platform::ui {
namespace {

TEST(LinuxAnnouncer, LogsThePriorityAndKeepsTheTextPrivate) {
    ScopedLogCapture capture;
    LinuxAnnouncer announcer(Logger("com.kelvatrum.Parlowen", "app"));
    announcer.announce("Dictated 12 words", AnnouncementPriority::high);

    auto line = capture->find("announce");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->subsystem, "com.kelvatrum.Parlowen");
    EXPECT_EQ(line->category, "app");
    // High priority is logged as 90, and the text is replaced by the private placeholder while
    // redaction is on.
    EXPECT_EQ(line->message, "announce priority=90 text=<private>");

    // Redaction is switched off only for the next call and restored straight after it, so the
    // setting does not carry past this test.
    setRedactPrivate(false);
    announcer.announce("Dictated 12 words", AnnouncementPriority::medium);
    setRedactPrivate(true);
    EXPECT_TRUE(capture->contains("announce priority=50 text=Dictated 12 words"));
}

TEST(FakeAnnouncer, KeepsAnnouncementsInOrder) {
    FakeAnnouncer announcer;
    announcer.announce("first", AnnouncementPriority::high);
    announcer.announce("second", AnnouncementPriority::low);
    using A = FakeAnnouncer::Announcement;
    EXPECT_EQ(announcer.announcements(),
              (std::vector<A>{{"first", AnnouncementPriority::high}, {"second", AnnouncementPriority::low}}));
}

}  // namespace
}  // namespace platform::ui
