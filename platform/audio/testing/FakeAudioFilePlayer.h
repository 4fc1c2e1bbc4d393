#pragma once

#include "platform/audio/AudioFilePlayer.h"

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

// The double: time runs on an executor's clock while playing, scaled by the
// rate when rate changes are enabled, and stops at the duration without a
// report (the test reports ends with finish()).
class FakeAudioFilePlayer : public AudioFilePlayer {
public:
    FakeAudioFilePlayer(Executor& clock, std::filesystem::path path, double duration);

    bool prepareToPlay() override;
    bool play() override;
    void pause() override;
    void stop() override;
    bool isPlaying() const override { return playing_; }
    double duration() const override { return duration_; }
    double currentTime() const override;
    void setCurrentTime(double seconds) override;
    void setEnableRate(bool enabled) override { rateEnabled_ = enabled; }
    void setRate(float rate) override;
    float rate() const override { return rate_; }
    void setFinishHandler(FinishHandler handler) override { handler_ = std::move(handler); }

    const std::filesystem::path& path() const { return path_; }
    bool prepared() const { return prepared_; }
    bool rateEnabled() const { return rateEnabled_; }
    int playCount() const { return plays_; }
    // The handler the player reports to (a test may call it as a late report).
    const FinishHandler& finishHandler() const { return handler_; }
    // play() answers false (and starts nothing) while refused.
    void setPlayRefused(bool refused) { playRefused_ = refused; }
    // Ends playback and reports it: success rewinds to 0, failure keeps the position.
    void finish(bool successfully);
    // Stops playing without any report, as a device loss would.
    void stopSilently();

private:
    double elapsed() const;
    Executor& clock_;
    std::filesystem::path path_;
    double duration_;
    double position_ = 0;
    TimePoint startedAt_{};
    bool playing_ = false;
    bool prepared_ = false;
    bool rateEnabled_ = false;
    float rate_ = 1.0f;
    int plays_ = 0;
    bool playRefused_ = false;
    FinishHandler handler_;
};

// Opens FakeAudioFilePlayers for files the test registered, keeping a pointer
// to each (owned by the caller while it lives).
class FakeAudioFilePlayerFactory : public AudioFilePlayerFactory {
public:
    explicit FakeAudioFilePlayerFactory(Executor& clock) : clock_(clock) {}

    Result<std::unique_ptr<AudioFilePlayer>> open(const std::filesystem::path& path) override;
    // The player's duration comes from the WAV header (byte rate and data
    // size), 0 when there is none; its path is empty.
    Result<std::unique_ptr<AudioFilePlayer>> openData(std::vector<std::uint8_t> data) override;

    // The next openData fails with `description`.
    void failNextData(std::string description) { dataFailure_ = std::move(description); }
    // Players made from now on refuse to play.
    void setPlayRefused(bool refused) { playRefused_ = refused; }
    const std::vector<std::vector<std::uint8_t>>& openedData() const { return openedData_; }

    void setDuration(const std::filesystem::path& path, double seconds) { durations_[path] = seconds; }
    // Opening `path` fails with `description`.
    void failOpen(const std::filesystem::path& path, std::string description) { failures_[path] = std::move(description); }
    const std::vector<std::filesystem::path>& opened() const { return opened_; }
    FakeAudioFilePlayer* last() const { return last_; }

private:
    Executor& clock_;
    std::map<std::filesystem::path, double> durations_;
    std::map<std::filesystem::path, std::string> failures_;
    std::vector<std::filesystem::path> opened_;
    std::vector<std::vector<std::uint8_t>> openedData_;
    std::optional<std::string> dataFailure_;
    bool playRefused_ = false;
    FakeAudioFilePlayer* last_ = nullptr;
};

}  // namespace platform
