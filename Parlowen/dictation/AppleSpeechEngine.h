#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Parlowen/dictation/TranscriptionEngine.h"
#include "platform/runtime/Executor.h"
#include "platform/speech/SpeechRecognizer.h"

namespace parlowen {

// The system recogniser engine's failures (domain "AppleSpeechEngine.AppleSpeechError").
// It has no text of its own: its description is the platform's generic one.
struct AppleSpeechError {
    static constexpr const char* kDomain = "AppleSpeechEngine.AppleSpeechError";
    enum class Case { recognizerUnavailable = 0 };
    static platform::Error recognizerUnavailable();
};

// The default TranscriptionEngine: streams the audio into the system speech
// recogniser and keeps one continuous transcript across its recognition
// tasks. The recogniser ends a task on its own (a final result after a
// pause, an error) or silently throws away its hypothesis and starts over;
// the engine keeps the closed segments and the one in progress, starts a new
// task whenever one ends while the session runs, and joins the segments.
//
// All session state sits behind one mutex that no call out of the engine
// (recogniser, onPartial, logging) is made under. Every task carries its
// generation: results and errors of a task that is no longer the running one
// are ignored. After kMaxConsecutiveFailures tasks in a row that end without
// any text, no new task is started for the rest of the session.
// No audio falls between two tasks: the next task's request takes the audio
// from the moment it is due (at the call of start(), after a task ended) and
// holds it until the recogniser's task, started a moment later on another
// thread, takes it. start() ends the previous session at once, keeping only
// audio that no task has taken yet, and starts the task on the worker pool;
// a start that a newer start() or cancel() overtook there does nothing and
// fails with a cancellation. After cancel() and finish() nothing is kept.
//
// A new run (startNewRunAtPause) begins where the speaker pauses, as heard
// in the appended audio (SpeechPauses): the buffer that completes a pause is
// the running task's last, its request's audio ends there and the next
// request, made beforehand, takes everything after it; the task then
// settles its words and the next one starts on that request. A task that
// ends by itself first (at a pause the recogniser heard, which may lie before
// the ask when the recogniser lags) does not end the run: the next task
// carries it on up to the cut.
// The segments of earlier runs are kept for finish(), which gives them all.
//
// finish() waits for the recogniser's final words while it works through
// the audio it holds: kFinishWaitPerAudioSecond for each second of the
// session's audio, at least kFinishTimeout, and again for as long as its
// words keep coming, up to kMaxFinishWait in all; no longer than the
// recogniser takes. While the
// recogniser is loading its model for this session the wait goes on for as
// long as the load runs (the words wait in the request meanwhile), and after
// a load the recogniser gets that time anew (a desktop recogniser that took
// the audio over from a model that failed to load hears all of it then).
// A finish that gets no words for a session whose audio held sound, because
// the recogniser failed or did not finish in time, fails with
// wordsNotRecognized(): the dictation did not go through, and the user is told.
// A session whose audio held no sound a voice could make (nothing, or only
// buffers below SpeechPauses::kSilence) and no words finishes at once with
// "": there is nothing the recogniser could give, so nothing to wait for.
class AppleSpeechEngine : public TranscriptionEngine {
public:
    // The recogniser for a locale, or for the system's default locale when
    // given none; nullptr when there is none.
    using RecognizerFactory =
        std::function<std::shared_ptr<platform::SpeechRecognizer>(const std::optional<std::string>& locale)>;

    static constexpr int kMaxConsecutiveFailures = 3;
    static constexpr platform::Duration kFinishTimeout = std::chrono::seconds(4);
    // The pace a finish allows the recogniser: PocketSphinx decodes a second
    // of speech in a tenth of a second or so on an idle machine, but on a
    // loaded one its thread gets a fraction of a core, may first have to load
    // its decoder, and settles the words with a second pass.
    static constexpr double kFinishWaitPerAudioSecond = 3;
    static constexpr platform::Duration kMaxFinishWait = std::chrono::seconds(120);
    // How long a finish waits at a time for the words of `audioSeconds` of audio.
    static platform::Duration finishWait(double audioSeconds);
    // The session heard sound, and the recogniser gave no words for it.
    static platform::Error wordsNotRecognized();

    // The recogniser for `locale`, else for the default locale, else
    // AppleSpeechError::recognizerUnavailable.
    static platform::Result<std::unique_ptr<AppleSpeechEngine>> make(const std::string& locale,
                                                                     const RecognizerFactory& recognizers,
                                                                     platform::Executor& background);
    AppleSpeechEngine(std::shared_ptr<platform::SpeechRecognizer> recognizer, platform::Executor& background);
    ~AppleSpeechEngine() override;

    std::string name() const override { return "Apple Speech"; }
    PartialCallback onPartial() const override;
    void setOnPartial(PartialCallback callback) override;

    // Recognition hints, set before start(); read each time a task begins.
    std::vector<std::string> contextualStrings() const;
    void setContextualStrings(std::vector<std::string> strings);

    platform::Task<platform::Status> start() override;
    void append(const platform::PcmBuffer& buffer) override;
    platform::Task<platform::Result<std::string>> finish() override;
    void cancel() override;
    void startNewRunAtPause() override;
    void setOnRunEnded(RunEndedCallback callback) override;
    void setOnModelLoading(ModelLoadingCallback callback) override;

    // The recogniser threw its hypothesis away: `next` does not continue `previous`.
    static bool isSilentReset(const std::string& previous, const std::string& next);
    static std::string combinedTranscript(const std::vector<std::string>& finalized, const std::string& current);

    struct Core;

private:
    static platform::Task<platform::Status> startImpl(std::shared_ptr<Core> core, std::uint64_t call,
                                                      std::uint64_t generation,
                                                      std::shared_ptr<platform::SpeechAudioRequest> request);
    static platform::Task<platform::Result<std::string>> finishImpl(std::shared_ptr<Core> core);

    std::shared_ptr<Core> core_;
};

}  // namespace parlowen
