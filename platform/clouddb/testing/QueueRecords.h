#pragma once

// Queue item records in the default zone, as the cloud database tests store them.

#include <string>

#include "platform/clouddb/CloudRecord.h"

namespace testsupport {

inline platform::CloudRecordID idOf(const std::string& name) {
    return platform::CloudRecordID{name, platform::CloudZoneID::defaultZone()};
}

inline platform::CloudRecord item(const std::string& name, const std::string& state, double created) {
    platform::CloudRecord r("QueueItem", idOf(name));
    r.set("state", state);
    r.set("createdAt", platform::Date::fromTimeIntervalSinceReferenceDate(created));
    r.set("text", std::string("t-") + name);
    return r;
}

}  // namespace testsupport
