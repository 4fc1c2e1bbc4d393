/*
 * Implements DiarizerSpeaker. Most methods hold the speaker's mutex for their whole body. The
 * exceptions keep long copies or caller code outside the mutex. Finalized reads and snapshot()
 * copy block pointers and the short tail under the lock, then flatten them after releasing it. The
 * modify* methods move a list out, run the caller's change unlocked, and move the result back. The
 * predicate form of popLastSegment reads the last segment, runs the predicate unlocked, then
 * re-checks the segment's id before popping. Finalized segments live in a DiarizerSegmentList;
 * tentative ones live in a plain vector. The *Locked helpers assume the caller already holds the
 * mutex.
 */
#include "Auralith/diarization/DiarizerSpeaker.h"

#include <fmt/core.h>

namespace auralith {

namespace {

using Lock = std::lock_guard<std::mutex>;

// Adds up each segment's durationSeconds(); an empty list gives 0.
float durationOf(const std::vector<DiarizerSegment>& segments) {
    float total = 0;
    for (const auto& s : segments) total += s.durationSeconds();
    return total;
}

// Same sum, read through forEach so that the sealed blocks are visited in place instead of being
// flattened into a new vector first.
float durationOf(const DiarizerSegmentList& segments) {
    float total = 0;
    segments.forEach([&](const DiarizerSegment& s) { total += s.durationSeconds(); });
    return total;
}

// Adds up endFrame minus startFrame for each segment. For example, segments 0–10 and 20–25 give
// 15.
std::int64_t framesOf(const std::vector<DiarizerSegment>& segments) {
    std::int64_t total = 0;
    for (const auto& s : segments) total += s.endFrame - s.startFrame;
    return total;
}

std::int64_t framesOf(const DiarizerSegmentList& segments) {
    std::int64_t total = 0;
    segments.forEach([&](const DiarizerSegment& s) { total += s.endFrame - s.startFrame; });
    return total;
}

// Returns nothing on an empty list; otherwise it moves the last segment out before removing it.
std::optional<DiarizerSegment> popBack(std::vector<DiarizerSegment>& list) {
    if (list.empty()) return std::nullopt;
    DiarizerSegment last = std::move(list.back());
    list.pop_back();
    return last;
}

}  // namespace

// Both segment lists start empty.
DiarizerSpeaker::DiarizerSpeaker(platform::Uuid id, std::int64_t index, std::optional<std::string> name)
    : id_(id), name_(std::move(name)), index_(index) {}

// Draws a new random id instead of reusing the snapshotted speaker's id. The finalized list is
// resealed into fresh blocks from the snapshot's flat vector.
DiarizerSpeaker::DiarizerSpeaker(const Snapshot& snapshot)
    : id_(platform::Uuid::random()),
      name_(snapshot.name),
      index_(snapshot.index),
      finalized_(snapshot.finalizedSegments),
      tentative_(snapshot.tentativeSegments) {}

std::optional<std::string> DiarizerSpeaker::name() const {
    Lock lock(mutex_);
    return name_;
}

void DiarizerSpeaker::setName(std::optional<std::string> name) {
    Lock lock(mutex_);
    name_ = std::move(name);
}

std::int64_t DiarizerSpeaker::index() const {
    Lock lock(mutex_);
    return index_;
}

void DiarizerSpeaker::setIndex(std::int64_t index) {
    Lock lock(mutex_);
    index_ = index;
}

// An unnamed speaker in slot 2 shows as "Speaker 2". A name, once set, replaces the slot number
// entirely.
std::string DiarizerSpeaker::displayName() const {
    Lock lock(mutex_);
    return name_ ? *name_ : fmt::format("Speaker {}", index_);
}

// Under the lock, only the block pointers and at most one block's worth of tail are copied. The
// full flattening happens after the lock is released, so writers wait only for that short copy.
std::vector<DiarizerSegment> DiarizerSpeaker::finalizedSegments() const {
    DiarizerSegmentList::Shared shared;
    {
        Lock lock(mutex_);
        shared = finalized_.shared();
    }
    return shared.toVector();
}

// The incoming vector is split into blocks before the lock is taken, so the lock covers only the
// move.
void DiarizerSpeaker::setFinalizedSegments(std::vector<DiarizerSegment> segments) {
    DiarizerSegmentList list(std::move(segments));
    Lock lock(mutex_);
    finalized_ = std::move(list);
}

// While `change` runs, readers see an empty finalized list. Putting the list back replaces
// whatever finalized_ holds at that moment.
void DiarizerSpeaker::modifyFinalizedSegments(const std::function<void(std::vector<DiarizerSegment>&)>& change) {
    DiarizerSegmentList taken;
    {
        Lock lock(mutex_);
        taken = std::move(finalized_);
        // A moved-from list is not guaranteed to be empty, so clear() puts finalized_ into a known
        // empty state while the change runs.
        finalized_.clear();
    }
    // Flattening copies out of the shared blocks, which other readers may still hold. Rebuilding
    // the list afterwards seals fresh blocks, so earlier copies keep their old contents.
    auto list = taken.toVector();
    change(list);
    DiarizerSegmentList changed(std::move(list));
    Lock lock(mutex_);
    finalized_ = std::move(changed);
}

std::vector<DiarizerSegment> DiarizerSpeaker::tentativeSegments() const {
    Lock lock(mutex_);
    return tentative_;
}

void DiarizerSpeaker::setTentativeSegments(std::vector<DiarizerSegment> segments) {
    Lock lock(mutex_);
    tentative_ = std::move(segments);
}

// Follows the same take-out, change, put-back pattern as the finalized version, without any block
// resealing.
void DiarizerSpeaker::modifyTentativeSegments(const std::function<void(std::vector<DiarizerSegment>&)>& change) {
    std::vector<DiarizerSegment> list;
    {
        Lock lock(mutex_);
        list = std::move(tentative_);
        tentative_.clear();
    }
    change(list);
    Lock lock(mutex_);
    tentative_ = std::move(list);
}

bool DiarizerSpeaker::hasSegments() const {
    Lock lock(mutex_);
    return !finalized_.empty() || !tentative_.empty();
}

// Counts both lists together, read under one hold of the lock so the total is consistent.
std::int64_t DiarizerSpeaker::segmentCount() const {
    Lock lock(mutex_);
    return static_cast<std::int64_t>(tentative_.size() + finalized_.size());
}

std::int64_t DiarizerSpeaker::finalizedSegmentCount() const {
    Lock lock(mutex_);
    return static_cast<std::int64_t>(finalized_.size());
}

std::int64_t DiarizerSpeaker::tentativeSegmentCount() const {
    Lock lock(mutex_);
    return static_cast<std::int64_t>(tentative_.size());
}

// The caller must hold mutex_. The pointer stays valid only while the lock is held and the lists
// are unchanged. It is null when both lists are empty.
const DiarizerSegment* DiarizerSpeaker::lastLocked() const {
    return tentative_.empty() ? finalized_.back() : &tentative_.back();
}

std::optional<DiarizerSegment> DiarizerSpeaker::lastSegment() const {
    Lock lock(mutex_);
    // Copies the segment out before the lock is released, since the pointer may dangle afterwards.
    if (const auto* last = lastLocked()) return *last;
    return std::nullopt;
}

float DiarizerSpeaker::speechDuration() const {
    Lock lock(mutex_);
    return durationOf(finalized_) + durationOf(tentative_);
}

float DiarizerSpeaker::finalizedSpeechDuration() const {
    Lock lock(mutex_);
    return durationOf(finalized_);
}

float DiarizerSpeaker::tentativeSpeechDuration() const {
    Lock lock(mutex_);
    return durationOf(tentative_);
}

std::int64_t DiarizerSpeaker::speechFrameCount() const {
    Lock lock(mutex_);
    return framesOf(finalized_) + framesOf(tentative_);
}

std::int64_t DiarizerSpeaker::finalizedSpeechFrameCount() const {
    Lock lock(mutex_);
    return framesOf(finalized_);
}

std::int64_t DiarizerSpeaker::tentativeSpeechFrameCount() const {
    Lock lock(mutex_);
    return framesOf(tentative_);
}

// Order is preserved, and the finalized list seals a new block each time its tail reaches 64
// segments. The segments' own isFinalized flags are not rewritten.
void DiarizerSpeaker::finalizeTentativeSegments() {
    Lock lock(mutex_);
    for (auto& segment : tentative_) finalized_.push_back(std::move(segment));
    tentative_.clear();
}

void DiarizerSpeaker::clearSegments() {
    Lock lock(mutex_);
    finalized_.clear();
    tentative_.clear();
}

// A segment goes to the finalized list only when its flag is set. Tentative segments not in
// `segments` are dropped even if no new tentative ones arrive.
void DiarizerSpeaker::replaceTentativeAndAppend(std::span<const DiarizerSegment> segments) {
    Lock lock(mutex_);
    tentative_.clear();
    for (const auto& segment : segments) {
        if (segment.isFinalized)
            finalized_.push_back(segment);
        else
            tentative_.push_back(segment);
    }
}

// When capacity is not kept, swapping with an empty vector also releases the storage, which
// clear() alone would retain.
void DiarizerSpeaker::clearTentativeSegments(bool keepingCapacity) {
    Lock lock(mutex_);
    if (keepingCapacity)
        tentative_.clear();
    else
        std::vector<DiarizerSegment>().swap(tentative_);
}

// With keepingName the current name stays; the slot and both lists always come from the snapshot.
// assign() reseals the finalized blocks from the snapshot's flat copy.
void DiarizerSpeaker::restore(const Snapshot& snapshot, bool keepingName) {
    Lock lock(mutex_);
    if (!keepingName) name_ = snapshot.name;
    index_ = snapshot.index;
    finalized_.assign(snapshot.finalizedSegments);
    tentative_ = snapshot.tentativeSegments;
}

// Name, slot and the short tentative list are copied under the lock. The possibly long finalized
// list is flattened only after the lock is released.
DiarizerSpeaker::Snapshot DiarizerSpeaker::snapshot() const {
    Snapshot frozen;
    DiarizerSegmentList::Shared shared;
    {
        Lock lock(mutex_);
        frozen.name = name_;
        frozen.index = index_;
        frozen.tentativeSegments = tentative_;
        shared = finalized_.shared();
    }
    frozen.finalizedSegments = shared.toVector();
    return frozen;
}

void DiarizerSpeaker::appendTentative(DiarizerSegment segment) {
    Lock lock(mutex_);
    tentative_.push_back(std::move(segment));
}

void DiarizerSpeaker::appendFinalized(DiarizerSegment segment) {
    Lock lock(mutex_);
    finalized_.push_back(std::move(segment));
}

void DiarizerSpeaker::append(DiarizerSegment segment) {
    Lock lock(mutex_);
    if (segment.isFinalized)
        finalized_.push_back(std::move(segment));
    else
        tentative_.push_back(std::move(segment));
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastTentative() {
    Lock lock(mutex_);
    return popBack(tentative_);
}

// Popping from an empty tail copies the last sealed block back into the tail first, so readers
// holding that block are unaffected.
std::optional<DiarizerSegment> DiarizerSpeaker::popLastFinalized() {
    Lock lock(mutex_);
    return finalized_.pop_back();
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLast(bool finalized) {
    Lock lock(mutex_);
    return finalized ? finalized_.pop_back() : popBack(tentative_);
}

// The caller must hold mutex_. It prefers the tentative list, which matches lastLocked(), so the
// segment popped is the one lastLocked() would point to.
std::optional<DiarizerSegment> DiarizerSpeaker::popLastLocked() {
    return tentative_.empty() ? finalized_.pop_back() : popBack(tentative_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastSegment() {
    Lock lock(mutex_);
    return popLastLocked();
}

// lastSegment() takes and releases the lock, and the predicate then runs with no lock held.
// Re-locking and comparing ids makes sure nothing is popped if another thread replaced or removed
// that last segment in the meantime, or if the lists became empty.
std::optional<DiarizerSegment> DiarizerSpeaker::popLastSegment(
    const std::function<bool(const DiarizerSegment&)>& shouldPop) {
    auto last = lastSegment();
    if (!last || !shouldPop(*last)) return std::nullopt;
    Lock lock(mutex_);
    // Only the segment the predicate saw may go.
    const auto* now = lastLocked();
    if (!now || now->id() != last->id()) return std::nullopt;
    return popLastLocked();
}

}  // namespace auralith
