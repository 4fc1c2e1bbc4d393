/*
 * Turns text into speech with espeak-ng, records what the session's speakers or microphone carry
 * through parec, measures loudness and pitch in recordings, finds spoken sentences in a recording
 * by aligning cepstra, and drives dictation in a running program until its log shows what became
 * of the words. Every synthesis goes through synthesize, which owns the one espeak-ng engine under
 * a mutex; writeSpeech, wordStartOf and speechSamples build on it, and speechSamples resamples to
 * SpeakersRecording::kRate so that findSpeech can compare its output with a recording. A
 * SpeakersRecording is a raw file of 16-bit samples that grows while parec runs, and position and
 * samples read it back. dictateUntilHeard repeats dictate, which toggles dictation with a key
 * chord around a spoken file, and tells the outcomes apart by which log marker's count grew.
 */
#include "e2e/Audio.h"

#include <err.h>
#include <espeak-ng/speak_lib.h>
#include <pocketsphinx.h>
#include <sphinxbase/fe.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/testsupport/Process.h"
#include "platform/testsupport/TempHome.h"

namespace e2e {

namespace {

// Every audio failure shares this domain, code and kind, and differs only in its message.
platform::Error audioError(const std::string& what) { return platform::Error::make("e2e", 6, "audio", what); }

// Writes the value's bytes as they lie in memory; callers name T so that each header field gets
// exactly the width the format asks for.
template <typename T>
void put(std::ofstream& out, T value) {
    out.write(reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

// The canonical 44-byte header for mono 16-bit PCM, then the samples as they lie in memory.
void writeWav(const std::filesystem::path& file, const std::vector<std::int16_t>& samples, int rate) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    // Two bytes a sample: 16000 samples give 32000 data bytes.
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    // The RIFF size counts what follows this field: the 36 header bytes left plus the data.
    put<std::uint32_t>(out, 36 + bytes);
    out.write("WAVEfmt ", 8);
    // The fmt chunk's length for plain PCM.
    put<std::uint32_t>(out, 16);
    put<std::uint16_t>(out, 1);  // PCM
    put<std::uint16_t>(out, 1);  // mono
    put<std::uint32_t>(out, static_cast<std::uint32_t>(rate));
    // Byte rate: rate samples a second, two bytes each.
    put<std::uint32_t>(out, static_cast<std::uint32_t>(rate * 2));
    // Block align: one mono 16-bit frame is two bytes.
    put<std::uint16_t>(out, 2);
    put<std::uint16_t>(out, 16);
    out.write("data", 4);
    put<std::uint32_t>(out, bytes);
    out.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

namespace {

// What one synthesis gives: samples at espeak-ng's own rate, and where each word began.
struct Speech {
    std::vector<std::int16_t> samples;
    int rate = 0;
    std::map<int, double> wordStarts;  // seconds, by the word's character position (1-based)
};

// espeak-ng's synth callback; user_data is the Speech handed to espeak_Synth, so words and samples
// land in the caller's result, and returning 0 lets synthesis go on.
int collect(short* wav, int count, espeak_EVENT* events) {
    auto* out = static_cast<Speech*>(events->user_data);
    for (auto* e = events; e->type != espeakEVENT_LIST_TERMINATED; ++e)
        if (e->type == espeakEVENT_WORD) out->wordStarts[e->text_position] = e->audio_position / 1000.0;
    if (wav && count > 0) out->samples.insert(out->samples.end(), wav, wav + count);
    return 0;
}

platform::Result<Speech> synthesize(const std::string& text, const std::string& voice, int wordsPerMinute) {
    // espeak-ng is one engine per process.
    static std::mutex mutex;
    // Initialized once per process; espeak_Initialize returns the sample rate, and a failed start
    // is kept, so every later call fails the same way.
    static const int rate = [] {
        const int r = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, 0);
        if (r > 0) espeak_SetSynthCallback(collect);
        return r;
    }();
    if (rate <= 0) return platform::fail(audioError("espeak-ng did not start (are its data files installed?)"));
    // Voice and speed are engine-wide settings, so the lock covers setting them and the synthesis
    // that uses them.
    std::lock_guard lock(mutex);
    // An unknown voice falls back to en-us before giving up.
    if (espeak_SetVoiceByName(voice.c_str()) != EE_OK && espeak_SetVoiceByName("en-us") != EE_OK)
        return platform::fail(audioError("espeak-ng has no English voice"));
    espeak_SetParameter(espeakRATE, wordsPerMinute, 0);
    // Starts with no samples and the engine's rate; collect fills the rest.
    Speech out{{}, rate};
    // The length counts the terminating NUL; &out becomes the user_data that collect receives.
    espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, &out);
    // Returns once synthesis has finished, so out is complete before it is read.
    espeak_Synchronize();
    if (out.samples.empty()) return platform::fail(audioError("espeak-ng said nothing for \"" + text + "\""));
    return out;
}

}  // namespace

platform::Status writeSpeech(const std::string& text, const std::filesystem::path& wav, const std::string& voice,
                             int wordsPerMinute) {
    auto speech = synthesize(text, voice, wordsPerMinute);
    if (!speech) return platform::fail(speech.error());
    // A little silence after it, as after a speaker's last word.
    speech->samples.resize(speech->samples.size() + static_cast<std::size_t>(speech->rate / 4), 0);
    writeWav(wav, speech->samples, speech->rate);
    return platform::ok();
}

platform::Result<double> wordStartOf(const std::string& text, const std::string& word, const std::string& voice,
                                    int wordsPerMinute) {
    auto speech = synthesize(text, voice, wordsPerMinute);
    if (!speech) return platform::fail(speech.error());
    // espeak-ng says some words together with the one before ("of the"): those have no start of their own.
    const auto position = text.rfind(word);
    // wordStarts is keyed by 1-based character position: "say hello" with "hello" at index 4 looks
    // up key 5.
    const auto at = speech->wordStarts.find(static_cast<int>(position) + 1);
    if (position == std::string::npos || at == speech->wordStarts.end())
        return platform::fail(audioError("espeak-ng gives no start for \"" + word + "\""));
    return at->second;
}

platform::Result<std::vector<std::int16_t>> speechSamples(const std::string& text, const std::string& voice,
                                                          int wordsPerMinute) {
    auto speech = synthesize(text, voice, wordsPerMinute);
    if (!speech) return platform::fail(speech.error());
    // To the recording's rate, linearly: enough for levels and for PocketSphinx.
    const double step = double(speech->rate) / SpeakersRecording::kRate;
    const auto& in = speech->samples;
    std::vector<std::int16_t> out;
    // Stops while at + 1 is inside, so in[i + 1] exists; at 2.75 the output is 0.25 of in[2] plus
    // 0.75 of in[3].
    for (double at = 0; at + 1 < in.size(); at += step) {
        const auto i = static_cast<std::size_t>(at);
        const double f = at - double(i);
        out.push_back(static_cast<std::int16_t>(std::lround(in[i] * (1 - f) + in[i + 1] * f)));
    }
    return out;
}

// --------------------------------------------------------------- recording

platform::Result<std::unique_ptr<SpeakersRecording>> SpeakersRecording::start(const Session& session,
                                                                               const std::filesystem::path& file) {
    // Records the session's speakers: the monitor source of the test PulseAudio sink.
    return start(session.environment(), file);
}

platform::Result<std::unique_ptr<SpeakersRecording>> SpeakersRecording::start(const platform::Environment& environment,
                                                                               const std::filesystem::path& file) {
    return startOn(environment, file, std::string(testsupport::PulseAudioServer::kSinkName) + ".monitor");
}

platform::Result<std::unique_ptr<SpeakersRecording>> SpeakersRecording::startMicrophone(
    const Session& session, const std::filesystem::path& file) {
    // Records the source named speech_mic in the session's PulseAudio, what the program under test
    // would hear.
    return startOn(session.environment(), file, "speech_mic");
}

platform::Result<std::unique_ptr<SpeakersRecording>> SpeakersRecording::startOn(const platform::Environment& environment,
                                                                                const std::filesystem::path& file,
                                                                                const std::string& device) {
    // The constructor is private; instances come only from startOn.
    std::unique_ptr<SpeakersRecording> r(new SpeakersRecording);
    r->file_ = file;
    std::error_code ec;
    // An old file would make position and samples see earlier audio; a missing file is not an
    // error.
    std::filesystem::remove(file, ec);
    // Raw signed 16-bit little-endian mono at 16 kHz, with 20 ms latency so samples reach the file
    // soon.
    auto p = testsupport::Process::spawn(
        {"parec", "--device=" + device, "--raw",
         "--format=s16le", "--rate=16000", "--channels=1", "--latency-msec=20", file.string()},
        environment);
    if (!p) return platform::fail(p.error());
    // The recorder lives as long as the recording and is stopped by the destructor.
    r->recorder_ = std::make_unique<testsupport::Process>(std::move(*p));
    // The null sink plays silence while nothing plays: samples flow at once.
    if (!testsupport::waitUntil([&] { return r->position() > 0; }, 10s))
        return platform::fail(audioError("the recorder of the speakers recorded nothing"));
    return r;
}

SpeakersRecording::~SpeakersRecording() {
    // Stops parec; the file stays for later reading.
    if (recorder_) recorder_->stop();
}

std::size_t SpeakersRecording::position() const {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file_, ec);
    // Two bytes a sample; a file not yet there counts as no samples.
    return ec ? 0 : static_cast<std::size_t>(size / 2);
}

// Reads from sample index `from` to the file's current end; a trailing odd byte is left out
// because the last read fails.
std::vector<std::int16_t> SpeakersRecording::samples(std::size_t from) const {
    std::ifstream in(file_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from * 2));
    std::vector<std::int16_t> out;
    std::int16_t s = 0;
    while (in.read(reinterpret_cast<char*>(&s), sizeof s)) out.push_back(s);
    return out;
}

