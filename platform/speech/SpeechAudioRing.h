#pragma once

// The audio a recognition request holds until its recogniser takes it: the
// captured buffers mixed down to mono, at the rate of the first buffer, in a
// ring whose memory is reserved when the request is made, so that the audio
// thread's append allocates nothing. A buffer at another rate, or one that
// finds the ring full, is dropped and counted. Not synchronised: the
// request's owner guards it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <optional>

#include "platform/audio/PcmBuffer.h"
#include "platform/audio/PcmConverter.h"
#include "platform/speech/SpeechRecognizer.h"

namespace platform {

class SpeechAudioRing {
public:
    // The highest capture rate a ring is sized for without allocating once
    // audio flows (it holds `seconds` at the real rate).
    static constexpr double kMaxRate = 96000;

    // Room for `seconds` of audio at any capture rate up to `maxRate`, and
    // at least `minimumFrames`.
    SpeechAudioRing(double seconds, std::size_t minimumFrames, double maxRate = kMaxRate);

    // Mixes `buffer` down and keeps what fits.
    void write(const PcmBuffer& buffer);
    // Moves up to `count` of the oldest samples to `out`; returns how many.
    std::size_t read(float* out, std::size_t count);

    std::size_t size() const { return size_; }
    // The rate of the first buffer written; 0 before it.
    double rate() const { return rate_; }
    // Frames dropped so far.
    std::uint64_t dropped() const { return dropped_; }

private:
    std::vector<float> ring_;
    double seconds_;
    std::size_t minimumFrames_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    double rate_ = 0;
    std::uint64_t dropped_ = 0;
};

// Brings the mono chunks a recogniser takes from its ring to the rate its
// model hears. The converter and its buffers are made for the first chunk's
// rate, and again only when the rate changes.
class SpeechChunkResampler {
public:
    SpeechChunkResampler(double outputRate, std::uint32_t chunkFrames);

    // Readies a converter from `rate`; fails where there is none for it.
    Status prepare(double rate);
    // Converts `count` samples (at most chunkFrames) at the prepared rate
    // into output().
    Status convert(const float* samples, std::size_t count);
    // What the converter still holds, into output(); false where there is
    // no converter or it failed.
    bool flush();
    // The next chunk gets a fresh converter.
    void reset() { converter_.reset(); }
    const PcmBuffer& output() const { return output_; }

private:
    double outputRate_;
    std::uint32_t chunkFrames_;
    std::optional<PcmConverter> converter_;
    PcmBuffer input_;
    PcmBuffer output_;
};

struct QueuedSpeechTask;

// What a recogniser that runs its tasks one after another on a thread of its
// own shares with its requests and tasks: one lock over its state and its
// requests' rings, the wake-up of that thread, and the tasks it has to run.
// A recogniser's core derives from it and gives `run`.
struct QueuedRecognizerCore {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<QueuedSpeechTask>> tasks;  // started and not ended, oldest first
    bool stopping = false;
    std::thread thread;

    // Runs `core->run()` on the recogniser's thread, which keeps the core alive.
    template <class Core>
    static void startThread(const std::shared_ptr<Core>& core) {
        core->thread = std::thread([core] { core->run(); });
    }
    // Asks the thread to stop and waits for it, unless this is that thread:
    // a result handler may let go of the last owner, and the thread then
    // finishes on its own once the handler returns.
    void stopThread();
    // On the thread as it stops: the tasks still queued end with a cancellation.
    void cancelQueuedTasks();
    // On the thread, under `lock`, with a model held and no task to run:
    // waits until `due` holds (true), or until the model has been idle for
    // `releaseAfter` seconds since `lastHeard` (false: let it go). A model
    // that has heard nothing since it was loaded (a warm-up, a task
    // cancelled before speech) is idle at once.
    template <class Due>
    bool waitWhileModelIdle(std::unique_lock<std::mutex>& lock,
                            std::optional<std::chrono::steady_clock::time_point> lastHeard, double releaseAfter,
                            Due due) {
        const auto until = lastHeard ? *lastHeard + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                        std::chrono::duration<double>(releaseAfter))
                                     : std::chrono::steady_clock::now();
        return wake.wait_until(lock, until, due);
    }
    // A task for `request`, queued for the thread; a request of another
    // recogniser gives a task that has already ended, with why.
    static std::shared_ptr<SpeechRecognitionTask> enqueue(const std::shared_ptr<QueuedRecognizerCore>& core,
                                                         std::shared_ptr<SpeechAudioRequest> request,
                                                         SpeechResultHandler handler);
};

// A request whose audio waits in a ring for the recogniser's thread.
struct RingSpeechRequest : SpeechAudioRequest {
    RingSpeechRequest(std::shared_ptr<QueuedRecognizerCore> core, SpeechRequestOptions options, double seconds,
                      std::size_t minimumFrames, double maxRate = SpeechAudioRing::kMaxRate);
    void append(const PcmBuffer& buffer) override;
    void endAudio() override;

    const std::shared_ptr<QueuedRecognizerCore> core;
    const SpeechRequestOptions options;
    // Guarded by the core's mutex.
    SpeechAudioRing ring;
    bool ended = false;
};

// A task that the recogniser's thread runs; cancel asks it to stop.
struct QueuedSpeechTask : SpeechRecognitionTask {
    SpeechTaskState state() const override { return state_.load(); }
    void cancel() override;

    std::weak_ptr<QueuedRecognizerCore> core;
    std::shared_ptr<RingSpeechRequest> request;
    SpeechResultHandler handler;
    std::atomic<SpeechTaskState> state_{SpeechTaskState::starting};
    bool cancelRequested = false;  // guarded by the core's mutex
};

}  // namespace platform
