#include "Parlowen/dictation/AppleSpeechEngine.h"

#include <algorithm>
#include <mutex>

#include "Parlowen/dictation/SpeechPauses.h"
#include "platform/log/Log.h"
#include "platform/runtime/Channel.h"
#include "platform/text/Unicode.h"

namespace parlowen {

using platform::Error;
using platform::Result;
using platform::SpeechRecognitionResult;
using platform::Status;

namespace {

const platform::Logger& engineLog() {
    static const platform::Logger log("com.kelvatrum.Parlowen", "engine.apple");
    return log;
}

}  // namespace

platform::Error AppleSpeechError::recognizerUnavailable() {
    return Error::make(kDomain, static_cast<int>(Case::recognizerUnavailable), "recognizerUnavailable",
                       "The operation couldn’t be completed. (Parlowen.AppleSpeechEngine.AppleSpeechError error 0.)");
}

struct AppleSpeechEngine::Core : std::enable_shared_from_this<Core> {
    struct SessionState {
        // The request the audio goes to, from the moment its session or
        // task is due: until the recogniser's task takes it (the task starts
        // on another thread a moment later), the request holds the audio.
        std::shared_ptr<platform::SpeechAudioRequest> request;
        // A task has been, or is being, started on `request`.
        bool requestTaken = false;
        std::shared_ptr<platform::SpeechRecognitionTask> task;
        std::vector<std::string> finalizedSegments;
        std::string currentSegment;
        bool isShuttingDown = false;
        // The generation of the last task made, and of the current one (0: none).
        std::uint64_t lastGeneration = 0;
        std::uint64_t activeGeneration = 0;
        // Tasks in a row that ended without any text; text in the running task.
        int consecutiveFailures = 0;
        bool taskHadText = false;
        // A finish waiting for the running task to end; ended when it does.
        std::optional<platform::Channel<bool>> taskEndWaiter;
        // A new run asked for at the next pause: the next run's request,
        // made beforehand, and whether the audio has been cut over to it
        // (the running task then hears its last and ends).
        struct RunSplit {
            std::shared_ptr<platform::SpeechAudioRequest> request;
            bool cut = false;
        };
        std::optional<RunSplit> split;
        // Finalized segments before this index belong to earlier runs.
        std::size_t runStart = 0;
        // The session's audio held a sound some voice could make: a buffer
        // at kSilence or louder (SpeechPauses).
        bool heardSound = false;
        // Seconds of audio the session gave the recogniser: a finish waits
        // for its words in proportion.
        double audioSeconds = 0;
        // Recognition failed with no words to show for it: a task ended with
        // an error while the session finished, or the tasks were given up on.
        bool recognitionFailed = false;
    };

    Core(std::shared_ptr<platform::SpeechRecognizer> r, platform::Executor& b) : recognizer(std::move(r)), background(b) {}

    // A request for the session's next task, with the hints as they are now.
    std::shared_ptr<platform::SpeechAudioRequest> makeRequest();
    // Starts the task of `generation` on its request, unless the session moved on meanwhile.
    void startRecognitionTask(std::uint64_t generation, const std::shared_ptr<platform::SpeechAudioRequest>& request);
    void handleRecognition(std::uint64_t generation, const std::optional<SpeechRecognitionResult>& result,
                           const std::optional<Error>& error);
    void cancel();
    // What a session that ends lets go of, to be ended outside the lock.
    struct Released {
        std::shared_ptr<platform::SpeechAudioRequest> request;
        std::shared_ptr<platform::SpeechRecognitionTask> task;
        std::optional<platform::Channel<bool>> waiter;
        std::shared_ptr<platform::SpeechAudioRequest> splitRequest;
        void end();
    };
    // Under the lock: drops the session's task and text.
    Released endSessionLocked();
    // What follows the end of a task, decided under the lock and done outside it.
    struct TaskEnd {
        bool restart = false;  // another task starts, on `next`
        bool gaveUp = false;
        bool runEnded = false;  // the run asked to end at a pause ended with the task
        std::uint64_t nextGeneration = 0;
        std::shared_ptr<platform::SpeechAudioRequest> next;
        std::optional<platform::Channel<bool>> waiter;  // a finish to wake
    };
    // Under the lock: a task ended; whether another starts, on `made` or on
    // the request a cut at a pause moved the audio to, which then takes the
    // audio at once. A finish waiting for it is handed over to be woken.
    TaskEnd taskEndedLocked(const std::shared_ptr<platform::SpeechAudioRequest>& made);
    // Outside the lock, after a task ended.
    void afterTaskEnded(const TaskEnd& end);
    // The current run's transcript, under the lock.
    std::string runTranscriptLocked() const {
        const auto from = std::min(state.runStart, state.finalizedSegments.size());
        return combinedTranscript(std::vector<std::string>(state.finalizedSegments.begin() +
                                                               static_cast<std::ptrdiff_t>(from),
                                                           state.finalizedSegments.end()),
                                  state.currentSegment);
    }
    // A request's wait for the recogniser's model began or ended.
    void modelLoading(bool loading);

