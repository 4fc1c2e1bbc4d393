#pragma once

// Splits a streaming recogniser's changing hypothesis into committed text,
// which only grows, and ghost text, the tail the next hypothesis may still
// rewrite. Text is committed at the last punctuation mark, after a quiet
// period (the debounce timer), on request, or at the end of an utterance;
// each change is returned and handed to the update callback.
//
// Operations run one at a time on the layer's strand. The debounce timer is
// a cancellable timer on the same executor holding only a weak reference to
// the layer: once the layer is released, a firing timer does nothing.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/runtime/Error.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Strand.h"
#include "platform/runtime/Task.h"
#include "platform/values/Date.h"

namespace auralith {

struct CommitReason {
    enum class Kind { punctuation, debounceTimeout, manualCommit, endOfUtterance };
    Kind kind = Kind::manualCommit;
    std::string mark;  // punctuation: the mark (one character)

    static CommitReason punctuation(std::string mark) { return {Kind::punctuation, std::move(mark)}; }
    static CommitReason debounceTimeout() { return {Kind::debounceTimeout, {}}; }
    static CommitReason manualCommit() { return {Kind::manualCommit, {}}; }
    static CommitReason endOfUtterance() { return {Kind::endOfUtterance, {}}; }
    friend bool operator==(const CommitReason&, const CommitReason&) = default;
};

struct CommitLayerUpdate {
    std::string committedText;
    std::string ghostText;
    std::string totalText;  // committedText + ghostText
    std::optional<CommitReason> lastCommitReason;
    platform::Date timestamp;
};

class PunctuationCommitLayer : public std::enable_shared_from_this<PunctuationCommitLayer> {
public:
    using UpdateCallback = std::function<void(const CommitLayerUpdate&)>;

    // Refuses a timeout that is negative, not finite or beyond the
    // nanosecond clock. Marks are characters (grapheme clusters). Timers run
    // on `executor`; timestamps come from `clock`, which must outlive the layer.
    static platform::Result<std::shared_ptr<PunctuationCommitLayer>> create(
        double debounceTimeout, std::set<std::string> punctuationMarks, bool commitOnTimeout,
        platform::Executor& executor, const platform::Clock& clock);
    ~PunctuationCommitLayer();

    // The whole text is uncommitted: committed up to and including its last
    // mark (plus the blanks after it, or one space), the rest becomes the
    // ghost text; without a mark it replaces the ghost text and starts the timer.
    platform::Task<CommitLayerUpdate> processText(std::string text);
    platform::Task<CommitLayerUpdate> commitEndOfUtterance();
    platform::Task<CommitLayerUpdate> commitManual();
    platform::Task<void> reset();
    void setUpdateCallback(UpdateCallback callback);
    // Commits the ghost text with `reason`; nothing at all when it is empty.
    platform::Task<void> commitGhostText(CommitReason reason);

    double debounceTimeout() const { return debounceTimeout_; }
    const std::set<std::string>& punctuationMarks() const { return punctuationMarks_; }
    bool commitOnTimeout() const { return commitOnTimeout_; }
    // Snapshots for readers on other threads.
    std::string committedText() const;
    std::string ghostText() const;
    platform::Date lastUpdateTime() const;
    // A debounce timer was started and not cancelled since (it may have fired).
    bool hasDebounceTask() const;

private:
    PunctuationCommitLayer(double debounceTimeout, std::set<std::string> punctuationMarks, bool commitOnTimeout,
                           platform::Executor& executor, const platform::Clock& clock);

    // On the strand.
    CommitLayerUpdate processTextNow(const std::string& text);
    CommitLayerUpdate commitWithReason(CommitReason reason);
    void appendGhostToCommitted();
    void scheduleDebounce();
    void cancelDebounce();
    void commitGhostTextNow(const CommitReason& reason);
    void deliver(const CommitLayerUpdate& update);
    CommitLayerUpdate makeUpdate(std::optional<CommitReason> reason) const;

    const double debounceTimeout_;
    const std::set<std::string> punctuationMarks_;
    const bool commitOnTimeout_;
    const platform::Clock& clock_;
    platform::Strand strand_;

    mutable std::mutex mutex_;  // what the readers see; never held across a call out
    std::string committedText_;
    std::string ghostText_;
    platform::Date lastUpdateTime_;
    platform::TimerHandle debounceTask_;
    UpdateCallback updateCallback_;
};

}  // namespace auralith