// ------------------------------------------------------------------ levels

std::optional<double> Levels::firstAudio() const {
    // Seconds from the start of the analysed samples to the first loud segment.
    if (segments.empty()) return std::nullopt;
    return segments.front().first;
}

double Levels::longestGap() const {
    double gap = 0;
    // The gap between one segment's end and the next one's start, so it is 0 with fewer than two
    // segments.
    for (std::size_t i = 1; i < segments.size(); ++i) gap = std::max(gap, segments[i].first - segments[i - 1].second);
    return gap;
}

// With no loud segment, all that was recorded counts as silence.
double Levels::trailingSilence() const { return segments.empty() ? recorded : recorded - segments.back().second; }

// Splits the samples into 10 ms windows; a window whose RMS reaches the level is loud, and a loud
// window within mergeSeconds of the last segment's end extends it.
Levels levelsOf(const std::vector<std::int16_t>& samples, double thresholdDb, double mergeSeconds) {
    constexpr std::size_t window = SpeakersRecording::kRate / 100;
    constexpr double windowSeconds = 0.01;
    // dBFS to an amplitude: -40 dB gives 32768 × 0.01 = 327.68.
    const double threshold = 32768.0 * std::pow(10.0, thresholdDb / 20.0);
    Levels out;
    std::size_t index = 0;
    // A partial window at the end is ignored, so recorded covers whole windows only.
    for (std::size_t at = 0; at + window <= samples.size(); at += window, ++index) {
        double energy = 0;
        for (std::size_t i = at; i < at + window; ++i) energy += double(samples[i]) * samples[i];
        if (std::sqrt(energy / window) < threshold) continue;
        const double start = index * windowSeconds, end = start + windowSeconds;
        if (!out.segments.empty() && start - out.segments.back().second <= mergeSeconds)
            out.segments.back().second = end;
        else
            out.segments.push_back({start, end});
    }
    out.recorded = index * windowSeconds;
    return out;
}

