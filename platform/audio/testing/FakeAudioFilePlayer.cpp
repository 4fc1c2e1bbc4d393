/*
 * Fakes a file player whose playback clock is the executor's now(): position_ holds time already
 * played and startedAt_ marks when the current run began, so currentTime() adds the scaled time
 * since then and caps it at the duration. pause, setCurrentTime and setRate fold or restart that
 * run before changing state. The factory builds players from registered paths or from WAV bytes,
 * records each request and remembers the last player made.
 */
#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/audio/AudioFilePlayer.h"
#include "platform/audio/testing/FakeAudioFilePlayer.h"

namespace platform {

FakeAudioFilePlayer::FakeAudioFilePlayer(Executor& clock, std::filesystem::path path, double duration)
    : clock_(clock), path_(std::move(path)), duration_(duration) {}

bool FakeAudioFilePlayer::prepareToPlay() {
    prepared_ = true;
    return true;
}

double FakeAudioFilePlayer::elapsed() const {
    // A paused player adds nothing; its time lives wholly in position_.
    if (!playing_) return 0;
    const double wall = std::chrono::duration<double>(clock_.now() - startedAt_).count();
    // Example: 2 s of wall time at rate 1.5 with rate enabled gives 3 s; with rate disabled the
    // stored rate is ignored and it gives 2 s.
    return wall * (rateEnabled_ ? rate_ : 1.0f);
}

// Example: position 9, elapsed 3, duration 10 gives 10, so time stops at the end without any
// finish report.
double FakeAudioFilePlayer::currentTime() const { return std::min(position_ + elapsed(), duration_); }

bool FakeAudioFilePlayer::play() {
    if (playRefused_) return false;
    // A second play() while playing keeps the original start, so no time is lost, but it still
    // counts as a play.
    if (!playing_) {
        startedAt_ = clock_.now();
        playing_ = true;
    }
    ++plays_;
    return true;
}

void FakeAudioFilePlayer::pause() {
    position_ = currentTime();
    playing_ = false;
}

void FakeAudioFilePlayer::stop() { pause(); }

void FakeAudioFilePlayer::setCurrentTime(double seconds) {
    // Clamps into [0, duration] and restarts the run, so time played before the seek is not added
    // again.
    position_ = std::clamp(seconds, 0.0, duration_);
    startedAt_ = clock_.now();
}

void FakeAudioFilePlayer::setRate(float rate) {
    // Folds time played at the old rate into position_ first; without this, setRate(2) after 4 s
    // at rate 1 would rescale those 4 s into 8.
    position_ = currentTime();
    startedAt_ = clock_.now();
    // Out-of-range rates are clamped, e.g. 3 becomes 2.0.
    rate_ = std::clamp(rate, 0.5f, 2.0f);
}

void FakeAudioFilePlayer::finish(bool successfully) {
    // The handler runs after the state changes, so it sees the player stopped.
    position_ = successfully ? 0 : currentTime();
    playing_ = false;
    if (handler_) handler_(successfully);
}

void FakeAudioFilePlayer::stopSilently() { pause(); }

Result<std::unique_ptr<AudioFilePlayer>> FakeAudioFilePlayerFactory::open(const std::filesystem::path& path) {
    opened_.push_back(path);
    // The path is recorded even when opening fails; a failure wins over a registered duration, and
    // an unregistered path gets duration 0.
    if (auto f = failures_.find(path); f != failures_.end())
        return fail(Error{.domain = "FakeAudioFilePlayer", .code = 1, .caseName = "openFailed", .description = f->second});
    const auto d = durations_.find(path);
    auto player = std::make_unique<FakeAudioFilePlayer>(clock_, path, d == durations_.end() ? 0.0 : d->second);
    last_ = player.get();
    return player;
}

namespace {
std::uint32_t le32(const std::vector<std::uint8_t>& d, std::size_t at) {
    return d[at] | (d[at + 1] << 8) | (d[at + 2] << 16) | (static_cast<std::uint32_t>(d[at + 3]) << 24);
}
}  // namespace

Result<std::unique_ptr<AudioFilePlayer>> FakeAudioFilePlayerFactory::openData(std::vector<std::uint8_t> data) {
    openedData_.push_back(data);
    if (auto failure = std::exchange(dataFailure_, std::nullopt))
        return fail(Error{.domain = "FakeAudioFilePlayer", .code = 1, .caseName = "openFailed", .description = *failure});
    double duration = 0;
    // Reads the WAV header's byte rate (offset 28) and data size (offset 40): 192000 data bytes at
    // 96000 bytes per second give 2.0 s; short data or a zero byte rate leaves 0.
    if (data.size() >= 44 && le32(data, 28) > 0) duration = static_cast<double>(le32(data, 40)) / le32(data, 28);
    auto player = std::make_unique<FakeAudioFilePlayer>(clock_, std::filesystem::path(), duration);
    // Only players from openData take the factory's refusal setting here.
    player->setPlayRefused(playRefused_);
    last_ = player.get();
    return player;
}

}  // namespace platform
