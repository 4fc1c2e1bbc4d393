#pragma once

// The consumer side of a channel fed by a producer task. Move-only;
// destroying it (or `stop`) tells the producer that nobody listens any more,
// which producers take as their cancellation.

#include <optional>
#include <utility>

#include "platform/runtime/Channel.h"

namespace platform {

template <class T>
class ChannelStream {
public:
    explicit ChannelStream(Channel<T> channel) : channel_(std::move(channel)) {}
    ChannelStream(ChannelStream&& other) noexcept : channel_(std::exchange(other.channel_, std::nullopt)) {}
    ChannelStream& operator=(ChannelStream&& other) noexcept {
        if (this != &other) {
            stop();
            channel_ = std::exchange(other.channel_, std::nullopt);
        }
        return *this;
    }
    ChannelStream(const ChannelStream&) = delete;
    ChannelStream& operator=(const ChannelStream&) = delete;
    ~ChannelStream() { stop(); }

    // The next item, nullopt at the normal end, or the producer's error.
    auto next() const { return channel_->next(); }
    void stop() const {
        if (channel_) channel_->stopConsuming();
    }

private:
    std::optional<Channel<T>> channel_;
};

}  // namespace platform
