// A first-in-first-out channel between threads with one sending and one
// receiving end: sending never blocks and fails once the receiver is gone,
// receiving never blocks and tells "nothing yet" from "closed".
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace wendlow::ui {

template <class T>
struct ChannelState {
    std::mutex mutex;
    std::deque<T> queue;
    bool sender_alive = true;
    bool receiver_alive = true;
};

enum class RecvStatus { Message, Empty, Closed };

template <class T>
struct Received {
    RecvStatus status = RecvStatus::Empty;
    std::optional<T> message;
};

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        release();
        state_ = std::move(other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Queues `value`; false (and `value` dropped) when the receiver is gone.
    bool send(T value) {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        state_->queue.push_back(std::move(value));
        return true;
    }

private:
    void release() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->sender_alive = false;
    }
    std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        release();
        state_ = std::move(other.state_);
        return *this;
    }
    ~Receiver() { release(); }

    // A queued message first; "closed" only once the sender is gone and
    // nothing is left.
    Received<T> try_recv() {
        std::lock_guard lock(state_->mutex);
        if (!state_->queue.empty()) {
            Received<T> r{RecvStatus::Message, std::move(state_->queue.front())};
            state_->queue.pop_front();
            return r;
        }
        return {state_->sender_alive ? RecvStatus::Empty : RecvStatus::Closed, std::nullopt};
    }

private:
    void release() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->queue.clear();
    }
    std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace wendlow::ui
