#include "e2e/Audio.h"

#include <err.h>
#include <espeak-ng/speak_lib.h>
#include <pocketsphinx.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "platform/testsupport/TempHome.h"

namespace e2e {

namespace {

platform::Error audioError(const std::string& what) { return platform::Error::make("e2e", 6, "audio", what); }

template <typename T>
void put(std::ofstream& out, T value) {
    out.write(reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

void writeWav(const std::filesystem::path& file, const std::vector<std::int16_t>& samples, int rate) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    put<std::uint32_t>(out, 36 + bytes);
    out.write("WAVEfmt ", 8);
    put<std::uint32_t>(out, 16);
    put<std::uint16_t>(out, 1);  // PCM
    put<std::uint16_t>(out, 1);  // mono
    put<std::uint32_t>(out, static_cast<std::uint32_t>(rate));
    put<std::uint32_t>(out, static_cast<std::uint32_t>(rate * 2));
    put<std::uint16_t>(out, 2);
    put<std::uint16_t>(out, 16);
    out.write("data", 4);
    put<std::uint32_t>(out, bytes);
    out.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

namespace {

struct Speech {
    std::vector<std::int16_t> samples;
    int rate = 0;
    std::map<int, double> wordStarts;  // seconds, by the word's character position (1-based)
};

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
    static const int rate = [] {
        const int r = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, 0);
        if (r > 0) espeak_SetSynthCallback(collect);
        return r;
    }();
    if (rate <= 0) return platform::fail(audioError("espeak-ng did not start (are its data files installed?)"));
    std::lock_guard lock(mutex);
    if (espeak_SetVoiceByName(voice.c_str()) != EE_OK && espeak_SetVoiceByName("en-us") != EE_OK)
        return platform::fail(audioError("espeak-ng has no English voice"));
    espeak_SetParameter(espeakRATE, wordsPerMinute, 0);
    Speech out{{}, rate};
    espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, &out);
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
    return start(session.environment(), file);
}

platform::Result<std::unique_ptr<SpeakersRecording>> SpeakersRecording::start(const platform::Environment& environment,
                                                                               const std::filesystem::path& file) {
    return startOn(environment, file, std::string(testsupport::PulseAudioServer::kSinkName) + ".monitor");
}

platform::Result<std::unique_ptr<SpeakersRecording>> SpeakersRecording::startMicrophone(
    const Session& session, const std::filesystem::path& file) {
    return startOn(session.environment(), file, "speech_mic");
}

platform::Result<std::unique_ptr<SpeakersRecording>> SpeakersRecording::startOn(const platform::Environment& environment,
                                                                                const std::filesystem::path& file,
                                                                                const std::string& device) {
    std::unique_ptr<SpeakersRecording> r(new SpeakersRecording);
    r->file_ = file;
    std::error_code ec;
    std::filesystem::remove(file, ec);
    auto p = testsupport::Process::spawn(
        {"parec", "--device=" + device, "--raw",
         "--format=s16le", "--rate=16000", "--channels=1", "--latency-msec=20", file.string()},
        environment);
    if (!p) return platform::fail(p.error());
    r->recorder_ = std::make_unique<testsupport::Process>(std::move(*p));
    // The null sink plays silence while nothing plays: samples flow at once.
    if (!testsupport::waitUntil([&] { return r->position() > 0; }, 10s))
        return platform::fail(audioError("the recorder of the speakers recorded nothing"));
    return r;
}

SpeakersRecording::~SpeakersRecording() {
    if (recorder_) recorder_->stop();
}

std::size_t SpeakersRecording::position() const {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file_, ec);
    return ec ? 0 : static_cast<std::size_t>(size / 2);
}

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
    if (segments.empty()) return std::nullopt;
    return segments.front().first;
}

double Levels::longestGap() const {
    double gap = 0;
    for (std::size_t i = 1; i < segments.size(); ++i) gap = std::max(gap, segments[i].first - segments[i - 1].second);
    return gap;
}

double Levels::trailingSilence() const { return segments.empty() ? recorded : recorded - segments.back().second; }

Levels levelsOf(const std::vector<std::int16_t>& samples, double thresholdDb, double mergeSeconds) {
    constexpr std::size_t window = SpeakersRecording::kRate / 100;
    constexpr double windowSeconds = 0.01;
    const double threshold = 32768.0 * std::pow(10.0, thresholdDb / 20.0);
    Levels out;
    std::size_t index = 0;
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
    const std::size_t window = SpeakersRecording::kRate / 50;
    std::size_t crossings = 0, loud = 0;
    for (std::size_t at = 0; at + window <= samples.size(); at += window) {
        double energy = 0;
        for (std::size_t i = at; i < at + window; ++i) energy += double(samples[i]) * samples[i];
        if (energy / window < 3276.8 * 3276.8) continue;
        ++loud;
        for (std::size_t i = at + 1; i < at + window; ++i) crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    }
    return loud ? crossings / (loud * 0.02) / 2 : 0;
}

std::optional<std::string> hearWordsOf(const std::string& text, const std::vector<std::int16_t>& samples) {
    const std::filesystem::path model = "/usr/share/pocketsphinx/model/en-us";
    if (!std::filesystem::exists(model / "en-us") || !std::filesystem::exists(model / "cmudict-en-us.dict"))
        return std::nullopt;
    const auto words = wordsOf(text);
    const std::set<std::string> unique(words.begin(), words.end());
    std::string alternatives;
    for (const auto& w : unique) alternatives += (alternatives.empty() ? "" : " | ") + w;
    testsupport::TempDir dir;
    const auto grammar = dir / "text.gram";
    std::ofstream(grammar) << "#JSGF V1.0;\ngrammar text;\npublic <s> = ( " << alternatives << " )* ;\n";

    static std::once_flag quiet;
    std::call_once(quiet, [] { err_set_logfp(nullptr); });
    const std::string hmm = (model / "en-us").string(), dict = (model / "cmudict-en-us.dict").string(),
                      jsgf = grammar.string();
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-dict", dict.c_str(), "-jsgf",
                                   jsgf.c_str(), nullptr);
    if (!config) return std::nullopt;
    ps_decoder_t* decoder = ps_init(config);
    cmd_ln_free_r(config);
    if (!decoder) return std::nullopt;
    ps_start_utt(decoder);
    ps_process_raw(decoder, samples.data(), samples.size(), FALSE, TRUE);
    ps_end_utt(decoder);
    const char* hypothesis = ps_get_hyp(decoder, nullptr);
    std::string out = hypothesis ? hypothesis : "";
    ps_free(decoder);
    return out;
}

}  // namespace e2e
