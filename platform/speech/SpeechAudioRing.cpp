/*
 * Holds a request's audio as mono samples in a ring, resamples chunks taken from it, and runs the
 * queue a recogniser's own thread works through. RingSpeechRequest::append mixes audio into the
 * ring under the core's mutex and then wakes that thread. enqueue, endAudio and cancel follow the
 * same pattern: they change state under that mutex, then notify. cancelQueuedTasks empties the
 * queue and ends each remaining task with a cancellation error.
 */
#include "platform/speech/SpeechAudioRing.h"

#include <algorithm>

namespace platform {

SpeechAudioRing::SpeechAudioRing(double seconds, std::size_t minimumFrames, double maxRate)
    : seconds_(seconds), minimumFrames_(minimumFrames) {
    // Reserving for `seconds` at maxRate keeps the resize on the first write within capacity. For
    // example, 2 s at 96000 reserves 192000 floats.
    ring_.reserve(std::max<std::size_t>(static_cast<std::size_t>(seconds * maxRate), minimumFrames));
    // Until the first buffer arrives, the size assumes 48000 Hz, so 2 s gives 96000 frames.
    ring_.resize(std::max<std::size_t>(static_cast<std::size_t>(seconds * 48000), minimumFrames));
}

void SpeechAudioRing::write(const PcmBuffer& buffer) {
    const std::uint32_t frames = buffer.frameLength();
    const std::uint32_t channels = buffer.format().channelCount;
    if (frames == 0 || channels == 0) return;
    // Only the first non-empty buffer fixes the rate, and nothing has been written yet, so
    // shrinking loses no audio. For example, 2 s at 16000 gives 32000 frames, clamped to at least
    // minimumFrames.
    if (rate_ == 0) {
        rate_ = buffer.format().sampleRate;
        // Within the reserved capacity: no allocation here.
        ring_.resize(std::clamp<std::size_t>(static_cast<std::size_t>(seconds_ * rate_), minimumFrames_,
                                             ring_.capacity()));
    }
    if (buffer.format().sampleRate != rate_) {
        dropped_ += frames;  // a request keeps the rate it started with
        return;
    }
    for (std::uint32_t f = 0; f < frames; ++f) {
        // Unread samples are never overwritten. With 10 free frames, a 256-frame buffer keeps 10
        // and counts 246 as dropped.
        if (size_ == ring_.size()) {
            dropped_ += frames - f;
            return;
        }
        float sum = 0;
        for (std::uint32_t c = 0; c < channels; ++c) sum += buffer.sample(c, f);
        // Channels are averaged: a stereo frame of 0.4 and 0.2 stores 0.3. The write slot wraps
        // past the end of the vector.
        ring_[(head_ + size_) % ring_.size()] = sum / static_cast<float>(channels);
        ++size_;
    }
}

std::size_t SpeechAudioRing::read(float* out, std::size_t count) {
    // Returns fewer than `count` when less is held, or 0 on an empty ring. head_ wraps just as the
    // write slot does.
    const std::size_t taken = std::min(size_, count);
    for (std::size_t i = 0; i < taken; ++i) out[i] = ring_[(head_ + i) % ring_.size()];
    head_ = (head_ + taken) % ring_.size();
    size_ -= taken;
    return taken;
}

SpeechChunkResampler::SpeechChunkResampler(double outputRate, std::uint32_t chunkFrames)
    : outputRate_(outputRate), chunkFrames_(chunkFrames) {}

Status SpeechChunkResampler::prepare(double rate) {
    // The existing converter is kept while the rate matches. A different rate, or a converter
    // cleared by reset, builds a new one.
    if (converter_ && converter_->inputFormat().sampleRate == rate) return {};
    auto made = PcmConverter::make(PcmFormat::float32(rate, 1), PcmFormat::float32(outputRate_, 1), chunkFrames_,
                                   Resampler::Quality::high);
    if (!made) return fail(made.error());
    converter_.emplace(std::move(*made));
    input_ = PcmBuffer(converter_->inputFormat(), chunkFrames_);
    // Output has room for the converter's largest output from a full chunk, plus 1024 more frames.
    output_ = PcmBuffer(converter_->outputFormat(), converter_->maxOutputFrames(chunkFrames_) + 1024);
    return {};
}

// Requires a successful prepare and count at most chunkFrames. Clearing output first means
// output() holds only this chunk's result.
Status SpeechChunkResampler::convert(const float* samples, std::size_t count) {
    std::copy_n(samples, count, input_.floatChannel(0));
    input_.setFrameLength(static_cast<std::uint32_t>(count));
    output_.setFrameLength(0);
    return converter_->convert(input_, output_);
}

bool SpeechChunkResampler::flush() {
    if (!converter_) return false;
    // Cleared so output() holds only what the converter releases now.
    output_.setFrameLength(0);
    return static_cast<bool>(converter_->flush(output_));
}

void QueuedRecognizerCore::cancelQueuedTasks() {
    std::deque<std::shared_ptr<QueuedSpeechTask>> left;
    {
        std::lock_guard lock(mutex);
        // Handlers run after the lock is released. A handler that calls cancel or enqueue takes
        // the same non-recursive mutex and would otherwise block forever.
        left.swap(tasks);
    }
    for (auto& t : left) {
        t->state_ = SpeechTaskState::completed;
        if (t->handler) t->handler(std::nullopt, Error::cancelled());
    }
}

void QueuedRecognizerCore::stopThread() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    // join from the thread itself would throw std::system_error, so that case detaches instead.
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

std::shared_ptr<SpeechRecognitionTask> QueuedRecognizerCore::enqueue(const std::shared_ptr<QueuedRecognizerCore>& core,
                                                                     std::shared_ptr<SpeechAudioRequest> request,
                                                                     SpeechResultHandler handler) {
    auto task = std::make_shared<QueuedSpeechTask>();
    task->core = core;
    task->request = std::dynamic_pointer_cast<RingSpeechRequest>(request);
    task->handler = std::move(handler);
    // The cast yields null for other request types. A ring request made for another core also ends
    // here, with the handler called on the caller's thread before returning.
    if (!task->request || task->request->core != core) {
        // Not a request of this recogniser: nothing to recognise.
        task->state_ = SpeechTaskState::completed;
        if (task->handler)
            task->handler(std::nullopt, speechRecognizerError(SpeechRecognizerErrorCode::unsupportedAudio,
                                                              "the request belongs to another recogniser"));
        return task;
    }
    {
        std::lock_guard lock(core->mutex);
        core->tasks.push_back(task);
    }
    core->wake.notify_all();
    return task;
}

RingSpeechRequest::RingSpeechRequest(std::shared_ptr<QueuedRecognizerCore> c, SpeechRequestOptions o, double seconds,
                                     std::size_t minimumFrames, double maxRate)
    : core(std::move(c)), options(std::move(o)), ring(seconds, minimumFrames, maxRate) {}

void RingSpeechRequest::append(const PcmBuffer& buffer) {
    if (buffer.frameLength() == 0 || buffer.format().channelCount == 0) return;
    {
        std::lock_guard lock(core->mutex);
        // Audio appended after endAudio is discarded and not counted as dropped.
        if (ended) return;
        ring.write(buffer);
    }
    core->wake.notify_all();
}

void RingSpeechRequest::endAudio() {
    {
        std::lock_guard lock(core->mutex);
        ended = true;
    }
    core->wake.notify_all();
}

void QueuedSpeechTask::cancel() {
    auto c = core.lock();
    // Once the core is gone, cancel does nothing.
    if (!c) return;
    {
        std::lock_guard lock(c->mutex);
        // A completed task stays completed. Otherwise the flag is set under the lock, and the
        // recogniser's thread is woken to see it.
        if (state_.load() == SpeechTaskState::completed) return;
        cancelRequested = true;
        state_ = SpeechTaskState::canceling;
    }
    c->wake.notify_all();
}

}  // namespace platform
