/*
 * Renders a listen-later queue item to a CAF audio file with a Kokoro voice model. render
 * normalizes the text, splits it into sentences and fetches a shared model from
 * KokoroManagerCache. For each sentence, it phonemizes on the main executor, synthesizes WAV on
 * the worker executor, turns the payload into a 24 kHz mono 16-bit PcmBuffer and appends it
 * through KokoroRenderFile, which opens its writer on the first buffer. The audio goes to a
 * staging path and is committed over the output only after every sentence succeeds; progress runs
 * from 0.02 up to 0.98 during rendering and reaches 1.0 once the file is committed.
 */
#include "Parlowen/kokoro/KokoroListenLaterRenderer.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "Parlowen/kokoro/KokoroEngine.h"
#include "Parlowen/kokoro/KokoroWav.h"
#include "Parlowen/listenlater/render/AudioDuration.h"
#include "Parlowen/listenlater/render/StagedFile.h"
#include "Parlowen/readaloud/SpeechTextNormalizer.h"
#include "platform/text/Unicode.h"

namespace parlowen {

namespace {

using platform::Result;
using platform::Status;

const platform::Logger& logger() {
    static const platform::Logger log("com.kelvatrum.Parlowen", "listen-later-render");
    return log;
}

platform::Error renderError(ListenLaterRendererError error) { return toError(error); }

}  // namespace

// ---- Model cache ----------------------------------------------------------

platform::Task<Result<std::shared_ptr<KokoroVoiceModel>>> KokoroManagerCache::manager(
    KokoroVoiceModelFactory& models, KokoroVoiceAvailability* availability, std::optional<std::string> voice) {
    {
        // The lock only guards the cache read and is released before the co_await below, which may
        // resume on another thread.
        std::lock_guard lock(managerLock);
        if (cachedManager) co_return cachedManager;
    }
    auto started = co_await startKokoroVoiceModel(models, availability, std::move(voice));
    if (!started) co_return platform::fail(started.error());
    std::shared_ptr<KokoroVoiceModel> fresh = std::move(*started);
    std::shared_ptr<KokoroVoiceModel> kept;
    {
        std::lock_guard lock(managerLock);
        // Two callers can both miss the cache and start models; whichever stores first is kept and
        // returned to every caller, and the other fresh model is dropped with its last reference.
        if (!cachedManager) cachedManager = fresh;
        kept = cachedManager;
    }
    // Only the caller whose model was stored logs the initialized line, so the line appears once.
    if (kept == fresh) logger_.info("{}", initializedLine_);
    co_return kept;
}

// ---- Output file ------------------------------------------------------------

Status KokoroRenderFile::append(const platform::PcmBuffer& buffer, std::string_view writePrefix) {
    // The writer is opened lazily so that the file's sample rate, channel count and sample type
    // come from the first buffer; later buffers go to that same writer.
    if (!writer_) {
        const platform::PcmFormat& f = buffer.format();
        auto created =
            platform::AudioFileWriter::create(path_, platform::AudioFileType::caf, f.sampleRate, f.channelCount, f.sampleType);
        if (!created)
            return platform::fail(renderError(
                ListenLaterRendererError::fileWriteFailed("AVAudioFile open: " + fullErrorDescription(created.error()))));
        writer_.emplace(std::move(*created));
    }
    if (auto written = writer_->write(buffer); !written)
        return platform::fail(renderError(
            ListenLaterRendererError::fileWriteFailed(std::string(writePrefix) + fullErrorDescription(written.error()))));
    return platform::ok();
}

void KokoroRenderFile::close() {
    // Any error from closing is discarded, and the reset makes a second close do nothing.
    if (writer_) (void)writer_->close();
    writer_.reset();
}

// ---- Renderer ---------------------------------------------------------------

KokoroListenLaterRenderer::KokoroListenLaterRenderer(float rate, KokoroRenderServices services)
    : rate_(rate),
      services_(std::move(services)),
      managers_(logger(), "kokoro: manager initialized (listen-later renderer)") {}

const platform::PcmFormat& KokoroListenLaterRenderer::pcmFormat() {
    static const platform::PcmFormat format = platform::PcmFormat::int16(24000, 1, true);
    return format;
}

std::vector<std::string> KokoroListenLaterRenderer::sentences(std::string_view normalized) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Paragraphs are split at blank lines. For "ab\n\ncd" (size 6), the first find stops at 2 and
    // gives "ab" with start 4; the second finds nothing, so end is 6, giving "cd" with start 8,
    // which ends the loop. Empty input yields one empty paragraph, which is skipped.
    while (start <= normalized.size()) {
        std::size_t end = normalized.find("\n\n", start);
        if (end == std::string_view::npos) end = normalized.size();
        const std::string paragraph = platform::text::trim(normalized.substr(start, end - start));
        // The sentence rules end a sentence at every line break; a single line
        // feed inside a paragraph is no boundary here, so boundaries are found
        // on a copy with spaces in its place (same offsets) and cut from the
        // paragraph as written.
        std::string boundaries = paragraph;
        std::replace(boundaries.begin(), boundaries.end(), '\n', ' ');
        if (!paragraph.empty())
            for (const platform::text::TextRange& r : platform::text::sentences(boundaries)) {
                // r.of(paragraph) cuts the unchanged paragraph at the offsets found on the copy,
                // so single line feeds stay inside a sentence until trimming.
                std::string sentence = platform::text::trim(r.of(paragraph));
                if (!sentence.empty()) out.push_back(std::move(sentence));
            }
        // Skips the two line feeds; after the last paragraph, end equals the size, so start passes
        // it and the loop ends.
        start = end + 2;
    }
    return out;
}

