#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/runtime/Error.h"
#include "platform/runtime/Executor.h"

namespace platform {

// Plays one audio file from a position, at a rate from 0.5 to 2.0 with the
// pitch kept. After playing to the end it reports success and its current
// time reads 0.
class AudioFilePlayer {
public:
    // Called once per end of file, on any thread; `true` when the file played
    // to its end, `false` when a read failed on the way.
    using FinishHandler = std::function<void(bool successfully)>;

    virtual ~AudioFilePlayer() = default;

    // Readies decoding and output so that play() starts at once.
    virtual bool prepareToPlay() = 0;
    virtual bool play() = 0;
    virtual void pause() = 0;
    // Stops output; the position stays where it was.
    virtual void stop() = 0;
    virtual bool isPlaying() const = 0;
    // Seconds.
    virtual double duration() const = 0;
    virtual double currentTime() const = 0;
    virtual void setCurrentTime(double seconds) = 0;
    // Rate changes take effect only while enabled.
    virtual void setEnableRate(bool enabled) = 0;
    virtual void setRate(float rate) = 0;
    virtual float rate() const = 0;
    virtual void setFinishHandler(FinishHandler handler) = 0;
};

// Creates players for files; fails with a description of why.
class AudioFilePlayerFactory {
public:
    virtual ~AudioFilePlayerFactory() = default;
    virtual Result<std::unique_ptr<AudioFilePlayer>> open(const std::filesystem::path& path) = 0;
    // A player for a file image held in memory (a WAV the caller made); the
    // player keeps the bytes. Fails with a description of why.
    virtual Result<std::unique_ptr<AudioFilePlayer>> openData(std::vector<std::uint8_t> data) = 0;
};

}  // namespace platform
