/*
 * The state sits behind a shared_ptr held by every copy of the channel, by its awaiters and by
 * their stop callbacks. A value goes straight into a suspended consumer's result slot, or into the
 * buffer when no one waits. Ending records an optional failure, but buffered values are still
 * handed out before the end. The consumer is always resumed by posting to its executor, never
 * inside send, finish or a stop callback.
 */
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/runtime/RingQueue.h"
#include "platform/runtime/Task.h"

namespace platform {

// An asynchronous stream: producers send from any thread; one consumer
// awaits `next()`. The stream can finish, fail, and tell the producer that
// the consumer stopped (so a producer can stop its work early).
//
//   next() -> Result<std::optional<T>>: a value, nullopt when finished,
//   or the failure (a cancellation error when the consumer was cancelled).
template <class T>
class Channel {
public:
    Channel() : s_(std::make_shared<State>()) {}

    // False when the consumer has stopped or the stream has ended; the value is dropped.
    bool send(T value) const {
        Waiter w;
        {
            std::lock_guard lock(s_->mutex);
            if (s_->ended || s_->consumerStopped) return false;
            // A waiter is set only after finding the buffer empty under the lock, so handing the
            // value over directly keeps the order of sends.
            if (s_->waiter.handle) {
                w = std::exchange(s_->waiter, {});
                *w.slot = std::optional<T>(std::move(value));
            } else {
                s_->buffer.push_back(std::move(value));
                return true;
            }
        }
        // The waiter is taken under the lock and woken after it is released.
        wake(w);
        return true;
    }
    void finish() const { end(std::nullopt); }
    void fail(Error e) const { end(std::move(e)); }

    // The consumer is done: later sends are dropped and the producer is told.
    void stopConsuming() const {
        std::vector<std::function<void()>> callbacks;
        {
            std::lock_guard lock(s_->mutex);
            // A second stop is ignored, so each callback runs once.
            if (s_->consumerStopped) return;
            s_->consumerStopped = true;
            s_->buffer.clear();
            callbacks.swap(s_->onConsumerStopped);
        }
        // Callbacks run outside the lock, so they may call send or consumerStopped without
        // deadlocking on the mutex.
        for (auto& cb : callbacks) cb();
    }
    bool consumerStopped() const {
        std::lock_guard lock(s_->mutex);
        return s_->consumerStopped;
    }
    // Runs `cb` once the consumer stops (at once if it already has).
    void onConsumerStopped(std::function<void()> cb) const {
        {
            std::lock_guard lock(s_->mutex);
            if (!s_->consumerStopped) {
                s_->onConsumerStopped.push_back(std::move(cb));
                return;
            }
        }
        cb();
    }

    struct NextAwaiter {
        std::shared_ptr<typename Channel::State> s;
        Result<std::optional<T>> result{std::nullopt};
        std::optional<std::stop_callback<std::function<void()>>> onStop;

        bool await_ready() {
            std::lock_guard lock(s->mutex);
            return s->takeReady(result);
        }
        template <detail::TaskPromise P>
        bool await_suspend(std::coroutine_handle<P> h) {
            auto& p = h.promise();
            {
                std::lock_guard lock(s->mutex);
                // Checked again under the lock: a value or an end may have come after await_ready.
                if (s->takeReady(result)) return false;
                // A buffered value or end wins over a stop already requested; only then is the
                // cancellation error given.
                if (p.stop.stop_requested()) {
                    result = platform::fail(Error::cancelled());
                    return false;
                }
                s->waiter = Waiter{h, p.executor, &result};
            }
            // If stop was requested meanwhile, the stop_callback runs at once on construction and
            // cancels the waiter just set.
            if (p.stop.stop_possible()) {
                auto state = s;
                onStop.emplace(p.stop, std::function<void()>([state] {
                    Waiter w;
                    {
                        std::lock_guard lock(state->mutex);
                        // If a send or end already took the waiter, the stop does nothing and
                        // their result stands.
                        if (!state->waiter.handle) return;
                        w = std::exchange(state->waiter, {});
                        *w.slot = platform::fail(Error::cancelled());
                    }
                    wake(w);
                }));
            }
            return true;
        }
        Result<std::optional<T>> await_resume() {
            // Destroying the stop callback unregisters it, waiting for it if it is running on
            // another thread.
            onStop.reset();
            return std::move(result);
        }
    };
    // State holds a single waiter, so only one next() may be suspended at a time.
    NextAwaiter next() const { return NextAwaiter{s_}; }

private:
    struct Waiter {
        std::coroutine_handle<> handle;
        Executor* executor = nullptr;
        Result<std::optional<T>>* slot = nullptr;
    };
    struct State {
        std::mutex mutex;
        RingQueue<T> buffer;
        bool ended = false;
        bool consumerStopped = false;
        std::optional<Error> failure;
        Waiter waiter;
        std::vector<std::function<void()>> onConsumerStopped;

        bool takeReady(Result<std::optional<T>>& out) {
            // Buffered values come before the end: send(1), send(2), finish() gives 1, 2, then
            // nullopt.
            if (!buffer.empty()) {
                out = std::optional<T>(std::move(buffer.front()));
                buffer.pop_front();
                return true;
            }
            if (ended) {
                // ended is never cleared, so every later next() gives the same failure or nullopt.
                if (failure)
                    out = platform::fail(*failure);
                else
                    out = std::optional<T>();
                return true;
            }
            return false;
        }
    };

    static void wake(const Waiter& w) {
        if (w.handle) w.executor->post([h = w.handle] { h.resume(); });
    }
    void end(std::optional<Error> failure) const {
        Waiter w;
        {
            std::lock_guard lock(s_->mutex);
            // The first finish or fail wins; later ones are ignored.
            if (s_->ended) return;
            s_->ended = true;
            s_->failure = std::move(failure);
            if (s_->waiter.handle && s_->buffer.empty()) {
                w = std::exchange(s_->waiter, {});
                s_->takeReady(*w.slot);
            }
        }
        wake(w);
    }

    std::shared_ptr<State> s_;
};

}  // namespace platform
