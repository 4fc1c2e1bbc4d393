/*
 * Implements the test double. mutex_ guards the recorded state, and a separate handlerMutex_ is
 * held only while an event reaches the handler. speak() queues utterances, and the front of the
 * queue is the current one. Events reach the handler only when the test calls finishCurrent,
 * failCurrent, send or stopSpeaking; nothing runs on its own. write() replays a scripted list of
 * results, or while writes are held it stores the handler for the test to drive.
 */
#include "platform/speechsynth/testing/FakeSpeechSynthesizer.h"

#include <iterator>

namespace platform {

FakeSpeechSynthesizer::FakeSpeechSynthesizer()
    : FakeSpeechSynthesizer({{"gmw/en-US", "English (America)", "en-US"},
                             {"gmw/en", "English (Great Britain)", "en-GB"},
                             {"roa/fr", "French (France)", "fr-FR"}},
                            "en-US") {}

FakeSpeechSynthesizer::FakeSpeechSynthesizer(std::vector<SpeechVoice> voices, std::string languageCode)
    : voices_(std::move(voices)), language_(std::move(languageCode)) {
    // Until the test scripts something, a write yields only the empty end buffer.
    scriptWrite({});
}

std::vector<SpeechVoice> FakeSpeechSynthesizer::voices() {
    std::lock_guard lock(mutex_);
    return voices_;
}

std::string FakeSpeechSynthesizer::currentLanguageCode() const {
    std::lock_guard lock(mutex_);
    return language_;
}

void FakeSpeechSynthesizer::setEventHandler(EventHandler handler) {
    std::lock_guard lock(handlerMutex_);
    handler_ = std::move(handler);
}

UtteranceID FakeSpeechSynthesizer::speak(SpeechUtterance utterance) {
    std::lock_guard lock(mutex_);
    // nextId_ starts at 0 and is pre-incremented, so ids run 1, 2, 3.
    Spoken s{++nextId_, std::move(utterance)};
    // spoken_ keeps the whole history, while queue_ loses entries as they finish or are cancelled.
    spoken_.push_back(s);
    queue_.push_back(std::move(s));
    return nextId_;
}

void FakeSpeechSynthesizer::stopSpeaking() {
    std::vector<UtteranceID> cancelled;
    {
        // Ids are collected under the lock and events are delivered after it is released. A
        // handler that calls an accessor would otherwise block forever on the non-recursive
        // mutex_.
        std::lock_guard lock(mutex_);
        // Counted even when nothing was queued.
        ++stops_;
        for (auto& s : queue_) cancelled.push_back(s.id);
        queue_.clear();
        paused_ = false;
    }
    // Sends one cancelled event per queued utterance, oldest first, and none for an empty queue.
    for (auto id : cancelled) deliver({SpeechEvent::Kind::cancelled, id, {}});
}

bool FakeSpeechSynthesizer::pauseSpeaking() {
    std::lock_guard lock(mutex_);
    // Pausing needs a queued utterance and is refused a second time.
    if (queue_.empty() || paused_) return false;
    paused_ = true;
    return true;
}

bool FakeSpeechSynthesizer::continueSpeaking() {
    std::lock_guard lock(mutex_);
    if (!paused_) return false;
    paused_ = false;
    return true;
}

bool FakeSpeechSynthesizer::isSpeaking() const {
    std::lock_guard lock(mutex_);
    return !queue_.empty();
}

bool FakeSpeechSynthesizer::isPaused() const {
    std::lock_guard lock(mutex_);
    return paused_;
}

void FakeSpeechSynthesizer::write(SpeechUtterance utterance, BufferHandler onBuffer, std::stop_token stop) {
    std::vector<Result<PcmBuffer>> steps;
    {
        std::lock_guard lock(mutex_);
        written_.push_back(std::move(utterance));
        // A token already stopped gets only the cancellation, held or not, but the utterance is
        // still recorded in written_.
        if (stop.stop_requested()) {
            steps.push_back(fail(Error::cancelled()));
        } else if (holdWrites_) {
            heldWrites_.push_back(onBuffer);
            // A default token cannot be stopped, so no callback is registered for it. The
            // stop_callback runs on the thread that calls request_stop, and it stays in heldStops_
            // for the fake's lifetime.
            if (stop.stop_possible())
                heldStops_.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
                    stop, std::function<void()>([onBuffer] { onBuffer(fail(Error::cancelled())); })));
            return;
        } else {
            // Copied, so every write replays the same script. The handler runs after the lock is
            // released, so it may call back into the fake.
            steps = writeSteps_;
        }
    }
    for (auto& step : steps) onBuffer(std::move(step));
}

std::vector<FakeSpeechSynthesizer::Spoken> FakeSpeechSynthesizer::spoken() const {
    std::lock_guard lock(mutex_);
    return spoken_;
}

std::optional<FakeSpeechSynthesizer::Spoken> FakeSpeechSynthesizer::current() const {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    return queue_.front();
}

std::vector<SpeechUtterance> FakeSpeechSynthesizer::written() const {
    std::lock_guard lock(mutex_);
    return written_;
}

int FakeSpeechSynthesizer::stopCount() const {
    std::lock_guard lock(mutex_);
    return stops_;
}

bool FakeSpeechSynthesizer::finishCurrent() { return endCurrent({SpeechEvent::Kind::finished, 0, {}}); }

bool FakeSpeechSynthesizer::failCurrent(Error error) {
    return endCurrent({SpeechEvent::Kind::failed, 0, {}, std::move(error)});
}

// finishCurrent and failCurrent pass 0 as the id, and it is filled in here from the front of the
// queue. A pause carries over to the next utterance and is cleared only once the queue empties.
bool FakeSpeechSynthesizer::endCurrent(SpeechEvent end) {
    UtteranceID id = 0;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return false;
        id = queue_.front().id;
        queue_.pop_front();
        if (queue_.empty()) paused_ = false;
    }
    end.utterance = id;
    deliver(end);
    return true;
}

void FakeSpeechSynthesizer::send(SpeechEvent event) { deliver(event); }

void FakeSpeechSynthesizer::scriptWrite(std::vector<PcmBuffer> buffers, std::optional<Error> failure) {
    std::vector<Result<PcmBuffer>> steps(std::make_move_iterator(buffers.begin()),
                                         std::make_move_iterator(buffers.end()));
    if (failure)
        steps.push_back(fail(std::move(*failure)));
    else
        steps.push_back(PcmBuffer(PcmFormat::int16(22050, 1), 0));
    scriptWriteSequence(std::move(steps));
}

void FakeSpeechSynthesizer::scriptWriteSequence(std::vector<Result<PcmBuffer>> steps) {
    std::lock_guard lock(mutex_);
    writeSteps_ = std::move(steps);
}

void FakeSpeechSynthesizer::holdWrites(bool hold) {
    std::lock_guard lock(mutex_);
    holdWrites_ = hold;
}

std::size_t FakeSpeechSynthesizer::heldWriteCount() const {
    std::lock_guard lock(mutex_);
    return heldWrites_.size();
}

SpeechSynthesizer::BufferHandler FakeSpeechSynthesizer::heldWrite(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return heldWrites_.at(index);
}

// The handler mutex is held through the call, so setEventHandler waits for a running handler to
// return.
void FakeSpeechSynthesizer::deliver(const SpeechEvent& e) {
    std::lock_guard lock(handlerMutex_);
    if (handler_) handler_(e);
}

}  // namespace platform
