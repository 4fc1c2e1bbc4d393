/*
 * Renders a two-host dialogue into one audio file with the Kokoro voice. On the worker executor
 * each turn's text is normalised and split into sentences, and a voice model is obtained from the
 * manager cache. Each sentence is then phonemized on the main executor, synthesized to WAV on the
 * workers, parsed into PCM and appended to a staged file, with a fixed pause after every turn but
 * the last. Progress updates always hop to the main executor and back. The staged file replaces
 * the output only by the commit at the end, so any early return leaves the earlier podcast as it
 * was.
 */
#include "Parlowen/kokoro/KokoroPodcastRenderer.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <vector>

#include "Parlowen/kokoro/KokoroWav.h"
#include "Parlowen/listenlater/render/AudioDuration.h"
#include "Parlowen/listenlater/render/StagedFile.h"
#include "Parlowen/podcast/PodcastScript.h"
#include "Parlowen/readaloud/SpeechTextNormalizer.h"

namespace parlowen {

namespace {

using platform::Result;
using platform::Status;

const platform::Logger& podcastLog() {
    static const platform::Logger log("com.kelvatrum.Parlowen", "podcast-render-kokoro");
    return log;
}

// Its description reads "Synthesis failed: " followed by the detail, as the tests expect.
platform::Error synthesisFailed(std::string detail) {
    return toError(ListenLaterRendererError::synthesisFailed(std::move(detail)));
}

// At the 24000 Hz voice format this is 8400 frames of silence.
constexpr double kTurnPauseSeconds = 0.35;

}  // namespace

KokoroPodcastRenderer::KokoroPodcastRenderer(float rate, KokoroRenderServices services)
    : rate_(rate), services_(std::move(services)), managers_(podcastLog(), "kokoro: manager initialized (podcast renderer)") {}

// Written as `!(seconds > 0)`, the check rejects NaN as well as zero and negatives. With 0.00001 s
// the frames are floor(0.24) = 0, so no buffer. The upper bound keeps the cast to 32 bits from
// overflowing. The capacity check covers a buffer smaller than asked for.
std::optional<platform::PcmBuffer> KokoroPodcastRenderer::makeSilence(double seconds) {
    if (!(seconds > 0)) return std::nullopt;
    const platform::PcmFormat& format = KokoroListenLaterRenderer::pcmFormat();
    const double frames = std::floor(seconds * format.sampleRate);
    if (!(frames >= 1) || frames > 0xFFFFFFFF) return std::nullopt;
    const auto count = static_cast<std::uint32_t>(frames);
    platform::PcmBuffer buffer(format, count);  // zeroed
    if (buffer.frameCapacity() < count) return std::nullopt;
    buffer.setFrameLength(count);
    return buffer;
}

platform::Task<Result<ListenLaterRenderResult>> KokoroPodcastRenderer::render(PodcastDialogue dialogue,
                                                                              std::string hostAVoice,
                                                                              std::string hostBVoice,
                                                                              platform::Uuid itemID) {
    // All setup runs on the workers; later steps switch executors only around the phonemizer and
    // progress calls.
    co_await platform::resumeOn(services_.workers);
    // The earlier podcast stays until the new one is complete.
    const platform::Url output = services_.cache.podcastAudioFileURL(itemID);

    const std::size_t n = dialogue.turns.size();
    podcastLog().info("podcast render begin: {} turns={} voiceA={} voiceB={}", itemID.uuidString(), n, hostAVoice,
                  hostBVoice);

    // Named, not a temporary in the co_await: g++ 12 mishandles those.
    std::optional<std::string> firstVoice;
    // An empty first voice is passed as none rather than as an empty name; the synthesis calls
    // still get the empty string.
    if (!hostAVoice.empty()) firstVoice = hostAVoice;
    // Any failure to get a model ends the render as engine unavailable, with the full cause in the
    // message.
    auto manager = co_await managers_.manager(services_.models, services_.availability, std::move(firstVoice));
    if (!manager)
        co_return platform::fail(toError(
            ListenLaterRendererError::engineUnavailable("Kokoro init failed: " + fullErrorDescription(manager.error()))));
    const std::shared_ptr<KokoroVoiceModel> model = *manager;

    // Every turn's sentences first: a dialogue with nothing to say fails
    // instead of passing for a podcast whose file was never written.
    std::vector<std::vector<std::string>> turnSentences;
    turnSentences.reserve(n);
    bool anySentence = false;
    // All turns are split before any audio is made, so an all-empty dialogue fails before a staged
    // file exists.
    for (const PodcastTurn& turn : dialogue.turns) {
        turnSentences.push_back(KokoroListenLaterRenderer::sentences(
            SpeechTextNormalizer::normalize(turn.text, SpeechTextNormalizer::Mode::listenLater).text));
        anySentence = anySentence || !turnSentences.back().empty();
    }
    if (!anySentence) co_return platform::fail(synthesisFailed("No text to synthesize"));

    // Computed once for every turn; if it comes back empty, turns are joined without a pause.
    const std::optional<platform::PcmBuffer> silence = makeSilence(kTurnPauseSeconds);
    const float speed = kokoroSpeed(rate_);

    // Progress is only updated from the main executor, so each update is bracketed by hops there
    // and back.
    co_await platform::resumeOn(services_.main);
    services_.progress.update(itemID, 0.02);
    co_await platform::resumeOn(services_.workers);

    StagedFile staged(output.filePath());
    KokoroRenderFile file(staged.path());
    // The stop is checked only between turns, so a turn that has begun finishes all its sentences
    // first.
    const std::stop_token stop = co_await platform::currentStopToken();
    for (std::size_t t = 0; t < n; ++t) {
        const std::vector<std::string>& sentences = turnSentences[t];
        // An empty turn gets no stop check, pause or progress update. If it is the last turn, the
        // file ends with the pause written after the turn before it.
        if (sentences.empty()) continue;
        // Stopped between turns: the staged file goes, the earlier podcast stays.
        if (stop.stop_requested()) co_return platform::fail(platform::Error::cancelled());
        const std::string turnNumber = std::to_string(t);
        // Role b speaks with host B's voice; any other role speaks with host A's.
        const std::string& voice = dialogue.turns[t].role == PodcastHostRole::b ? hostBVoice : hostAVoice;

        for (const std::string& sentence : sentences) {
            // The phonemizer is called from the main executor and the result taken back to the
            // workers.
            co_await platform::resumeOn(services_.main);
            Result<std::string> phonemes = co_await services_.phonemizer.phonemize(sentence);
            co_await platform::resumeOn(services_.workers);
            if (!phonemes)
                co_return platform::fail(synthesisFailed("Phonemize failed (turn " + turnNumber +
                                                         "): " + fullErrorDescription(phonemes.error())));

            Result<platform::Bytes> wav = co_await model->synthesizeWav(std::move(*phonemes), voice, speed);
            if (!wav)
                co_return platform::fail(synthesisFailed("Synthesize failed (turn " + turnNumber +
                                                         "): " + fullErrorDescription(wav.error())));

            std::optional<platform::PcmBuffer> buffer;
            // Either step can fail: a WAV with no PCM payload, or a payload that does not fit a
            // buffer, gives the same parse error.
            if (auto pcm = pcmPayloadView(*wav)) buffer = KokoroListenLaterRenderer::makePCMBuffer(pcm->data(), pcm->size());
            if (!buffer) co_return platform::fail(synthesisFailed("Couldn't parse Kokoro WAV (turn " + turnNumber + ")"));
            if (Status appended = file.append(*buffer); !appended) co_return platform::fail(appended.error());
        }

        // The pause follows every turn but the final index, even when all later turns turn out
        // empty.
        if (t + 1 < n && silence && file.isOpen())
            if (Status paused = file.append(*silence, "Silence write: "); !paused)
                co_return platform::fail(paused.error());

        // With 3 turns the values are 1/3, 2/3 and then min(1.0, 0.98) = 0.98; 1.0 is sent only
        // after the commit.
        const double fraction = std::min(static_cast<double>(t + 1) / static_cast<double>(n), 0.98);
        co_await platform::resumeOn(services_.main);
        services_.progress.update(itemID, fraction);
        co_await platform::resumeOn(services_.workers);
    }

    // The file is closed before the commit so the renamed file is complete.
    file.close();
    if (Status replaced = staged.commit(); !replaced) co_return platform::fail(replaced.error());
    // The duration is measured from the committed file, not summed from the buffers.
    const double duration = audioDuration(output);

    co_await platform::resumeOn(services_.main);
    services_.progress.update(itemID, 1.0);
    co_await platform::resumeOn(services_.workers);

    podcastLog().info("podcast render done: {} turns={} duration={:f}s", itemID.uuidString(), n, duration);
    co_return ListenLaterRenderResult{output, duration};
}

}  // namespace parlowen
