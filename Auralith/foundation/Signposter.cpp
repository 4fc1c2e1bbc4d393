/*
 * Writes each interval's begin entry on opening and its end entry once, through the signposter's
 * logger, numbering intervals from one process-wide counter; a null logger pointer marks an
 * interval already closed.
 */
#include "Auralith/foundation/Signposter.h"

#include <atomic>
#include <utility>

namespace auralith {

namespace {
std::atomic<std::uint64_t> nextIntervalId{1};
}

Signposter::Signposter(std::string subsystem, std::string category)
    : logger_(std::move(subsystem), std::move(category)) {}

// Nulling the source's pointer makes its destructor log nothing, so only the new owner writes the
// end entry.
Signposter::Interval::Interval(Interval&& other) noexcept
    : logger_(std::exchange(other.logger_, nullptr)), name_(std::move(other.name_)), id_(other.id_) {}

void Signposter::Interval::end() {
    if (!logger_) return;
    logger_->debug("end {} id={}", name_, id_);
    logger_ = nullptr;
}

Signposter::Interval Signposter::beginInterval(std::string name) const {
    const std::uint64_t id = nextIntervalId.fetch_add(1, std::memory_order_relaxed);
    logger_.debug("begin {} id={}", name, id);
    return Interval(&logger_, std::move(name), id);
}

}  // namespace auralith
