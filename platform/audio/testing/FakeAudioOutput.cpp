/*
 * A fake output stream records every scheduled buffer and holds it until the test completes it
 * with finishNext or finishAll, and a fake output opens such streams, counts the opens and can be
 * set to fail them. Each stream keeps its pending queue, history, played-frame count and playing
 * flag under one mutex. Completion callbacks always run after that lock is released, so a callback
 * may call back into the stream without blocking on the non-recursive mutex. A pending buffer ends
 * in one of two ways: as played, through finishNext while playing, or as stopped, when stop()
 * drops the queue.
 */
#include "platform/audio/AudioOutputStream.h"

#include "platform/audio/AudioError.h"
#include "platform/audio/testing/FakeAudioOutput.h"

namespace platform {

FakeAudioOutputStream::FakeAudioOutputStream(AudioOutputOptions options) : options_(std::move(options)) {}

PcmFormat FakeAudioOutputStream::format() const { return PcmFormat::float32(options_.sampleRate, options_.channels); }

Status FakeAudioOutputStream::schedule(PcmBuffer buffer, Completion completion) {
    // Only the sample rate and channel count are compared, and options_ is set only in the
    // constructor, so the check needs no lock; a rejected buffer is neither recorded nor queued.
    if (buffer.format().sampleRate != options_.sampleRate || buffer.format().channelCount != options_.channels)
        return fail(toError(AudioError::formatMismatch, buffer.format().description()));
    std::lock_guard lock(mutex_);
    // History keeps its own copy, so scheduledBuffers still lists the buffer after it is played or
    // dropped.
    history_.push_back(buffer);
    pending_.push_back({std::move(buffer), std::move(completion)});
    return ok();
}

Status FakeAudioOutputStream::play() {
    std::lock_guard lock(mutex_);
    playing_ = true;
    return ok();
}

void FakeAudioOutputStream::pause() {
    std::lock_guard lock(mutex_);
    playing_ = false;
}

void FakeAudioOutputStream::stop() {
    std::deque<Pending> dropped;
    {
        std::lock_guard lock(mutex_);
        playing_ = false;
        // The swap empties the queue under the lock; history_ and playedFrames_ stay as they were.
        dropped.swap(pending_);
    }
    for (auto& p : dropped)
        if (p.completion) p.completion(ScheduledBufferEnd::stopped);
}

bool FakeAudioOutputStream::isPlaying() const {
    std::lock_guard lock(mutex_);
    return playing_;
}

bool FakeAudioOutputStream::finishNext() {
    Pending done;
    {
        std::lock_guard lock(mutex_);
        // While paused, buffers stay queued and the call returns false, which is also what ends
        // finishAll's loop.
        if (!playing_ || pending_.empty()) return false;
        done = std::move(pending_.front());
        pending_.pop_front();
        // The frames are counted before the callback runs, so a callback that reads playedFrames
        // already sees this buffer.
        playedFrames_ += done.buffer.frameLength();
    }
    if (done.completion) done.completion(ScheduledBufferEnd::played);
    return true;
}

std::size_t FakeAudioOutputStream::finishAll() {
    std::size_t n = 0;
    while (finishNext()) ++n;
    return n;
}

std::size_t FakeAudioOutputStream::pendingCount() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

std::uint64_t FakeAudioOutputStream::playedFrames() const {
    std::lock_guard lock(mutex_);
    return playedFrames_;
}

std::vector<PcmBuffer> FakeAudioOutputStream::scheduledBuffers() const {
    std::lock_guard lock(mutex_);
    return history_;
}

Result<std::unique_ptr<AudioOutputStream>> FakeAudioOutput::openStream(AudioOutputOptions options) {
    std::lock_guard lock(mutex_);
    // Counting before the error check is what makes failed opens count too.
    ++opens_;
    // A failed open makes no stream, so lastStream keeps pointing at the previous one.
    if (openError_) return fail(*openError_);
    auto stream = std::make_unique<FakeAudioOutputStream>(std::move(options));
    // Only the raw pointer is kept here; the returned unique_ptr carries ownership to the caller.
    streams_.push_back(stream.get());
    return std::unique_ptr<AudioOutputStream>(std::move(stream));
}

void FakeAudioOutput::failOpenWith(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    openError_ = std::move(error);
}

std::vector<FakeAudioOutputStream*> FakeAudioOutput::streams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

FakeAudioOutputStream* FakeAudioOutput::lastStream() const {
    std::lock_guard lock(mutex_);
    return streams_.empty() ? nullptr : streams_.back();
}

int FakeAudioOutput::openCount() const {
    std::lock_guard lock(mutex_);
    return opens_;
}

}  // namespace platform
