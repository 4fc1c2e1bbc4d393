/*
 * Turns a stream of audio into the model inputs of the LS-EEND diarizer. Samples, resampled when
 * needed, collect in one StreamingChunkQueue. processPendingAudio takes every whole audio chunk
 * with its context, computes log-mel frames, subtracts each mel bin's running mean and pushes the
 * frames into a second queue. nextInput pops one padded mel window, pairs it with a slice of the
 * decoder mask and writes both into the single LSEENDInput. The members read or written here are
 * guarded by lock_, and snapshot, restore and reset copy, replace or clear them together.
 */
#include "Auralith/diarization/lseend/LSEENDFeatureProvider.h"

#include <algorithm>

namespace auralith {

// ---- StreamingChunkQueue

StreamingChunkQueue::StreamingChunkQueue(std::int64_t chunkFrames, std::int64_t leftContextFrames,
                                         std::int64_t rightContextFrames, std::int64_t stride)
    : stride(stride),
      contextFloats((leftContextFrames + rightContextFrames) * stride),
      chunkFloats(chunkFrames * stride),
      paddedChunkFloats(chunkFrames * stride + (leftContextFrames + rightContextFrames) * stride),
      leftContextFloats(leftContextFrames * stride) {
    buffer.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, 2 * paddedChunkFloats)));
    // The buffer holds a consumed prefix up to head, then unconsumed floats; it starts with
    // leftContextFloats zeros so the first window has silent left context.
    buffer.assign(static_cast<std::size_t>(std::max<std::int64_t>(0, leftContextFloats)), 0.0f);
}

// Erasing here, or reallocation in insert, moves the data, so any span returned by popChunk or
// popAvailableChunks is invalid after the next append.
void StreamingChunkQueue::makeRoom(std::int64_t adding) {
    // Only when the buffer would have to grow is the consumed prefix dropped,
    // so steady streaming moves memory now and then, not on every append.
    if (static_cast<std::int64_t>(buffer.capacity()) < static_cast<std::int64_t>(buffer.size()) + adding &&
        head > 0) {
        buffer.erase(buffer.begin(), buffer.begin() + head);
        head = 0;
    }
}

void StreamingChunkQueue::append(std::span<const float> floats) {
    makeRoom(static_cast<std::int64_t>(floats.size()));
    buffer.insert(buffer.end(), floats.begin(), floats.end());
}

void StreamingChunkQueue::append(float value, std::int64_t n) {
    if (n <= 0) return;
    makeRoom(n);
    buffer.insert(buffer.end(), static_cast<std::size_t>(n), value);
}

std::optional<std::span<const float>> StreamingChunkQueue::popChunk() {
    if (count() < paddedChunkFloats) return std::nullopt;
    // Example: with 10 chunk floats and 5 context floats the window is 15 floats but head moves
    // only 10, so the last 5 are read again as context of the next window.
    std::span<const float> slice(buffer.data() + head, static_cast<std::size_t>(paddedChunkFloats));
    head += chunkFloats;
    return slice;
}

std::optional<std::span<const float>> StreamingChunkQueue::popAvailableChunks() {
    if (count() < paddedChunkFloats) return std::nullopt;
    // k is the number of whole chunks after the context: count 37, chunk 10 and context 5 give k =
    // 3, a 35-float slice, and 7 floats left. The max keeps k at least 1.
    const std::int64_t k = std::max<std::int64_t>(1, (count() - contextFloats) / chunkFloats);
    std::span<const float> slice(buffer.data() + head, static_cast<std::size_t>(k * chunkFloats + contextFloats));
    head += k * chunkFloats;
    return slice;
}

std::int64_t StreamingChunkQueue::availableChunks() const {
    // A zero chunk size would divide by zero, so it reports no chunks.
    if (chunkFloats <= 0) return 0;
    return std::max<std::int64_t>(0, (count() - contextFloats) / chunkFloats);
}

void StreamingChunkQueue::reset() {
    head = 0;
    buffer.clear();
    // Re-seeds the left-context zeros exactly as the constructor does.
    buffer.insert(buffer.end(), static_cast<std::size_t>(std::max<std::int64_t>(0, leftContextFloats)), 0.0f);
}

// ---- LSEENDFeatureProvider

AudioMelSpectrogram::Settings LSEENDFeatureProvider::melSettings(const LSEENDMetadata& m) {
    AudioMelSpectrogram::Settings s;
    s.sampleRate = static_cast<int>(m.sampleRate);
    s.nMels = static_cast<int>(m.nMels);
    s.nFFT = static_cast<int>(m.nFFT());
    s.hopLength = static_cast<int>(m.hopLength);
    s.winLength = static_cast<int>(m.winLength);
    s.padTo = 1;
    s.logFloorMode = AudioMelSpectrogram::LogFloorMode::clamped;
    s.windowPeriodic = true;
    s.preemph = 0;
    s.logFloor = 1e-10f;
    return s;
}