    const std::shared_ptr<platform::SpeechRecognizer> recognizer;
    platform::Executor& background;

    mutable std::mutex mutex;
    SessionState state;
    // The newest start() or cancel(). Starts hop to the worker pool, which
    // runs them in no set order: one that a newer call overtook does
    // nothing, or it would end the newer session's task mid-speech.
    std::uint64_t latestCall = 0;
    PartialCallback onPartial;
    RunEndedCallback onRunEnded;
    ModelLoadingCallback onModelLoading;
    std::vector<std::string> contextualStrings;
    // Results of the running task so far: a finish waits on while they come.
    std::uint64_t resultsHeard = 0;
    // Requests waiting for the model now, and how many times a wait began or ended.
    int modelWaits = 0;
    std::uint64_t modelWaitChanges = 0;
    // The audio thread's own.
    SpeechPauses pauses;
};

AppleSpeechEngine::Core::TaskEnd AppleSpeechEngine::Core::taskEndedLocked(
    const std::shared_ptr<platform::SpeechAudioRequest>& made) {
    TaskEnd end;
    // A run asked to end at a pause ends at the cut, and only there: a
    // recogniser that lags may end a task at a pause it heard seconds ago,
    // before the run was asked to end, and the words said between that pause
    // and the ask belong to this run. The audio after a cut is in the
    // split's request.
    const bool cut = state.split && state.split->cut;
    std::shared_ptr<platform::SpeechAudioRequest> next = cut ? state.split->request : made;
    if (cut) {
        state.split.reset();
        state.runStart = state.finalizedSegments.size();
        end.runEnded = true;
    }
    // A finish that came after the cut also waits for the words after it.
    const bool goesOn = !state.isShuttingDown || cut;
    if (!(cut && state.isShuttingDown)) end.waiter = std::exchange(state.taskEndWaiter, std::nullopt);
    state.request.reset();
    state.requestTaken = false;
    state.task.reset();
    state.activeGeneration = 0;
    if (state.taskHadText || cut) {
        // A task ended by a cut did not fail, with or without text.
        state.consecutiveFailures = 0;
    } else {
        ++state.consecutiveFailures;
    }
    state.taskHadText = false;
    if (!goesOn) return end;
    // A recogniser that ends every task at once without text would otherwise be restarted forever.
    if (state.consecutiveFailures >= kMaxConsecutiveFailures) {
        end.gaveUp = true;
        state.recognitionFailed = true;
        return end;
    }
    if (!next) return end;
    // The next request takes the audio now, not once its task has started:
    // words spoken right after a pause would otherwise fall between the two.
    end.restart = true;
    end.nextGeneration = ++state.lastGeneration;
    end.next = std::move(next);
    state.activeGeneration = end.nextGeneration;
    state.request = end.next;
    return end;
}

void AppleSpeechEngine::Core::afterTaskEnded(const TaskEnd& end) {
    if (end.waiter) end.waiter->finish();
    if (end.gaveUp)
        engineLog().error("{} recognition tasks in a row ended without text; not starting another",
                          kMaxConsecutiveFailures);
    if (end.restart) startRecognitionTask(end.nextGeneration, end.next);
}

void AppleSpeechEngine::Core::modelLoading(bool loading) {
    bool changed = false;
    ModelLoadingCallback callback;
    {
        std::lock_guard lock(mutex);
        const bool before = modelWaits > 0;
        modelWaits = std::max(0, modelWaits + (loading ? 1 : -1));
        ++modelWaitChanges;
        changed = before != (modelWaits > 0);
        callback = onModelLoading;
    }
    if (!changed) return;
    engineLog().info("{}", loading ? "waiting for the recogniser's model to load" : "the recogniser's model is ready");
    if (callback) callback(loading);
}

std::shared_ptr<platform::SpeechAudioRequest> AppleSpeechEngine::Core::makeRequest() {
    platform::SpeechRequestOptions options;
    options.shouldReportPartialResults = true;
    options.taskHint = platform::SpeechTaskHint::dictation;
    options.requiresOnDeviceRecognition = recognizer->supportsOnDeviceRecognition();
    options.onModelLoading = [weak = weak_from_this()](bool loading) {
        if (auto core = weak.lock()) core->modelLoading(loading);
    };
    {
        std::lock_guard lock(mutex);
        options.contextualStrings = contextualStrings;
    }
    return recognizer->makeRequest(std::move(options));
}

void AppleSpeechEngine::Core::startRecognitionTask(std::uint64_t generation,
                                                   const std::shared_ptr<platform::SpeechAudioRequest>& request) {
    std::size_t finalizedCount = 0;
    {
        std::lock_guard lock(mutex);
        // A cancel or a newer start came in between, and ended the request or took it over.
        if (state.activeGeneration != generation) return;
        // (After a cut the session's audio goes to the next run's request, which no task has taken.)
        if (state.request == request) state.requestTaken = true;
        finalizedCount = state.finalizedSegments.size();
    }
    engineLog().info("starting new recognition task (already finalized: {} segments)", finalizedCount);
    std::weak_ptr<Core> weak = weak_from_this();
    auto task = recognizer->recognitionTask(
        request, [weak, generation](const std::optional<SpeechRecognitionResult>& result,
                                    const std::optional<Error>& error) {
            if (auto core = weak.lock()) core->handleRecognition(generation, result, error);
        });
    bool superseded = false;
    {
        std::lock_guard lock(mutex);
        if (state.activeGeneration == generation) {
            state.task = task;
        } else {
            superseded = true;  // it ended, or the session ended, before we got here
        }
    }
    if (superseded && task->state() != platform::SpeechTaskState::completed) {
        task->cancel();
        request->endAudio();
    }
}

void AppleSpeechEngine::Core::handleRecognition(std::uint64_t generation,
                                                const std::optional<SpeechRecognitionResult>& result,
                                                const std::optional<Error>& error) {
    // The running task's end is followed by another while the session goes
    // on: its request is made here, outside the lock, unless a cut at a
    // pause already moved the audio to one. (The ends of cancelled and
    // superseded tasks need none.)
    std::shared_ptr<platform::SpeechAudioRequest> made;
    if ((result && result->isFinal) || error) {
        bool needed = false;
        {
            std::lock_guard lock(mutex);
            needed = generation == state.activeGeneration && !state.isShuttingDown &&
                     !(state.split && state.split->cut);
        }
        if (needed) made = makeRequest();
    }
    if (result) {
        const std::string& text = result->bestTranscription;
        bool stale = false;
        std::optional<TaskEnd> ended;
        std::optional<std::string> resetSegment;
        std::string combined;
        PartialCallback callback;
        RunEndedCallback runEnded;
        {
            std::lock_guard lock(mutex);
            if (generation != state.activeGeneration) {
                stale = true;
            } else {
                ++resultsHeard;
                std::string& current = state.currentSegment;
                if (recognizer->resetsTranscriptSilently() && isSilentReset(current, text)) {
                    resetSegment = current;
                    state.finalizedSegments.push_back(current);
                }
                if (!text.empty()) {
                    current = text;
                    state.taskHadText = true;
                }
                combined = runTranscriptLocked();
                if (result->isFinal) {
                    if (!current.empty()) state.finalizedSegments.push_back(current);
                    current.clear();
                    ended = taskEndedLocked(made);
                }
                callback = onPartial;
                runEnded = onRunEnded;
            }
        }
        if (stale) {
            engineLog().debug("ignoring a result of a superseded recognition task");
        } else {
            if (resetSegment)
                engineLog().info("silent reset: finalizing \"{}\" before \"{}\"", platform::priv(*resetSegment),
                                 platform::priv(text));
            engineLog().debug("partial isFinal={} seg=\"{}\" combined=\"{}\"", result->isFinal, platform::priv(text),
                              platform::priv(combined));
            if (callback) callback(combined);
            if (ended) {
                if (ended->runEnded) {
                    engineLog().info("recognition run ended at a pause; the next run begins");
                    if (runEnded) runEnded();
                }
                afterTaskEnded(*ended);
            }
        }
    }
    if (error) {
        engineLog().error("recognition task error: {}", error->description);
        TaskEnd ended;
        RunEndedCallback runEnded;
        {
            std::lock_guard lock(mutex);
            // Errors of an ended or superseded task, or while shutting down,
            // change nothing; a finish waiting for the task learns it ended.
            const bool goesOn = !state.isShuttingDown || (state.split && state.split->cut);
            if (generation == state.activeGeneration && goesOn) {
                if (!state.currentSegment.empty()) state.finalizedSegments.push_back(state.currentSegment);
                state.currentSegment.clear();
                ended = taskEndedLocked(made);
                if (ended.runEnded) runEnded = onRunEnded;
            } else if (generation == state.activeGeneration) {
                ended.waiter = std::exchange(state.taskEndWaiter, std::nullopt);
                // A cancellation is the finish's own doing, or the session's end.
                if (!error->isCancellation()) state.recognitionFailed = true;
            }
        }
        if (runEnded) runEnded();
        afterTaskEnded(ended);
    }
}

AppleSpeechEngine::Core::Released AppleSpeechEngine::Core::endSessionLocked() {
    Released released{std::exchange(state.request, nullptr), std::exchange(state.task, nullptr),
                      std::exchange(state.taskEndWaiter, std::nullopt)};
    if (state.split) released.splitRequest = std::move(state.split->request);
    state.split.reset();
    state.requestTaken = false;
    state.activeGeneration = 0;
    state.finalizedSegments.clear();
    state.currentSegment.clear();
    state.runStart = 0;
    return released;
}

void AppleSpeechEngine::Core::Released::end() {
    if (task) task->cancel();
    if (request) request->endAudio();
    if (splitRequest && splitRequest != request) splitRequest->endAudio();
    if (waiter) waiter->finish();
}

void AppleSpeechEngine::Core::cancel() {
    Released released;
    {
        std::lock_guard lock(mutex);
        ++latestCall;
        state.isShuttingDown = true;
        released = endSessionLocked();
    }
    released.end();
}

// ------------------------------------------------------------------ engine

platform::Result<std::unique_ptr<AppleSpeechEngine>> AppleSpeechEngine::make(const std::string& locale,
                                                                             const RecognizerFactory& recognizers,
                                                                             platform::Executor& background) {
    auto recognizer = recognizers(locale);
    if (!recognizer) recognizer = recognizers(std::nullopt);
    if (!recognizer) return platform::fail(AppleSpeechError::recognizerUnavailable());
    return std::make_unique<AppleSpeechEngine>(std::move(recognizer), background);
}

AppleSpeechEngine::AppleSpeechEngine(std::shared_ptr<platform::SpeechRecognizer> recognizer,
                                     platform::Executor& background)
    : core_(std::make_shared<Core>(std::move(recognizer), background)) {}

AppleSpeechEngine::~AppleSpeechEngine() { core_->cancel(); }

TranscriptionEngine::PartialCallback AppleSpeechEngine::onPartial() const {
    std::lock_guard lock(core_->mutex);
    return core_->onPartial;
}

void AppleSpeechEngine::setOnPartial(PartialCallback callback) {
    std::lock_guard lock(core_->mutex);
    core_->onPartial = std::move(callback);
}

std::vector<std::string> AppleSpeechEngine::contextualStrings() const {
    std::lock_guard lock(core_->mutex);
    return core_->contextualStrings;
}

void AppleSpeechEngine::setContextualStrings(std::vector<std::string> strings) {
    std::lock_guard lock(core_->mutex);
    core_->contextualStrings = std::move(strings);
}

platform::Task<Status> AppleSpeechEngine::start() {
    // The session begins here, not once the task has started on the worker
    // pool: the audio appended meanwhile is the new session's, and its
    // request holds it for the task.
    auto request = core_->makeRequest();
    Core::Released released;
    std::uint64_t call = 0;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(core_->mutex);
        call = ++core_->latestCall;
        // Audio that no task has taken yet (a start overtaken before its turn
        // on the pool, a pause just ended) was spoken for the session that
        // goes on: it stays, ahead of what comes next.
        bool keptSound = false;
        double keptSeconds = 0;
        if (core_->state.request && !core_->state.requestTaken) {
            request = std::exchange(core_->state.request, nullptr);
            if (core_->state.split && core_->state.split->request == request) core_->state.split->request.reset();
            keptSound = core_->state.heardSound;
            keptSeconds = core_->state.audioSeconds;
        }
        core_->state.heardSound = keptSound;
        core_->state.audioSeconds = keptSeconds;
        core_->state.recognitionFailed = false;
        released = core_->endSessionLocked();  // the segments of an earlier session go too
        core_->state.isShuttingDown = false;
        core_->state.consecutiveFailures = 0;
        core_->state.taskHadText = false;
        generation = ++core_->state.lastGeneration;
        core_->state.activeGeneration = generation;
        core_->state.request = request;
    }
    released.end();
    return startImpl(core_, call, generation, std::move(request));
}