// ------------------------------------------------------------------ hearing

double toneHz(const std::vector<std::int16_t>& samples) {
    // 20 ms windows: 320 samples at 16 kHz.
    const std::size_t window = SpeakersRecording::kRate / 50;
    std::size_t crossings = 0, loud = 0;
    for (std::size_t at = 0; at + window <= samples.size(); at += window) {
        double energy = 0;
        for (std::size_t i = at; i < at + window; ++i) energy += double(samples[i]) * samples[i];
        // Skips windows whose RMS is below a tenth of full scale (-20 dBFS).
        if (energy / window < 3276.8 * 3276.8) continue;
        ++loud;
        // Counts sign changes inside the window only, none across window edges.
        for (std::size_t i = at + 1; i < at + window; ++i) crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    }
    // A sine crosses zero twice a cycle: 440 Hz gives about 17.6 crossings in each loud 20 ms
    // window, and 17.6 / 0.02 / 2 = 440.
    return loud ? crossings / (loud * 0.02) / 2 : 0;
}

namespace {

// MFCCs of 16 kHz samples, 100 frames a second, without the energy term
// (so the volume does not count) and less their mean over the voiced frames
// (what is common to all of one voice's sounds), and which frames are
// voiced: louder than -50 dBFS.
struct SpectralFrames {
    // One vector per frame, the energy coefficient dropped, less the voiced mean.
    std::vector<std::vector<float>> cepstra;
    // One flag per frame, in step with cepstra.
    std::vector<bool> voiced;
};

SpectralFrames spectralFramesOf(const std::vector<std::int16_t>& samples) {
    static std::once_flag quiet;
    // Sends sphinxbase's log output nowhere, once per process.
    std::call_once(quiet, [] { err_set_logfp(nullptr); });
    SpectralFrames out;
    // Silence stays in: the frames must keep their times.
    cmd_ln_t* config =
        cmd_ln_init(nullptr, fe_get_args(), TRUE, "-samprate", "16000", "-remove_silence", "no", nullptr);
    fe_t* fe = config ? fe_init_auto_r(config) : nullptr;
    // Empty input or a failed front end gives no frames.
    if (!fe || samples.empty()) {
        if (fe) fe_free(fe);
        return out;
    }
    int shift = 0, length = 0;
    // Frame step and window length, in samples, used to find each frame's samples for the loudness
    // check.
    fe_get_input_size(fe, &shift, &length);
    const int dimensions = fe_get_output_size(fe);
    mfcc_t** cepstra = nullptr;
    int32 frames = 0;
    fe_start_utt(fe);
    // A failed utterance gives no frames rather than an error.
    if (fe_process_utt(fe, samples.data(), samples.size(), &cepstra, &frames) < 0) frames = 0;
    // -50 dBFS is an RMS of about 103.6.
    const double voicedRms = 32768.0 * std::pow(10.0, -50.0 / 20.0);
    std::vector<double> mean(static_cast<std::size_t>(dimensions - 1), 0);
    std::size_t voiced = 0;
    for (int32 k = 0; k < frames; ++k) {
        out.cepstra.emplace_back(cepstra[k] + 1, cepstra[k] + dimensions);
        // Frame k covers samples from k × shift for one window length, cut at the end of the
        // input.
        const std::size_t begin = static_cast<std::size_t>(k) * shift,
                          end = std::min(samples.size(), begin + static_cast<std::size_t>(length));
        double energy = 0;
        for (std::size_t i = begin; i < end; ++i) energy += double(samples[i]) * samples[i];
        const bool loud = end > begin && std::sqrt(energy / double(end - begin)) >= voicedRms;
        out.voiced.push_back(loud);
        if (!loud) continue;
        ++voiced;
        // The mean is summed over voiced frames only, so silence does not pull it.
        for (std::size_t d = 0; d < mean.size(); ++d) mean[d] += out.cepstra.back()[d];
    }
    if (cepstra) fe_free_2d(cepstra);
    fe_free(fe);
    // Subtracted from every frame, unvoiced ones too; those are compared only by their voiced
    // flag.
    if (voiced)
        for (auto& frame : out.cepstra)
            for (std::size_t d = 0; d < mean.size(); ++d) frame[d] -= static_cast<float>(mean[d] / double(voiced));
    return out;
}

// How far two frames agree, 0 to 1: silence agrees with silence only, two
// voiced frames by the cosine of their cepstra.
double frameDistance(const SpectralFrames& a, std::size_t i, const SpectralFrames& b, std::size_t j) {
    // A voiced frame against an unvoiced one is 1, two unvoiced frames are 0.
    if (!a.voiced[i] || !b.voiced[j]) return a.voiced[i] == b.voiced[j] ? 0 : 1;
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t d = 0; d < a.cepstra[i].size(); ++d) {
        ab += double(a.cepstra[i][d]) * b.cepstra[j][d];
        aa += double(a.cepstra[i][d]) * a.cepstra[i][d];
        bb += double(b.cepstra[j][d]) * b.cepstra[j][d];
    }
    // A negative cosine is clamped to distance 1, and an all-zero vector also counts as 1.
    return aa > 0 && bb > 0 ? 1 - std::max(0.0, ab / std::sqrt(aa * bb)) : 1;
}

}  // namespace