std::optional<platform::PcmBuffer> KokoroListenLaterRenderer::makePCMBuffer(const platform::Bytes& pcm) {
    return makePCMBuffer(pcm.data(), pcm.size());
}

std::optional<platform::PcmBuffer> KokoroListenLaterRenderer::makePCMBuffer(const std::uint8_t* pcm, std::size_t count) {
    // Fewer than two bytes hold no whole 16-bit sample.
    if (count < 2) return std::nullopt;
    // An odd trailing byte is dropped, so 5 bytes give 2 frames.
    const auto frames = static_cast<std::uint32_t>(count / 2);
    auto buffer = platform::PcmBuffer::forOverwrite(pcmFormat(), frames);
    // A buffer smaller than requested is treated as failure instead of being written past.
    if (buffer.frameCapacity() < frames) return std::nullopt;
    std::int16_t* samples = buffer.int16Channel(0);
    // The payload is read as little-endian 16-bit samples: a little-endian host copies it as is,
    // and any other host assembles each sample from its low byte and then its high byte.
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(samples, pcm, std::size_t{frames} * 2);
    } else {
        for (std::uint32_t i = 0; i < frames; ++i)
            samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * i]) |
                                                   static_cast<std::uint16_t>(pcm[2 * i + 1]) << 8);
    }
    buffer.setFrameLength(frames);
    return buffer;
}

