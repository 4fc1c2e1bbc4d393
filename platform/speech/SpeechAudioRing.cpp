#include "platform/speech/SpeechAudioRing.h"

#include <algorithm>

namespace platform {

SpeechAudioRing::SpeechAudioRing(double seconds, std::size_t minimumFrames, double maxRate)
    : seconds_(seconds), minimumFrames_(minimumFrames) {
    ring_.reserve(std::max<std::size_t>(static_cast<std::size_t>(seconds * maxRate), minimumFrames));
    ring_.resize(std::max<std::size_t>(static_cast<std::size_t>(seconds * 48000), minimumFrames));
}

void SpeechAudioRing::write(const PcmBuffer& buffer) {
    const std::uint32_t frames = buffer.frameLength();
    const std::uint32_t channels = buffer.format().channelCount;
    if (frames == 0 || channels == 0) return;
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
        if (size_ == ring_.size()) {
            dropped_ += frames - f;
            return;
        }
        float sum = 0;
        for (std::uint32_t c = 0; c < channels; ++c) sum += buffer.sample(c, f);
        ring_[(head_ + size_) % ring_.size()] = sum / static_cast<float>(channels);
        ++size_;
    }
}

std::size_t SpeechAudioRing::read(float* out, std::size_t count) {
    const std::size_t taken = std::min(size_, count);
    for (std::size_t i = 0; i < taken; ++i) out[i] = ring_[(head_ + i) % ring_.size()];
    head_ = (head_ + taken) % ring_.size();
    size_ -= taken;
    return taken;
}

RingSpeechRequest::RingSpeechRequest(std::shared_ptr<RecognizerSignal> s, SpeechRequestOptions o, double seconds,
                                     std::size_t minimumFrames, double maxRate)
    : signal(std::move(s)), options(std::move(o)), ring(seconds, minimumFrames, maxRate) {}

void RingSpeechRequest::append(const PcmBuffer& buffer) {
    if (buffer.frameLength() == 0 || buffer.format().channelCount == 0) return;
    {
        std::lock_guard lock(signal->mutex);
        if (ended) return;
        ring.write(buffer);
    }
    signal->wake.notify_all();
}

void RingSpeechRequest::endAudio() {
    {
        std::lock_guard lock(signal->mutex);
        ended = true;
    }
    signal->wake.notify_all();
}

void QueuedSpeechTask::cancel() {
    auto s = signal.lock();
    if (!s) return;
    {
        std::lock_guard lock(s->mutex);
        if (state_.load() == SpeechTaskState::completed) return;
        cancelRequested = true;
        state_ = SpeechTaskState::canceling;
    }
    s->wake.notify_all();
}

}  // namespace platform