SpeechFound findSpeech(const std::vector<std::int16_t>& reference, const std::vector<std::int16_t>& recording,
                       double fromSeconds) {
    constexpr double frameSeconds = 0.01;
    // Similarity 0 and an empty span at fromSeconds stand for not found.
    SpeechFound found{0, fromSeconds, fromSeconds};
    const SpectralFrames all = spectralFramesOf(reference);
    // The reference's own silence before and after it is not looked for.
    std::size_t first = 0, last = all.voiced.size();
    while (first < last && !all.voiced[first]) ++first;
    while (last > first && !all.voiced[last - 1]) --last;
    // Keeps the reference's frames from its first voiced one to its last voiced one.
    SpectralFrames ref{{all.cepstra.begin() + first, all.cepstra.begin() + last},
                       {all.voiced.begin() + first, all.voiced.begin() + last}};
    const SpectralFrames rec = spectralFramesOf(recording);
    const std::size_t n = ref.voiced.size(), m = rec.voiced.size(),
                      start = static_cast<std::size_t>(std::max(0.0, std::round(fromSeconds / frameSeconds)));
    // A reference with fewer than two voiced frames, or a start past the recording's end, is not
    // searched.
    if (n < 2 || start >= m) return found;

    // Subsequence alignment: the reference's frames i = 0..n-1 onto the
    // recording's frames from `start` on, beginning anywhere. Steps of one
    // reference frame and one, two or (taking the skipped reference frame's
    // distance too) half a recording frame keep the pace within half to
    // twice, and every reference frame counts once, so the sum over a whole
    // path divided by n is its mean distance.
    const double none = std::numeric_limits<double>::infinity();
    struct Cell {
        double cost;
        std::size_t begin;
    };
    // Rolling rows for reference frames i-2, i-1 and i; each Cell carries the recording frame its
    // path began on.
    std::vector<Cell> twoBack(m, {none, 0}), back(m, {none, 0}), row(m, {none, 0});
    // The first reference frame may match any recording frame from start on, and that frame is the
    // path's begin.
    for (std::size_t j = start; j < m; ++j) back[j] = {frameDistance(ref, 0, rec, j), j};
    for (std::size_t i = 1; i < n; ++i) {
        std::fill(row.begin(), row.end(), Cell{none, 0});
        // Starts one past start because every step except the skip moves at least one recording
        // frame.
        for (std::size_t j = start + 1; j < m; ++j) {
            Cell best = back[j - 1];
            if (j >= start + 2 && back[j - 2].cost < best.cost) best = back[j - 2];
            // The skip step puts reference frames i-1 and i both on recording frame j, adding
            // i-1's distance there so that every reference frame is counted once.
            if (i >= 2 && twoBack[j - 1].cost < none) {
                const double skipped = twoBack[j - 1].cost + frameDistance(ref, i - 1, rec, j);
                if (skipped < best.cost) best = {skipped, twoBack[j - 1].begin};
            }
            if (best.cost < none) row[j] = {best.cost + frameDistance(ref, i, rec, j), best.begin};
        }
        // After both swaps back holds row i, twoBack row i-1, and row reuses the oldest row, which
        // the fill refills.
        std::swap(twoBack, back);
        std::swap(back, row);
    }
    double lowest = none;
    // Takes the cheapest path ending with the last reference frame; its begin and end give the
    // span found.
    for (std::size_t j = start; j < m; ++j)
        if (back[j].cost < lowest) {
            lowest = back[j].cost;
            found.from = double(back[j].begin) * frameSeconds;
            // The end of frame j, so a match ending on frame 249 ends at 2.5 s.
            found.to = double(j + 1) * frameSeconds;
        }
    // Mean distance to similarity: cost 30 over 100 frames gives 0.7.
    if (lowest < none) found.similarity = 1 - lowest / double(n);
    return found;
}

