#pragma once

// History rules shared by the speaker record and the speaker utilities.

#include <cstdint>
#include <vector>

#include "Auralith/diarization/Speaker.h"

namespace auralith::history {

// Appends the entry, first dropping the oldest-placed (front) entry when the
// history already holds maxCount or more. A maxCount below 1 keeps nothing.
void appendCapped(std::vector<RawEmbedding>& history, RawEmbedding entry, std::int64_t maxCount);

// a's entries followed by b's; when that is more than maxCount, the maxCount
// newest by timestamp, newest first (a stable sort). A negative maxCount keeps nothing.
std::vector<RawEmbedding> joinKeepingNewest(const std::vector<RawEmbedding>& a, const std::vector<RawEmbedding>& b,
                                            std::int64_t maxCount);

}  // namespace auralith::history
