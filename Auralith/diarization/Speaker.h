#pragma once

// The records with which the speaker database and the diarization pipeline
// describe a known speaker.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/runtime/Error.h"
#include "platform/values/Date.h"
#include "platform/values/Json.h"
#include "platform/values/Uuid.h"

namespace auralith {

// One stored embedding sample of a speaker. Immutable; no equality. Copies
// share the embedding's storage, so copying a speaker's history is cheap.
class RawEmbedding {
public:
    // Stores the embedding normalised.
    RawEmbedding(platform::Uuid segmentId, std::span<const float> embedding, platform::Date timestamp);

    const platform::Uuid& segmentId() const { return segmentId_; }
    const std::vector<float>& embedding() const { return embedding_ ? *embedding_ : noEmbedding(); }
    platform::Date timestamp() const { return timestamp_; }

    platform::Json toJson() const;
    // Keeps the embedding exactly as read.
    static platform::Result<RawEmbedding> fromJson(const platform::Json& json);

private:
    struct Stored {};
    RawEmbedding(Stored, platform::Uuid segmentId, std::vector<float> embedding, platform::Date timestamp)
        : segmentId_(segmentId),
          embedding_(std::make_shared<const std::vector<float>>(std::move(embedding))),
          timestamp_(timestamp) {}
    // What a moved-from sample reads as.
    static const std::vector<float>& noEmbedding();

    platform::Uuid segmentId_;
    std::shared_ptr<const std::vector<float>> embedding_;  // never written after construction
    platform::Date timestamp_;
};

// A compact, immutable summary of a speaker with a numeric identifier.
class SendableSpeaker {
public:
    SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                    platform::Date createdAt, platform::Date updatedAt)
        : id_(id),
          name_(std::move(name)),
          duration_(duration),
          mainEmbedding_(std::move(mainEmbedding)),
          createdAt_(createdAt),
          updatedAt_(updatedAt) {}

    std::int64_t id() const { return id_; }
    const std::string& name() const { return name_; }
    float duration() const { return duration_; }
    const std::vector<float>& mainEmbedding() const { return mainEmbedding_; }
    platform::Date createdAt() const { return createdAt_; }
    platform::Date updatedAt() const { return updatedAt_; }

    // The name, or "Speaker #<id>" when it is empty.
    std::string displayLabel() const;

    // Equal when id and name are; the other fields are not compared.
    friend bool operator==(const SendableSpeaker& a, const SendableSpeaker& b) {
        return a.id_ == b.id_ && a.name_ == b.name_;
    }

private:
    std::int64_t id_;
    std::string name_;
    float duration_;
    std::vector<float> mainEmbedding_;
    platform::Date createdAt_;
    platform::Date updatedAt_;
};

// How a list of known speakers is loaded into the speaker database.
enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

// The full, mutable record of one speaker: its representative embedding and
// the bounded history of samples from which that embedding is rebuilt.
// Identity is the id alone. Every field but id may be written directly, which
// bypasses the rules of the operations below.
class Speaker {
public:
    static constexpr std::size_t maxEmbeddingSamples = 50;

    // A missing id becomes a fresh UUID text, a missing name the id, missing
    // dates the current time; the embedding is stored normalised.
    explicit Speaker(std::optional<std::string> id = std::nullopt, std::optional<std::string> name = std::nullopt,
                     std::span<const float> currentEmbedding = {}, float duration = 0,
                     std::optional<platform::Date> createdAt = std::nullopt,
                     std::optional<platform::Date> updatedAt = std::nullopt, bool isPermanent = false);

    const std::string& id() const { return id_; }

    std::string name;
    std::vector<float> currentEmbedding;
    float duration = 0;
    platform::Date createdAt;
    platform::Date updatedAt;
    std::int64_t updateCount = 1;
    std::vector<RawEmbedding> rawEmbeddings;
    bool isPermanent = false;

    // Takes in one segment's embedding: adds it to the history, rebuilds, then
    // blends (alpha is the weight kept by the rebuilt embedding). An unusable
    // embedding (sum of squares not above 0.01) changes nothing at all.
    void blendSegmentEmbedding(float duration, std::span<const float> embedding, const platform::Uuid& segmentId,
                               float alpha);
    // Adds a usable sample, dropping the first entry when the history is full, and rebuilds.
    void appendEmbeddingSample(RawEmbedding sample);
    // The normalised mean of the history entries of the first entry's length.
    void rebuildCurrentEmbedding();
    // Removes the first sample of the segment and rebuilds; nothing when none holds it.
    std::optional<RawEmbedding> removeEmbeddingSample(const platform::Uuid& segmentId);
    // Folds another speaker's history, duration and update count into this one.
    void absorbSpeaker(const Speaker& other, std::optional<std::string> newName = std::nullopt);

    // The summary with a numeric id: the id's value when it is a decimal
    // 64-bit integer, else the absolute value of a fixed hash of its text.
    SendableSpeaker makeSendable() const;

    // Keys in declaration order; dates as seconds since 2001-01-01.
    platform::Json toJson() const;
    // Needs every key; stores values exactly as read; ignores other keys.
    static platform::Result<Speaker> fromJson(const platform::Json& json);

    friend bool operator==(const Speaker& a, const Speaker& b) { return a.id_ == b.id_; }

private:
    struct Decoded {};
    Speaker(Decoded, std::string id) : id_(std::move(id)) {}

    std::string id_;
};

// The numeric value of a speaker id: the text as a signed 64-bit decimal
// integer (an optional single "+" or "-", then ASCII digits only, in range).
std::optional<std::int64_t> numericSpeakerId(std::string_view id);

// The identifier makeSendable gives a speaker id text.
std::int64_t sendableSpeakerId(std::string_view id);

}  // namespace auralith

template <>
struct std::hash<auralith::Speaker> {
    std::size_t operator()(const auralith::Speaker& s) const noexcept { return std::hash<std::string>{}(s.id()); }
};

template <>
struct std::hash<auralith::SendableSpeaker> {
    std::size_t operator()(const auralith::SendableSpeaker& s) const noexcept {
        return std::hash<std::int64_t>{}(s.id());
    }
};