platform::Result<SentencesPlayed> sentencesPlayed(const std::vector<std::string>& sentences,
                                                  const std::vector<std::int16_t>& recording) {
    SentencesPlayed out;
    // Each sentence is looked for only after where the previous one was found, keeping their
    // order.
    double after = 0;
    for (const auto& sentence : sentences) {
        // The system voice reads a selection sentence by sentence, each at its normal pace.
        auto speech = speechSamples(sentence);
        if (!speech) return platform::fail(speech.error());
        const SpeechFound found = findSpeech(*speech, recording, after);
        out.similarities.push_back(found.similarity);
        // Only a sentence that reaches kPlayedSimilarity moves the search on; a missed one leaves
        // it where it was.
        const bool played = found.similarity >= kPlayedSimilarity;
        if (played)
            after = found.to;
        else
            out.missing.push_back(sentence);
        // The report line is "played 0.84 at 1.20-3.45 s: " followed by the sentence, which is
        // appended after the formatting and so is never cut short.
        char line[160];
        std::snprintf(line, sizeof line, "%s %.2f at %.2f-%.2f s: ", played ? "played" : "NOT played",
                      found.similarity, found.from, found.to);
        out.report += line + sentence + "\n";
    }
    return out;
}

::testing::AssertionResult speakIntoANewDictation(const Session& session, const Program& program,
                                                  const std::filesystem::path& speech) {
    // The dictation chord starts a dictation.
    session.x().chord(gestures::kDictationKeys);
    // The program opening its recording stream is the sign that it listens.
    if (!testsupport::waitUntil([&] { return session.recordingFrom(program.pid()); }, 20s))
        return ::testing::AssertionFailure() << "the microphone did not open\n" << program.log();
    std::this_thread::sleep_for(1s);  // the user starts speaking a moment later
    // The result of playing the speech file into the session is what this returns.
    return session.speak(speech);
}

