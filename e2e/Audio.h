#pragma once

// Sound for and from the program: speech that espeak-ng says for the
// microphone, a recording of the speakers (the default sink's monitor),
// when that recording is audible, whether it holds the sentences that the
// system voice says, and what PocketSphinx hears in it when it may only
// choose among the words of a known text.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e/Session.h"

namespace e2e {

// The sentence the dictation roads speak into the program.
inline constexpr const char* kSentence = "this is a test of the dictation system";

// espeak-ng's speech for `text` as a 16-bit mono WAV file. The voice and
// pace are ones the general US-English PocketSphinx model hears well.
platform::Status writeSpeech(const std::string& text, const std::filesystem::path& wav,
                             const std::string& voice = "en-us+klatt2", int wordsPerMinute = 145);

// Where `word` (its last occurrence in `text`) begins in that speech, in seconds from its start.
platform::Result<double> wordStartOf(const std::string& text, const std::string& word,
                                    const std::string& voice = "en-us+klatt2", int wordsPerMinute = 145);

// A dictation begun as a user begins it: the gesture, the microphone open,
// a moment, `speech` said into it. The caller ends it.
::testing::AssertionResult speakIntoANewDictation(const Session& session, const Program& program,
                                                  const std::filesystem::path& speech);

// One dictation as a user makes it: the gesture, a moment, `speech` said
// into the microphone, the gesture again. `whileRecording` runs before the end.
::testing::AssertionResult dictate(const Session& session, const Program& program, const std::filesystem::path& speech,
                                   const std::function<void()>& whileRecording = {});

// Dictations like that until the program has words to insert (its log says
// "insert: chars="); one it heard nothing of (the recogniser on a busy
// machine) is said again, up to `attempts` times. Words it reroutes without
// setting them on the clipboard, or writes through accessibility, fail it at
// once, with its log's reason. `before` runs before each
// gesture, `ended` after each end of one, `unheard` after one heard nothing of.
struct DictationSteps {
    std::function<void()> before, ended, unheard;
    int attempts = 3;
    // How long the program may take from the end of the gesture to do
    // something with the words (longer where a road loads its cores).
    std::chrono::seconds toTheWords{30};
};
::testing::AssertionResult dictateUntilHeard(const Session& session, const Program& program,
                                             const std::filesystem::path& speech, const DictationSteps& steps = {});

// The same speech as 16-bit mono samples at 16 kHz, as if recorded.
platform::Result<std::vector<std::int16_t>> speechSamples(const std::string& text, const std::string& voice = "en-us",
                                                          int wordsPerMinute = 175);

// 16-bit mono samples at 16 kHz of the speakers, from the moment it started.
class SpeakersRecording {
public:
    static constexpr int kRate = 16000;

    static platform::Result<std::unique_ptr<SpeakersRecording>> start(const Session& session,
                                                                       const std::filesystem::path& file);
    // The same of what the microphone hears, as the program hears it.
    static platform::Result<std::unique_ptr<SpeakersRecording>> startMicrophone(const Session& session,
                                                                                 const std::filesystem::path& file);
    // The same on the sound server that `environment` names (a desktop of another kind).
    static platform::Result<std::unique_ptr<SpeakersRecording>> start(const platform::Environment& environment,
                                                                       const std::filesystem::path& file);
    ~SpeakersRecording();

    // How many samples have been recorded so far: the position of "now".
    std::size_t position() const;
    std::vector<std::int16_t> samples(std::size_t from = 0) const;
    const std::filesystem::path& file() const { return file_; }

private:
    SpeakersRecording() = default;
    static platform::Result<std::unique_ptr<SpeakersRecording>> startOn(const platform::Environment& environment,
                                                                         const std::filesystem::path& file,
                                                                         const std::string& device);
    std::unique_ptr<testsupport::Process> recorder_;
    std::filesystem::path file_;
};

// When a recording is audible: 10 ms windows at or above `thresholdDb`
// dBFS, stretches closer than `mergeSeconds` taken as one (the pauses
// between words), times in seconds from its first sample.
struct Levels {
    std::vector<std::pair<double, double>> segments;
    double recorded = 0;

    bool audible() const { return !segments.empty(); }
    std::optional<double> firstAudio() const;
    // The longest silence between two audible stretches (0 with fewer than two).
    double longestGap() const;
    // Silence after the last audible stretch (all of it when nothing was audible).
    double trailingSilence() const;
};
Levels levelsOf(const std::vector<std::int16_t>& samples, double thresholdDb = -45, double mergeSeconds = 0.25);

// The frequency of a steady tone in 16 kHz samples: zero crossings over the
// 20 ms windows louder than a tenth of full scale, per second and halved; 0
// when none is that loud.
double toneHz(const std::vector<std::int16_t>& samples);

// Where speech of known sound is in a recording (both 16 kHz samples): the
// stretch at or after `fromSeconds` whose spectral frames (MFCCs) best follow
// the reference's, frame by frame, with its pace allowed to go from half to
// twice the reference's (dropouts, a slower sound server). `similarity` is
// the mean agreement of the aligned frames, from 0 to 1: above 0.85 for the
// same speech played through a sound server, below 0.55 for other sentences of
// the same voice, about 0 for silence.
struct SpeechFound {
    double similarity = 0;
    double from = 0, to = 0;  // seconds in the recording
};
SpeechFound findSpeech(const std::vector<std::int16_t>& reference, const std::vector<std::int16_t>& recording,
                       double fromSeconds = 0);

// Which of `sentences` a recording does not hold, in order, as the system
// voice (espeak-ng's US-English voice at its normal pace) says each alone:
// a sentence is played when its speech is found with a similarity of at
// least `kPlayedSimilarity` after the last sentence found. `report` tells,
// per sentence, the similarity and where (for a failure's message).
inline constexpr double kPlayedSimilarity = 0.7;
struct SentencesPlayed {
    std::vector<std::string> missing;
    std::vector<double> similarities;  // one per sentence
    std::string report;
};
platform::Result<SentencesPlayed> sentencesPlayed(const std::vector<std::string>& sentences,
                                                  const std::vector<std::int16_t>& recording);

// Writes samples as a WAV file (for a look or a listen after a failure).
void writeWav(const std::filesystem::path& file, const std::vector<std::int16_t>& samples, int rate);

}  // namespace e2e
