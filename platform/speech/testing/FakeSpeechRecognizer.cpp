/*
 * Records each request's audio and each task, and runs result delivery on one worker thread the
 * constructor starts. deliver queues a job and numbers it with posted_. run executes jobs in
 * order, then raises handled_ and notifies, so a waiting emit or drain returns once handled_
 * reaches its number. mutex_ guards the task list and queueMutex_ the delivery queue. The
 * destructor sets stopping_, yet jobs already queued still run before the join.
 */
#include "platform/speech/testing/FakeSpeechRecognizer.h"

namespace platform {

void FakeSpeechRecognizer::Request::append(const PcmBuffer& buffer) {
    std::lock_guard lock(mutex_);
    ++buffers_;
    frames_ += buffer.frameLength();
    // A buffer reporting empty adds to the counts but leaves no mark.
    if (!buffer.empty()) marks_.push_back(buffer.sample(0, 0));
}

void FakeSpeechRecognizer::Request::endAudio() {
    std::lock_guard lock(mutex_);
    ended_ = true;
}

int FakeSpeechRecognizer::Request::appendedBuffers() const {
    std::lock_guard lock(mutex_);
    return buffers_;
}

std::uint64_t FakeSpeechRecognizer::Request::appendedFrames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

std::vector<float> FakeSpeechRecognizer::Request::marks() const {
    std::lock_guard lock(mutex_);
    return marks_;
}

bool FakeSpeechRecognizer::Request::audioEnded() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

SpeechTaskState FakeSpeechRecognizer::Task::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void FakeSpeechRecognizer::Task::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    // Only flags the task; no handler is called here.
    if (state_ != SpeechTaskState::completed) state_ = SpeechTaskState::canceling;
}

bool FakeSpeechRecognizer::Task::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void FakeSpeechRecognizer::Task::setState(SpeechTaskState s) {
    std::lock_guard lock(mutex_);
    state_ = s;
}

FakeSpeechRecognizer::FakeSpeechRecognizer(std::string locale, bool onDevice)
    : locale_(std::move(locale)), onDevice_(onDevice), thread_([this] { run(); }) {}

FakeSpeechRecognizer::~FakeSpeechRecognizer() {
    {
        std::lock_guard lock(queueMutex_);
        stopping_ = true;
    }
    queueChanged_.notify_all();
    thread_.join();
}

std::shared_ptr<SpeechAudioRequest> FakeSpeechRecognizer::makeRequest(SpeechRequestOptions options) {
    return std::make_shared<Request>(std::move(options));
}

std::shared_ptr<SpeechRecognitionTask> FakeSpeechRecognizer::recognitionTask(
    std::shared_ptr<SpeechAudioRequest> request, SpeechResultHandler handler) {
    auto task = std::make_shared<Task>();
    // A request of another type leaves `request` null; the task is still recorded and starts
    // running.
    task->request = std::dynamic_pointer_cast<Request>(request);
    task->handler = std::move(handler);
    std::lock_guard lock(mutex_);
    tasks_.push_back(task);
    return task;
}

int FakeSpeechRecognizer::taskCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(tasks_.size());
}

std::shared_ptr<FakeSpeechRecognizer::Task> FakeSpeechRecognizer::task(int index) const {
    std::lock_guard lock(mutex_);
    // Out of range gives null, and deliver then posts nothing and does not wait.
    if (index < 0 || index >= static_cast<int>(tasks_.size())) return nullptr;
    return tasks_[index];
}

std::shared_ptr<FakeSpeechRecognizer::Task> FakeSpeechRecognizer::lastTask() const {
    std::lock_guard lock(mutex_);
    return tasks_.empty() ? nullptr : tasks_.back();
}

void FakeSpeechRecognizer::emitResult(int index, const std::string& text, bool isFinal) {
    deliver(index, SpeechRecognitionResult{text, isFinal}, std::nullopt, true);
}

void FakeSpeechRecognizer::emitError(int index, Error error) {
    deliver(index, std::nullopt, std::move(error), true);
}

void FakeSpeechRecognizer::emitResultAndError(int index, const std::string& text, bool isFinal, Error error) {
    deliver(index, SpeechRecognitionResult{text, isFinal}, std::move(error), true);
}

void FakeSpeechRecognizer::emitResultLater(int index, const std::string& text, bool isFinal) {
    deliver(index, SpeechRecognitionResult{text, isFinal}, std::nullopt, false);
}

void FakeSpeechRecognizer::deliver(int index, std::optional<SpeechRecognitionResult> result,
                                       std::optional<Error> error, bool wait) {
    auto t = task(index);
    if (!t) return;
    std::uint64_t ticket;
    {
        std::lock_guard lock(queueMutex_);
        // The task completes before its handler runs, so the handler already sees completed.
        // Tickets start at 1.
        queue_.push_back([t, result = std::move(result), error = std::move(error)] {
            if ((result && result->isFinal) || error) t->setState(SpeechTaskState::completed);
            if (t->handler) t->handler(result, error);
        });
        ticket = ++posted_;
    }
    queueChanged_.notify_all();
    if (!wait) return;
    std::unique_lock lock(queueMutex_);
    // Called from a handler, this would wait on the very thread that must raise handled_, so it
    // would never return. emitResultLater does not wait.
    queueChanged_.wait(lock, [&] { return handled_ >= ticket; });
}

void FakeSpeechRecognizer::drain() {
    std::unique_lock lock(queueMutex_);
    // Jobs posted after this point are not waited for. With nothing posted, drain returns at once.
    std::uint64_t ticket = posted_;
    queueChanged_.wait(lock, [&] { return handled_ >= ticket; });
}

void FakeSpeechRecognizer::run() {
    std::unique_lock lock(queueMutex_);
    while (true) {
        queueChanged_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        // An empty queue here means stopping_ is set. Jobs still queued keep running after
        // stopping begins.
        if (queue_.empty()) return;
        auto job = std::move(queue_.front());
        queue_.pop_front();
        // Handlers run unlocked, so they can post further deliveries without blocking on
        // queueMutex_.
        lock.unlock();
        job();
        lock.lock();
        ++handled_;
        // Every waiter wakes and checks its own ticket.
        queueChanged_.notify_all();
    }
}

}  // namespace platform
