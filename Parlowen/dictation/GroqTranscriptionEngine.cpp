/*
 * Collects captured audio for one dictation session as 16 kHz mono float samples and, on finish,
 * uploads it as a 16-bit WAV inside a multipart POST, returning the service's text trimmed of
 * surrounding whitespace. The engine is a thin handle over a shared Core, and the coroutines
 * behind start and finish hold their own reference to it, so a request in flight can outlive the
 * engine. Core keeps the converter, its scratch buffer and the block store under one mutex: append
 * takes it on the audio thread, while start and finish first move to the background executor. A
 * helper thread, woken through a semaphore, allocates spare sample blocks so that the audio path
 * can take ready ones instead of allocating. A session runs prepare (optional), start, any number
 * of appends, then finish or cancel; start and cancel both discard whatever was collected before.
 */
#include "Parlowen/dictation/GroqTranscriptionEngine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <semaphore>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/log/Log.h"
#include "platform/text/Unicode.h"
#include "platform/values/Json.h"
#include "platform/values/Uuid.h"

namespace parlowen {

namespace {

// Built once on first use (a function-local static) and shared by every log call in this file.
const platform::Logger& groqLog() {
    static const platform::Logger logger("com.kelvatrum.Parlowen", "engine.dictation.groq");
    return logger;
}

// Size of the fixed RIFF/fmt/data header that wavData writes before the samples; the upload limit
// is checked against header plus two bytes per sample.
constexpr std::size_t kWavHeaderBytes = 44;

void appendText(platform::Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Writes the low `bytes` bytes of value, lowest first. For example, value 16000 with bytes 4 gives
// 0x80, 0x3e, 0, 0. With bytes 2, a sign-cast int16 keeps its two's-complement bit pattern.
void appendLE(platform::Bytes& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

// ------------------------------------------------------------------ errors

platform::Error GroqTranscriptionEngineError::api(int status, const std::string& message) {
    // The message carries the HTTP status and either the service's own error message or an "HTTP
    // <status>" fallback chosen by transcribe.
    return platform::Error::make(kDomain, static_cast<int>(Case::api), "api",
                                 fmt::format("Groq error {}: {}", status, message));
}

platform::Error GroqTranscriptionEngineError::invalidResponse() {
    return platform::Error::make(kDomain, static_cast<int>(Case::invalidResponse), "invalidResponse",
                                 "Groq returned an unexpected response shape.");
}

// Sizes are printed in MB with three significant digits. For a 4000-sample limit (8044 bytes) and
// 4001 samples (8046 bytes), this gives 0.00805 against 0.00804.
platform::Error GroqTranscriptionEngineError::recordingTooLong(std::uint64_t wavBytes, std::uint64_t limitBytes) {
    return platform::Error::make(
        kDomain, static_cast<int>(Case::recordingTooLong), "recordingTooLong",
        fmt::format("The recording is too long to transcribe with Groq: its audio ({:.3g} MB) is over the {:.3g} MB "
                    "upload limit.",
                    wavBytes / 1e6, limitBytes / 1e6));
}

// ------------------------------------------------------------------ core

namespace {

// The captured samples in fixed blocks, so that growing never moves or
// copies what is stored. The audio thread only takes ready blocks; a
// helper thread makes the next ones.
class SampleBlocks {
public:
    // 160000 samples per block, which is 10 s at the 16 kHz target rate.
    static constexpr std::size_t kBlockSamples = 10 * 16000;
    // Blocks kept ready ahead of the writer (20 s at 16 kHz).
    static constexpr std::size_t kSpareBlocks = 2;

    // The vector of block pointers is reserved for every block the limit can need, plus slack, so
    // push_back on the audio thread never reallocates it. With the default 25 MB limit, maxSamples
    // is 12,499,978, which needs 79 blocks; 80 are reserved.
    explicit SampleBlocks(std::size_t maxSamples) : maxSamples_(maxSamples) {
        blocks_.reserve(maxSamples / kBlockSamples + 2);
        spares_.reserve(kSpareBlocks + 1);  // what a finished session leaves is kept up to 30 s
    }

    std::size_t size() const { return size_; }
    // More spares are wanted only while fewer than two are ready and the blocks in use do not yet
    // cover maxSamples_, so no spare is made that the limit could never use.
    bool needsSpares() const { return spares_.size() < kSpareBlocks && blocks_.size() * kBlockSamples < maxSamples_; }
    // Off the audio thread: a fresh block.
    static std::unique_ptr<float[]> makeBlock() { return std::make_unique<float[]>(kBlockSamples); }
    // Never grows spares_ past its reserved capacity, so this never reallocates on the audio
    // thread. A block that does not fit is freed when the by-value parameter goes out of scope.
    void addSpare(std::unique_ptr<float[]> block) {
        if (spares_.size() < spares_.capacity()) spares_.push_back(std::move(block));
    }

    // Up to `count` samples; the number kept (fewer only past `maxSamples`).
    std::size_t append(const float* samples, std::size_t count) {
        // The inner min keeps the subtraction from wrapping when size_ already equals maxSamples_.
        // With maxSamples_ 4000, size_ 0 and count 4001, keep is 4000; the caller counts the one
        // sample left over as dropped.
        const std::size_t keep = std::min(count, maxSamples_ - std::min(maxSamples_, size_));
        for (std::size_t done = 0; done < keep;) {
            const std::size_t offset = size_ % kBlockSamples;
            // A new block is needed only when writing starts exactly at a block boundary that has
            // no block yet. At size_ 160000, offset is 0 and index 1 equals blocks_.size() 1, so a
            // block is taken.
            if (offset == 0 && size_ / kBlockSamples == blocks_.size()) {
                if (!spares_.empty()) {
                    blocks_.push_back(std::move(spares_.back()));
                    spares_.pop_back();
                } else {
                    blocks_.push_back(makeBlock());  // the helper fell behind: better than losing speech
                }
            }
            // Each copy stops at the end of the current block, so one append may spread over two
            // blocks and loop again.
            const std::size_t n = std::min(keep - done, kBlockSamples - offset);
            std::copy_n(samples + done, n, blocks_[size_ / kBlockSamples].get() + offset);
            done += n;
            size_ += n;
        }
        return keep;
    }

    // The samples in one list; the blocks stay for the next session.
    std::vector<float> drain() {
        // The last block is usually partial; the min below copies only its filled part. For
        // example, 170000 samples are one full block plus 10000 samples from the second.
        std::vector<float> out(size_);
        for (std::size_t at = 0; at < size_; at += kBlockSamples)
            std::copy_n(blocks_[at / kBlockSamples].get(), std::min(kBlockSamples, size_ - at), out.data() + at);
        // Clearing after the copy is what turns the used blocks back into spares for the next
        // session.
        clear();
        return out;
    }

    // Forgets the samples; used blocks become spares (as many as are kept).
    void clear() {
        size_ = 0;
        // Blocks past the spare capacity are freed inside addSpare, which bounds the memory a
        // finished long session leaves behind.
        for (auto& b : blocks_) addSpare(std::move(b));
        blocks_.clear();
    }

private:
    // Fixed at construction from the upload limit and never changed, so the store cannot outgrow
    // one upload.
    std::size_t maxSamples_;
    std::size_t size_ = 0;
    std::vector<std::unique_ptr<float[]>> blocks_;
    std::vector<std::unique_ptr<float[]>> spares_;
};

}  // namespace

struct GroqTranscriptionEngine::Core {
    // Member order matters here: endpoint and samples are built from the config member, which is
    // declared and initialised before them. They must not use the moved-from parameter c.
    Core(std::string key, Model m, platform::HttpClient& h, platform::Executor& b, GroqTranscriptionConfig c)
        : apiKey(std::move(key)),
          model(m),
          http(h),
          background(b),
          config(std::move(c)),
          endpoint(config.baseURL + "/openai/v1/audio/transcriptions"),
          targetFormat(platform::PcmFormat::float32(kTargetSampleRate, 1)),
          samples(maxSamples()) {
        // Started last, once every member it reads exists. The thread sleeps on `wanted` until
        // asked for spares.
        refiller = std::thread([this] { refill(); });
    }
    // stopping is set under the lock before the semaphore is released, so the woken refiller sees
    // it and returns. join must finish before the members it uses are destroyed.
    ~Core() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wanted.release();
        refiller.join();
    }

    // Each 16-bit sample costs two bytes after the 44-byte header. The default 25,000,000 bytes
    // give 12,499,978 samples, about 781 s. A limit at or below the header size keeps nothing.
    std::size_t maxSamples() const {
        if (config.maxUploadBytes <= kWavHeaderBytes) return 0;
        return static_cast<std::size_t>((config.maxUploadBytes - kWavHeaderBytes) / 2);
    }

    // Under the lock: a converter and scratch for `format` (once per format).
    bool ensureConverterLocked(const platform::PcmFormat& format, std::uint32_t frames);
    void resetLocked();
    void accumulateLocked(const platform::PcmBuffer& buffer);
    void appendSamplesLocked(const float* data, std::size_t count);
    // Makes spare blocks until enough are ready (never on the audio thread).
    void fillSpares();
    // The helper thread: fills the spares whenever the audio thread asks.
    void refill();

    // Takes the Core by shared_ptr so the request can finish after the engine that started it is
    // gone.
    static platform::Task<platform::Result<Transcription>> transcribe(std::shared_ptr<Core> core,
                                                                      platform::Bytes wav);

    const std::string apiKey;
    const Model model;
    platform::HttpClient& http;
    platform::Executor& background;
    const GroqTranscriptionConfig config;
    const std::string endpoint;
    const platform::PcmFormat targetFormat;

    // Separate from mutex so that reading or replacing the callback never waits on audio work.
    mutable std::mutex partialMutex;
    PartialCallback onPartial;

    std::mutex mutex;  // guards what follows; never held across a call out
    SampleBlocks samples;
    std::optional<platform::PcmConverter> converter;
    platform::PcmBuffer scratch;  // the converter's output, reused
    std::uint64_t droppedSamples = 0;  // past the upload limit
    bool stopping = false;

    // The audio thread only releases it, which neither blocks nor allocates. The refiller acquires
    // it and then makes blocks.
    std::binary_semaphore wanted{0};  // released (without allocating) when spares run low
    std::thread refiller;
};

namespace {
// Input frames the converter and its scratch are made for (a tap buffer is far smaller).
constexpr std::uint32_t kPreparedFrames = 8192;
}  // namespace

// The converter is rebuilt only when the input format changes, and is sized for at least
// kPreparedFrames, so tap buffers up to that size reuse it. scratch only grows, to the converter's
// largest output for that input size. Returns false, with the buffer then ignored, when no
// converter can be built.
bool GroqTranscriptionEngine::Core::ensureConverterLocked(const platform::PcmFormat& format, std::uint32_t frames) {
    if (!converter || converter->inputFormat() != format) {
        converter.reset();
        auto made = platform::PcmConverter::make(format, targetFormat, std::max(frames, kPreparedFrames));
        if (!made) {
            groqLog().error("failed to build converter from {} to 16kHz mono Float32", format.description());
            return false;
        }
        converter.emplace(std::move(*made));
    }
    const std::uint32_t room = converter->maxOutputFrames(std::max(frames, kPreparedFrames));
    if (scratch.frameCapacity() < room) scratch = platform::PcmBuffer(targetFormat, room);
    return true;
}

// Also serves as cancel and as the start of a new session. Without a converter there is nothing to
// prime, as before the first prepare or append.
void GroqTranscriptionEngine::Core::resetLocked() {
    samples.clear();
    droppedSamples = 0;
    if (!converter) return;
    // A fresh signal. The rate converter drops its buffers on reset and
    // makes them again over its next few uses: run it here, off the audio
    // thread, on silence (which leaves only a few milliseconds of silence
    // in its history), in buffers of a tap's size and of the largest size.
    converter->reset();
    platform::PcmBuffer silence(converter->inputFormat(), kPreparedFrames);
    // Eight tap-sized runs and one full-size run; each clears scratch first so the output never
    // overflows it.
    for (std::uint32_t frames : {1024u, 1024u, 1024u, 1024u, 1024u, 1024u, 1024u, 1024u, kPreparedFrames}) {
        silence.setFrameLength(frames);
        scratch.setFrameLength(0);
        (void)converter->convert(silence, scratch);
    }
    // Leaves no primed silence in scratch for the next append.
    scratch.setFrameLength(0);
}

// Drops the whole buffer when the format has no converter or conversion fails; the session goes on
// with what it has.
void GroqTranscriptionEngine::Core::accumulateLocked(const platform::PcmBuffer& buffer) {
    if (!ensureConverterLocked(buffer.format(), buffer.frameLength())) return;
    scratch.setFrameLength(0);
    if (auto converted = converter->convert(buffer, scratch); !converted) {
        groqLog().error("converter error: {}", converted.error().description);
        return;
    }
    appendSamplesLocked(scratch.floatChannel(0), scratch.frameLength());
}

void GroqTranscriptionEngine::Core::appendSamplesLocked(const float* data, std::size_t count) {
    // Past the upload limit nothing more is kept: finish refuses such a
    // recording anyway, and memory stays bounded however long it runs.
    droppedSamples += count - samples.append(data, count);
    // Wakes the refiller from the audio thread, so that blocks are made before append has to make
    // one itself.
    if (samples.needsSpares()) wanted.release();
}

void GroqTranscriptionEngine::Core::fillSpares() {
    while (true) {
        {
            std::lock_guard lock(mutex);
            // Checked under the lock each round; it stops at shutdown or once two spares are
            // ready.
            if (stopping || !samples.needsSpares()) return;
        }
        auto block = SampleBlocks::makeBlock();  // outside the lock: the audio thread may append meanwhile
        std::lock_guard lock(mutex);
        // addSpare ignores a block beyond capacity, so an extra block made in a race is simply
        // freed.
        samples.addSpare(std::move(block));
    }
}

// Each wake-up fills spares until enough are ready; shutdown is only seen after an acquire, which
// the destructor's release guarantees.
void GroqTranscriptionEngine::Core::refill() {
    while (true) {
        wanted.acquire();
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
        }
        fillSpares();
    }
}

// ------------------------------------------------------------------ engine

GroqTranscriptionEngine::GroqTranscriptionEngine(std::string apiKey, Model model, platform::HttpClient& http,
                                                 platform::Executor& background, GroqTranscriptionConfig config)
    : core_(std::make_shared<Core>(std::move(apiKey), model, http, background, std::move(config))) {}

// Releases this handle's share of Core; Core and its thread go only when no running coroutine
// still holds it.
GroqTranscriptionEngine::~GroqTranscriptionEngine() = default;

GroqTranscriptionEngine::Model GroqTranscriptionEngine::model() const { return core_->model; }
const std::string& GroqTranscriptionEngine::endpoint() const { return core_->endpoint; }
const platform::PcmFormat& GroqTranscriptionEngine::targetFormat() const { return core_->targetFormat; }

// Returns a copy, so the caller may invoke it without holding the lock.
TranscriptionEngine::PartialCallback GroqTranscriptionEngine::onPartial() const {
    std::lock_guard lock(core_->partialMutex);
    return core_->onPartial;
}

void GroqTranscriptionEngine::setOnPartial(PartialCallback callback) {
    std::lock_guard lock(core_->partialMutex);
    core_->onPartial = std::move(callback);
}

// Builds and primes the converter for the capture format, then fills spares, all on the caller's
// thread, so the first audio buffers need no setup. When no converter can be built, collected
// samples are left as they are.
void GroqTranscriptionEngine::prepare(const platform::PcmFormat& captureFormat) {
    {
        std::lock_guard lock(core_->mutex);
        if (core_->ensureConverterLocked(captureFormat, kPreparedFrames)) core_->resetLocked();
    }
    core_->fillSpares();
}

platform::Task<platform::Status> GroqTranscriptionEngine::start() { return startImpl(core_); }

platform::Task<platform::Status> GroqTranscriptionEngine::startImpl(std::shared_ptr<Core> core) {
    // Everything after this runs on the background executor, so priming the converter and
    // allocating blocks stay off the caller's thread.
    co_await platform::resumeOn(core->background);
    {
        std::lock_guard lock(core->mutex);
        core->resetLocked();
    }
    // Room for the first 20 s before any audio arrives.
    core->fillSpares();
    co_return platform::ok();
}

// Discards the session on the caller's thread; a later finish then sees no samples and returns an
// empty string.
void GroqTranscriptionEngine::cancel() {
    std::lock_guard lock(core_->mutex);
    core_->resetLocked();
}

// Runs on the audio thread under the same mutex as start, finish and cancel, so a reset or drain
// never overlaps a conversion.
void GroqTranscriptionEngine::append(const platform::PcmBuffer& buffer) {
    std::lock_guard lock(core_->mutex);
    core_->accumulateLocked(buffer);
}

platform::Task<platform::Result<std::string>> GroqTranscriptionEngine::finish() { return finishImpl(core_); }

platform::Task<platform::Result<std::string>> GroqTranscriptionEngine::finishImpl(std::shared_ptr<Core> core) {
    co_await platform::resumeOn(core->background);
    std::vector<float> samples;
    std::uint64_t dropped = 0;
    {
        std::lock_guard lock(core->mutex);
        // The converter's last few samples end the recording.
        if (core->converter) {
            // With an input of 0 frames, this asks how much the converter may still hold back;
            // flush writes that tail.
            const std::uint32_t room = core->converter->maxOutputFrames(0);
            if (core->scratch.frameCapacity() < room) core->scratch = platform::PcmBuffer(core->targetFormat, room);
            core->scratch.setFrameLength(0);
            if (core->converter->flush(core->scratch))
                core->appendSamplesLocked(core->scratch.floatChannel(0), core->scratch.frameLength());
        }
        samples = core->samples.drain();
        // Taken together with the drain under one lock, so the next session starts counting from
        // zero.
        dropped = std::exchange(core->droppedSamples, 0);
    }

    // Dropped samples are counted toward the length, so the size reported for a refused recording
    // is the real one.
    const std::uint64_t total = samples.size() + dropped;
    // Short recordings end as empty text, not an error, and no request is sent. The tests show
    // 1600 samples (0.1 s) refused and 1601 sent.
    if (total < kMinimumSamples) {
        groqLog().info("audio too short to transcribe ({} samples)", total);
        co_return std::string();
    }
    // For 1601 samples: 44 + 3202 = 3246 bytes.
    const std::uint64_t wavBytes = kWavHeaderBytes + 2 * total;
    // Any dropped sample means the recording was over the limit, even though the kept samples
    // alone would fit.
    if (dropped > 0 || wavBytes > core->config.maxUploadBytes) {
        auto error = GroqTranscriptionEngineError::recordingTooLong(wavBytes, core->config.maxUploadBytes);
        groqLog().error("not posting {} bytes ({:.2f}s): over the {} byte limit", wavBytes, total / kTargetSampleRate,
                    core->config.maxUploadBytes);
        co_return platform::fail(error);
    }
    platform::Bytes wav = wavData(samples);
    groqLog().info("posting {} bytes ({:.2f}s) to Groq {}", wav.size(), samples.size() / kTargetSampleRate,
               rawValue(core->model));
    auto result = co_await Core::transcribe(core, std::move(wav));
    // Transport, API and JSON errors are returned as transcribe produced them.
    if (!result) co_return platform::fail(result.error());
    groqLog().info("groq transcribed in {}ms: {}…", result->milliseconds,
               platform::priv(platform::text::graphemePrefix(result->text, 60)));
    // The service's text may carry leading spaces or trailing newlines; a reply of "  hello
    // world\n" becomes "hello world".
    co_return platform::text::trim(result->text, platform::text::CharacterSet::whitespacesAndNewlines);
}

platform::Task<platform::Result<GroqTranscriptionEngine::Transcription>> GroqTranscriptionEngine::Core::transcribe(
    std::shared_ptr<Core> self, platform::Bytes wav) {
    // A fresh random boundary for each request.
    const std::string boundary = "parlowen-" + platform::Uuid::random().uuidString();
    platform::HttpRequest request;
    request.method = "POST";
    request.url = self->endpoint;
    request.timeout = self->config.timeout;
    request.headers.set("Authorization", "Bearer " + self->apiKey);
    request.headers.set("Content-Type", "multipart/form-data; boundary=" + boundary);
    request.body = multipartBody(boundary, wav, self->model);

    // Time is read from the executor's clock, so virtual-time tests control the reported
    // milliseconds.
    const auto started = self->background.now();
    auto response = co_await self->http.send(std::move(request));
    if (!response) co_return platform::fail(response.error());  // transport errors pass unchanged
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(self->background.now() - started).count();
    // A status below 100 is not a real HTTP reply and is reported as an invalid response.
    if (response->status < 100) co_return platform::fail(GroqTranscriptionEngineError::invalidResponse());

    const std::string body = response->text();
    if (!response->isSuccess()) {
        // {"error":{"message":...,"type":...,"code":...}}; type and code must be text when present.
        auto message = [&]() -> std::optional<std::string> {
            auto json = platform::decodeJson(body);
            if (!json) return std::nullopt;
            auto detail = platform::requireMember(*json, "error");
            if (!detail) return std::nullopt;
            auto text = platform::requireString(**detail, "message");
            // The service's message is used only when the whole error object has the expected
            // shape. For example, a code given as the number 400 makes it fall back to "HTTP 400".
            if (!text || !platform::optionalString(**detail, "type") || !platform::optionalString(**detail, "code"))
                return std::nullopt;
            return *text;
        }();
        co_return platform::fail(
            GroqTranscriptionEngineError::api(response->status, message.value_or(fmt::format("HTTP {}", response->status))));
    }
    auto json = platform::decodeJson(body);
    // A 2xx body that is not JSON, or that lacks a string "text", fails with the JSON layer's own
    // error.
    if (!json) co_return platform::fail(json.error());
    auto text = platform::requireString(*json, "text");
    if (!text) co_return platform::fail(text.error());
    co_return Transcription{std::move(*text), static_cast<std::int64_t>(elapsed)};
}

// ------------------------------------------------------------------ encoding

std::int16_t GroqTranscriptionEngine::pcm16(float x) {
    // A NaN sample is silence, not a full-scale click.
    if (std::isnan(x)) return 0;
    // Infinity and anything at or above 1 become the top value 32767.
    if (x >= 1.0f) return 32767;
    // Values below -1, including minus infinity, clamp to -32767, not -32768. The cast truncates
    // toward zero, so 0.5 gives 16383 (from 16383.5).
    return static_cast<std::int16_t>(std::max(x, -1.0f) * 32767.0f);
}

platform::Bytes GroqTranscriptionEngine::wavData(std::span<const float> samples) {
    // Two bytes per sample; finishImpl has already checked the size against the upload limit.
    const std::uint32_t dataSize = static_cast<std::uint32_t>(samples.size() * 2);
    platform::Bytes out;
    out.reserve(kWavHeaderBytes + dataSize);
    appendText(out, "RIFF");
    // The RIFF size counts everything after its own 8 bytes: 36 header bytes plus the data. For
    // 1601 samples, that is 3238.
    appendLE(out, 36 + dataSize, 4);
    appendText(out, "WAVE");
    appendText(out, "fmt ");
    appendLE(out, 16, 4);
    appendLE(out, 1, 2);      // integer PCM
    appendLE(out, 1, 2);      // channels
    // Written as a constant, so the samples must already be at 16 kHz mono.
    appendLE(out, 16000, 4);  // sample rate
    appendLE(out, 32000, 4);  // bytes per second
    appendLE(out, 2, 2);      // block align
    appendLE(out, 16, 2);     // bits per sample
    appendText(out, "data");
    appendLE(out, dataSize, 4);
    // Cast through uint16 so that appendLE writes the two's-complement bytes of negative samples.
    for (float s : samples) appendLE(out, static_cast<std::uint16_t>(pcm16(s)), 2);
    return out;
}

platform::Bytes GroqTranscriptionEngine::multipartBody(std::string_view boundary, const platform::Bytes& wav,
                                                       Model model) {
    platform::Bytes out;
    // The 512 spare bytes cover the boundaries and part headers around the audio.
    out.reserve(wav.size() + 512);
    auto line = [&](std::string_view text) {
        appendText(out, text);
        appendText(out, "\r\n");
    };
    appendText(out, "--");
    line(boundary);
    line("Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"");
    // The blank line ends the part headers; the WAV bytes follow unchanged and are closed by CRLF
    // before the next boundary.
    appendText(out, "Content-Type: audio/wav\r\n\r\n");
    out.insert(out.end(), wav.begin(), wav.end());
    appendText(out, "\r\n");
    appendText(out, "--");
    line(boundary);
    appendText(out, "Content-Disposition: form-data; name=\"model\"\r\n\r\n");
    line(rawValue(model));
    appendText(out, "--");
    line(boundary);
    line("Content-Disposition: form-data; name=\"response_format\"");
    appendText(out, "\r\n");
    line("json");
    // The closing delimiter is the boundary followed by "--" and a CRLF.
    appendText(out, "--");
    appendText(out, boundary);
    line("--");
    return out;
}

}  // namespace parlowen