platform::Task<Result<ListenLaterRenderResult>> KokoroListenLaterRenderer::render(QueueItem item) {
    // All work below starts on the worker executor; only progress reporting and phonemizing switch
    // to main.
    co_await platform::resumeOn(services_.workers);
    // The item's earlier audio stays until the new file is complete.
    const platform::Url output = services_.cache.audioFileURL(item.id, "caf");

    const std::string speech = SpeechTextNormalizer::normalize(item.text, SpeechTextNormalizer::Mode::listenLater).text;
    logger().info("kokoro render begin: {} chars-raw={} chars-norm={} voice={}", item.id.uuidString(),
                  platform::text::graphemeCount(item.text), platform::text::graphemeCount(speech), item.voiceID);

    // An empty voice ID names no voice and is passed on as nullopt.
    const std::optional<std::string> voice =
        item.voiceID.empty() ? std::nullopt : std::optional<std::string>(item.voiceID);
    auto manager = co_await managers_.manager(services_.models, services_.availability, voice);
    if (!manager)
        co_return platform::fail(renderError(
            ListenLaterRendererError::engineUnavailable("Kokoro init failed: " + fullErrorDescription(manager.error()))));
    const std::shared_ptr<KokoroVoiceModel> model = *manager;

    const std::vector<std::string> list = sentences(speech);
    // Normalization can leave nothing speakable, which ends the render before any file is staged.
    if (list.empty())
        co_return platform::fail(renderError(ListenLaterRendererError::synthesisFailed("No text to synthesize")));
    const float speed = kokoroSpeed(rate_);

    // Each visit to the main executor reports the last sentence's progress
    // and phonemizes the next one: one round trip per sentence.
    co_await platform::resumeOn(services_.main);
    services_.progress.update(item.id, 0.02);

    StagedFile staged(output.filePath());
    KokoroRenderFile file(staged.path());
    const std::size_t n = list.size();
    // The stop token is checked once per sentence, after phonemizing and before synthesis, so a
    // stop takes effect only at that point.
    const std::stop_token stop = co_await platform::currentStopToken();
    for (std::size_t i = 0; i < n; ++i) {
        // Phonemizing runs on main, reached before the loop or at the end of the previous
        // iteration, and the result is then carried to the workers.
        Result<std::string> phonemes = co_await services_.phonemizer.phonemize(list[i]);
        co_await platform::resumeOn(services_.workers);
        // Stopped between sentences: the staged file goes, the earlier audio stays.
        if (stop.stop_requested()) {
            logger().info("kokoro render stopped: {} after {} of {} sentences", item.id.uuidString(), i, n);
            co_return platform::fail(platform::Error::cancelled());
        }
        if (!phonemes)
            co_return platform::fail(renderError(ListenLaterRendererError::synthesisFailed(
                "Phonemize failed: " + fullErrorDescription(phonemes.error()))));

        Result<platform::Bytes> wav = co_await model->synthesizeWav(std::move(*phonemes), voice, speed);
        if (!wav)
            co_return platform::fail(renderError(
                ListenLaterRendererError::synthesisFailed("Synthesize failed: " + fullErrorDescription(wav.error()))));

        std::optional<platform::PcmBuffer> buffer;
        // A missing payload, or one too short for makePCMBuffer, leaves buffer empty and fails the
        // render.
        if (auto pcm = pcmPayloadView(*wav)) buffer = makePCMBuffer(pcm->data(), pcm->size());
        if (!buffer)
            co_return platform::fail(
                renderError(ListenLaterRendererError::synthesisFailed("Couldn't parse Kokoro WAV output")));
        if (Status appended = file.append(*buffer); !appended) co_return platform::fail(appended.error());

        // Progress after sentence i is (i + 1) / n capped at 0.98, which leaves the last step to
        // the commit: with n = 4 it reports 0.25, 0.5, 0.75 and 0.98.
        const double fraction = std::min(static_cast<double>(i + 1) / static_cast<double>(n), 0.98);
        co_await platform::resumeOn(services_.main);
        services_.progress.update(item.id, fraction);
    }
    co_await platform::resumeOn(services_.workers);

    // The writer is closed before commit so the staged file is complete when it replaces the
    // output.
    file.close();
    if (Status replaced = staged.commit(); !replaced)
        co_return platform::fail(
            renderError(ListenLaterRendererError::fileWriteFailed(replaced.error().description)));
    // The duration is read from the committed output file.
    const double duration = audioDuration(output);

    co_await platform::resumeOn(services_.main);
    // Reports 1.0 on main, then returns to the workers so that the final log and the result come
    // from there.
    services_.progress.update(item.id, 1.0);
    co_await platform::resumeOn(services_.workers);

    logger().info("kokoro render done: {} sentences={} duration={:f}s", item.id.uuidString(), n, duration);
    co_return ListenLaterRenderResult{output, duration};
}

}  // namespace parlowen