platform::Task<Status> AppleSpeechEngine::startImpl(std::shared_ptr<Core> core, std::uint64_t call,
                                                    std::uint64_t generation,
                                                    std::shared_ptr<platform::SpeechAudioRequest> request) {
    co_await platform::resumeOn(core->background);
    bool overtaken = false;
    {
        std::lock_guard lock(core->mutex);
        overtaken = call != core->latestCall;
    }
    if (overtaken) co_return platform::fail(Error::cancelled());
    core->startRecognitionTask(generation, request);
    co_return platform::ok();
}

void AppleSpeechEngine::append(const platform::PcmBuffer& buffer) {
    const bool pausing = core_->pauses.hear(buffer);
    const bool sound = core_->pauses.lastLevel() >= SpeechPauses::kSilence;
    std::shared_ptr<platform::SpeechAudioRequest> request;
    bool cut = false;
    {
        std::lock_guard lock(core_->mutex);
        request = core_->state.request;
        if (request && sound) core_->state.heardSound = true;
        if (request) core_->state.audioSeconds += buffer.duration();
        auto& split = core_->state.split;
        if (pausing && request && split && !split->cut) {
            // This buffer ends the pause the run waited for: it is the
            // running task's last, and the next run hears what follows.
            split->cut = cut = true;
            core_->state.request = split->request;
        }
    }
    if (request) request->append(buffer);
    if (cut) request->endAudio();
}

