#pragma once

// Other files than the published ones, for a mirror or a test's model hub
// that serves its own files under a catalogue row's paths (re-exported or
// stand-in graphs). The JSON file named by AURALITH_PUBLISHED_MODEL_PINS
// gives their sizes and SHA-256:
//
//   {"<model id>": {"<file path>": {"size": 1234, "sha256": "<64 hex>"}, ...}}
//
// The catalogue's pins stay authoritative for everyone else, so the file is
// honoured only where it cannot weaken a check:
//   - only with a mirror (REGISTRY_URL or MODEL_REGISTRY_URL naming another
//     hub): files from the public hub are always checked against the catalogue;
//   - only a complete entry: every file of the row, each with a size and a
//     SHA-256, and no path the row does not have; anything less leaves the
//     row as published;
//   - never in the published model's folder: the pinned files live in a
//     folder of their own ("<id>-pinned-<12 hex of the pins>"), so they can
//     neither replace a model the user downloaded nor pass for it later;
//   - never quietly: each use is logged as a warning (also on standard error).

#include <optional>
#include <string>
#include <string_view>

#include "Auralith/foundation/PublishedModels.h"
#include "platform/runtime/Environment.h"
#include "platform/runtime/Error.h"

namespace auralith {

inline constexpr const char* kPublishedModelPinsVariable = "AURALITH_PUBLISHED_MODEL_PINS";

// The row with the entry for it in `pinsJson` applied, its id turned into
// the pinned folder's name; none when the text has no entry for the row.
// Fails (domain "PublishedModelPins", code 1) on text that is not a JSON
// object of objects, and on an entry that is not complete as above.
platform::Result<std::optional<PublishedModel>> applyPublishedModelPins(const PublishedModel& row,
                                                                       std::string_view pinsJson);

// The catalogue row of `id` as this process downloads it: the published row,
// or the pinned one when the environment asks for it and may (above). None
// when the catalogue has no such row.
std::optional<PublishedModel> publishedModelForDownload(const platform::Environment& environment,
                                                        std::string_view id);

}  // namespace auralith
