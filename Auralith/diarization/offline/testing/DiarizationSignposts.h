#pragma once

// The diarization intervals a capture saw, as "begin <name>" and
// "end <name>" in order (ids dropped), for checks that a stage marks its
// work for profilers and closes what it opens.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Auralith/foundation/AppLogger.h"
#include "platform/log/CaptureSink.h"

namespace auralith::offlinetest {

inline std::vector<std::string> diarizationSignposts(const platform::CaptureSink& sink) {
    std::vector<std::string> signposts;
    for (const auto& line : sink.lines())
        if (line.subsystem == kDiarizationSubsystem) {
            EXPECT_EQ(line.category, "PointsOfInterest");
            signposts.push_back(line.message.substr(0, line.message.find(" id=")));
        }
    return signposts;
}

}  // namespace auralith::offlinetest
