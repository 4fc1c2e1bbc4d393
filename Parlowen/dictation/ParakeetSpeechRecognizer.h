#pragma once

// The system recogniser on the speech package's Parakeet TDT model: live
// transcription over sliding windows (`SlidingWindowAsrManager`), whose
// confirmed and volatile text it reports together as one growing
// transcript, partial while the user speaks and final after endAudio. A task
// runs until its audio ends or it is cancelled; a pause does not end it.
//
// The model is loaded when a task begins (audio that arrives meanwhile is
// kept and heard once it is loaded; the request is told while its task
// waits for it) or when asked to prepare it, and is let go once no task has run for
// `releaseModelAfterIdle` after it was loaded or last heard audio, whichever
// came later: a warm-up's load is kept as long as a dictation's. Whether the
// model loads is remembered. A task whose model fails to load leaves the
// audio it has not heard with its request, for another recogniser to hear. Tasks run one after another on the
// recogniser's own thread; the windows are recognised on the package's
// workers.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Auralith/asr/AsrModels.h"
#include "Auralith/asr/slidingwindow/SlidingWindowAsrManager.h"
#include "platform/speech/SpeechAudioRing.h"
#include "platform/speech/SpeechRecognizer.h"

namespace parlowen {

// A request of this recogniser.
struct ParakeetSpeechRequest : platform::RingSpeechRequest {
    using RingSpeechRequest::RingSpeechRequest;
    // After its task ended because the model could not be loaded: the audio
    // the task took and did not hear, then what is still in the ring (which
    // it empties), mono at the capture rate; an empty buffer otherwise.
    // Allocates: never on the audio thread.
    platform::PcmBuffer takeUnheardAudio();

    // Guarded by the core's mutex.
    std::vector<float> unheard;
    bool modelFailed = false;
};

class ParakeetSpeechRecognizer : public platform::SpeechRecognizer {
public:
    // Loads the model set; runs on a thread of its own and may take seconds.
    using LoadModels = std::function<platform::Result<auralith::AsrModels>()>;

    struct Options {
        // Chunks of 0.96 s heard with 3.2 s before and 0.48 s after: the
        // first words show about 1.5 s into speech, each window costs the
        // encoder under five times its chunk, and every length is whole
        // 80 ms frames, as the published sets' seams need.
        auralith::SlidingWindowAsrConfig windows{0.96, 0.48, 3.2, 0.48, 10.0, 0.85};
        // Seconds after the load or the last audio that the model is kept
        // while no task waits; none keeps it. Dictation comes in bursts over
        // a working session, minutes apart while the user reads, writes or
        // talks to someone, and users of on-device dictation expect it to be
        // ready for each: half an hour without a word marks the end of such
        // a session, when the 0.7 GB it holds matter more than the seconds
        // the next dictation waits for a load (and loses nothing to).
        std::optional<double> releaseModelAfterIdle = 30 * 60.0;
        // How much audio one request holds before the recogniser takes it
        // (seconds at 48 kHz).
        double requestBufferSeconds = 4.0;
        // Where the windows are recognised; the package's workers by default.
        auralith::SlidingWindowAsrDependencies recognisers;
    };

    ParakeetSpeechRecognizer(std::string localeIdentifier, LoadModels load);
    ParakeetSpeechRecognizer(std::string localeIdentifier, LoadModels load, Options options);
    ~ParakeetSpeechRecognizer() override;

    // Whether the model is loaded now.
    bool holdsModel() const;
    // What loading has shown so far: none before the first load has ended.
    std::optional<bool> knownToLoad() const;
    // The model's files changed, or the user asks for it again: a load that
    // failed is forgotten, so the next task loads once more.
    void forgetFailedLoad();
    // Starts loading the model without a task (files just downloaded, so
    // whether they load is known at once), unless it is held, loading or
    // known not to load. Returns at once; the load is kept as a task's is.
    void prepareModel();

    std::string localeIdentifier() const override;
    bool supportsOnDeviceRecognition() const override { return true; }
    // Windows only add text: the transcript is never thrown away.
    bool resetsTranscriptSilently() const override { return false; }
    std::shared_ptr<platform::SpeechAudioRequest> makeRequest(platform::SpeechRequestOptions options) override;
    std::shared_ptr<platform::SpeechRecognitionTask> recognitionTask(std::shared_ptr<platform::SpeechAudioRequest> request,
                                                                     platform::SpeechResultHandler handler) override;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace parlowen
