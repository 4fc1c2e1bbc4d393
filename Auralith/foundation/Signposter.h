#pragma once

// Intervals marked for profiling tools. Here an interval is a pair of debug
// entries in the system log under the signposter's subsystem and category:
// "begin <name> id=<n>" when it opens and "end <name> id=<n>" when it
// closes, each interval with its own process-wide number. An interval closes
// when ended or when dropped, so an early return or a failure still closes it.

#include <cstdint>
#include <string>

#include "platform/log/Log.h"

namespace auralith {

class Signposter {
public:
    // The category of intervals meant for a profiler's timeline.
    static constexpr const char* kPointsOfInterest = "PointsOfInterest";

    Signposter(std::string subsystem, std::string category);

    class Interval {
    public:
        Interval(Interval&& other) noexcept;
        Interval& operator=(Interval&&) = delete;
        Interval(const Interval&) = delete;
        ~Interval() { end(); }
        // Closes the interval; later calls do nothing.
        void end();
        std::uint64_t id() const { return id_; }

    private:
        friend class Signposter;
        Interval(const platform::Logger* logger, std::string name, std::uint64_t id)
            : logger_(logger), name_(std::move(name)), id_(id) {}
        const platform::Logger* logger_;
        std::string name_;
        std::uint64_t id_;
    };

    // The signposter must outlive the interval.
    Interval beginInterval(std::string name) const;

    const std::string& subsystem() const { return logger_.subsystem(); }
    const std::string& category() const { return logger_.category(); }

private:
    platform::Logger logger_;
};

}  // namespace auralith
