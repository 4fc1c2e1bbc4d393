/*
 * Keeps a speaker profile made from voice embeddings. A Speaker holds a unit-length current
 * embedding and a capped history of RawEmbedding samples, each tagged with a segment id and a
 * timestamp. Adding, removing or absorbing samples rebuilds the current embedding as the
 * normalised mean of the history, and blending then mixes in the new segment. RawEmbedding and
 * Speaker write every field to JSON and require each one when read back. makeSendable gives the
 * speaker a numeric id, parsed from the id text when it is all digits and hashed from it
 * otherwise.
 */
#include "Auralith/diarization/Speaker.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "Auralith/diarization/EmbeddingJson.h"
#include "Auralith/diarization/EmbeddingMath.h"
#include "Auralith/diarization/SpeakerHistory.h"
#include "platform/values/Number.h"

namespace auralith {

namespace {

// Sum of squares strictly above 0.01 (a norm above 0.1); NaN never is.
bool isUsable(float sumOfSquares) { return sumOfSquares > 0.01f; }
// Sums the squares and then applies the threshold above.
bool isUsable(std::span<const float> embedding) { return isUsable(sumOfSquares(embedding)); }

// Dates are stored in JSON as seconds since the platform's reference date, as a double.
double dateValue(platform::Date date) { return date.timeIntervalSinceReferenceDate(); }

// FNV-1a: the same number for the same text in every run.
std::uint64_t fixedStringHash(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    // Each byte is XORed in before the multiply, the order that makes this the 1a variant;
    // unsigned overflow wraps, which the language defines.
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

}  // namespace

// RawEmbedding

RawEmbedding::RawEmbedding(platform::Uuid segmentId, std::span<const float> embedding, platform::Date timestamp)
    : RawEmbedding(Stored{}, segmentId, l2Normalize(embedding), timestamp) {}

const std::vector<float>& RawEmbedding::noEmbedding() {
    // A function-local static is built once, so the reference returned never dangles.
    static const std::vector<float> empty;
    return empty;
}

platform::Json RawEmbedding::toJson() const {
    platform::Json json = platform::Json::object();
    json["segmentId"] = segmentId_.uuidString();
    json["embedding"] = floatArrayJson(embedding());
    json["timestamp"] = dateValue(timestamp_);
    return json;
}

platform::Result<RawEmbedding> RawEmbedding::fromJson(const platform::Json& json) {
    auto segmentId = platform::requireUuid(json, "segmentId");
    if (!segmentId) return std::unexpected(segmentId.error());
    auto embedding = requireFloatArray(json, "embedding");
    if (!embedding) return std::unexpected(embedding.error());
    auto timestamp = platform::requireDate(json, "timestamp");
    if (!timestamp) return std::unexpected(timestamp.error());
    // The Stored tag takes the array as read, with no renormalising, so the stored float values
    // come back unchanged.
    return RawEmbedding(Stored{}, *segmentId, std::move(*embedding), *timestamp);
}

// SendableSpeaker

std::string SendableSpeaker::displayLabel() const {
    // An empty name falls back to the number: id 7 gives "Speaker #7".
    return name_.empty() ? "Speaker #" + std::to_string(id_) : name_;
}

// Speaker

Speaker::Speaker(std::optional<std::string> id, std::optional<std::string> name,
                 std::span<const float> currentEmbedding, float duration, std::optional<platform::Date> createdAt,
                 std::optional<platform::Date> updatedAt, bool isPermanent)
    : duration(duration), isPermanent(isPermanent) {
    // A single time is read, so when both dates are omitted createdAt equals updatedAt.
    const platform::Date now = platform::Date::now();
    id_ = id ? std::move(*id) : platform::Uuid::random().uuidString();
    // With no name given, the name is the id, which may be a freshly generated UUID string.
    this->name = name ? std::move(*name) : id_;
    this->currentEmbedding = l2Normalize(currentEmbedding);
    this->createdAt = createdAt.value_or(now);
    this->updatedAt = updatedAt.value_or(now);
}

void Speaker::blendSegmentEmbedding(float segmentDuration, std::span<const float> embedding,
                                    const platform::Uuid& segmentId, float alpha) {
    // The sum the check reads is the one normalising needs: computed once. An
    // infinite value would normalise to NaN and poison the current embedding.
    const float squares = sumOfSquares(embedding);
    // Rejects a sum at or below 0.01, NaN and infinity. [0.05, 0.05] gives 0.005 and is dropped;
    // [0.1, 0.1] gives 0.02 and is kept.
    if (!isUsable(squares) || !std::isfinite(squares)) return;
    std::vector<float> n(embedding.begin(), embedding.end());
    l2NormalizeInPlace(n, squares);
    // n, and the sample's normalised copy of it, are unit vectors: usable
    // without summing them again.
    history::appendCapped(rawEmbeddings, RawEmbedding(segmentId, n, platform::Date::now()),
                          static_cast<std::int64_t>(maxEmbeddingSamples));
    // The rebuilt mean already includes n, and n is then blended in once more.
    rebuildCurrentEmbedding();
    // If n's length differs from the first sample's, the mean leaves n out and no blending
    // happens, but the duration, time and count below still change.
    if (currentEmbedding.size() == n.size()) {
        for (std::size_t i = 0; i < n.size(); ++i) {
            // alpha weighs the old value. With alpha 0.8, current [1, 0] and n [0, 1]: the mix is
            // [0.8, 0.2], which normalises to about [0.970, 0.243].
            currentEmbedding[i] = alpha * currentEmbedding[i] + (1 - alpha) * n[i];
        }
        l2NormalizeInPlace(currentEmbedding);
    }
    duration += segmentDuration;
    updatedAt = platform::Date::now();
    updateCount += 1;
}

void Speaker::appendEmbeddingSample(RawEmbedding sample) {
    // A sample below the threshold is dropped and nothing else changes.
    if (!isUsable(sample.embedding())) return;
    history::appendCapped(rawEmbeddings, std::move(sample), static_cast<std::int64_t>(maxEmbeddingSamples));
    // Unlike blending, this changes neither duration nor updateCount; updatedAt moves only if the
    // rebuild succeeds.
    rebuildCurrentEmbedding();
}

void Speaker::rebuildCurrentEmbedding() {
    // Straight into the current embedding's storage: no history entry is that vector.
    if (!averageOfLeadingLength(
            rawEmbeddings, [](const RawEmbedding& e) -> const std::vector<float>& { return e.embedding(); },
            currentEmbedding)) {
        return;
    }
    // Reached only when a mean was computed, so an empty history leaves both the embedding and
    // updatedAt as they were.
    updatedAt = platform::Date::now();
}

std::optional<RawEmbedding> Speaker::removeEmbeddingSample(const platform::Uuid& segmentId) {
    // Only the first sample with that segment id is removed.
    const auto it = std::find_if(rawEmbeddings.begin(), rawEmbeddings.end(),
                                 [&](const RawEmbedding& e) { return e.segmentId() == segmentId; });
    if (it == rawEmbeddings.end()) return std::nullopt;
    RawEmbedding removed = *it;
    rawEmbeddings.erase(it);
    // If this removed the last sample, the rebuild does nothing and the old current embedding
    // stays.
    rebuildCurrentEmbedding();
    return removed;
}

void Speaker::absorbSpeaker(const Speaker& other, std::optional<std::string> newName) {
    // Built before anything changes, so absorbing a speaker into itself reads the old values.
    std::vector<RawEmbedding> joined = history::joinKeepingNewest(
        rawEmbeddings, other.rawEmbeddings, static_cast<std::int64_t>(maxEmbeddingSamples));
    const float otherDuration = other.duration;
    const std::int64_t otherUpdates = other.updateCount;
    // The history is self first, then other; it is reordered newest first only when it is over the
    // cap.
    rawEmbeddings = std::move(joined);
    duration += otherDuration;
    // The name changes only when a new one is passed.
    if (newName) name = std::move(*newName);
    rebuildCurrentEmbedding();
    updatedAt = platform::Date::now();
    updateCount += otherUpdates;
}

// Accepts an optional sign followed only by digits: "+12" gives 12 and "-12" gives -12, while "",
// "+", "12a" and " 12" give nothing.
std::optional<std::int64_t> numericSpeakerId(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // from_chars takes a leading "-" but not a "+".
    const std::string_view parsed = text.front() == '-' ? text : digits;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value);
    // A value outside int64, such as twenty nines, fails from_chars with result_out_of_range and
    // gives nothing.
    if (ec != std::errc() || end != parsed.data() + parsed.size()) return std::nullopt;
    return value;
}

std::int64_t sendableSpeakerId(std::string_view id) {
    // Numeric ids keep their value and sign, so "-5" gives -5; only hashed ids are made
    // non-negative.
    if (const auto value = numericSpeakerId(id)) return *value;
    const auto hash = static_cast<std::int64_t>(fixedStringHash(id));
    // The absolute value of the most negative number does not exist; take the largest instead.
    if (hash == std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::max();
    return hash < 0 ? -hash : hash;
}

SendableSpeaker Speaker::makeSendable() const {
    // Passes the name, duration, current embedding and both dates; the sample history, update
    // count and isPermanent are not included.
    return SendableSpeaker(sendableSpeakerId(id_), name, duration, currentEmbedding, createdAt, updatedAt);
}

platform::Json Speaker::toJson() const {
    platform::Json json = platform::Json::object();
    json["id"] = id_;
    json["name"] = name;
    json["currentEmbedding"] = floatArrayJson(currentEmbedding);
    json["duration"] = platform::shortestDigitsAsDouble(duration);
    json["createdAt"] = dateValue(createdAt);
    json["updatedAt"] = dateValue(updatedAt);
    json["updateCount"] = updateCount;
    platform::Json raw = platform::Json::array();
    for (const auto& e : rawEmbeddings) raw.push_back(e.toJson());
    json["rawEmbeddings"] = std::move(raw);
    json["isPermanent"] = isPermanent;
    return json;
}

// Fields are read in a fixed order and the first error is returned, so a later field's fault is
// reported only once the earlier fields are valid.
platform::Result<Speaker> Speaker::fromJson(const platform::Json& json) {
    auto id = platform::requireString(json, "id");
    if (!id) return std::unexpected(id.error());
    auto name = platform::requireString(json, "name");
    if (!name) return std::unexpected(name.error());
    auto embedding = requireFloatArray(json, "currentEmbedding");
    if (!embedding) return std::unexpected(embedding.error());
    auto duration = platform::requireDouble(json, "duration");
    if (!duration) return std::unexpected(duration.error());
    auto createdAt = platform::requireDate(json, "createdAt");
    if (!createdAt) return std::unexpected(createdAt.error());
    auto updatedAt = platform::requireDate(json, "updatedAt");
    if (!updatedAt) return std::unexpected(updatedAt.error());
    auto updateCount = platform::requireInt64(json, "updateCount");
    if (!updateCount) return std::unexpected(updateCount.error());
    auto rawArray = platform::requireArray(json, "rawEmbeddings");
    if (!rawArray) return std::unexpected(rawArray.error());
    std::vector<RawEmbedding> raw;
    raw.reserve((*rawArray)->size());
    for (const auto& element : **rawArray) {
        // An element that is not an object fails here, before RawEmbedding::fromJson sees it.
        if (!element.is_object()) {
            return std::unexpected(platform::jsonError(platform::JsonErrorCode::typeMismatch,
                                                       "An element of \"rawEmbeddings\" is not an object"));
        }
        auto entry = RawEmbedding::fromJson(element);
        if (!entry) return std::unexpected(entry.error());
        raw.push_back(std::move(*entry));
    }
    auto isPermanent = platform::requireBool(json, "isPermanent");
    if (!isPermanent) return std::unexpected(isPermanent.error());

    // Fields are set exactly as stored: the current embedding is neither renormalised nor rebuilt
    // from the samples.
    Speaker speaker(Decoded{}, std::move(*id));
    speaker.name = std::move(*name);
    speaker.currentEmbedding = std::move(*embedding);
    // The double is narrowed to the float field.
    speaker.duration = static_cast<float>(*duration);
    speaker.createdAt = *createdAt;
    speaker.updatedAt = *updatedAt;
    speaker.updateCount = *updateCount;
    speaker.rawEmbeddings = std::move(raw);
    speaker.isPermanent = *isPermanent;
    return speaker;
}

namespace history {

void appendCapped(std::vector<RawEmbedding>& history, RawEmbedding entry, std::int64_t maxCount) {
    // A cap below 1 empties the history and discards the entry.
    if (maxCount < 1) {
        history.clear();
        return;
    }
    // Removes at most one oldest entry per append. With cap 3, [a, b, c] plus d becomes [b, c, d];
    // a history that is already over the cap stays over it.
    if (static_cast<std::int64_t>(history.size()) >= maxCount) history.erase(history.begin());
    history.push_back(std::move(entry));
}

std::vector<RawEmbedding> joinKeepingNewest(const std::vector<RawEmbedding>& a, const std::vector<RawEmbedding>& b,
                                            std::int64_t maxCount) {
    std::vector<RawEmbedding> joined;
    // A negative cap gives an empty list; a cap of 0 also ends empty, because the sort and erase
    // below remove everything.
    if (maxCount < 0) return joined;
    joined.reserve(a.size() + b.size());
    joined.insert(joined.end(), a.begin(), a.end());
    joined.insert(joined.end(), b.begin(), b.end());
    if (maxCount < static_cast<std::int64_t>(joined.size())) {
        // stable_sort puts the newest first and keeps a's entries ahead of b's on equal
        // timestamps. With cap 2, a = [t1, t3] and b = [t2] sort to [t3, t2, t1] and keep [t3,
        // t2].
        std::stable_sort(joined.begin(), joined.end(), [](const RawEmbedding& x, const RawEmbedding& y) {
            return x.timestamp() > y.timestamp();
        });
        joined.erase(joined.begin() + maxCount, joined.end());
    }
    return joined;
}

}  // namespace history

}  // namespace auralith