void AppleSpeechEngine::startNewRunAtPause() {
    auto request = core_->makeRequest();
    {
        std::lock_guard lock(core_->mutex);
        auto& state = core_->state;
        // No session, one that is finishing, or a run that is ending already.
        if (!state.request || state.isShuttingDown || state.split) return;
        state.split = Core::SessionState::RunSplit{std::move(request), false};
    }
    engineLog().info("a new recognition run begins at the next pause");
}

void AppleSpeechEngine::setOnRunEnded(RunEndedCallback callback) {
    std::lock_guard lock(core_->mutex);
    core_->onRunEnded = std::move(callback);
}

void AppleSpeechEngine::setOnModelLoading(ModelLoadingCallback callback) {
    std::lock_guard lock(core_->mutex);
    core_->onModelLoading = std::move(callback);
}

platform::Task<Result<std::string>> AppleSpeechEngine::finish() { return finishImpl(core_); }

namespace {

// Returns once `ended` is finished (or the wait is cancelled).
platform::Task<bool> untilEnded(platform::Channel<bool> ended) {
    (void)co_await ended.next();
    co_return true;
}

}  // namespace

platform::Task<Result<std::string>> AppleSpeechEngine::finishImpl(std::shared_ptr<Core> core) {
    co_await platform::resumeOn(core->background);
    std::shared_ptr<platform::SpeechAudioRequest> request;
    std::shared_ptr<platform::SpeechRecognitionTask> task;
    std::uint64_t call = 0;
    platform::Channel<bool> ended;
    bool nothingHeard = false;
    {
        std::lock_guard lock(core->mutex);
        core->state.isShuttingDown = true;
        // A run waiting for a pause ends with the session instead.
        if (core->state.split && !core->state.split->cut) core->state.split.reset();
        request = core->state.request;
        task = core->state.task;
        call = core->latestCall;
        nothingHeard = !core->state.heardSound && core->state.finalizedSegments.empty() &&
                       core->state.currentSegment.empty();
        if (request && !nothingHeard) core->state.taskEndWaiter = ended;
    }
    if (request && nothingHeard) {
        // No sound reached the recogniser, so it has no words to give: there
        // is nothing to wait for, not even a model that still loads. The
        // task hears the end of its audio and ends by itself; what it says
        // then belongs to no session.
        request->endAudio();
        engineLog().info("finish(): nothing was heard; not waiting for the recogniser");
        std::lock_guard lock(core->mutex);
        if (core->latestCall == call) {
            core->state.request.reset();
            core->state.requestTaken = false;
            core->state.task.reset();
            core->state.activeGeneration = 0;
        }
        co_return std::string();
    }
    if (request) {
        request->endAudio();
        // The task's end wakes this at once: the text is inserted as soon as
        // the recogniser has its final words. A task that is still to start
        // (just after a pause) hears what its request holds, then ends.
        const auto taskState = task ? task->state() : platform::SpeechTaskState::starting;
        if (taskState != platform::SpeechTaskState::completed && taskState != platform::SpeechTaskState::canceling) {
            // While the recogniser loads its model the words wait in its
            // request, and the panel promises them: the wait goes on for as
            // long as the load runs, however slow the disk, and after it the
            // recogniser gets its time for the words it kept, in proportion
            // to them. A wait in which its words still came goes on, up to
            // kMaxFinishWait after the load. Only a recogniser that neither
            // loads nor answers is given up on.
            bool woke = false;
            bool toldLoading = false;
            bool toldAtWork = false;
            platform::Duration waited{};
            platform::TimePoint since = core->background.now();
            for (;;) {
                std::uint64_t changes = 0;
                std::uint64_t results = 0;
                {
                    std::lock_guard lock(core->mutex);
                    changes = core->modelWaitChanges;
                    results = core->resultsHeard;
                    waited = finishWait(core->state.audioSeconds);
                }
                const auto left = kMaxFinishWait - (core->background.now() - since);
                woke = (co_await platform::withTimeout(untilEnded(ended), std::min(waited, left))).has_value();
                if (std::stop_token stop = co_await platform::currentStopToken(); stop.stop_requested())
                    co_return platform::fail(Error::cancelled());
                if (woke) break;
                bool loading = false;
                bool atWork = false;
                {
                    std::lock_guard lock(core->mutex);
                    loading = core->modelWaits > 0 || core->modelWaitChanges != changes;
                    atWork = core->resultsHeard != results;
                }
                if (loading) {
                    since = core->background.now();
                    if (!std::exchange(toldLoading, true))
                        engineLog().info("finish() waits for the recogniser's model to load");
                    continue;
                }
                if (!atWork || core->background.now() - since >= kMaxFinishWait) break;
                if (!std::exchange(toldAtWork, true))
                    engineLog().info("finish() waits on: the recogniser is still working through the audio");
            }
            if (!woke) {
                engineLog().error(
                    "finish() timed out after {:g}s waiting for task to finalize; cancelling and returning current "
                    "partials",
                    std::chrono::duration<double>(waited).count());
                {
                    std::lock_guard lock(core->mutex);
                    if (core->latestCall == call && core->state.task) task = core->state.task;
                }
                if (task) task->cancel();
                std::lock_guard lock(core->mutex);
                if (core->latestCall == call) core->state.recognitionFailed = true;
            }
        }
        std::lock_guard lock(core->mutex);
        std::string combined = combinedTranscript(core->state.finalizedSegments, core->state.currentSegment);
        core->state.request.reset();
        core->state.requestTaken = false;
        core->state.task.reset();
        core->state.activeGeneration = 0;
        core->state.taskEndWaiter.reset();
        if (combined.empty() && core->state.recognitionFailed && core->latestCall == call)
            co_return platform::fail(wordsNotRecognized());
        co_return combined;
    }
    std::lock_guard lock(core->mutex);
    std::string combined = combinedTranscript(core->state.finalizedSegments, core->state.currentSegment);
    if (combined.empty() && core->state.recognitionFailed && core->state.heardSound && core->latestCall == call)
        co_return platform::fail(wordsNotRecognized());
    co_return combined;
}

