/*
 * Records each announce call as a text and priority pair, appended in call order, so a test can
 * compare announcements() with expected values through the defaulted equality and clear the list
 * between steps.
 */
#pragma once

#include <string>
#include <vector>

#include "platform/ui/Announcer.h"

namespace platform::ui {

// Test double: keeps every announcement in order.
class FakeAnnouncer final : public Announcer {
public:
    struct Announcement {
        std::string text;
        AnnouncementPriority priority;
        friend bool operator==(const Announcement&, const Announcement&) = default;
    };

    void announce(const std::string& text, AnnouncementPriority priority) override {
        announcements_.push_back({text, priority});
    }

    const std::vector<Announcement>& announcements() const { return announcements_; }
    void clear() { announcements_.clear(); }

private:
    std::vector<Announcement> announcements_;
};

}  // namespace platform::ui
