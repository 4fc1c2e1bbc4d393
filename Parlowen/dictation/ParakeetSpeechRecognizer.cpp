/*
 * Recognises queued speech tasks one at a time on the thread that `QueuedRecognizerCore` starts,
 * with an on-device model set loaded on demand by a separate loader thread. The loader leaves its
 * answer in `loaded`, and the core thread or a running task adopts it under the mutex. While the
 * model loads, a task keeps its resampled audio in `early` and its raw audio in `unheard`. Once it
 * has the model, it builds a sliding-window manager, feeds it, reports text as it changes and
 * finishes with the final text. When loading fails, the task ends with `modelUnavailable` and
 * leaves its unheard audio on the request for another recogniser. A model left idle can be
 * released after `options.releaseModelAfterIdle`.
 */
#include "Parlowen/dictation/ParakeetSpeechRecognizer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <malloc.h>

#include "platform/audio/PcmConverter.h"
#include "platform/log/Log.h"
#include "platform/ml/Model.h"
#include "platform/runtime/KeepResult.h"
#include "platform/speech/SpeechAudioRing.h"

namespace parlowen {

using platform::Error;
using platform::PcmBuffer;
using platform::PcmFormat;
using platform::SpeechTaskState;
using Clock = std::chrono::steady_clock;

namespace {

// All audio is resampled to this rate, mono, before the windows see it.
constexpr double kModelRate = 16000;
// The most frames read from the ring per pass, and the resampler's chunk size.
constexpr std::size_t kChunkFrames = 8192;
// How often a running task looks at the windows' text while no audio comes.
constexpr auto kTextPoll = std::chrono::milliseconds(50);

const platform::Logger& log() {
    static const platform::Logger instance("com.kelvatrum.Parlowen", "engine.parakeet");
    return instance;
}

std::string joined(const std::string& a, const std::string& b) {
    // ("a", "") gives "a", ("", "b") gives "b", and ("a", "b") gives "a b".
    return a.empty() ? b : b.empty() ? a : a + " " + b;
}

using ParakeetRequest = ParakeetSpeechRequest;
using ParakeetTask = platform::QueuedSpeechTask;

}  // namespace

struct ParakeetSpeechRecognizer::Core : platform::QueuedRecognizerCore {
    std::string locale;
    LoadModels load;
    Options options;

    // Guarded by the mutex.
    std::optional<auralith::AsrModels> models;
    // True only while a loader thread runs, so a second load is not started.
    bool loading = false;
    std::optional<platform::Result<auralith::AsrModels>> loaded;  // the loader's answer, not yet taken
    // Unset until a load answers; true after success, false after failure. While it is false no
    // new load starts until `forgetFailedLoad`.
    std::optional<bool> known;
    std::optional<Clock::time_point> lastHeard;  // when the model was loaded or last heard audio
    std::thread loader;
    // Atomic so `holdsModel` can read it without the mutex.
    std::atomic<bool> holds{false};