platform::Duration AppleSpeechEngine::finishWait(double audioSeconds) {
    const auto paced = platform::seconds(std::max(0.0, audioSeconds) * kFinishWaitPerAudioSecond);
    return std::clamp<platform::Duration>(paced, kFinishTimeout, kMaxFinishWait);
}

platform::Error AppleSpeechEngine::wordsNotRecognized() {
    return Error::make("AppleSpeechEngine", 1, "wordsNotRecognized",
                       "the recogniser gave no words for the speech it heard");
}

void AppleSpeechEngine::cancel() { core_->cancel(); }

// ------------------------------------------------------------ segment rule

bool AppleSpeechEngine::isSilentReset(const std::string& previous, const std::string& next) {
    if (previous.empty() || next.empty()) return false;
    auto a = platform::text::graphemeBoundaries(previous);
    auto b = platform::text::graphemeBoundaries(next);
    // Boundaries include both ends: n characters have n + 1 of them.
    const std::size_t lengthA = a.size() - 1;
    const std::size_t lengthB = b.size() - 1;
    std::size_t common = 0;
    while (common < lengthA && common < lengthB) {
        std::string_view ca(previous.data() + a[common], a[common + 1] - a[common]);
        std::string_view cb(next.data() + b[common], b[common + 1] - b[common]);
        if (platform::text::caseInsensitiveCompare(ca, cb) != 0) break;
        ++common;
    }
    return common < std::min<std::size_t>({3, lengthA, lengthB}) && lengthA > 3;
}

std::string AppleSpeechEngine::combinedTranscript(const std::vector<std::string>& finalized,
                                                  const std::string& current) {
    std::string joined;
    bool first = true;
    auto add = [&](const std::string& piece) {
        if (!first) joined += ' ';
        joined += piece;
        first = false;
    };
    for (const auto& segment : finalized) add(segment);
    if (!current.empty()) add(current);
    return platform::text::trim(joined);
}

}  // namespace parlowen