::testing::AssertionResult dictate(const Session& session, const Program& program, const std::filesystem::path& speech,
                                   const std::function<void()>& whileRecording) {
    // A failed speech ends here, without the second chord.
    if (auto spoken = speakIntoANewDictation(session, program, speech); !spoken) return spoken;
    if (whileRecording) whileRecording();
    // The same chord again ends the dictation, after whatever whileRecording did.
    session.x().chord(gestures::kDictationKeys);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult dictateUntilHeard(const Session& session, const Program& program,
                                             const std::filesystem::path& speech, const DictationSteps& steps) {
    static constexpr const char* kInserted = "insert: chars=";
    static constexpr const char* kNothingHeard = "no speech recognized";
    static constexpr const char* kRerouted = "; rerouting ";
    static constexpr const char* kWrittenThroughAccessibility = " chars via ";  // "via AX", "via captured-focus AX"
    // The line of the log where it last says `what`.
    const auto lineOf = [&](const std::string& log, const char* what) {
        const auto at = log.rfind(what);
        const auto from = log.rfind('\n', at) + 1;  // npos + 1: the first line
        return log.substr(from, log.find('\n', at) - from);
    };
    for (int attempt = 1; attempt <= steps.attempts; ++attempt) {
        if (steps.before) steps.before();
        // Counts taken before the attempt, so only lines written by this dictation count.
        const std::size_t inserted = program.logged(kInserted), nothing = program.logged(kNothingHeard),
                          rerouted = program.logged(kRerouted), written = program.logged(kWrittenThroughAccessibility);
        if (auto dictated = dictate(session, program, speech); !dictated) return dictated;
        if (steps.ended) steps.ended();
        // Words it sends elsewhere without a paste end the wait too, with what its log says of them.
        if (!testsupport::waitUntil(
                [&] {
                    // Whichever count grew first ends the wait; if none grows within toTheWords,
                    // the attempt fails.
                    return program.logged(kInserted) > inserted || program.logged(kNothingHeard) > nothing ||
                           program.logged(kRerouted) > rerouted ||
                           program.logged(kWrittenThroughAccessibility) > written;
                },
                steps.toTheWords))
            return ::testing::AssertionFailure() << "the program did nothing with the words\n" << program.log();
        // An insertion is success, even if another marker also grew.
        if (program.logged(kInserted) > inserted) return ::testing::AssertionSuccess();
        if (program.logged(kRerouted) > rerouted) {
            const std::string log = program.log();
            return ::testing::AssertionFailure() << "the program rerouted the words without pasting them: \""
                                                 << lineOf(log, kRerouted) << "\"\n" << log;
        }
        if (program.logged(kWrittenThroughAccessibility) > written) {
            // Into a field the accessibility layer named: where a paste was due, a field of another program.
            const std::string log = program.log();
            return ::testing::AssertionFailure() << "the program wrote the words through accessibility, not pasting "
                                                    "them into the program in front: \""
                                                 << lineOf(log, kWrittenThroughAccessibility) << "\"\n" << log;
        }
        // Only the nothing-heard marker reaches here, so the same speech is dictated again.
        std::cout << "the program heard nothing of the dictation; said again\n";
        if (steps.unheard) steps.unheard();
    }
    return ::testing::AssertionFailure() << "the program heard nothing of " << steps.attempts << " dictations\n"
                                         << program.log();
}

}  // namespace e2e