LSEENDFeatureProvider::LSEENDFeatureProvider(const LSEENDMetadata& metadata)
    : metadata_(metadata),
      melSpectrogram_(melSettings(metadata)),
      converter_(AudioConverter::withSampleRate(static_cast<double>(metadata.sampleRate))),
      flushSampleCount_(metadata.hopLength * (metadata.contextSize + metadata.convDelay * metadata.subsampling) +
                        metadata.nFFT() / 2),
      chunkFrames_(metadata.chunkSize),
      nMels_(metadata.nMels) {
    // flushSampleCount_ is hopLength · (contextSize + convDelay · subsampling) samples plus half
    // an FFT of zeros. The mask has chunkSize + convDelay entries with the first convDelay zero;
    // chunkSize 4 and convDelay 2 give 0,0,1,1,1,1.
    decoderMask_.assign(static_cast<std::size_t>(metadata.chunkSize + metadata.convDelay), 1.0f);
    std::fill_n(decoderMask_.begin(), metadata.convDelay, 0.0f);
}

platform::Result<std::unique_ptr<LSEENDFeatureProvider>> LSEENDFeatureProvider::make(
    const LSEENDMetadata& metadata, std::optional<Snapshot> snapshot) {
    if (auto valid = metadata.validate(); !valid) return platform::fail(valid.error());
    std::unique_ptr<LSEENDFeatureProvider> p(new LSEENDFeatureProvider(metadata));
    const auto& m = metadata;
    // Metadata is validated before construction; a snapshot replaces the queues and the
    // running-mean statistics wholesale and hands its model state to LSEENDInput::make.
    if (snapshot) {
        p->audioQueue_ = std::move(snapshot->audioQueue);
        p->melQueue_ = std::move(snapshot->melQueue);
        p->cmnMean_ = std::move(snapshot->cmnMean);
        p->cmnCount_ = snapshot->cmnCount;
        p->decoderMaskEnd_ = snapshot->decoderMaskEnd;
        auto input = LSEENDInput::make(m, std::move(snapshot->state));
        if (!input) return platform::fail(input.error());
        p->input_ = std::move(*input);
    } else {
        const std::int64_t nFFT = m.nFFT();
        // An audio chunk is hopLength · subsampling · chunkSize samples with nFFT/2 on the left
        // and nFFT/2 − hopLength on the right. A mel window is subsampling · chunkSize frames with
        // contextSize frames on the left and contextSize − subsampling + 1 on the right, each
        // frame nMels floats.
        p->audioQueue_ = StreamingChunkQueue(m.hopLength * m.subsampling * m.chunkSize, nFFT / 2,
                                             nFFT / 2 - m.hopLength, 1);
        p->melQueue_ = StreamingChunkQueue(m.subsampling * m.chunkSize, m.contextSize,
                                           m.contextSize - m.subsampling + 1, m.nMels);
        p->cmnMean_.assign(static_cast<std::size_t>(m.nMels), 0.0f);
        auto input = LSEENDInput::make(m);
        if (!input) return platform::fail(input.error());
        p->input_ = std::move(*input);
    }
    return p;
}

platform::Status LSEENDFeatureProvider::appendAudio(std::span<const float> samples,
                                                    std::optional<double> sourceSampleRate, bool processNow) {
    // Conversion needs none of the front end's state, so it runs unlocked.
    std::vector<float> converted;
    // Resampling runs only for non-empty input with a given rate that differs from the model's;
    // otherwise samples are queued as they are. With processNow false the audio waits until
    // nextInput or flush(true) processes it.
    const bool resample = sourceSampleRate && !samples.empty() &&
                          *sourceSampleRate != static_cast<double>(metadata_.sampleRate);
    if (resample) {
        auto out = converter_.resample(samples, *sourceSampleRate, static_cast<double>(metadata_.sampleRate));
        if (!out) return platform::fail(out.error());
        converted = std::move(*out);
    }
    std::lock_guard guard(lock_);
    audioQueue_.append(resample ? std::span<const float>(converted) : samples);
    if (processNow) processPendingAudio();
    return platform::ok();
}

platform::Result<std::int64_t> LSEENDFeatureProvider::appendAudioFile(const std::filesystem::path& path) {
    auto samples = converter_.resampleAudioFile(path);
    if (!samples) return platform::fail(samples.error());
    std::lock_guard guard(lock_);
    audioQueue_.append(*samples);
    processPendingAudio();
    // Returns the number of samples resampleAudioFile produced, which are all queued and
    // processed.
    return static_cast<std::int64_t>(samples->size());
}

