/*
 * Wraps an audio input engine to pass microphone buffers, and a level from 0 to 1, to optional
 * callbacks. start, stop, prewarm and captureFormat assert they run on the main executor, and each
 * routes input to the preferred device from the defaults before reading the format. The tap calls
 * deliver, which loads each callback through its stored shared pointer, so the setters can replace
 * a callback while capture runs. prewarm briefly starts the engine with an empty tap and posts a
 * delayed teardown; start cancels that teardown and takes the engine over.
 */
#include "Parlowen/services/audio/AudioCapture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Parlowen/services/audio/AudioDeviceCatalog.h"
#include "platform/log/Log.h"

namespace parlowen {

namespace {
const platform::Logger& captureLog() {
    static const platform::Logger logger("com.kelvatrum.Parlowen", "audio");
    return logger;
}
}  // namespace

platform::Error toError(AudioCaptureError error, std::optional<platform::Error> underlying) {
    // Error code 1 means engineStartFailed and 2 covers every other case. The description is the
    // case name unless a start failure carries an underlying error, whose description is shown
    // instead.
    const bool start = error == AudioCaptureError::engineStartFailed;
    std::string caseName = start ? "engineStartFailed" : "formatUnavailable";
    // The cases have no text of their own; a start failure shows the platform's.
    std::string description = start && underlying ? underlying->description : caseName;
    auto e = platform::Error::make(kAudioCaptureErrorDomain, start ? 1 : 2, caseName, description);
    if (underlying) e = e.withUnderlying(*underlying);
    return e;
}

AudioCapture::AudioCapture(std::unique_ptr<platform::AudioInputEngine> engine, platform::AudioHardware& hardware,
                           platform::UserDefaults& defaults, platform::Executor& main)
    : engine_(std::move(engine)), hardware_(hardware), defaults_(defaults), main_(main) {}

AudioCapture::~AudioCapture() {
    // The lifetime ends first, so a teardown that is already running sees an expired weak
    // reference and touches nothing.
    lifetime_.end();
    prewarmTeardown_.cancel();
    // After these return the tap never runs again, so it may refer to this object.
    engine_->removeTap();
    engine_->stop();
}

void AudioCapture::setOnBuffer(BufferCallback callback) {
    // An empty callback is stored as null, so deliver skips it.
    onBuffer_.store(callback ? std::make_shared<const BufferCallback>(std::move(callback)) : nullptr);
}

void AudioCapture::setOnAmplitude(AmplitudeCallback callback) {
    onAmplitude_.store(callback ? std::make_shared<const AmplitudeCallback>(std::move(callback)) : nullptr);
}

void AudioCapture::routeInput() {
    auto uid = defaults_.stringForKey(kPreferredInputDeviceKey);
    // With no preferred device, or one that can no longer be found, the engine keeps its current
    // input.
    if (!uid) return;
    if (auto id = AudioDeviceCatalog::deviceID(hardware_, *uid)) AudioDeviceCatalog::setCurrentDevice(*id, *engine_);
}

platform::Status AudioCapture::start() {
    PARLOWEN_ASSERT_ON(main_);
    if (isRunning_) return platform::ok();
    // An engine left running by a prewarm is taken over as it is.
    prewarmTeardown_.cancel();
    prewarmTeardown_ = {};
    routeInput();
    const platform::PcmFormat format = engine_->inputFormat();
    // Writing !(x > 0) rejects NaN as well as zero and negative rates.
    if (!(format.sampleRate > 0)) return platform::fail(toError(AudioCaptureError::formatUnavailable));
    captureLog().info("audio input format {}Hz / {}ch / {}", static_cast<long long>(format.sampleRate), format.channelCount,
               format.commonFormat());
    // Removing any existing tap first replaces the empty tap a prewarm may have left.
    engine_->removeTap();
    engine_->installTap(kTapBufferFrames, format, [this](const platform::PcmBuffer& b) { deliver(b); });
    if (auto started = engine_->start(); !started) {
        // A failed start removes its tap again and leaves isRunning_ false, so a later start can
        // try anew.
        engine_->removeTap();
        return platform::fail(toError(AudioCaptureError::engineStartFailed, started.error()));
    }
    isRunning_ = true;
    return platform::ok();
}

platform::PcmFormat AudioCapture::captureFormat() {
    PARLOWEN_ASSERT_ON(main_);
    // While running, the device is not rerouted under the live engine.
    if (!isRunning_) routeInput();
    return engine_->inputFormat();
}

void AudioCapture::stop() {
    PARLOWEN_ASSERT_ON(main_);
    if (!isRunning_) return;
    engine_->removeTap();
    engine_->stop();
    isRunning_ = false;
}

void AudioCapture::prewarm() {
    PARLOWEN_ASSERT_ON(main_);
    // Does nothing while capturing or while a previous prewarm's teardown is still pending.
    if (isRunning_ || prewarmTeardown_.active()) return;
    routeInput();
    const platform::PcmFormat format = engine_->inputFormat();
    if (!(format.sampleRate > 0)) return;
    engine_->removeTap();
    engine_->installTap(kTapBufferFrames, format, [](const platform::PcmBuffer&) {});
    if (auto started = engine_->start(); !started) {
        engine_->removeTap();
        captureLog().error("prewarm failed: {}", started.error().description);
        return;
    }
    captureLog().info("prewarm: engine started, will stop in 150ms");
    // The weak reference keeps a teardown from touching a destroyed object. Clearing the handle
    // lets a later prewarm run again.
    prewarmTeardown_ = main_.postAfter(kPrewarmTeardownDelay, [this, weak = lifetime_.weak()] {
        if (weak.expired()) return;
        prewarmTeardown_ = {};
        engine_->removeTap();
        engine_->stop();
        captureLog().info("prewarm: engine stopped");
    });
}

void AudioCapture::deliver(const platform::PcmBuffer& buffer) const {
    if (auto onBuffer = onBuffer_.load()) (*onBuffer)(buffer);
    if (auto onAmplitude = onAmplitude_.load())
        if (auto l = level(buffer)) (*onAmplitude)(*l);
}

// The level is the RMS of channel 0 in decibels, mapped so that -50 dB gives 0 and 0 dB gives 1,
// then clamped. For example, an RMS of 0.1 is -20 dB, which maps to (-20 + 50) / 50 = 0.6. A
// buffer without a float channel gives nullopt, and zero frames give 0.
std::optional<float> AudioCapture::level(const platform::PcmBuffer& buffer) {
    const float* samples = buffer.floatChannel(0);
    if (!samples) return std::nullopt;
    const std::uint32_t frames = buffer.frameLength();
    if (frames == 0) return 0.0f;
    const std::size_t stride = buffer.stride();
    // Eight running sums in two SIMD registers (GCC vector extension): one
    // pass without a long chain of dependent additions.
    using F4 = float __attribute__((vector_size(16)));
    F4 sumA = {0, 0, 0, 0}, sumB = {0, 0, 0, 0};
    float tail = 0;
    std::uint32_t i = 0;
    // The vector path runs only when samples are contiguous, and memcpy avoids assuming any
    // alignment. The leftover frames, or every frame when samples are interleaved, go through the
    // strided loop. For example, 10 contiguous frames put 8 in the vectors and 2 in `tail`.
    if (stride == 1) {
        for (; i + 8 <= frames; i += 8) {
            F4 a, b;
            std::memcpy(&a, samples + i, sizeof a);
            std::memcpy(&b, samples + i + 4, sizeof b);
            sumA += a * a;
            sumB += b * b;
        }
    }
    for (; i < frames; ++i) {
        const float s = samples[i * stride];
        tail += s * s;
    }
    const F4 sum = sumA + sumB;
    const double mean = (static_cast<double>(sum[0]) + sum[1] + sum[2] + sum[3] + tail) / frames;
    // Silence would give log10(0), which is minus infinity, so it returns 0 directly. NaN is
    // caught here as well.
    if (!(mean > 0)) return 0.0f;
    const double l = (20 * std::log10(std::sqrt(mean)) + 50) / 50;
    return static_cast<float>(std::clamp(l, 0.0, 1.0));
}

}  // namespace parlowen