    void run();
    void recognise(const std::shared_ptr<ParakeetTask>& task);
    // Under the lock: starts a load unless one runs or the model is there.
    void loadIfNeeded();
    // Under the lock: takes the loader's answer when there is one.
    void adoptLoaded();
    void release(std::unique_lock<std::mutex>& lock);
    platform::Executor& executor() const {
        // Window work runs on the configured executor, or on the shared prediction executor when
        // none is set.
        return options.recognisers.executor ? *options.recognisers.executor : platform::ml::predictionExecutor();
    }
    // Runs a task of the window recogniser to its end from this thread.
    template <class T>
    T wait(platform::Task<T> task) const {
        // `keepResult` fills `result` before the done handler fulfils the promise, so `result` is
        // set once the wait returns.
        std::optional<T> result;
        std::promise<void> finished;
        auto handle = platform::spawn(executor(), platform::keepResult(std::move(task), &result));
        handle.onDone([&finished] { finished.set_value(); });
        finished.get_future().wait();
        return std::move(*result);
    }
};


void ParakeetSpeechRecognizer::Core::loadIfNeeded() {
    // No load when a model is held, one is running, an answer waits, or the last load failed.
    if (models || loading || loaded || known == false) return;
    loading = true;
    // Joins the loader from an earlier finished load, since assigning over a joinable thread would
    // call `std::terminate`.
    if (loader.joinable()) loader.join();  // an earlier load, long over
    log().info("loading the on-device model for {}", locale);
    loader = std::thread([this] {
        // The load runs without the lock, so tasks and the public methods are not blocked by it.
        auto result = load();
        {
            std::lock_guard lock(mutex);
            loaded = std::move(result);
            loading = false;
        }
        // Wakes the core loop or a task waiting for the loader's answer.
        wake.notify_all();
    });
}

void ParakeetSpeechRecognizer::Core::adoptLoaded() {
    if (!loaded) return;
    if (*loaded) {
        // The model set moves from the answer to `models`, and `holds` becomes true for
        // `holdsModel`.
        models = std::move(**loaded);
        known = true;
        holds = true;
        lastHeard = Clock::now();  // a load counts as use: a warm-up's is kept too
        log().info("on-device model loaded");
    } else {
        known = false;
        log().error("the on-device model could not be loaded: {}", loaded->error().description);
    }
    // The answer is taken in both cases, so a later `loadIfNeeded` is not stopped by a stale
    // answer.
    loaded.reset();
}

void ParakeetSpeechRecognizer::Core::release(std::unique_lock<std::mutex>& lock) {
    // A moved-from optional is still engaged, so the explicit reset is what empties `models`.
    auto dropped = std::move(models);
    models.reset();
    holds = false;
    lastHeard.reset();
    // Unlocks so that destroying the model set and trimming the heap do not hold up tasks or
    // callers.
    lock.unlock();
    // The sessions go with the last handle; hand their pages back to the system.
    dropped.reset();
    ::malloc_trim(0);
    log().info("on-device model released");
    // The caller holds the lock again on return.
    lock.lock();
}

void ParakeetSpeechRecognizer::Core::run() {
    std::unique_lock lock(mutex);
    while (!stopping) {
        adoptLoaded();
        if (tasks.empty()) {
            // Wakes for a stop, a new task or a loader answer.
            const auto due = [&] { return stopping || !tasks.empty() || loaded.has_value(); };
            if (models && options.releaseModelAfterIdle) {
                // With a model held and an idle limit set, the model is released when
                // `waitWhileModelIdle` returns false.
                if (!waitWhileModelIdle(lock, lastHeard, *options.releaseModelAfterIdle, due)) release(lock);
            } else {
                wake.wait(lock, due);
            }
            continue;
        }
        // The task stays in the queue while it runs without the lock.
        auto task = tasks.front();
        lock.unlock();
        recognise(task);
        lock.lock();
        // Popped only if it is still the front, since the queue can change while unlocked.
        if (!tasks.empty() && tasks.front() == task) tasks.pop_front();
    }
    lock.unlock();
    // After a stop, tasks still queued are cancelled, and the loader is joined so its thread does
    // not outlive the loop.
    cancelQueuedTasks();
    if (loader.joinable()) loader.join();
}

// Runs one task from its first audio to its end.
void ParakeetSpeechRecognizer::Core::recognise(const std::shared_ptr<ParakeetTask>& task) {
    // Only this recogniser's requests reach its queue.
    auto& request = static_cast<ParakeetRequest&>(*task->request);
    // The request's owner is told while the task waits for the model.
    bool toldLoading = false;
    auto tellLoading = [&](bool loading) {
        // Only changes are reported, so the owner hears true once and false once.
        if (toldLoading == loading) return;
        toldLoading = loading;
        if (request.options.onModelLoading) request.options.onModelLoading(loading);
    };
    auto finishWith = [&](std::optional<platform::SpeechRecognitionResult> result, std::optional<Error> error) {
        // Every ending reports the end of loading before the handler runs.
        tellLoading(false);
        task->state_ = SpeechTaskState::completed;
        if (task->handler) task->handler(result, error);
    };
    task->state_ = SpeechTaskState::running;

    std::vector<float> taken(kChunkFrames);
    platform::SpeechChunkResampler converter(kModelRate, kChunkFrames);
    // 16 kHz audio heard before the window recogniser could take it.
    std::vector<float> early;
    // The same as it came (mono, at the capture rate): should the model not
    // load, another recogniser hears it.
    std::vector<float> unheard;
    std::shared_ptr<auralith::SlidingWindowAsrManager> windows;
    std::string lastText;
    std::uint64_t reportedDrops = 0;

    // Converted audio goes to the windows, or waits while the model loads.
    auto hand = [&](const float* samples, std::size_t count) {
        if (count == 0) return;
        // Without windows the audio waits in `early`, in order.
        if (!windows) {
            early.insert(early.end(), samples, samples + count);
            return;
        }
        PcmBuffer buffer(PcmFormat::float32(kModelRate, 1), static_cast<std::uint32_t>(count));
        std::copy_n(samples, count, buffer.floatChannel(0));
        buffer.setFrameLength(static_cast<std::uint32_t>(count));
        windows->streamAudio(std::move(buffer));
    };
    auto convert = [&](std::size_t count, double rate) -> bool {
        // A rate the resampler cannot prepare for fails the task; a failed conversion is only
        // logged, that chunk is lost and the task goes on.
        if (!converter.prepare(rate)) return false;
        if (auto converted = converter.convert(taken.data(), count); !converted) {
            log().error("audio not converted: {}", converted.error().description);
            return true;
        }
        hand(converter.output().floatChannel(0), converter.output().frameLength());
        return true;
    };

    while (true) {
        std::size_t count = 0;
        double rate = 0;
        bool ended = false, cancelled = false, failed = false;
        std::uint64_t dropped = 0;
        std::optional<auralith::AsrModels> adopted;
        {
            std::unique_lock lock(mutex);
            // A task only asks for a load before it has its windows.
            if (!windows) loadIfNeeded();
            // While the model loads, ended audio waits for it rather than waking this loop.
            wake.wait_for(lock, kTextPoll, [&] {
                return stopping || task->cancelRequested || request.ring.size() > 0 || (request.ended && windows) ||
                       (!windows && loaded.has_value());
            });
            adoptLoaded();
            cancelled = task->cancelRequested || stopping;
            count = request.ring.read(taken.data(), kChunkFrames);
            rate = request.ring.rate();
            dropped = request.ring.dropped();
            // The end counts only once the ring is drained.
            ended = request.ended && request.ring.size() == 0;
            // Hearing audio keeps an idle model from being released.
            if (count > 0 && models) lastHeard = Clock::now();
            // A task takes the model value at most once, when it has no windows, and `models`
            // keeps its own value for later tasks.
            if (!windows && models) adopted = models;
            // Failure is decided only when nothing is loading and the last load failed.
            failed = !windows && !models && !loading && known == false;
        }
        if (cancelled) {
            if (windows) windows->cancel();
            finishWith(std::nullopt, Error::cancelled());
            return;
        }
        if (failed) {
            // The chunk read in this pass joins the rest before being handed over.
            unheard.insert(unheard.end(), taken.data(), taken.data() + count);
            {
                std::lock_guard lock(mutex);
                // Set under the mutex because `takeUnheardAudio` reads them under the same lock.
                request.unheard = std::move(unheard);
                request.modelFailed = true;
            }
            finishWith(std::nullopt,
                       platform::speechRecognizerError(platform::SpeechRecognizerErrorCode::modelUnavailable,
                                                       "the on-device speech model could not be loaded"));
            return;
        }
        // The drop count is cumulative, so only the increase is logged: 100 and then 250 log 150
        // the second time.
        if (dropped > reportedDrops) {
            log().error("recogniser fell behind: {} frames of audio dropped", dropped - reportedDrops);
            reportedDrops = dropped;
        }
        // Loading is reported while there are no windows and none are being built in this pass.
        tellLoading(!windows && !adopted);
        if (adopted) {
            // Built once per task, from the model set it adopted.
            windows = auralith::SlidingWindowAsrManager::create(options.windows, options.recognisers);
            auto ready = wait(windows->initialize(std::move(*adopted)));
            if (ready) ready = wait(windows->start(auralith::AudioSource::microphone));
            if (!ready) {
                log().error("the on-device recogniser did not start: {}", ready.error().description);
                finishWith(std::nullopt, ready.error());
                return;
            }
            // The audio that came while loading goes first, so the windows hear it in order; the
            // raw copy is not needed once the model is there.
            hand(early.data(), early.size());
            early = {};
            unheard = {};
        }
        // Raw audio is kept only until a model exists.
        if (!windows) unheard.insert(unheard.end(), taken.data(), taken.data() + count);
        if (count > 0 && !convert(count, rate)) {
            finishWith(std::nullopt, platform::speechRecognizerError(platform::SpeechRecognizerErrorCode::unsupportedAudio,
                                                                     "audio at this rate cannot be recognised"));
            return;
        }
        if (windows) {
            const std::string text = joined(windows->confirmedTranscript(), windows->volatileTranscript());
            if (text != lastText) {
                lastText = text;
                // Partial text goes to the handler only when it changed and was asked for.
                if (request.options.shouldReportPartialResults && task->handler)
                    task->handler(platform::SpeechRecognitionResult{text, false}, std::nullopt);
            }
        }
        if (ended && windows) {
            task->state_ = SpeechTaskState::finishing;
            // The resampler's leftover frames are handed over before `finish`, so the end of the
            // speech is heard.
            if (converter.flush()) hand(converter.output().floatChannel(0), converter.output().frameLength());
            auto text = wait(windows->finish());
            if (!text) {
                finishWith(std::nullopt, text.error());
                return;
            }
            finishWith(platform::SpeechRecognitionResult{*text, true}, std::nullopt);
            return;
        }
    }
}

ParakeetSpeechRecognizer::ParakeetSpeechRecognizer(std::string localeIdentifier, LoadModels load)
    : ParakeetSpeechRecognizer(std::move(localeIdentifier), std::move(load), Options{}) {}

ParakeetSpeechRecognizer::ParakeetSpeechRecognizer(std::string localeIdentifier, LoadModels load, Options options)
    : core_(std::make_shared<Core>()) {
    core_->locale = std::move(localeIdentifier);
    core_->load = std::move(load);
    core_->options = std::move(options);
    // The thread starts only after every field is set.
    platform::QueuedRecognizerCore::startThread(core_);
}

ParakeetSpeechRecognizer::~ParakeetSpeechRecognizer() { core_->stopThread(); }

bool ParakeetSpeechRecognizer::holdsModel() const { return core_->holds.load(); }

std::optional<bool> ParakeetSpeechRecognizer::knownToLoad() const {
    std::lock_guard lock(core_->mutex);
    return core_->known;
}

void ParakeetSpeechRecognizer::forgetFailedLoad() {
    std::lock_guard lock(core_->mutex);
    // Only a failure is forgotten; a success or an unset value stays.
    if (core_->known == false) core_->known.reset();
}

void ParakeetSpeechRecognizer::prepareModel() {
    std::lock_guard lock(core_->mutex);
    // No new load once stopping is set.
    if (core_->stopping) return;
    core_->loadIfNeeded();
}

std::string ParakeetSpeechRecognizer::localeIdentifier() const { return core_->locale; }

platform::PcmBuffer ParakeetSpeechRequest::takeUnheardAudio() {
    std::lock_guard lock(core->mutex);
    // Gives an empty buffer unless the model failed and the ring has a rate.
    if (!modelFailed || ring.rate() == 0) return {};
    const std::size_t kept = unheard.size();
    // Appends what is still in the ring after the audio already kept, so the buffer holds
    // everything captured, in order, at the capture rate.
    unheard.resize(kept + ring.size());
    ring.read(unheard.data() + kept, unheard.size() - kept);
    PcmBuffer audio(PcmFormat::float32(ring.rate(), 1), static_cast<std::uint32_t>(unheard.size()));
    std::copy(unheard.begin(), unheard.end(), audio.floatChannel(0));
    audio.setFrameLength(static_cast<std::uint32_t>(unheard.size()));
    unheard = {};
    return audio;
}

std::shared_ptr<platform::SpeechAudioRequest> ParakeetSpeechRecognizer::makeRequest(
    platform::SpeechRequestOptions options) {
    // Each request holds the core and a ring sized from `requestBufferSeconds`, read
    // `kChunkFrames` at a time.
    return std::make_shared<ParakeetRequest>(core_, std::move(options), core_->options.requestBufferSeconds,
                                             kChunkFrames);
}

std::shared_ptr<platform::SpeechRecognitionTask> ParakeetSpeechRecognizer::recognitionTask(
    std::shared_ptr<platform::SpeechAudioRequest> request, platform::SpeechResultHandler handler) {
    return platform::QueuedRecognizerCore::enqueue(core_, std::move(request), std::move(handler));
}

}  // namespace parlowen
