#pragma once

#include <optional>
#include <utility>

#include "platform/runtime/Channel.h"

namespace platform {

// The consumer's end of a channel, handed out by a producer that runs on its
// own task. Move-only; destroying it (or `stop`) tells the producer that
// nobody listens any more, so a dropped stream never leaves work running.
template <class T>
class ChannelConsumer {
public:
    explicit ChannelConsumer(Channel<T> channel) : channel_(std::move(channel)) {}
    ChannelConsumer(ChannelConsumer&& other) noexcept : channel_(std::exchange(other.channel_, std::nullopt)) {}
    ChannelConsumer& operator=(ChannelConsumer&& other) noexcept {
        if (this != &other) {
            stop();
            channel_ = std::exchange(other.channel_, std::nullopt);
        }
        return *this;
    }
    ChannelConsumer(const ChannelConsumer&) = delete;
    ChannelConsumer& operator=(const ChannelConsumer&) = delete;
    ~ChannelConsumer() { stop(); }

    // The next value, nullopt at the normal end, or the producer's error.
    auto next() const { return channel_->next(); }
    void stop() const {
        if (channel_) channel_->stopConsuming();
    }

private:
    std::optional<Channel<T>> channel_;
};

}  // namespace platform
