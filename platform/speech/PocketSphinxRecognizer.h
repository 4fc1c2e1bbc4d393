#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/Environment.h"
#include "platform/runtime/Executor.h"
#include "platform/speech/SpeechRecognizer.h"

namespace platform {

// The files of one PocketSphinx model: an acoustic model folder, a
// pronouncing dictionary, and either a statistical language model or a
// JSGF grammar (which narrows recognition to the phrases it allows).
struct PocketSphinxModel {
    std::string localeIdentifier;  // "en-US"
    std::filesystem::path acousticModel;
    std::filesystem::path dictionary;
    std::filesystem::path languageModel;
    std::optional<std::filesystem::path> grammar;

    static constexpr const char* kDefaultRoot = "/usr/share/pocketsphinx/model";

    // The installed model for a locale ("en_US.UTF-8", "en-US", "en"): the
    // folder <root>/<language>-<region> with its acoustic model, "*.lm.bin"
    // and "*.dict" (for a bare language, the first such folder of that
    // language). None when no complete model is installed.
    static std::optional<PocketSphinxModel> forLocale(const std::string& locale,
                                                      const std::filesystem::path& root = kDefaultRoot);
    // The locale of the system's default language (LC_ALL, LC_MESSAGES, LANG;
    // "C" and "POSIX" count as en-US), as "en-US".
    static std::string defaultLocaleIdentifier(const Environment& env);

    // Every file is there.
    bool isInstalled() const;
    // Whether PocketSphinx can load the model; tried once per model and remembered.
    bool loads() const;
    // What loads() has found so far, without trying.
    std::optional<bool> knownToLoad() const;
};

// The recogniser on PocketSphinx (Debian's 0.8 API: ps_start_utt,
// ps_process_raw, ps_get_hyp). One decoder, loaded by the first task (a
// warm-up's does) on the recogniser's own thread, serves its tasks one after
// the other. It holds about a hundred megabytes, but loading it again costs
// the next dictation its load and a second pass over its words (a fresh
// decoder's normalisation does not fit the voice yet): so it is kept through
// the pauses of ordinary use and let go only once no task has come for
// `releaseModelAfterIdle`, timed on the executor the recogniser is given
// (without one it is kept); the next task loads it again. Audio is
// mixed down to mono and resampled to 16 kHz there. A task reports a partial
// result whenever the hypothesis changes; when the speaker pauses, the words
// so far are settled over their whole audio (with a second pass where the
// decoder's running normalisation did not yet fit the voice). It ends with a
// final result after endAudio or once `endpointSilence` of silence follows speech.
class PocketSphinxRecognizer : public SpeechRecognizer {
public:
    struct Options {
        // Silence after speech that ends a task with a final result; zero turns it off.
        double endpointSilence = 1.5;
        // How much audio one request holds before the recogniser takes it
        // (seconds at 48 kHz): the words said while the recogniser is busy,
        // loading its decoder or settling the words before them (a pass over
        // an utterance of up to 8 s, at a third of real time), which on a
        // busy machine has taken 6 s.
        double requestBufferSeconds = 20.0;
        // Seconds after the end of its last task that the decoder is kept
        // while no task waits; none keeps it. Half an hour, as the on-device
        // model: a user who dictates every few minutes never waits for a load.
        std::optional<double> releaseModelAfterIdle = 30 * 60.0;
    };

    explicit PocketSphinxRecognizer(PocketSphinxModel model);
    PocketSphinxRecognizer(PocketSphinxModel model, Options options);
    // The decoder's idle time is measured on `idleClock`, which must outlive the recogniser.
    PocketSphinxRecognizer(PocketSphinxModel model, Options options, Executor& idleClock);
    ~PocketSphinxRecognizer() override;

    // The recogniser for a locale's installed model; none when there is none.
    static std::unique_ptr<PocketSphinxRecognizer> forLocale(
        const std::string& locale, const std::filesystem::path& root = PocketSphinxModel::kDefaultRoot);

    // Whether the decoder is loaded now.
    bool holdsModel() const;

    std::string localeIdentifier() const override;
    bool supportsOnDeviceRecognition() const override { return true; }
    // A pause ends the task with a final result; within a task the
    // hypothesis is only ever revised.
    bool resetsTranscriptSilently() const override { return false; }
    std::shared_ptr<SpeechAudioRequest> makeRequest(SpeechRequestOptions options) override;
    std::shared_ptr<SpeechRecognitionTask> recognitionTask(std::shared_ptr<SpeechAudioRequest> request,
                                                           SpeechResultHandler handler) override;

    // The words of an utterance from its streaming pass and a second pass
    // over its whole audio: the second pass's, unless it says a word twice
    // back to back more often than the streaming pass.
    static std::string settledWords(const std::string& streamed, const std::string& reheard);

    struct Core;

private:
    PocketSphinxRecognizer(PocketSphinxModel model, Options options, Executor* idleClock);

    std::shared_ptr<Core> core_;
};

}  // namespace platform
