#pragma once

// Listen Later articles in the on-device Kokoro voice: the text is normalised
// for listening, cut into sentences, each sentence phonemized on the main
// executor and synthesised by the renderer's own voice model, and its samples
// appended at once (16-bit, 24 kHz, mono) to a file beside `<UUID>.caf` that
// replaces it only when complete, so memory holds one sentence of audio and a
// failed render keeps the item's earlier audio. The podcast renderer shares
// the sentence split, the buffers, the output file and the model cache.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Parlowen/kokoro/KokoroVoiceAvailability.h"
#include "Parlowen/kokoro/KokoroVoiceModel.h"
#include "Parlowen/listenlater/queue/RenderProgressStore.h"
#include "Parlowen/listenlater/render/ListenLaterCache.h"
#include "Parlowen/listenlater/render/ListenLaterRenderer.h"
#include "platform/audio/AudioFile.h"
#include "platform/audio/PcmBuffer.h"
#include "platform/log/Log.h"
#include "platform/runtime/Executor.h"

namespace parlowen {

struct KokoroRenderServices {
    // Where the progress store and the phonemizer live.
    platform::Executor& main;
    // Where renders run: synthesis waits and file writes.
    platform::Executor& workers;
    RenderProgressStore& progress;
    ListenLaterCache cache;
    KokoroVoiceModelFactory& models;
    KokoroPhonemes& phonemizer;
    // What read-aloud found of models that cannot run here, consulted before
    // each start; absent: every start asks for the models.
    KokoroVoiceAvailability* availability = nullptr;
};

// One started voice model kept for every later render. The lock guards only
// the pointer, never a wait: two renders that start together on an empty
// cache each start a model; the first to finish is kept (and logged), the
// other dropped. A failed start leaves the cache empty for the next render.
// Models are started as the read-aloud engine starts them
// (`startKokoroVoiceModel`), so a record that they cannot run here stops the
// start at once, and with the voice the render needs (none: the default), so
// a pack that cannot be read stops only its own voice's renders.
class KokoroManagerCache {
public:
    // `initializedLine` is logged at info level when a model is stored.
    KokoroManagerCache(const platform::Logger& logger, std::string initializedLine)
        : logger_(logger), initializedLine_(std::move(initializedLine)) {}

    platform::Task<platform::Result<std::shared_ptr<KokoroVoiceModel>>> manager(KokoroVoiceModelFactory& models,
                                                                                KokoroVoiceAvailability* availability,
                                                                                std::optional<std::string> voice);

private:
    const platform::Logger& logger_;
    const std::string initializedLine_;
    std::mutex managerLock;
    std::shared_ptr<KokoroVoiceModel> cachedManager;
};

// The render's output file, created at its first buffer in the voice's format.
class KokoroRenderFile {
public:
    explicit KokoroRenderFile(std::filesystem::path path) : path_(std::move(path)) {}

    bool isOpen() const { return writer_.has_value(); }
    // Opens the file when it is not yet open ("AVAudioFile open: …"), then
    // appends ("<writePrefix>…"); the error is `fileWriteFailed`.
    platform::Status append(const platform::PcmBuffer& buffer, std::string_view writePrefix = "AVAudioFile write: ");
    // Finishes the file's header; a render reads its duration only after this.
    void close();

private:
    std::filesystem::path path_;
    std::optional<platform::AudioFileWriter> writer_;
};

class KokoroListenLaterRenderer final : public ListenLaterRenderer {
public:
    // `rate` on the system voice's 0 … 1 scale.
    KokoroListenLaterRenderer(float rate, KokoroRenderServices services);

    platform::Task<platform::Result<ListenLaterRenderResult>> render(QueueItem item) override;

    float rate() const { return rate_; }

    // 16-bit signed, 24 000 Hz, one channel, interleaved: the voice's WAV.
    static const platform::PcmFormat& pcmFormat();
    // Paragraphs at "\n\n", each trimmed and cut into trimmed, non-empty
    // sentences; a single line feed never splits.
    static std::vector<std::string> sentences(std::string_view normalized);
    // Little-endian 16-bit samples as a buffer of pcmFormat(); an odd last
    // byte is dropped; none for fewer than 2 bytes.
    static std::optional<platform::PcmBuffer> makePCMBuffer(const platform::Bytes& pcm);
    static std::optional<platform::PcmBuffer> makePCMBuffer(const std::uint8_t* pcm, std::size_t count);

private:
    float rate_;
    KokoroRenderServices services_;
    KokoroManagerCache managers_;
};

}  // namespace parlowen
