/*
 * Checks that an interval ended twice logs one end entry, that a moved-from interval logs nothing
 * when dropped while its new owner does, and that every entry carries the signposter's subsystem,
 * category and debug level.
 */
#include "Auralith/foundation/Signposter.h"

#include <gtest/gtest.h>

#include "platform/log/CaptureSink.h"

namespace auralith {
namespace {

TEST(SignposterTest, AnIntervalIsABeginAndOneEndEntryClosedAlsoWhenDropped) {
    platform::ScopedLogCapture log;
    const Signposter signposter("com.auralith.diarization", Signposter::kPointsOfInterest);
    std::uint64_t first = 0, second = 0;
    {
        auto interval = signposter.beginInterval("Prediction");
        first = interval.id();
        interval.end();
        // The second call finds the logger pointer already null and writes nothing.
        interval.end();
        auto moved = signposter.beginInterval("Dropped");
        second = moved.id();
        // The end entry for Dropped comes from taken leaving scope; moved, emptied here, adds
        // none.
        auto taken = std::move(moved);
    }
    EXPECT_NE(first, second);
    std::vector<std::string> messages;
    for (const auto& line : log->lines()) {
        EXPECT_EQ(line.subsystem, "com.auralith.diarization");
        EXPECT_EQ(line.category, "PointsOfInterest");
        EXPECT_EQ(line.level, platform::LogLevel::debug);
        messages.push_back(line.message);
    }
    const std::string a = " id=" + std::to_string(first), b = " id=" + std::to_string(second);
    EXPECT_EQ(messages, (std::vector<std::string>{"begin Prediction" + a, "end Prediction" + a, "begin Dropped" + b,
                                                  "end Dropped" + b}));
}

}  // namespace
}  // namespace auralith