// Callers must hold lock_. Every whole audio chunk is turned into mel frames in one call.
void LSEENDFeatureProvider::processPendingAudio() {
    auto audio = audioQueue_.popAvailableChunks();
    if (!audio) return;
    auto mel = melSpectrogram_.computeFlat(*audio, AudioMelSpectrogram::PaddingMode::prePadded);
    const std::int64_t frames = mel.frameCount;
    float* values = mel.features.data();
    for (std::int64_t f = 0; f < frames; ++f) {
        float* frame = values + f * nMels_;
        ++cmnCount_;
        const float count = static_cast<float>(cmnCount_);
        for (std::int64_t b = 0; b < nMels_; ++b) {
            const float v = frame[b] * kLog10Scale;
            float& mean = cmnMean_[static_cast<std::size_t>(b)];
            // Running mean that includes the current frame: bin values 2 then 4 give means 2 then
            // 3 and outputs 0 then 1.
            mean = mean + (v - mean) / count;
            frame[b] = v - mean;
        }
    }
    melQueue_.append(std::span<const float>(values, static_cast<std::size_t>(frames * nMels_)));
}

void LSEENDFeatureProvider::flush(bool process) {
    std::lock_guard guard(lock_);
    audioQueue_.append(0.0f, flushSampleCount_);
    // Pads so the samples after the context form whole chunks: context 5, chunk 10 and 42 floats
    // give r = 7, then 3 more zeros, 45 floats and exactly 4 chunks. Once processed, the padding
    // zeros also enter the running mean.
    const std::int64_t r = std::max<std::int64_t>(0, audioQueue_.count() - audioQueue_.contextFloats) %
                           audioQueue_.chunkFloats;
    if (r > 0) audioQueue_.append(0.0f, audioQueue_.chunkFloats - r);
    if (process) processPendingAudio();
}

platform::Result<LSEENDInput*> LSEENDFeatureProvider::nextInput(std::int64_t* availableBefore) {
    std::lock_guard guard(lock_);
    processPendingAudio();
    // Counted after pending audio is processed, so it includes the window about to be popped.
    if (availableBefore) *availableBefore = melQueue_.availableChunks();
    auto window = melQueue_.popChunk();
    // Not having a full window is a success with a null pointer, so callers must check for null.
    if (!window) return nullptr;
    const auto maskCount = static_cast<std::int64_t>(decoderMask_.size());
    // The mask slice slides by chunkFrames_ until it reaches the end: with mask 0,0,1,1,1,1 and
    // chunk 4 the first call takes entries 0–3 and passes 2 as the last argument; later calls take
    // entries 2–5 and pass 0.
    const std::int64_t end = std::min(maskCount, decoderMaskEnd_ + chunkFrames_);
    const std::int64_t start = end - chunkFrames_;
    decoderMaskEnd_ = end;
    const std::span<const float> mask(decoderMask_.data() + start, static_cast<std::size_t>(chunkFrames_));
    if (auto updated = input_->update(*window, mask, std::min(chunkFrames_, maskCount - end)); !updated)
        return platform::fail(updated.error());
    // The same LSEENDInput, owned by the provider, is returned every time and is overwritten by
    // the next update.
    return input_.get();
}

platform::Result<LSEENDFeatureProvider::Snapshot> LSEENDFeatureProvider::snapshot() const {
    std::lock_guard guard(lock_);
    // Model state is deep-copied and that copy can fail; the queues and the running-mean
    // statistics are copied by value.
    auto state = input_->state().deepCopy();
    if (!state) return platform::fail(state.error());
    return Snapshot{std::move(*state), melQueue_, audioQueue_, cmnMean_, cmnCount_, decoderMaskEnd_};
}

void LSEENDFeatureProvider::restore(Snapshot snapshot, bool keepModelState) {
    std::lock_guard guard(lock_);
    // With keepModelState the current model state stays and only the front end rewinds to the
    // snapshot.
    if (!keepModelState) input_->setState(std::move(snapshot.state));
    melQueue_ = std::move(snapshot.melQueue);
    audioQueue_ = std::move(snapshot.audioQueue);
    cmnMean_ = std::move(snapshot.cmnMean);
    cmnCount_ = snapshot.cmnCount;
    decoderMaskEnd_ = snapshot.decoderMaskEnd;
}

void LSEENDFeatureProvider::reset() {
    std::lock_guard guard(lock_);
    // Running-mean statistics and the mask position start over, the queues are re-seeded with
    // left-context zeros and the model state is reset.
    std::fill(cmnMean_.begin(), cmnMean_.end(), 0.0f);
    cmnCount_ = 0;
    decoderMaskEnd_ = 0;
    audioQueue_.reset();
    melQueue_.reset();
    input_->resetState();
}

std::int64_t LSEENDFeatureProvider::availableChunkCount() const {
    std::lock_guard guard(lock_);
    // Unlike nextInput, this does not process pending audio first, so it can be lower than the
    // availableBefore that nextInput reports.
    return melQueue_.availableChunks();
}

}  // namespace auralith
