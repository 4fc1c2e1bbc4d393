/*
 * Implements the commit layer: each public operation is a coroutine that takes a strong reference,
 * resumes on the strand and then calls a synchronous helper, so operations never overlap one
 * another. The helpers change committedText_, ghostText_, lastUpdateTime_ and the debounce handle
 * under mutex_. Each helper then builds an update snapshot and passes it to the callback with the
 * mutex released. A text without a mark replaces the ghost text and arms a timer on the strand;
 * when that timer runs, it commits the ghost text through commitGhostTextNow unless a later
 * operation cancelled it or the layer is gone.
 */
#include "Auralith/asr/streaming/PunctuationCommitLayer.h"

#include <cmath>

#include "platform/text/Unicode.h"

namespace auralith {

using platform::Task;
namespace text = platform::text;

namespace {

// True only when the character is non-empty and its first code point is whitespace or a newline;
// an empty view is never decoded.
bool isBlankCharacter(std::string_view character) {
    return !character.empty() && text::isWhitespaceOrNewline(text::decodeUtf8(character, 0).codePoint);
}

}  // namespace

platform::Result<std::shared_ptr<PunctuationCommitLayer>> PunctuationCommitLayer::create(
    double debounceTimeout, std::set<std::string> punctuationMarks, bool commitOnTimeout, platform::Executor& executor,
    const platform::Clock& clock) {
    // The timer counts whole nanoseconds in a signed 64-bit clock.
    constexpr double kMaxSeconds = 9.2e9;
    // NaN fails isfinite before the comparisons, which would all be false for it. Example: 9.2e9 s
    // is 9.2e18 ns, just below the int64 maximum of about 9.22e18, so the cast in scheduleDebounce
    // stays in range, while 1e12 is refused.
    if (!std::isfinite(debounceTimeout) || debounceTimeout < 0 || debounceTimeout >= kMaxSeconds)
        return platform::fail(platform::Error::make(
            "PunctuationCommitLayer", 1, "invalidDebounceTimeout",
            "The debounce timeout must be a finite number of seconds, zero or more, that the clock can count"));
    // The layer must be owned by a shared_ptr, because the coroutines call shared_from_this and
    // the timer uses weak_from_this; make_shared cannot reach the private constructor.
    return std::shared_ptr<PunctuationCommitLayer>(new PunctuationCommitLayer(
        debounceTimeout, std::move(punctuationMarks), commitOnTimeout, executor, clock));
}

PunctuationCommitLayer::PunctuationCommitLayer(double debounceTimeout, std::set<std::string> punctuationMarks,
                                               bool commitOnTimeout, platform::Executor& executor,
                                               const platform::Clock& clock)
    : debounceTimeout_(debounceTimeout),
      punctuationMarks_(std::move(punctuationMarks)),
      commitOnTimeout_(commitOnTimeout),
      clock_(clock),
      strand_(executor),
      lastUpdateTime_(clock.now()) {}

// Cancels a pending debounce timer when the last owner lets go.
PunctuationCommitLayer::~PunctuationCommitLayer() { debounceTask_.cancel(); }

void PunctuationCommitLayer::setUpdateCallback(UpdateCallback callback) {
    std::lock_guard lock(mutex_);
    updateCallback_ = std::move(callback);
}

std::string PunctuationCommitLayer::committedText() const {
    std::lock_guard lock(mutex_);
    return committedText_;
}

std::string PunctuationCommitLayer::ghostText() const {
    std::lock_guard lock(mutex_);
    return ghostText_;
}

platform::Date PunctuationCommitLayer::lastUpdateTime() const {
    std::lock_guard lock(mutex_);
    return lastUpdateTime_;
}

bool PunctuationCommitLayer::hasDebounceTask() const {
    std::lock_guard lock(mutex_);
    return debounceTask_.active();
}

// Copies both texts under one lock, so committedText, ghostText and totalText in the update always
// agree; the timestamp is the clock's current time.
CommitLayerUpdate PunctuationCommitLayer::makeUpdate(std::optional<CommitReason> reason) const {
    std::lock_guard lock(mutex_);
    return CommitLayerUpdate{committedText_, ghostText_, committedText_ + ghostText_, std::move(reason), clock_.now()};
}

// Copies the callback under the lock and calls it after releasing the lock, so a callback that
// reads the snapshots or replaces itself does not block on mutex_.
void PunctuationCommitLayer::deliver(const CommitLayerUpdate& update) {
    UpdateCallback callback;
    {
        std::lock_guard lock(mutex_);
        callback = updateCallback_;
    }
    if (callback) callback(update);
}

// Clearing the handle after cancelling makes hasDebounceTask report false until a new timer is
// scheduled.
void PunctuationCommitLayer::cancelDebounce() {
    std::lock_guard lock(mutex_);
    debounceTask_.cancel();
    debounceTask_ = {};
}

// The input stands for the whole uncommitted hypothesis and is never compared with committed text.
// Example: with "One. Two? Three", the last mark is "?", the committed text gains "One. Two? " and
// the ghost text becomes "Three".
CommitLayerUpdate PunctuationCommitLayer::processTextNow(const std::string& input) {
    // Any new text cancels the pending timer, with or without a mark; only the branch without a
    // mark arms a new one.
    cancelDebounce();
    {
        std::lock_guard lock(mutex_);
        lastUpdateTime_ = clock_.now();
    }
    const auto bounds = text::graphemeBoundaries(input);
    // The last mark: scan the characters backwards.
    std::optional<std::size_t> markIndex;
    // Walks the character indices from last to first. bounds holds each character's start offset
    // followed by the end offset, so bounds[i + 1] - bounds[i] is the byte length of character i.
    for (std::size_t i = bounds.size() - 1; i-- > 0;) {
        if (punctuationMarks_.count(input.substr(bounds[i], bounds[i + 1] - bounds[i]))) {
            markIndex = i;
            break;
        }
    }
    // With no mark, the whole input becomes the ghost text and the committed text is left as it
    // is.
    if (!markIndex) {
        {
            std::lock_guard lock(mutex_);
            ghostText_ = input;
        }
        // Armed before the update is built, so hasDebounceTask is already true when the caller
        // sees the result.
        scheduleDebounce();
        auto update = makeUpdate(std::nullopt);
        deliver(update);
        return update;
    }
    // Skips the blanks right after the mark; they stay in the committed text as the separator.
    // Example: "Wow!\t \tyes" gives the separator "\t \t" and the ghost text "yes".
    const std::size_t afterMark = bounds[*markIndex + 1];
    std::size_t q = *markIndex + 1;
    while (q + 1 < bounds.size() && isBlankCharacter(std::string_view(input).substr(bounds[q], bounds[q + 1] - bounds[q])))
        ++q;
    const std::size_t ghostStart = bounds[q];
    std::string separator = input.substr(afterMark, ghostStart - afterMark);
    // With no blank after the mark, one space is inserted: "3.5 kg" commits "3. " and leaves "5
    // kg", and "Hello." commits "Hello. ".
    if (separator.empty()) separator.push_back(' ');
    {
        std::lock_guard lock(mutex_);
        // Appends to the committed text rather than replacing it, so marks from earlier calls stay
        // committed.
        committedText_.append(input, 0, afterMark);
        committedText_ += separator;
        ghostText_ = input.substr(ghostStart);
    }
    // The reason carries the mark's own bytes. No timer is armed in this branch, even when ghost
    // text remains.
    auto update = makeUpdate(CommitReason::punctuation(input.substr(bounds[*markIndex], afterMark - bounds[*markIndex])));
    deliver(update);
    return update;
}

// Adds one space unless the committed text already ends with a blank, so "Hello. " + "Bye" gives
// "Hello. Bye" and "Hello" + "Bye" gives "Hello Bye". Does nothing when the ghost text is empty.
// It takes mutex_ itself, so callers must not hold it.
void PunctuationCommitLayer::appendGhostToCommitted() {
    std::lock_guard lock(mutex_);
    if (ghostText_.empty()) return;
    if (!committedText_.empty()) {
        const auto bounds = text::graphemeBoundaries(committedText_);
        // bounds ends with the end offset, so size() - 2 is the start of the last character.
        const std::size_t lastStart = bounds[bounds.size() - 2];
        if (!isBlankCharacter(std::string_view(committedText_).substr(lastStart))) committedText_ += ' ';
    }
    committedText_ += ghostText_;
    ghostText_.clear();
}

// Unlike commitGhostTextNow, this always delivers an update with its reason, even when there was
// no ghost text, and it refreshes lastUpdateTime_.
CommitLayerUpdate PunctuationCommitLayer::commitWithReason(CommitReason reason) {
    cancelDebounce();
    {
        std::lock_guard lock(mutex_);
        lastUpdateTime_ = clock_.now();
    }
    appendGhostToCommitted();
    auto update = makeUpdate(std::move(reason));
    deliver(update);
    return update;
}

// Reached from commitGhostText and from the debounce timer. With no ghost text it returns without
// an update; it neither cancels the timer nor touches lastUpdateTime_.
void PunctuationCommitLayer::commitGhostTextNow(const CommitReason& reason) {
    {
        std::lock_guard lock(mutex_);
        // The check and the append take the lock separately; both run on the strand, so no other
        // operation changes the ghost text in between.
        if (ghostText_.empty()) return;
    }
    appendGhostToCommitted();
    deliver(makeUpdate(reason));
}

void PunctuationCommitLayer::scheduleDebounce() {
    cancelDebounce();
    // Example: a 1.0 s timeout becomes 1,000,000,000 ns, and a zero timeout posts with no delay.
    const auto delay = std::chrono::nanoseconds(static_cast<std::int64_t>(debounceTimeout_ * 1e9));
    // The closure captures only this flag and a weak pointer; a strong capture would keep the
    // layer alive until the timer ran.
    const bool commit = commitOnTimeout_;
    std::weak_ptr<PunctuationCommitLayer> weak = weak_from_this();
    // The timer's turn comes on the strand, behind any operation already
    // queued; one that cancelled it meanwhile wins (the strand skips it).
    auto handle = strand_.postAfter(delay, [weak, commit] {
        auto layer = weak.lock();
        // The timer commits nothing when the layer has been released or committing on timeout is
        // off; the ghost text then waits for the next operation.
        if (!layer || !commit) return;
        layer->commitGhostTextNow(CommitReason::debounceTimeout());
    });
    std::lock_guard lock(mutex_);
    // cancelDebounce and hasDebounceTask work from this handle.
    debounceTask_ = handle;
}

// Every public coroutine first takes a strong reference so the layer lives until the operation
// ends, then resumes on the strand so it never overlaps another operation or the timer. The text
// is taken by value so it survives the suspension.
Task<CommitLayerUpdate> PunctuationCommitLayer::processText(std::string input) {
    auto keep = shared_from_this();
    co_await platform::resumeOn(strand_);
    co_return processTextNow(input);
}

Task<CommitLayerUpdate> PunctuationCommitLayer::commitEndOfUtterance() {
    auto keep = shared_from_this();
    co_await platform::resumeOn(strand_);
    co_return commitWithReason(CommitReason::endOfUtterance());
}

Task<CommitLayerUpdate> PunctuationCommitLayer::commitManual() {
    auto keep = shared_from_this();
    co_await platform::resumeOn(strand_);
    co_return commitWithReason(CommitReason::manualCommit());
}

Task<void> PunctuationCommitLayer::commitGhostText(CommitReason reason) {
    auto keep = shared_from_this();
    co_await platform::resumeOn(strand_);
    commitGhostTextNow(reason);
}

// Clears both texts and the timer but keeps the callback; the update has empty texts and no
// reason.
Task<void> PunctuationCommitLayer::reset() {
    auto keep = shared_from_this();
    co_await platform::resumeOn(strand_);
    cancelDebounce();
    {
        std::lock_guard lock(mutex_);
        committedText_.clear();
        ghostText_.clear();
        lastUpdateTime_ = clock_.now();
    }
    deliver(makeUpdate(std::nullopt));
}

}  // namespace auralith
